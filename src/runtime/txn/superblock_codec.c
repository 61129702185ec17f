/* txn/superblock_codec.c: the full superblock image (pack, unpack, check
 * value), its little-endian byte helpers and the per-version replica-count
 * accessors (in vtor_runtime.c, after the tree engine).
 * Holes: none. */
#ifndef VTOR_TXN_AFTER_RUNTIME
#include "tree/count.c"
#endif
#include <stddef.h>
#include <string.h>
/* VTOR_TEMPLATE_BODY */
/* ---- Superblock image ------------------------------------------------------ */
/* The full image is record 0 of every superblock ring block. Integers are
 * little-endian, written one byte at a time whatever the host's order; block
 * ids take VTOR_DISK_BLOCK_ID_BYTES bytes. Root slots are stored only up to
 * the slot counts of the image's own schema version, each with the replica
 * count that version gives it. */

static void vtor_sb_put_u16_(uint8_t *buf, uint16_t v)
{
    buf[0] = (uint8_t)(v & 0xFFU);
    buf[1] = (uint8_t)(v >> 8);
}

static void vtor_sb_put_u32_(uint8_t *buf, uint32_t v)
{
    uint32_t i;
    for (i = 0U; i < 4U; i++)
    {
        buf[i] = (uint8_t)(v >> (8U * i));
    }
}

static void vtor_sb_put_u64_(uint8_t *buf, uint64_t v)
{
    uint32_t i;
    for (i = 0U; i < 8U; i++)
    {
        buf[i] = (uint8_t)(v >> (8U * i));
    }
}

static uint16_t vtor_sb_get_u16_(const uint8_t *buf)
{
    return (uint16_t)((uint16_t)buf[0] | (uint16_t)((uint16_t)buf[1] << 8));
}

static uint32_t vtor_sb_get_u32_(const uint8_t *buf)
{
    uint32_t v = 0U;
    uint32_t i;
    for (i = 0U; i < 4U; i++)
    {
        v |= (uint32_t)buf[i] << (8U * i);
    }
    return v;
}

static uint64_t vtor_sb_get_u64_(const uint8_t *buf)
{
    uint64_t v = 0U;
    uint32_t i;
    for (i = 0U; i < 8U; i++)
    {
        v |= (uint64_t)buf[i] << (8U * i);
    }
    return v;
}

static void vtor_sb_put_blkid_(uint8_t *buf, vtor_disk_block_id_t v)
{
    uint64_t w = (uint64_t)v;
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES; i++)
    {
        buf[i] = (uint8_t)(w >> (8U * i));
    }
}

static vtor_disk_block_id_t vtor_sb_get_blkid_(const uint8_t *buf)
{
    uint64_t w = 0U;
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_DISK_BLOCK_ID_BYTES; i++)
    {
        w |= (uint64_t)buf[i] << (8U * i);
    }
    return (vtor_disk_block_id_t)w;
}

/* Replica counts of a slot under a schema version. Anything outside the
 * tables, and a slot the version does not use, reads as one replica. */
uint8_t vtor_sb_table_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t rc;
    if (schema_version < 1U || schema_version > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION || slot >= (uint32_t)VTOR_SB_TABLE_CAPACITY)
    {
        return 1U;
    }
    rc = vtor_table_replicas_by_version_[schema_version - 1U][slot];
    return (rc == 0U) ? (uint8_t)1U : rc;
}

uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t rc;
    if (schema_version < 1U || schema_version > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION || slot >= (uint32_t)VTOR_SB_INDEX_CAPACITY)
    {
        return 1U;
    }
    rc = vtor_index_replicas_by_version_[schema_version - 1U][slot];
    return (rc == 0U) ? (uint8_t)1U : rc;
}

