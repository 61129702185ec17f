/* records/crc32c.c: the runtime's CRC-32C, table driven (in vtor_records.c).
 * Holes: VTOR_HOLE_CRC32C_TABLE, the 256 table entries, computed by the
 * generator from the polynomial, eight per line; VTOR_HOLE_CRC32C_SLICES,
 * the three tables that take four bytes in one step (not with compact
 * code), as braced rows. */
#include "vtor_internal.h"
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* ---- CRC-32C ----------------------------------------------------------
 * Table lookup: 1 KiB of read-only data byte at a time (4 KiB and four
 * bytes at a step without compact code), no state, so any thread may call
 * it. */
static const uint32_t vtor_crc32c_table[256] =
{
VTOR_HOLE_CRC32C_TABLE
};

#if !VTOR_COMPACT_CODE
/* Slice k is the table step taken k + 1 more times over a zero byte: a byte
 * XORed into a state k + 1 bytes before the low one. With them four bytes
 * take one step of four independent loads instead of four steps one after
 * another (3 KiB more read-only data, so not with compact code). */
static const uint32_t vtor_crc32c_slices_[3][256] =
{
VTOR_HOLE_CRC32C_SLICES
};

/* Four bytes of a state whose bytes have been XORed in already, in the
 * same result as four table steps. */
#define VTOR_CRC32C_WORD_(c)                                                                                     \
    ((c) = vtor_crc32c_slices_[2][(c) & 0xFFU] ^ vtor_crc32c_slices_[1][((c) >> 8) & 0xFFU] ^                 \
           vtor_crc32c_slices_[0][((c) >> 16) & 0xFFU] ^ vtor_crc32c_table[(c) >> 24])

/* The four-byte step of eight independent chains. */
#define VTOR_CRC32C_WORDS8_(a, b, c, d, e, f, g, h)                                                              \
    do                                                                                                         \
    {                                                                                                          \
        VTOR_CRC32C_WORD_(a);                                                                                  \
        VTOR_CRC32C_WORD_(b);                                                                                  \
        VTOR_CRC32C_WORD_(c);                                                                                  \
        VTOR_CRC32C_WORD_(d);                                                                                  \
        VTOR_CRC32C_WORD_(e);                                                                                  \
        VTOR_CRC32C_WORD_(f);                                                                                  \
        VTOR_CRC32C_WORD_(g);                                                                                  \
        VTOR_CRC32C_WORD_(h);                                                                                  \
    } while (0)

/* Four bytes, the first lowest: XORed into a state, they stand where four
 * single steps would XOR them in, one after another. */
