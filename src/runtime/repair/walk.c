/* repair/walk.c: the repair's walk of every table tree, one small step at a
 * time: every node read, no pivot back into the path, no path deeper than a
 * tree can be, every key inside the range its parent gives the node, no
 * overflow value that cannot be read back (in vtor_runtime.c, after the dead-node
 * functions). Damage is cut out, never fixed in place.
 * Holes: none. */
#include "repair/dead_nodes.c"
/* VTOR_TEMPLATE_BODY */
/* ---- Repair: tree walk ------------------------------------------------------------- */

/* The walk's table index counts every table slot. */
typedef char vtor_repair_walk_tables_fit_[VTOR_SB_TABLE_CAPACITY <= 0xFFFFU ? 1 : -1];

/* A missing bound in the walk's key variables. */
#define VTOR_REPAIR_NO_BOUND 0xFFU

/* Whether record seq of node is committed: records a rolled-back or
 * interrupted transaction left in the block are never acted on. A busy
 * cache gives VTOR_ERR_BUSY; any other failure counts as not committed. */
static vtor_status_t vtor_repair_walk_committed_(vtor_db_t *db, const vtor_block_ref_t *node, uint8_t replica_count,
                                                 uint16_t owner_id, uint64_t seq, bool *out_committed)
{
    vtor_status_t st;
    *out_committed = false;
    if (seq > db->superblock.commit_seq)
    {
        return VTOR_OK;
    }
    st = vtor_record_committed_(db, node, replica_count, owner_id, seq, out_committed);
    if (st == VTOR_ERR_BUSY)
    {
        return VTOR_ERR_BUSY;
    }
    if (st != VTOR_OK)
    {
        *out_committed = false;
    }
    return VTOR_OK;
}

/* The key range [low, high) of the node on top of the walk's path, given by
 * its parent: low is the key of the pivot the walk followed, high the
 * smallest key of the parent's other committed pivots above low. A length of
 * VTOR_REPAIR_NO_BOUND means no bound on that side; the root has none. A
 * record that cannot be read or tested gives no bound, which only ever
 * makes the walk find less. */
static vtor_status_t vtor_repair_walk_node_bounds_(vtor_db_t *db, uint8_t replica_count, uint16_t owner_id,
                                                   uint8_t *low_buf, uint8_t *out_low_klen, uint8_t *high_buf,
                                                   uint8_t *out_high_klen)
{
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    vtor_repair_pivot_t pv;
    const vtor_block_ref_t *parent;
    vtor_txn_t own;
    uint32_t n = 0U;
    uint32_t i;
    vtor_status_t st;
    *out_low_klen = VTOR_REPAIR_NO_BOUND;
    *out_high_klen = VTOR_REPAIR_NO_BOUND;
    if (db->repair_walk_depth < 2U)
    {
        return VTOR_OK;
    }
    parent = &db->repair_walk_path[db->repair_walk_depth - 2U];
    st = vtor_repair_read_pivot_(db, parent, replica_count, owner_id,
                                 db->repair_walk_taken_pivot_idx[db->repair_walk_depth - 2U],
                                 db->betree_work_buf_[VTOR_BETREE_ROW_KEYS], &pv);
    if (st == VTOR_OK && pv.pivot && pv.klen >= 1U)
    {
        bool committed = false;
        st = vtor_repair_walk_committed_(db, parent, replica_count, owner_id, pv.seq, &committed);
        if (committed)
        {
            memcpy(low_buf, pv.key, pv.klen);
            *out_low_klen = pv.klen;
        }
    }
    if (st != VTOR_OK)
    {
        return st;
    }
    /* The parent's live committed pivots, in key order: the first above
     * low (its keys are those of every committed version). */
    own.db = db;
    own.sb = &db->superblock;
    st = vtor_betree_pivots_start_(&own, parent, replica_count, owner_id, &n);
    if (st != VTOR_OK)
    {
        return st == VTOR_ERR_BUSY ? st : VTOR_OK;
    }
    for (i = 0U; i < n; i++)
    {
        if (e[i].klen > 0U
            && (*out_low_klen == VTOR_REPAIR_NO_BOUND
                || vtor_betree_key_cmp_(vtor_betree_key_at_(db, e[i].key_off), e[i].klen, low_buf, *out_low_klen) > 0))
        {
            memcpy(high_buf, vtor_betree_key_at_(db, e[i].key_off), e[i].klen);
            *out_high_klen = e[i].klen;
            break;
        }
    }
    return VTOR_OK;
}

