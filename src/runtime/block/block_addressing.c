/* block/block_addressing.c: packing and resolving block references and the
 * block scatter (in vtor_records.c).
 * Holes: none. */
#include "records/crc32c.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Block addressing ----------------------------------------------------
 * A fixed permutation spreads consecutive logical ids over the medium. With a
 * power-of-two block count it is a bit reversal; otherwise an affine map whose
 * stride is coprime with the count. Either way logical 0 stays physical 0. */

#if VTOR_BLOCK_PERM_BITS == 0
/* (a + b) mod VTOR_BLOCK_COUNT for a, b below the count, without wrapping. */
static uint64_t vtor_block_addmod_(uint64_t a, uint64_t b)
{
    uint64_t room = VTOR_BLOCK_COUNT - b;
    return (a >= room) ? (a - room) : (a + b);
}

/* (a * b) mod VTOR_BLOCK_COUNT. Below 2^32 blocks the product fits in 64 bits;
 * above, double-and-add keeps every step below the count. */
static uint64_t vtor_block_mulmod_(uint64_t a, uint64_t b)
{
#if VTOR_BLOCK_COUNT <= UINT64_C(0xFFFFFFFF)
    return ((a % VTOR_BLOCK_COUNT) * (b % VTOR_BLOCK_COUNT)) % VTOR_BLOCK_COUNT;
#else
    uint64_t result = 0U;
    a %= VTOR_BLOCK_COUNT;
    b %= VTOR_BLOCK_COUNT;
    while (b != 0U)
    {
        if ((b & 1U) != 0U)
        {
            result = vtor_block_addmod_(result, a);
        }
        a = vtor_block_addmod_(a, a);
        b >>= 1;
    }
    return result;
#endif
}
#endif

uint64_t vtor_logical_to_physical_block(uint64_t logical_block_id)
{
    if (logical_block_id >= VTOR_BLOCK_COUNT)
    {
        return 0U;
    }
#if VTOR_BLOCK_PERM_BITS != 0 && !VTOR_COMPACT_CODE
    {
        /* Every device access maps its block: the speed build swaps halves,
         * quarters and so on down to single bits, then drops the bits above
         * the id's width. */
        uint64_t v = logical_block_id;
        v = ((v >> 1) & UINT64_C(0x5555555555555555)) | ((v & UINT64_C(0x5555555555555555)) << 1);
        v = ((v >> 2) & UINT64_C(0x3333333333333333)) | ((v & UINT64_C(0x3333333333333333)) << 2);
        v = ((v >> 4) & UINT64_C(0x0F0F0F0F0F0F0F0F)) | ((v & UINT64_C(0x0F0F0F0F0F0F0F0F)) << 4);
        v = ((v >> 8) & UINT64_C(0x00FF00FF00FF00FF)) | ((v & UINT64_C(0x00FF00FF00FF00FF)) << 8);
        v = ((v >> 16) & UINT64_C(0x0000FFFF0000FFFF)) | ((v & UINT64_C(0x0000FFFF0000FFFF)) << 16);
        v = (v >> 32) | (v << 32);
        return v >> (64U - (uint32_t)VTOR_BLOCK_PERM_BITS);
    }
#elif VTOR_BLOCK_PERM_BITS != 0
    {
        uint64_t reversed = 0U;
        uint64_t value = logical_block_id;
        uint32_t bit;
        for (bit = 0U; bit < (uint32_t)VTOR_BLOCK_PERM_BITS; ++bit)
        {
            reversed = (reversed << 1) | (value & 1U);
            value >>= 1;
        }
        return reversed;
    }
#else
    return vtor_block_addmod_(VTOR_BLOCK_PERM_OFFSET % VTOR_BLOCK_COUNT,
                              vtor_block_mulmod_(VTOR_BLOCK_PERM_STRIDE, logical_block_id));
#endif
}

/* One bit per physical id, least significant bit first in each word; a set
 * bit means bad. No bitmap, or an id past the end, tests as good. */
bool vtor_bad_block_bitmap_test(const uint32_t *bm, uint64_t physical_id)
{
    if (bm == NULL || physical_id >= VTOR_BLOCK_COUNT)
    {
        return false;
    }
    return ((bm[(size_t)(physical_id >> 5)] >> (uint32_t)(physical_id & 31U)) & 1U) != 0U;
}

/* ---- Block references ----------------------------------------------------
 * Packed form: replica_count ids of VTOR_DISK_BLOCK_ID_BYTES each, then the
 * 8-byte tag, all least significant byte first. The replica count is not
 * stored: the owner knows it. Callers keep replica_count within
 * VTOR_MAX_DATA_REPLICAS and give buffers of VTOR_BLOCK_REF_BYTES(rc). */

void vtor_block_ref_resolve_physicals(const vtor_block_ref_t *ref, uint8_t replica_count, uint64_t *out_physical_ids)
{
    uint32_t r;
    for (r = 0U; r < (uint32_t)VTOR_MAX_DATA_REPLICAS; ++r)
    {
        out_physical_ids[r] = (r < (uint32_t)replica_count) ? vtor_logical_to_physical_block(ref->replicas[r]) : 0U;
    }
}

size_t vtor_block_ref_pack(const vtor_block_ref_t *ref, uint8_t replica_count, uint8_t *buf)
{
    size_t pos = 0U;
    uint32_t r;
    uint32_t i;
    VTOR_ASSERT(replica_count <= VTOR_MAX_DATA_REPLICAS);
    for (r = 0U; r < (uint32_t)replica_count; ++r)
    {
        for (i = 0U; i < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES; ++i)
        {
            buf[pos++] = (uint8_t)(ref->replicas[r] >> (8U * i));
        }
    }
    for (i = 0U; i < 8U; ++i)
    {
        buf[pos++] = (uint8_t)(ref->tag >> (8U * i));
    }
    return pos;
}

void vtor_block_ref_unpack(const uint8_t *buf, uint8_t replica_count, vtor_block_ref_t *out_ref)
{
    VTOR_ASSERT(replica_count <= VTOR_MAX_DATA_REPLICAS);
    vtor_block_ref_unpack_inline_(buf, replica_count, out_ref);
}

#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_block_ref_is_null(const vtor_block_ref_t *ref, uint8_t replica_count)
{
    uint32_t r;
    VTOR_ASSERT(replica_count <= VTOR_MAX_DATA_REPLICAS);
    for (r = 0U; r < (uint32_t)replica_count; ++r)
    {
        if (ref->replicas[r] != 0U)
        {
            return false;
        }
    }
    return true;
}
#endif

bool vtor_block_ref_eq(const vtor_block_ref_t *a, const vtor_block_ref_t *b, uint8_t replica_count)
{
    uint32_t r;
    VTOR_ASSERT(replica_count <= VTOR_MAX_DATA_REPLICAS);
    for (r = 0U; r < (uint32_t)replica_count; ++r)
    {
        if (a->replicas[r] != b->replicas[r])
        {
            return false;
        }
    }
    return a->tag == b->tag;
}

