/*
 * Keeps the flash contents in one heap image and runs reads, programs and erases against it,
 * applying the injected faults on the way. A program passes the power check, the bounds check and
 * the medium rules before bad-block state, lying writes and an armed cut decide its outcome, so a
 * rule violation leaves the image unchanged. Erases and programs share one mutation count, which
 * places the power cut, and one random state, which makes tears and flips repeatable from the
 * seed. Helpers ending in an underscore expect the caller to hold the device lock, which is not
 * recursive. Initialise a device before any other call.
 */
#include "flashsim.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Spins until the flag was found clear. A thread that already holds the lock would spin forever,
   so locked code must call the underscore helpers and not the public functions that lock again. */
static void flashsim_lock_(const flashsim_t *sim)
{
    /* The flag sits behind a pointer, so a device passed as const can still be locked. */
    atomic_flag *flag = (atomic_flag *)sim->lock_;
    while (atomic_flag_test_and_set_explicit(flag, memory_order_acquire))
    {
    }
}

static void flashsim_unlock_(const flashsim_t *sim)
{
    /* Release order pairs with the acquire above: the next holder sees each change made under the
       lock. */
    atomic_flag_clear_explicit((atomic_flag *)sim->lock_, memory_order_release);
}

/* splitmix64: small, seedable, good enough for choosing tears and flips. */
static uint64_t flashsim_next_(flashsim_t *sim)
{
    /* The state moves on by a fixed odd step and the lines below only scramble a copy of it.
       Copying rng is therefore enough to replay the same sequence. */
    uint64_t z = (sim->rng += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

/* Draws from the same state as tears and random flips, so an extra call here changes which bytes a
   later cut or flip hits. */
uint64_t flashsim_random(flashsim_t *sim)
{
    flashsim_lock_(sim);
    uint64_t v = flashsim_next_(sim);
    flashsim_unlock_(sim);
    return v;
}

const char *flashsim_tear_name(flashsim_tear_t tear)
{
    switch (tear)
    {
    case FLASHSIM_TEAR_NOTHING:
        return "nothing";
    case FLASHSIM_TEAR_PREFIX:
        return "prefix";
    case FLASHSIM_TEAR_RANDOM_BITS:
        return "random-bits";
    case FLASHSIM_TEAR_MIXED:
        return "mixed";
    }
    /* Reached only for a value outside the enum; callers always get a printable string. */
    return "?";
}

static const char *flashsim_medium_name_(flashsim_medium_t medium)
{
    switch (medium)
    {
    case FLASHSIM_NOR:
        return "NOR";
    case FLASHSIM_NAND:
        return "NAND";
    case FLASHSIM_RAM:
        return "RAM";
    }
    return "?";
}

/* A broken medium rule is a bug in the code under test: say exactly where,
 * then stop the test unless the device records violations. */
static int flashsim_violation_(flashsim_t *sim, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    /* A message longer than the buffer is cut but still terminated, and the text of an earlier
       violation is replaced. */
    vsnprintf(sim->last_violation, sizeof sim->last_violation, fmt, ap);
    va_end(ap);
    sim->violations++;
    /* Silent only when violations are both recorded and quiet. An aborting device prints even with
       quiet set, so the reason for the stop is not lost. */
    if (!sim->cfg.record_violations || !sim->cfg.quiet)
    {
        fprintf(stderr, "flashsim violation (%s): %s\n", flashsim_medium_name_(sim->cfg.medium),
                sim->last_violation);
        fflush(stderr);
    }
    if (!sim->cfg.record_violations)
    {
        abort();
    }
    return FLASHSIM_ERR_VIOLATION;
}

/* Zero for NOR and RAM, whatever page_size holds. Callers use that zero to skip the page flags. */
static size_t flashsim_pages_per_block_(const flashsim_t *sim)
{
    return sim->cfg.medium == FLASHSIM_NAND ? sim->cfg.block_size / sim->cfg.page_size : 0;
}

int flashsim_init(flashsim_t *sim, const flashsim_config_t *cfg)
{
    if (sim == NULL || cfg == NULL || cfg->block_size == 0 || cfg->block_count == 0)
    {
        return FLASHSIM_ERR_PARAM;
    }
    /* Whole pages must fill the block. A block of 4096 with pages of 512 gives 8 flags per block,
       while pages of 1000 would leave a tail without a flag and are refused. */
    if (cfg->medium == FLASHSIM_NAND &&
        (cfg->page_size == 0 || cfg->page_size > cfg->block_size || cfg->block_size % cfg->page_size != 0))
    {
        return FLASHSIM_ERR_PARAM;
    }
    /* Clearing first makes each pointer NULL, so the failure path can free whatever was allocated.
       It also means sim must not own buffers yet, since their pointers would be lost. */
    memset(sim, 0, sizeof *sim);
    sim->cfg = *cfg;
    size_t total = (size_t)cfg->block_size * cfg->block_count;
    size_t pages = flashsim_pages_per_block_(sim) * cfg->block_count;
    sim->image = malloc(total);
    /* calloc may return NULL for a size of zero, which the check below would take for lack of
       memory; one spare byte avoids that on media without pages. */
    sim->page_programmed = calloc(pages > 0 ? pages : 1, 1);
    sim->wear = calloc(cfg->block_count, sizeof *sim->wear);
    sim->erase_cycles = calloc(cfg->block_count, sizeof *sim->erase_cycles);
    sim->faults = calloc(cfg->block_count, sizeof *sim->faults);
    sim->lock_ = malloc(sizeof(atomic_flag));
    if (sim->image == NULL || sim->page_programmed == NULL || sim->wear == NULL || sim->erase_cycles == NULL ||
        sim->faults == NULL || sim->lock_ == NULL)
    {
        flashsim_destroy(sim);
        return FLASHSIM_ERR_PARAM;
    }
    /* Memory from malloc holds no valid flag state, so the flag must be cleared before the first
       lock. */
    atomic_flag_clear((atomic_flag *)sim->lock_);
    memset(sim->image, 0xFF, total);
    sim->rng = cfg->seed;
    return FLASHSIM_OK;
}

/* Accepts NULL and a partly initialised device. The final clear turns a second call into a no-op,
   but no other thread may still be using the lock when it is freed. */
void flashsim_destroy(flashsim_t *sim)
{
    if (sim == NULL)
    {
        return;
    }
    free(sim->image);
    free(sim->page_programmed);
    free(sim->wear);
    free(sim->erase_cycles);
    free(sim->faults);
    free(sim->lock_);
    memset(sim, 0, sizeof *sim);
}

/* Makes an independent device with its own buffers, to be destroyed separately. dst must differ
   from src and own nothing, because init clears it. The copy includes the random state, so both
   devices tear alike when given the same calls. */
int flashsim_clone(flashsim_t *dst, const flashsim_t *src)
{
    int rc = flashsim_init(dst, &src->cfg);
    if (rc == FLASHSIM_OK)
    {
        flashsim_restore(dst, src);
    }
    return rc;
}

/* Copies into the buffers dst already has, with sizes taken from src, which is why the geometry
   must match. An armed cut, remaining faults and the random state come along too. Only the lock of
   src is taken, so nobody else may use dst meanwhile; dst keeps its own lock. */
void flashsim_restore(flashsim_t *dst, const flashsim_t *src)
{
    size_t total = (size_t)src->cfg.block_size * src->cfg.block_count;
    size_t pages = flashsim_pages_per_block_(src) * src->cfg.block_count;
    flashsim_lock_(src);
    memcpy(dst->image, src->image, total);
    if (pages > 0)
    {
        memcpy(dst->page_programmed, src->page_programmed, pages);
    }
    memcpy(dst->wear, src->wear, src->cfg.block_count * sizeof *dst->wear);
    memcpy(dst->erase_cycles, src->erase_cycles, src->cfg.block_count * sizeof *dst->erase_cycles);
    memcpy(dst->faults, src->faults, src->cfg.block_count * sizeof *dst->faults);
    dst->cfg = src->cfg;
    dst->counters = src->counters;
    dst->any_read_fail_left = src->any_read_fail_left;
    dst->lying_writes_left = src->lying_writes_left;
    dst->mutations = src->mutations;
    dst->cut_armed = src->cut_armed;
    dst->cut_at = src->cut_at;
    dst->cut_tear = src->cut_tear;
    dst->powered_off = src->powered_off;
    dst->last_cut = src->last_cut;
    dst->rng = src->rng;
    dst->violations = src->violations;
    memcpy(dst->last_violation, src->last_violation, sizeof dst->last_violation);
    flashsim_unlock_(src);
}

/* Checks block, range and buffer of an access; returns 0 or a violation. */
static int flashsim_check_access_(flashsim_t *sim, const char *op, uint64_t block_id, uint32_t offset,
                                  const void *buf, uint32_t len)
{
    /* The comparison uses the full 64-bit id, so once it passes, narrowing the id to 32 bits in
       the callers loses nothing. */
    if (block_id >= sim->cfg.block_count)
    {
        return flashsim_violation_(sim, "%s of block %llu outside the device (%u blocks)", op,
                                   (unsigned long long)block_id, sim->cfg.block_count);
    }
    /* Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
       overflow. In a 4096-byte block, offset 4090 leaves 6 bytes, so a length of 10 is refused;
       offset 4096 with length 0 passes. */
    if (offset > sim->cfg.block_size || len > sim->cfg.block_size - offset)
    {
        return flashsim_violation_(sim, "%s at block %llu offset %u length %u crosses the end of the %u-byte block", op,
                                   (unsigned long long)block_id, offset, len, sim->cfg.block_size);
    }
    if (buf == NULL && len > 0)
    {
        return flashsim_violation_(sim, "%s at block %llu offset %u with a NULL buffer", op,
                                   (unsigned long long)block_id, offset);
    }
    return FLASHSIM_OK;
}

/* Compares lifetime erases, which a counter reset does not touch. With a threshold of 3 the first
   three erases of a new block work and the fourth meets the fault; 0 applies at once. op picks the
   erase or program bit; the lying and silent bits only modify a block that is bad already. */
static bool flashsim_is_bad_(const flashsim_t *sim, uint32_t block, uint8_t op)
{
    const flashsim_block_fault_t *f = &sim->faults[block];
    return (f->bad_ops & op) != 0 && sim->erase_cycles[block] >= f->bad_after_cycles;
}

/* Counts one program or erase; true when the power cut lands on it. */
static bool flashsim_cut_now_(flashsim_t *sim)
{
    /* Counts before comparing, so the operation that brings the count up to cut_at is the one that
       is torn. The cut disarms itself and later operations fail on powered_off instead. */
    sim->mutations++;
    if (sim->cut_armed && sim->mutations >= sim->cut_at)
    {
        sim->cut_armed = false;
        sim->powered_off = true;
        return true;
    }
    return false;
}

static void flashsim_mark_pages_(flashsim_t *sim, uint32_t block, uint32_t offset, uint32_t len)
{
    /* A zero length must leave here, because offset + len - 1 would wrap at offset 0. */
    if (sim->cfg.medium != FLASHSIM_NAND || len == 0)
    {
        return;
    }
    size_t base = (size_t)block * flashsim_pages_per_block_(sim);
    /* Marks each page the range touches, even in part. With 256-byte pages, offset 200 and length
       100 cover bytes 200 to 299, so pages 0 and 1 are marked. */
    for (uint32_t p = offset / sim->cfg.page_size; p <= (offset + len - 1) / sim->cfg.page_size; p++)
    {
        sim->page_programmed[base + p] = 1;
    }
}

/* Bytes handled per step by the loops over programmed data: every test runs
 * on this device, unoptimised and sanitized, and a byte at a time its
 * programs cost as much as a tenth of a test's time. */
#define FLASHSIM_CHUNK_WORDS 8U
/* 64 bytes, the size of eight uint64_t words. The loops below copy this many bytes in and out of
   word arrays, so both constants must stay in step. */
#define FLASHSIM_CHUNK (FLASHSIM_CHUNK_WORDS * 8U)

/* Programs bytes as the medium does: flash can only clear bits. */
static void flashsim_program_bytes_(flashsim_t *sim, uint8_t *dst, const uint8_t *src, uint32_t len)
{
    /* RAM has no bit rule, so the new bytes replace the old. memmove also copes with a source that
       lies inside the image. */
    if (sim->cfg.medium == FLASHSIM_RAM)
    {
        if (len > 0)
        {
            memmove(dst, src, len);
        }
        return;
    }
    uint32_t i = 0;
    /* i never passes len, so the unsigned difference cannot wrap. A length of 150 takes two steps
       to reach 128 and leaves 22 bytes for the loop below. Copying through local arrays lets dst
       and src have any alignment. */
    for (; len - i >= FLASHSIM_CHUNK; i += FLASHSIM_CHUNK)
    {
        uint64_t d[FLASHSIM_CHUNK_WORDS];
        uint64_t s[FLASHSIM_CHUNK_WORDS];
        memcpy(d, dst + i, sizeof d);
        memcpy(s, src + i, sizeof s);
        for (uint32_t w = 0; w < FLASHSIM_CHUNK_WORDS; w++)
        {
            d[w] &= s[w];
        }
        memcpy(dst + i, d, sizeof d);
    }
    for (; i < len; i++)
    {
        dst[i] = (uint8_t)(dst[i] & src[i]);
    }
}

/* The offset of the first byte of data that would set a 0 bit of cur to 1,
 * or len when there is none. */
static uint32_t flashsim_first_set_bit_(const uint8_t *cur, const uint8_t *data, uint32_t len)
{
    uint32_t i = 0;
    for (; len - i >= FLASHSIM_CHUNK; i += FLASHSIM_CHUNK)
    {
        uint64_t c[FLASHSIM_CHUNK_WORDS];
        uint64_t d[FLASHSIM_CHUNK_WORDS];
        uint64_t set = 0;
        memcpy(c, cur + i, sizeof c);
        memcpy(d, data + i, sizeof d);
        for (uint32_t w = 0; w < FLASHSIM_CHUNK_WORDS; w++)
        {
            /* A bit counts when the data has 1 where the medium has 0. Stored 0xF0 and data 0x3C
               give 0x3C & 0x0F = 0x0C, so the byte breaks the rule. */
            set |= d[w] & ~c[w];
        }
        if (set != 0)
        {
            /* i still points at the start of this chunk, so the byte loop below finds the exact
               offset within it. */
            break;
        }
    }
    for (; i < len; i++)
    {
        if ((data[i] & (uint8_t)~cur[i]) != 0)
        {
            return i;
        }
    }
    return len;
}

int flashsim_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    flashsim_t *sim = (flashsim_t *)ctx;
    flashsim_lock_(sim);
    int rc = FLASHSIM_OK;
    /* With the power off the buffer is left as it was; the junk fill below applies to injected
       read errors only. */
    if (sim->powered_off)
    {
        sim->counters.failed_ops++;
        rc = FLASHSIM_ERR_IO;
    }
    else if ((rc = flashsim_check_access_(sim, "read", block_id, offset, buf, len)) == FLASHSIM_OK)
    {
        flashsim_block_fault_t *f = &sim->faults[block_id];
        /* One failing read uses up at most one budget: a permanent fault spends none, and the
           block's own count goes before the device-wide one. Reads of length zero count as well. */
        bool fail = f->read_fail_always;
        if (!fail && f->read_fail_left > 0)
        {
            f->read_fail_left--;
            fail = true;
        }
        if (!fail && sim->any_read_fail_left > 0)
        {
            sim->any_read_fail_left--;
            fail = true;
        }
        if (fail)
        {
            /* A failed read leaves junk behind: code that uses it anyway shows. */
            if (len > 0)
            {
                memset(buf, 0xEE, len);
            }
            sim->counters.failed_ops++;
            rc = FLASHSIM_ERR_IO;
        }
        else
        {
            if (len > 0)
            {
                memcpy(buf, sim->image + (size_t)block_id * sim->cfg.block_size + offset, len);
            }
            sim->counters.read_ops++;
            sim->counters.bytes_read += len;
        }
    }
    flashsim_unlock_(sim);
    return rc;
}

/* Only inspects, so the caller must run it before changing the image. NOR is judged bit by bit,
   NAND by page flag alone, and RAM has no rule to break. */
static int flashsim_check_program_rules_(flashsim_t *sim, uint32_t block, uint32_t offset, const uint8_t *data,
                                         uint32_t len)
{
    const uint8_t *cur = sim->image + (size_t)block * sim->cfg.block_size + offset;
    if (sim->cfg.medium == FLASHSIM_NOR)
    {
        uint32_t i = flashsim_first_set_bit_(cur, data, len);
        if (i < len)
        {
            return flashsim_violation_(sim,
                                       "program sets a 0 bit to 1 at block %u offset %u (stored 0x%02X, "
                                       "written 0x%02X; write of %u bytes at offset %u)",
                                       block, offset + i, cur[i], data[i], len, offset);
        }
    }
    else if (sim->cfg.medium == FLASHSIM_NAND && len > 0)
    {
        size_t base = (size_t)block * flashsim_pages_per_block_(sim);
        for (uint32_t p = offset / sim->cfg.page_size; p <= (offset + len - 1) / sim->cfg.page_size; p++)
        {
            if (sim->page_programmed[base + p])
            {
                return flashsim_violation_(sim,
                                           "page programmed twice between erases at block %u offset %u "
                                           "(page %u of %u bytes; write of %u bytes at offset %u)",
                                           block, p * sim->cfg.page_size, p, sim->cfg.page_size, len, offset);
            }
        }
    }
    return FLASHSIM_OK;
}

static void flashsim_tear_write_(flashsim_t *sim, uint32_t block, uint32_t offset, const uint8_t *data,
                                 uint32_t len)
{
    uint8_t *dst = sim->image + (size_t)block * sim->cfg.block_size + offset;
    flashsim_cut_info_t *info = &sim->last_cut;
    switch (sim->cut_tear)
    {
    case FLASHSIM_TEAR_NOTHING:
    case FLASHSIM_TEAR_MIXED:
        break;
    case FLASHSIM_TEAR_PREFIX:
        /* The remainder is below len, so a torn prefix never holds the whole write: 16 bytes give
           0 to 15. Only the pages the prefix reached are marked. */
        info->bytes_reached = len > 0 ? (uint32_t)(flashsim_next_(sim) % len) : 0;
        flashsim_program_bytes_(sim, dst, data, info->bytes_reached);
        flashsim_mark_pages_(sim, block, offset, info->bytes_reached);
        break;
    case FLASHSIM_TEAR_RANDOM_BITS:
        for (uint32_t i = 0; i < len; i++)
        {
            /* change holds the bits this write would alter: on flash those going from 1 to 0, on
               RAM every differing bit. Stored 0xFF and data 0x0F give 0xF0; a random byte 0x3C
               keeps 0x30 of it, leaving 0xCF. */
            uint8_t change = sim->cfg.medium == FLASHSIM_RAM ? (uint8_t)(dst[i] ^ data[i]) : (uint8_t)(dst[i] & ~data[i]);
            dst[i] ^= (uint8_t)(change & (uint8_t)flashsim_next_(sim));
        }
        /* The pages count as programmed even if the random masks happened to change nothing, so
           NAND needs an erase before they are written again. */
        flashsim_mark_pages_(sim, block, offset, len);
        info->bytes_reached = len;
        break;
    }
}

int flashsim_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    flashsim_t *sim = (flashsim_t *)ctx;
    const uint8_t *src = (const uint8_t *)data;
    flashsim_lock_(sim);
    int rc = FLASHSIM_OK;
    if (sim->powered_off)
    {
        sim->counters.failed_ops++;
        rc = FLASHSIM_ERR_IO;
    }
    else if ((rc = flashsim_check_access_(sim, "write", block_id, offset, data, len)) != FLASHSIM_OK ||
             (rc = flashsim_check_program_rules_(sim, (uint32_t)block_id, offset, src, len)) != FLASHSIM_OK)
    {
        /* violation recorded */
    }
    else if (flashsim_is_bad_(sim, (uint32_t)block_id, FLASHSIM_BAD_PROGRAM))
    {
        /* This branch counts no mutation, so an armed cut cannot land on a program to a bad block. */
        uint8_t ops = sim->faults[block_id].bad_ops;
        if ((ops & FLASHSIM_BAD_PROGRAM_LIES) != 0 && len > 0)
        {
            /* The bytes land; only the status says otherwise. */
            flashsim_program_bytes_(sim, sim->image + (size_t)block_id * sim->cfg.block_size + offset, src, len);
            /* The page flags follow the bytes: a retry on the same NAND page is a violation even
               though the caller was told the program failed. */
            flashsim_mark_pages_(sim, (uint32_t)block_id, offset, len);
            sim->counters.program_ops++;
            sim->counters.bytes_programmed += len;
        }
        if ((ops & FLASHSIM_BAD_SILENT) == 0)
        {
            sim->counters.failed_ops++;
            rc = FLASHSIM_ERR_IO;
        }
    }
    else if (len > 0 && sim->lying_writes_left > 0 && !(sim->cut_armed && sim->mutations + 1 >= sim->cut_at))
    {
        sim->lying_writes_left--;
        sim->mutations++;
        sim->counters.program_ops++;
        flashsim_program_bytes_(sim, sim->image + (size_t)block_id * sim->cfg.block_size + offset, src, len);
        flashsim_mark_pages_(sim, (uint32_t)block_id, offset, len);
        sim->counters.bytes_programmed += len;
        sim->counters.failed_ops++;
        rc = FLASHSIM_ERR_IO;
    }
    else if (len > 0)
    {
        sim->counters.program_ops++;
        if (flashsim_cut_now_(sim))
        {
            /* Filled in before the tear, which then updates bytes_reached; the initial 0 stands
               when nothing reaches the medium. */
            sim->last_cut = (flashsim_cut_info_t){true, false, (uint32_t)block_id, offset, len, sim->cut_tear, 0};
            flashsim_tear_write_(sim, (uint32_t)block_id, offset, src, len);
            sim->counters.bytes_programmed += sim->last_cut.bytes_reached;
            rc = FLASHSIM_ERR_IO;
        }
        else
        {
            flashsim_program_bytes_(sim, sim->image + (size_t)block_id * sim->cfg.block_size + offset, src, len);
            flashsim_mark_pages_(sim, (uint32_t)block_id, offset, len);
            sim->counters.bytes_programmed += len;
        }
    }
    flashsim_unlock_(sim);
    return rc;
}

