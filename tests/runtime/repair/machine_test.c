/* The repair pass on the simulated device: the verification of unique
 * indexes against their tables. */
#include "repair_fixture.h"
#include "vtor_indexes.c"
#include "machine_model.h"

#define BYPK_OFF RF_INDEX_OFF(VTOR_IDX_ACCOUNT_BYPK)

static bool setup(uint64_t seed, uint32_t accounts, uint32_t entries)
{
    return rf_open_fresh(seed) && mm_fill(&rf_db, seed, accounts, entries) && mm_matches(&rf_db, &mm, false);
}

static void enter_verify(void)
{
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_INDEX_VERIFY;
    rf_db.repair_verify_table_idx = 0U;
    rf_db.repair_verify_last_kl = 0U;
}

/* ---- Raw changes to a table tree, past its indexes ------------------------------- */

typedef struct
{
    uint32_t id;
    const vtor_account_row_t *row; /* NULL: delete */
} raw_account_t;

static vtor_status_t raw_account_cb(vtor_txn_t *txn, void *user)
{
    const raw_account_t *r = (const raw_account_t *)user;
    uint32_t enc = VTOR_KEY_ENC_U32(r->id);
    vtor_block_ref_t *root = &txn->db->superblock.table_roots[VTOR_TABLE_ACCOUNT_ID];
    return vtor_betree_insert_msg(txn, root, r->row != NULL ? VTOR_MSG_INSERT : VTOR_MSG_DELETE, &enc,
                                  (uint32_t)sizeof(enc), r->row, r->row != NULL ? (uint32_t)sizeof(*r->row) : 0U,
                                  root, VTOR_TABLE_ACCOUNT_REPLICAS, VTOR_OWNER_TABLE_ACCOUNT);
}

static bool raw_account(uint32_t id, const vtor_account_row_t *row)
{
    raw_account_t r = {id, row};
    return vtor_transaction_write(&rf_db, raw_account_cb, &r) == VTOR_OK;
}

/* ---- Index verification ---------------------------------------------------------- */

/* Eight entries per call: 20 accounts take three calls per unique index of
 * theirs (the third meets the end), an empty table one call, then the phase
 * ends; nothing is rebuilt on a healthy database. */
static void test_verify_walks_eight_entries_per_call(void)
{
    vtor_block_ref_t roots[VTOR_SB_INDEX_CAPACITY];
    uint32_t saved_kl[3];
    unsigned call;
    uint64_t free_before;
    TK_REQUIRE(setup(11U, 400U, 0U));
    /* Exactly 20 accounts. */
    {
        uint32_t id;
        for (id = 1U; id <= ACCOUNTS && mm_count_accounts(&mm) > 20U; id++)
        {
            if (mm.acc[id].present)
            {
                vtor_status_t st = vtor_account_delete_auto(&rf_db, id);
                TK_REQUIRE(st == VTOR_OK);
                mm.acc[id].present = false;
            }
        }
    }
    TK_REQUIRE(mm_count_accounts(&mm) == 20U && mm_count_entries(&mm) == 0U);
    memcpy(roots, rf_db.superblock.index_roots, sizeof(roots));
    free_before = vtor_free_blocks(&rf_db);
    enter_verify();
    for (call = 0U; call < 3U; call++)
    {
        TK_CHECK_EQ(vtor_repair_index_verify_step_(&rf_db), VTOR_OK);
        saved_kl[call] = rf_db.repair_verify_last_kl;
        TK_CHECK_EQ_U(rf_db.repair_verify_table_idx, call < 2U ? 0U : 1U);
    }
    /* The saved key is the 8th, then the 16th entry's (4 + 2 key bytes). */
    TK_CHECK_EQ_U(saved_kl[0], 6U);
    TK_CHECK_EQ_U(saved_kl[1], 6U);
    TK_CHECK_EQ_U(saved_kl[2], 0U);
    for (call = 0U; call < 3U; call++)
    {
        TK_CHECK_EQ(vtor_repair_index_verify_step_(&rf_db), VTOR_OK);
    }
    TK_CHECK_EQ_U(rf_db.repair_verify_table_idx, 2U);
    TK_CHECK_EQ(vtor_repair_index_verify_step_(&rf_db), VTOR_OK); /* no entries */
    TK_CHECK_EQ_U(rf_db.repair_verify_table_idx, 3U);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_INDEX_VERIFY);
    TK_CHECK_EQ(vtor_repair_index_verify_step_(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_DONE);
    TK_CHECK_MEM(rf_db.superblock.index_roots, roots, sizeof(roots));
    TK_CHECK_EQ_U(vtor_free_blocks(&rf_db), free_before);
    TK_CHECK_EQ(rf_data_loss + rf_partial, 0U);
}

