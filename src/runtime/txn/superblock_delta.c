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
    vtor_sb_put_u64_(buf + *len + 1U, v);
    *len += 9U;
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
    uint32_t ver = cur->schema_version;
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
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        uint8_t rc = vtor_sb_table_replica_count_(ver, s);
        if (!vtor_block_ref_eq(&cur->table_roots[s], &base->table_roots[s], rc) &&
            !vtor_sb_delta_put_root_(buf, cap, &len, (uint8_t)VTOR_SB_DELTA_KIND_TABLE_ROOT, s, &cur->table_roots[s], rc))
        {
            return (uint16_t)len;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_TABLE_CAPACITY; s++)
    {
        if (cur->table_next_id[s] == base->table_next_id[s])
        {
            continue;
        }
        if (cap - len < 11U)
        {
            return (uint16_t)len;
        }
        buf[len] = (uint8_t)VTOR_SB_DELTA_KIND_NEXT_ID;
        vtor_sb_put_u16_(buf + len + 1U, (uint16_t)s);
        vtor_sb_put_u64_(buf + len + 3U, cur->table_next_id[s]);
        len += 11U;
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_INDEX_CAPACITY; s++)
    {
        uint8_t rc = vtor_sb_index_replica_count_(ver, s);
        if (!vtor_block_ref_eq(&cur->index_roots[s], &base->index_roots[s], rc) &&
            !vtor_sb_delta_put_root_(buf, cap, &len, (uint8_t)VTOR_SB_DELTA_KIND_INDEX_ROOT, s, &cur->index_roots[s], rc))
        {
            return (uint16_t)len;
        }
    }
    for (s = 0U; s < (uint32_t)VTOR_SB_FK_CAPACITY; s++)
    {
        uint8_t rc = vtor_sb_fk_replica_count_(ver, s);
        if (!vtor_block_ref_eq(&cur->fk_roots[s], &base->fk_roots[s], rc) &&
            !vtor_sb_delta_put_root_(buf, cap, &len, (uint8_t)VTOR_SB_DELTA_KIND_FK_ROOT, s, &cur->fk_roots[s], rc))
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
            vtor_block_ref_t *ref;
            uint8_t rc;
            if (kind == (uint8_t)VTOR_SB_DELTA_KIND_TABLE_ROOT)
            {
                if (slot >= (uint32_t)VTOR_SB_TABLE_CAPACITY)
                {
                    return VTOR_ERR_CORRUPT;
                }
                rc = vtor_sb_table_replica_count_(sb->schema_version, slot);
                ref = &sb->table_roots[slot];
            }
            else if (kind == (uint8_t)VTOR_SB_DELTA_KIND_INDEX_ROOT)
            {
                if (slot >= (uint32_t)VTOR_SB_INDEX_CAPACITY)
                {
                    return VTOR_ERR_CORRUPT;
                }
                rc = vtor_sb_index_replica_count_(sb->schema_version, slot);
                ref = &sb->index_roots[slot];
            }
            else
            {
                if (slot >= (uint32_t)VTOR_SB_FK_CAPACITY)
                {
                    return VTOR_ERR_CORRUPT;
                }
                rc = vtor_sb_fk_replica_count_(sb->schema_version, slot);
                ref = &sb->fk_roots[slot];
            }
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
            sb->table_next_id[slot] = vtor_sb_get_u64_(buf + off);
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
                sb->bad_block_chain_head = vtor_sb_get_u64_(buf + off);
            }
            else
            {
                sb->seq_floor = vtor_sb_get_u64_(buf + off);
            }
            off += 8U;
            break;
        default:
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}
