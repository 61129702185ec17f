/* records/record_encoding.c: the tree-record payload codecs (in
 * vtor_records.c).
 * Holes: none. */
#include "records/record_format.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Record payload codecs -----------------------------------------------
 * Layouts (k = key length, rc = the tree's replica count):
 *   leaf insert      k(1) vlen(2, LE) key value
 *   leaf delete      k(1) key
 *   leaf insert ovf  k(1) key overflow-ref(VTOR_OVF_REF_BYTES(rc))
 *   internal pivot   k(1) key child-ref(VTOR_FAT_PTR_BYTES(rc))
 *   overflow chunk   next-ref(VTOR_BLOCK_REF_BYTES(rc)) chunk bytes */

static void vtor_re_put_u16_(uint8_t *buf, uint16_t v)
{
    /* Shifting the bytes out puts the low one first whatever the host's byte order, and buf needs
       no alignment: 0x0102 is stored as 02 01. */
    buf[0] = (uint8_t)v;
    buf[1] = (uint8_t)(v >> 8);
}

#if VTOR_WITH_TEST_ENTRY_POINTS
static uint16_t vtor_re_get_u16_(const uint8_t *buf)
{
    return (uint16_t)((uint16_t)buf[0] | (uint16_t)((uint16_t)buf[1] << 8));
}
#endif

/* Whether a payload of need bytes may be written into out_capacity bytes. */
static bool vtor_re_fits_(uint32_t need, uint32_t out_capacity)
{
    /* The second bound also protects the return values: the pack functions narrow need to
       uint16_t, which keeps its value only while VTOR_RECORD_MAX_PAYLOAD is at most 65535. */
    return need <= out_capacity && need <= (uint32_t)VTOR_RECORD_MAX_PAYLOAD;
}

uint16_t vtor_pack_leaf_insert(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len,
                               const void *value, uint16_t value_len)
{
    /* Summed in 32 bits because 16 would wrap: a 255-byte key with a 65535-byte value needs 65793,
       which would come out as 257 and pass the check. */
    uint32_t need = 3U + (uint32_t)key_len + (uint32_t)value_len;
    /* Checked before the first write, so a refusal leaves out_buf as it was. 0 can't be mistaken
       for a length, since even an empty key and value pack to 3 bytes. */
    if (!vtor_re_fits_(need, out_capacity))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    vtor_re_put_u16_(out_buf + 1, value_len);
    /* The guard keeps NULL away from memcpy. A NULL key with a nonzero key_len still counts in the
       lengths, and its place in out_buf keeps the bytes it had. */
    if (key_len > 0U && key != NULL)
    {
        memcpy(out_buf + 3, key, key_len);
    }
    if (value_len > 0U && value != NULL)
    {
        /* The value follows the key without padding: with a 5-byte key it starts at offset 8. */
        memcpy(out_buf + 3U + key_len, value, value_len);
    }
    return (uint16_t)need;
}

#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_insert(const void *payload, uint16_t payload_len, uint8_t *out_key_len,
                             const uint8_t **out_key, uint16_t *out_value_len, const uint8_t **out_value)
{
    const uint8_t *p = (const uint8_t *)payload;
    uint8_t key_len;
    uint16_t value_len;
    /* Has to come before the header is read, which takes up bytes 0 to 2. */
    if (payload_len < 3U)
    {
        return false;
    }
    key_len = p[0];
    value_len = vtor_re_get_u16_(p + 1);
    /* An exact match refuses trailing bytes as well as truncation: lengths 2 and 5 need a payload
       of 10, so 9 and 11 both fail. The key cap is tested here but not when packing, so a packer's
       caller has to keep to it. */
    if (3U + (uint32_t)key_len + (uint32_t)value_len != (uint32_t)payload_len || key_len > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    /* Each output is optional and is skipped when NULL. They are set only after all checks have
       passed. */
    if (out_key_len != NULL)
    {
        *out_key_len = key_len;
    }
    if (out_key != NULL)
    {
        *out_key = p + 3;
    }
    if (out_value_len != NULL)
    {
        *out_value_len = value_len;
    }
    /* For an empty value this points just past the payload, so it may be read only as far as the
       value length allows. */
    if (out_value != NULL)
    {
        *out_value = p + 3U + key_len;
    }
    return true;
}
#endif

/* There is no value length to store, so the smallest result is 1, for an empty key. */
uint16_t vtor_pack_leaf_delete(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len)
{
    uint32_t need = 1U + (uint32_t)key_len;
    if (!vtor_re_fits_(need, out_capacity))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    if (key_len > 0U && key != NULL)
    {
        memcpy(out_buf + 1, key, key_len);
    }
    return (uint16_t)need;
}

#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_delete(const void *payload, uint16_t payload_len, uint8_t *out_key_len,
                             const uint8_t **out_key)
{
    const uint8_t *p = (const uint8_t *)payload;
    /* The order of the tests matters: an empty payload is refused before p[0] is read. */
    if (payload_len < 1U || 1U + (uint32_t)p[0] != (uint32_t)payload_len || p[0] > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    if (out_key_len != NULL)
    {
        *out_key_len = p[0];
    }
    if (out_key != NULL)
    {
        *out_key = p + 1;
    }
    return true;
}
#endif

/* Key-then-reference payloads (leaf insert ovf, internal pivot). */
static uint16_t vtor_re_pack_key_ref_(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len,
                                      const void *ref, uint32_t ref_bytes)
{
    uint32_t need = 1U + (uint32_t)key_len + ref_bytes;
    /* Unlike a NULL key, a NULL reference refuses the whole payload. */
    if (ref == NULL || !vtor_re_fits_(need, out_capacity))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    if (key_len > 0U && key != NULL)
    {
        memcpy(out_buf + 1, key, key_len);
    }
    /* No length is stored for the reference. Its size comes from the replica count, so the payload
       must be unpacked with the count it was packed with. */
    memcpy(out_buf + 1U + key_len, ref, ref_bytes);
    return (uint16_t)need;
}

static bool vtor_re_unpack_key_ref_(const void *payload, uint16_t payload_len, uint32_t ref_bytes,
                                    uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_ref)
{
    const uint8_t *p = (const uint8_t *)payload;
    /* The first test makes p[0] readable; the second ties the key length to what the reference
       leaves. With a 20-byte reference and a 25-byte payload, only a key length of 4 passes. */
    if ((uint32_t)payload_len < 1U + ref_bytes || 1U + (uint32_t)p[0] + ref_bytes != (uint32_t)payload_len ||
        p[0] > VTOR_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    if (out_key_len != NULL)
    {
        *out_key_len = p[0];
    }
    if (out_key != NULL)
    {
        *out_key = p + 1;
    }
    if (out_ref != NULL)
    {
        *out_ref = p + 1U + p[0];
    }
    return true;
}

/* Shares its packer with the internal pivot; only the reference width differs. */
uint16_t vtor_pack_leaf_insert_ovf(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len,
                                   const void *ovf_ref, uint8_t replica_count)
{
    return vtor_re_pack_key_ref_(out_buf, out_capacity, key, key_len, ovf_ref, VTOR_OVF_REF_BYTES(replica_count));
}

#if VTOR_WITH_TEST_ENTRY_POINTS
bool vtor_unpack_leaf_insert_ovf(const void *payload, uint16_t payload_len, uint8_t replica_count,
                                 uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_ovf_ref)
{
    return vtor_re_unpack_key_ref_(payload, payload_len, VTOR_OVF_REF_BYTES(replica_count), out_key_len, out_key,
                                   out_ovf_ref);
}
#endif

uint16_t vtor_pack_internal_pivot(uint8_t *out_buf, uint32_t out_capacity, const void *pivot_key,
                                  uint8_t pivot_key_len, const void *child_fat_ptr, uint8_t replica_count)
{
    return vtor_re_pack_key_ref_(out_buf, out_capacity, pivot_key, pivot_key_len, child_fat_ptr,
                                 VTOR_FAT_PTR_BYTES(replica_count));
}

/* Built in every configuration, so the shared unpacker above stays outside the test-only guards. */
bool vtor_unpack_internal_pivot(const void *payload, uint16_t payload_len, uint8_t replica_count,
                                uint8_t *out_pivot_key_len, const uint8_t **out_pivot_key,
                                const uint8_t **out_child_fat_ptr)
{
    return vtor_re_unpack_key_ref_(payload, payload_len, VTOR_FAT_PTR_BYTES(replica_count), out_pivot_key_len,
                                   out_pivot_key, out_child_fat_ptr);
}

#if VTOR_WITH_OVERFLOW_CHAINS || VTOR_WITH_TEST_ENTRY_POINTS
uint16_t vtor_pack_ovf_chunk(uint8_t *out_buf, uint32_t out_capacity, const void *next_block_ref,
                             uint8_t replica_count, const void *chunk, uint16_t chunk_len)
{
    uint32_t ref_bytes = VTOR_BLOCK_REF_BYTES(replica_count);
    uint32_t need = ref_bytes + (uint32_t)chunk_len;
    if (next_block_ref == NULL || !vtor_re_fits_(need, out_capacity))
    {
        return 0U;
    }
    /* The reference comes first because its size is known from the replica count; the chunk can
       then take all the rest without a length field. */
    memcpy(out_buf, next_block_ref, ref_bytes);
    if (chunk_len > 0U && chunk != NULL)
    {
        memcpy(out_buf + ref_bytes, chunk, chunk_len);
    }
    return (uint16_t)need;
}

bool vtor_unpack_ovf_chunk(const void *payload, uint16_t payload_len, uint8_t replica_count,
                           const uint8_t **out_next_block_ref, const uint8_t **out_chunk, uint16_t *out_chunk_len)
{
    const uint8_t *p = (const uint8_t *)payload;
    uint32_t ref_bytes = VTOR_BLOCK_REF_BYTES(replica_count);
    /* Only a lower bound can be checked, as no chunk length is stored to compare with. A payload
       of just the reference is valid and gives an empty chunk. */
    if ((uint32_t)payload_len < ref_bytes)
    {
        return false;
    }
    if (out_next_block_ref != NULL)
    {
        *out_next_block_ref = p;
    }
    if (out_chunk != NULL)
    {
        *out_chunk = p + ref_bytes;
    }
    /* The chunk length is whatever follows the reference: 112 bytes with a 12-byte reference give
       100. The check above keeps the subtraction from wrapping, and the result fits 16 bits
       because payload_len does. */
    if (out_chunk_len != NULL)
    {
        *out_chunk_len = (uint16_t)((uint32_t)payload_len - ref_bytes);
    }
    return true;
}
#endif /* VTOR_WITH_OVERFLOW_CHAINS || VTOR_WITH_TEST_ENTRY_POINTS */

