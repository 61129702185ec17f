/* records/record_format.c: record headers, the place-bound CRC trailer and
 * the walk, read, step and append of records in a block image (in
 * vtor_records.c).
 * Holes: none. */
#include "block/block_addressing.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Record format -------------------------------------------------------
 * Records are appended one after another to a block; record 0 starts at
 * offset 0 and, in program-page mode, a record may follow a 0xFF gap at the
 * next page boundary. None of these functions writes outside the image it is
 * given or anything but the append. */

/* Bytes of the checksum scope that precede the record header. */
#define VTOR_RECORD_SCOPE_PREFIX_BYTES_ 22U

static void vtor_rf_put_u16_(uint8_t *buf, uint16_t v)
{
    buf[0] = (uint8_t)v;
    buf[1] = (uint8_t)(v >> 8);
}

static void vtor_rf_put_u64_(uint8_t *buf, uint64_t v)
{
    vtor_rf_put_u32_(buf, (uint32_t)v);
    vtor_rf_put_u32_(buf + 4, (uint32_t)(v >> 32));
}

/* Only the eleven record types are records; anything else (erased flash
 * reads 0xFF) ends the valid records at that offset. */
static bool vtor_record_type_known_(uint8_t type)
{
    switch (type)
    {
    case VTOR_REC_SB_INIT:
    case VTOR_REC_SB_DELTA:
    case VTOR_REC_BITMAP_CHUNK:
    case VTOR_REC_LEAF_INSERT:
    case VTOR_REC_LEAF_INSERT_OVF:
    case VTOR_REC_LEAF_DELETE:
    case VTOR_REC_INTERNAL_PIVOT:
    case VTOR_REC_OVF_CHUNK:
    case VTOR_REC_COMMIT_MARKER:
    case VTOR_REC_BB_CONT:
    case VTOR_REC_BB_ENTRIES:
        return true;
    default:
        return false;
    }
}

void vtor_record_header_pack(uint8_t out[11], const vtor_record_header_t *header)
{
    out[0] = header->type;
    vtor_rf_put_u16_(out + 1, header->length);
    vtor_rf_put_u64_(out + 3, header->commit_seq);
}

void vtor_record_header_unpack(const uint8_t in[11], vtor_record_header_t *out)
{
    vtor_record_header_get_(in, out);
}

uint32_t vtor_record_crc_compute(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq,
                                 uint32_t record_index, const vtor_record_header_t *header, const void *payload)
{
    uint8_t scope[VTOR_RECORD_SCOPE_PREFIX_BYTES_ + VTOR_RECORD_HEADER_BYTES];
    uint32_t crc;
    vtor_rf_put_u64_(scope, database_id);
    vtor_rf_put_u16_(scope + 8, owner_id);
    vtor_rf_put_u64_(scope + 10, record0_commit_seq);
    vtor_rf_put_u32_(scope + 18, record_index);
    vtor_record_header_pack(scope + VTOR_RECORD_SCOPE_PREFIX_BYTES_, header);
    crc = vtor_crc32c(0U, scope, sizeof(scope));
    if (header->length > 0U && payload != NULL)
    {
        crc = vtor_crc32c(crc, payload, header->length);
    }
    return crc;
}

/* The value stored in a record's trailer. A full superblock image is
 * checksummed with database id 0 (a reader learns the id from it), and
 * record 0 with record-0 sequence 0. */
static uint32_t vtor_record_stored_crc_(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq,
                                        uint32_t record_index, const vtor_record_header_t *header,
                                        const void *payload, uint64_t physical_block_id)
{
    uint64_t scope_database_id = (header->type == (uint8_t)VTOR_REC_SB_INIT) ? 0U : database_id;
    uint64_t scope_record0_seq = (record_index == 0U) ? 0U : record0_commit_seq;
    return vtor_record_crc_compute(scope_database_id, owner_id, scope_record0_seq, record_index, header, payload)
        ^ vtor_record_crc_id_fold(physical_block_id);
}

/* CRC state after the first part of the checksum scope (database id, owner
 * id, record-0 sequence): the same for every record after record 0 of one
 * block copy, so a walk over a block computes it once. */
uint32_t vtor_record_scope_prefix_crc(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq)
{
    uint8_t scope[18];
    vtor_rf_put_u64_(scope, database_id);
    vtor_rf_put_u16_(scope + 8, owner_id);
    vtor_rf_put_u64_(scope + 10, record0_commit_seq);
    return vtor_crc32c(0U, scope, sizeof(scope));
}

/* The checks of vtor_record_step up to the checksum; the header on success. */
static bool vtor_record_step_frame_(const uint8_t *block, uint32_t block_size, uint32_t record_index,
                                    uint32_t offset, vtor_record_header_t *header)
{
    if (offset > block_size || block_size - offset < VTOR_RECORD_HEADER_BYTES)
    {
        return false;
    }
    vtor_record_header_get_(block + offset, header);
    if (!vtor_record_type_known_(header->type))
    {
        return false;
    }
    if (header->type == (uint8_t)VTOR_REC_SB_INIT && record_index != 0U)
    {
        return false;
    }
    return VTOR_RECORD_OVERHEAD + (uint32_t)header->length <= block_size - offset;
}

