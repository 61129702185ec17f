/* Index and foreign-key trees built again from their tables, on the
 * simulated device: after random inserts each rebuilt tree holds exactly the
 * entries the table implies (checked through the index functions and a raw
 * scan against a model of the rows); a rebuild of a healthy tree gives the
 * same bytes; repeated rebuilds leak no block; a damaged tree answers "needs
 * repair" until the queue's repair unit rebuilds it; the two repair units
 * serve the queue and the present trees in slot order. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "rebuild_model.h"

/* ---- Tests ------------------------------------------------------------------------------------ */

static void test_rebuilt_trees_hold_what_the_tables_imply(void)
{
    static image_t first[5];
    static image_t again;
    size_t n = 0U;
    const uint16_t *offs = derived_offsets(&n);
    uint64_t free_after_first;
    uint32_t round;
    size_t i;
    TK_REQUIRE(rf_open_fresh(41U));
    TK_REQUIRE(fill_tables(41U));
    /* The trees the inserts maintained hold what the table implies, and the
     * rebuild writes the very same bytes. */
    TK_CHECK(trees_match_tables());
    for (i = 0U; i < n; i++)
    {
        TK_CHECK(tree_image(offs[i], &first[i]));
    }
    TK_REQUIRE(drain_all());
    TK_CHECK(trees_match_tables());
    for (i = 0U; i < n; i++)
    {
        TK_CHECK(tree_image(offs[i], &again));
        TK_CHECK(same_image(&first[i], &again));
    }
    /* Rebuilding healthy trees gives the same bytes, and every round frees
     * what the round before it built. */
    free_after_first = settled_free_blocks();
    for (round = 0U; round < 4U; round++)
    {
        TK_REQUIRE(drain_all());
        TK_CHECK_EQ_U(settled_free_blocks(), free_after_first);
        for (i = 0U; i < n; i++)
        {
            TK_CHECK(tree_image(offs[i], &again));
            TK_CHECK(same_image(&first[i], &again));
        }
    }
    /* And it all survives a restart. */
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK(trees_match_tables());
    TK_CHECK_EQ(rf_data_loss, 0U);
}

static void test_damaged_tree_is_rebuilt_by_the_drain(void)
{
    const struct
    {
        uint16_t off;
        uint16_t owner;
        bool below_root;
        rf_damage_t how;
    } cases[] = {
        {RF_INDEX_OFF(VTOR_IDX_OWNER_BYSCORE), VTOR_OWNER_INDEX_OWNER_BYSCORE, false, RF_GARBLE},
        {RF_INDEX_OFF(VTOR_IDX_ITEM_BYWEIGHT), VTOR_OWNER_INDEX_ITEM_BYWEIGHT, true, RF_GARBLE},
        {RF_FK_OFF(VTOR_FK_ITEM_KEEPER), VTOR_OWNER_FK_ITEM_KEEPER, true, RF_UNREADABLE},
        {RF_INDEX_OFF(VTOR_IDX_OWNER_BYNAME), VTOR_OWNER_INDEX_OWNER_BYNAME, false, RF_UNREADABLE},
    };
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        vtor_block_ref_t victim;
        uint8_t kind = 0U;
        uint16_t slot = 0U;
        uint8_t rc;
        verify_t v = {0U, 0U};
        unsigned before = tk_case_failures();
        uint64_t free_before;
        TK_REQUIRE(rf_open_fresh(50U + c));
        TK_REQUIRE(fill_tables(50U + c));
        TK_REQUIRE(drain_all());
        free_before = settled_free_blocks();
        (void)vtor_root_offset_locate_(cases[c].off, &kind, &slot);
        rc = kind == VTOR_ROOT_KIND_INDEX_ ? vtor_sb_index_replica_count_(VTOR_SCHEMA_VERSION, slot)
                                           : vtor_sb_fk_replica_count_(VTOR_SCHEMA_VERSION, slot);
        victim = *vtor_root_in_(&rf_db.superblock, kind, slot);
        if (cases[c].below_root)
        {
            TK_REQUIRE(rf_first_child(&victim, rc, cases[c].owner, &victim));
        }
        rf_damage_node(&victim, rc, cases[c].how);
        rf_clear_flags();
        /* Reading through the damage queues the tree; no answer comes back
         * from it. */
        verify_quiet = true;
        (void)vtor_transaction_read(&rf_db, verify_indexes_cb, &v);
        (void)vtor_transaction_read(&rf_db, verify_fk_cb, &v);
        verify_quiet = false;
        TK_CHECK(v.failures > 0U);
        vtor_enqueue_derived_rebuild_(&rf_db, cases[c].off); /* as the index scans will */
        TK_CHECK(rf_any_flag());
        rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
        while (rf_db.repair_phase == (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS)
        {
            TK_REQUIRE(vtor_repair_drain_rebuilds_step_(&rf_db) == VTOR_OK);
        }
        TK_CHECK(!rf_any_flag());
        rf_heal_reads();
        TK_CHECK(trees_match_tables());
        /* The damaged node went with the rest of the old tree; what lay
         * below an unreadable node is found free again by the restart. */
        TK_REQUIRE(rf_reopen() == VTOR_OK);
        TK_CHECK(trees_match_tables());
        TK_CHECK_EQ_U(rf_free_besides_chunks(), free_before);
        if (tk_case_failures() != before)
        {
            TK_FAIL("case %u", (unsigned)c);
            return;
        }
    }
}

