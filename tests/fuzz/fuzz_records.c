/* Fuzz target: the record decoders over arbitrary bytes. The input is a
 * block image (padded with erased bytes); every record is walked, stepped and
 * read back, and every payload that validates is handed to the tree payload
 * decoders and the block-reference reader. */
#include <stdlib.h>
#include <string.h>

#include "vtor_internal.h"

/* Runs the record decoders over one static block image and aborts when a result breaks a bound.
   Each input refills the image, walks it for a record count, then reads records by index and hands
   their payloads to decode_payload. Steps at input-chosen offsets follow, and last the raw input
   goes to the payload decoders without a record around it. */
static uint8_t image[VTOR_BLOCK_SIZE];

static void decode_payload(const uint8_t *p, uint16_t len)
{
    uint8_t klen = 0U;
    uint16_t vlen = 0U;
    const uint8_t *a = NULL;
    const uint8_t *b = NULL;
    uint8_t rc;
    /* Volatile, so the compiler must keep the reads of the decoded bytes. */
    volatile uint32_t sink = 0U;
    if (vtor_unpack_leaf_insert(p, len, &klen, &a, &vlen, &b))
    {
        /* Touches the last byte of key and value, where an overlong length shows; a zero length
           has no last byte. */
        sink += (klen > 0U ? a[klen - 1U] : 0U) + (vlen > 0U ? b[vlen - 1U] : 0U);
    }
    if (vtor_unpack_leaf_delete(p, len, &klen, &a))
    {
        sink += klen > 0U ? a[klen - 1U] : 0U;
    }
    /* The replica count is an argument here, so the same bytes are tried under each count. */
    for (rc = 1U; rc <= VTOR_MAX_DATA_REPLICAS; rc++)
    {
        vtor_block_ref_t ref;
        if (vtor_unpack_leaf_insert_ovf(p, len, rc, &klen, &a, &b))
        {
            vtor_block_ref_unpack(b + 4U, rc, &ref);
            sink += (uint32_t)ref.tag + (klen > 0U ? a[klen - 1U] : 0U);
        }
        if (vtor_unpack_internal_pivot(p, len, rc, &klen, &a, &b))
        {
            vtor_block_ref_unpack(b, rc, &ref);
            sink += (uint32_t)ref.replicas[rc - 1U];
        }
        if (vtor_unpack_ovf_chunk(p, len, rc, &a, &b, &vlen))
        {
            vtor_block_ref_unpack(a, rc, &ref);
            sink += vlen > 0U ? b[vlen - 1U] : 0U;
        }
    }
    (void)sink;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t page;
    uint64_t db_id = 0x5EED0001CAFE0002ULL;
    uint16_t owner = 0x0000U;
    uint64_t phys = 0U;
    /* Below 12 bytes n stays 0, so the image is all 0xFF with owner and phys 0. */
    size_t n = size > 12U ? size - 12U : 0U;
    if (size >= 12U)
    {
        /* The first bytes choose who the image claims to belong to. */
        uint32_t i;
        for (i = 0U; i < 8U; i++)
        {
            phys |= (uint64_t)data[i] << (8U * i);
        }
        phys %= VTOR_BLOCK_COUNT;
        owner = (uint16_t)(data[8] | (data[9] << 8));
        if (data[10] & 1U)
        {
            db_id = 0U;
        }
        data += 12U;
    }
    /* The image is static; without this, a short input would see the previous input's bytes. */
    memset(image, 0xFF, sizeof image);
    memcpy(image, data, n < sizeof image ? n : sizeof image);
    for (page = 0U; page <= 512U; page += 512U)
    {
        uint32_t after = 0U;
        uint32_t count = vtor_record_walk(db_id, owner, image, VTOR_BLOCK_SIZE, phys, page, &after);
        uint32_t i;
        /* The end offset must be zero exactly when no record was counted. */
        if (after > VTOR_BLOCK_SIZE || (count == 0U) != (after == 0U))
        {
            abort();
        }
        /* Also asks for the index one past the last record; the cap of 64 bounds the work. */
        for (i = 0U; i <= count && i < 64U; i++)
        {
            vtor_record_header_t hdr;
            const uint8_t *payload = NULL;
            if (vtor_record_read(db_id, owner, image, VTOR_BLOCK_SIZE, phys, i, &hdr, &payload) == VTOR_REC_READ_OK)
            {
                if (payload < image || payload + hdr.length > image + VTOR_BLOCK_SIZE)
                {
                    abort();
                }
                decode_payload(payload, hdr.length);
            }
        }
    }
    /* Steps at arbitrary offsets, including past the end. */
    {
        uint32_t off;
        for (off = 0U; off < 64U; off++)
        {
            vtor_record_header_t hdr;
            const uint8_t *payload = NULL;
            /* A byte of 200 gives offset 3400; once the input runs out, offsets start at the
               block's end. */
            uint32_t at = off < n ? (uint32_t)data[off] * 17U : VTOR_BLOCK_SIZE + off;
            uint32_t end = vtor_record_step(db_id, owner, image, VTOR_BLOCK_SIZE, phys, 0U, off, at, &hdr, &payload);
            if (end != 0U && (end > VTOR_BLOCK_SIZE || end < at + VTOR_RECORD_OVERHEAD))
            {
                abort();
            }
        }
    }
    /* Clamped before the cast, as 65536 would otherwise become length 0. */
    decode_payload(data, (uint16_t)(n > 0xFFFFU ? 0xFFFFU : n));
    return 0;
}