static uint32_t vtor_record_step_done_(const vtor_record_header_t *header, const uint8_t *payload, uint32_t offset,
                                       vtor_record_header_t *out_header, const uint8_t **out_payload)
{
    if (out_header != NULL)
    {
        *out_header = *header;
    }
    if (out_payload != NULL)
    {
        *out_payload = payload;
    }
    return offset + VTOR_RECORD_OVERHEAD + (uint32_t)header->length;
}

/* Validates the record at offset; returns the offset just past it, or 0. */
uint32_t vtor_record_step(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size,
                          uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index,
                          uint32_t offset, vtor_record_header_t *out_header, const uint8_t **out_payload)
{
    vtor_record_header_t header;
    const uint8_t *payload;
    uint32_t stored;
    if (!vtor_record_step_frame_(block, block_size, record_index, offset, &header))
    {
        return 0U;
    }
    payload = block + offset + VTOR_RECORD_HEADER_BYTES;
    stored = vtor_rf_get_u32_(payload + header.length);
    if (vtor_record_stored_crc_(database_id, owner_id, record0_commit_seq, record_index, &header, payload,
                                physical_block_id) != stored)
    {
        return 0U;
    }
    return vtor_record_step_done_(&header, payload, offset, out_header, out_payload);
}

/* vtor_record_step for a record after record 0 (record_index >= 1), given
 * vtor_record_scope_prefix_crc of the block's database id, owner id and
 * record-0 sequence: the same result with less checksum work. */
uint32_t vtor_record_step_after_prefix(uint32_t prefix_crc, const uint8_t *block, uint32_t block_size,
                                       uint64_t physical_block_id, uint32_t record_index, uint32_t offset,
                                       vtor_record_header_t *out_header, const uint8_t **out_payload)
{
    vtor_record_header_t header;
    const uint8_t *payload;
    uint8_t rest[4U + VTOR_RECORD_HEADER_BYTES];
    uint32_t crc;
    if (record_index == 0U || !vtor_record_step_frame_(block, block_size, record_index, offset, &header))
    {
        return 0U;
    }
    payload = block + offset + VTOR_RECORD_HEADER_BYTES;
    vtor_rf_put_u32_(rest, record_index);
    memcpy(rest + 4, block + offset, VTOR_RECORD_HEADER_BYTES);
    crc = vtor_crc32c(prefix_crc, rest, sizeof(rest));
    if (header.length > 0U)
    {
        crc = vtor_crc32c(crc, payload, header.length);
    }
    if ((crc ^ vtor_record_crc_id_fold(physical_block_id)) != vtor_rf_get_u32_(payload + header.length))
    {
        return 0U;
    }
    return vtor_record_step_done_(&header, payload, offset, out_header, out_payload);
}

/* Takes what record 0 teaches about the rest of the block: its sequence, and
 * for a superblock image the database id the later records are bound to. */
static void vtor_record_learn_from_record0_(const vtor_record_header_t *header, const uint8_t *payload,
                                            uint64_t *record0_commit_seq, uint64_t *database_id)
{
    *record0_commit_seq = header->commit_seq;
    if (header->type == (uint8_t)VTOR_REC_SB_INIT && payload != NULL
        && header->length >= VTOR_SB_INIT_DATABASE_ID_OFFSET + 8U)
    {
        *database_id = vtor_rf_get_u64_(payload + VTOR_SB_INIT_DATABASE_ID_OFFSET);
    }
}

/* Counts the valid records. Without a page size the first invalid record
 * ends the walk; with one (a power of two) the walk retries at every later
 * page start, numbering records found there on from those before the gap. */
uint32_t vtor_record_walk(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size,
                          uint64_t physical_block_id, uint32_t page_skip, uint32_t *out_after_offset)
{
    uint32_t offset = 0U;
    uint32_t count = 0U;
    uint32_t last_end = 0U;
    uint64_t record0_seq = 0U;
    uint64_t effective_database_id = database_id;
    for (;;)
    {
        vtor_record_header_t header = {0U, 0U, 0U};
        const uint8_t *payload = NULL;
        uint32_t end = vtor_record_step(effective_database_id, owner_id, block, block_size, physical_block_id,
                                        record0_seq, count, offset, &header, &payload);
        if (end != 0U)
        {
            if (count == 0U)
            {
                vtor_record_learn_from_record0_(&header, payload, &record0_seq, &effective_database_id);
            }
            offset = end;
            last_end = end;
            ++count;
            continue;
        }
        if (page_skip == 0U)
        {
            break;
        }
        {
            uint32_t next = (offset + page_skip) & ~(page_skip - 1U);
            if (next <= offset || next >= block_size)
            {
                break;
            }
            offset = next;
        }
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = last_end;
    }
    return count;
}