int flashsim_erase(uint64_t block_id, void *ctx)
{
    flashsim_t *sim = (flashsim_t *)ctx;
    flashsim_lock_(sim);
    int rc = FLASHSIM_OK;
    if (sim->powered_off)
    {
        sim->counters.failed_ops++;
        rc = FLASHSIM_ERR_IO;
    }
    else if (block_id >= sim->cfg.block_count)
    {
        rc = flashsim_violation_(sim, "erase of block %llu outside the device (%u blocks)",
                                 (unsigned long long)block_id, sim->cfg.block_count);
    }
    else if (flashsim_is_bad_(sim, (uint32_t)block_id, FLASHSIM_BAD_ERASE))
    {
        if ((sim->faults[block_id].bad_ops & FLASHSIM_BAD_SILENT) == 0)
        {
            sim->counters.failed_ops++;
            rc = FLASHSIM_ERR_IO;
        }
    }
    else
    {
        uint32_t block = (uint32_t)block_id;
        uint8_t *dst = sim->image + (size_t)block * sim->cfg.block_size;
        /* Says whether the erase stressed the block. A torn erase still adds wear unless the tear
           is the kind where nothing reaches the medium, even if the random prefix is 0 bytes long. */
        bool reached = true;
        sim->counters.erases++;
        if (flashsim_cut_now_(sim))
        {
            sim->last_cut =
                (flashsim_cut_info_t){true, true, block, 0, sim->cfg.block_size, sim->cut_tear, sim->cfg.block_size};
            rc = FLASHSIM_ERR_IO;
            /* A torn erase leaves the block unusable until it is erased again:
             * NAND pages keep their programmed state. */
            switch (sim->cut_tear)
            {
            case FLASHSIM_TEAR_NOTHING:
            case FLASHSIM_TEAR_MIXED:
                sim->last_cut.bytes_reached = 0;
                reached = false;
                break;
            case FLASHSIM_TEAR_PREFIX:
                sim->last_cut.bytes_reached = (uint32_t)(flashsim_next_(sim) % sim->cfg.block_size);
                memset(dst, 0xFF, sim->last_cut.bytes_reached);
                break;
            case FLASHSIM_TEAR_RANDOM_BITS:
                for (uint32_t i = 0; i < sim->cfg.block_size; i++)
                {
                    /* An erase can only raise bits, so random ones are set and none is cleared. */
                    dst[i] |= (uint8_t)flashsim_next_(sim);
                }
                break;
            }
        }
        else
        {
            memset(dst, 0xFF, sim->cfg.block_size);
            size_t ppb = flashsim_pages_per_block_(sim);
            if (ppb > 0)
            {
                /* The only place where page flags are cleared during operation, hence a NAND block
                   becomes programmable again only after a complete erase. */
                memset(sim->page_programmed + (size_t)block * ppb, 0, ppb);
            }
        }
        if (reached)
        {
            sim->wear[block]++;
            sim->erase_cycles[block]++;
        }
    }
    flashsim_unlock_(sim);
    return rc;
}

