/* The scrub of one block, on the simulated device: a lagging replica of a
 * root is rewritten from the good ones (the rows then survive the loss of the
 * others), a dead table root is dropped and reported after the commit, and a
 * transient read error or a dead index root drops nothing. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "rebuild_model.h"

static unsigned repaired_reports;
static unsigned loss_reports;
static uint64_t last_loss_block;
static vtor_table_id_t last_loss_table;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_REPLICA_REPAIRED)
    {
        repaired_reports++;
    }
    if (event == VTOR_CORRUPTION_DATA_LOSS && table_id != VTOR_TABLE_NONE)
    {
        loss_reports++;
        last_loss_block = block_id;
        last_loss_table = table_id;
    }
}

typedef struct
{
    unsigned bad;
} rows_check_t;

static vtor_status_t rows_cb(vtor_txn_t *txn, void *user)
{
    rows_check_t *c = (rows_check_t *)user;
    uint32_t i;
    for (i = 1U; i <= ITEMS; i++)
    {
        vtor_item_row_t row;
        if (!items[i].present)
        {
            continue;
        }
        if (vtor_item_get(txn, (uint16_t)i, &row) != VTOR_OK || memcmp(&row, &items[i].row, sizeof(row)) != 0)
        {
            c->bad++;
        }
    }
    return VTOR_OK;
}

static bool rows_intact(void)
{
    rows_check_t c = {0U};
    return vtor_transaction_read(&rf_db, rows_cb, &c) == VTOR_OK && c.bad == 0U;
}

static bool setup(uint64_t seed)
{
    if (!rf_open_fresh(seed) || !fill_tables(seed) || !drain_all())
    {
        return false;
    }
    rf_db.corruption_fn = on_corruption;
    repaired_reports = 0U;
    loss_reports = 0U;
    return true;
}

static vtor_status_t scrub(uint64_t block_id)
{
    uint64_t next = 0U;
    vtor_status_t st = vtor_repair_step_block_group(&rf_db, block_id, &next);
    TK_CHECK_EQ_U(next, block_id + 1U);
    return st;
}

/* One of three replicas of the items' root is damaged: the scrub rewrites it
 * from the others, so losing those two afterwards loses nothing. */
static void test_lagging_replica_is_rewritten(void)
{
    vtor_block_ref_t root;
    vtor_block_ref_t only_first;
    uint8_t junk[32];
    TK_REQUIRE(setup(200U));
    root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
    memset(junk, 0xA5, sizeof(junk));
    flashsim_poke(rf_dev, (uint32_t)vtor_logical_to_physical_block(root.replicas[0]), 0U, junk, sizeof(junk));
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    TK_CHECK_EQ(scrub(root.replicas[0]), VTOR_OK);
    TK_CHECK(repaired_reports > 0U);
    TK_CHECK_EQ(loss_reports, 0U);
    /* Now the two others go; the rewritten copy carries the node. */
    memset(&only_first, 0, sizeof(only_first));
    only_first.replicas[0] = root.replicas[1];
    rf_damage_node(&only_first, 1U, RF_GARBLE);
    only_first.replicas[0] = root.replicas[2];
    rf_damage_node(&only_first, 1U, RF_GARBLE);
    TK_CHECK(rows_intact());
    TK_CHECK_EQ(rf_data_loss, 0U);
}

/* Every replica of the items' root is dead: the table is dropped in a write
 * transaction of its own, then reported; not while a full cache slot keeps
 * the root from being checked. */
