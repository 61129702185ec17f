/* The repair's walk of the table trees, on the simulated device, judged by a
 * model of the rows: a key outside its leaf's range cuts that leaf off (only
 * its rows go), a pivot back to the root is dropped (no row goes), a dead
 * root becomes an empty table, a looping overflow chain condemns exactly its
 * row; a single leaf has no bounds, a long leaf is checked eight records a
 * step, a root replaced between steps restarts the table; records of a
 * rolled-back transaction, a busy cache, a full cache slot and a read error
 * never lead to anything being dropped. Then damage no replica covers
 * (every replica of a leaf, an internal node, a table root or an index node,
 * or a looping overflow chain) through whole repair passes: exactly the rows
 * stored there go, the indexes agree with their tables, the loss is
 * reported. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "../index/derived_check.h"

/* ---- The rows ------------------------------------------------------------------------ */

#define READINGS 2000U
/* A tree of three levels takes more rows. */
#define READINGS_MAX 5000U
static uint32_t n_readings = READINGS;
#define BLOBS 12U
#define SMALLS 19U

#define RD_RC ((uint8_t)VTOR_TABLE_READING_REPLICAS)
#define RD_OWNER VTOR_OWNER_TABLE_READING
#define BL_RC ((uint8_t)VTOR_TABLE_BLOB_REPLICAS)
#define BL_OWNER VTOR_OWNER_TABLE_BLOB
#define SM_RC ((uint8_t)VTOR_TABLE_SMALL_REPLICAS)
#define SM_OWNER VTOR_OWNER_TABLE_SMALL

/* Which rows the model holds; a row's content follows from its id. */
static bool rd_present[READINGS_MAX + 2U];
static bool bl_present[BLOBS + 1U];
static bool sm_present[256U];

static vtor_reading_row_t reading_of(uint32_t id)
{
    vtor_reading_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.sensor = (uint16_t)(id * 7U % 50U);
    r.value = (int32_t)(id * 13U) - 5000;
    if (id % 5U == 0U)
    {
        vtor_reading_set_null_note(&r);
    }
    else
    {
        snprintf(r.note, sizeof(r.note), "reading %u", (unsigned)id);
    }
    return r;
}

static vtor_blob_row_t blob_row;
static vtor_blob_row_t blob_got;

/* Values from a few hundred bytes (inline) to several blocks (a chain). */
static void make_blob(uint16_t id, vtor_blob_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->tag = (uint8_t)(id % 3U);
    r->data_len = 150U + (uint64_t)id * 480U;
    for (i = 0U; i < r->data_len; i++)
    {
        r->data[i] = (uint8_t)(id * 31U + i * 7U);
    }
}

static vtor_small_row_t small_of(uint8_t id)
{
    vtor_small_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.v = (int8_t)(id % 100U) - 50;
    return r;
}

typedef struct
{
    uint32_t first;
    uint32_t last;
    int table; /* 0 Reading, 1 Blob, 2 Small */
} fill_t;

