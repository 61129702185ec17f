/* Cutting dead nodes out of a table's tree, on the simulated device: a dead
 * leaf loses exactly its rows (the others stay readable, keys below it too,
 * and the loss is reported after the commit), a dead root leaves an empty
 * table, and nothing is dropped when the path changed since it was read,
 * when the node reads again, or when it cannot be read at all (I/O). */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "rebuild_model.h"

static unsigned loss_reports;
static uint64_t last_loss_block;
static vtor_table_id_t last_loss_table;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_DATA_LOSS && table_id != VTOR_TABLE_NONE)
    {
        loss_reports++;
        last_loss_block = block_id;
        last_loss_table = table_id;
    }
}

#define ITEM_RC ((uint8_t)VTOR_TABLE_ITEM_REPLICAS)
#define ITEM_OWNER VTOR_OWNER_TABLE_ITEM

/* The caller's side of the drops: they are entered with the writer lock. */
static void take_writer(void)
{
    TK_CHECK(VTOR_WRITE_ACQUIRE(&rf_db.writer_lock));
    rf_db.active_writer_ = true;
    rf_db.writer_owner_ = VTOR_THREAD_ID();
}

static void give_writer(bool held)
{
    TK_CHECK(held);
    if (held)
    {
        rf_db.active_writer_ = false;
        VTOR_WRITE_RELEASE(&rf_db.writer_lock);
    }
}

/* A child of the root with the record index of the pivot that leads to it:
 * `which` 0 is the leftmost child (the empty key), n > 0 the child of the
 * n-th other live pivot in record order. */
static bool root_child(uint32_t which, vtor_block_ref_t *out_child, uint32_t *out_pivot_idx)
{
    vtor_walk_level_t lv;
    uint8_t sep[VTOR_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_len = 0U;
    uint32_t count = 0U;
    uint32_t n;
    const vtor_block_ref_t *root = &rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
    memset(&lv, 0, sizeof(lv));
    if (vtor_cache_record_count(&rf_db.rcache, root, ITEM_RC, ITEM_OWNER, &count) != VTOR_CACHE_OK)
    {
        return false;
    }
    lv.ref = *root;
    lv.wref = *root;
    lv.count = count;
    lv.internal = true;
    n = 0U;
    for (;;)
    {
        bool have = false;
        if (vtor_walk_next_child_(&rf_db, &lv, ITEM_RC, ITEM_OWNER, rf_db.superblock.commit_seq, 0U, out_child, sep,
                                  &sep_len, &have) != VTOR_OK ||
            !have)
        {
            return false;
        }
        if (sep_len > 0U)
        {
            n++;
        }
        if ((which == 0U && sep_len == 0U) || (which > 0U && sep_len > 0U && n == which))
        {
            *out_pivot_idx = lv.next - 1U;
            return true;
        }
    }
}

/* The keys of the committed rows a leaf holds. */
static uint32_t leaf_keys(const vtor_block_ref_t *leaf, bool *out_in_leaf)
{
    uint32_t count = 0U;
    uint32_t i;
    uint32_t n = 0U;
    memset(out_in_leaf, 0, sizeof(bool) * (ITEMS + 1U));
    if (vtor_cache_record_count(&rf_db.rcache, leaf, ITEM_RC, ITEM_OWNER, &count) != VTOR_CACHE_OK)
    {
        return 0U;
    }
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        uint16_t raw;
        uint16_t id;
        if (vtor_cache_read_leaf_kv(&rf_db.rcache, leaf, ITEM_RC, ITEM_OWNER, i, &type, &seq, key, &klen, NULL, 0U,
                                    &vlen, NULL) != VTOR_CACHE_OK ||
            klen != 2U || type != (uint8_t)VTOR_REC_LEAF_INSERT)
        {
            continue;
        }
        memcpy(&raw, key, 2U);
        id = (uint16_t)VTOR_KEY_DEC_U16(raw);
        if (id <= ITEMS && items[id].present && !out_in_leaf[id])
        {
            out_in_leaf[id] = true;
            n++;
        }
    }
    return n;
}

typedef struct
{
    const bool *lost;
    unsigned bad;
} rows_check_t;

static vtor_status_t rows_cb(vtor_txn_t *txn, void *user)
{
    rows_check_t *c = (rows_check_t *)user;
    uint32_t i;
    for (i = 1U; i <= ITEMS; i++)
    {
        vtor_item_row_t row;
        vtor_status_t st;
        if (!items[i].present)
        {
            continue;
        }
        st = vtor_item_get(txn, (uint16_t)i, &row);
        if (c->lost != NULL && c->lost[i])
        {
            if (st != VTOR_ERR_NOT_FOUND)
            {
                c->bad++;
            }
        }
        else if (st != VTOR_OK || memcmp(&row, &items[i].row, sizeof(row)) != 0)
        {
            c->bad++;
        }
    }
    return VTOR_OK;
}

