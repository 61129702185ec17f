/* txn/superblock_delta.c: superblock delta records, their entry kinds,
 * computing one against a baseline and applying one (in vtor_runtime.c,
 * after the image codec).
 * Holes: none. */
#include "superblock_codec.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Superblock delta records ---------------------------------------------- */
/* A delta record lists, as self-describing entries, the fields in which the
 * superblock differs from the last one written. Its end is the record's
 * payload length; an empty delta changes nothing. Schema identity, chunk refs
 * and marker stacks never travel in a delta: they force a full image. */

#define VTOR_SB_DELTA_KIND_TABLE_ROOT      0U
#define VTOR_SB_DELTA_KIND_INDEX_ROOT      1U
#define VTOR_SB_DELTA_KIND_FK_ROOT         2U
#define VTOR_SB_DELTA_KIND_NEXT_ID         3U
#define VTOR_SB_DELTA_KIND_ALLOC_CURSOR    4U
#define VTOR_SB_DELTA_KIND_BAD_BLOCK_HEAD  5U
#define VTOR_SB_DELTA_KIND_SEQ_FLOOR       6U
#define VTOR_SB_DELTA_KIND_COMMIT_LOG      7U

/* Appends one root entry when it fits in cap; false when it does not. */
static bool vtor_sb_delta_put_root_(uint8_t *buf, uint32_t cap, uint32_t *len, uint8_t kind, uint32_t slot,
                                    const vtor_block_ref_t *ref, uint8_t rc)
{
    uint32_t need = 3U + (uint32_t)rc * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 8U;
    if (cap - *len < need)
    {
        return false;
    }
    buf[*len] = kind;
    vtor_sb_put_u16_(buf + *len + 1U, (uint16_t)slot);
    *len += 3U + vtor_sb_pack_root_(buf + *len + 3U, ref, rc);
    return true;
}

static bool vtor_sb_delta_put_u64_(uint8_t *buf, uint32_t cap, uint32_t *len, uint8_t kind, uint64_t v)
{
    if (cap - *len < 9U)
    {
        return false;
    }
    buf[*len] = kind;
    vtor_rf_put_u64_(buf + *len + 1U, v);
    *len += 9U;
    return true;
}

/* ---- Commit log ---------------------------------------------------------- */
/* Every superblock record carries the log of the state it stores, so that
 * opening the database reads the ring and the blocks it names instead of
 * every tree: the blocks that may still lack the commit markers of the
 * record's sequence, and, in a delta, the blocks taken and given back since
 * the record before it. An image carries no block lists (its bitmap chunks
 * hold them) but tells whether those chunks are current. Entry layout:
 * kind (1), flags (1), counts of touched, taken and freed blocks (2 each),
 * per touched block its owner (2), replica count (1), tag (8) and replica
 * ids (ID each), then the taken and the freed ids (ID each). */

#define VTOR_SB_LOG_HEAD_BYTES      8U
/* A touched block's tag: the sequence of its record 0. */
#define VTOR_SB_LOG_TAG_BYTES       8U

typedef struct
{
    uint8_t flags;
    uint16_t touched;
    uint16_t taken;
    uint16_t freed;
    const uint8_t *entries; /* touched entries, then taken ids, then freed ids */
    uint32_t bytes;         /* the whole entry, head included */
} vtor_sb_log_t;

/* Reads the log entry at the start of buf (at most len bytes); false when it
 * is not one or does not lie wholly inside. */
