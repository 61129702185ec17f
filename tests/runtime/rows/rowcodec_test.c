/* The packed row form of tables with variable-length columns: byte layout,
 * clamping, round trips, and rejection of every value the packer cannot have
 * written (a damaged value must never come back as some other row). */
#include "rows_db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testkit.h"

static uint64_t rng_state = 0x9E3779B97F4A7C15ULL;

static uint64_t rnd(void)
{
    return tk_xorshift64(&rng_state);
}

static void rnd_bytes(void *p, size_t n)
{
    uint8_t *b = (uint8_t *)p;
    for (size_t i = 0; i < n; i++)
    {
        b[i] = (uint8_t)rnd();
    }
}

/* A random row, built member by member on a zeroed structure, so padding and
 * the unused tail of each variable-length array are 0: the form an unpacked
 * row must come back in. */
static void random_wide(vtor_wide_row_t *r)
{
    memset(r, 0, sizeof(*r));
    rnd_bytes(r->_null_bits, sizeof(r->_null_bits));
    r->_null_bits[1] &= 0x07U; /* eleven nullable columns */
    r->id = (uint16_t)rnd();
    r->a = (uint8_t)rnd();
    r->b = (int8_t)rnd();
    r->c = (uint16_t)rnd();
    r->d = (int16_t)rnd();
    r->blob_len = rnd() % 17U;
    rnd_bytes(r->blob, (size_t)r->blob_len);
    r->e = (uint32_t)rnd();
    r->f = (int32_t)rnd();
    r->g = rnd();
    r->h = (int64_t)rnd();
    r->i = (float)(int32_t)rnd() / 7.0f;
    r->j = (double)(int64_t)rnd() / 3.0;
    r->k = (rnd() & 1U) != 0U;
    rnd_bytes(r->l, sizeof(r->l));
    for (int i = 0; i < 3; i++)
    {
        r->m[i] = (int16_t)rnd();
    }
    r->tail_len = rnd() % 4U;
    rnd_bytes(r->tail, (size_t)r->tail_len);
}

static uint32_t wide_packed_size(const vtor_wide_row_t *r)
{
    return (uint32_t)(VTOR_TABLE_WIDE_MIN_PACKED_SIZE + r->blob_len + r->tail_len);
}

/* Unpacks from a heap copy of exactly len bytes, so that any read past the
 * value is caught by the address sanitizer. */
static bool unpack_wide_exact(const uint8_t *buf, uint32_t len, vtor_wide_row_t *out)
{
    uint8_t *copy = (uint8_t *)malloc(len > 0U ? len : 1U);
    bool ok;
    if (copy == NULL)
    {
        abort();
    }
    if (len > 0U)
    {
        memcpy(copy, buf, len);
    }
    ok = vtor_wide_unpack_row_(copy, len, out);
    free(copy);
    return ok;
}

static bool unpack_plain_exact(const uint8_t *buf, uint32_t len, vtor_plain_row_t *out)
{
    uint8_t *copy = (uint8_t *)malloc(len > 0U ? len : 1U);
    bool ok;
    if (copy == NULL)
    {
        abort();
    }
    if (len > 0U)
    {
        memcpy(copy, buf, len);
    }
    ok = vtor_plain_unpack_row_(copy, len, out);
    free(copy);
    return ok;
}

static void test_layout_of_a_packed_row(void)
{
    vtor_wide_row_t r;
    uint8_t buf[sizeof(vtor_wide_row_t)];
    uint8_t expect[sizeof(vtor_wide_row_t)];
    size_t p = 0;
    uint64_t n;
    uint32_t len;
    memset(&r, 0, sizeof(r));
    r._null_bits[0] = 0xA5U;
    r._null_bits[1] = 0x04U;
    r.id = 0x1234U;
    r.a = 7U;
    r.b = -3;
    r.c = 0xBEEFU;
    r.d = -2;
    r.blob_len = 3U;
    memcpy(r.blob, "xyz", 3);
    r.e = 0xDEADBEEFU;
    r.f = -5;
    r.g = 0x0102030405060708ULL;
    r.h = -9;
    r.i = 1.5f;
    r.j = -2.25;
    r.k = true;
    memcpy(r.l, "abcde", 5);
    r.m[0] = 1;
    r.m[1] = -1;
    r.m[2] = 300;
    r.tail_len = 0U;

    /* Null bitmap, then every field in declaration order, no padding. */
#define PUT(v) (memcpy(expect + p, &(v), sizeof(v)), p += sizeof(v))
    PUT(r._null_bits);
    PUT(r.id);
    PUT(r.a);
    PUT(r.b);
    PUT(r.c);
    PUT(r.d);
    n = 3U;
    PUT(n);
    memcpy(expect + p, "xyz", 3);
    p += 3;
    PUT(r.e);
    PUT(r.f);
    PUT(r.g);
    PUT(r.h);
    PUT(r.i);
    PUT(r.j);
    PUT(r.k);
    PUT(r.l);
    PUT(r.m);
    n = 0U;
    PUT(n);
#undef PUT
    len = vtor_wide_pack_row_(&r, buf);
    TK_CHECK_EQ_U(len, p);
    TK_CHECK_EQ_U(len, VTOR_TABLE_WIDE_MIN_PACKED_SIZE + 3U);
    TK_CHECK_MEM(buf, expect, p);
}

