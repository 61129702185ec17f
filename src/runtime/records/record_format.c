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

/* Only the eleven record types are records; anything else (erased flash
 * reads 0xFF) ends the valid records at that offset. A bit per type, bit
 * t % 32 of word t / 32: one load and a shift for every record of a walk
 * instead of a chain of compares. */
#define VTOR_RECORD_TYPE_BIT_(t, w) (((uint32_t)(t) / 32U == (w)) ? 1UL << ((uint32_t)(t) % 32U) : 0UL)
#define VTOR_RECORD_TYPE_WORD_(w)                                                                              \
    (VTOR_RECORD_TYPE_BIT_(VTOR_REC_SB_INIT, w) | VTOR_RECORD_TYPE_BIT_(VTOR_REC_SB_DELTA, w) |                \
     VTOR_RECORD_TYPE_BIT_(VTOR_REC_BITMAP_CHUNK, w) | VTOR_RECORD_TYPE_BIT_(VTOR_REC_LEAF_INSERT, w) |        \
     VTOR_RECORD_TYPE_BIT_(VTOR_REC_LEAF_INSERT_OVF, w) | VTOR_RECORD_TYPE_BIT_(VTOR_REC_LEAF_DELETE, w) |     \
     VTOR_RECORD_TYPE_BIT_(VTOR_REC_INTERNAL_PIVOT, w) | VTOR_RECORD_TYPE_BIT_(VTOR_REC_OVF_CHUNK, w) |        \
     VTOR_RECORD_TYPE_BIT_(VTOR_REC_COMMIT_MARKER, w) | VTOR_RECORD_TYPE_BIT_(VTOR_REC_BB_CONT, w) |           \
     VTOR_RECORD_TYPE_BIT_(VTOR_REC_BB_ENTRIES, w))