/* Lifetime erase cycles, mutations and violations are kept, so wear-out thresholds and an armed
   cut are not moved by a reset. */
void flashsim_reset_counters(flashsim_t *sim)
{
    flashsim_lock_(sim);
    memset(&sim->counters, 0, sizeof sim->counters);
    memset(sim->wear, 0, sim->cfg.block_count * sizeof *sim->wear);
    flashsim_unlock_(sim);
}

uint32_t flashsim_wear(const flashsim_t *sim, uint32_t block)
{
    return block < sim->cfg.block_count ? sim->wear[block] : 0;
}

uint64_t flashsim_mutations(const flashsim_t *sim)
{
    return sim->mutations;
}

void flashsim_cut_power_after(flashsim_t *sim, uint64_t k, flashsim_tear_t tear)
{
    flashsim_lock_(sim);
    sim->cut_armed = k > 0;
    /* Turns a relative count into an absolute one. With 10 mutations so far and k = 1 the target
       is 11, which the very next counted operation reaches. A new call replaces an earlier cut. */
    sim->cut_at = sim->mutations + k;
    sim->cut_tear = tear;
    flashsim_unlock_(sim);
}

bool flashsim_powered(const flashsim_t *sim)
{
    return !sim->powered_off;
}

/* Faults, remaining lying writes and the record of the last cut survive, so a test can still
   inspect what was torn. */