static bool vtor_sb_log_parse_(const uint8_t *buf, uint32_t len, vtor_sb_log_t *out)
{
    uint32_t off = VTOR_SB_LOG_HEAD_BYTES;
    uint32_t i;
    if (buf == NULL || len < VTOR_SB_LOG_HEAD_BYTES || buf[0] != (uint8_t)VTOR_SB_DELTA_KIND_COMMIT_LOG)
    {
        return false;
    }
    out->flags = buf[1];
    out->touched = vtor_sb_get_u16_(buf + 2U);
    out->taken = vtor_sb_get_u16_(buf + 4U);
    out->freed = vtor_sb_get_u16_(buf + 6U);
    out->entries = buf + off;
    for (i = 0U; i < (uint32_t)out->touched; i++)
    {
        uint8_t rc;
        if (len - off < 3U)
        {
            return false;
        }
        rc = buf[off + 2U];
        if (rc == 0U || rc > VTOR_MAX_DATA_REPLICAS ||
            len - off - 3U < VTOR_SB_LOG_TAG_BYTES + (uint32_t)rc * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES)
        {
            return false;
        }
        off += 3U + VTOR_SB_LOG_TAG_BYTES + (uint32_t)rc * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    if ((len - off) / (uint32_t)VTOR_DISK_BLOCK_ID_BYTES < (uint32_t)out->taken + (uint32_t)out->freed)
    {
        return false;
    }
    out->bytes = off + ((uint32_t)out->taken + (uint32_t)out->freed) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    return true;
}

/* Appends the id of every block set in bitmap; false when they do not all
 * fit before cap. */
static bool vtor_sb_log_put_ids_(const vtor_db_t *db, uint8_t *buf, uint32_t cap, uint32_t *len, const uint32_t *bitmap,
                                 uint16_t *count)
{
    uint64_t id;
    for (id = vtor_txn_bit_next_(db, bitmap, 0U); id < VTOR_BLOCK_COUNT; id = vtor_txn_bit_next_(db, bitmap, id + 1U))
    {
        if (cap - *len < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES || *count == 0xFFFFU)
        {
            return false;
        }
        vtor_sb_put_blkid_(buf + *len, vtor_disk_block_id_narrow_(id));
        *len += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
        (*count)++;
    }
    return true;
}

/* Lists the open transaction's touched blocks; false when they do not fit
 * before cap or were not all kept. */
static bool vtor_sb_log_put_touched_(const vtor_db_t *db, uint8_t *buf, uint32_t cap, uint32_t *len, uint16_t *count)
{
    uint16_t i;
    if (db->touched_overflowed)
    {
        return false;
    }
    for (i = 0U; i < db->touched_blocks_count; i++)
    {
        uint8_t rc = db->touched_blocks_replica_count[i];
        uint8_t r;
        if (rc == 0U || rc > VTOR_MAX_DATA_REPLICAS ||
            cap - *len < 3U + VTOR_SB_LOG_TAG_BYTES + (uint32_t)rc * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES)
        {
            return false;
        }
        vtor_sb_put_u16_(buf + *len, db->touched_blocks_owner_id[i]);
        buf[*len + 2U] = rc;
        vtor_rf_put_u64_(buf + *len + 3U, db->touched_blocks[i].tag);
        *len += 3U + VTOR_SB_LOG_TAG_BYTES;
        for (r = 0U; r < rc; r++)
        {
            vtor_sb_put_blkid_(buf + *len, vtor_disk_block_id_narrow_((uint64_t)db->touched_blocks[i].replicas[r]));
            *len += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
        }
    }
    *count = db->touched_blocks_count;
    return true;
}

/* Writes the log of the writer's state into buf (cap at least
 * VTOR_SB_LOG_HEAD_BYTES) and returns its length. With lists, the blocks
 * the transaction took and retired go in too; *out_lists_fit is false when
 * they did not fit (such a log must not go out as a delta). Touched blocks
 * that do not fit are left out as unknown. */
static uint32_t vtor_sb_log_write_(const vtor_db_t *db, uint8_t *buf, uint32_t cap, uint8_t flags, bool lists,
                                   bool *out_lists_fit)
{
    uint32_t len = VTOR_SB_LOG_HEAD_BYTES;
    uint16_t touched = 0U;
    uint16_t taken = 0U;
    uint16_t freed = 0U;
    bool fit = true;
    if ((db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_UNTRUSTED) != 0U)
    {
        flags = (uint8_t)((flags & ~(uint32_t)VTOR_SB_LOG_CHUNKS_CURRENT) | VTOR_SB_LOG_UNTRUSTED);
    }
    if (!vtor_sb_log_put_touched_(db, buf, cap, &len, &touched))
    {
        flags |= (uint8_t)VTOR_SB_LOG_TOUCHED_UNKNOWN;
        touched = 0U;
        len = VTOR_SB_LOG_HEAD_BYTES;
    }
    if (lists && (db->sb_log_flags_ & (uint8_t)VTOR_SB_LOG_LISTED) == 0U)
    {
        uint32_t mark = len;
        fit = vtor_sb_log_put_ids_(db, buf, cap, &len, db->alloc_bitmap_txn, &taken) &&
              vtor_sb_log_put_ids_(db, buf, cap, &len, db->retire_bitmap_txn, &freed);
        if (!fit)
        {
            len = mark;
            taken = 0U;
            freed = 0U;
        }
    }
    buf[0] = (uint8_t)VTOR_SB_DELTA_KIND_COMMIT_LOG;
    buf[1] = flags;
    vtor_sb_put_u16_(buf + 2U, touched);
    vtor_sb_put_u16_(buf + 4U, taken);
    vtor_sb_put_u16_(buf + 6U, freed);
    *out_lists_fit = fit;
    return len;
}

/* Appends the entries of the tables' next ids that differ; false when one
 * does not fit in cap. */
static bool vtor_sb_delta_put_next_ids_(const vtor_superblock_t *cur, const vtor_superblock_t *base, uint8_t *buf,
                                        uint32_t cap, uint32_t *len)
{
    uint32_t s;
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        if (cur->table_next_id[s] == base->table_next_id[s])
        {
            continue;
        }
        if (cap - *len < 11U)
        {
            return false;
        }
        buf[*len] = (uint8_t)VTOR_SB_DELTA_KIND_NEXT_ID;
        vtor_sb_put_u16_(buf + *len + 1U, (uint16_t)s);
        vtor_rf_put_u64_(buf + *len + 3U, cur->table_next_id[s]);
        *len += 11U;
    }
    return true;
}

