/* A pivot that names another pivot's child (its checksum valid): the rows
 * of the child it should name are out of reach. A get of such a row and a
 * scan over them answer VTOR_ERR_CORRUPT with a report naming the table,
 * never "no such row" or a short "done"; the full repair cuts the wrong child
 * out, after which every row answers as found or absent, the scan agrees
 * with the gets, and what was lost was reported. */
#include "repair_fixture.h"
#include "vtor_indexes.c"

#define ROWS 300U
#define OWNER_RC ((uint8_t)VTOR_TABLE_OWNER_REPLICAS)

static unsigned loss_reports;
static vtor_table_id_t loss_table;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        loss_reports++;
        loss_table = table_id;
    }
}

static vtor_status_t reopen(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    return vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev, on_corruption);
}

static vtor_owner_row_t owner(uint32_t id)
{
    vtor_owner_row_t r;
    memset(&r, 0, sizeof r);
    r.id = id;
    snprintf(r.name, sizeof r.name, "p%u", (unsigned)id);
    r.score = (int32_t)id;
    return r;
}

/* Child `which` of the root in pivot order (0: the leftmost), with its
 * pivot key. */
static bool root_child(uint32_t which, vtor_block_ref_t *out_child, uint8_t *sep, uint8_t *sep_len)
{
    vtor_walk_level_t lv;
    uint32_t count = 0U;
    uint32_t n = 0U;
    const vtor_block_ref_t *root = &rf_db.superblock.table_roots[VTOR_TABLE_OWNER_ID];
    memset(&lv, 0, sizeof(lv));
    if (vtor_cache_record_count(&rf_db.rcache, root, OWNER_RC, VTOR_OWNER_TABLE_OWNER, &count) != VTOR_CACHE_OK)
    {
        return false;
    }
    lv.ref = *root;
    lv.wref = *root;
    lv.count = count;
    lv.internal = true;
    for (;;)
    {
        bool have = false;
        if (vtor_walk_next_child_(&rf_db, &lv, OWNER_RC, VTOR_OWNER_TABLE_OWNER, rf_db.superblock.commit_seq, 0U,
                                  out_child, sep, sep_len, &have) != VTOR_OK ||
            !have)
        {
            return false;
        }
        if (n == which)
        {
            return true;
        }
        n++;
    }
}

/* Which pivot key names which child: the key of the root's child key_of,
 * naming its child names. With inside, the key is that of the middle record
 * of child names instead (a second pivot into the child's own range, so
 * both pivots name it and each gets see a leaf whose range is wrong);
 * with dead_tag, the reference carries a tag its block was never written
 * under; with null_first, its first replica id is null. */
typedef struct
{
    uint32_t key_of;
    uint32_t names;
    bool inside;
    bool dead_tag;
    bool null_first;
} cross_t;

/* The key of the middle record of a leaf. */
static bool middle_key(const vtor_block_ref_t *leaf, uint8_t *key, uint8_t *klen)
{
    uint32_t count = 0U;
    uint8_t type = 0U;
    uint64_t seq = 0U;
    uint16_t vlen = 0U;
    uint8_t ovf[VTOR_OVF_REF_BYTES_MAX];
    return vtor_cache_record_count(&rf_db.rcache, leaf, OWNER_RC, VTOR_OWNER_TABLE_OWNER, &count) == VTOR_CACHE_OK &&
           count > 2U &&
           vtor_cache_read_leaf_kv(&rf_db.rcache, leaf, OWNER_RC, VTOR_OWNER_TABLE_OWNER, count / 2U, &type, &seq, key,
                                   klen, NULL, 0U, &vlen, ovf) == VTOR_CACHE_OK &&
           *klen > 0U;
}

/* Appends, as a committed change, a pivot with the key of one child of the
 * root that names another. */
