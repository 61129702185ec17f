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

static uint16_t vtor_sb_get_u16_(const uint8_t *buf)
{
    return (uint16_t)((uint16_t)buf[0] | (uint16_t)((uint16_t)buf[1] << 8));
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

/* One walk over the image serves both directions: a cursor either writes
 * each field's little-endian bytes from the structure (pack) or reads them
 * into it, so the layout is written down once. */
typedef struct
{
    uint8_t *at;
    bool pack;
} vtor_sb_cursor_t;

/* Moves one integer field of member_bytes (1, 2, 4 or 8) in the structure
 * to or from disk_bytes of the image, and steps past them. A member wider
 * than its stored bytes is a block id: packing it narrows (checked). */
static void vtor_sb_field_(vtor_sb_cursor_t *c, void *member, uint32_t member_bytes, uint32_t disk_bytes)
{
    uint64_t v = 0U;
    uint8_t v1;
    uint16_t v2;
    uint32_t v4;
    uint32_t i;
    if (c->pack)
    {
        switch (member_bytes)
        {
        case 1U: memcpy(&v1, member, 1U); v = v1; break;
        case 2U: memcpy(&v2, member, 2U); v = v2; break;
        case 4U: memcpy(&v4, member, 4U); v = v4; break;
        default: memcpy(&v, member, 8U); break;
        }
        if (disk_bytes < member_bytes)
        {
            v = (uint64_t)vtor_disk_block_id_narrow_(v);
        }
        for (i = 0U; i < disk_bytes; i++)
        {
            c->at[i] = (uint8_t)(v >> (8U * i));
        }
    }
    else
    {
        for (i = 0U; i < disk_bytes; i++)
        {
            v |= (uint64_t)c->at[i] << (8U * i);
        }
        switch (member_bytes)
        {
        case 1U: v1 = (uint8_t)v; memcpy(member, &v1, 1U); break;
        case 2U: v2 = (uint16_t)v; memcpy(member, &v2, 2U); break;
        case 4U: v4 = (uint32_t)v; memcpy(member, &v4, 4U); break;
        default: memcpy(member, &v, 8U); break;
        }
    }
    c->at += disk_bytes;
}

#define VTOR_SB_FIELD_(c, member, disk_bytes) \
    vtor_sb_field_((c), &(member), (uint32_t)sizeof(member), (uint32_t)(disk_bytes))

/* A root slot: rc replica block ids, then the tag. */
static void vtor_sb_walk_root_(vtor_sb_cursor_t *c, vtor_block_ref_t *ref, uint8_t rc)
{
    uint32_t r;
    for (r = 0U; r < (uint32_t)rc; r++)
    {
        VTOR_SB_FIELD_(c, ref->replicas[r], VTOR_DISK_BLOCK_ID_BYTES);
    }
    VTOR_SB_FIELD_(c, ref->tag, 8U);
}

static uint32_t vtor_sb_pack_root_(uint8_t *p, const vtor_block_ref_t *ref, uint8_t rc)
{
    /* A packing cursor only reads the structure. */
    vtor_sb_cursor_t c = {p, true};
    vtor_sb_walk_root_(&c, (vtor_block_ref_t *)(uintptr_t)ref, rc);
    return (uint32_t)(c.at - p);
}

static uint32_t vtor_sb_unpack_root_(const uint8_t *p, vtor_block_ref_t *ref, uint8_t rc)
{
    /* An unpacking cursor only reads the image. */
    vtor_sb_cursor_t c = {(uint8_t *)(uintptr_t)p, false};
    memset(ref, 0, sizeof(*ref));
    vtor_sb_walk_root_(&c, ref, rc);
    return (uint32_t)(c.at - p);
}

/* The fixed header after the format byte: its length is the same for every
 * schema version. */
static void vtor_sb_walk_header_(vtor_sb_cursor_t *c, vtor_superblock_t *sb)
{
    uint32_t s;
    VTOR_SB_FIELD_(c, sb->database_id, 8U);
    VTOR_SB_FIELD_(c, sb->commit_seq, 8U);
    VTOR_SB_FIELD_(c, sb->seq_floor, 8U);
    VTOR_SB_FIELD_(c, sb->alloc_cursor, VTOR_DISK_BLOCK_ID_BYTES);
    VTOR_SB_FIELD_(c, sb->schema_version, 4U);
    VTOR_SB_FIELD_(c, sb->schema_checksum, 4U);
    VTOR_SB_FIELD_(c, sb->bad_block_chain_head, 8U);
    for (s = 0U; s < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; s++)
    {
        VTOR_SB_FIELD_(c, sb->bitmap_chunk_refs[s], VTOR_DISK_BLOCK_ID_BYTES);
    }
}

/* The rest: the root slots of schema version ver (checked by the caller),
 * the marker stacks and their count. */
static void vtor_sb_walk_body_(vtor_sb_cursor_t *c, vtor_superblock_t *sb, uint32_t ver)
{
    const vtor_sb_sizes_t *sz = &vtor_sb_sizes_by_version_[ver - 1U];
    uint32_t s;
    uint32_t d;
    for (s = 0U; s < sz->table_count; s++)
    {
        vtor_sb_walk_root_(c, &sb->table_roots[s], vtor_sb_table_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->table_count; s++)
    {
        VTOR_SB_FIELD_(c, sb->table_next_id[s], 8U);
    }
    for (s = 0U; s < sz->index_count; s++)
    {
        vtor_sb_walk_root_(c, &sb->index_roots[s], vtor_sb_index_replica_count_(ver, s));
    }
    for (s = 0U; s < sz->fk_count; s++)
    {
        vtor_sb_walk_root_(c, &sb->fk_roots[s], vtor_sb_fk_replica_count_(ver, s));
    }
    for (s = 0U; s < (uint32_t)VTOR_MARKER_STACK_COUNT; s++)
    {
        for (d = 0U; d < (uint32_t)VTOR_BETREE_MAX_DEPTH; d++)
        {
            VTOR_SB_FIELD_(c, sb->marker_stacks[s].levels[d], VTOR_DISK_BLOCK_ID_BYTES);
        }
    }
    VTOR_SB_FIELD_(c, sb->marker_stacks_count, 1U);
}

/* Writes the image of sb into buf (VTOR_SB_DISK_BYTES long) and returns its
 * length; 0, with nothing written, for a schema version outside the tables. */
static size_t vtor_superblock_pack_(const vtor_superblock_t *sb, uint8_t *buf)
{
    /* A packing cursor only reads the structure. */
    vtor_superblock_t *src = (vtor_superblock_t *)(uintptr_t)sb;
    vtor_sb_cursor_t c = {buf + 1U, true};
    if (vtor_sb_image_bytes_(sb->schema_version) == 0U)
    {
        return 0U;
    }
    buf[0] = (uint8_t)VTOR_SB_DISK_FORMAT_VERSION;
    vtor_sb_walk_header_(&c, src);
    vtor_sb_walk_body_(&c, src, sb->schema_version);
    return (size_t)(c.at - buf);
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
    return vtor_sb_foreign_length_status_(vtor_rf_get_u32_(buf + off), vtor_rf_get_u32_(buf + off + 4U));
}

/* Decodes an image of exactly buf_size bytes. Only the bytes given are ever
 * read: an image shorter or longer than its schema version's layout is
 * corrupt, never padded with zeros. */
static vtor_status_t vtor_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, vtor_superblock_t *sb)
{
    const vtor_sb_sizes_t *sz;
    uint32_t ver;
    vtor_sb_cursor_t c;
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
    /* An unpacking cursor only reads the image. */
    c.at = (uint8_t *)(uintptr_t)buf + 1U;
    c.pack = false;
    vtor_sb_walk_header_(&c, sb);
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
    vtor_sb_walk_body_(&c, sb, ver);
    if (sb->marker_stacks_count > (uint8_t)VTOR_MARKER_STACK_COUNT)
    {
        /* Recovery indexes the stacks by this count. */
        return VTOR_ERR_CORRUPT;
    }
    sb->crc = vtor_sb_crc_compute_(sb);
    return VTOR_OK;
}