/* Whether a non-empty key lies outside [low, high). */
static bool vtor_repair_walk_out_of_range_(const uint8_t *k, uint8_t klen, const uint8_t *low, uint8_t low_klen,
                                           const uint8_t *high, uint8_t high_klen)
{
    if (klen == 0U)
    {
        return false;
    }
    if (low_klen != VTOR_REPAIR_NO_BOUND && vtor_betree_key_cmp_(k, klen, low, low_klen) < 0)
    {
        return true;
    }
    return high_klen != VTOR_REPAIR_NO_BOUND && vtor_betree_key_cmp_(k, klen, high, high_klen) >= 0;
}

/* The walk starts the table again from its root (after a change it made or
 * found), or moves to the next table. */
static void vtor_repair_walk_restart_(vtor_db_t *db)
{
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
}

static void vtor_repair_walk_next_table_(vtor_db_t *db)
{
    db->repair_walk_table_idx++;
    vtor_repair_walk_restart_(db);
}

/* The node on top of the path is done: the walk goes back to its parent, or
 * on to the next table after the root. */
static void vtor_repair_walk_leave_(vtor_db_t *db)
{
    db->repair_walk_leaf_record_idx = 0U;
    db->repair_walk_depth--;
    if (db->repair_walk_depth == 0U)
    {
        vtor_repair_walk_next_table_(db);
    }
}

#if VTOR_WITH_OVERFLOW_CHAINS
/* Follows the overflow chain of ovf_ref; *out_loops is set only when a chunk
 * that was read leads back to a chunk read before it. A chain that ends
 * early, cannot be read, leaves the device or runs past the visit limit is
 * not judged. */
static vtor_status_t vtor_repair_walk_chain_loops_(vtor_db_t *db, const uint8_t *ovf_ref, uint8_t replica_count,
                                                   uint16_t owner_id, bool *out_loops)
{
    vtor_block_ref_t cur;
    uint32_t recorded = 0U;
    uint64_t visited = 0U;
    *out_loops = false;
    vtor_block_ref_unpack(ovf_ref + 4U, replica_count, &cur);
    while (cur.replicas[0] != 0U && cur.replicas[0] < VTOR_BLOCK_COUNT && visited < VTOR_BLOCK_COUNT)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        const uint8_t *next_ref = NULL;
        const uint8_t *chunk = NULL;
        uint16_t chunk_len = 0U;
        uint32_t k;
        vtor_rcache_status_t cs;
        for (k = 0U; k < recorded; k++)
        {
            if (db->betree_ovf_visited_[k] == cur.replicas[0])
            {
                *out_loops = true;
                return VTOR_OK;
            }
        }
        if (recorded < VTOR_MAX_OVF_CHAIN_LEN)
        {
            db->betree_ovf_visited_[recorded] = cur.replicas[0];
            recorded++;
        }
        visited++;
        cs = vtor_cache_read_record(&db->rcache, &cur, replica_count, owner_id, 0U, &type, db->betree_work_buf_[VTOR_BETREE_ROW_RECORD],
                                    VTOR_BLOCK_SIZE, &len, NULL);
        if (vtor_repair_cache_busy_(cs))
        {
            return VTOR_ERR_BUSY;
        }
        if (cs != VTOR_CACHE_OK || type != (uint8_t)VTOR_REC_OVF_CHUNK || len > VTOR_BLOCK_SIZE
            || !vtor_unpack_ovf_chunk(db->betree_work_buf_[VTOR_BETREE_ROW_RECORD], (uint16_t)len, replica_count, &next_ref, &chunk,
                                      &chunk_len))
        {
            return VTOR_OK;
        }
        vtor_block_ref_unpack(next_ref, replica_count, &cur);
    }
    return VTOR_OK;
}

/* Whether the value at ovf_ref cannot be read back: its chain loops, or a
 * read of it would answer VTOR_ERR_CORRUPT (a chunk of another tree or of
 * no tree, an id no tree may use, a chain longer or shorter than its
 * value). Such a row answers VTOR_ERR_CORRUPT to every get and scan however
 * often it is read. Judged as the chain reader judges it, without its
 * reports: the walk reports the row once, naming its table. A read error
 * or a busy cache judges nothing. */