static vtor_status_t cross_pivot(vtor_txn_t *txn, void *ctx)
{
    const cross_t *cross = (const cross_t *)ctx;
    vtor_db_t *db = txn->db;
    vtor_block_ref_t first;
    vtor_block_ref_t second;
    uint8_t sep0[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep1[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t kl0 = 0U;
    uint8_t kl1 = 0U;
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint16_t plen;
    vtor_block_ref_t root = db->superblock.table_roots[VTOR_TABLE_OWNER_ID];
    if (!root_child(cross->names, &first, sep0, &kl0) || !root_child(cross->key_of, &second, sep1, &kl1) ||
        (cross->inside && !middle_key(&first, sep1, &kl1)) || kl1 == 0U)
    {
        return VTOR_ERR_CORRUPT;
    }
    if (cross->dead_tag)
    {
        first.tag += 1000U;
    }
    if (cross->null_first)
    {
        first.replicas[0] = 0U;
    }
    (void)vtor_block_ref_pack(&first, OWNER_RC, fat);
    plen = vtor_pack_internal_pivot(buf, sizeof buf, sep1, kl1, fat, OWNER_RC);
    if (plen == 0U ||
        vtor_cache_append_record(&db->rcache, &root, OWNER_RC, VTOR_OWNER_TABLE_OWNER,
                                 (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, plen, db->superblock.commit_seq,
                                 NULL) != VTOR_CACHE_OK)
    {
        return VTOR_ERR_IO;
    }
    vtor_touched_blocks_record_(db, &root, OWNER_RC, VTOR_OWNER_TABLE_OWNER);
    return VTOR_OK;
}

typedef struct
{
    uint32_t rows;
    vtor_status_t end;
    bool seen[ROWS + 1U];
} scan_result_t;

static vtor_status_t scan_all(vtor_txn_t *txn, void *ctx)
{
    scan_result_t *res = (scan_result_t *)ctx;
    vtor_owner_iter_t it;
    vtor_owner_row_t r;
    vtor_status_t st = vtor_owner_scan_open(txn, &it);
    while (st == VTOR_OK && (st = vtor_owner_scan_next(txn, &it, &r)) == VTOR_OK)
    {
        res->rows++;
        if (r.id <= ROWS)
        {
            res->seen[r.id] = true;
        }
    }
    res->end = st;
    return VTOR_OK;
}

static scan_result_t scanned;

/* The child named lies below the pivot's range, or above it (a get then
 * needs the range's upper end to see the damage). */
static void pivot_naming_another_child(const cross_t *cross)
{
    cross_t named = *cross;
    uint32_t i;
    uint32_t corrupt = 0U;
    uint32_t missing = 0U;
    uint32_t found = 0U;
    TK_REQUIRE(rf_open_fresh(23U));
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t r = owner(i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &r) == VTOR_OK);
    }
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&rf_db, cross_pivot, &named) == VTOR_OK);
    TK_REQUIRE(reopen() == VTOR_OK);
    loss_reports = 0U;
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        vtor_status_t st = vtor_owner_get_auto(&rf_db, i, &got);
        corrupt += st == VTOR_ERR_CORRUPT ? 1U : 0U;
        missing += st == VTOR_ERR_NOT_FOUND ? 1U : 0U;
    }
    /* Never "no such row" for a stored row: each answers or is damage. */
    TK_CHECK_EQ_U(missing, 0U);
    TK_CHECK(corrupt > 0U);
    TK_CHECK(loss_reports > 0U);
    TK_CHECK_EQ(loss_table, VTOR_TABLE_OWNER_ID);
    memset(&scanned, 0, sizeof scanned);
    TK_REQUIRE(vtor_transaction_read(&rf_db, scan_all, &scanned) == VTOR_OK);
    TK_CHECK(scanned.end == VTOR_ERR_CORRUPT || (scanned.end == VTOR_DONE && scanned.rows == ROWS));

    /* The repair leaves a tree whose every row answers, gets and scan alike. */
    loss_reports = 0U;
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_REQUIRE(reopen() == VTOR_OK);
    memset(&scanned, 0, sizeof scanned);
    TK_REQUIRE(vtor_transaction_read(&rf_db, scan_all, &scanned) == VTOR_OK);
    TK_CHECK_EQ(scanned.end, VTOR_DONE);
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        vtor_status_t st = vtor_owner_get_auto(&rf_db, i, &got);
        TK_CHECK(st == VTOR_OK || st == VTOR_ERR_NOT_FOUND);
        TK_CHECK_EQ(st == VTOR_OK, scanned.seen[i]);
        found += st == VTOR_OK ? 1U : 0U;
    }
    TK_CHECK_EQ_U(scanned.rows, found);
    TK_CHECK(found > 0U);
    /* Whatever could not be kept was reported, by the reads or the repair. */
    TK_CHECK(found == ROWS || loss_reports > 0U || corrupt > 0U);
}

static void test_pivot_naming_another_child(void)
{
    static const cross_t crosses[] = {
        {1U, 0U, false, false, false},
        {1U, 2U, false, false, false},
        {2U, 1U, false, false, false},
        {0U, 0U, true, false, false}};
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof crosses / sizeof crosses[0]); c++)
    {
        pivot_naming_another_child(&crosses[c]);
    }
}

/* A pivot whose reference cannot be followed (its tag names no write of the
 * block) but whose block is another live child of the tree: the repair cuts
 * the pivot and must keep the block, which the other pivot still names. The
 * table then takes many more rows (blocks freed by the cut would be written
 * again) and every row that answered after the repair answers the same. */