static vtor_status_t fill_cb(vtor_txn_t *txn, void *user)
{
    const fill_t *f = (const fill_t *)user;
    uint32_t id;
    for (id = f->first; id <= f->last; id++)
    {
        vtor_status_t st;
        if (f->table == 0)
        {
            vtor_reading_row_t r = reading_of(id);
            st = vtor_reading_insert(txn, &r);
        }
        else if (f->table == 1)
        {
            make_blob((uint16_t)id, &blob_row);
            st = vtor_blob_insert(txn, &blob_row);
        }
        else
        {
            vtor_small_row_t r = small_of((uint8_t)id);
            st = vtor_small_insert(txn, &r);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static bool fill(int table, uint32_t first, uint32_t last)
{
    fill_t f = {first, last, table};
    uint32_t id;
    if (vtor_transaction_write(&rf_db, fill_cb, &f) != VTOR_OK)
    {
        return false;
    }
    for (id = first; id <= last; id++)
    {
        if (table == 0)
        {
            rd_present[id] = true;
        }
        else if (table == 1)
        {
            bl_present[id] = true;
        }
        else
        {
            sm_present[id] = true;
        }
    }
    return true;
}

/* The readings in a scattered order, so that leaves split at every point
 * and keep room for more; the big tree in transactions small enough that
 * the blocks their splits retire need not wait long for reuse. */
#define FILL_BATCH(n) ((n) > READINGS ? 150U : 1000U)
static vtor_status_t fill_readings_cb(vtor_txn_t *txn, void *user)
{
    const uint32_t *from = (const uint32_t *)user;
    uint32_t i;
    for (i = *from; i < *from + FILL_BATCH(n_readings) && i < n_readings; i++)
    {
        uint32_t id = (i * 7919U) % n_readings + 1U;
        vtor_reading_row_t r = reading_of(id);
        vtor_status_t st = vtor_reading_insert(txn, &r);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static bool fill_readings(void)
{
    uint32_t from;
    for (from = 0U; from < n_readings; from += FILL_BATCH(n_readings))
    {
        vtor_status_t st = vtor_transaction_write(&rf_db, fill_readings_cb, &from);
        if (st != VTOR_OK)
        {
            return false;
        }
    }
    for (from = 1U; from <= n_readings; from++)
    {
        rd_present[from] = true;
    }
    return true;
}

/* ---- Reports --------------------------------------------------------------------------- */

static unsigned losses;
static uint64_t loss_blocks[16];
static vtor_table_id_t loss_tables[16];
static unsigned rebuilt;
static uint64_t rebuilt_block;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_DERIVED_REBUILT)
    {
        rebuilt++;
        rebuilt_block = block_id;
    }

    /* Losses name their table (the repair's, and a reader's that meets the
     * damage on its way). */
    if (event == VTOR_CORRUPTION_DATA_LOSS && table_id != VTOR_TABLE_NONE)
    {
        if (losses < 16U)
        {
            loss_blocks[losses] = block_id;
            loss_tables[losses] = table_id;
        }
        losses++;
    }
}

static bool open_db(uint64_t seed)
{
    memset(rd_present, 0, sizeof(rd_present));
    memset(bl_present, 0, sizeof(bl_present));
    memset(sm_present, 0, sizeof(sm_present));
    n_readings = READINGS;
    if (!rf_open_fresh(seed))
    {
        return false;
    }
    rf_db.corruption_fn = on_corruption;
    losses = 0U;
    return true;
}

/* ---- The walk, driven as the repair drives it --------------------------------------------- */

static void walk_begin(void)
{
    rf_db.repair_phase = VTOR_REPAIR_PHASE_WALK;
    rf_db.repair_walk_table_idx = 0U;
    rf_db.repair_walk_depth = 0U;
    rf_db.repair_walk_leaf_record_idx = 0U;
}

/* One step under the writer lock. */
static vtor_status_t walk_step(void)
{
    bool held = false;
    vtor_status_t st;
    if (!VTOR_WRITE_ACQUIRE(&rf_db.writer_lock))
    {
        return VTOR_ERR_BUSY;
    }
    rf_db.active_writer_ = true;
    rf_db.writer_owner_ = VTOR_THREAD_ID();
    st = vtor_repair_walk_step_(&rf_db, &held);
    TK_CHECK(held);
    if (held)
    {
        rf_db.active_writer_ = false;
        VTOR_WRITE_RELEASE(&rf_db.writer_lock);
    }
    return st;
}

/* One step, then the queued row deletes outside the lock. */
static vtor_status_t walk_one(void)
{
    vtor_status_t st = walk_step();
    vtor_repair_drain_pending_deletes_(&rf_db);
    return st;
}

/* A whole walk; the first status other than VTOR_OK, or VTOR_OK. */
static vtor_status_t walk_pass(uint32_t *out_steps)
{
    vtor_status_t first = VTOR_OK;
    uint32_t steps = 0U;
    walk_begin();
    while (rf_db.repair_phase != VTOR_REPAIR_PHASE_DONE && steps < 200000U)
    {
        vtor_status_t st = walk_one();
        if (st != VTOR_OK && first == VTOR_OK)
        {
            first = st;
        }
        steps++;
    }
    TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_DONE);
    if (out_steps != NULL)
    {
        *out_steps = steps;
    }
    return first;
}

/* ---- What the tables hold ---------------------------------------------------------------- */

typedef struct
{
    const bool *rd_lost;
    const bool *bl_lost;
    const bool *sm_lost;
    unsigned bad;
} rows_check_t;

static void rows_bad(rows_check_t *c, const char *table, uint32_t id, vtor_status_t st)
{
    if (c->bad < 5U)
    {
        fprintf(stderr, "  %s %u: status %d\n", table, (unsigned)id, (int)st);
    }
    c->bad++;
}

static vtor_status_t rows_cb(vtor_txn_t *txn, void *user)
{
    rows_check_t *c = (rows_check_t *)user;
    uint32_t id;
    for (id = 1U; id <= n_readings + 1U; id++)
    {
        vtor_reading_row_t got;
        vtor_reading_row_t want = reading_of(id);
        vtor_status_t st = vtor_reading_get(txn, id, &got);
        bool lost = c->rd_lost != NULL && c->rd_lost[id];
        if (!rd_present[id] || lost)
        {
            if (st != VTOR_ERR_NOT_FOUND)
            {
                rows_bad(c, "reading", id, st);
            }
        }
        else if (st != VTOR_OK || got.sensor != want.sensor || got.value != want.value
                 || memcmp(got._null_bits, want._null_bits, sizeof(want._null_bits)) != 0
                 || memcmp(got.note, want.note, sizeof(want.note)) != 0)
        {
            rows_bad(c, "reading", id, st);
        }
    }
    for (id = 1U; id <= BLOBS; id++)
    {
        vtor_status_t st = vtor_blob_get(txn, (uint16_t)id, &blob_got);
        bool lost = c->bl_lost != NULL && c->bl_lost[id];
        make_blob((uint16_t)id, &blob_row);
        if (!bl_present[id] || lost)
        {
            if (st != VTOR_ERR_NOT_FOUND)
            {
                rows_bad(c, "blob", id, st);
            }
        }
        else if (st != VTOR_OK || blob_got.tag != blob_row.tag || blob_got.data_len != blob_row.data_len
                 || memcmp(blob_got.data, blob_row.data, (size_t)blob_row.data_len) != 0)
        {
            rows_bad(c, "blob", id, st);
        }
    }
    for (id = 1U; id < 256U; id++)
    {
        vtor_small_row_t got;
        vtor_small_row_t want = small_of((uint8_t)id);
        vtor_status_t st = vtor_small_get(txn, (uint8_t)id, &got);
        bool lost = c->sm_lost != NULL && c->sm_lost[id];
        if (!sm_present[id] || lost)
        {
            if (st != VTOR_ERR_NOT_FOUND)
            {
                rows_bad(c, "small", id, st);
            }
        }
        else if (st != VTOR_OK || got.v != want.v)
        {
            rows_bad(c, "small", id, st);
        }
    }
    return VTOR_OK;
}

/* Every row of the model reads back as it was, except the lost ones, which
 * are gone. */
static bool rows_are(const bool *rd_lost, const bool *bl_lost, const bool *sm_lost)
{
    rows_check_t c = {rd_lost, bl_lost, sm_lost, 0U};
    vtor_status_t st = vtor_transaction_read(&rf_db, rows_cb, &c);
    if (st != VTOR_OK || c.bad != 0U)
    {
        fprintf(stderr, "  rows: read %d, %u differ\n", (int)st, c.bad);
        return false;
    }
    return true;
}

/* ---- Tree shapes --------------------------------------------------------------------------- */

static bool is_internal(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner)
{
    uint8_t type0 = 0U;
    return vtor_cache_read_record(&rf_db.rcache, node, rc, owner, 0U, &type0, NULL, 0U, NULL, NULL) == VTOR_CACHE_OK
           && type0 == (uint8_t)VTOR_REC_INTERNAL_PIVOT;
}

static uint32_t record_count(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner)
{
    uint32_t count = 0U;
    return vtor_cache_record_count(&rf_db.rcache, node, rc, owner, &count) == VTOR_CACHE_OK ? count : 0U;
}

/* The n-th live child of an internal node in key order (the tree walk's own
 * pivot reader gives them in record order, so they are sorted here), with
 * its pivot's key and record index. */
typedef struct
{
    vtor_block_ref_t child;
    uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t klen;
    uint32_t idx;
} kid_t;

static kid_t kids[256];

static uint32_t children(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner)
{
    vtor_walk_level_t lv;
    uint32_t n = 0U;
    uint32_t i;
    memset(&lv, 0, sizeof(lv));
    lv.ref = *node;
    lv.wref = *node;
    lv.count = record_count(node, rc, owner);
    lv.internal = true;
    while (n < 256U)
    {
        bool have = false;
        kid_t k;
        if (vtor_walk_next_child_(&rf_db, &lv, rc, owner, rf_db.superblock.commit_seq, 0U, &k.child, k.key, &k.klen,
                                  &have) != VTOR_OK
            || !have)
        {
            break;
        }
        k.idx = lv.next - 1U;
        /* Insertion into key order. */
        i = n;
        while (i > 0U && vtor_betree_key_cmp_(kids[i - 1U].key, kids[i - 1U].klen, k.key, k.klen) > 0)
        {
            kids[i] = kids[i - 1U];
            i--;
        }
        kids[i] = k;
        n++;
    }
    return n;
}

/* Marks the ids of the rows a subtree holds (its committed leaf records). */
static void subtree_ids(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, bool *mark, uint32_t max_id)
{
    uint32_t count = record_count(node, rc, owner);
    uint32_t i;
    if (is_internal(node, rc, owner))
    {
        static kid_t mine[VTOR_BETREE_MAX_DEPTH][256];
        static uint32_t level = 0U;
        uint32_t n = children(node, rc, owner);
        memcpy(mine[level], kids, sizeof(kid_t) * n);
        level++;
        for (i = 0U; i < n; i++)
        {
            subtree_ids(&mine[level - 1U][i].child, rc, owner, mark, max_id);
        }
        level--;
        return;
    }
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        uint32_t id = 0U;
        uint32_t b;
        if (vtor_cache_read_leaf_kv(&rf_db.rcache, node, rc, owner, i, &type, &seq, key, &klen, NULL, 0U, &vlen, NULL)
                != VTOR_CACHE_OK
            || (type != (uint8_t)VTOR_REC_LEAF_INSERT && type != (uint8_t)VTOR_REC_LEAF_INSERT_OVF))
        {
            continue;
        }
        for (b = 0U; b < klen; b++)
        {
            id = (id << 8) | key[b]; /* the keys are big-endian unsigned */
        }
        if (id <= max_id)
        {
            mark[id] = true;
        }
    }
}

/* Two neighbouring leaves under one parent, the k-th such pair of the
 * Reading tree in key order. */
typedef struct
{
    vtor_block_ref_t parent;
    kid_t left;
    kid_t right;
} pair_t;

static pair_t pairs[512];
static uint32_t n_pairs;

static void collect_pairs(const vtor_block_ref_t *node, uint32_t depth)
{
    static kid_t mine[VTOR_BETREE_MAX_DEPTH][256];
    uint32_t n;
    uint32_t i;
    if (depth >= VTOR_BETREE_MAX_DEPTH || !is_internal(node, RD_RC, RD_OWNER))
    {
        return;
    }
    n = children(node, RD_RC, RD_OWNER);
    memcpy(mine[depth], kids, sizeof(kid_t) * n);
    for (i = 0U; i < n; i++)
    {
        if (is_internal(&mine[depth][i].child, RD_RC, RD_OWNER))
        {
            collect_pairs(&mine[depth][i].child, depth + 1U);
        }
        else if (i + 1U < n && n_pairs < 512U)
        {
            pairs[n_pairs].parent = *node;
            pairs[n_pairs].left = mine[depth][i];
            pairs[n_pairs].right = mine[depth][i + 1U];
            n_pairs++;
        }
    }
}

static bool leaf_pair(uint32_t k, vtor_block_ref_t *out_parent, kid_t *out_left, kid_t *out_right)
{
    if (k == 0U)
    {
        n_pairs = 0U;
        collect_pairs(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], 0U);
    }
    if (k >= n_pairs)
    {
        return false;
    }
    *out_parent = pairs[k].parent;
    *out_left = pairs[k].left;
    *out_right = pairs[k].right;
    return true;
}