static vtor_status_t vtor_repair_walk_chain_broken_(vtor_db_t *db, const uint8_t *ovf_ref, uint8_t replica_count,
                                                    uint16_t owner_id, bool *out_broken)
{
    vtor_block_ref_t cur;
    uint64_t copied = 0U;
    uint64_t steps = 0U;
    uint32_t total;
    /* The repair reads as the writer, at the working superblock. */
    vtor_txn_t own;
    vtor_status_t st = vtor_repair_walk_chain_loops_(db, ovf_ref, replica_count, owner_id, out_broken);
    own.db = db;
    own.sb = &db->superblock;
    if (st != VTOR_OK || *out_broken)
    {
        return st;
    }
    total = vtor_rf_get_u32_(ovf_ref);
    vtor_block_ref_unpack(ovf_ref + 4U, replica_count, &cur);
    *out_broken = true;
    if (cur.replicas[0] == 0U)
    {
        return VTOR_OK;
    }
    while (cur.replicas[0] != 0U)
    {
        vtor_block_ref_t next;
        uint32_t chunk_len = 0U;
        uint8_t outcome = VTOR_RD_CHUNK_UNREADABLE;
        if (steps >= VTOR_BLOCK_COUNT || cur.replicas[0] >= VTOR_BLOCK_COUNT)
        {
            return VTOR_OK;
        }
        steps++;
        st = vtor_rd_ovf_chunk_read_(&own, &cur, replica_count, owner_id, NULL, 0U, &next, &chunk_len, &outcome);
        if (st == VTOR_ERR_BUSY)
        {
            return st;
        }
        if (st == VTOR_ERR_IO || st == VTOR_ERR_PARAM)
        {
            *out_broken = false;
            return VTOR_OK;
        }
        if (st != VTOR_OK || outcome != VTOR_RD_CHUNK_OK || next.replicas[0] == cur.replicas[0])
        {
            return VTOR_OK;
        }
        copied += chunk_len;
        if (copied > (uint64_t)total)
        {
            return VTOR_OK;
        }
        cur = next;
    }
    *out_broken = copied != (uint64_t)total;
    return VTOR_OK;
}
#else /* !VTOR_WITH_OVERFLOW_CHAINS */
/* No chain of this schema's can be read back (the reads answer
 * VTOR_ERR_CORRUPT): a record that names one holds a broken value. */
static vtor_status_t vtor_repair_walk_chain_broken_(vtor_db_t *db, const uint8_t *ovf_ref, uint8_t replica_count,
                                                    uint16_t owner_id, bool *out_broken)
{
    (void)db;
    (void)ovf_ref;
    (void)replica_count;
    (void)owner_id;
    *out_broken = true;
    return VTOR_OK;
}
#endif /* VTOR_WITH_OVERFLOW_CHAINS */

/* Whether the row of key may go, asked by a table's repair delete inside
 * its own write transaction: VTOR_OK to delete it, VTOR_ERR_NOT_FOUND when
 * no row of that key is there. A row the walk queued (the drain names it in
 * repair_delete_finding_) must also still be what the walk judged: its
 * current record holds a value that cannot be read back. The walk gave the writer
 * lock up before the delete, so a writer may have replaced or deleted the
 * row since; then nothing is deleted (VTOR_ERR_NOT_FOUND) and a later pass
 * looks again. Such a row that cannot be reached now keeps its status and
 * is not deleted either. A delete asked for by key alone leaves every other
 * question to the delete itself. */