/* An entry that names no row, or a row that holds other key values, makes
 * the index rebuilt from its table in a transaction of its own; verification
 * moves to the next index. After the phase every index agrees with the
 * table. */
static void test_verify_rebuilds_a_condemned_index(void)
{
    const struct
    {
        const char *name;
        int damage; /* 0 row gone from the table only, 1 row holds another key, 2 same past the saved key */
    } cases[] = {{"row gone", 0}, {"other key values", 1}, {"past the saved key", 2}};
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        unsigned before = tk_case_failures();
        uint32_t victim = 0U;
        uint32_t id;
        vtor_block_ref_t old_root;
        TK_REQUIRE(setup(20U + c, 120U, 60U));
        /* The victim: the account with the largest pk, so that it lies past
         * the first 8 entries of the index. */
        for (id = 1U; id <= ACCOUNTS; id++)
        {
            if (mm.acc[id].present && (victim == 0U || mm.acc[id].row.pk > mm.acc[victim].row.pk))
            {
                victim = id;
            }
        }
        enter_verify();
        if (cases[c].damage == 2)
        {
            /* A first call saves its position; the damage comes after it. */
            TK_CHECK_EQ(vtor_repair_index_verify_step_(&rf_db), VTOR_OK);
            TK_CHECK(rf_db.repair_verify_last_kl > 0U);
        }
        if (cases[c].damage == 0)
        {
            TK_REQUIRE(raw_account(victim, NULL));
            mm.acc[victim].present = false;
        }
        else
        {
            /* The table's row moves to a key value the index does not hold. */
            mm.acc[victim].row.pk += 1000000U;
            TK_REQUIRE(raw_account(victim, &mm.acc[victim].row));
        }
        TK_CHECK(!mm_matches(&rf_db, &mm, true));
        old_root = rf_db.superblock.index_roots[VTOR_IDX_ACCOUNT_BYPK];
        while (rf_db.repair_verify_table_idx == 0U)
        {
            TK_REQUIRE(vtor_repair_index_verify_step_(&rf_db) == VTOR_OK);
        }
        TK_CHECK_EQ_U(rf_db.repair_verify_table_idx, 1U);
        TK_CHECK_EQ_U(rf_db.repair_verify_last_kl, 0U);
        TK_CHECK(rf_db.superblock.index_roots[VTOR_IDX_ACCOUNT_BYPK].replicas[0] != old_root.replicas[0]);
        TK_CHECK(!rf_db.active_writer_);
        /* A row gone also leaves an entry of the other index behind. */
        while (rf_db.repair_phase != (uint8_t)VTOR_REPAIR_PHASE_DONE)
        {
            TK_REQUIRE(vtor_repair_index_verify_step_(&rf_db) == VTOR_OK);
        }
        TK_CHECK(mm_matches(&rf_db, &mm, false));
        /* The rebuild was committed. */
        TK_REQUIRE(rf_reopen() == VTOR_OK);
        TK_CHECK(mm_matches(&rf_db, &mm, false));
        if (tk_case_failures() != before)
        {
            TK_FAIL("case %s", cases[c].name);
            return;
        }
    }
}

TK_MAIN(TK_CASE(test_verify_walks_eight_entries_per_call), TK_CASE(test_verify_rebuilds_a_condemned_index))