/* ---- Records written by hand --------------------------------------------------------------- */

static vtor_writer_ctx_t raw_wc;

static bool raw_begin(void)
{
    return vtor_transaction_write_begin_(&rf_db, &raw_wc) == VTOR_OK;
}

static bool raw_append(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, uint8_t type, const uint8_t *payload,
                       uint16_t plen)
{
    vtor_rcache_status_t cs = vtor_cache_append_record(&rf_db.rcache, node, rc, owner, type, payload, plen,
                                                       rf_db.superblock.commit_seq, NULL);
    if (cs != VTOR_CACHE_OK)
    {
        return false;
    }
    vtor_touched_blocks_record_(&rf_db, node, rc, owner);
    vtor_marker_stacks_record_tree_(&rf_db, owner);
    return true;
}

static bool raw_pivot(const vtor_block_ref_t *node, const uint8_t *key, uint8_t klen, const vtor_block_ref_t *child)
{
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint16_t plen;
    (void)vtor_block_ref_pack(child, RD_RC, fat);
    plen = vtor_pack_internal_pivot(buf, sizeof(buf), key, klen, fat, RD_RC);
    return plen > 0U && raw_append(node, RD_RC, RD_OWNER, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, plen);
}

static bool raw_reading(const vtor_block_ref_t *leaf, const uint8_t *key, uint8_t klen)
{
    uint8_t buf[128];
    vtor_reading_row_t r = reading_of(1U);
    uint16_t plen = vtor_pack_leaf_insert(buf, sizeof(buf), key, klen, &r, (uint16_t)VTOR_TABLE_READING_ROW_SIZE);
    return plen > 0U && raw_append(leaf, RD_RC, RD_OWNER, (uint8_t)VTOR_REC_LEAF_INSERT, buf, plen);
}

static bool raw_end(bool commit);

/* Gives the Reading tree a copy of its root that holds only its live pivots
 * and has room for more (in program-page mode every commit leaves a node a
 * page shorter). */
static bool roomy_root(void)
{
    vtor_block_ref_t old_root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
    vtor_block_ref_t root;
    uint32_t n = children(&old_root, RD_RC, RD_OWNER);
    uint32_t i;
    if (n == 0U || !raw_begin())
    {
        return false;
    }
    if (vtor_alloc_block_ref(&rf_db, RD_RC, &root) != VTOR_OK)
    {
        return false;
    }
    root.tag = rf_db.superblock.commit_seq;
    if (vtor_cache_init_block(&rf_db.rcache, &root, RD_RC, RD_OWNER) != VTOR_CACHE_OK)
    {
        return false;
    }
    for (i = 0U; i < n; i++)
    {
        if (!raw_pivot(&root, kids[i].key, kids[i].klen, &kids[i].child))
        {
            return false;
        }
    }
    rf_db.superblock.table_roots[VTOR_TABLE_READING_ID] = root;
    vtor_marker_stacks_root_replaced_(&rf_db, old_root.replicas[0], root.replicas[0]);
    (void)vtor_record_retired_ref_(&rf_db, &old_root, RD_RC);
    return raw_end(true);
}

/* Commits, or (roll back) puts the records on the device first, as a
 * transaction cut short would have left them, and rolls back. */
static bool raw_end(bool commit)
{
    if (commit)
    {
        return vtor_transaction_write_commit_(&rf_db, &raw_wc, VTOR_OK) == VTOR_OK;
    }
    (void)vtor_cache_seal_all_dirty_(&rf_db.rcache);
    (void)vtor_transaction_write_commit_(&rf_db, &raw_wc, VTOR_ERR_PARAM);
    return vtor_cache_invalidate_all(&rf_db.rcache) == VTOR_CACHE_OK;
}

/* ---- Cases ----------------------------------------------------------------------------------- */

/* A healthy database: the walk finds nothing, changes nothing, and goes over
 * every table; the empty schema finishes in one step. */
static void test_healthy_and_empty(void)
{
    vtor_superblock_t before;
    uint32_t steps = 0U;
    TK_REQUIRE(open_db(200U));
    TK_CHECK_EQ(walk_pass(&steps), VTOR_OK);
    TK_CHECK_EQ(steps, 1U);
    TK_REQUIRE(fill_readings());
    TK_REQUIRE(fill(1, 1U, BLOBS));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    before = rf_db.superblock;
    TK_CHECK_EQ(walk_pass(&steps), VTOR_OK);
    TK_CHECK(steps > 100U);
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK_MEM(rf_db.superblock.table_roots, before.table_roots, sizeof(before.table_roots));
    TK_CHECK(rows_are(NULL, NULL, NULL));
}

/* The key comparison and the bounds: a single leaf has none, a child of the
 * leftmost pivot has only a high bound, the next child both. */
