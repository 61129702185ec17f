/* The key codec macros of the block types: for ascending values the encoded
 * bytes (as stored in memory) ascend, and the decoder gives each value back. */
#include <stdint.h>
#include <string.h>
#include "codecs.h"

/* The values must be listed in strictly ascending order, since equal neighbours already fail the
   memcmp test. Comparing the objects' bytes checks the order in memory, whatever the byte order of
   the host. A failure returns 100 plus the line of the use for a wrong round trip, 200 plus that
   line for a wrong order. */
#define CHECK_CODEC(T, ENC, DEC, ...) \
    do \
    { \
        const T vals[] = {__VA_ARGS__}; \
        for (size_t i = 0; i < sizeof vals / sizeof vals[0]; ++i) \
        { \
            T e = ENC(vals[i]); \
            if (DEC(e) != vals[i]) return 100 + __LINE__; \
            if (i > 0) \
            { \
                T p = ENC(vals[i - 1]); \
                if (memcmp(&p, &e, sizeof(T)) >= 0) return 200 + __LINE__; \
            } \
        } \
    } while (0)

int main(void)
{
    CHECK_CODEC(uint8_t, VTOR_KEY_ENC_U8, VTOR_KEY_DEC_U8, 0, 1, 0x7F, 0x80, 0xFE, UINT8_MAX);
    /* In two's complement -1 is 0xFF and 0 is 0x00, so raw bytes would put -1 last. */
    CHECK_CODEC(int8_t, VTOR_KEY_ENC_I8, VTOR_KEY_DEC_I8, INT8_MIN, INT8_MIN + 1, -2, -1, 0, 1, INT8_MAX - 1,
                INT8_MAX);
    /* On a little-endian host 0xFF lies in memory as FF 00 and 0x100 as 00 01, so unswapped bytes
       would sort 256 before 255. */
    CHECK_CODEC(uint16_t, VTOR_KEY_ENC_U16, VTOR_KEY_DEC_U16, 0, 1, 0xFF, 0x100, 0x7FFF, 0x8000, UINT16_MAX);
    CHECK_CODEC(int16_t, VTOR_KEY_ENC_I16, VTOR_KEY_DEC_I16, INT16_MIN, INT16_MIN + 1, -256, -255, -1, 0, 1, 255,
                256, INT16_MAX - 1, INT16_MAX);
    CHECK_CODEC(uint32_t, VTOR_KEY_ENC_U32, VTOR_KEY_DEC_U32, 0U, 1U, 0xFFU, 0x100U, 0xFFFFFFU, 0x1000000U,
                0x7FFFFFFFU, 0x80000000U, UINT32_MAX);
    CHECK_CODEC(int32_t, VTOR_KEY_ENC_I32, VTOR_KEY_DEC_I32, INT32_MIN, INT32_MIN + 1, -65536, -256, -1, 0, 1,
                256, 65536, INT32_MAX - 1, INT32_MAX);
    CHECK_CODEC(uint64_t, VTOR_KEY_ENC_U64, VTOR_KEY_DEC_U64, 0U, 1U, 0xFFU, 0x100U, 0xFFFFFFFFU,
                0x100000000ULL, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, UINT64_MAX);
    CHECK_CODEC(int64_t, VTOR_KEY_ENC_I64, VTOR_KEY_DEC_I64, INT64_MIN, INT64_MIN + 1, -4294967296LL, -256, -1, 0,
                1, 256, 4294967296LL, INT64_MAX - 1, INT64_MAX);
    return 0;
}