void flashsim_reboot(flashsim_t *sim)
{
    flashsim_lock_(sim);
    sim->powered_off = false;
    sim->cut_armed = false;
    flashsim_unlock_(sim);
}

void flashsim_fail_reads(flashsim_t *sim, uint32_t block, uint32_t times)
{
    flashsim_lock_(sim);
    /* Must come before the range test, which would drop this value as an invalid block. In both
       cases times replaces the remaining count, and 0 cancels it. */
    if (block == FLASHSIM_ANY_BLOCK)
    {
        sim->any_read_fail_left = times;
    }
    else if (block < sim->cfg.block_count)
    {
        sim->faults[block].read_fail_left = times;
    }
    flashsim_unlock_(sim);
}

void flashsim_fail_reads_always(flashsim_t *sim, uint32_t block, bool on)
{
    flashsim_lock_(sim);
    if (block < sim->cfg.block_count)
    {
        sim->faults[block].read_fail_always = on;
    }
    flashsim_unlock_(sim);
}

void flashsim_flip_bit(flashsim_t *sim, uint32_t block, uint32_t offset, unsigned bit)
{
    flashsim_lock_(sim);
    /* Positions outside the device are ignored silently. The flip is an XOR, so repeating the call
       restores the byte. */
    if (block < sim->cfg.block_count && offset < sim->cfg.block_size && bit < 8)
    {
        sim->image[(size_t)block * sim->cfg.block_size + offset] ^= (uint8_t)(1u << bit);
    }
    flashsim_unlock_(sim);
}