static void test_bounds(void)
{
    const struct
    {
        uint8_t a[3];
        uint8_t alen;
        uint8_t b[3];
        uint8_t blen;
        int sign;
    } cmp[] = {
        {{0}, 0U, {0}, 0U, 0},          {{1}, 1U, {0}, 0U, 1},       {{1, 2}, 2U, {1, 2}, 2U, 0},
        {{1, 2}, 2U, {1, 2, 0}, 3U, -1}, {{2}, 1U, {1, 9}, 2U, 1},    {{0xFF}, 1U, {0x7F, 0xFF}, 2U, 1},
    };
    uint8_t low[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t high[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t low_len = 0U;
    uint8_t high_len = 0U;
    vtor_block_ref_t parent;
    kid_t left;
    kid_t right;
    size_t c;
    memset(&parent, 0, sizeof parent);
    memset(&left, 0, sizeof left);
    memset(&right, 0, sizeof right);
    for (c = 0U; c < sizeof cmp / sizeof cmp[0]; c++)
    {
        int got = vtor_betree_key_cmp_(cmp[c].a, cmp[c].alen, cmp[c].b, cmp[c].blen);
        TK_CHECK_EQ((got > 0) - (got < 0), cmp[c].sign);
    }
    TK_REQUIRE(open_db(210U));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    TK_REQUIRE(fill_readings());
    /* Small: one leaf, no bounds. */
    rf_db.repair_walk_depth = 1U;
    rf_db.repair_walk_path[0] = rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID];
    TK_CHECK_EQ(vtor_repair_walk_node_bounds_(&rf_db, SM_RC, SM_OWNER, low, &low_len, high, &high_len), VTOR_OK);
    TK_CHECK_EQ(low_len, 0xFF);
    TK_CHECK_EQ(high_len, 0xFF);
    /* Reading: the first two leaves under their parent. */
    TK_REQUIRE(leaf_pair(0U, &parent, &left, &right));
    TK_REQUIRE(left.klen == 0U && right.klen > 0U);
    rf_db.repair_walk_depth = 2U;
    rf_db.repair_walk_path[0] = parent;
    rf_db.repair_walk_path[1] = left.child;
    rf_db.repair_walk_taken_pivot_idx[0] = left.idx;
    TK_CHECK_EQ(vtor_repair_walk_node_bounds_(&rf_db, RD_RC, RD_OWNER, low, &low_len, high, &high_len), VTOR_OK);
    TK_CHECK_EQ(low_len, 0xFF);
    TK_CHECK_EQ(high_len, right.klen);
    TK_CHECK_MEM(high, right.key, right.klen);
    rf_db.repair_walk_path[1] = right.child;
    rf_db.repair_walk_taken_pivot_idx[0] = right.idx;
    TK_CHECK_EQ(vtor_repair_walk_node_bounds_(&rf_db, RD_RC, RD_OWNER, low, &low_len, high, &high_len), VTOR_OK);
    TK_CHECK_EQ(low_len, right.klen);
    TK_CHECK_MEM(low, right.key, right.klen);
    TK_CHECK(high_len != 0xFF);
    TK_CHECK(vtor_betree_key_cmp_(low, low_len, high, high_len) < 0);
    rf_db.repair_walk_depth = 0U;
}

/* A committed row whose key equals the pivot of the next leaf, written into
 * the left leaf: the left leaf is cut off, reported by the walk and by the
 * cut, and exactly its rows go. */
static void test_key_of_the_next_leaf_cuts_the_leaf(void)
{
    static bool lost[READINGS_MAX + 2U];
    vtor_block_ref_t parent;
    kid_t left;
    kid_t right;
    uint32_t n_lost = 0U;
    uint32_t k;
    uint32_t i;
    bool written = false;
    memset(&parent, 0, sizeof parent);
    memset(&left, 0, sizeof left);
    memset(&right, 0, sizeof right);
    TK_REQUIRE(open_db(220U));
    TK_REQUIRE(fill_readings());
    /* The first leaf with room for one more record. */
    TK_REQUIRE(raw_begin());
    for (k = 0U; !written && leaf_pair(k, &parent, &left, &right); k++)
    {
        written = raw_reading(&left.child, right.key, right.klen);
    }
    TK_REQUIRE(raw_end(true));
    TK_REQUIRE(written);
    memset(lost, 0, sizeof(lost));
    subtree_ids(&left.child, RD_RC, RD_OWNER, lost, READINGS + 1U);
    /* The row written by hand has the key of the right leaf's first row,
     * which stays. */
    lost[((uint32_t)right.key[0] << 24) | ((uint32_t)right.key[1] << 16) | ((uint32_t)right.key[2] << 8)
         | right.key[3]] = false;
    for (i = 0U; i <= READINGS + 1U; i++)
    {
        n_lost += lost[i] ? 1U : 0U;
    }
    TK_REQUIRE(n_lost > 0U && n_lost < READINGS);
    /* With no free block the cut cannot commit: the walk reports, moves on
     * and finishes its pass, and nothing is lost. */
    {
        static uint32_t in_use[VTOR_ARRAY_LEN(rf_db.in_use_bitmap)];
        const vtor_block_ref_t root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
        uint32_t steps = 0U;
        memcpy(in_use, rf_db.in_use_bitmap, sizeof(in_use));
        memset(rf_db.in_use_bitmap, 0xFF, sizeof(rf_db.in_use_bitmap));
        TK_CHECK_EQ(walk_pass(&steps), VTOR_ERR_FULL);
        memcpy(rf_db.in_use_bitmap, in_use, sizeof(in_use));
        TK_CHECK(steps < 2000U);
        TK_CHECK_EQ(losses, 1U);
        TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_READING_ID].replicas[0], root.replicas[0]);
        losses = 0U;
    }
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 2U);
    TK_CHECK_EQ_U(loss_blocks[0], left.child.replicas[0]);
    TK_CHECK_EQ_U(loss_blocks[1], left.child.replicas[0]);
    TK_CHECK_EQ(loss_tables[0], VTOR_TABLE_READING_ID);
    TK_CHECK(rows_are(lost, NULL, NULL));
    /* A second pass finds nothing more. */
    losses = 0U;
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK(rows_are(lost, NULL, NULL));
}

/* A pivot that leads back to the root (keyed above every row, so it hides
 * none): dropped, reported twice with the root's id, and no row goes. */
static void test_pivot_to_the_root_is_dropped(void)
{
    const uint8_t key[4] = {0x7F, 0x00, 0x00, 0x00};
    vtor_block_ref_t root;
    TK_REQUIRE(open_db(230U));
    TK_REQUIRE(fill_readings());
    TK_REQUIRE(roomy_root());
    TK_REQUIRE(rows_are(NULL, NULL, NULL));
    root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
    TK_REQUIRE(is_internal(&root, RD_RC, RD_OWNER));
    TK_REQUIRE(raw_begin());
    TK_REQUIRE(raw_pivot(&root, key, 4U, &root));
    TK_REQUIRE(raw_end(true));
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 2U);
    TK_CHECK_EQ_U(loss_blocks[0], root.replicas[0]);
    TK_CHECK_EQ_U(loss_blocks[1], root.replicas[0]);
    TK_CHECK(rf_db.superblock.table_roots[VTOR_TABLE_READING_ID].replicas[0] != root.replicas[0]);
    TK_CHECK(rows_are(NULL, NULL, NULL));
    losses = 0U;
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
}

/* A leaf of 20 records is checked 8, 8 and 4 records a step and left in the
 * third; a commit that replaces the root between two steps restarts the
 * table. */
