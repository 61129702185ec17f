/* index/key_codec.h: the byte codec of index and foreign-key tree keys (in
 * vtor_internal.h). Each component is stored so that comparing two keys byte
 * by byte orders them as SQL orders the values: integers most significant
 * byte first with the sign bit flipped, floating-point values by their
 * order-transformed bits (-0.0 stored as 0.0, NaN as all zero, below every
 * number), bool as 0 or 1, a char array up to its first NUL and zeros after
 * it. Arrays of other types are their elements in turn.
 * Holes: none. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
/* VTOR_TEMPLATE_BODY */
/* ---- Index and foreign-key tree key codec ---------------------------------- */

static inline void vtor_ikey_put_be_(uint8_t *dst, uint64_t v, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        dst[i] = (uint8_t)(v >> (8U * (n - 1U - i)));
    }
}

/* Four bytes, most significant first, in one expression that a compiler
 * turns into a single load (and a byte swap where needed). */
static inline uint32_t vtor_ikey_get_w32_(const uint8_t *src)
{
    return ((uint32_t)src[0] << 24) | ((uint32_t)src[1] << 16) | ((uint32_t)src[2] << 8) | (uint32_t)src[3];
}

static inline uint64_t vtor_ikey_get_be_(const uint8_t *src, uint32_t n)
{
    uint64_t v = 0U;
    uint32_t i;
    /* The usual widths as whole words: a compiler keeps the byte loop. */
    if (n == 4U)
    {
        return vtor_ikey_get_w32_(src);
    }
    if (n == 8U)
    {
        return ((uint64_t)vtor_ikey_get_w32_(src) << 32) | (uint64_t)vtor_ikey_get_w32_(src + 4U);
    }
    for (i = 0U; i < n; i++)
    {
        v = (v << 8) | (uint64_t)src[i];
    }
    return v;
}

static inline void vtor_ikey_put_u8_(uint8_t *dst, uint8_t v)
{
    dst[0] = v;
}
static inline uint8_t vtor_ikey_get_u8_(const uint8_t *src)
{
    return src[0];
}
static inline void vtor_ikey_put_u16_(uint8_t *dst, uint16_t v)
{
    vtor_ikey_put_be_(dst, v, 2U);
}
static inline uint16_t vtor_ikey_get_u16_(const uint8_t *src)
{
    return (uint16_t)vtor_ikey_get_be_(src, 2U);
}
static inline void vtor_ikey_put_u32_(uint8_t *dst, uint32_t v)
{
    vtor_ikey_put_be_(dst, v, 4U);
}
static inline uint32_t vtor_ikey_get_u32_(const uint8_t *src)
{
    return (uint32_t)vtor_ikey_get_be_(src, 4U);
}
static inline void vtor_ikey_put_u64_(uint8_t *dst, uint64_t v)
{
    vtor_ikey_put_be_(dst, v, 8U);
}
static inline uint64_t vtor_ikey_get_u64_(const uint8_t *src)
{
    return vtor_ikey_get_be_(src, 8U);
}

/* Signed values: the two's-complement bits with the sign bit flipped, so
 * negative values come first. The bits go back through memcpy, which keeps
 * the conversion exact for every value. */
static inline void vtor_ikey_put_i8_(uint8_t *dst, int8_t v)
{
    dst[0] = (uint8_t)((uint8_t)v ^ 0x80U);
}
static inline int8_t vtor_ikey_get_i8_(const uint8_t *src)
{
    uint8_t u = (uint8_t)(src[0] ^ 0x80U);
    int8_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}
static inline void vtor_ikey_put_i16_(uint8_t *dst, int16_t v)
{
    vtor_ikey_put_be_(dst, (uint16_t)((uint16_t)v ^ 0x8000U), 2U);
}
static inline int16_t vtor_ikey_get_i16_(const uint8_t *src)
{
    uint16_t u = (uint16_t)(vtor_ikey_get_be_(src, 2U) ^ 0x8000U);
    int16_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}
static inline void vtor_ikey_put_i32_(uint8_t *dst, int32_t v)
{
    vtor_ikey_put_be_(dst, (uint32_t)v ^ 0x80000000U, 4U);
}
static inline int32_t vtor_ikey_get_i32_(const uint8_t *src)
{
    uint32_t u = (uint32_t)(vtor_ikey_get_be_(src, 4U) ^ 0x80000000U);
    int32_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}
static inline void vtor_ikey_put_i64_(uint8_t *dst, int64_t v)
{
    vtor_ikey_put_be_(dst, (uint64_t)v ^ 0x8000000000000000ULL, 8U);
}
static inline int64_t vtor_ikey_get_i64_(const uint8_t *src)
{
    uint64_t u = vtor_ikey_get_be_(src, 8U) ^ 0x8000000000000000ULL;
    int64_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}

static inline void vtor_ikey_put_bool_(uint8_t *dst, bool v)
{
    dst[0] = v ? 1U : 0U;
}
static inline bool vtor_ikey_get_bool_(const uint8_t *src)
{
    return src[0] != 0U;
}

/* Floating point: a non-negative value gets its sign bit set, a negative one
 * all bits inverted; then ascending bytes are ascending values. -0.0 is
 * stored as 0.0 (they are equal), NaN as all zero (before every number; an
 * all-zero key decodes to a NaN). */