/* Each non-NULL output array needs room for n entries. Positions are drawn independently, so the
   same bit can come up twice and flip back. */
void flashsim_flip_random_bits(flashsim_t *sim, uint32_t block, uint32_t n, uint32_t *out_block,
                               uint32_t *out_offset, uint8_t *out_bit)
{
    flashsim_lock_(sim);
    for (uint32_t i = 0; i < n; i++)
    {
        /* A given block skips this draw, so the random sequence differs between the two modes. */
        uint32_t b = block != FLASHSIM_ANY_BLOCK ? block : (uint32_t)(flashsim_next_(sim) % sim->cfg.block_count);
        uint32_t off = (uint32_t)(flashsim_next_(sim) % sim->cfg.block_size);
        uint8_t bit = (uint8_t)(flashsim_next_(sim) % 8);
        if (b < sim->cfg.block_count)
        {
            sim->image[(size_t)b * sim->cfg.block_size + off] ^= (uint8_t)(1u << bit);
        }
        if (out_block != NULL)
        {
            out_block[i] = b;
        }
        if (out_offset != NULL)
        {
            out_offset[i] = off;
        }
        if (out_bit != NULL)
        {
            out_bit[i] = bit;
        }
    }
    flashsim_unlock_(sim);
}

void flashsim_lie_on_writes(flashsim_t *sim, uint32_t n)
{
    flashsim_lock_(sim);
    sim->lying_writes_left = n;
    flashsim_unlock_(sim);
}

