/* Reports name what they mean: a replica rewritten in a table's block names
 * that table; bit flips in one copy that the other copies mend lose no row
 * and report no loss; an index root that names a table's block loses no row
 * either: the index is rebuilt from its table, and that is what is reported. */
#include "repair_fixture.h"
#include "vtor_indexes.c"

#define OWNERS 40U

static unsigned reports[8];
/* Holds the table of the latest report per event; a later report of the same event overwrites it,
   while the count in reports keeps growing. */
static vtor_table_id_t report_table[8];

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    /* Passed on first, so the fixture's own loss and partial counters keep running under this
       callback. */
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    /* Both arrays have eight slots; an event numbered 8 or higher is not recorded here. */
    if ((unsigned)event < 8U)
    {
        reports[event]++;
        report_table[event] = table_id;
    }
}

static void clear_reports(void)
{
    memset(reports, 0, sizeof reports);
    /* All bits set, so a slot no report has reached does not read as table 0. */
    memset(report_table, 0xFF, sizeof report_table);
}

/* Unlike rf_reopen, this installs the recording callback. The counts are cleared before vtor_init,
   so reports made during the open itself are kept. */
static vtor_status_t reopen(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    clear_reports();
    return vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev, on_corruption);
}

static vtor_owner_row_t owner(uint32_t id)
{
    vtor_owner_row_t r;
    /* Zeroes the bytes snprintf leaves untouched after the name. Id 7 gives name "n7" and score 7. */
    memset(&r, 0, sizeof r);
    r.id = id;
    snprintf(r.name, sizeof r.name, "n%u", (unsigned)id);
    r.score = (int32_t)id;
    return r;
}

static void setup(void)
{
    uint32_t i;
    TK_REQUIRE(rf_open_fresh(91U));
    for (i = 1U; i <= OWNERS; i++)
    {
        vtor_owner_row_t r = owner(i);
        TK_REQUIRE(vtor_owner_insert_auto(&rf_db, &r) == VTOR_OK);
    }
    /* rf_open_fresh installed the fixture's callback; opening again swaps in the recording one and
       starts from zeroed counts. */
    TK_REQUIRE(reopen() == VTOR_OK);
}

static uint32_t owners_readable(void)
{
    uint32_t i;
    uint32_t n = 0U;
    for (i = 1U; i <= OWNERS; i++)
    {
        vtor_owner_row_t got;
        /* A row that reads back with another score counts as lost too. */
        if (vtor_owner_get_auto(&rf_db, i, &got) == VTOR_OK && got.score == (int32_t)i)
        {
            n++;
        }
    }
    return n;
}

/* One bit flipped in replica 1 of the owner table's root, at byte off. */
static void flip_root_copy(uint32_t off)
{
    const vtor_block_ref_t *root = &rf_db.superblock.table_roots[VTOR_TABLE_OWNER_ID];
    uint32_t phys = (uint32_t)vtor_logical_to_physical_block(root->replicas[1]);
    /* Only the device copy changes, so callers reopen to drop the cached images. The bit follows
       from the offset: byte 23 gets bit 7, byte 46 gets bit 6. */
    flashsim_flip_bit(rf_dev, phys, off, (unsigned)(off % 8U));
}

static void test_flips_in_one_copy(void)
{
    uint32_t off;
    uint32_t losses = 0U;
    uint32_t unnamed = 0U;
    uint32_t short_reads = 0U;
    /* 53 offsets, 0 to 1196; the step of 23 is odd, so the flipped bit runs through all eight
       positions. */
    for (off = 0U; off < 1200U; off += 23U)
    {
        setup();
        flip_root_copy(off);
        TK_REQUIRE(reopen() == VTOR_OK);
        if (owners_readable() != OWNERS)
        {
            short_reads++;
        }
        TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
        losses += reports[VTOR_CORRUPTION_DATA_LOSS];
        /* A flip that causes no rewrite report is accepted; only a report that names another table
           counts. */
        if (reports[VTOR_CORRUPTION_REPLICA_REPAIRED] > 0U && report_table[VTOR_CORRUPTION_REPLICA_REPAIRED] != VTOR_TABLE_OWNER_ID)
        {
            unnamed++;
        }
    }
    TK_CHECK_EQ_U(short_reads, 0U);
    TK_CHECK_EQ_U(losses, 0U);
    TK_CHECK_EQ_U(unnamed, 0U);
}

static void test_rewritten_replica_names_its_table(void)
{
    setup();
    flip_root_copy(30U);
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_CHECK_EQ_U(owners_readable(), OWNERS);
    /* No repair was called: opening and reading alone must have rewritten the copy. */
    TK_CHECK(reports[VTOR_CORRUPTION_REPLICA_REPAIRED] > 0U);
    TK_CHECK_EQ(report_table[VTOR_CORRUPTION_REPLICA_REPAIRED], VTOR_TABLE_OWNER_ID);
}

/* The unique index's root set to the owner table's root. */
static vtor_status_t cross_root(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    /* From here both roots name the same blocks, so freeing the index's old tree would hit live
       rows. */
    txn->db->superblock.index_roots[VTOR_IDX_OWNER_BYNAME] = txn->db->superblock.table_roots[VTOR_TABLE_OWNER_ID];
    return VTOR_OK;
}

static uint32_t lookup_pk;
static vtor_status_t lookup_name(vtor_txn_t *txn, void *ctx)
{
    vtor_owner_row_t r = owner(*(const uint32_t *)ctx);
    return vtor_index_owner_byname_lookup(txn, r.name, false, &lookup_pk);
}

static void test_index_root_naming_a_table_block(void)
{
    uint32_t id = 7U;
    vtor_status_t st;
    setup();
    TK_REQUIRE(vtor_transaction_write(&rf_db, cross_root, NULL) == VTOR_OK);
    clear_reports();
    st = vtor_transaction_read(&rf_db, lookup_name, &id);
    /* Either refusal will do; VTOR_OK would mean an answer taken from the table's block. */
    TK_CHECK(st == VTOR_ERR_CORRUPT_NEEDS_REPAIR || st == VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ_U(owners_readable(), OWNERS);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ(reports[VTOR_CORRUPTION_DATA_LOSS], 0U);
    TK_CHECK_EQ(vtor_transaction_read(&rf_db, lookup_name, &id), VTOR_OK);
    TK_CHECK_EQ_U(lookup_pk, 7U);
    TK_CHECK_EQ_U(owners_readable(), OWNERS);
    /* Clears the counts again, so the next loss check covers this open alone. */
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_CHECK_EQ(reports[VTOR_CORRUPTION_DATA_LOSS], 0U);
    TK_CHECK_EQ_U(owners_readable(), OWNERS);
}

TK_MAIN(TK_CASE(test_flips_in_one_copy), TK_CASE(test_rewritten_replica_names_its_table),
        TK_CASE(test_index_root_naming_a_table_block))