/* The drain serves queued index slots, then foreign-key slots, in slot
 * order, one per call; the unit after the last moves on to the scrub. */
static void test_drain_order_and_phase(void)
{
    const uint16_t order[] = {RF_INDEX_OFF(0), RF_INDEX_OFF(2), RF_FK_OFF(1)};
    size_t i;
    TK_REQUIRE(rf_open_fresh(60U));
    TK_REQUIRE(fill_tables(60U));
    TK_REQUIRE(drain_all());
    rf_clear_flags();
    vtor_enqueue_derived_rebuild_(&rf_db, order[2]);
    vtor_enqueue_derived_rebuild_(&rf_db, order[1]);
    vtor_enqueue_derived_rebuild_(&rf_db, order[0]);
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
    for (i = 0U; i < 3U; i++)
    {
        uint8_t kind = 0U;
        uint16_t slot = 0U;
        uint64_t old_root;
        (void)vtor_root_offset_locate_(order[i], &kind, &slot);
        old_root = vtor_root_in_(&rf_db.superblock, kind, slot)->replicas[0];
        TK_CHECK_EQ(vtor_repair_drain_rebuilds_step_(&rf_db), VTOR_OK);
        TK_CHECK(vtor_root_in_(&rf_db.superblock, kind, slot)->replicas[0] != old_root);
        TK_CHECK(vtor_root_in_(&rf_db.superblock, kind, slot)->replicas[0] != 0U);
        TK_CHECK_EQ(kind == VTOR_ROOT_KIND_INDEX_ ? rf_db.derived_rebuild_pending_index[slot]
                                                  : rf_db.derived_rebuild_pending_fk[slot],
                    0);
        TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_DRAIN_REBUILDS);
    }
    TK_CHECK_EQ(vtor_repair_drain_rebuilds_step_(&rf_db), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_SCRUB);
    TK_CHECK_EQ(rf_db.repair_drain_idx_cursor, 0);
    TK_CHECK_EQ(rf_db.repair_drain_fk_cursor, 0);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_METADATA_BLOCKS);
    TK_CHECK(trees_match_tables());
}

/* Every present tree is rebuilt, one per call; then the queue is emptied
 * and the verification phase follows. Without trees it moves on at once. */
static void test_rebuild_present_units(void)
{
    size_t n = 0U;
    const uint16_t *offs = derived_offsets(&n);
    size_t i;
    uint64_t roots[5];
    TK_REQUIRE(rf_open_fresh(70U));
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT;
    vtor_enqueue_derived_rebuild_(&rf_db, offs[1]);
    TK_CHECK_EQ(vtor_repair_rebuild_present_step_(&rf_db), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_INDEX_VERIFY);
    TK_CHECK(!rf_any_flag());

    TK_REQUIRE(fill_tables(70U));
    TK_REQUIRE(drain_all());
    for (i = 0U; i < n; i++)
    {
        uint8_t kind = 0U;
        uint16_t slot = 0U;
        (void)vtor_root_offset_locate_(offs[i], &kind, &slot);
        roots[i] = vtor_root_in_(&rf_db.superblock, kind, slot)->replicas[0];
        TK_REQUIRE(roots[i] != 0U);
    }
    vtor_enqueue_derived_rebuild_(&rf_db, offs[3]);
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT;
    for (i = 0U; i < n; i++)
    {
        uint8_t kind = 0U;
        uint16_t slot = 0U;
        (void)vtor_root_offset_locate_(offs[i], &kind, &slot);
        TK_CHECK_EQ(vtor_repair_rebuild_present_step_(&rf_db), VTOR_OK);
        TK_CHECK(vtor_root_in_(&rf_db.superblock, kind, slot)->replicas[0] != roots[i]);
        TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_REBUILD_PRESENT);
    }
    TK_CHECK(rf_any_flag());
    TK_CHECK_EQ(vtor_repair_rebuild_present_step_(&rf_db), VTOR_OK);
    TK_CHECK_EQ(rf_db.repair_phase, VTOR_REPAIR_PHASE_INDEX_VERIFY);
    TK_CHECK(!rf_any_flag());
    TK_CHECK_EQ(rf_db.repair_rebuild_count, 0);
    TK_CHECK_EQ(rf_db.repair_rebuild_idx, 0);
    TK_CHECK(trees_match_tables());
}