static void test_cut_keeps_a_block_another_pivot_names(void)
{
    static const cross_t stale = {1U, 2U, false, true, false};
    cross_t named = stale;
    vtor_block_ref_t live;
    uint8_t sep[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_len = 0U;
    uint32_t i;
    uint32_t found = 0U;
    uint8_t r;
    TK_REQUIRE(rf_open_fresh(29U));
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t row = owner(i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &row) == VTOR_OK);
    }
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_REQUIRE(root_child(2U, &live, sep, &sep_len));
    TK_REQUIRE(vtor_transaction_write(&rf_db, cross_pivot, &named) == VTOR_OK);
    TK_REQUIRE(reopen() == VTOR_OK);
    loss_reports = 0U;
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    /* The stale pivot replaced child 1's: those rows are lost, and said so. */
    TK_CHECK(loss_reports > 0U);
    memset(&scanned, 0, sizeof scanned);
    TK_REQUIRE(vtor_transaction_read(&rf_db, scan_all, &scanned) == VTOR_OK);
    TK_CHECK_EQ(scanned.end, VTOR_DONE);
    for (i = 1U; i <= ROWS; i++)
    {
        found += scanned.seen[i] ? 1U : 0U;
    }
    TK_CHECK(found > 0U && found < ROWS);
    /* The live child's blocks stay in use through later commits. */
    for (i = 0U; i < 3U * ROWS; i++)
    {
        vtor_owner_row_t row = owner(1000U + i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &row) == VTOR_OK);
        for (r = 0U; r < OWNER_RC; r++)
        {
            TK_REQUIRE(vtor_in_use_bitmap_test_(&rf_db, live.replicas[r]));
        }
    }
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        vtor_owner_row_t want = owner(i);
        vtor_status_t st = vtor_owner_get_auto(&rf_db, i, &got);
        TK_CHECK_EQ(st, scanned.seen[i] ? VTOR_OK : VTOR_ERR_NOT_FOUND);
        if (st == VTOR_OK)
        {
            TK_CHECK_EQ(got.score, want.score);
        }
    }
    TK_REQUIRE(reopen() == VTOR_OK);
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, i, &got), scanned.seen[i] ? VTOR_OK : VTOR_ERR_NOT_FOUND);
    }
}

static unsigned repaired_reports;

static void count_repaired(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                           uint8_t replica_idx, void *ctx)
{
    on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_REPLICA_REPAIRED && table_id == VTOR_TABLE_OWNER_ID)
    {
        repaired_reports++;
    }
}

/* Every row answers with its own values, gets and scan alike. */
static void check_every_row(int32_t score_offset)
{
    uint32_t i;
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, i, &got), VTOR_OK);
        TK_CHECK_EQ(got.score, (int32_t)i + score_offset);
    }
    memset(&scanned, 0, sizeof scanned);
    TK_REQUIRE(vtor_transaction_read(&rf_db, scan_all, &scanned) == VTOR_OK);
    TK_CHECK_EQ(scanned.end, VTOR_DONE);
    TK_CHECK_EQ_U(scanned.rows, ROWS);
}

/* A pivot whose first replica id is null while its second names the child:
 * the child is read from the replica that is valid (reported, no row lost),
 * and the repair rewrites the reference, after which the child takes writes
 * again and a restart finds a whole reference. */
static void test_child_reference_with_a_null_replica_id(void)
{
    static const cross_t null_first = {1U, 1U, false, false, true};
    cross_t named = null_first;
    vtor_block_ref_t child;
    uint8_t sep[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_len = 0U;
    uint32_t i;
    TK_REQUIRE(rf_open_fresh(31U));
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t row = owner(i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &row) == VTOR_OK);
    }
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&rf_db, cross_pivot, &named) == VTOR_OK);
    memset(&rf_db, 0, sizeof(rf_db));
    TK_REQUIRE(vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev,
                         count_repaired) == VTOR_OK);
    loss_reports = 0U;
    repaired_reports = 0U;
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t got;
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, i, &got), VTOR_OK);
        TK_CHECK_EQ(got.score, (int32_t)i);
    }
    TK_CHECK(repaired_reports > 0U);
    TK_CHECK_EQ_U(loss_reports, 0U);

    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(loss_reports, 0U);
    TK_REQUIRE(root_child(1U, &child, sep, &sep_len));
    TK_CHECK(child.replicas[0] != 0U && child.replicas[1] != 0U && child.replicas[0] != child.replicas[1]);
    check_every_row(0);
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_owner_row_t row = owner(i);
        row.score += 7;
        TK_CHECK_EQ(vtor_owner_update_auto(&rf_db, &row), VTOR_OK);
    }
    check_every_row(7);
    TK_REQUIRE(reopen() == VTOR_OK);
    repaired_reports = 0U;
    check_every_row(7);
    TK_CHECK_EQ_U(loss_reports, 0U);
}

TK_MAIN(TK_CASE(test_pivot_naming_another_child), TK_CASE(test_cut_keeps_a_block_another_pivot_names),
        TK_CASE(test_child_reference_with_a_null_replica_id))