uint8_t vtor_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t rc;
    if (schema_version < 1U || schema_version > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION || slot >= (uint32_t)VTOR_SB_FK_CAPACITY)
    {
        return 1U;
    }
    rc = vtor_fk_replicas_by_version_[schema_version - 1U][slot];
    return (rc == 0U) ? (uint8_t)1U : rc;
}

/* Bytes of the fixed header: format, database id, commit sequence, floor,
 * cursor, schema version and checksum, bad-block chain head, chunk refs. */
#define VTOR_SB_FIXED_HEADER_BYTES \
    (41U + (uint32_t)VTOR_DISK_BLOCK_ID_BYTES * (1U + (uint32_t)VTOR_BITMAP_CHUNK_COUNT))
#define VTOR_SB_MARKER_BYTES \
    ((uint32_t)VTOR_MARKER_STACK_COUNT * (uint32_t)VTOR_BETREE_MAX_DEPTH * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 1U)

/* The in-memory check value: the raw bytes before the crc member. */
static uint32_t vtor_sb_crc_compute_(const vtor_superblock_t *sb)
{
    return vtor_crc32c_long(0U, sb, offsetof(vtor_superblock_t, crc));
}

/* The exact image length of a schema version, 0 for a version outside the
 * tables or slot counts above the capacities. */
static uint32_t vtor_sb_image_bytes_(uint32_t schema_version)
{
    const vtor_sb_sizes_t *sz;
    uint32_t n = VTOR_SB_FIXED_HEADER_BYTES;
    uint32_t s;
    if (schema_version < 1U || schema_version > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION)
    {
        return 0U;
    }
    sz = &vtor_sb_sizes_by_version_[schema_version - 1U];
    if (sz->table_count > (uint32_t)VTOR_SB_TABLE_CAPACITY || sz->index_count > (uint32_t)VTOR_SB_INDEX_CAPACITY ||
        sz->fk_count > (uint32_t)VTOR_SB_FK_CAPACITY)
    {
        return 0U;
    }
    for (s = 0U; s < sz->table_count; s++)
    {
        n += (uint32_t)vtor_sb_table_replica_count_(schema_version, s) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 16U;
    }
    for (s = 0U; s < sz->index_count; s++)
    {
        n += (uint32_t)vtor_sb_index_replica_count_(schema_version, s) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 8U;
    }
    for (s = 0U; s < sz->fk_count; s++)
    {
        n += (uint32_t)vtor_sb_fk_replica_count_(schema_version, s) * (uint32_t)VTOR_DISK_BLOCK_ID_BYTES + 8U;
    }
    return n + VTOR_SB_MARKER_BYTES;
}