/* Every row of the model reads back, except the lost ones, which are gone. */
static bool rows_are(const bool *lost)
{
    rows_check_t c = {lost, 0U};
    return vtor_transaction_read(&rf_db, rows_cb, &c) == VTOR_OK && c.bad == 0U;
}

static bool setup_items(uint64_t seed)
{
    if (!rf_open_fresh(seed))
    {
        return false;
    }
    rf_db.corruption_fn = on_corruption;
    loss_reports = 0U;
    return fill_tables(seed);
}

static void test_lookups_name_roots(void)
{
    uint8_t rc = 9U;
    vtor_block_ref_t ref;
    uint16_t owner = 0U;
    vtor_table_id_t tid = 0U;
    uint16_t off = 0U;
    const vtor_superblock_t *sb = &rf_db.superblock;
    TK_REQUIRE(setup_items(100U));
    TK_REQUIRE(drain_all());
    memset(&ref, 0xAB, sizeof(ref));
    TK_CHECK(!vtor_block_id_is_sb_root_with_ref_(sb, 0U, &rc, &ref, &owner));
    TK_CHECK_EQ(rc, 0);
    TK_CHECK_EQ_U(ref.replicas[0], 0U);
    TK_CHECK_EQ(owner, VTOR_OWNER_UNKNOWN);
    TK_CHECK(vtor_block_id_is_sb_root_with_ref_(sb, sb->index_roots[VTOR_IDX_ITEM_BYWEIGHT].replicas[0], &rc, &ref,
                                                &owner));
    TK_CHECK_EQ(rc, VTOR_TABLE_ITEM_REPLICAS);
    TK_CHECK_MEM(&ref, &sb->index_roots[VTOR_IDX_ITEM_BYWEIGHT], sizeof(ref));
    TK_CHECK_EQ(owner, VTOR_OWNER_INDEX(VTOR_IDX_ITEM_BYWEIGHT));
    TK_CHECK(vtor_block_id_is_sb_root_with_ref_(sb, sb->fk_roots[VTOR_FK_ITEM_KEEPER].replicas[0], NULL, NULL, &owner));
    TK_CHECK_EQ(owner, VTOR_OWNER_FK(VTOR_FK_ITEM_KEEPER));
    TK_CHECK(!vtor_block_id_is_primary_table_root_(sb, sb->fk_roots[VTOR_FK_ITEM_KEEPER].replicas[0], &tid, &off, NULL,
                                                   NULL));
    TK_CHECK(vtor_block_id_is_primary_table_root_(sb, sb->table_roots[VTOR_TABLE_ITEM_ID].replicas[0], &tid, &off, &ref,
                                                  &rc));
    TK_CHECK_EQ(tid, VTOR_TABLE_ITEM_ID);
    TK_CHECK_EQ(off, RF_TABLE_OFF(VTOR_TABLE_ITEM_ID));
    TK_CHECK_EQ(rc, VTOR_TABLE_ITEM_REPLICAS);
}

/* A dead leaf, the leftmost one or one in the middle: exactly its rows go,
 * every other row stays, keys below it still find a child, the loss is
 * reported once after the commit, and a later repair makes the indexes agree. */
static void test_dead_leaf_loses_only_its_rows(void)
{
    uint32_t which;
    for (which = 0U; which < 2U; which++)
    {
        static bool lost[ITEMS + 1U];
        vtor_block_ref_t root;
        vtor_block_ref_t leaf;
        uint32_t pivot = 0U;
        uint32_t n_lost;
        bool held = false;
        uint32_t i;
        unsigned before = tk_case_failures();
        TK_REQUIRE(setup_items(110U + which));
        root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
        TK_REQUIRE(root_child(which, &leaf, &pivot));
        n_lost = leaf_keys(&leaf, lost);
        TK_REQUIRE(n_lost > 0U);
        rf_damage_node(&leaf, ITEM_RC, RF_GARBLE);
        loss_reports = 0U;
        take_writer();
        TK_CHECK_EQ(vtor_replace_child_(&rf_db, &root, &pivot, 1U, &leaf, leaf.replicas[0],
                                        RF_TABLE_OFF(VTOR_TABLE_ITEM_ID), VTOR_TABLE_ITEM_ID, ITEM_RC, ITEM_OWNER,
                                        true, NULL, &held),
                    VTOR_OK);
        give_writer(held);
        TK_CHECK_EQ(loss_reports, 1U);
        TK_CHECK_EQ_U(last_loss_block, leaf.replicas[0]);
        TK_CHECK_EQ(last_loss_table, VTOR_TABLE_ITEM_ID);
        TK_CHECK(rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID].replicas[0] != root.replicas[0]);
        TK_CHECK(rows_are(lost));
        /* The lost keys take rows again. */
        for (i = 1U; i <= ITEMS; i++)
        {
            if (lost[i])
            {
                items[i].present = false;
            }
        }
        for (i = 1U; i <= ITEMS; i++)
        {
            if (lost[i])
            {
                vtor_item_row_t r = items[i].row;
                TK_CHECK_EQ(vtor_item_insert_auto(&rf_db, &r), VTOR_OK);
                items[i].present = true;
                break;
            }
        }
        TK_CHECK(rows_are(NULL));
        /* The repair's rebuild of every derived tree makes them agree. */
        TK_CHECK(drain_all());
        TK_CHECK(trees_match_tables());
        TK_REQUIRE(rf_reopen() == VTOR_OK);
        TK_CHECK(rows_are(NULL));
        if (tk_case_failures() != before)
        {
            TK_FAIL("%s leaf", which == 0U ? "leftmost" : "second");
            return;
        }
    }
}