static void test_long_leaf_and_a_new_root(void)
{
    uint32_t count;
    TK_REQUIRE(open_db(240U));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    count = record_count(&rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID], SM_RC, SM_OWNER);
    TK_REQUIRE(count == 20U);
    walk_begin();
    TK_REQUIRE(walk_one() == VTOR_OK); /* Reading and Blob are empty: Small entered */
    TK_CHECK_EQ(rf_db.repair_walk_table_idx, VTOR_TABLE_SMALL_ID);
    TK_CHECK_EQ(rf_db.repair_walk_depth, 1U);
    TK_CHECK_EQ(walk_one(), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_walk_leaf_record_idx, 8U);
    TK_CHECK_EQ(rf_db.repair_walk_depth, 1U);
    TK_CHECK_EQ(walk_one(), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_walk_leaf_record_idx, 16U);
    TK_CHECK_EQ(walk_one(), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_walk_leaf_record_idx, 0U);
    TK_CHECK_EQ(rf_db.repair_walk_depth, 0U);
    TK_CHECK_EQ(rf_db.repair_walk_table_idx, VTOR_TABLE_SMALL_ID + 1U);
    TK_CHECK_EQ(walk_one(), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_DONE);

    /* Half-way through the leaf, the table gets a new root. */
    walk_begin();
    TK_REQUIRE(walk_one() == VTOR_OK);
    TK_REQUIRE(walk_one() == VTOR_OK);
    TK_REQUIRE(rf_db.repair_walk_leaf_record_idx == 8U);
    {
        vtor_block_ref_t old_root = rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID];
        TK_REQUIRE(fill(2, SMALLS + 1U, 250U));
        TK_REQUIRE(rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID].replicas[0] != old_root.replicas[0]);
    }
    TK_CHECK_EQ(walk_one(), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_walk_depth, 0U);
    TK_CHECK_EQ(rf_db.repair_walk_leaf_record_idx, 0U);
    TK_CHECK_EQ(rf_db.repair_walk_table_idx, VTOR_TABLE_SMALL_ID);
    while (rf_db.repair_phase != VTOR_REPAIR_PHASE_DONE)
    {
        TK_REQUIRE(walk_one() == VTOR_OK);
    }
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK(rows_are(NULL, NULL, NULL));
}

/* A dead table root becomes an empty tree and the walk goes on with the next
 * table; the loss is reported once, by the replacement. */
static void test_dead_root_gives_an_empty_table(void)
{
    static bool bl_lost[BLOBS + 1U];
    vtor_block_ref_t root;
    TK_REQUIRE(open_db(250U));
    TK_REQUIRE(fill(1, 1U, BLOBS));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    root = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
    rf_damage_node(&root, BL_RC, RF_GARBLE);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID].replicas[0], 0U);
    TK_CHECK_EQ(losses, 1U);
    TK_CHECK_EQ_U(loss_blocks[0], root.replicas[0]);
    TK_CHECK_EQ(loss_tables[0], VTOR_TABLE_BLOB_ID);
    memset(bl_lost, 1, sizeof(bl_lost));
    TK_CHECK(rows_are(NULL, bl_lost, NULL));
}

/* The value of one row replaced by a chain whose second chunk leads back to
 * its first: that row is reported and deleted, every other row stays; a
 * chain that ends in a dead chunk is left alone, and so is a looping chain
 * when a record after it cannot be read (it may hold a later version of the
 * row, whose older chain was released long ago). */
static bool raw_chain(uint16_t id, bool loop, vtor_block_ref_t *out_second)
{
    vtor_block_ref_t a;
    vtor_block_ref_t b;
    vtor_block_ref_t zero;
    vtor_block_ref_t leaf = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
    uint8_t ref_a[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t ref_b[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t chunk[256];
    uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
    uint8_t rec[128];
    uint8_t key[2];
    uint16_t plen;
    /* Two chunks, as the chain holds. */
    uint32_t total = vtor_rd_ovf_chunk_capacity_(BL_RC) + 100U;
    memset(&zero, 0, sizeof(zero));
    memset(chunk, 0xA5, sizeof(chunk));
    if (vtor_alloc_block_ref(&rf_db, BL_RC, &a) != VTOR_OK || vtor_alloc_block_ref(&rf_db, BL_RC, &b) != VTOR_OK)
    {
        return false;
    }
    a.tag = rf_db.superblock.commit_seq;
    b.tag = rf_db.superblock.commit_seq;
    if (vtor_cache_init_block(&rf_db.rcache, &a, BL_RC, BL_OWNER) != VTOR_CACHE_OK
        || vtor_cache_init_block(&rf_db.rcache, &b, BL_RC, BL_OWNER) != VTOR_CACHE_OK)
    {
        return false;
    }
    (void)vtor_block_ref_pack(&a, BL_RC, ref_a);
    (void)vtor_block_ref_pack(loop ? &a : &zero, BL_RC, ref_b);
    plen = vtor_pack_ovf_chunk(rec, sizeof(rec), ref_b, BL_RC, chunk, 100U);
    if (plen == 0U || !raw_append(&b, BL_RC, BL_OWNER, (uint8_t)VTOR_REC_OVF_CHUNK, rec, plen))
    {
        return false;
    }
    (void)vtor_block_ref_pack(&b, BL_RC, ref_b);
    plen = vtor_pack_ovf_chunk(rec, sizeof(rec), ref_b, BL_RC, chunk, 100U);
    if (plen == 0U || !raw_append(&a, BL_RC, BL_OWNER, (uint8_t)VTOR_REC_OVF_CHUNK, rec, plen))
    {
        return false;
    }
    vtor_rf_put_u32_(ovf, total);
    memcpy(ovf + 4U, ref_a, VTOR_BLOCK_REF_BYTES(BL_RC));
    key[0] = (uint8_t)(id >> 8);
    key[1] = (uint8_t)id;
    plen = vtor_pack_leaf_insert_ovf(rec, sizeof(rec), key, 2U, ovf, BL_RC);
    *out_second = b;
    return plen > 0U && raw_append(&leaf, BL_RC, BL_OWNER, (uint8_t)VTOR_REC_LEAF_INSERT_OVF, rec, plen);
}

/* A writer's new value for a row, as an update stores it (the update itself
 * refuses a row whose value it cannot read). */
static vtor_status_t put_blob_cb(vtor_txn_t *txn, void *user)
{
    static uint8_t packed[sizeof(vtor_blob_row_t)];
    const vtor_blob_row_t *r = (const vtor_blob_row_t *)user;
    uint16_t enc = VTOR_KEY_ENC_U16(r->id);
    vtor_block_ref_t *root = &txn->db->superblock.table_roots[VTOR_TABLE_BLOB_ID];
    uint32_t len = vtor_blob_pack_row_(r, packed);
    return vtor_betree_insert_msg(txn, root, VTOR_MSG_INSERT, &enc, (uint32_t)sizeof(enc), packed, len, root, BL_RC,
                                  BL_OWNER);
}

static void test_looping_chain_condemns_its_row(void)
{
    static bool bl_lost[BLOBS + 1U];
    vtor_block_ref_t second;
    vtor_block_ref_t leaf;
    TK_REQUIRE(open_db(260U));
    TK_REQUIRE(fill(1, 1U, BLOBS));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    leaf = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
    TK_REQUIRE(!is_internal(&leaf, BL_RC, BL_OWNER));
    TK_REQUIRE(raw_begin());
    TK_REQUIRE(raw_chain(7U, true, &second));
    TK_REQUIRE(raw_end(true));
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 1U);
    TK_CHECK_EQ_U(loss_blocks[0], leaf.replicas[0]);
    /* Once: neither the delete nor the retirement of the chain reports it
     * again. */
    TK_CHECK_EQ(rf_data_loss, 1U);
    memset(bl_lost, 0, sizeof(bl_lost));
    bl_lost[7] = true;
    TK_CHECK(rows_are(NULL, bl_lost, NULL));

    /* The walk queued the row, then a writer gave it a sound value before
     * the delete ran: the delete sees the row changed in its own
     * transaction and leaves it, and no loss is reported for it. A row
     * that still loops goes. */
    {
        static const struct
        {
            const char *name;
            bool replaced;
        } cases[] = {{"replaced before the delete", true}, {"still looping", false}};
        size_t c;
        for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
        {
            unsigned before = tk_case_failures();
            unsigned reports;
            TK_REQUIRE(open_db(263U + c));
            TK_REQUIRE(fill(1, 1U, BLOBS));
            TK_REQUIRE(raw_begin());
            TK_REQUIRE(raw_chain(7U, true, &second));
            TK_REQUIRE(raw_end(true));
            walk_begin();
            while (rf_db.repair_pending_delete_count_ == 0U && rf_db.repair_phase != VTOR_REPAIR_PHASE_DONE)
            {
                TK_REQUIRE(walk_step() == VTOR_OK);
            }
            TK_REQUIRE(rf_db.repair_pending_delete_count_ == 1U);
            if (cases[c].replaced)
            {
                make_blob(7U, &blob_row);
                TK_REQUIRE(vtor_transaction_write(&rf_db, put_blob_cb, &blob_row) == VTOR_OK);
            }
            reports = rf_data_loss;
            losses = 0U;
            vtor_repair_drain_pending_deletes_(&rf_db);
            TK_CHECK_EQ_U(rf_db.repair_pending_delete_count_, 0U);
            TK_CHECK(rf_db.repair_delete_finding_ == NULL);
            TK_CHECK_EQ(rf_data_loss, reports + (cases[c].replaced ? 0U : 1U));
            TK_CHECK_EQ(losses, cases[c].replaced ? 0U : 1U);
            memset(bl_lost, 0, sizeof(bl_lost));
            bl_lost[7] = !cases[c].replaced;
            TK_CHECK(rows_are(NULL, bl_lost, NULL));
            /* The rest of the pass finds nothing more. */
            losses = 0U;
            TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
            TK_CHECK_EQ(losses, 0U);
            TK_CHECK(rows_are(NULL, bl_lost, NULL));
            if (tk_case_failures() != before)
            {
                TK_FAIL("case %s", cases[c].name);
                return;
            }
        }
    }

    /* A chain cut short by a chunk that cannot be read: the row would
     * answer VTOR_ERR_CORRUPT to every read, so it goes too, reported once;
     * while the chunk only fails to read (an I/O error), nothing is judged. */
    TK_REQUIRE(open_db(261U));
    TK_REQUIRE(fill(1, 1U, BLOBS));
    TK_REQUIRE(raw_begin());
    TK_REQUIRE(raw_chain(4U, false, &second));
    TK_REQUIRE(raw_end(true));
    rf_damage_node(&second, BL_RC, RF_UNREADABLE);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
    rf_heal_reads();
    rf_damage_node(&second, BL_RC, RF_GARBLE);
    TK_CHECK_EQ(vtor_blob_get_auto(&rf_db, 4U, &blob_got), VTOR_ERR_CORRUPT);
    /* The reader's own report of the damage is not the repair's. */
    rf_data_loss = 0U;
    losses = 0U;
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 1U);
    TK_CHECK_EQ(rf_data_loss, 1U);
    TK_CHECK_EQ(vtor_blob_get_auto(&rf_db, 4U, &blob_got), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_blob_get_auto(&rf_db, 5U, &blob_got), VTOR_OK);

    TK_REQUIRE(open_db(262U));
    TK_REQUIRE(fill(1, 1U, BLOBS));
    leaf = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
    TK_REQUIRE(raw_begin());
    TK_REQUIRE(raw_chain(7U, true, &second));
    {
        /* A delete whose key length names more bytes than it holds. */
        static const uint8_t bad_delete[3] = {5U, 0U, 7U};
        TK_REQUIRE(raw_append(&leaf, BL_RC, BL_OWNER, (uint8_t)VTOR_REC_LEAF_DELETE, bad_delete, sizeof bad_delete));
    }
    TK_REQUIRE(raw_end(true));
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
}

