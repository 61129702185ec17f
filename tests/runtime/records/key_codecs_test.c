/* The order-preserving key codecs: stored to memory, encoded keys compare
 * byte by byte exactly as their numbers do, for every integer width (signed
 * included, at the extremes), and decoding gives the number back. */
#include <string.h>

#include "testkit.h"
#include "vtor_internal.h"

/* Checks that encoded integer keys sort under memcmp as their numbers do, and that decoding undoes
   the encoding. A macro stamps out one test per integer type; each gathers fixed edge values, tops
   them up with pseudo-random ones, encodes and decodes them all, then compares every ordered pair,
   stopping at the first mismatch. The tests draw from one shared generator state, so the random
   samples a test gets depend on which tests ran before it. Sampled order alone does not pin down
   the exact bytes, so a last test compares chosen encodings with literal byte arrays. */
#define KEY_SAMPLES 64U

/* A fixed pseudo-random stream, so failures reproduce. */
static uint64_t key_rng_state = UINT64_C(0x9E3779B97F4A7C15);

/* Hands out the next 64-bit number of the stream. The macro fills 11 of its 64 slots with fixed
   values, so each order test draws 53 numbers; a narrower type keeps only the first sizeof(T)
   bytes of each as they lie in memory. */
static uint64_t key_rng(void)
{
    /* The state is passed by address so that it carries over from call to call. A xorshift
       generator never leaves zero, so the seed must stay nonzero. */
    return tk_xorshift64(&key_rng_state);
}

/* Reduces a memcmp result to -1, 0 or 1. The C standard fixes only the sign of that result, not
   its size, so it could not be compared directly with the numeric order, which is already -1, 0 or
   1. */
static int sign_of(int c)
{
    /* For c = -7 this is 0 - 1 = -1, for c = 12 it is 1 - 0 = 1, and for c = 0 it is 0. Unlike
       negating or subtracting values, it cannot overflow. */
    return (c > 0) - (c < 0);
}

/* For one width: fill values (extremes first, then random ones), encode each
 * into bytes, and check every pair's memcmp order and the decode. */