/* A dead root: the table reads as empty, the loss is reported, and the table
 * takes rows again. */
static void test_dead_root_empties_the_table(void)
{
    static bool lost[ITEMS + 1U];
    vtor_block_ref_t root;
    bool held = false;
    uint32_t i;
    vtor_item_row_t r;
    TK_REQUIRE(setup_items(120U));
    root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
    rf_damage_node(&root, ITEM_RC, RF_GARBLE);
    loss_reports = 0U;
    take_writer();
    TK_CHECK_EQ(vtor_replace_dead_primary_root_(&rf_db, VTOR_TABLE_ITEM_ID, RF_TABLE_OFF(VTOR_TABLE_ITEM_ID), ITEM_RC,
                                                root.replicas[0], &held),
                VTOR_OK);
    give_writer(held);
    TK_CHECK_EQ(loss_reports, 1U);
    TK_CHECK_EQ_U(last_loss_block, root.replicas[0]);
    TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID].replicas[0], 0U);
    for (i = 0U; i <= ITEMS; i++)
    {
        lost[i] = true;
    }
    TK_CHECK(rows_are(lost));
    r = make_item(7U);
    r.keeper = 1U;
    vtor_item_set_null_owner_id(&r);
    while (!owners[r.keeper].present)
    {
        r.keeper++;
    }
    TK_CHECK_EQ(vtor_item_insert_auto(&rf_db, &r), VTOR_OK);
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK_EQ(rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID].replicas[0] != 0U, true);
}

/* Nothing is dropped on what is not provably dead now: a path another
 * commit changed, a node that reads, a node that cannot be read. */
static void test_nothing_dropped_without_proof(void)
{
    const struct
    {
        const char *name;
        int kind; /* 0 other root, 1 other pivot, 2 readable node, 3 unreadable node */
        vtor_status_t expect;
    } cases[] = {
        {"root replaced since", 0, VTOR_ERR_BUSY},
        {"pivot changed since", 1, VTOR_ERR_BUSY},
        {"readable", 2, VTOR_ERR_BUSY},
        {"unreadable", 3, VTOR_ERR_IO},
    };
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        vtor_block_ref_t root;
        vtor_block_ref_t leaf;
        uint32_t pivot = 0U;
        bool held = false;
        vtor_block_ref_t root_after;
        unsigned before = tk_case_failures();
        TK_REQUIRE(setup_items(130U + c));
        root = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
        TK_REQUIRE(root_child(1U, &leaf, &pivot));
        /* What the caller read no longer matches the tree: another root in
         * the slot, or another pivot at that record. */
        if (cases[c].kind == 0)
        {
            vtor_block_ref_t other;
            uint32_t other_pivot = 0U;
            TK_REQUIRE(root_child(2U, &other, &other_pivot));
            root = other;
        }
        else if (cases[c].kind == 1)
        {
            vtor_block_ref_t other;
            TK_REQUIRE(root_child(2U, &other, &pivot));
        }
        if (cases[c].kind <= 1)
        {
            rf_damage_node(&leaf, ITEM_RC, RF_GARBLE);
        }
        else if (cases[c].kind == 3)
        {
            rf_damage_node(&leaf, ITEM_RC, RF_UNREADABLE);
        }
        root_after = rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID];
        loss_reports = 0U;
        take_writer();
        TK_CHECK_EQ(vtor_replace_child_(&rf_db, &root, &pivot, 1U, &leaf, leaf.replicas[0],
                                        RF_TABLE_OFF(VTOR_TABLE_ITEM_ID), VTOR_TABLE_ITEM_ID, ITEM_RC, ITEM_OWNER,
                                        true, NULL, &held),
                    cases[c].expect);
        give_writer(held);
        TK_CHECK_EQ(loss_reports, 0U);
        TK_CHECK_MEM(&rf_db.superblock.table_roots[VTOR_TABLE_ITEM_ID], &root_after, sizeof(root_after));
        rf_heal_reads();
        if (cases[c].kind >= 2)
        {
            TK_CHECK(rows_are(NULL));
        }
        if (tk_case_failures() != before)
        {
            TK_FAIL("case %s", cases[c].name);
            return;
        }
    }
}

TK_MAIN(TK_CASE(test_lookups_name_roots), TK_CASE(test_dead_leaf_loses_only_its_rows),
        TK_CASE(test_dead_root_empties_the_table), TK_CASE(test_nothing_dropped_without_proof))