/* Finds record record_index by stepping from record 0; a gap ends the
 * search (unlike the walk, no page skipping). */
vtor_record_read_status_t vtor_record_read(uint64_t database_id, uint16_t owner_id, const uint8_t *block,
                                           uint32_t block_size, uint64_t physical_block_id, uint32_t record_index,
                                           vtor_record_header_t *out_header, const uint8_t **out_payload)
{
    uint32_t offset = 0U;
    uint32_t i;
    uint64_t record0_seq = 0U;
    uint64_t effective_database_id = database_id;
    for (i = 0U;; ++i)
    {
        vtor_record_header_t header = {0U, 0U, 0U};
        const uint8_t *payload = NULL;
        uint32_t end = vtor_record_step(effective_database_id, owner_id, block, block_size, physical_block_id,
                                        record0_seq, i, offset, &header, &payload);
        if (end == 0U)
        {
            return VTOR_REC_READ_OUT_OF_RANGE;
        }
        if (i == 0U)
        {
            vtor_record_learn_from_record0_(&header, payload, &record0_seq, &effective_database_id);
        }
        if (i == record_index)
        {
            if (out_header != NULL)
            {
                *out_header = header;
            }
            if (out_payload != NULL)
            {
                *out_payload = payload;
            }
            return VTOR_REC_READ_OK;
        }
        offset = end;
    }
}

/* Writes a record's header and payload at after_offset; false, with nothing
 * written, when the record does not fit. */
static bool vtor_record_place_(uint8_t *block, uint32_t block_size, uint32_t after_offset, uint8_t type,
                               uint16_t length, uint64_t commit_seq, const void *payload,
                               vtor_record_header_t *header)
{
    if (after_offset > block_size || VTOR_RECORD_OVERHEAD + (uint32_t)length > block_size - after_offset)
    {
        return false;
    }
    header->type = type;
    header->length = length;
    header->commit_seq = commit_seq;
    vtor_record_header_pack(block + after_offset, header);
    if (length > 0U && payload != NULL)
    {
        memmove(block + after_offset + VTOR_RECORD_HEADER_BYTES, payload, length);
    }
    return true;
}

/* Writes one record at after_offset into the image; false when it does not
 * fit or a superblock image is not record 0. The caller chooses the offset,
 * the record index and the record-0 sequence. */
bool vtor_record_append(uint64_t database_id, uint16_t owner_id, uint8_t *block, uint32_t block_size,
                        uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index,
                        uint32_t after_offset, uint8_t type, uint16_t length, uint64_t commit_seq,
                        const void *payload, uint32_t *out_after_offset)
{
    vtor_record_header_t header;
    uint32_t crc;
    if ((type == (uint8_t)VTOR_REC_SB_INIT && record_index != 0U)
        || !vtor_record_place_(block, block_size, after_offset, type, length, commit_seq, payload, &header))
    {
        return false;
    }
    crc = vtor_record_stored_crc_(database_id, owner_id, record0_commit_seq, record_index, &header, payload,
                                  physical_block_id);
    vtor_rf_put_u32_(block + after_offset + VTOR_RECORD_HEADER_BYTES + length, crc);
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + VTOR_RECORD_OVERHEAD + (uint32_t)length;
    }
    return true;
}

/* vtor_record_append for a record after record 0 (record_index >= 1, never
 * a VTOR_REC_SB_INIT) given vtor_record_scope_prefix_crc of the block's
 * database id, owner id and record-0 sequence: the same bytes, with less
 * checksum work. */
bool vtor_record_append_after_prefix(uint32_t prefix_crc, uint8_t *block, uint32_t block_size,
                                     uint64_t physical_block_id, uint32_t record_index, uint32_t after_offset,
                                     uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload,
                                     uint32_t *out_after_offset)
{
    vtor_record_header_t header;
    uint8_t rest[4U + VTOR_RECORD_HEADER_BYTES];
    uint32_t crc;
    if (record_index == 0U || type == (uint8_t)VTOR_REC_SB_INIT
        || !vtor_record_place_(block, block_size, after_offset, type, length, commit_seq, payload, &header))
    {
        return false;
    }
    vtor_rf_put_u32_(rest, record_index);
    memcpy(rest + 4, block + after_offset, VTOR_RECORD_HEADER_BYTES);
    crc = vtor_crc32c(prefix_crc, rest, sizeof(rest));
    if (length > 0U && payload != NULL)
    {
        crc = vtor_crc32c(crc, block + after_offset + VTOR_RECORD_HEADER_BYTES, length);
    }
    vtor_rf_put_u32_(block + after_offset + VTOR_RECORD_HEADER_BYTES + length, crc ^ vtor_record_crc_id_fold(physical_block_id));
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + VTOR_RECORD_OVERHEAD + (uint32_t)length;
    }
    return true;
}