static uint32_t vtor_sb_pack_root_(uint8_t *p, const vtor_block_ref_t *ref, uint8_t rc)
{
    uint32_t n = 0U;
    uint32_t r;
    for (r = 0U; r < (uint32_t)rc; r++)
    {
        vtor_sb_put_blkid_(p + n, vtor_disk_block_id_narrow_(ref->replicas[r]));
        n += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    vtor_sb_put_u64_(p + n, ref->tag);
    return n + 8U;
}

static uint32_t vtor_sb_unpack_root_(const uint8_t *p, vtor_block_ref_t *ref, uint8_t rc)
{
    uint32_t n = 0U;
    uint32_t r;
    memset(ref, 0, sizeof(*ref));
    for (r = 0U; r < (uint32_t)rc; r++)
    {
        ref->replicas[r] = vtor_disk_block_id_widen_(vtor_sb_get_blkid_(p + n));
        n += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    ref->tag = vtor_sb_get_u64_(p + n);
    return n + 8U;
}

/* Writes the image of sb into buf (VTOR_SB_DISK_BYTES long) and returns its
 * length; 0, with nothing written, for a schema version outside the tables. */
static size_t vtor_superblock_pack_(const vtor_superblock_t *sb, uint8_t *buf)
{
    const vtor_sb_sizes_t *sz;
    uint32_t ver = sb->schema_version;
    uint32_t off = 0U;
    uint32_t s;
    uint32_t d;
    if (vtor_sb_image_bytes_(ver) == 0U)
    {
        return 0U;
    }
    sz = &vtor_sb_sizes_by_version_[ver - 1U];
    buf[off] = (uint8_t)VTOR_SB_DISK_FORMAT_VERSION;
    off += 1U;
    vtor_sb_put_u64_(buf + off, sb->database_id);
    off += 8U;
    vtor_sb_put_u64_(buf + off, sb->commit_seq);
    off += 8U;
    vtor_sb_put_u64_(buf + off, sb->seq_floor);
    off += 8U;
    vtor_sb_put_blkid_(buf + off, sb->alloc_cursor);
    off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    vtor_sb_put_u32_(buf + off, sb->schema_version);
    off += 4U;
    vtor_sb_put_u32_(buf + off, sb->schema_checksum);
    off += 4U;
    vtor_sb_put_u64_(buf + off, sb->bad_block_chain_head);
    off += 8U;
    for (s = 0U; s < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; s++)
    {
        vtor_sb_put_blkid_(buf + off, sb->bitmap_chunk_refs[s]);
        off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    for (s = 0U; s < sz->table_count; s++)
    {
        off += vtor_sb_pack_root_(buf + off, &sb->table_roots[s], vtor_sb_table_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->table_count; s++)
    {
        vtor_sb_put_u64_(buf + off, sb->table_next_id[s]);
        off += 8U;
    }
    for (s = 0U; s < sz->index_count; s++)
    {
        off += vtor_sb_pack_root_(buf + off, &sb->index_roots[s], vtor_sb_index_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->fk_count; s++)
    {
        off += vtor_sb_pack_root_(buf + off, &sb->fk_roots[s], vtor_sb_fk_replica_count_(ver, s));
    }
    for (s = 0U; s < (uint32_t)VTOR_MARKER_STACK_COUNT; s++)
    {
        for (d = 0U; d < (uint32_t)VTOR_BETREE_MAX_DEPTH; d++)
        {
            vtor_sb_put_blkid_(buf + off, sb->marker_stacks[s].levels[d]);
            off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
        }
    }
    buf[off] = sb->marker_stacks_count;
    off += 1U;
    return (size_t)off;
}

/* Status of a well-formed image whose length is not what this build's layout
 * for its schema version gives. The record's checksum held, so when its
 * header names another schema, that schema's code wrote it: its layout is
 * not this build's to decode, and the database is of another schema, not
 * damaged. Under this build's own schema identity the image is damaged. */
static vtor_status_t vtor_sb_foreign_length_status_(uint32_t schema_version, uint32_t schema_checksum)
{
    if (schema_version != (uint32_t)VTOR_SCHEMA_VERSION || schema_checksum != (uint32_t)VTOR_SCHEMA_CHECKSUM)
    {
        return VTOR_ERR_SCHEMA;
    }
    return VTOR_ERR_CORRUPT;
}

/* The same decision for a record 0 longer than any image this build writes,
 * of which only the first buf_size bytes were read: its fixed header decides.
 * Never VTOR_OK: nothing past the header is decoded. */
static vtor_status_t vtor_sb_overlong_image_status_(const uint8_t *buf, uint32_t buf_size)
{
    uint32_t off = 1U + 8U + 8U + 8U + (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    if (buf == NULL || buf_size < VTOR_SB_FIXED_HEADER_BYTES || buf[0] != (uint8_t)VTOR_SB_DISK_FORMAT_VERSION)
    {
        return VTOR_ERR_CORRUPT;
    }
    return vtor_sb_foreign_length_status_(vtor_sb_get_u32_(buf + off), vtor_sb_get_u32_(buf + off + 4U));
}

/* Decodes an image of exactly buf_size bytes. Only the bytes given are ever
 * read: an image shorter or longer than its schema version's layout is
 * corrupt, never padded with zeros. */
static vtor_status_t vtor_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, vtor_superblock_t *sb)
{
    const vtor_sb_sizes_t *sz;
    uint32_t ver;
    uint32_t off = 0U;
    uint32_t s;
    uint32_t d;
    memset(sb, 0, sizeof(*sb));
    if (buf == NULL || buf_size < VTOR_SB_FIXED_HEADER_BYTES)
    {
        return VTOR_ERR_CORRUPT;
    }
    if (buf[0] != (uint8_t)VTOR_SB_DISK_FORMAT_VERSION)
    {
        /* An older format is refused as another schema version is. */
        return (buf[0] != 0U && buf[0] < (uint8_t)VTOR_SB_DISK_FORMAT_VERSION) ? VTOR_ERR_SCHEMA : VTOR_ERR_CORRUPT;
    }
    off = 1U;
    sb->database_id = vtor_sb_get_u64_(buf + off);
    off += 8U;
    sb->commit_seq = vtor_sb_get_u64_(buf + off);
    off += 8U;
    sb->seq_floor = vtor_sb_get_u64_(buf + off);
    off += 8U;
    sb->alloc_cursor = vtor_sb_get_blkid_(buf + off);
    off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    sb->schema_version = vtor_sb_get_u32_(buf + off);
    off += 4U;
    sb->schema_checksum = vtor_sb_get_u32_(buf + off);
    off += 4U;
    sb->bad_block_chain_head = vtor_sb_get_u64_(buf + off);
    off += 8U;
    for (s = 0U; s < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; s++)
    {
        sb->bitmap_chunk_refs[s] = vtor_sb_get_blkid_(buf + off);
        off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
    }
    ver = sb->schema_version;
    if (ver < 1U || ver > (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION)
    {
        return VTOR_ERR_SCHEMA;
    }
    sz = &vtor_sb_sizes_by_version_[ver - 1U];
    if (sz->table_count > (uint32_t)VTOR_SB_TABLE_CAPACITY || sz->index_count > (uint32_t)VTOR_SB_INDEX_CAPACITY ||
        sz->fk_count > (uint32_t)VTOR_SB_FK_CAPACITY)
    {
        return VTOR_ERR_CORRUPT;
    }
    if (buf_size != vtor_sb_image_bytes_(ver))
    {
        return vtor_sb_foreign_length_status_(ver, sb->schema_checksum);
    }
    sb->table_count = (uint32_t)VTOR_TABLE_COUNT;
    for (s = 0U; s < sz->table_count; s++)
    {
        off += vtor_sb_unpack_root_(buf + off, &sb->table_roots[s], vtor_sb_table_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->table_count; s++)
    {
        sb->table_next_id[s] = vtor_sb_get_u64_(buf + off);
        off += 8U;
    }
    for (s = 0U; s < sz->index_count; s++)
    {
        off += vtor_sb_unpack_root_(buf + off, &sb->index_roots[s], vtor_sb_index_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->fk_count; s++)
    {
        off += vtor_sb_unpack_root_(buf + off, &sb->fk_roots[s], vtor_sb_fk_replica_count_(ver, s));
    }
    for (s = 0U; s < (uint32_t)VTOR_MARKER_STACK_COUNT; s++)
    {
        for (d = 0U; d < (uint32_t)VTOR_BETREE_MAX_DEPTH; d++)
        {
            sb->marker_stacks[s].levels[d] = vtor_sb_get_blkid_(buf + off);
            off += (uint32_t)VTOR_DISK_BLOCK_ID_BYTES;
        }
    }
    sb->marker_stacks_count = buf[off];
    if (sb->marker_stacks_count > (uint8_t)VTOR_MARKER_STACK_COUNT)
    {
        /* Recovery indexes the stacks by this count. */
        return VTOR_ERR_CORRUPT;
    }
    sb->crc = vtor_sb_crc_compute_(sb);
    return VTOR_OK;
}