/* Writes the raw image followed by the page flags on NAND, with no header. Counters, wear and
   faults are not saved. */
int flashsim_save(const flashsim_t *sim, const char *path)
{
    size_t total = (size_t)sim->cfg.block_size * sim->cfg.block_count;
    size_t pages = flashsim_pages_per_block_(sim) * sim->cfg.block_count;
    FILE *f = fopen(path, "wb");
    int rc = FLASHSIM_OK;
    if (f == NULL)
    {
        return FLASHSIM_ERR_IO;
    }
    flashsim_lock_(sim);
    if (fwrite(sim->image, 1, total, f) != total || (pages > 0 && fwrite(sim->page_programmed, 1, pages, f) != pages))
    {
        rc = FLASHSIM_ERR_IO;
    }
    flashsim_unlock_(sim);
    /* Buffered data may reach the file only on close, so a failure here also means the save is
       incomplete. */
    if (fclose(f) != 0)
    {
        rc = FLASHSIM_ERR_IO;
    }
    return rc;
}

/* Wear, counters and faults of sim stay as they are. Reading goes straight into the image, so
   after a failure its contents may be partly replaced. */
int flashsim_load(flashsim_t *sim, const char *path)
{
    size_t total = (size_t)sim->cfg.block_size * sim->cfg.block_count;
    size_t pages = flashsim_pages_per_block_(sim) * sim->cfg.block_count;
    FILE *f = fopen(path, "rb");
    int rc = FLASHSIM_OK;
    if (f == NULL)
    {
        return FLASHSIM_ERR_IO;
    }
    flashsim_lock_(sim);
    /* The file holds no geometry; only its length is tested. The extra fgetc rejects a file that
       is longer than this device expects. */
    if (fread(sim->image, 1, total, f) != total || (pages > 0 && fread(sim->page_programmed, 1, pages, f) != pages) ||
        fgetc(f) != EOF)
    {
        rc = FLASHSIM_ERR_IO;
    }
    flashsim_unlock_(sim);
    fclose(f);
    return rc;
}