static bool vtor_record_type_known_(uint8_t type)
{
    static const uint32_t known[3] = {VTOR_RECORD_TYPE_WORD_(0U), VTOR_RECORD_TYPE_WORD_(1U), VTOR_RECORD_TYPE_WORD_(2U)};
    return type < 96U && ((known[type / 32U] >> (type % 32U)) & 1U) != 0U;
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

/* The first part of every record's checksum scope: database id, owner id,
 * record-0 sequence. */
/* Bytes of the database id and owner id at the start of a scope prefix. */
#define VTOR_RECORD_SCOPE_IDS_BYTES_ 10U
static void vtor_record_scope_prefix_put_(uint8_t *out, uint64_t database_id, uint16_t owner_id,
                                          uint64_t record0_commit_seq)
{
    vtor_rf_put_u64_(out, database_id);
    vtor_rf_put_u16_(out + 8, owner_id);
    vtor_rf_put_u64_(out + 10, record0_commit_seq);
}

uint32_t vtor_record_crc_compute(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq,
                                 uint32_t record_index, const vtor_record_header_t *header, const void *payload)
{
    uint8_t scope[VTOR_RECORD_SCOPE_PREFIX_BYTES_ + VTOR_RECORD_HEADER_BYTES];
    uint32_t crc;
    vtor_record_scope_prefix_put_(scope, database_id, owner_id, record0_commit_seq);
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
#if VTOR_COMPACT_CODE
    uint8_t scope[18];
    vtor_record_scope_prefix_put_(scope, database_id, owner_id, record0_commit_seq);
    return vtor_crc32c(0U, scope, sizeof(scope));
#else
    /* The same 18 bytes straight from the values: four four-byte steps (the
     * owner id's two bytes and the sequence's first two share one), then the
     * sequence's last two bytes. Cheap enough to take at every append. */
    uint32_t c = 0xFFFFFFFFU;
    c = vtor_crc32c_word_step_(c, (uint32_t)database_id);
    c = vtor_crc32c_word_step_(c, (uint32_t)(database_id >> 32));
    c = vtor_crc32c_word_step_(c, (uint32_t)owner_id | ((uint32_t)record0_commit_seq << 16));
    c = vtor_crc32c_word_step_(c, (uint32_t)(record0_commit_seq >> 16));
    c = vtor_crc32c_table[(c ^ (uint32_t)(record0_commit_seq >> 48)) & 0xFFU] ^ (c >> 8);
    c = vtor_crc32c_table[(c ^ (uint32_t)(record0_commit_seq >> 56)) & 0xFFU] ^ (c >> 8);
    return ~c;
#endif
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

/* vtor_record_step for record 0 at offset that, on success, also gives the
 * checksum state every later record of the block starts from:
 * vtor_record_scope_prefix_crc of the block's database id (the one a
 * superblock image carries, as the walk learns it, else database_id), owner
 * id and record 0's sequence; that database id goes to *out_database_id.
 * The two checksums share their first part. */
uint32_t vtor_record_step0_with_prefix(uint64_t database_id, uint16_t owner_id, const uint8_t *block,
                                       uint32_t block_size, uint64_t physical_block_id, uint32_t offset,
                                       vtor_record_header_t *out_header, const uint8_t **out_payload,
                                       uint64_t *out_database_id, uint32_t *out_prefix_crc)
{
    vtor_record_header_t header;
    const uint8_t *payload;
    uint8_t scope[22];
    uint8_t prefix[18];
    uint32_t shared;
    uint32_t crc[2];
    uint64_t block_db = database_id;
    if (!vtor_record_step_frame_(block, block_size, 0U, offset, &header))
    {
        return 0U;
    }
    payload = block + offset + VTOR_RECORD_HEADER_BYTES;
    if (header.type == (uint8_t)VTOR_REC_SB_INIT && (uint32_t)header.length >= VTOR_SB_INIT_DATABASE_ID_OFFSET + 8U)
    {
        block_db = vtor_rf_get_u64_(payload + VTOR_SB_INIT_DATABASE_ID_OFFSET);
    }
    /* Record 0's scope up to its header (record-0 sequence and number 0),
     * and the later records' shared prefix. */
    vtor_record_scope_prefix_put_(scope, header.type == (uint8_t)VTOR_REC_SB_INIT ? 0U : database_id, owner_id, 0U);
    vtor_rf_put_u32_(scope + 18, 0U);
    vtor_record_scope_prefix_put_(prefix, block_db, owner_id, header.commit_seq);
    /* Both start with the database id and owner id, except in a superblock
     * image, whose record 0 is checked under database id 0: that common
     * start is taken once. */
    shared = header.type == (uint8_t)VTOR_REC_SB_INIT ? 0U : VTOR_RECORD_SCOPE_IDS_BYTES_;
    crc[1] = vtor_crc32c(0U, prefix, shared);
    crc[0] = vtor_crc32c(crc[1], scope + shared, (uint32_t)sizeof(scope) - shared);
    crc[1] = vtor_crc32c(crc[1], prefix + shared, (uint32_t)sizeof(prefix) - shared);
    /* The header as stored and the payload lie together in the block. */
    crc[0] = vtor_crc32c(crc[0], block + offset, VTOR_RECORD_HEADER_BYTES + (uint32_t)header.length);
    if ((crc[0] ^ vtor_record_crc_id_fold(physical_block_id)) != vtor_rf_get_u32_(payload + header.length))
    {
        return 0U;
    }
    if (out_database_id != NULL)
    {
        *out_database_id = block_db;
    }
    if (out_prefix_crc != NULL)
    {
        *out_prefix_crc = crc[1];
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

/* The trailer values of n (at most VTOR_RECORD_RUN_MAX) records after
 * record 0, numbered record_index + k, whose headers and payloads lie at
 * offsets[k] in the block, spans[k] bytes of them: the checksums of the
 * records are taken together. The scope after the prefix is the record's
 * number, then its header and payload, which lie together in the block. */
static void vtor_record_run_crcs_(uint32_t prefix_crc, const uint8_t *block, uint64_t physical_block_id,
                                  uint32_t record_index, const uint32_t *offsets, const uint32_t *spans, uint32_t n,
                                  uint32_t *out_crc)
{
    /* Cleared, though only the first n entries are read: compilers cannot
     * tell, and warn. */
    const uint8_t *data[VTOR_RECORD_RUN_MAX] = {NULL};
    uint32_t fold = vtor_record_crc_id_fold(physical_block_id);
    uint32_t k;
    for (k = 0U; k < n; k++)
    {
        data[k] = block + offsets[k];
    }
    vtor_crc32c_lanes_numbered(prefix_crc, record_index, data, spans, n, out_crc);
    for (k = 0U; k < n; k++)
    {
        out_crc[k] ^= fold;
    }
}

#if !VTOR_COMPACT_CODE
/* The next record's offset from offset on for index record_index, as the
 * one-at-a-time walk finds it when every checksum holds: the first offset
 * whose header is sound (type, length, place), trying each later page start
 * (page_skip a power of two, 0 for none) while there is none. 0 if none. */
static uint32_t vtor_record_frame_find_(const uint8_t *block, uint32_t block_size, uint32_t record_index,
                                        uint32_t offset, uint32_t page_skip, vtor_record_header_t *header)
{
    for (;;)
    {
        uint32_t next;
        if (vtor_record_step_frame_(block, block_size, record_index, offset, header))
        {
            return offset + VTOR_RECORD_OVERHEAD + (uint32_t)header->length;
        }
        if (page_skip == 0U)
        {
            return 0U;
        }
        next = (offset + page_skip) & ~(page_skip - 1U);
        if (next <= offset || next >= block_size)
        {
            return 0U;
        }
        offset = next;
    }
}

/* The records from record_index (>= 1) on that vtor_record_step_run_after_prefix
 * takes at once: the frames depend on no checksum, so they are found first
 * and their checksums taken together; the first mismatch ends the run.
 * Returns how many check out (0 when the first does not), their offsets in
 * out_offsets and their ends in ends. */
static uint32_t vtor_record_run_batch_(uint32_t prefix_crc, const uint8_t *block, uint32_t block_size,
                                       uint64_t physical_block_id, uint32_t record_index, uint32_t offset,
                                       uint32_t page_skip, uint32_t *out_offsets, uint32_t *ends)
{
    uint32_t spans[VTOR_RECORD_RUN_MAX];
    uint32_t crc[VTOR_RECORD_RUN_MAX];
    uint32_t walk = offset;
    uint32_t n = 0U;
    uint32_t k;
    while (n < VTOR_RECORD_RUN_MAX && record_index + n != 0U)
    {
        vtor_record_header_t header;
        uint32_t end;
        /* The usual record inline: a known type other than a superblock
         * image (never valid after record 0) with room for it; anything
         * else takes the full search. */
        if (walk <= block_size && block_size - walk >= VTOR_RECORD_OVERHEAD)
        {
            uint8_t type = block[walk];
            uint32_t len = vtor_record_length_get_(block + walk);
            if (type != (uint8_t)VTOR_REC_SB_INIT && vtor_record_type_known_(type) &&
                VTOR_RECORD_OVERHEAD + len <= block_size - walk)
            {
                spans[n] = VTOR_RECORD_HEADER_BYTES + len;
                out_offsets[n] = walk;
                end = walk + VTOR_RECORD_OVERHEAD + len;
                ends[n] = end;
                walk = end;
                n++;
                continue;
            }
        }
        end = vtor_record_frame_find_(block, block_size, record_index + n, walk, page_skip, &header);
        if (end == 0U)
        {
            break;
        }
        spans[n] = VTOR_RECORD_HEADER_BYTES + (uint32_t)header.length;
        out_offsets[n] = end - VTOR_RECORD_CRC_BYTES - spans[n];
        ends[n] = end;
        walk = end;
        n++;
    }
    if (n == 0U)
    {
        return 0U;
    }
    vtor_record_run_crcs_(prefix_crc, block, physical_block_id, record_index, out_offsets, spans, n, crc);
    for (k = 0U; k < n; k++)
    {
        if (crc[k] != vtor_rf_get_u32_(block + ends[k] - VTOR_RECORD_CRC_BYTES))
        {
            break;
        }
    }
    return k;
}
#endif

/* vtor_record_step_after_prefix repeated for the records from record_index
 * (>= 1) on, starting at offset and, while a record is not found, at each
 * later page start (page_skip as for vtor_record_walk): up to
 * VTOR_RECORD_RUN_MAX records that follow one another, each record's offset
 * stored in out_offsets, *out_end set past the last. Returns how many were
 * valid; 0 (and *out_end untouched) when the first is not found. A run
 * ending at its first record (and, with compact code, every run) takes the
 * one-at-a-time search, so the result is always the walk's. */
uint32_t vtor_record_step_run_after_prefix(uint32_t prefix_crc, const uint8_t *block, uint32_t block_size,
                                           uint64_t physical_block_id, uint32_t record_index, uint32_t offset,
                                           uint32_t page_skip, uint32_t *out_offsets, uint32_t *out_end)
{
    uint32_t ends[VTOR_RECORD_RUN_MAX];
    uint32_t walk;
    uint32_t k = 0U;
    if (record_index == 0U)
    {
        return 0U;
    }
#if !VTOR_COMPACT_CODE
    k = vtor_record_run_batch_(prefix_crc, block, block_size, physical_block_id, record_index, offset, page_skip,
                               out_offsets, ends);
#endif
    if (k == 0U)
    {
        /* One record (a run that failed at its first, or compact code): the
         * search goes on past a bad one as the walk's does. */
        uint32_t next;
        walk = offset;
        for (;;)
        {
            next = vtor_record_step_after_prefix(prefix_crc, block, block_size, physical_block_id, record_index,
                                                 walk, NULL, NULL);
            if (next != 0U || page_skip == 0U)
            {
                break;
            }
            {
                uint32_t np = (walk + page_skip) & ~(page_skip - 1U);
                if (np <= walk || np >= block_size)
                {
                    break;
                }
                walk = np;
            }
        }
        if (next == 0U)
        {
            return 0U;
        }
        out_offsets[0] = walk;
        ends[0] = next;
        k = 1U;
    }
    *out_end = ends[k - 1U];
    return k;
}


#if VTOR_WITH_TEST_ENTRY_POINTS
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
#endif

#if VTOR_WITH_TEST_ENTRY_POINTS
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
#endif

#if VTOR_WITH_TEST_ENTRY_POINTS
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
#endif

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

/* vtor_record_append_after_prefix without the checksum trailer: the same
 * checks, header and payload; the trailer is left for
 * vtor_record_seal_run_after_prefix, which writes what the append would. */
bool vtor_record_place_after_prefix(uint8_t *block, uint32_t block_size, uint32_t record_index, uint32_t after_offset,
                                    uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload,
                                    uint32_t *out_after_offset)
{
    vtor_record_header_t header;
    if (record_index == 0U || type == (uint8_t)VTOR_REC_SB_INIT || (length > 0U && payload == NULL)
        || !vtor_record_place_(block, block_size, after_offset, type, length, commit_seq, payload, &header))
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + VTOR_RECORD_OVERHEAD + (uint32_t)length;
    }
    return true;
}

/* Writes the checksum trailers of count (at most VTOR_RECORD_RUN_MAX)
 * records placed by vtor_record_place_after_prefix at offsets[k] as records
 * record_index + k, given vtor_record_scope_prefix_crc of the block: the
 * checksums are taken together. */
void vtor_record_seal_run_after_prefix(uint32_t prefix_crc, uint8_t *block, uint64_t physical_block_id,
                                       uint32_t record_index, const uint32_t *offsets, uint32_t count)
{
    uint32_t spans[VTOR_RECORD_RUN_MAX] = {0U};
    uint32_t crc[VTOR_RECORD_RUN_MAX];
    uint32_t k;
    VTOR_ASSERT(count <= VTOR_RECORD_RUN_MAX);
    count = count < VTOR_RECORD_RUN_MAX ? count : VTOR_RECORD_RUN_MAX;
    for (k = 0U; k < count; k++)
    {
        vtor_record_header_t header;
        vtor_record_header_get_(block + offsets[k], &header);
        spans[k] = VTOR_RECORD_HEADER_BYTES + (uint32_t)header.length;
    }
    vtor_record_run_crcs_(prefix_crc, block, physical_block_id, record_index, offsets, spans, count, crc);
    for (k = 0U; k < count; k++)
    {
        vtor_rf_put_u32_(block + offsets[k] + spans[k], crc[k]);
    }
}

