/* Damaged root references met when the database opens: a root whose replica
 * ids disagree on being null is reported and read from the replica that is
 * valid (its rows stay, and the next restart finds a whole reference); a root
 * whose every copy is damaged leaves the other tables readable and writable
 * and its own table repairable. */
#include "repair_fixture.h"
#include "vtor_indexes.c"

#define OWNERS 60U
#define PLAINS 40U

static unsigned reports[8];
static vtor_table_id_t report_table[8];

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if ((unsigned)event < 8U)
    {
        reports[event]++;
        report_table[event] = table_id;
    }
}

static void clear_reports(void)
{
    memset(reports, 0, sizeof reports);
    memset(report_table, 0xFF, sizeof report_table);
}

static vtor_status_t reopen(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    clear_reports();
    return vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev, on_corruption);
}

static vtor_owner_row_t owner(uint32_t id)
{
    vtor_owner_row_t r;
    memset(&r, 0, sizeof r);
    r.id = id;
    snprintf(r.name, sizeof r.name, "o%u", (unsigned)id);
    r.score = (int32_t)(id * 7U);
    return r;
}

/* A fresh database with OWNERS owners and PLAINS plain rows, reopened with
 * this test's corruption counter. */
static void setup(void)
{
    uint32_t i;
    TK_REQUIRE(rf_open_fresh(77U));
    for (i = 1U; i <= OWNERS; i++)
    {
        vtor_owner_row_t r = owner(i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &r) == VTOR_OK);
    }
    for (i = 1U; i <= PLAINS; i++)
    {
        vtor_plain_row_t p;
        memset(&p, 0, sizeof p);
        p.id = (uint8_t)i;
        p.v = (int8_t)i;
        TK_REQUIRE(vtor_plain_insert_auto(&rf_db, &p) == VTOR_OK);
    }
    TK_REQUIRE(reopen() == VTOR_OK);
}

static uint32_t owners_readable(void)
{
    uint32_t i;
    uint32_t n = 0U;
    for (i = 1U; i <= OWNERS; i++)
    {
        vtor_owner_row_t got;
        vtor_owner_row_t want = owner(i);
        if (vtor_owner_get_auto(&rf_db, i, &got) == VTOR_OK && memcmp(got.name, want.name, sizeof got.name) == 0 &&
            got.score == want.score)
        {
            n++;
        }
    }
    return n;
}

static bool plains_whole(void)
{
    uint32_t i;
    for (i = 1U; i <= PLAINS; i++)
    {
        vtor_plain_row_t got;
        if (vtor_plain_get_auto(&rf_db, (uint8_t)i, &got) != VTOR_OK || got.v != (int8_t)i)
        {
            return false;
        }
    }
    return true;
}

/* Stores the owner table's root with replica `which` set to null. */
static uint8_t null_replica;

static vtor_status_t null_one_replica(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    txn->db->superblock.table_roots[VTOR_TABLE_OWNER_ID].replicas[null_replica] = 0U;
    return VTOR_OK;
}

static void test_root_with_a_null_replica_id(void)
{
    uint8_t which;
    for (which = 0U; which < (uint8_t)VTOR_TABLE_OWNER_REPLICAS; which++)
    {
        vtor_owner_row_t r;
        uint8_t k;
        setup();
        null_replica = which;
        TK_REQUIRE(vtor_transaction_write(&rf_db, null_one_replica, NULL) == VTOR_OK);
        TK_REQUIRE(reopen() == VTOR_OK);
        TK_CHECK_EQ(reports[VTOR_CORRUPTION_REPLICA_REPAIRED] > 0U, true);
        TK_CHECK_EQ(report_table[VTOR_CORRUPTION_REPLICA_REPAIRED], VTOR_TABLE_OWNER_ID);
        TK_CHECK_EQ(reports[VTOR_CORRUPTION_DATA_LOSS], 0U);
        TK_CHECK_EQ_U(owners_readable(), OWNERS);
        r = owner(OWNERS + 1U);
        TK_CHECK_EQ(vtor_owner_insert_auto(&rf_db, &r), VTOR_OK);
        TK_REQUIRE(reopen() == VTOR_OK);
        TK_CHECK_EQ(reports[VTOR_CORRUPTION_REPLICA_REPAIRED], 0U);
        TK_CHECK_EQ_U(owners_readable(), OWNERS);
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, OWNERS + 1U, &r), VTOR_OK);
        for (k = 0U; k < (uint8_t)VTOR_TABLE_OWNER_REPLICAS; k++)
        {
            TK_CHECK(rf_db.superblock.table_roots[VTOR_TABLE_OWNER_ID].replicas[k] != 0U);
        }
        TK_CHECK(plains_whole());
    }
}


/* Stores a root reference whose every id names no tree block. */
static uint16_t spoil_offset;
static uint64_t spoil_id;

