/* tree/inuse.c: the in-use bitmap loaded from its chunk records or rebuilt
 * by walking every tree (in vtor_runtime.c). Holes: none. */
#include "vtor_internal.h"
#include "hole_defaults.h"
#include "tree/standalone.h"
#include "tree/node.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Tree engine: the in-use bitmap, loaded or rebuilt from the trees ---- */

/* What a record that cannot be read means: VTOR_OK when it is passed over.
 * With unreadable_unknown nothing is known of it (VTOR_ERR_BUSY for a busy
 * cache or a full slot, else VTOR_ERR_IO); without it only a failed device
 * or a busy cache is an error. */
static vtor_status_t vtor_in_use_read_failed_(vtor_rcache_status_t cs, bool unreadable_unknown)
{
    if (!unreadable_unknown)
    {
        return vtor_walk_read_failed_(cs);
    }
    return cs == VTOR_CACHE_ERR_BUSY || cs == VTOR_CACHE_ERR_FULL ? VTOR_ERR_BUSY : VTOR_ERR_IO;
}

/* Reads record j of a leaf (its key into key and klen, its overflow
 * reference into ovf_ref when that is not NULL) and tells whether it is a
 * committed version that counts: an overflow insert with ovf_only, else any
 * insert or delete; with match_key, only one of that key. A record that
 * cannot be read counts as unreadable_unknown says (vtor_in_use_read_failed_:
 * an error, or passed over as not counting); a failed visibility test is
 * returned. */
static vtor_status_t vtor_in_use_committed_version_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint32_t j, bool unreadable_unknown, bool ovf_only, const uint8_t *match_key, uint8_t match_klen, uint8_t *key, uint8_t *klen, uint8_t *ovf_ref, bool *out_counts)
{
    uint8_t type = 0U;
    uint64_t seq = 0U;
    uint16_t vlen = 0U;
    vtor_rcache_status_t cs = vtor_cache_read_leaf_kv(&db->rcache, ref, replica_count, owner_id, j, &type, &seq, key, klen, NULL, 0U, &vlen, ovf_ref);
    *out_counts = false;
    if (cs != VTOR_CACHE_OK)
    {
        return vtor_in_use_read_failed_(cs, unreadable_unknown);
    }
    if (seq > db->superblock.commit_seq)
    {
        return VTOR_OK;
    }
    if (match_key != NULL && (*klen != match_klen || (match_klen > 0U && memcmp(key, match_key, match_klen) != 0)))
    {
        return VTOR_OK;
    }
    if (ovf_only ? type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF
                 : (type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF && type != (uint8_t)VTOR_REC_LEAF_DELETE))
    {
        return VTOR_OK;
    }
    return vtor_record_committed_(db, ref, replica_count, owner_id, seq, out_counts);
}

/* Whether a later committed leaf record of the same key replaces record i
 * (only the winning version of a key owns its overflow chain). A later
 * record that cannot be read is the caller's choice (vtor_in_use_read_failed_):
 * a repair wants the answer unknown, so it never acts on a version it could
 * not prove current; the in-use walk, which only marks blocks, passes it
 * over. A failed visibility test is returned. */
static vtor_status_t vtor_in_use_superseded_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint32_t i, uint32_t count, const uint8_t *key, uint8_t klen, bool unreadable_unknown, bool *out_superseded)
{
    uint32_t j;
    *out_superseded = false;
    for (j = i + 1U; j < count; j++)
    {
        uint8_t k2[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t k2len = 0U;
        vtor_status_t st = vtor_in_use_committed_version_(db, ref, replica_count, owner_id, j, unreadable_unknown, false, key, klen, k2, &k2len, NULL, out_superseded);
        if (st != VTOR_OK || *out_superseded)
        {
            return st;
        }
    }
    return VTOR_OK;
}

#if VTOR_WITH_OVERFLOW_CHAINS
/* Hands the blocks of the overflow chain whose reference is ovf_ref to the
 * walk's seen, until it says stop. A chain that leaves the device, points
 * back to its own block or runs longer than the device ends. */
static vtor_status_t vtor_walk_ovf_chain_(vtor_db_t *db, vtor_walk_visit_t *v, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id)
{
    vtor_block_ref_t cur;
    uint64_t guard = 0U;
    vtor_block_ref_unpack(ovf_ref + 4U, replica_count, &cur);
    while (cur.replicas[0] != 0U && guard < VTOR_BLOCK_COUNT)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        const uint8_t *next_ref = NULL;
        const uint8_t *chunk = NULL;
        uint16_t chunk_len = 0U;
        vtor_block_ref_t next;
        vtor_rcache_status_t cs;
        guard++;
        if (!v->seen(db, v, &cur, replica_count, false) || cur.replicas[0] >= VTOR_BLOCK_COUNT)
        {
            break;
        }
        cs = vtor_cache_read_record(&db->rcache, &cur, replica_count, owner_id, 0U, &type, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], VTOR_BLOCK_SIZE, &len, NULL);
        if (cs != VTOR_CACHE_OK && vtor_walk_read_failed_(cs) != VTOR_OK)
        {
            return vtor_walk_read_failed_(cs);
        }
        if (cs != VTOR_CACHE_OK || type != (uint8_t)VTOR_REC_OVF_CHUNK || len > VTOR_BLOCK_SIZE ||
            !vtor_unpack_ovf_chunk(db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], (uint16_t)len, replica_count, &next_ref, &chunk, &chunk_len))
        {
            break;
        }
        vtor_block_ref_unpack(next_ref, replica_count, &next);
        if (next.replicas[0] == cur.replicas[0])
        {
            break;
        }
        cur = next;
    }
    return VTOR_OK;
}