vtor_status_t vtor_repair_delete_still_due_(vtor_txn_t *txn, vtor_table_id_t table_id, const uint8_t *key,
                                            uint8_t klen)
{
    const vtor_repair_pending_delete_t *finding;
    const vtor_block_ref_t *root;
    vtor_betree_path_t path;
    vtor_db_t *db;
    uint8_t replica_count;
    uint16_t owner_id;
    bool loops = false;
    vtor_status_t st;
    if (txn == NULL || txn->db == NULL || key == NULL || txn->sb != &txn->db->superblock
        || (uint32_t)table_id >= (uint32_t)VTOR_SB_TABLE_CAPACITY)
    {
        return VTOR_ERR_PARAM;
    }
    db = txn->db;
    finding = db->repair_delete_finding_;
    if (finding != NULL
        && (finding->table_id != table_id || finding->klen != klen || memcmp(finding->key, key, klen) != 0))
    {
        return VTOR_ERR_PARAM;
    }
    root = &db->superblock.table_roots[table_id];
    replica_count = vtor_sb_table_replica_count_(db->superblock.schema_version, table_id);
    owner_id = VTOR_OWNER_TABLE(table_id);
    if (root->replicas[0] == 0U)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    st = VTOR_ERR_CORRUPT;
    if (replica_count > 0U && replica_count <= VTOR_MAX_DATA_REPLICAS)
    {
        /* The writer's descent: it sees the row's current record without
         * reading its value. */
        st = vtor_betree_descend_(txn, root, replica_count, owner_id, key, klen, &path, NULL, 0U, NULL);
    }
    if (st != VTOR_OK)
    {
        return finding == NULL ? VTOR_OK : st;
    }
    if (path.prev_type != (uint8_t)VTOR_REC_LEAF_INSERT && path.prev_type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    if (finding == NULL)
    {
        return VTOR_OK;
    }
    if (path.prev_type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
    {
        return VTOR_ERR_NOT_FOUND;
    }
    st = vtor_repair_walk_chain_broken_(db, path.prev_ovf_ref, replica_count, owner_id, &loops);
    if (st != VTOR_OK)
    {
        return st;
    }
    return loops ? VTOR_OK : VTOR_ERR_NOT_FOUND;
}

/* Reports a loss the walk found itself (the cut that follows reports it
 * again once committed), or a queued row once its delete committed. */
static void vtor_repair_walk_report_(vtor_db_t *db, vtor_table_id_t table_id, uint64_t block_id)
{
    if (!db->in_corruption_fn_)
    {
        vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, table_id, block_id, 0U);
    }
}

/* Whether the walk's path down to level levels - 1 still leads there
 * through live committed pivots. The walk gives the writer lock up between
 * steps, so a commit may have split a node of the path since it was taken:
 * a node's bounds read from the parent's newer pivots would then call its
 * keys misplaced, and an older record of a replaced leaf would be judged as
 * the row's current version. A finding counts only on a path still current;
 * the root itself is checked at the start of every step. A stale path
 * starts the table again. */
static vtor_status_t vtor_repair_walk_path_stale_(vtor_db_t *db, uint32_t levels, uint8_t replica_count,
                                                  uint16_t owner_id, bool *out_stale)
{
    uint32_t level;
    *out_stale = false;
    for (level = 0U; level + 1U < levels && level + 1U < VTOR_BETREE_MAX_DEPTH; level++)
    {
        bool ok = false;
        vtor_status_t st = vtor_drop_pivot_leads_to_(db, &db->repair_walk_path[level], replica_count, owner_id,
                                                     db->repair_walk_taken_pivot_idx[level],
                                                     db->repair_walk_path[level + 1U].replicas[0], &ok);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!ok)
        {
            *out_stale = true;
            vtor_repair_walk_restart_(db);
            return VTOR_OK;
        }
    }
    return VTOR_OK;
}

/* Replaces the child at path level `level` (1 or deeper) in its parent, or,
 * with level equal to the depth, the child of the top node's taken pivot
 * (vtor_replace_child_): cut out, or with mended given, pointed at through
 * its mended reference. After that the walk starts the table again; after a
 * change that committed nothing (the path changed, no free block, a read
 * error) it goes on with the next table, and the next pass looks again: a
 * change that keeps failing never holds the walk in one table. */
static vtor_status_t vtor_repair_walk_replace_(vtor_db_t *db, uint32_t level, const vtor_block_ref_t *child,
                                               const vtor_block_ref_t *mended, uint16_t root_off, vtor_table_id_t ti,
                                               uint8_t replica_count, uint16_t owner_id, bool child_is_dead,
                                               bool *out_lock_held)
{
    vtor_block_ref_t path[VTOR_BETREE_MAX_DEPTH];
    uint32_t taken[VTOR_BETREE_MAX_DEPTH];
    vtor_block_ref_t orig = *child;
    vtor_block_ref_t fixed = mended != NULL ? *mended : *child;
    vtor_status_t st;
    /* The change gives the lock up: the position is copied out first. */
    memcpy(path, db->repair_walk_path, sizeof(path));
    memcpy(taken, db->repair_walk_taken_pivot_idx, sizeof(taken));
    vtor_repair_walk_restart_(db);
    st = vtor_replace_child_(db, path, taken, level, &orig, orig.replicas[0], root_off, ti, replica_count, owner_id,
                             child_is_dead, mended != NULL ? &fixed : NULL, out_lock_held);
    if (st != VTOR_OK)
    {
        vtor_repair_walk_next_table_(db);
    }
    return st;
}