/* Replaces both settings of the block. The threshold counts erases since the device was
   initialised, not since this call. */
void flashsim_set_bad(flashsim_t *sim, uint32_t block, uint8_t ops, uint32_t after_cycles)
{
    flashsim_lock_(sim);
    if (block < sim->cfg.block_count)
    {
        sim->faults[block].bad_ops = ops;
        sim->faults[block].bad_after_cycles = after_cycles;
    }
    flashsim_unlock_(sim);
}

/* The pointer leads into the live image, so writes through it take effect at once and without the
   lock. It is valid until the device is destroyed; a restore refills the same buffer. */
uint8_t *flashsim_block(flashsim_t *sim, uint32_t block)
{
    return block < sim->cfg.block_count ? sim->image + (size_t)block * sim->cfg.block_size : NULL;
}

/* Can set bits that a program could not. NAND page flags stay unchanged, so a poked page may still
   be programmed once. */
void flashsim_poke(flashsim_t *sim, uint32_t block, uint32_t offset, const void *data, uint32_t len)
{
    flashsim_lock_(sim);
    if (block < sim->cfg.block_count && offset <= sim->cfg.block_size && len <= sim->cfg.block_size - offset &&
        len > 0)
    {
        memcpy(sim->image + (size_t)block * sim->cfg.block_size + offset, data, len);
    }
    flashsim_unlock_(sim);
}

/* Judges by content alone. A NAND page programmed with 0xFF bytes looks erased here, yet its flag
   still forbids another program. */
bool flashsim_block_is_erased(const flashsim_t *sim, uint32_t block)
{
    if (block >= sim->cfg.block_count)
    {
        return false;
    }
    const uint8_t *p = sim->image + (size_t)block * sim->cfg.block_size;
    for (uint32_t i = 0; i < sim->cfg.block_size; i++)
    {
        if (p[i] != 0xFF)
        {
            return false;
        }
    }
    return true;
}