/* Whether record i of a leaf is a committed overflow record that no later
 * record of its key replaces: its chain belongs to the tree. The record's
 * overflow reference goes to ovf_ref (VTOR_OVF_REF_BYTES_MAX bytes). A
 * record no commit made (a rolled-back transaction's) owns no chain: its
 * blocks went back to the free pool and may hold anything. A record that
 * cannot be read is treated as unreadable_unknown says
 * (vtor_in_use_read_failed_; passed over, it owns nothing); a failed
 * visibility test is returned. */
static vtor_status_t vtor_in_use_leaf_chain_(vtor_db_t *db, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint32_t i, uint32_t count, bool unreadable_unknown, uint8_t *ovf_ref, bool *out_owns)
{
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t klen = 0U;
    bool committed = false;
    bool superseded = false;
    vtor_status_t st = vtor_in_use_committed_version_(db, ref, replica_count, owner_id, i, unreadable_unknown, true, NULL, 0U, key, &klen, ovf_ref, &committed);
    *out_owns = false;
    if (st != VTOR_OK || !committed)
    {
        return st;
    }
    st = vtor_in_use_superseded_(db, ref, replica_count, owner_id, i, count, key, klen, unreadable_unknown, &superseded);
    *out_owns = st == VTOR_OK && !superseded;
    return st;
}

/* Hands the overflow chains of a leaf to the walk: those it still owns, or
 * with all_versions those of every committed version (naming more keeps
 * more, never less). */
static vtor_status_t vtor_walk_leaf_chains_(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf, uint8_t replica_count, uint16_t owner_id, uint64_t seq)
{
    uint32_t i;
    (void)seq;
    for (i = 0U; i < leaf->count; i++)
    {
        uint8_t ovf_ref[VTOR_OVF_REF_BYTES_MAX];
        bool owns = false;
        vtor_status_t st;
        if (v->all_versions)
        {
            uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint8_t klen = 0U;
            st = vtor_in_use_committed_version_(db, &leaf->ref, replica_count, owner_id, i, false, true, NULL, 0U, key, &klen, ovf_ref, &owns);
        }
        else
        {
            st = vtor_in_use_leaf_chain_(db, &leaf->ref, replica_count, owner_id, i, leaf->count, false, ovf_ref, &owns);
        }
        if (st == VTOR_OK && owns)
        {
            st = vtor_walk_ovf_chain_(db, v, ovf_ref, replica_count, owner_id);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}
#else /* !VTOR_WITH_OVERFLOW_CHAINS */
/* No chain of this schema's is ever followed: a leaf hands none to the walk. */
static vtor_status_t vtor_walk_leaf_chains_(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf, uint8_t replica_count, uint16_t owner_id, uint64_t seq)
{
    (void)db;
    (void)v;
    (void)leaf;
    (void)replica_count;
    (void)owner_id;
    (void)seq;
    return VTOR_OK;
}
#endif /* VTOR_WITH_OVERFLOW_CHAINS */

/* The in-use rebuild's seen: each node entered once (alloc_bitmap_txn holds
 * those entered so far), the blocks of nodes and chains marked in use. A
 * reference past the device names nothing to keep. */
static bool vtor_in_use_seen_(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t replica_count, bool node)
{
    uint8_t r;
    (void)v;
    if (ref->replicas[0] >= VTOR_BLOCK_COUNT)
    {
        return false;
    }
    if (node)
    {
        if (vtor_block_bit_test_(db->alloc_bitmap_txn, ref->replicas[0]))
        {
            return false;
        }
        vtor_txn_bit_set_(db, db->alloc_bitmap_txn, ref->replicas[0]);
    }
    for (r = 0U; r < replica_count; r++)
    {
        vtor_in_use_bitmap_set_(db, ref->replicas[r]);
    }
    return true;
}

/* The blocks that hold the stored bitmap chunks are in use themselves. */
static void vtor_in_use_mark_chunk_blocks_(vtor_db_t *db)
{
    uint32_t c;
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint64_t id = vtor_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[c]);
        if (id != 0U)
        {
            vtor_in_use_bitmap_set_(db, id);
        }
    }
}