static void test_dead_table_root_is_dropped(void)
{
    vtor_block_ref_t root;
    TK_REQUIRE(setup(210U));
    root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
    rf_damage_node(&root, (uint8_t)VTOR_TABLE_ITEM_REPLICAS, RF_GARBLE);
    /* While no cache slot can take it, it cannot be checked: nothing goes. */
    rf_full_block = root.replicas[0];
    TK_CHECK_EQ(scrub(root.replicas[0]), VTOR_ERR_BUSY);
    rf_full_block = 0U;
    TK_CHECK_EQ(loss_reports, 0U);
    TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID], &root, sizeof(root));
    TK_CHECK(!rf_db.active_writer_);
    TK_CHECK_EQ(scrub(root.replicas[0]), VTOR_OK);
    TK_CHECK_EQ(loss_reports, 1U);
    TK_CHECK_EQ_U(last_loss_block, root.replicas[0]);
    TK_CHECK_EQ(last_loss_table, VTOR_TABLE_ITEM_ID);
    TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID].replicas[0], 0U);
    TK_CHECK(!rf_db.active_writer_);
    /* The drop was committed: it survives a restart. */
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID].replicas[0], 0U);
}

/* Nothing is dropped on what cannot be checked or is not a table's root. */
static void test_nothing_dropped_without_proof(void)
{
    const struct
    {
        const char *name;
        int kind; /* 0 transient read errors, 1 unreadable for good, 2 dead index root, 3 healthy */
    } cases[] = {{"transient read errors", 0}, {"unreadable", 1}, {"dead index root", 2}, {"healthy", 3}};
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        vtor_block_ref_t root;
        vtor_block_ref_t index_root;
        uint64_t victim;
        unsigned before = tk_case_failures();
        TK_REQUIRE(setup(220U + c));
        root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
        index_root = rf_db.superblock.index_roots[VTOR_IDX_ITEM_BYWEIGHT];
        victim = root.replicas[0];
        (void)vtor_cache_invalidate_all(&rf_db.rcache);
        if (cases[c].kind == 0)
        {
            flashsim_fail_reads(rf_dev, FLASHSIM_ANY_BLOCK, 50U);
        }
        else if (cases[c].kind == 1)
        {
            rf_damage_node(&root, (uint8_t)VTOR_TABLE_ITEM_REPLICAS, RF_UNREADABLE);
        }
        else if (cases[c].kind == 2)
        {
            rf_damage_node(&index_root, (uint8_t)VTOR_TABLE_ITEM_REPLICAS, RF_GARBLE);
            victim = index_root.replicas[0];
        }
        TK_CHECK_EQ(scrub(victim), VTOR_OK);
        flashsim_fail_reads(rf_dev, FLASHSIM_ANY_BLOCK, 0U);
        rf_heal_reads();
        TK_CHECK_EQ(loss_reports, 0U);
        TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID], &root, sizeof(root));
        TK_CHECK_MEM(&rf_db.superblock.index_roots[VTOR_IDX_ITEM_BYWEIGHT], &index_root, sizeof(index_root));
        TK_CHECK(!rf_db.active_writer_);
        TK_CHECK(rows_intact());
        if (tk_case_failures() != before)
        {
            TK_FAIL("case %s", cases[c].name);
            return;
        }
    }
}

/* Blocks that are no root are one read each; the last one moves the cursor
 * to the end of the device. */
static void test_every_block_and_the_last(void)
{
    uint64_t b;
    uint64_t next = 0U;
    TK_REQUIRE(setup(230U));
    for (b = VTOR_METADATA_BLOCKS; b < VTOR_BLOCK_COUNT; b++)
    {
        TK_CHECK_EQ(vtor_repair_step_block_group(&rf_db, b, &next), VTOR_OK);
    }
    TK_CHECK_EQ_U(next, VTOR_BLOCK_COUNT);
    TK_CHECK_EQ(loss_reports, 0U);
    TK_CHECK_EQ(rf_data_loss, 0U);
    TK_CHECK(rows_intact());
    TK_CHECK(trees_match_tables());
}

TK_MAIN(TK_CASE(test_lagging_replica_is_rewritten), TK_CASE(test_dead_table_root_is_dropped),
        TK_CASE(test_nothing_dropped_without_proof), TK_CASE(test_every_block_and_the_last))