#define KEY_ORDER_TEST(NAME, T, ENC, DEC, MIN, MAX)                                                                  \
    static void NAME(void)                                                                                             \
    {                                                                                                                  \
        T values[KEY_SAMPLES];                                                                                         \
        uint8_t bytes[KEY_SAMPLES][sizeof(T)];                                                                         \
        size_t n = 0U;                                                                                                 \
        size_t i;                                                                                                      \
        size_t j;                                                                                                      \
        values[n++] = (T)(MIN);                                                                                        \
        values[n++] = (T)((MIN) + 1);                                                                                  \
        values[n++] = (T)(MAX);                                                                                        \
        values[n++] = (T)((MAX) - 1);                                                                                  \
        values[n++] = (T)0;                                                                                            \
        values[n++] = (T)1;                                                                                            \
        values[n++] = (T)((MIN) < 0 ? -1 : 2);                                                                         \
        values[n++] = (T)((MAX) / 2);                                                                                  \
        values[n++] = (T)((MAX) / 2 + 1);                                                                              \
        values[n++] = (T)0x80;                                                                                         \
        values[n++] = (T)0x7F;                                                                                         \
        while (n < KEY_SAMPLES)                                                                                        \
        {                                                                                                              \
            uint64_t r = key_rng();                                                                                    \
            T v;                                                                                                       \
            memcpy(&v, &r, sizeof v);                                                                                  \
            values[n++] = v;                                                                                           \
        }                                                                                                              \
        for (i = 0U; i < n; ++i)                                                                                       \
        {                                                                                                              \
            T enc = ENC(values[i]);                                                                                    \
            T dec;                                                                                                     \
            memcpy(bytes[i], &enc, sizeof enc);                                                                        \
            dec = DEC(enc);                                                                                            \
            TK_CHECK(dec == values[i]);                                                                                \
        }                                                                                                              \
        for (i = 0U; i < n; ++i)                                                                                       \
        {                                                                                                              \
            for (j = 0U; j < n; ++j)                                                                                   \
            {                                                                                                          \
                int numeric = (values[i] > values[j]) - (values[i] < values[j]);                                       \
                int bytewise = sign_of(memcmp(bytes[i], bytes[j], sizeof(T)));                                         \
                if (numeric != bytewise)                                                                               \
                {                                                                                                      \
                    TK_FAIL("%s: order of samples %u and %u differs", #T, (unsigned)i, (unsigned)j);                   \
                    return;                                                                                            \
                }                                                                                                      \
            }                                                                                                          \
        }                                                                                                              \
    }

/* For uint8_t the fixed samples are 0, 1, 255, 254, 0, 1, 2, 127, 128, 128 and 127. The repeats
   are useful: equal numbers must encode to equal bytes, or memcmp gives nonzero where the numeric
   order is 0. For signed types the seventh sample is -1 instead of 2, which puts a pair on both
   sides of zero. */
KEY_ORDER_TEST(test_key_order_u8, uint8_t, VTOR_KEY_ENC_U8, VTOR_KEY_DEC_U8, 0, UINT8_MAX)
KEY_ORDER_TEST(test_key_order_i8, int8_t, VTOR_KEY_ENC_I8, VTOR_KEY_DEC_I8, INT8_MIN, INT8_MAX)
KEY_ORDER_TEST(test_key_order_u16, uint16_t, VTOR_KEY_ENC_U16, VTOR_KEY_DEC_U16, 0, UINT16_MAX)
KEY_ORDER_TEST(test_key_order_i16, int16_t, VTOR_KEY_ENC_I16, VTOR_KEY_DEC_I16, INT16_MIN, INT16_MAX)
KEY_ORDER_TEST(test_key_order_u32, uint32_t, VTOR_KEY_ENC_U32, VTOR_KEY_DEC_U32, 0, UINT32_MAX)
KEY_ORDER_TEST(test_key_order_i32, int32_t, VTOR_KEY_ENC_I32, VTOR_KEY_DEC_I32, INT32_MIN, INT32_MAX)
KEY_ORDER_TEST(test_key_order_u64, uint64_t, VTOR_KEY_ENC_U64, VTOR_KEY_DEC_U64, 0, UINT64_MAX)
KEY_ORDER_TEST(test_key_order_i64, int64_t, VTOR_KEY_ENC_I64, VTOR_KEY_DEC_I64, INT64_MIN, INT64_MAX)

/* The stored bytes themselves: big-endian with the sign bit inverted. */
static void test_key_bytes_on_the_medium(void)
{
    /* -1 is 0xFFFF; inverting the sign bit gives 0x7FFF, stored as 7F FF. The variable holds a
       byte image, so its value as a number depends on the host's byte order and means nothing by
       itself. */
    int16_t e16 = VTOR_KEY_ENC_I16((int16_t)-1);
    /* Only the top byte changes: 0x01 with its sign bit inverted is 0x81, which places positive
       numbers above all negative ones. */
    int32_t e32 = VTOR_KEY_ENC_I32((int32_t)0x01020304);
    /* Unsigned keys keep their top bit, and eight different bytes reveal any swapped position. */
    uint64_t eu64 = VTOR_KEY_ENC_U64(UINT64_C(0x0102030405060708));
    /* The smallest value, 0x80 followed by seven zero bytes, becomes all zeros, the lowest key
       memcmp can see. */
    int64_t e64 = VTOR_KEY_ENC_I64(INT64_MIN);
    int8_t e8 = VTOR_KEY_ENC_I8((int8_t)-128);
    uint8_t b[8];
    static const uint8_t be16[2] = {0x7F, 0xFF};
    static const uint8_t be32[4] = {0x81, 0x02, 0x03, 0x04};
    static const uint8_t beu64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const uint8_t be64[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    /* Copying to bytes exposes the storage order, so the same expected arrays hold on
       little-endian and big-endian hosts. The buffer is reused, and each check reads just the
       bytes copied right before it. */
    memcpy(b, &e16, 2U);
    TK_CHECK_MEM(b, be16, 2U);
    memcpy(b, &e32, 4U);
    TK_CHECK_MEM(b, be32, 4U);
    memcpy(b, &eu64, 8U);
    TK_CHECK_MEM(b, beu64, 8U);
    memcpy(b, &e64, 8U);
    TK_CHECK_MEM(b, be64, 8U);
    memcpy(b, &e8, 1U);
    /* One byte has no order to swap, so this tests the sign inversion alone: -128 is 0x80 and
       becomes 0. */
    TK_CHECK_EQ_U(b[0], 0U);
    /* An unsigned byte passes through unchanged; a wrongly applied sign inversion would turn 200
       into 72. */
    TK_CHECK_EQ_U(VTOR_KEY_ENC_U8((uint8_t)200), 200U);
}

/* The test functions are static and nothing else here refers to them, so a new KEY_ORDER_TEST
   instance also needs an entry in this list. */
TK_MAIN(TK_CASE(test_key_order_u8), TK_CASE(test_key_order_i8), TK_CASE(test_key_order_u16),
        TK_CASE(test_key_order_i16), TK_CASE(test_key_order_u32), TK_CASE(test_key_order_i32),
        TK_CASE(test_key_order_u64), TK_CASE(test_key_order_i64), TK_CASE(test_key_bytes_on_the_medium))