/* Records a rolled-back transaction left in the nodes: a root pivot back to
 * the root, keyed inside a leaf's range, and a row outside that leaf's
 * range. Followed, used as a bound or judged, each would cut something; the
 * walk passes them over. */
static void test_rolled_back_records_are_ignored(void)
{
    vtor_block_ref_t parent;
    kid_t left;
    kid_t right;
    uint32_t parent_before = 0U;
    uint32_t leaf_before = 0U;
    uint8_t mid[4];
    vtor_block_ref_t root;
    static bool in_left[READINGS_MAX + 2U];
    uint32_t id;
    uint32_t k;
    bool written = false;
    TK_REQUIRE(open_db(270U));
    TK_REQUIRE(fill_readings());
    TK_REQUIRE(roomy_root());
    root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
    TK_REQUIRE(raw_begin());
    for (k = 0U; !written && leaf_pair(k, &parent, &left, &right); k++)
    {
        uint32_t n = 0U;
        uint32_t mid_id = 0U;
        /* A key inside the left leaf's range, with rows of the leaf above it. */
        memset(in_left, 0, sizeof(in_left));
        subtree_ids(&left.child, RD_RC, RD_OWNER, in_left, READINGS_MAX + 1U);
        for (id = 0U; id <= READINGS + 1U; id++)
        {
            if (in_left[id] && ++n == 4U)
            {
                mid_id = id;
            }
        }
        if (n < 8U)
        {
            continue;
        }
        mid[0] = (uint8_t)(mid_id >> 24);
        mid[1] = (uint8_t)(mid_id >> 16);
        mid[2] = (uint8_t)(mid_id >> 8);
        mid[3] = (uint8_t)mid_id;
        parent_before = record_count(&root, RD_RC, RD_OWNER);
        leaf_before = record_count(&left.child, RD_RC, RD_OWNER);
        written = raw_reading(&left.child, right.key, right.klen);
    }
    TK_REQUIRE(written);
    TK_REQUIRE(raw_pivot(&root, mid, 4U, &root));
    TK_REQUIRE(raw_end(false));
    /* They are on the device, and later commits pass their sequence. */
    TK_REQUIRE(record_count(&root, RD_RC, RD_OWNER) > parent_before);
    TK_REQUIRE(record_count(&left.child, RD_RC, RD_OWNER) > leaf_before);
    TK_REQUIRE(fill(2, 1U, 3U));
    TK_REQUIRE(rf_db.superblock.table_roots[VTOR_TABLE_READING_ID].replicas[0] == root.replicas[0]);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], &root, sizeof(root));
    TK_CHECK(rows_are(NULL, NULL, NULL));
}

/* A dead leaf under a busy cache, behind a full cache slot or a read error:
 * nothing is dropped while it cannot be checked; once it can, exactly its
 * rows go. */