/* Cuts the child at path level `level` out (vtor_repair_walk_replace_). */
static vtor_status_t vtor_repair_walk_cut_(vtor_db_t *db, uint32_t level, const vtor_block_ref_t *child,
                                           uint16_t root_off, vtor_table_id_t ti, uint8_t replica_count,
                                           uint16_t owner_id, bool child_is_dead, bool *out_lock_held)
{
    return vtor_repair_walk_replace_(db, level, child, NULL, root_off, ti, replica_count, owner_id, child_is_dead,
                                     out_lock_held);
}

/* Rewrites the reference of pivot p of the top node, whose child reads
 * through its mended reference (see vtor_replace_child_). */
static vtor_status_t vtor_repair_walk_mend_(vtor_db_t *db, uint32_t top, uint32_t p, const vtor_block_ref_t *child,
                                            const vtor_block_ref_t *mended, uint16_t root_off, vtor_table_id_t ti,
                                            uint8_t replica_count, uint16_t owner_id, bool *out_lock_held)
{
    bool stale = false;
    vtor_status_t st = vtor_repair_walk_path_stale_(db, top + 1U, replica_count, owner_id, &stale);
    if (st != VTOR_OK || stale)
    {
        return st;
    }
    db->repair_walk_taken_pivot_idx[top] = p;
    return vtor_repair_walk_replace_(db, top + 1U, child, mended, root_off, ti, replica_count, owner_id, false,
                                     out_lock_held);
}

/* A node the walk found lost, at path level `level`, once its path down to
 * level levels - 1 is found current (vtor_repair_walk_path_stale_):
 * reported and cut out (vtor_repair_walk_cut_). *out_moved tells whether
 * the walk's position moved (a stale path starts the table again, a cut
 * too); false with the failed check's status. */
static vtor_status_t vtor_repair_walk_cut_lost_(vtor_db_t *db, uint32_t levels, uint32_t level,
                                                const vtor_block_ref_t *node, uint16_t root_off, vtor_table_id_t ti,
                                                uint8_t replica_count, uint16_t owner_id, bool *out_moved,
                                                bool *out_lock_held)
{
    vtor_block_ref_t cut = *node;
    vtor_status_t st = vtor_repair_walk_path_stale_(db, levels, replica_count, owner_id, out_moved);
    if (st != VTOR_OK || *out_moved)
    {
        return st;
    }
    *out_moved = true;
    vtor_repair_walk_report_(db, ti, cut.replicas[0]);
    return vtor_repair_walk_cut_(db, level, &cut, root_off, ti, replica_count, owner_id, false, out_lock_held);
}

/* Ends a leaf step at record i when its path check did not pass: a failed
 * check resumes at that record, a stale path has started the table again. */
static vtor_status_t vtor_repair_walk_leaf_stop_(vtor_db_t *db, uint32_t i, bool stale, bool *out_cut,
                                                 vtor_status_t st)
{
    if (!stale)
    {
        db->repair_walk_leaf_record_idx = (uint16_t)i;
    }
    *out_cut = stale;
    return st;
}

/* Checks up to VTOR_RECOVER_BLOCK_GROUPS_PER_CALL records of the leaf on top
 * of the path, from repair_walk_leaf_record_idx: committed row keys must lie
 * in the leaf's range (else the leaf is cut off), and the chain of a row's
 * current overflow value must read back (else the row is queued for
 * deletion). *out_done is false when the check stopped early, with the
 * position kept for the next step. */