static inline uint32_t vtor_crc32c_le32_(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* The complemented state c taken over the four little-endian bytes of v:
 * one step, for values held in registers rather than in memory. */
static inline uint32_t vtor_crc32c_word_step_(uint32_t c, uint32_t v)
{
    c ^= v;
    VTOR_CRC32C_WORD_(c);
    return c;
}

#endif

uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t crc = ~prev_crc;
    size_t i = 0U;
#if !VTOR_COMPACT_CODE
    for (; i + 4U <= len; i += 4U)
    {
        crc ^= vtor_crc32c_le32_(p + i);
        VTOR_CRC32C_WORD_(crc);
    }
#endif
    for (; i < len; ++i)
    {
        crc = vtor_crc32c_table[(crc ^ (uint32_t)p[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

#if VTOR_COMPACT_CODE
/* Compact code: the pieces one after another, each by vtor_crc32c. */
void vtor_crc32c_lanes(uint32_t *crc, const uint8_t *const *data, const uint32_t *len, uint32_t count)
{
    uint32_t k;
    for (k = 0U; k < count && k < VTOR_CRC32C_LANES; k++)
    {
        crc[k] = vtor_crc32c(crc[k], data[k], len[k]);
    }
}

void vtor_crc32c_lanes_numbered(uint32_t start, uint32_t first, const uint8_t *const *data, const uint32_t *len,
                                uint32_t count, uint32_t *crc)
{
    uint32_t k;
    for (k = 0U; k < count && k < VTOR_CRC32C_LANES; k++)
    {
        uint32_t v = first + k;
        const uint8_t bytes[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        crc[k] = vtor_crc32c(vtor_crc32c(start, bytes, sizeof(bytes)), data[k], len[k]);
    }
}

uint32_t vtor_crc32c_long(uint32_t prev_crc, const void *data, size_t len)
{
    return vtor_crc32c(prev_crc, data, len);
}
#else

/* The table step in four spellings of the same value, one per lane: a
 * compiler that packs identical expressions of neighbouring lanes into
 * vector registers makes the loop slower (the table loads do not vectorize),
 * so no two lanes share one. */
#define VTOR_CRC32C_STEP0_(c, byte) ((c) = vtor_crc32c_table[((c) ^ (uint32_t)(byte)) & 0xFFU] ^ ((c) >> 8))
#define VTOR_CRC32C_STEP1_(c, byte) ((c) = ((c) >> 8) ^ vtor_crc32c_table[(uint32_t)(byte) ^ ((c) & 0xFFU)])
#define VTOR_CRC32C_STEP2_(c, byte) ((c) = vtor_crc32c_table[(uint8_t)((c) ^ (uint32_t)(byte))] ^ ((c) >> 8))
#define VTOR_CRC32C_STEP3_(c, byte) ((c) = ((c) >> 8) ^ vtor_crc32c_table[((c) & 0xFFU) ^ (uint32_t)(byte)])

/* Steps eight chains over m bytes each: c holds their complemented
 * states, p where each one's bytes start. */
static inline void vtor_crc32c_lanes8_(uint32_t *c, const uint8_t *const *p, uint32_t m)
{
    uint32_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5], c6 = c[6], c7 = c[7];
    const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3], *p4 = p[4], *p5 = p[5], *p6 = p[6], *p7 = p[7];
    uint32_t i;
    for (i = 0U; i + 4U <= m; i += 4U)
    {
        c0 ^= vtor_crc32c_le32_(p0 + i);
        c1 ^= vtor_crc32c_le32_(p1 + i);
        c2 ^= vtor_crc32c_le32_(p2 + i);
        c3 ^= vtor_crc32c_le32_(p3 + i);
        c4 ^= vtor_crc32c_le32_(p4 + i);
        c5 ^= vtor_crc32c_le32_(p5 + i);
        c6 ^= vtor_crc32c_le32_(p6 + i);
        c7 ^= vtor_crc32c_le32_(p7 + i);
        VTOR_CRC32C_WORDS8_(c0, c1, c2, c3, c4, c5, c6, c7);
    }
    for (; i < m; i++)
    {
        VTOR_CRC32C_STEP0_(c0, p0[i]);
        VTOR_CRC32C_STEP1_(c1, p1[i]);
        VTOR_CRC32C_STEP2_(c2, p2[i]);
        VTOR_CRC32C_STEP3_(c3, p3[i]);
        VTOR_CRC32C_STEP0_(c4, p4[i]);
        VTOR_CRC32C_STEP1_(c5, p5[i]);
        VTOR_CRC32C_STEP2_(c6, p6[i]);
        VTOR_CRC32C_STEP3_(c7, p7[i]);
    }
    c[0] = c0;
    c[1] = c1;
    c[2] = c2;
    c[3] = c3;
    c[4] = c4;
    c[5] = c5;
    c[6] = c6;
    c[7] = c7;
}

/* Whether all eight pieces have one length. */
static inline bool vtor_crc32c_lanes_even_(const uint32_t *len)
{
    uint32_t k;
    for (k = 1U; k < VTOR_CRC32C_LANES; k++)
    {
        if (len[k] != len[0])
        {
            return false;
        }
    }
    return true;
}

/* Each piece is taken in order, four bytes at a step and its tail byte by
 * byte, so every result equals vtor_crc32c's. The pieces are independent
 * chains: one loop steps all of them, and a pipelined processor overlaps
 * their table loads instead of waiting for each in turn (eight chains hide
 * a table load's latency where four did not). A loop wider than the pieces
 * left runs its spare chains on a copy of the first piece and drops them.
 * Lane k starts from the complemented state from[k]. */
static void vtor_crc32c_lanes_from_(uint32_t *crc, const uint32_t *from, const uint8_t *const *data,
                                    const uint32_t *len, uint32_t count)
{
    uint32_t c[VTOR_CRC32C_LANES];
    const uint8_t *p[VTOR_CRC32C_LANES];
    uint32_t left[VTOR_CRC32C_LANES];
    uint32_t lane[VTOR_CRC32C_LANES];
    uint32_t n = 0U;
    uint32_t k;
    if (count == VTOR_CRC32C_LANES && vtor_crc32c_lanes_even_(len))
    {
        /* Eight pieces of one length (a node's records mostly are): one
         * round, and no lane to set apart or to drop. */
        for (k = 0U; k < VTOR_CRC32C_LANES; k++)
        {
            c[k] = from[k];
        }
        vtor_crc32c_lanes8_(c, data, len[0]);
        for (k = 0U; k < VTOR_CRC32C_LANES; k++)
        {
            crc[k] = ~c[k];
        }
        return;
    }
    for (k = 0U; k < count && k < VTOR_CRC32C_LANES; k++)
    {
        if (len[k] == 0U)
        {
            crc[k] = ~from[k];
            continue;
        }
        c[n] = from[k];
        p[n] = data[k];
        left[n] = len[k];
        lane[n] = k;
        n++;
    }
    while (n > 0U)
    {
        uint32_t m = left[0];
        uint32_t i;
        uint32_t kept = 0U;
        for (k = 1U; k < n; k++)
        {
            m = left[k] < m ? left[k] : m;
        }
        /* All lanes for the bytes every lane still has; then the finished
         * lanes leave and the rest go on. */
        if (n == 1U)
        {
            c[0] = ~vtor_crc32c(~c[0], p[0], m);
        }
        else if (n <= 4U)
        {
            uint32_t c0 = c[0], c1 = c[1], c2 = n > 2U ? c[2] : c[0], c3 = n > 3U ? c[3] : c[0];
            const uint8_t *p0 = p[0], *p1 = p[1], *p2 = n > 2U ? p[2] : p[0], *p3 = n > 3U ? p[3] : p[0];
            for (i = 0U; i + 4U <= m; i += 4U)
            {
                c0 ^= vtor_crc32c_le32_(p0 + i);
                c1 ^= vtor_crc32c_le32_(p1 + i);
                c2 ^= vtor_crc32c_le32_(p2 + i);
                c3 ^= vtor_crc32c_le32_(p3 + i);
                VTOR_CRC32C_WORD_(c0);
                VTOR_CRC32C_WORD_(c1);
                VTOR_CRC32C_WORD_(c2);
                VTOR_CRC32C_WORD_(c3);
            }
            for (; i < m; i++)
            {
                VTOR_CRC32C_STEP0_(c0, p0[i]);
                VTOR_CRC32C_STEP1_(c1, p1[i]);
                VTOR_CRC32C_STEP2_(c2, p2[i]);
                VTOR_CRC32C_STEP3_(c3, p3[i]);
            }
            c[0] = c0;
            c[1] = c1;
            c[2] = c2;
            c[3] = c3;
        }
        else
        {
            /* The spare chains run on a copy of the first piece. */
            for (k = n; k < VTOR_CRC32C_LANES; k++)
            {
                c[k] = c[0];
                p[k] = p[0];
            }
            vtor_crc32c_lanes8_(c, p, m);
        }
        for (k = 0U; k < n; k++)
        {
            if (left[k] == m)
            {
                crc[lane[k]] = ~c[k];
                continue;
            }
            c[kept] = c[k];
            p[kept] = p[k] + m;
            left[kept] = left[k] - m;
            lane[kept] = lane[k];
            kept++;
        }
        n = kept;
    }
}

void vtor_crc32c_lanes(uint32_t *crc, const uint8_t *const *data, const uint32_t *len, uint32_t count)
{
    uint32_t from[VTOR_CRC32C_LANES];
    uint32_t k;
    for (k = 0U; k < count && k < VTOR_CRC32C_LANES; k++)
    {
        from[k] = ~crc[k];
    }
    vtor_crc32c_lanes_from_(crc, from, data, len, count);
}

/* The four-byte step of the state v alone: a zero byte's table entries are
 * 0, and a record's number (v) has none but its low two bytes set. */
static inline uint32_t vtor_crc32c_number_step_(uint32_t v)
{
    uint32_t w = vtor_crc32c_slices_[2][v & 0xFFU] ^ vtor_crc32c_slices_[1][(v >> 8) & 0xFFU];
    if ((v >> 16) != 0U)
    {
        w ^= vtor_crc32c_slices_[0][(v >> 16) & 0xFFU] ^ vtor_crc32c_table[v >> 24];
    }
    return w;
}

void vtor_crc32c_lanes_numbered(uint32_t start, uint32_t first, const uint8_t *const *data, const uint32_t *len,
                                uint32_t count, uint32_t *crc)
{
    /* Every lane takes its number (a lane past count is dropped): the
     * number's little-endian bytes XORed in at once, then one four-byte
     * step, the states in registers. */
    uint32_t s = ~start;
    if (count == 1U)
    {
        /* One record (a single append's trailer, the common run): one
         * chain, without the spare lanes' steps. */
        uint32_t c = s ^ first;
        VTOR_CRC32C_WORD_(c);
        crc[0] = vtor_crc32c(~c, data[0], len[0]);
        return;
    }
    /* The step is linear in the state: the shared state is stepped once,
     * and each lane adds the step of its number alone. */
    uint32_t ws = s;
    VTOR_CRC32C_WORD_(ws);
    {
        const uint32_t from[VTOR_CRC32C_LANES] = {
            ws ^ vtor_crc32c_number_step_(first),      ws ^ vtor_crc32c_number_step_(first + 1U),
            ws ^ vtor_crc32c_number_step_(first + 2U), ws ^ vtor_crc32c_number_step_(first + 3U),
            ws ^ vtor_crc32c_number_step_(first + 4U), ws ^ vtor_crc32c_number_step_(first + 5U),
            ws ^ vtor_crc32c_number_step_(first + 6U), ws ^ vtor_crc32c_number_step_(first + 7U)};
        vtor_crc32c_lanes_from_(crc, from, data, len, count);
    }
}


/* ---- One long piece in parallel chains ----------------------------------
 * A CRC register advanced over n bytes is a linear map of the register, so
 * vtor_crc32c(prev, A B) == vtor_crc32c(prev, A) * x^(8|B|) (mod P) XOR
 * vtor_crc32c(0, B). A long piece is cut into VTOR_CRC32C_LANES parts whose
 * checksums vtor_crc32c_lanes takes together; they are joined by that rule. */

/* Below this many bytes the joins cost more than the chains save. */
#define VTOR_CRC32C_SPLIT_MIN 512U

/* a * b mod P, both reflected (x^0 is the top bit). The carry-less
 * product of the two words, four bits of a at a time from a table of b's
 * multiples, holds x^i at bit 62 - i: shifted up by one it is a reflected
 * 64-bit value whose upper word is the part below x^32 and whose lower word,
 * read as a register, is the rest divided by x^32. That rest is taken
 * mod P by four steps of the table over zero bytes (each multiplies by
 * x^8). */
static uint32_t vtor_crc32c_mulmod_(uint32_t a, uint32_t b)
{
    uint64_t multiple[16];
    uint64_t product = 0U;
    uint32_t rest;
    uint32_t k;
    multiple[0] = 0U;
    multiple[1] = (uint64_t)b;
    for (k = 2U; k < 16U; k += 2U)
    {
        multiple[k] = multiple[k >> 1] << 1;
        multiple[k + 1U] = multiple[k] ^ (uint64_t)b;
    }
    for (k = 0U; k < 32U; k += 4U)
    {
        product ^= multiple[(a >> k) & 15U] << k;
    }
    product <<= 1;
    rest = (uint32_t)product;
    for (k = 0U; k < 4U; k++)
    {
        rest = vtor_crc32c_table[rest & 0xFFU] ^ (rest >> 8);
    }
    return (uint32_t)(product >> 32) ^ rest;
}

/* x^(8 * bytes) mod P, by squaring. */
static uint32_t vtor_crc32c_shift_of_(size_t bytes)
{
    uint32_t result = 0x80000000U;   /* x^0 */
    uint32_t power = 0x80000000U >> 8; /* x^8 */
    while (bytes > 0U)
    {
        if ((bytes & 1U) != 0U)
        {
            result = vtor_crc32c_mulmod_(result, power);
        }
        power = vtor_crc32c_mulmod_(power, power);
        bytes >>= 1;
    }
    return result;
}

uint32_t vtor_crc32c_long(uint32_t prev_crc, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    const uint8_t *parts[VTOR_CRC32C_LANES];
    uint32_t lens[VTOR_CRC32C_LANES];
    uint32_t crc[VTOR_CRC32C_LANES];
    uint32_t part;
    uint32_t shift;
    uint32_t k;
    if (len < (size_t)VTOR_CRC32C_SPLIT_MIN || len > (size_t)UINT32_MAX)
    {
        return vtor_crc32c(prev_crc, data, len);
    }
    /* Equal parts after a first one that also takes the remainder: one shift
     * serves every join. */
    part = (uint32_t)(len / VTOR_CRC32C_LANES);
    lens[0] = (uint32_t)len - part * (VTOR_CRC32C_LANES - 1U);
    parts[0] = p;
    crc[0] = prev_crc;
    for (k = 1U; k < VTOR_CRC32C_LANES; k++)
    {
        parts[k] = parts[k - 1U] + lens[k - 1U];
        lens[k] = part;
        crc[k] = 0U;
    }
    vtor_crc32c_lanes(crc, parts, lens, VTOR_CRC32C_LANES);
    shift = vtor_crc32c_shift_of_(part);
    for (k = 1U; k < VTOR_CRC32C_LANES; k++)
    {
        crc[0] = vtor_crc32c_mulmod_(crc[0], shift) ^ crc[k];
    }
    return crc[0];
}

/* ---- A checksum kept up to date from the bytes that changed ---------------
 * Two pieces of one length differ in their checksums (from 0) by the CRC
 * register stepped from 0 over their XOR: it is linear, and the steps over
 * the start and the complements cancel. Over a run of changed bytes that
 * ends d bytes before the end, the register is taken over the run alone and
 * carried over the d zero bytes after it by one product with x^(8 d). */

/* Unchanged bytes shorter than this between two changed ones stay inside
 * one run: stepping over them costs less than a second product. */
#define VTOR_CRC32C_RUN_GAP 32U
/* Past this many runs the whole piece is taken again. */
#define VTOR_CRC32C_RUNS_MAX 3U

/* x^(8 bytes) mod P, from the caller's memo of VTOR_CRC32C_SHIFT_MEMO pairs
 * (bytes, shift; empty where the shift is 0): a miss takes the oldest pair. */
static uint32_t vtor_crc32c_shift_memo_(uint32_t *memo, uint32_t bytes)
{
    uint32_t k;
    for (k = 0U; k < VTOR_CRC32C_SHIFT_MEMO; k++)
    {
        if (memo[2U * k] == bytes && memo[2U * k + 1U] != 0U)
        {
            return memo[2U * k + 1U];
        }
    }
    for (k = VTOR_CRC32C_SHIFT_MEMO - 1U; k > 0U; k--)
    {
        memo[2U * k] = memo[2U * k - 2U];
        memo[2U * k + 1U] = memo[2U * k - 1U];
    }
    memo[0] = bytes;
    memo[1] = vtor_crc32c_shift_of_(bytes);
    return memo[1];
}

/* The first offset from i on, in steps of eight bytes, where a and b
 * differ within the next eight bytes (fewer at the end); len if nowhere. */
static uint64_t vtor_crc32c_xor8_(const uint8_t *a, const uint8_t *b, uint32_t i)
{
    uint64_t x;
    uint64_t y;
    memcpy(&x, a + i, sizeof(x));
    memcpy(&y, b + i, sizeof(y));
    return x ^ y;
}

static uint32_t vtor_crc32c_next_change_(const uint8_t *a, const uint8_t *b, uint32_t i, uint32_t len)
{
    uint32_t k;
    /* Unchanged stretches go by 32 bytes at a step. */
    while (i + 32U <= len && (vtor_crc32c_xor8_(a, b, i) | vtor_crc32c_xor8_(a, b, i + 8U) |
                              vtor_crc32c_xor8_(a, b, i + 16U) | vtor_crc32c_xor8_(a, b, i + 24U)) == 0U)
    {
        i += 32U;
    }
    for (; i + 8U <= len; i += 8U)
    {
        if (vtor_crc32c_xor8_(a, b, i) != 0U)
        {
            return i;
        }
    }
    for (k = i; k < len; k++)
    {
        if (a[k] != b[k])
        {
            return i;
        }
    }
    return len;
}

/* The register stepped from 0 over the XOR of a and b in [from, to), a
 * stretch at a time through a small buffer. */
static uint32_t vtor_crc32c_xor_register_(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to)
{
    uint8_t diff[64];
    uint32_t crc = 0xFFFFFFFFU;
    while (from < to)
    {
        uint32_t n = to - from < (uint32_t)sizeof(diff) ? to - from : (uint32_t)sizeof(diff);
        uint32_t i;
        for (i = 0U; i + 8U <= n; i += 8U)
        {
            uint64_t x = vtor_crc32c_xor8_(a, b, from + i);
            memcpy(diff + i, &x, sizeof(x));
        }
        for (; i < n; i++)
        {
            diff[i] = (uint8_t)(a[from + i] ^ b[from + i]);
        }
        crc = vtor_crc32c(crc, diff, n);
        from += n;
    }
    return ~crc;
}

uint32_t vtor_crc32c_rebase(uint32_t old_crc, const void *old_data, const void *new_data, uint32_t len, uint32_t *memo)
{
    const uint8_t *a = (const uint8_t *)old_data;
    const uint8_t *b = (const uint8_t *)new_data;
    uint32_t crc = old_crc;
    uint32_t runs = 0U;
    uint32_t next = vtor_crc32c_next_change_(a, b, 0U, len);
    while (next < len)
    {
        uint32_t start = next;
        uint32_t end = len - next < 8U ? len : next + 8U;
        next = vtor_crc32c_next_change_(a, b, end, len);
        while (next < len && next - end < VTOR_CRC32C_RUN_GAP)
        {
            end = len - next < 8U ? len : next + 8U;
            next = vtor_crc32c_next_change_(a, b, end, len);
        }
        if (++runs > VTOR_CRC32C_RUNS_MAX)
        {
            return vtor_crc32c_long(0U, new_data, len);
        }
        crc ^= vtor_crc32c_mulmod_(vtor_crc32c_xor_register_(a, b, start, end), vtor_crc32c_shift_memo_(memo, len - end));
    }
    return crc;
}
#endif /* VTOR_COMPACT_CODE */