static void test_busy_and_read_errors_drop_nothing(void)
{
    static bool lost[READINGS_MAX + 2U];
    vtor_block_ref_t parent;
    kid_t left;
    kid_t right;
    vtor_block_ref_t root;
    uint32_t steps = 0U;
    vtor_status_t st;
    TK_REQUIRE(open_db(280U));
    TK_REQUIRE(fill_readings());
    TK_REQUIRE(fill(1, 1U, 3U));
    TK_REQUIRE(fill(2, 1U, SMALLS));
    TK_REQUIRE(leaf_pair(0U, &parent, &left, &right));
    memset(lost, 0, sizeof(lost));
    subtree_ids(&right.child, RD_RC, RD_OWNER, lost, READINGS + 1U);
    root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];

    /* Every read of the leaf fails: a whole pass drops nothing. */
    rf_damage_node(&right.child, RD_RC, RF_UNREADABLE);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_ERR_IO);
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], &root, sizeof(root));
    rf_heal_reads();
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    TK_CHECK(rows_are(NULL, NULL, NULL));

    /* A root that cannot be read is not replaced. */
    rf_damage_node(&rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID], SM_RC, RF_UNREADABLE);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_ERR_IO);
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK(rf_db.superblock.table_roots[VTOR_TABLE_SMALL_ID].replicas[0] != 0U);
    rf_heal_reads();
    (void)vtor_cache_invalidate_all(&rf_db.rcache);

    /* The leaf dies; one of its copies fails one read: not dropped in that
     * pass, dropped in the next. */
    rf_damage_node(&right.child, RD_RC, RF_GARBLE);
    flashsim_fail_reads(rf_dev, (uint32_t)vtor_logical_to_physical_block(right.child.replicas[1]), 1U);
    TK_CHECK_EQ(walk_pass(NULL), VTOR_ERR_IO);
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], &root, sizeof(root));

    /* No cache slot can take the dead leaf: it cannot be checked, and a
     * pass drops nothing. */
    rf_full_block = right.child.replicas[0];
    TK_CHECK_EQ(walk_pass(NULL), VTOR_ERR_BUSY);
    rf_full_block = 0U;
    TK_CHECK_EQ(losses, 0U);
    TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], &root, sizeof(root));

    /* A busy cache at every other step: those steps do nothing at all. */
    walk_begin();
    while (rf_db.repair_phase != VTOR_REPAIR_PHASE_DONE && steps < 100000U)
    {
        uint16_t ti = rf_db.repair_walk_table_idx;
        uint8_t d = rf_db.repair_walk_depth;
        uint16_t li = rf_db.repair_walk_leaf_record_idx;
        unsigned before = losses;
        TK_REQUIRE(VTOR_RCACHE_LOCK_ACQUIRE(&rf_db.rcache));
        st = walk_one();
        VTOR_RCACHE_LOCK_RELEASE(&rf_db.rcache);
        if (d > 0U || ti < VTOR_SB_TABLE_CAPACITY)
        {
            TK_CHECK_EQ(st, VTOR_ERR_BUSY);
        }
        TK_CHECK_EQ(rf_db.repair_walk_table_idx, ti);
        TK_CHECK_EQ(rf_db.repair_walk_depth, d);
        TK_CHECK_EQ(rf_db.repair_walk_leaf_record_idx, li);
        TK_CHECK_EQ(losses, before);
        TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_READING_ID], &root, sizeof(root));
        if (tk_case_failures() != 0U)
        {
            return;
        }
        st = walk_one();
        TK_CHECK(st == VTOR_OK);
        if (rf_db.superblock.table_roots[VTOR_TABLE_READING_ID].replicas[0] != root.replicas[0])
        {
            root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
        }
        steps++;
    }
    TK_CHECK_EQ(losses, 1U);
    TK_CHECK_EQ_U(loss_blocks[0], right.child.replicas[0]);
    TK_CHECK(rows_are(lost, NULL, NULL));
}

/* ---- Damage no replica covers: whole repair passes ------------------------------------------ */

DC_DEFINE_SCAN(wt_scan_reading, reading)
DC_DEFINE_SCAN(wt_scan_blob, blob)
#define WT_COL(t, m, k, n, bit) {k, offsetof(vtor_##t##_row_t, m), n, bit}
static const dc_col_t c_reading_sensor[] = {WT_COL(reading, sensor, DC_U16, 1, -1)};
static const dc_tree_t t_reading[] = {{"BySensor", false, false, VTOR_IDX_READING_BYSENSOR, c_reading_sensor, 1}};
static const dc_col_t c_blob_tag[] = {WT_COL(blob, tag, DC_U8, 1, -1)};
static const dc_tree_t t_blob[] = {{"ByTag", false, false, VTOR_IDX_BLOB_BYTAG, c_blob_tag, 1}};
static const dc_table_t wt_tables[] = {
    {"Reading", sizeof(vtor_reading_row_t), offsetof(vtor_reading_row_t, _null_bits),
     WT_COL(reading, id, DC_U32, 1, -1), VTOR_TABLE_READING_REPLICAS, wt_scan_reading, t_reading, 1},
    {"Blob", sizeof(vtor_blob_row_t), offsetof(vtor_blob_row_t, _null_bits), WT_COL(blob, id, DC_U16, 1, -1),
     VTOR_TABLE_BLOB_REPLICAS, wt_scan_blob, t_blob, 1},
};

static vtor_status_t indexes_cb(vtor_txn_t *txn, void *user)
{
    *(int *)user = dc_check(txn, wt_tables, 2);
    return VTOR_OK;
}

/* Every index holds exactly what its table implies. */
static bool indexes_agree(void)
{
    int bad = -1;
    return vtor_transaction_read(&rf_db, indexes_cb, &bad) == VTOR_OK && bad == 0;
}

/* One whole repair pass. */
static vtor_status_t full_pass(void)
{
    return vtor_repair_full(&rf_db);
}

/* The first live child of an internal node in key order that is internal
 * itself, or NULL. */
static const kid_t *internal_child(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner)
{
    uint32_t n = children(node, rc, owner);
    uint32_t i;
    for (i = 1U; i < n; i++)
    {
        if (is_internal(&kids[i].child, rc, owner))
        {
            return &kids[i];
        }
    }
    return NULL;
}

typedef enum
{
    DMG_LEAF,
    DMG_INTERNAL,
    DMG_TABLE_ROOT,
    DMG_INDEX_NODE,
    DMG_LOOPING_CHAIN
} damage_t;

/* Every replica of one node destroyed, or one row's chain looping: a full
 * pass loses exactly the rows that were stored there, every other row stays
 * readable, the indexes agree with their tables afterwards, and the loss is
 * reported; a second pass and a restart change nothing. */