typedef struct
{
    uint16_t off;
    vtor_status_t st;
} rebuild_req_t;

static vtor_status_t rebuild_cb(vtor_txn_t *txn, void *user)
{
    rebuild_req_t *r = (rebuild_req_t *)user;
    r->st = vtor_rebuild_derived_root_locked_(txn, r->off);
    return VTOR_OK;
}

static vtor_status_t junk_cb(vtor_txn_t *txn, void *user)
{
    uint32_t i;
    (void)user;
    for (i = 0U; i < 500U; i++)
    {
        uint8_t key[8];
        vtor_status_t st;
        vtor_ikey_put_i32_(key, (int32_t)i);
        vtor_ikey_put_u32_(key + 4, i + 1U);
        st = vtor_derived_insert_msg_with_rebuild(txn, RF_INDEX_OFF(VTOR_IDX_OWNER_BYSCORE), (uint8_t)VTOR_MSG_INSERT,
                                                  key, 8U, NULL, 0U, (uint8_t)VTOR_TABLE_OWNER_REPLICAS,
                                                  VTOR_OWNER_INDEX_OWNER_BYSCORE);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* A tree whose table is empty becomes the empty tree, and its blocks go
 * back to the free pool; offsets of no derived tree are refused. */
static void test_empty_table_and_bad_offsets(void)
{
    const uint16_t bad[] = {RF_TABLE_OFF(VTOR_TABLE_OWNER_ID), (uint16_t)(RF_INDEX_OFF(0) + 4U), 0U, 0xFFFFU};
    uint64_t free_empty;
    size_t i;
    vtor_block_ref_t before;
    rebuild_req_t r = {RF_INDEX_OFF(VTOR_IDX_OWNER_BYSCORE), VTOR_OK};
    vtor_block_ref_t out;
    TK_REQUIRE(rf_open_fresh(80U));
    free_empty = settled_free_blocks();
    /* Entries the (empty) table does not imply, over several nodes. */
    TK_REQUIRE(vtor_transaction_write(&rf_db, junk_cb, NULL) == VTOR_OK);
    TK_REQUIRE(rf_db.superblock.index_roots[VTOR_IDX_OWNER_BYSCORE].replicas[0] != 0U);
    TK_REQUIRE(settled_free_blocks() < free_empty);
    TK_REQUIRE(vtor_transaction_write(&rf_db, rebuild_cb, &r) == VTOR_OK);
    TK_CHECK_EQ(r.st, VTOR_OK);
    TK_CHECK_EQ_U(rf_db.superblock.index_roots[VTOR_IDX_OWNER_BYSCORE].replicas[0], 0U);
    TK_CHECK_EQ_U(settled_free_blocks(), free_empty);

    before = rf_db.superblock.index_roots[VTOR_IDX_OWNER_BYSCORE];
    for (i = 0U; i < sizeof bad / sizeof bad[0]; i++)
    {
        r.off = bad[i];
        r.st = VTOR_OK;
        TK_CHECK_EQ(vtor_transaction_write(&rf_db, rebuild_cb, &r), VTOR_OK);
        TK_CHECK_EQ(r.st, VTOR_ERR_CORRUPT);
    }
    TK_CHECK_MEM(&rf_db.superblock.index_roots[VTOR_IDX_OWNER_BYSCORE], &before, sizeof(before));
    TK_CHECK_EQ(vtor_internal_rebuild_index_owner_byscore(NULL, &out), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_internal_rebuild_fk_item_keeper(&rf_db, NULL), VTOR_ERR_PARAM);
}

TK_MAIN(TK_CASE(test_rebuilt_trees_hold_what_the_tables_imply), TK_CASE(test_damaged_tree_is_rebuilt_by_the_drain),
        TK_CASE(test_drain_order_and_phase), TK_CASE(test_rebuild_present_units),
        TK_CASE(test_empty_table_and_bad_offsets))