static inline bool vtor_ikey_nan_f32_(float v)
{
    return v != v;
}
static inline bool vtor_ikey_nan_f64_(double v)
{
    return v != v;
}
static inline void vtor_ikey_put_f32_(uint8_t *dst, float v)
{
    uint32_t b = 0U;
    if (!vtor_ikey_nan_f32_(v))
    {
        float z = v == 0.0f ? 0.0f : v;
        memcpy(&b, &z, sizeof b);
        b = (b & 0x80000000U) != 0U ? ~b : (b | 0x80000000U);
    }
    vtor_ikey_put_be_(dst, b, 4U);
}
static inline float vtor_ikey_get_f32_(const uint8_t *src)
{
    uint32_t b = (uint32_t)vtor_ikey_get_be_(src, 4U);
    float v;
    b = (b & 0x80000000U) != 0U ? (b & 0x7FFFFFFFU) : ~b;
    memcpy(&v, &b, sizeof v);
    return v;
}
static inline void vtor_ikey_put_f64_(uint8_t *dst, double v)
{
    uint64_t b = 0U;
    if (!vtor_ikey_nan_f64_(v))
    {
        double z = v == 0.0 ? 0.0 : v;
        memcpy(&b, &z, sizeof b);
        b = (b & 0x8000000000000000ULL) != 0U ? ~b : (b | 0x8000000000000000ULL);
    }
    vtor_ikey_put_be_(dst, b, 8U);
}
static inline double vtor_ikey_get_f64_(const uint8_t *src)
{
    uint64_t b = vtor_ikey_get_be_(src, 8U);
    double v;
    b = (b & 0x8000000000000000ULL) != 0U ? (b & 0x7FFFFFFFFFFFFFFFULL) : ~b;
    memcpy(&v, &b, sizeof v);
    return v;
}

/* A char array is text: its bytes up to the first NUL, then zeros, so two
 * arrays holding the same text have the same key whatever follows the NUL,
 * and a shorter text sorts before every longer one it starts. */
static inline void vtor_ikey_put_chars_(uint8_t *dst, const char *src, uint32_t n)
{
    uint32_t i = 0U;
    /* Zeros first: with n fixed by the column, a few stores instead of a
     * call for the tail. Then the characters up to the first zero, four a
     * step (no byte after it is read). */
    memset(dst, 0, n);
    for (; i + 4U <= n; i += 4U)
    {
        if (src[i] == '\0')
        {
            return;
        }
        dst[i] = (uint8_t)src[i];
        if (src[i + 1U] == '\0')
        {
            return;
        }
        dst[i + 1U] = (uint8_t)src[i + 1U];
        if (src[i + 2U] == '\0')
        {
            return;
        }
        dst[i + 2U] = (uint8_t)src[i + 2U];
        if (src[i + 3U] == '\0')
        {
            return;
        }
        dst[i + 3U] = (uint8_t)src[i + 3U];
    }
    for (; i < n && src[i] != '\0'; i++)
    {
        dst[i] = (uint8_t)src[i];
    }
}
static inline void vtor_ikey_get_chars_(char *out, const uint8_t *src, uint32_t n)
{
    memcpy(out, src, n);
}

/* Arrays of the other types: their n elements in turn, each encoded. */
#define VTOR_IKEY_ARRAY_CODEC_(name, type, size)                                                                      \
    static inline void vtor_ikey_put_##name##s_(uint8_t *dst, const type *src, uint32_t n)                            \
    {                                                                                                                  \
        uint32_t i;                                                                                                    \
        for (i = 0U; i < n; i++)                                                                                       \
        {                                                                                                              \
            vtor_ikey_put_##name##_(dst + (size_t)i * (size), src[i]);                                                 \
        }                                                                                                              \
    }                                                                                                                  \
    static inline void vtor_ikey_get_##name##s_(type *out, const uint8_t *src, uint32_t n)                            \
    {                                                                                                                  \
        uint32_t i;                                                                                                    \
        for (i = 0U; i < n; i++)                                                                                       \
        {                                                                                                              \
            out[i] = vtor_ikey_get_##name##_(src + (size_t)i * (size));                                                \
        }                                                                                                              \
    }
VTOR_IKEY_ARRAY_CODEC_(u8, uint8_t, 1U)
VTOR_IKEY_ARRAY_CODEC_(i8, int8_t, 1U)
VTOR_IKEY_ARRAY_CODEC_(u16, uint16_t, 2U)
VTOR_IKEY_ARRAY_CODEC_(i16, int16_t, 2U)
VTOR_IKEY_ARRAY_CODEC_(u32, uint32_t, 4U)
VTOR_IKEY_ARRAY_CODEC_(i32, int32_t, 4U)
VTOR_IKEY_ARRAY_CODEC_(u64, uint64_t, 8U)
VTOR_IKEY_ARRAY_CODEC_(i64, int64_t, 8U)
VTOR_IKEY_ARRAY_CODEC_(f32, float, 4U)
VTOR_IKEY_ARRAY_CODEC_(f64, double, 8U)
VTOR_IKEY_ARRAY_CODEC_(bool, bool, 1U)