static void test_no_nullable_column_means_no_bitmap(void)
{
    vtor_plain_row_t r;
    uint8_t buf[sizeof(vtor_plain_row_t)];
    uint64_t n = 0;
    int32_t id = 0;
    memset(&r, 0, sizeof(r));
    r.id = -77;
    r.data_len = 200U;
    memset(r.data, 0xC3, sizeof(r.data));
    /* The longest value: key, length and all 200 bytes, within the struct. */
    TK_CHECK_EQ_U(vtor_plain_pack_row_(&r, buf), 4U + 8U + 200U);
    TK_CHECK(4U + 8U + 200U <= sizeof(vtor_plain_row_t));
    memcpy(&id, buf, 4);
    memcpy(&n, buf + 4, 8);
    TK_CHECK_EQ(id, -77);
    TK_CHECK_EQ_U(n, 200U);
    TK_CHECK_EQ_U(VTOR_TABLE_PLAIN_MIN_PACKED_SIZE, 12U);
}

static void test_oversized_length_is_clamped(void)
{
    vtor_wide_row_t r;
    vtor_wide_row_t back;
    uint8_t buf[sizeof(vtor_wide_row_t)];
    uint64_t n = 0;
    uint32_t len;
    memset(&r, 0, sizeof(r));
    r.blob_len = 40U;
    memset(r.blob, 0x5A, sizeof(r.blob));
    r.tail_len = UINT64_MAX;
    memset(r.tail, 0x11, sizeof(r.tail));
    len = vtor_wide_pack_row_(&r, buf);
    TK_CHECK_EQ_U(len, VTOR_TABLE_WIDE_MIN_PACKED_SIZE + 16U + 3U);
    memcpy(&n, buf + 2 + 2 + 1 + 1 + 2 + 2, 8);
    TK_CHECK_EQ_U(n, 16U);
    TK_REQUIRE(unpack_wide_exact(buf, len, &back));
    TK_CHECK_EQ_U(back.blob_len, 16U);
    TK_CHECK_EQ_U(back.tail_len, 3U);
    TK_CHECK_MEM(back.blob, r.blob, 16);
}

static void test_round_trip_restores_the_row_with_zero_padding(void)
{
    for (int i = 0; i < 2000; i++)
    {
        vtor_wide_row_t r;
        vtor_wide_row_t back;
        uint8_t buf[sizeof(vtor_wide_row_t)];
        uint32_t len;
        random_wide(&r);
        len = vtor_wide_pack_row_(&r, buf);
        TK_CHECK_EQ_U(len, wide_packed_size(&r));
        /* Garbage in the output row must not survive the unpack. */
        memset(&back, 0xEE, sizeof(back));
        TK_REQUIRE(unpack_wide_exact(buf, len, &back));
        TK_REQUIRE(memcmp(&back, &r, sizeof(r)) == 0);
    }
}

static void test_unused_tail_and_padding_are_not_stored(void)
{
    /* Two rows equal as rows but different in bytes no column owns pack to
     * the same bytes. */
    vtor_wide_row_t a;
    vtor_wide_row_t b;
    uint8_t ba[sizeof(vtor_wide_row_t)];
    uint8_t bb[sizeof(vtor_wide_row_t)];
    uint32_t la;
    uint32_t lb;
    random_wide(&a);
    a.blob_len = 2U;
    memset(a.blob + 2, 0, sizeof(a.blob) - 2);
    memcpy(&b, &a, sizeof(a));
    memset(b.blob + 2, 0x77, sizeof(b.blob) - 2);
    la = vtor_wide_pack_row_(&a, ba);
    lb = vtor_wide_pack_row_(&b, bb);
    TK_CHECK_EQ_U(la, lb);
    TK_CHECK_MEM(ba, bb, la);
}

static void test_every_truncation_and_extension_is_refused(void)
{
    for (int i = 0; i < 200; i++)
    {
        vtor_wide_row_t r;
        vtor_wide_row_t back;
        uint8_t buf[sizeof(vtor_wide_row_t) + 1];
        uint32_t len;
        random_wide(&r);
        len = vtor_wide_pack_row_(&r, buf);
        for (uint32_t cut = 0; cut < len; cut++)
        {
            if (unpack_wide_exact(buf, cut, &back))
            {
                TK_FAIL("a value cut to %u of %u bytes was accepted", (unsigned)cut, (unsigned)len);
                return;
            }
        }
        /* One byte more than the packer wrote. */
        buf[len] = 0U;
        TK_CHECK(!unpack_wide_exact(buf, len + 1U, &back));
    }
}