static vtor_status_t vtor_repair_walk_leaf_(vtor_db_t *db, uint32_t count, uint16_t root_off, vtor_table_id_t ti,
                                            uint8_t replica_count, uint16_t owner_id, bool *out_done,
                                            bool *out_cut, bool *out_lock_held)
{
    const vtor_block_ref_t *leaf = &db->repair_walk_path[db->repair_walk_depth - 1U];
    uint8_t low[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t high[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t low_klen = VTOR_REPAIR_NO_BOUND;
    uint8_t high_klen = VTOR_REPAIR_NO_BOUND;
    uint32_t i = db->repair_walk_leaf_record_idx;
    uint32_t end = i + VTOR_RECOVER_BLOCK_GROUPS_PER_CALL;
    vtor_status_t st;
    *out_done = true;
    *out_cut = false;
    if (end > count)
    {
        end = count;
    }
    st = vtor_repair_walk_node_bounds_(db, replica_count, owner_id, low, &low_klen, high, &high_klen);
    if (st != VTOR_OK)
    {
        return st;
    }
    for (; i < end; i++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        uint8_t ovf_ref[VTOR_OVF_REF_BYTES_MAX];
        bool committed = false;
        vtor_rcache_status_t cs;
        if (db->repair_pending_delete_count_ >= VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE)
        {
            /* The queue filled: the rest of the leaf goes unchecked. */
            return VTOR_OK;
        }
        cs = vtor_cache_read_leaf_kv(&db->rcache, leaf, replica_count, owner_id, i, &type, &seq, key, &klen, NULL, 0U,
                                     &vlen, ovf_ref);
        if (vtor_repair_cache_busy_(cs))
        {
            /* Resumes at this record: nothing before it is queued twice. */
            db->repair_walk_leaf_record_idx = (uint16_t)i;
            return VTOR_ERR_BUSY;
        }
        if (cs != VTOR_CACHE_OK
            || (type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF) || klen == 0U)
        {
            continue;
        }
        st = vtor_repair_walk_committed_(db, leaf, replica_count, owner_id, seq, &committed);
        if (st != VTOR_OK)
        {
            db->repair_walk_leaf_record_idx = (uint16_t)i;
            return st;
        }
        if (!committed)
        {
            continue;
        }
        if (vtor_repair_walk_out_of_range_(key, klen, low, low_klen, high, high_klen))
        {
            st = vtor_repair_walk_cut_lost_(db, (uint32_t)db->repair_walk_depth,
                                            (uint32_t)db->repair_walk_depth - 1U, leaf, root_off, ti, replica_count,
                                            owner_id, out_cut, out_lock_held);
            if (!*out_cut)
            {
                /* The path check failed: the step resumes at this record. */
                db->repair_walk_leaf_record_idx = (uint16_t)i;
            }
            return st;
        }
        if (type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF)
        {
            bool superseded = false;
            bool loops = false;
            /* Only the winning version of a row is judged: an older value's
             * chain was released long ago and may be anything now. */
            st = vtor_in_use_superseded_(db, leaf, replica_count, owner_id, i, count, key, klen, true, &superseded);
            if (st == VTOR_OK && !superseded)
            {
                st = vtor_repair_walk_chain_broken_(db, ovf_ref, replica_count, owner_id, &loops);
            }
            if (st == VTOR_ERR_BUSY)
            {
                db->repair_walk_leaf_record_idx = (uint16_t)i;
                return st;
            }
            if (st != VTOR_OK)
            {
                /* Which version wins cannot be told now: the row waits for a
                 * later pass. */
                continue;
            }
            if (loops)
            {
                vtor_repair_pending_delete_t *e =
                    &db->repair_pending_delete_queue_[db->repair_pending_delete_count_];
                bool stale = false;
                st = vtor_repair_walk_path_stale_(db, (uint32_t)db->repair_walk_depth, replica_count, owner_id,
                                                  &stale);
                if (st != VTOR_OK || stale)
                {
                    return vtor_repair_walk_leaf_stop_(db, i, stale, out_cut, st);
                }
                /* Reported once the delete has committed: a writer may
                 * replace the row before the delete runs. */
                e->table_id = ti;
                e->klen = klen <= VTOR_BETREE_MAX_PIVOT_BYTES ? klen : (uint8_t)VTOR_BETREE_MAX_PIVOT_BYTES;
                memcpy(e->key, key, e->klen);
                e->block_id = leaf->replicas[0];
                db->repair_pending_delete_count_++;
            }
        }
    }
    if (i < count && db->repair_pending_delete_count_ < VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        db->repair_walk_leaf_record_idx = (uint16_t)i;
        *out_done = false;
    }
    return VTOR_OK;
}

/* Examines the next pivot of the internal node on top of the path: a
 * committed, live pivot is range-checked and its child checked for a cycle,
 * death and depth before the walk goes down to it. */
static vtor_status_t vtor_repair_walk_pivot_(vtor_db_t *db, uint32_t count, uint16_t root_off, vtor_table_id_t ti,
                                             uint8_t replica_count, uint16_t owner_id, bool *out_lock_held)
{
    vtor_repair_pivot_t pv;
    uint32_t top = (uint32_t)db->repair_walk_depth - 1U;
    const vtor_block_ref_t *node = &db->repair_walk_path[top];
    uint8_t *buf = db->betree_work_buf_[VTOR_BETREE_ROW_RECORD];
    uint32_t p = db->repair_walk_next_pivot_idx[top];
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t low[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t high[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t low_klen = VTOR_REPAIR_NO_BOUND;
    uint8_t high_klen = VTOR_REPAIR_NO_BOUND;
    vtor_block_ref_t child;
    vtor_block_ref_t mended;
    bool committed = false;
    bool live = false;
    bool dead = false;
    bool moved = false;
    uint32_t level;
    vtor_status_t st;
    /* The pivot counts as examined whatever follows. */
    db->repair_walk_next_pivot_idx[top] = p + 1U;
    st = vtor_repair_read_pivot_(db, node, replica_count, owner_id, p, buf, &pv);
    if (st != VTOR_OK || !pv.pivot)
    {
        return st;
    }
    /* The buffer is reused below: the key and the child go out of it. */
    if (pv.klen > 0U)
    {
        memcpy(key, pv.key, pv.klen);
    }
    vtor_block_ref_unpack(pv.fat, replica_count, &child);
    st = vtor_repair_walk_committed_(db, node, replica_count, owner_id, pv.seq, &committed);
    if (st != VTOR_OK || !committed)
    {
        return st;
    }
    st = vtor_betree_pivot_is_live_(db, node, replica_count, owner_id, db->superblock.commit_seq, p, count, key,
                                    pv.klen, &live);
    if (st != VTOR_OK || !live)
    {
        return st;
    }
    st = vtor_repair_walk_node_bounds_(db, replica_count, owner_id, low, &low_klen, high, &high_klen);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (vtor_repair_walk_out_of_range_(key, pv.klen, low, low_klen, high, high_klen))
    {
        return vtor_repair_walk_cut_lost_(db, top + 1U, top, node, root_off, ti, replica_count, owner_id, &moved,
                                          out_lock_held);
    }
    mended = child;
    if (vtor_rd_ref_mend_(&mended, replica_count))
    {
        /* Read from its valid replica, a child whose reference lost its
         * first id keeps its rows: copied, and the reference rewritten. */
        st = vtor_node_is_dead_(db, &mended, replica_count, owner_id, &dead);
        if (st != VTOR_OK)
        {
            return st;
        }
        if (!dead)
        {
            return vtor_repair_walk_mend_(db, top, p, &child, &mended, root_off, ti, replica_count, owner_id,
                                          out_lock_held);
        }
    }
    for (level = 0U; level <= top; level++)
    {
        if (db->repair_walk_path[level].replicas[0] == child.replicas[0])
        {
            /* The path check reads no taken pivot at the top. */
            db->repair_walk_taken_pivot_idx[top] = p;
            return vtor_repair_walk_cut_lost_(db, top + 1U, top + 1U, &child, root_off, ti, replica_count, owner_id,
                                              &moved, out_lock_held);
        }
    }
    /* Dead only when every replica was read and none holds the node: a read
     * error or a busy cache leaves the child for a later pass. */
    st = vtor_node_is_dead_(db, &child, replica_count, owner_id, &dead);
    if (st != VTOR_OK)
    {
        return st;
    }
    if (dead)
    {
        db->repair_walk_taken_pivot_idx[top] = p;
        return vtor_repair_walk_cut_(db, top + 1U, &child, root_off, ti, replica_count, owner_id, true,
                                     out_lock_held);
    }
    if (db->repair_walk_depth >= VTOR_BETREE_MAX_DEPTH)
    {
        db->repair_walk_taken_pivot_idx[top] = p;
        return vtor_repair_walk_cut_(db, top + 1U, &child, root_off, ti, replica_count, owner_id, false,
                                     out_lock_held);
    }
    db->repair_walk_taken_pivot_idx[top] = p;
    db->repair_walk_path[top + 1U] = child;
    db->repair_walk_next_pivot_idx[top + 1U] = 0U;
    db->repair_walk_depth++;
    db->repair_walk_leaf_record_idx = 0U;
    return VTOR_OK;
}

/* One step of the depth-first walk of every table tree: enter a table,
 * examine one pivot (and maybe go down), check up to eight leaf records, or
 * leave a finished node. Runs with the writer lock held and the writer mark
 * set; a cut runs a write transaction of its own, giving the lock up for it,
 * and *out_lock_held tells whether the lock is held on return (it can be
 * lost only where taking it is a single attempt; the caller then must not
 * release it). A busy cache gives VTOR_ERR_BUSY with the position kept; a
 * read error passes the node or pivot over and is returned. Sets the phase
 * to DONE after the last table slot. */
static vtor_status_t vtor_repair_walk_step_(vtor_db_t *db, bool *out_lock_held)
{
    vtor_table_id_t ti;
    uint8_t replica_count;
    uint16_t root_off;
    uint16_t owner_id;
    const vtor_block_ref_t *root;
    const vtor_block_ref_t *top;
    uint32_t count = 0U;
    bool internal = false;
    vtor_rcache_status_t cs;
    vtor_status_t st;
    *out_lock_held = true;
    while (db->repair_walk_table_idx < VTOR_SB_TABLE_CAPACITY
           && db->superblock.table_roots[db->repair_walk_table_idx].replicas[0] == 0U)
    {
        vtor_repair_walk_next_table_(db);
    }
    if (db->repair_walk_table_idx >= VTOR_SB_TABLE_CAPACITY)
    {
        db->repair_phase = VTOR_REPAIR_PHASE_DONE;
        return VTOR_OK;
    }
    ti = (vtor_table_id_t)db->repair_walk_table_idx;
    replica_count = vtor_sb_table_replica_count_(db->superblock.schema_version, ti);
    root_off = (uint16_t)(offsetof(vtor_superblock_t, table_roots) + (size_t)ti * sizeof(vtor_block_ref_t));
    owner_id = VTOR_OWNER_TABLE(ti);
    root = &db->superblock.table_roots[ti];
    if (replica_count == 0U || replica_count > VTOR_MAX_DATA_REPLICAS)
    {
        vtor_repair_walk_next_table_(db);
        return VTOR_OK;
    }

    if (db->repair_walk_depth == 0U)
    {
        bool dead = false;
        st = vtor_node_is_dead_(db, root, replica_count, owner_id, &dead);
        if (st == VTOR_ERR_BUSY)
        {
            return st;
        }
        if (st != VTOR_OK)
        {
            /* Cannot be checked now: the table waits for a later pass. */
            vtor_repair_walk_next_table_(db);
            return st;
        }
        if (dead)
        {
            uint64_t old_id = root->replicas[0];
            vtor_repair_walk_next_table_(db);
            return vtor_replace_dead_primary_root_(db, ti, root_off, replica_count, old_id, out_lock_held);
        }
        db->repair_walk_path[0] = *root;
        db->repair_walk_next_pivot_idx[0] = 0U;
        db->repair_walk_taken_pivot_idx[0] = 0U;
        db->repair_walk_depth = 1U;
        db->repair_walk_leaf_record_idx = 0U;
        return VTOR_OK;
    }

    /* A commit since the last step gave the table another root: walk it
     * again from there. */
    if (db->repair_walk_depth > VTOR_BETREE_MAX_DEPTH || db->repair_walk_path[0].replicas[0] != root->replicas[0]
        || db->repair_walk_path[0].tag != root->tag)
    {
        vtor_repair_walk_restart_(db);
        return VTOR_OK;
    }

    top = &db->repair_walk_path[db->repair_walk_depth - 1U];
    cs = vtor_cache_record_count(&db->rcache, top, replica_count, owner_id, &count);
    if (vtor_repair_cache_busy_(cs))
    {
        return VTOR_ERR_BUSY;
    }
    if (cs == VTOR_CACHE_ERR_IO)
    {
        /* Cannot be read now: what lies below waits for a later pass. */
        vtor_repair_walk_leave_(db);
        return VTOR_ERR_IO;
    }
    if (cs != VTOR_CACHE_OK)
    {
        count = 0U;
    }
    if (count > 0U)
    {
        uint8_t type0 = 0U;
        cs = vtor_cache_read_record(&db->rcache, top, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, NULL);
        if (vtor_repair_cache_busy_(cs))
        {
            return VTOR_ERR_BUSY;
        }
        internal = cs == VTOR_CACHE_OK && type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
    }

    if (internal && db->repair_walk_next_pivot_idx[db->repair_walk_depth - 1U] < count)
    {
        return vtor_repair_walk_pivot_(db, count, root_off, ti, replica_count, owner_id, out_lock_held);
    }

    if (!internal && count > 0U && db->repair_pending_delete_count_ < VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        bool done = true;
        bool cut = false;
        st = vtor_repair_walk_leaf_(db, count, root_off, ti, replica_count, owner_id, &done, &cut, out_lock_held);
        if (st != VTOR_OK || cut || !done)
        {
            return st;
        }
    }

    vtor_repair_walk_leave_(db);
    return VTOR_OK;
}
