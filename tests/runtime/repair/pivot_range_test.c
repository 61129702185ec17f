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
 * naming its child names. */
typedef struct
{
    uint32_t key_of;
    uint32_t names;
} cross_t;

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
        kl1 == 0U)
    {
        return VTOR_ERR_CORRUPT;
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
    static const cross_t crosses[] = {{1U, 0U}, {1U, 2U}, {2U, 1U}};
    uint32_t c;
    for (c = 0U; c < (uint32_t)(sizeof crosses / sizeof crosses[0]); c++)
    {
        pivot_naming_another_child(&crosses[c]);
    }
}

TK_MAIN(TK_CASE(test_pivot_naming_another_child))