/* Initialisation rebuilds the bitmap from the trees instead (the stored
 * chunks can lag behind commits written as deltas), so nothing may call this. */
static VTOR_UNUSED vtor_status_t vtor_in_use_bitmap_load_from_disk_(vtor_db_t *db)
{
    uint32_t c;
    bool any = false;
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        if (db->superblock.bitmap_chunk_refs[c] != 0U)
        {
            any = true;
        }
    }
    if (!any)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
    for (c = 0U; c < VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        uint64_t id = vtor_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[c]);
        uint64_t phys;
        vtor_record_header_t hdr;
        const uint8_t *payload = NULL;
        uint32_t want = vtor_bitmap_chunk_bytes_(c);
        uint32_t first_word = c * (uint32_t)VTOR_BITMAP_CHUNK_WORDS;
        uint32_t w;
        if (id == 0U)
        {
            continue;
        }
        phys = vtor_logical_to_physical_block(id);
        if (id >= VTOR_BLOCK_COUNT ||
            db->rcache.read_fn(phys, 0U, db->rcache.scratch_a, VTOR_BLOCK_SIZE, db->rcache.io_ctx) != 0 ||
            vtor_record_step(db->rcache.database_id, VTOR_OWNER_BITMAP, db->rcache.scratch_a, VTOR_BLOCK_SIZE, phys, 0U, 0U, 0U, &hdr, &payload) == 0U ||
            hdr.type != (uint8_t)VTOR_REC_BITMAP_CHUNK || (uint32_t)hdr.length != want || payload == NULL || want == 0U)
        {
            memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
            return VTOR_ERR_IO;
        }
        /* Stored words are little-endian, whatever the host. */
        for (w = 0U; w * 4U < want && first_word + w < VTOR_ARRAY_LEN(db->in_use_bitmap); w++)
        {
            db->in_use_bitmap[first_word + w] = vtor_rf_get_u32_(payload + 4U * w);
        }
    }
    vtor_in_use_mark_chunk_blocks_(db);
    memset(db->bitmap_chunk_dirty, 0, sizeof(db->bitmap_chunk_dirty));
    return VTOR_OK;
}

/* Every root slot of a superblock: table slots, then index, then
 * foreign-key slots. */
#define VTOR_SB_ROOT_SLOTS_ ((uint32_t)VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY)

/* Root slot s of sb (below VTOR_SB_ROOT_SLOTS_), with its tree's replica
 * count and owner. */
static const vtor_block_ref_t *vtor_sb_root_at_(const vtor_superblock_t *sb, uint32_t s, uint8_t *out_replica_count,
                                                uint16_t *out_owner_id)
{
    if (s < (uint32_t)VTOR_SB_TABLE_CAPACITY)
    {
        *out_replica_count = vtor_sb_table_replica_count_(sb->schema_version, s);
        *out_owner_id = VTOR_OWNER_TABLE(s);
        return &sb->table_roots[s];
    }
    s -= (uint32_t)VTOR_SB_TABLE_CAPACITY;
    if (s < (uint32_t)VTOR_SB_INDEX_CAPACITY)
    {
        *out_replica_count = vtor_sb_index_replica_count_(sb->schema_version, s);
        *out_owner_id = VTOR_OWNER_INDEX(s);
        return &sb->index_roots[s];
    }
    s -= (uint32_t)VTOR_SB_INDEX_CAPACITY;
    *out_replica_count = vtor_sb_fk_replica_count_(sb->schema_version, s);
    *out_owner_id = VTOR_OWNER_FK(s);
    return &sb->fk_roots[s];
}

/* Walks every tree of the working superblock as v says; the first error
 * stops it. */
static vtor_status_t vtor_walk_every_tree_(vtor_db_t *db, vtor_walk_visit_t *v)
{
    uint32_t s;
    for (s = 0U; s < VTOR_SB_ROOT_SLOTS_; s++)
    {
        uint8_t rc = 0U;
        uint16_t owner = VTOR_OWNER_UNKNOWN;
        const vtor_block_ref_t *root = vtor_sb_root_at_(&db->superblock, s, &rc, &owner);
        vtor_status_t st = vtor_walk_tree_(db, root, rc, owner, db->superblock.commit_seq, v);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t vtor_in_use_bitmap_reconstruct_(vtor_db_t *db)
{
    vtor_status_t st;
    vtor_walk_visit_t v;
    memset(&v, 0, sizeof(v));
    v.seen = vtor_in_use_seen_;
    v.leaf = vtor_walk_leaf_chains_;
    /* Each node is entered once: the device bounds the walk. */
    v.budget = (uint64_t)VTOR_BLOCK_COUNT;
    memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    st = vtor_walk_every_tree_(db, &v);
    if (st != VTOR_OK)
    {
        return st;
    }
    vtor_in_use_mark_chunk_blocks_(db);
    memset(db->bitmap_chunk_dirty, 0xFF, sizeof(db->bitmap_chunk_dirty));
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    return VTOR_OK;
}