static void test_damage_no_replica_covers(void)
{
    const struct
    {
        const char *name;
        damage_t what;
    } cases[] = {
        {"every replica of a leaf", DMG_LEAF},
        {"every replica of an internal node", DMG_INTERNAL},
        {"every replica of a table root", DMG_TABLE_ROOT},
        {"every replica of an index node", DMG_INDEX_NODE},
        {"a looping overflow chain", DMG_LOOPING_CHAIN},
    };
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        static bool rd_lost[READINGS_MAX + 2U];
        static bool bl_lost[BLOBS + 1U];
        vtor_block_ref_t root;
        vtor_block_ref_t victim;
        vtor_table_id_t table = VTOR_TABLE_READING_ID;
        unsigned before = tk_case_failures();
        unsigned table_losses = 0U;
        unsigned i;
        TK_REQUIRE(open_db(300U + c));
        n_readings = cases[c].what == DMG_INTERNAL ? READINGS_MAX : READINGS;
        TK_REQUIRE(fill_readings());
        TK_REQUIRE(fill(1, 1U, BLOBS));
        TK_REQUIRE(fill(2, 1U, SMALLS));
        memset(rd_lost, 0, sizeof(rd_lost));
        memset(bl_lost, 0, sizeof(bl_lost));
        root = rf_db.superblock.table_roots[VTOR_TABLE_READING_ID];
        switch (cases[c].what)
        {
        case DMG_LEAF:
        {
            kid_t l;
            kid_t r;
            TK_REQUIRE(leaf_pair(0U, &victim, &l, &r) && n_pairs > 2U);
            victim = pairs[n_pairs / 2U].right.child;
            subtree_ids(&victim, RD_RC, RD_OWNER, rd_lost, READINGS_MAX + 1U);
            rf_damage_node(&victim, RD_RC, RF_GARBLE);
            break;
        }
        case DMG_INTERNAL:
        {
            const kid_t *k = internal_child(&root, RD_RC, RD_OWNER);
            TK_REQUIRE(k != NULL);
            victim = k->child;
            subtree_ids(&victim, RD_RC, RD_OWNER, rd_lost, READINGS_MAX + 1U);
            rf_damage_node(&victim, RD_RC, RF_GARBLE);
            break;
        }
        case DMG_TABLE_ROOT:
            victim = root;
            memset(rd_lost, 1, sizeof(rd_lost));
            rf_damage_node(&victim, RD_RC, RF_GARBLE);
            break;
        case DMG_INDEX_NODE:
        {
            const vtor_block_ref_t *ir = &rf_db.superblock.index_roots[VTOR_IDX_READING_BYSENSOR];
            victim = *ir;
            if (is_internal(ir, RD_RC, VTOR_OWNER_INDEX(VTOR_IDX_READING_BYSENSOR))
                && children(ir, RD_RC, VTOR_OWNER_INDEX(VTOR_IDX_READING_BYSENSOR)) > 1U)
            {
                victim = kids[1].child;
            }
            rf_damage_node(&victim, RD_RC, RF_GARBLE);
            break;
        }
        case DMG_LOOPING_CHAIN:
        {
            vtor_block_ref_t second;
            table = VTOR_TABLE_BLOB_ID;
            victim = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
            TK_REQUIRE(raw_begin());
            TK_REQUIRE(raw_chain(7U, true, &second));
            TK_REQUIRE(raw_end(true));
            bl_lost[7] = true;
            break;
        }
        }
        losses = 0U;
        rebuilt = 0U;
        TK_CHECK_EQ(full_pass(), VTOR_OK);
        TK_CHECK(rows_are(rd_lost, bl_lost, NULL));
        TK_CHECK(indexes_agree());
        for (i = 0U; i < losses && i < 16U; i++)
        {
            table_losses += loss_tables[i] == table ? 1U : 0U;
        }
        if (cases[c].what == DMG_INDEX_NODE)
        {
            /* The index is rebuilt from its table, which is reported: no
             * row is lost. */
            TK_CHECK_EQ(losses, 0U);
            TK_CHECK_EQ(rebuilt, 1U);
            TK_CHECK_EQ_U(rebuilt_block, victim.replicas[0]);
        }
        else
        {
            TK_CHECK(table_losses > 0U);
            TK_CHECK_EQ(table_losses, losses);
        }
        /* Nothing more to find (healthy trees are rebuilt without a
         * report); a restart sees the same. */
        losses = 0U;
        rebuilt = 0U;
        TK_CHECK_EQ(full_pass(), VTOR_OK);
        TK_CHECK_EQ(losses, 0U);
        TK_CHECK_EQ(rebuilt, 0U);
        TK_CHECK(rows_are(rd_lost, bl_lost, NULL));
        TK_REQUIRE(rf_reopen() == VTOR_OK);
        TK_CHECK(rows_are(rd_lost, bl_lost, NULL));
        TK_CHECK(indexes_agree());
        n_readings = READINGS;
        if (tk_case_failures() != before)
        {
            TK_FAIL("case: %s", cases[c].name);
            return;
        }
    }
}

/* A read that fails, once on every block or always on one copy of a dead
 * leaf, and a busy cache: a full pass drops nothing it could not read; once
 * the leaf reads as dead, exactly its rows go. */
static void test_transient_failures_drop_nothing(void)
{
    static bool rd_lost[READINGS_MAX + 2U];
    vtor_block_ref_t leaf;
    uint32_t b;
    vtor_status_t st;
    TK_REQUIRE(open_db(320U));
    TK_REQUIRE(fill_readings());
    TK_REQUIRE(fill(1, 1U, BLOBS));
    TK_REQUIRE(fill(2, 1U, SMALLS));

    /* Every block fails its next read once: nothing is lost. */
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    for (b = 0U; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        flashsim_fail_reads(rf_dev, b, 1U);
    }
    st = full_pass();
    TK_CHECK(st == VTOR_OK || st == VTOR_ERR_IO);
    TK_CHECK_EQ(losses, 0U);
    for (b = 0U; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        flashsim_fail_reads(rf_dev, b, 0U);
    }
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    TK_CHECK(rows_are(NULL, NULL, NULL));
    TK_CHECK(indexes_agree());

    /* A dead leaf with one copy that cannot be read, then a busy cache. */
    {
        kid_t l;
        kid_t r;
        TK_REQUIRE(leaf_pair(0U, &leaf, &l, &r) && n_pairs > 3U);
    }
    leaf = pairs[3].left.child;
    memset(rd_lost, 0, sizeof(rd_lost));
    subtree_ids(&leaf, RD_RC, RD_OWNER, rd_lost, READINGS_MAX + 1U);
    rf_damage_node(&leaf, RD_RC, RF_GARBLE);
    flashsim_fail_reads_always(rf_dev, (uint32_t)vtor_logical_to_physical_block(leaf.replicas[1]), true);
    st = full_pass();
    TK_CHECK(st != VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
    rf_heal_reads();
    TK_REQUIRE(VTOR_RCACHE_LOCK_ACQUIRE(&rf_db.rcache));
    st = full_pass();
    VTOR_RCACHE_LOCK_RELEASE(&rf_db.rcache);
    TK_CHECK(st != VTOR_OK);
    TK_CHECK_EQ(losses, 0U);
    /* It can be checked now. */
    TK_CHECK_EQ(full_pass(), VTOR_OK);
    TK_CHECK_EQ(losses, 1U);
    TK_CHECK_EQ_U(loss_blocks[0], leaf.replicas[0]);
    TK_CHECK(rows_are(rd_lost, NULL, NULL));
    TK_CHECK(indexes_agree());
}

TK_MAIN(TK_CASE(test_healthy_and_empty), TK_CASE(test_bounds), TK_CASE(test_key_of_the_next_leaf_cuts_the_leaf),
        TK_CASE(test_pivot_to_the_root_is_dropped), TK_CASE(test_long_leaf_and_a_new_root),
        TK_CASE(test_dead_root_gives_an_empty_table), TK_CASE(test_looping_chain_condemns_its_row),
        TK_CASE(test_rolled_back_records_are_ignored), TK_CASE(test_busy_and_read_errors_drop_nothing),
        TK_CASE(test_damage_no_replica_covers), TK_CASE(test_transient_failures_drop_nothing))
