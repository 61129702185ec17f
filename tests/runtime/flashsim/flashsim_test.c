/* The simulated device's own rules: media, counters and every fault. */
#include "flashsim.h"
#include "testkit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Valid blocks are 0..7 and valid offsets 0..511. Several tests have these numbers built into
   expected messages and offsets, such as "block 8" or "offset 384", so a change here has to be
   carried through to them. */
enum
{
    BS = 512,
    BC = 8
};

/* Builds the device for one test; the caller must destroy it. The two trailing flags make a broken
   rule come back as FLASHSIM_ERR_VIOLATION with a message in last_violation, where the default
   mode would stop the run. The fixed 42 gives each device the same random sequence, which
   test_bit_flips depends on. NOR and RAM callers pass a page size of 0. */
static flashsim_t make_sim(flashsim_medium_t medium, uint32_t page_size)
{
    flashsim_t sim;
    flashsim_config_t cfg = {medium, BS, BC, page_size, 42, true, true};
    if (flashsim_init(&sim, &cfg) != FLASHSIM_OK)
    {
        TK_FAIL("flashsim_init failed");
        /* There is no usable device to return, so the test program cannot go on. */
        abort();
    }
    return sim;
}

static void test_geometry_and_erased_state(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    uint8_t buf[BS];
    for (uint32_t b = 0; b < BC; b++)
    {
        TK_CHECK(flashsim_block_is_erased(&sim, b));
    }
    TK_CHECK_EQ(flashsim_read(BC - 1, 0, buf, BS, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(buf[0], 0xFF);
    TK_CHECK_EQ(buf[BS - 1], 0xFF);
    /* Offset 512 is legal only because the length is 0. The call still counts as a read in the
       total checked below. */
    TK_CHECK_EQ(flashsim_read(0, BS, buf, 0, &sim), FLASHSIM_OK); /* empty read at the end */

    /* Accesses outside the device are violations, with the position. */
    static const struct
    {
        uint64_t block;
        uint32_t offset;
        uint32_t len;
    } bad[] = {{BC, 0, 1}, {UINT64_C(1) << 40, 0, 1}, {0, BS, 1}, {0, BS - 3, 4}, {0, UINT32_MAX, 2}};
    /* The rows try the first block past the end, a block number whose low 32 bits are 0, an offset
       just past the block, a range ending at 513, and an offset where adding the length in 32 bits
       would wrap to 1. The second and last rows would look valid to a check done in 32-bit
       arithmetic. */
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++)
    {
        uint64_t before = sim.violations;
        TK_CHECK_EQ(flashsim_read(bad[i].block, bad[i].offset, buf, bad[i].len, &sim), FLASHSIM_ERR_VIOLATION);
        TK_CHECK_EQ(flashsim_write(bad[i].block, bad[i].offset, buf, bad[i].len, &sim), FLASHSIM_ERR_VIOLATION);
        /* One violation for the read and one for the write of each row. */
        TK_CHECK_EQ_U(sim.violations, before + 2);
    }
    TK_CHECK_EQ(flashsim_erase(BC, &sim), FLASHSIM_ERR_VIOLATION);
    TK_CHECK(strstr(sim.last_violation, "block 8") != NULL);
    /* A missing buffer with a non-zero length is refused as a violation too. */
    TK_CHECK_EQ(flashsim_write(0, 0, NULL, 4, &sim), FLASHSIM_ERR_VIOLATION);
    /* Refused accesses do not enter the operation counters; the two reads are the full block and
       the empty one above. */
    TK_CHECK_EQ_U(sim.counters.program_ops + sim.counters.erases, 0);
    TK_CHECK_EQ_U(sim.counters.read_ops, 2);
    flashsim_destroy(&sim);
}

static void test_nor_program_only_clears_bits(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    uint8_t v = 0xF0;
    TK_CHECK_EQ(flashsim_write(3, 17, &v, 1, &sim), FLASHSIM_OK);
    /* 0xF0 to 0x30 drops bits 7 and 6 and raises none, so no erase is needed. */
    v = 0x30; /* clears two more bits */
    TK_CHECK_EQ(flashsim_write(3, 17, &v, 1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(3, 17, &v, 1, &sim), FLASHSIM_OK); /* same value again: no bit rises */
    TK_CHECK_EQ(flashsim_block(&sim, 3)[17], 0x30);

    /* The three bytes go to offsets 15, 16 and 17. Offset 17 holds 0x30, so 0x31 needs bit 0 to go
       from 0 to 1, which only an erase can do. */
    uint8_t three[3] = {0x00, 0x00, 0x31}; /* the last byte would raise bit 0 */
    TK_CHECK_EQ(flashsim_write(3, 15, three, 3, &sim), FLASHSIM_ERR_VIOLATION);
    TK_CHECK(strstr(sim.last_violation, "block 3 offset 17") != NULL);
    /* The bytes for 15 and 16 were legal on their own. That 15 is still 0xFF shows the whole range
       is checked before anything is stored. */
    TK_CHECK_EQ(flashsim_block(&sim, 3)[15], 0xFF); /* a refused write changes nothing */
    TK_CHECK_EQ(flashsim_block(&sim, 3)[17], 0x30);

    TK_CHECK_EQ(flashsim_erase(3, &sim), FLASHSIM_OK);
    TK_CHECK(flashsim_block_is_erased(&sim, 3));
    /* The very same write is accepted once the erase has set all bits again. */
    TK_CHECK_EQ(flashsim_write(3, 15, three, 3, &sim), FLASHSIM_OK);
    TK_CHECK_MEM(flashsim_block(&sim, 3) + 15, three, 3);
    flashsim_destroy(&sim);
}

/* Writes longer than the device's step over programmed data, at offsets and
 * lengths that leave partial steps: every byte ends as the medium makes it,
 * and the first byte that would raise a bit is the one reported. */
static void test_long_programs_are_byte_exact(void)
{
    static const struct
    {
        flashsim_medium_t medium;
        uint32_t page_size;
    } media[] = {{FLASHSIM_NOR, 0}, {FLASHSIM_NAND, 256}, {FLASHSIM_RAM, 0}};
    uint8_t first[BS];
    uint8_t second[BS];
    uint8_t want[BS];
    for (uint32_t i = 0; i < BS; i++)
    {
        /* Values run from 0xFF down to 5, so no byte is zero and neighbours differ, which exposes
           bytes stored at a shifted position. */
        first[i] = (uint8_t)(0xFFU - (i * 37U) % 251U);
        /* Clears bit i % 8 of the first pattern, so the second holds no bit the first lacks and is
           a legal NOR program over it. For i = 1, 0xDA becomes 0xD8. */
        second[i] = (uint8_t)(first[i] & (uint8_t)(0xFFU ^ (1U << (i % 8U))));
    }
    for (size_t m = 0; m < sizeof media / sizeof media[0]; m++)
    {
        flashsim_t sim = make_sim(media[m].medium, media[m].page_size);
        /* The write covers offsets 3..303, so offset 304 is the first byte that must stay erased. */
        const uint32_t off = 3, len = 301; /* a partial step at both ends */
        TK_CHECK_EQ(flashsim_write(2, off, first, len, &sim), FLASHSIM_OK);
        TK_CHECK_MEM(flashsim_block(&sim, 2) + off, first, len);
        TK_CHECK_EQ(flashsim_block(&sim, 2)[off + len], 0xFF);
        /* The first write used both 256-byte pages, so a second one would be refused; only NOR and
           RAM go on to the overwrite. */
        if (media[m].medium == FLASHSIM_NAND)
        {
            flashsim_destroy(&sim);
            continue;
        }
        TK_CHECK_EQ(flashsim_write(2, off, second, len, &sim), FLASHSIM_OK);
        TK_CHECK_MEM(flashsim_block(&sim, 2) + off, second, len);
        if (media[m].medium == FLASHSIM_NOR)
        {
            /* Bytes 150 and 290 would raise a bit: 150 is reported. */
            memcpy(want, second, len);
            /* Bit i % 8 is clear in every byte of the second pattern, so 0xFF is certain to raise
               at least one bit at both positions. */
            want[150] = 0xFF;
            want[290] = 0xFF;
            TK_CHECK_EQ(flashsim_write(2, off, want, len, &sim), FLASHSIM_ERR_VIOLATION);
            /* The message gives the offset in the block, not the index in the buffer: 3 + 150 =
               153. The space after the number keeps a longer number from matching. */
            TK_CHECK(strstr(sim.last_violation, "block 2 offset 153 ") != NULL);
            TK_CHECK_MEM(flashsim_block(&sim, 2) + off, second, len); /* nothing changed */
            /* With byte 150 legal again, the scan must get as far as byte 290, at offset 3 + 290 =
               293. */
            want[150] = second[150];
            TK_CHECK_EQ(flashsim_write(2, off, want, len, &sim), FLASHSIM_ERR_VIOLATION);
            TK_CHECK(strstr(sim.last_violation, "block 2 offset 293 ") != NULL);
        }
        flashsim_destroy(&sim);
    }
}

/* With 128-byte pages the block has pages starting at 0, 128, 256 and 384. The device tracks use
   per page, not per byte, and a violation names the start of the page, not the offset of the
   write. */
static void test_nand_page_programmed_once(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NAND, 128);
    uint8_t page[256];
    memset(page, 0x5A, sizeof page);
    TK_CHECK_EQ(flashsim_write(2, 0, page, 128, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(2, 128, page, 10, &sim), FLASHSIM_OK); /* partial page: the page is used */
    /* Offset 200 itself is still erased, but it shares the page at 128 with the ten bytes just
       written. */
    TK_CHECK_EQ(flashsim_write(2, 200, page, 1, &sim), FLASHSIM_ERR_VIOLATION);
    TK_CHECK(strstr(sim.last_violation, "block 2 offset 128") != NULL);
    /* Even writing 0xFF into a programmed page is a second program. */
    uint8_t ff = 0xFF;
    TK_CHECK_EQ(flashsim_write(2, 0, &ff, 1, &sim), FLASHSIM_ERR_VIOLATION);
    TK_CHECK(strstr(sim.last_violation, "block 2 offset 0") != NULL);
    /* A write that spans pages 2 and 3 uses both. */
    TK_CHECK_EQ(flashsim_write(2, 300, page, 100, &sim), FLASHSIM_OK);
    /* The write before covered 300..399 and so touched the page at 384, to which offset 420
       belongs. */
    TK_CHECK_EQ(flashsim_write(2, 420, page, 1, &sim), FLASHSIM_ERR_VIOLATION);
    TK_CHECK(strstr(sim.last_violation, "offset 384") != NULL);
    /* Other blocks and an erased block accept programs again. */
    TK_CHECK_EQ(flashsim_write(1, 128, page, 128, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(2, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(2, 0, page, 256, &sim), FLASHSIM_OK);
    /* The refused writes at offsets 200, 0 and 420. */
    TK_CHECK_EQ_U(sim.violations, 3);
    /* 512 is not a multiple of 100. As init fails, other is never a live device and is not
       destroyed. */
    flashsim_config_t bad = {FLASHSIM_NAND, BS, BC, 100, 0, true, true};
    flashsim_t other;
    TK_CHECK_EQ(flashsim_init(&other, &bad), FLASHSIM_ERR_PARAM); /* the page must divide the block */
    flashsim_destroy(&sim);
}

static void test_ram_overwrites(void)
{
    flashsim_t sim = make_sim(FLASHSIM_RAM, 0);
    uint8_t a[4] = {0x00, 0x11, 0x22, 0x33};
    /* Each byte raises bits over the first pattern, which NOR would refuse. */
    uint8_t b[4] = {0xFF, 0xEE, 0xDD, 0xCC};
    uint8_t out[4];
    TK_CHECK_EQ(flashsim_write(0, 100, a, 4, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(0, 100, b, 4, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_read(0, 100, out, 4, &sim), FLASHSIM_OK);
    TK_CHECK_MEM(out, b, 4);
    TK_CHECK_EQ_U(sim.violations, 0);
    /* RAM needs no erase before a write, yet an erase still fills the block with 0xFF. */
    TK_CHECK_EQ(flashsim_erase(0, &sim), FLASHSIM_OK);
    TK_CHECK(flashsim_block_is_erased(&sim, 0));
    flashsim_destroy(&sim);
}

static void test_counters_and_wear(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    uint8_t buf[64] = {0};
    /* The two programs touch separate ranges of an erased block; their lengths add up to the 30
       bytes checked below. */
    TK_CHECK_EQ(flashsim_write(1, 0, buf, 10, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(1, 10, buf, 20, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_read(1, 0, buf, 64, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(4, &sim), FLASHSIM_OK);
    flashsim_counters_t c = sim.counters;
    TK_CHECK_EQ_U(c.program_ops, 2);
    TK_CHECK_EQ_U(c.bytes_programmed, 30);
    TK_CHECK_EQ_U(c.read_ops, 1);
    TK_CHECK_EQ_U(c.bytes_read, 64);
    TK_CHECK_EQ_U(c.erases, 3);
    TK_CHECK_EQ_U(c.failed_ops, 0);
    TK_CHECK_EQ(flashsim_wear(&sim, 1), 2);
    TK_CHECK_EQ(flashsim_wear(&sim, 4), 1);
    TK_CHECK_EQ(flashsim_wear(&sim, 0), 0);
    /* Two programs and three erases; the read is left out. */
    TK_CHECK_EQ_U(flashsim_mutations(&sim), 5);

    /* Resetting measures one operation; the lifetime wear stays. */
    flashsim_reset_counters(&sim);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ_U(sim.counters.erases, 1);
    TK_CHECK_EQ_U(sim.counters.program_ops + sim.counters.read_ops, 0);
    /* Wear counts from the last reset and shows 1, while erase_cycles keeps the two earlier erases
       and shows 3. The mutation count also runs on, from 5 to 6, so code measuring a stretch of
       work must take a difference. */
    TK_CHECK_EQ(flashsim_wear(&sim, 1), 1);
    TK_CHECK_EQ(sim.erase_cycles[1], 3);
    TK_CHECK_EQ_U(flashsim_mutations(&sim), 6);
    flashsim_destroy(&sim);
}

/* A power cut tears the k-th program or erase; reads do not count. */
static void test_power_cut_tears_write(void)
{
    static const flashsim_tear_t tears[] = {FLASHSIM_TEAR_NOTHING, FLASHSIM_TEAR_PREFIX, FLASHSIM_TEAR_RANDOM_BITS};
    /* NAND is left out because the torn write goes over programmed data, which a NAND page refuses
       without an erase. */
    static const flashsim_medium_t media[] = {FLASHSIM_NOR, FLASHSIM_RAM};
    for (size_t m = 0; m < 2; m++)
    {
        for (size_t t = 0; t < 3; t++)
        {
            flashsim_t sim = make_sim(media[m], 0);
            uint8_t old[BS];
            uint8_t data[BS];
            uint8_t buf[BS];
            for (uint32_t i = 0; i < BS; i++)
            {
                old[i] = (uint8_t)(0xF0 | (i & 0x0F));
                /* Masking with the old value means bits are only cleared, so the overwrite is
                   legal on NOR as well. For i = 3 the old byte is 0xF3, the mask 0x15 and the new
                   byte 0x11. */
                data[i] = (uint8_t)(old[i] & (uint8_t)(i * 7u));
            }
            TK_CHECK_EQ(flashsim_write(5, 0, old, BS, &sim), FLASHSIM_OK);
            /* Armed after the old data is in place, so that write is not counted. The read below
               does not count either, which makes the write to block 6 the first operation and the
               one to block 5 the second. */
            flashsim_cut_power_after(&sim, 2, tears[t]);
            TK_CHECK_EQ(flashsim_read(5, 0, buf, 8, &sim), FLASHSIM_OK);
            TK_CHECK_EQ(flashsim_write(6, 0, data, 4, &sim), FLASHSIM_OK); /* op 1 */
            TK_CHECK(flashsim_powered(&sim));
            TK_CHECK_EQ(flashsim_write(5, 0, data, BS, &sim), FLASHSIM_ERR_IO); /* op 2: torn */
            TK_CHECK(!flashsim_powered(&sim));
            TK_CHECK(sim.last_cut.happened && !sim.last_cut.was_erase && sim.last_cut.block == 5);
            /* Every operation fails until the reboot. */
            TK_CHECK_EQ(flashsim_read(6, 0, buf, 4, &sim), FLASHSIM_ERR_IO);
            TK_CHECK_EQ(flashsim_write(7, 0, data, 4, &sim), FLASHSIM_ERR_IO);
            TK_CHECK_EQ(flashsim_erase(7, &sim), FLASHSIM_ERR_IO);
            /* The read, write and erase tried without power. The torn write also returned an error
               but is not among them. */
            TK_CHECK_EQ_U(sim.counters.failed_ops, 3);
            flashsim_reboot(&sim);
            TK_CHECK(flashsim_powered(&sim));
            /* The write and erase refused without power left no trace in block 7. */
            TK_CHECK(flashsim_block_is_erased(&sim, 7));
            TK_CHECK_EQ(flashsim_read(5, 0, buf, BS, &sim), FLASHSIM_OK);
            uint32_t changed = 0;
            uint32_t kept = 0;
            for (uint32_t i = 0; i < BS; i++)
            {
                if (buf[i] != old[i])
                {
                    changed++;
                }
                /* Counts bytes that the full write would have altered but that still hold their
                   old value. Bytes where old and new agree say nothing and are skipped. */
                if (old[i] != data[i] && buf[i] == old[i])
                {
                    kept++;
                }
                /* Whatever tore, each bit is either the old or the new one. */
                TK_CHECK_EQ((buf[i] ^ old[i]) & ~(old[i] ^ data[i]), 0);
            }
            if (tears[t] == FLASHSIM_TEAR_NOTHING)
            {
                TK_CHECK_EQ(changed, 0);
            }
            else if (tears[t] == FLASHSIM_TEAR_PREFIX)
            {
                /* The cut record survives the reboot, so it can tell where the new data ends. The
                   prefix is shorter than the write: a torn operation never completes. */
                uint32_t n = sim.last_cut.bytes_reached;
                TK_CHECK(n < BS);
                TK_CHECK_MEM(buf, data, n);
                TK_CHECK_MEM(buf + n, old + n, BS - n);
            }
            else
            {
                /* A random tear must land between the extremes, with some bytes altered and some
                   left. The fixed seed makes the outcome repeatable. */
                TK_CHECK(changed > 0);
                TK_CHECK(kept > 0);
            }
            /* The device works again after the reboot. */
            TK_CHECK_EQ(flashsim_erase(5, &sim), FLASHSIM_OK);
            TK_CHECK_EQ(flashsim_write(5, 0, data, BS, &sim), FLASHSIM_OK);
            flashsim_destroy(&sim);
        }
    }
}

/* Same three tears on an erase. The block starts as all zeros, so each 0xFF byte found afterwards
   was put there by the interrupted erase. */
static void test_power_cut_tears_erase(void)
{
    static const flashsim_tear_t tears[] = {FLASHSIM_TEAR_NOTHING, FLASHSIM_TEAR_PREFIX, FLASHSIM_TEAR_RANDOM_BITS};
    for (size_t t = 0; t < 3; t++)
    {
        flashsim_t sim = make_sim(FLASHSIM_NAND, 128);
        uint8_t zero[BS] = {0};
        /* One write fills all four pages, which also marks each of them as programmed. */
        TK_CHECK_EQ(flashsim_write(2, 0, zero, BS, &sim), FLASHSIM_OK);
        flashsim_cut_power_after(&sim, 1, tears[t]);
        TK_CHECK_EQ(flashsim_erase(2, &sim), FLASHSIM_ERR_IO);
        flashsim_reboot(&sim);
        const uint8_t *blk = flashsim_block(&sim, 2);
        uint32_t ff = 0;
        for (uint32_t i = 0; i < BS; i++)
        {
            ff += blk[i] == 0xFF;
        }
        if (tears[t] == FLASHSIM_TEAR_NOTHING)
        {
            TK_CHECK_EQ(ff, 0);
            /* An erase cut before it touched anything costs no wear, whereas the prefix tear below
               counts as a full cycle. */
            TK_CHECK_EQ(flashsim_wear(&sim, 2), 0);
        }
        else if (tears[t] == FLASHSIM_TEAR_PREFIX)
        {
            TK_CHECK_EQ(ff, sim.last_cut.bytes_reached);
            /* The last byte of the erased prefix; the test for 0 comes first because ff - 1 would
               wrap around. */
            TK_CHECK(ff == 0 || blk[ff - 1] == 0xFF);
            TK_CHECK_EQ(flashsim_wear(&sim, 2), 1);
        }
        else
        {
            TK_CHECK(ff < BS);
            /* Some bits near the start must have risen from zero, which shows that the tear had an
               effect. */
            TK_CHECK(blk[0] != 0 || blk[1] != 0 || blk[2] != 0);
        }
        /* A torn erase does not free the pages: the block must be erased again. */
        uint8_t one = 0;
        /* Writing 0 raises no bits, so the refusal comes from the page state alone. This holds for
           all three tears, even where the bytes read as erased. */
        TK_CHECK_EQ(flashsim_write(2, 0, &one, 1, &sim), FLASHSIM_ERR_VIOLATION);
        TK_CHECK_EQ(flashsim_erase(2, &sim), FLASHSIM_OK);
        TK_CHECK_EQ(flashsim_write(2, 0, &one, 1, &sim), FLASHSIM_OK);
        flashsim_destroy(&sim);
    }
}

static void test_power_cut_counts_from_arming(void)
{
    flashsim_t sim = make_sim(FLASHSIM_RAM, 0);
    uint8_t v = 1;
    /* Operations done before arming must not bring the cut closer. */
    for (int i = 0; i < 5; i++)
    {
        TK_CHECK_EQ(flashsim_write(0, (uint32_t)i, &v, 1, &sim), FLASHSIM_OK);
    }
    /* The count runs: erase is 1, the empty write is skipped, the one-byte write is 2, and the
       second erase is 3 and gets torn. */
    flashsim_cut_power_after(&sim, 3, FLASHSIM_TEAR_NOTHING);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(0, 9, &v, 0, &sim), FLASHSIM_OK); /* empty writes are not operations */
    TK_CHECK_EQ(flashsim_write(0, 9, &v, 1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_ERR_IO);
    TK_CHECK(sim.last_cut.was_erase);
    flashsim_reboot(&sim);
    flashsim_cut_power_after(&sim, 1, FLASHSIM_TEAR_NOTHING);
    /* Arming again replaces the earlier request, and a count of 0 cancels it. Otherwise the next
       erase would have been cut. */
    flashsim_cut_power_after(&sim, 0, FLASHSIM_TEAR_NOTHING); /* disarmed */
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_OK);
    TK_CHECK(flashsim_powered(&sim));
    flashsim_destroy(&sim);
}

static void test_read_errors(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    uint8_t buf[8];
    /* The next two reads of block 3 fail. The read of block 2 in between succeeds and does not use
       up either failure. */
    flashsim_fail_reads(&sim, 3, 2);
    TK_CHECK_EQ(flashsim_read(3, 0, buf, 8, &sim), FLASHSIM_ERR_IO);
    /* The buffer is overwritten on failure, so a caller that ignores the error cannot mistake old
       contents for data. */
    TK_CHECK_EQ(buf[0], 0xEE); /* junk, not the stored bytes */
    TK_CHECK_EQ(flashsim_read(2, 0, buf, 8, &sim), FLASHSIM_OK); /* other blocks unaffected */
    TK_CHECK_EQ(flashsim_read(3, 0, buf, 8, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_read(3, 0, buf, 8, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(buf[0], 0xFF);

    /* With the wildcard, whichever block is read next takes the single failure. */
    flashsim_fail_reads(&sim, FLASHSIM_ANY_BLOCK, 1);
    TK_CHECK_EQ(flashsim_read(6, 0, buf, 8, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_read(6, 0, buf, 8, &sim), FLASHSIM_OK);

    /* This failure has no count and lasts until it is switched off again below. */
    flashsim_fail_reads_always(&sim, 4, true);
    for (int i = 0; i < 5; i++)
    {
        TK_CHECK_EQ(flashsim_read(4, 0, buf, 8, &sim), FLASHSIM_ERR_IO);
    }
    uint8_t v = 0;
    TK_CHECK_EQ(flashsim_write(4, 0, &v, 1, &sim), FLASHSIM_OK); /* writes still work */
    flashsim_fail_reads_always(&sim, 4, false);
    TK_CHECK_EQ(flashsim_read(4, 0, buf, 1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(buf[0], 0);
    /* Two failures on block 3, one through the wildcard and five on block 4. */
    TK_CHECK_EQ_U(sim.counters.failed_ops, 8);
    /* Only successful reads count here: one each on blocks 2, 3, 6 and 4. */
    TK_CHECK_EQ_U(sim.counters.read_ops, 4);
    flashsim_destroy(&sim);
}

static void test_bit_flips(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    flashsim_flip_bit(&sim, 2, 100, 3);
    /* Bit 3 has the value 0x08, and 0xFF without it is 0xF7. The second flip raises the bit again,
       which a NOR program could not do: flips bypass the medium's rules. */
    TK_CHECK_EQ(flashsim_block(&sim, 2)[100], 0xF7);
    flashsim_flip_bit(&sim, 2, 100, 3);
    TK_CHECK(flashsim_block_is_erased(&sim, 2));

    uint32_t blocks[16];
    uint32_t offsets[16];
    uint8_t bits[16];
    /* The three arrays receive the position of each flip, one entry per draw. */
    flashsim_flip_random_bits(&sim, 6, 16, blocks, offsets, bits);
    uint32_t flipped = 0;
    for (uint32_t i = 0; i < BS; i++)
    {
        for (unsigned b = 0; b < 8; b++)
        {
            /* The block was erased, so a bit that now reads 0 is one that was flipped. */
            flipped += ((flashsim_block(&sim, 6)[i] >> b) & 1u) == 0;
        }
    }
    uint32_t distinct = 0;
    for (int i = 0; i < 16; i++)
    {
        TK_CHECK_EQ(blocks[i], 6);
        TK_CHECK(offsets[i] < BS && bits[i] < 8);
        bool again = false;
        for (int j = 0; j < i; j++)
        {
            again = again || (offsets[j] == offsets[i] && bits[j] == bits[i]);
        }
        distinct += !again;
    }
    TK_CHECK(flipped <= 16 && flipped > 0);
    TK_CHECK_EQ(flipped % 2, distinct % 2); /* a position drawn twice flips back */
    for (uint32_t b = 0; b < BC; b++)
    {
        /* Naming block 6 must confine the damage to it. */
        TK_CHECK(b == 6 || flashsim_block_is_erased(&sim, b));
    }

    /* Random positions depend only on the seed. */
    flashsim_t other = make_sim(FLASHSIM_NOR, 0);
    uint32_t blocks2[16];
    uint32_t offsets2[16];
    /* The second device has drawn nothing yet, and the two single flips on the first one did not
       advance its sequence, so the offsets agree. Outputs that are not wanted may be NULL. */
    flashsim_flip_random_bits(&other, 6, 16, blocks2, offsets2, NULL);
    TK_CHECK_MEM(offsets, offsets2, sizeof offsets);
    uint32_t anywhere[32];
    /* With the wildcard the block is drawn as well and must stay within the device. */
    flashsim_flip_random_bits(&other, FLASHSIM_ANY_BLOCK, 32, anywhere, NULL, NULL);
    for (int i = 0; i < 32; i++)
    {
        TK_CHECK(anywhere[i] < BC);
    }
    flashsim_destroy(&other);
    flashsim_destroy(&sim);
}

/* The last argument of flashsim_set_bad is the number of erase cycles the block survives before
   its faults start; 0 means it is bad at once. Program and erase faults are independent of each
   other. */
static void test_bad_blocks(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NOR, 0);
    uint8_t v = 0x12;
    flashsim_set_bad(&sim, 1, FLASHSIM_BAD_ERASE, 0);
    flashsim_set_bad(&sim, 2, FLASHSIM_BAD_PROGRAM, 0);
    flashsim_set_bad(&sim, 3, FLASHSIM_BAD_ERASE | FLASHSIM_BAD_PROGRAM, 2);

    TK_CHECK_EQ(flashsim_write(1, 0, &v, 1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(1, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_block(&sim, 1)[0], 0x12); /* a failed erase leaves the data */
    /* A failed erase adds no wear. */
    TK_CHECK_EQ(flashsim_wear(&sim, 1), 0);

    TK_CHECK_EQ(flashsim_write(2, 0, &v, 1, &sim), FLASHSIM_ERR_IO);
    /* The failed program stored nothing, and the block can still be erased. */
    TK_CHECK(flashsim_block_is_erased(&sim, 2));
    TK_CHECK_EQ(flashsim_erase(2, &sim), FLASHSIM_OK);

    /* Wear-out: good for two erase cycles, then both operations fail. */
    TK_CHECK_EQ(flashsim_write(3, 0, &v, 1, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(3, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_erase(3, &sim), FLASHSIM_OK);
    /* The two allowed cycles are used up, so the third erase fails and so does the program after
       it. */
    TK_CHECK_EQ(flashsim_erase(3, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_write(3, 0, &v, 1, &sim), FLASHSIM_ERR_IO);
    TK_CHECK(flashsim_block_is_erased(&sim, 3));
    uint8_t r = 0;
    TK_CHECK_EQ(flashsim_read(3, 0, &r, 1, &sim), FLASHSIM_OK); /* reads still work */
    /* One erase on block 1, one program on block 2, and an erase and a program on block 3. */
    TK_CHECK_EQ_U(sim.counters.failed_ops, 4);

    /* Empty flags lift the fault, even from a block that has passed its cycle limit. */
    flashsim_set_bad(&sim, 3, 0, 0);
    TK_CHECK_EQ(flashsim_erase(3, &sim), FLASHSIM_OK);
    flashsim_destroy(&sim);
}

/* The crash sweep depends on this pair: a clone must not share storage with its source, and a
   restore must bring back contents, page state and counters together. */
static void test_clone_and_restore(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NAND, 256);
    uint8_t data[256];
    memset(data, 0x42, sizeof data);
    TK_CHECK_EQ(flashsim_write(1, 0, data, 256, &sim), FLASHSIM_OK);
    flashsim_t copy;
    TK_REQUIRE(flashsim_clone(&copy, &sim) == FLASHSIM_OK);
    /* The second page of the block is programmed in the copy alone. */
    TK_CHECK_EQ(flashsim_write(1, 256, data, 256, &copy), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_write(1, 0, data, 1, &copy), FLASHSIM_ERR_VIOLATION); /* page state copied */
    TK_CHECK(flashsim_block_is_erased(&sim, 0));
    TK_CHECK_EQ(flashsim_block(&sim, 1)[256], 0xFF); /* the original is independent */
    flashsim_restore(&copy, &sim);
    TK_CHECK_EQ(flashsim_block(&copy, 1)[256], 0xFF);
    /* Accepted only because the restore also took back the mark that this page had been
       programmed. */
    TK_CHECK_EQ(flashsim_write(1, 256, data, 256, &copy), FLASHSIM_OK);
    /* The counter went back to the one write inherited from the source, and the write after the
       restore makes two. */
    TK_CHECK_EQ_U(copy.counters.program_ops, 2);
    flashsim_destroy(&copy);
    flashsim_destroy(&sim);
}

/* Writes that land and still fail, and blocks that claim success and do nothing. */
static void test_lying_and_silent_blocks(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NAND, 256);
    uint8_t data[256];
    uint8_t back[256];
    memset(data, 0x5A, sizeof data);

    /* Only the next write lies: it stores its data and reports an error all the same. Callers thus
       cannot conclude from an error that nothing was written. */
    flashsim_lie_on_writes(&sim, 1);
    TK_CHECK_EQ(flashsim_write(2, 0, data, 256, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_read(2, 0, back, 256, &sim), FLASHSIM_OK);
    TK_CHECK_MEM(back, data, 256);                                            /* it landed */
    TK_CHECK_EQ(flashsim_write(2, 0, data, 1, &sim), FLASHSIM_ERR_VIOLATION); /* and counts as programmed */
    TK_CHECK_EQ(flashsim_write(2, 256, data, 256, &sim), FLASHSIM_OK);        /* only one lie */

    flashsim_set_bad(&sim, 3, FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_PROGRAM_LIES, 0);
    /* Here the lie is tied to the block: the program reports an error, yet the data is found in
       the block. */
    TK_CHECK_EQ(flashsim_write(3, 0, data, 256, &sim), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_block(&sim, 3)[255], 0x5A);

    flashsim_set_bad(&sim, 4, FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_ERASE | FLASHSIM_BAD_SILENT, 0);
    /* The silent flag turns the failures into false success, so only reading back reveals that
       nothing was stored. */
    TK_CHECK_EQ(flashsim_write(4, 0, data, 256, &sim), FLASHSIM_OK);
    TK_CHECK(flashsim_block_is_erased(&sim, 4)); /* never programs */
    /* Puts a byte in place directly, as this block ignores programs; without it the erase would
       have nothing to leave behind. */
    flashsim_poke(&sim, 4, 0, data, 1);
    TK_CHECK_EQ(flashsim_erase(4, &sim), FLASHSIM_OK);
    TK_CHECK_EQ(flashsim_block(&sim, 4)[0], 0x5A); /* never erases */
    flashsim_destroy(&sim);
}

/* An image saved to a file opens again with its page state. */
static void test_save_and_load(void)
{
    flashsim_t sim = make_sim(FLASHSIM_NAND, 256);
    /* Loading goes into an existing device of the same geometry, so the target is set up first. */
    flashsim_t other = make_sim(FLASHSIM_NAND, 256);
    uint8_t data[256];
    char path[] = "flashsim_test_image.bin";
    memset(data, 0x33, sizeof data);
    TK_CHECK_EQ(flashsim_write(5, 256, data, 256, &sim), FLASHSIM_OK);
    TK_REQUIRE(flashsim_save(&sim, path) == FLASHSIM_OK);
    TK_REQUIRE(flashsim_load(&other, path) == FLASHSIM_OK);
    /* Offset 300 lies in the second page, the one that was written before saving. */
    TK_CHECK_EQ(flashsim_block(&other, 5)[300], 0x33);
    /* The page mark came from the file, so the second page refuses another program while the first
       page accepts one. */
    TK_CHECK_EQ(flashsim_write(5, 256, data, 1, &other), FLASHSIM_ERR_VIOLATION);
    TK_CHECK_EQ(flashsim_write(5, 0, data, 256, &other), FLASHSIM_OK);
    flashsim_destroy(&other);
    /* The old device is destroyed before the variable is reused, as the assignment would otherwise
       drop its storage. */
    other = make_sim(FLASHSIM_NOR, 0); /* no page flags: the file is too long */
    TK_CHECK_EQ(flashsim_load(&other, path), FLASHSIM_ERR_IO);
    TK_CHECK_EQ(flashsim_load(&other, "no/such/file"), FLASHSIM_ERR_IO);
    /* Removed only after the last load that needs it, so that no image is left in the working
       directory. */
    remove(path);
    flashsim_destroy(&other);
    flashsim_destroy(&sim);
}

/* A test has to be listed here to run. Each one builds and destroys its own devices, so their
   order does not matter. */
TK_MAIN(TK_CASE(test_geometry_and_erased_state), TK_CASE(test_nor_program_only_clears_bits),
        TK_CASE(test_long_programs_are_byte_exact),
        TK_CASE(test_nand_page_programmed_once), TK_CASE(test_ram_overwrites), TK_CASE(test_counters_and_wear),
        TK_CASE(test_power_cut_tears_write), TK_CASE(test_power_cut_tears_erase),
        TK_CASE(test_power_cut_counts_from_arming), TK_CASE(test_read_errors), TK_CASE(test_bit_flips),
        TK_CASE(test_bad_blocks), TK_CASE(test_clone_and_restore), TK_CASE(test_lying_and_silent_blocks),
        TK_CASE(test_save_and_load))