/* Writes the entries for every difference of cur from base into buf and
 * returns their length. *out_complete is false when an entry did not fit:
 * such a delta must never be stored. */
static uint16_t vtor_sb_compute_delta_(const vtor_superblock_t *cur, const vtor_superblock_t *base, uint8_t *buf,
                                       uint16_t buf_cap, bool *out_complete)
{
    uint32_t cap = (uint32_t)buf_cap;
    uint32_t len = 0U;
    uint32_t s;
    *out_complete = false;
    if (cur->alloc_cursor != base->alloc_cursor)
    {
        if (cap - len < 1U + (uint32_t)VTOR_DISK_BLOCK_ID_BYTES)
        {
            return (uint16_t)len;
        }
        buf[len] = (uint8_t)VTOR_SB_DELTA_KIND_ALLOC_CURSOR;
        vtor_sb_put_blkid_(buf + len + 1U, cur->alloc_cursor);
        len += 1U + (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    if (cur->seq_floor != base->seq_floor &&
        !vtor_sb_delta_put_u64_(buf, cap, &len, (uint8_t)VTOR_SB_DELTA_KIND_SEQ_FLOOR, cur->seq_floor))
    {
        return (uint16_t)len;
    }
    if (cur->bad_block_chain_head != base->bad_block_chain_head &&
        !vtor_sb_delta_put_u64_(buf, cap, &len, (uint8_t)VTOR_SB_DELTA_KIND_BAD_BLOCK_HEAD, cur->bad_block_chain_head))
    {
        return (uint16_t)len;
    }
    /* Root slots in the superblock's order, each entry naming its kind
     * (tables, indexes, foreign keys: the owner's two top bits) and slot;
     * the tables' next ids go between the table and the index roots. */
    for (s = 0U; s <= VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = 0U;
        const vtor_block_ref_t *was;
        const vtor_block_ref_t *ref;
        if (s == (uint32_t)VTOR_SB_TABLE_CAPACITY && !vtor_sb_delta_put_next_ids_(cur, base, buf, cap, &len))
        {
            return (uint16_t)len;
        }
        if (s == VTOR_SB_ROOT_SLOTS_)
        {
            break;
        }
        was = vtor_sb_root_at_(base, s, &rc, &owner);
        ref = vtor_sb_root_at_(cur, s, &rc, &owner);
        if (!vtor_block_ref_eq(ref, was, rc) &&
            !vtor_sb_delta_put_root_(buf, cap, &len, (uint8_t)(owner >> 14), (uint32_t)owner & 0x3FFFU, ref, rc))
        {
            return (uint16_t)len;
        }
    }
    *out_complete = true;
    return (uint16_t)len;
}

/* Applies one delta payload of buf_len bytes to sb. Every entry must lie
 * wholly inside the payload and name a slot within its capacity; the first
 * that does not makes the record corrupt. */
static vtor_status_t vtor_sb_apply_delta_(vtor_superblock_t *sb, const uint8_t *buf, uint16_t buf_len)
{
    uint32_t len = (uint32_t)buf_len;
    uint32_t off = 0U;
    if (buf == NULL && len != 0U)
    {
        return VTOR_ERR_CORRUPT;
    }
    while (off < len)
    {
        uint8_t kind = buf[off];
        uint32_t slot = 0U;
        uint32_t left;
        off += 1U;
        left = len - off;
        if (kind <= (uint8_t)VTOR_SB_DELTA_KIND_NEXT_ID)
        {
            if (left < 2U)
            {
                return VTOR_ERR_CORRUPT;
            }
            slot = (uint32_t)vtor_sb_get_u16_(buf + off);
            off += 2U;
            left -= 2U;
        }
        switch (kind)
        {
        case VTOR_SB_DELTA_KIND_TABLE_ROOT:
        case VTOR_SB_DELTA_KIND_INDEX_ROOT:
        case VTOR_SB_DELTA_KIND_FK_ROOT:
        {
            /* The kinds follow the slot order of the superblock's roots:
             * tables, indexes, foreign keys. */
            uint32_t first = 0U;
            uint32_t capacity = (uint32_t)VTOR_SB_TABLE_CAPACITY;
            vtor_block_ref_t *ref;
            uint8_t rc = 0U;
            uint16_t owner = 0U;
            if (kind != (uint8_t)VTOR_SB_DELTA_KIND_TABLE_ROOT)
            {
                first = capacity;
                capacity = (uint32_t)VTOR_SB_INDEX_CAPACITY;
            }
            if (kind == (uint8_t)VTOR_SB_DELTA_KIND_FK_ROOT)
            {
                first += capacity;
                capacity = (uint32_t)VTOR_SB_FK_CAPACITY;
            }
            if (slot >= capacity)
            {
                return VTOR_ERR_CORRUPT;
            }
            ref = (vtor_block_ref_t *)(uintptr_t)vtor_sb_root_at_(sb, first + slot, &rc, &owner);
            if (left < (uint32_t)rc * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 8U)
            {
                return VTOR_ERR_CORRUPT;
            }
            off += vtor_sb_unpack_root_(buf + off, ref, rc);
            break;
        }
        case VTOR_SB_DELTA_KIND_NEXT_ID:
            if (slot >= (uint32_t)VTOR_SB_TABLE_CAPACITY || left < 8U)
            {
                return VTOR_ERR_CORRUPT;
            }
            sb->table_next_id[slot] = vtor_rf_get_u64_(buf + off);
            off += 8U;
            break;
        case VTOR_SB_DELTA_KIND_ALLOC_CURSOR:
            if (left < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES)
            {
                return VTOR_ERR_CORRUPT;
            }
            sb->alloc_cursor = vtor_sb_get_blkid_(buf + off);
            off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
            break;
        case VTOR_SB_DELTA_KIND_BAD_BLOCK_HEAD:
        case VTOR_SB_DELTA_KIND_SEQ_FLOOR:
            if (left < 8U)
            {
                return VTOR_ERR_CORRUPT;
            }
            if (kind == (uint8_t)VTOR_SB_DELTA_KIND_BAD_BLOCK_HEAD)
            {
                sb->bad_block_chain_head = vtor_rf_get_u64_(buf + off);
            }
            else
            {
                sb->seq_floor = vtor_rf_get_u64_(buf + off);
            }
            off += 8U;
            break;
        case VTOR_SB_DELTA_KIND_COMMIT_LOG:
        {
            vtor_sb_log_t log;
            if (!vtor_sb_log_parse_(buf + off - 1U, left + 1U, &log))
            {
                return VTOR_ERR_CORRUPT;
            }
            off += log.bytes - 1U;
            break;
        }
        default:
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}