static void test_bad_lengths_are_refused(void)
{
    vtor_wide_row_t r;
    vtor_wide_row_t back;
    vtor_plain_row_t pr;
    vtor_plain_row_t pback;
    uint8_t buf[sizeof(vtor_wide_row_t) + 64];
    uint8_t pbuf[sizeof(vtor_plain_row_t) + 8];
    const size_t blob_len_at = 2 + 2 + 1 + 1 + 2 + 2;
    uint64_t n;
    uint32_t len;
    random_wide(&r);
    r.blob_len = 16U;
    rnd_bytes(r.blob, 16);
    len = vtor_wide_pack_row_(&r, buf);

    /* A stored length of L + 1, even with the bytes there to read. */
    n = 17U;
    memcpy(buf + blob_len_at, &n, 8);
    buf[len] = 0U;
    TK_CHECK(!unpack_wide_exact(buf, len + 1U, &back));
    /* A length whose bytes run past the value. */
    vtor_wide_pack_row_(&r, buf);
    n = 15U;
    memcpy(buf + blob_len_at, &n, 8);
    TK_CHECK(!unpack_wide_exact(buf, len, &back));
    /* Huge lengths must not wrap the bounds arithmetic. */
    n = UINT64_MAX;
    memcpy(buf + blob_len_at, &n, 8);
    TK_CHECK(!unpack_wide_exact(buf, len, &back));
    n = (uint64_t)UINT32_MAX + 1U;
    memcpy(buf + blob_len_at, &n, 8);
    TK_CHECK(!unpack_wide_exact(buf, len, &back));

    /* A value ending inside the fixed column after a variable one. */
    random_wide(&r);
    r.blob_len = 0U;
    len = vtor_wide_pack_row_(&r, buf);
    TK_CHECK(!unpack_wide_exact(buf, (uint32_t)(blob_len_at + 8 + 2), &back));

    /* One byte above the structure size is refused before anything is read. */
    memset(pbuf, 0, sizeof(pbuf));
    TK_CHECK(!unpack_plain_exact(pbuf, (uint32_t)sizeof(vtor_plain_row_t) + 1U, &pback));
    memset(&pr, 0, sizeof(pr));
    pr.id = 5;
    pr.data_len = 1U;
    len = vtor_plain_pack_row_(&pr, pbuf);
    TK_CHECK(unpack_plain_exact(pbuf, len, &pback));
    TK_CHECK_EQ(pback.id, 5);
}

/* The values the unpacker accepts are exactly the packer's outputs: whatever
 * random bytes it takes, packing the result again gives the same bytes. */
static void test_random_values_are_refused_or_exact(void)
{
    uint32_t accepted = 0;
    for (int i = 0; i < 20000; i++)
    {
        vtor_wide_row_t r;
        vtor_wide_row_t back;
        uint8_t buf[sizeof(vtor_wide_row_t)];
        uint8_t again[sizeof(vtor_wide_row_t)];
        uint32_t len;
        random_wide(&r);
        len = vtor_wide_pack_row_(&r, buf);
        /* Damage a few bytes, or the length. */
        switch (rnd() % 4U)
        {
        case 0:
            buf[rnd() % len] ^= (uint8_t)(1U << (rnd() % 8U));
            break;
        case 1:
            len = (uint32_t)(rnd() % (sizeof(buf) + 1U));
            rnd_bytes(buf, len);
            break;
        case 2:
            len = (uint32_t)(rnd() % (len + 1U));
            break;
        default:
            rnd_bytes(buf + rnd() % len, 1);
            break;
        }
        if (unpack_wide_exact(buf, len, &back))
        {
            accepted++;
            TK_REQUIRE(vtor_wide_pack_row_(&back, again) == len);
            TK_REQUIRE(memcmp(again, buf, len) == 0);
        }
    }
    TK_CHECK(accepted > 0U);
}

TK_MAIN(TK_CASE(test_layout_of_a_packed_row), TK_CASE(test_no_nullable_column_means_no_bitmap),
        TK_CASE(test_oversized_length_is_clamped), TK_CASE(test_round_trip_restores_the_row_with_zero_padding),
        TK_CASE(test_unused_tail_and_padding_are_not_stored), TK_CASE(test_every_truncation_and_extension_is_refused),
        TK_CASE(test_bad_lengths_are_refused), TK_CASE(test_random_values_are_refused_or_exact))