static vtor_status_t spoil_root(vtor_txn_t *txn, void *ctx)
{
    vtor_block_ref_t *ref = (vtor_block_ref_t *)((uint8_t *)&txn->db->superblock + spoil_offset);
    uint8_t r;
    (void)ctx;
    for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
    {
        if (ref->replicas[r] != 0U)
        {
            ref->replicas[r] = spoil_id + r;
        }
    }
    return VTOR_OK;
}

/* A name the unique index finds, through a read transaction. */
static uint32_t lookup_pk;
static vtor_status_t lookup_name(vtor_txn_t *txn, void *ctx)
{
    vtor_owner_row_t r = owner(*(const uint32_t *)ctx);
    return vtor_index_owner_byname_lookup(txn, r.name, false, &lookup_pk);
}

static vtor_status_t name_lookup(uint32_t id)
{
    lookup_pk = 0U;
    return vtor_transaction_read(&rf_db, lookup_name, &id);
}

/* Ids past the device and ids of the superblock ring. */
static const uint64_t spoilers[] = {(uint64_t)VTOR_BLOCK_COUNT + 3U, 2U};

static void test_damaged_table_root_leaves_the_rest_usable(void)
{
    size_t k;
    for (k = 0U; k < sizeof spoilers / sizeof spoilers[0]; k++)
    {
        vtor_owner_row_t r;
        vtor_plain_row_t p;
        setup();
        spoil_offset = RF_TABLE_OFF(VTOR_TABLE_OWNER_ID);
        spoil_id = spoilers[k];
        TK_REQUIRE(vtor_transaction_write(&rf_db, spoil_root, NULL) == VTOR_OK);
        TK_REQUIRE(reopen() == VTOR_OK);
        /* The rows under the root are out of reach: reported, and the
         * table starts empty. */
        TK_CHECK(reports[VTOR_CORRUPTION_DATA_LOSS] > 0U);
        TK_CHECK_EQ(report_table[VTOR_CORRUPTION_DATA_LOSS], VTOR_TABLE_OWNER_ID);
        TK_CHECK_EQ_U(owners_readable(), 0U);
        /* The other table reads and writes. */
        TK_CHECK(plains_whole());
        memset(&p, 0, sizeof p);
        p.id = (uint8_t)(PLAINS + 1U);
        TK_CHECK_EQ(vtor_plain_insert_auto(&rf_db, &p), VTOR_OK);
        /* The repair brings the indexes in line with the empty table, and
         * the table takes rows again. */
        TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
        TK_CHECK_EQ(name_lookup(1U), VTOR_ERR_NOT_FOUND);
        r = owner(5U);
        TK_CHECK_EQ(vtor_owner_insert_auto(&rf_db, &r), VTOR_OK);
        TK_REQUIRE(reopen() == VTOR_OK);
        TK_CHECK_EQ(reports[VTOR_CORRUPTION_DATA_LOSS], 0U);
        TK_CHECK(plains_whole());
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, 5U, &r), VTOR_OK);
        TK_CHECK_EQ(name_lookup(5U), VTOR_OK);
        TK_CHECK_EQ_U(lookup_pk, 5U);
        TK_CHECK_EQ(vtor_owner_get_auto(&rf_db, 6U, &r), VTOR_ERR_NOT_FOUND);
    }
}

/* A damaged index root: the table is whole, the index never answers from
 * the damaged reference, and the repair rebuilds it from the table. */
static void test_damaged_index_root_is_rebuilt(void)
{
    size_t k;
    for (k = 0U; k < sizeof spoilers / sizeof spoilers[0]; k++)
    {
        vtor_status_t st;
        setup();
        spoil_offset = RF_INDEX_OFF(VTOR_IDX_OWNER_BYNAME);
        spoil_id = spoilers[k];
        TK_REQUIRE(vtor_transaction_write(&rf_db, spoil_root, NULL) == VTOR_OK);
        TK_REQUIRE(reopen() == VTOR_OK);
        TK_CHECK_EQ(reports[VTOR_CORRUPTION_DATA_LOSS], 0U);
        TK_CHECK_EQ_U(owners_readable(), OWNERS);
        TK_CHECK(plains_whole());
        st = name_lookup(3U);
        TK_CHECK(st == VTOR_ERR_CORRUPT_NEEDS_REPAIR || (st == VTOR_OK && lookup_pk == 3U));
        TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
        TK_CHECK_EQ(name_lookup(3U), VTOR_OK);
        TK_CHECK_EQ_U(lookup_pk, 3U);
        TK_REQUIRE(reopen() == VTOR_OK);
        TK_CHECK_EQ(name_lookup(OWNERS), VTOR_OK);
        TK_CHECK_EQ_U(lookup_pk, OWNERS);
        TK_CHECK_EQ_U(owners_readable(), OWNERS);
    }
}

TK_MAIN(TK_CASE(test_root_with_a_null_replica_id), TK_CASE(test_damaged_table_root_leaves_the_rest_usable),
        TK_CASE(test_damaged_index_root_is_rebuilt))
