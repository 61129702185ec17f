/* The repair pass on the simulated device: the verification of unique
 * indexes against their tables; the phase machine (what one step does, the
 * side queues, the folding of results, the watchdog of a full pass); damage
 * that replicas cover repaired by a full pass; a hundred passes that leak no
 * block. */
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
 * table. While another writer holds the lock the rebuild cannot begin: the
 * refusal is returned and nothing moves, so the next call meets the same
 * entry again. */
static void test_verify_rebuilds_a_condemned_index(void)
{
    const struct
    {
        const char *name;
        int damage; /* 0 row gone from the table only, 1 row holds another key, 2 same past the saved key */
        bool lock_held; /* another writer holds the lock when the problem is found */
    } cases[] = {{"row gone", 0, false},
                 {"other key values", 1, false},
                 {"past the saved key", 2, false},
                 {"rebuild refused while the lock is held", 0, true}};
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
        if (cases[c].lock_held)
        {
            uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
            uint32_t kl;
            vtor_status_t st;
            TK_REQUIRE(VTOR_WRITE_ACQUIRE(&rf_db.writer_lock));
            do
            {
                kl = rf_db.repair_verify_last_kl;
                memcpy(key, rf_db.repair_verify_last_key, kl);
                st = vtor_repair_index_verify_step_(&rf_db);
            } while (st == VTOR_OK && rf_db.repair_verify_table_idx == 0U);
            TK_CHECK_EQ(st, VTOR_ERR_BUSY);
            TK_CHECK(kl > 0U);
            /* Through the phase machine too: the refusal is no found damage. */
            TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_ERR_BUSY);
            TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_INDEX_VERIFY);
            TK_CHECK_EQ_U(rf_db.repair_verify_table_idx, 0U);
            TK_CHECK_EQ_U(rf_db.repair_verify_last_kl, kl);
            TK_CHECK_MEM(rf_db.repair_verify_last_key, key, kl);
            TK_CHECK_MEM(&rf_db.superblock.index_roots[VTOR_IDX_ACCOUNT_BYPK], &old_root, sizeof(old_root));
            TK_CHECK(!rf_db.active_writer_);
            VTOR_WRITE_RELEASE(&rf_db.writer_lock);
        }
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


/* ---- The phase machine ------------------------------------------------------------- */

static unsigned repaired_reports;
static unsigned loss_reports;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    rf_on_corruption(event, table_id, block_id, replica_idx, ctx);
    if (event == VTOR_CORRUPTION_REPLICA_REPAIRED)
    {
        repaired_reports++;
    }
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        loss_reports++;
    }
}

static void count_reports(void)
{
    rf_db.corruption_fn = on_corruption;
    repaired_reports = 0U;
    loss_reports = 0U;
}

/* Where the machine stands, to see that a call changed nothing. */
typedef struct
{
    uint64_t cursor;
    uint32_t walk_table;
    uint32_t walk_depth;
    uint32_t walk_leaf;
    uint32_t rebuild_idx;
    uint32_t rebuild_count;
    uint32_t drain_idx;
    uint32_t drain_fk;
    uint32_t verify_idx;
    uint32_t verify_kl;
    uint32_t pending;
    uint8_t phase;
} machine_state_t;

static machine_state_t machine_state(void)
{
    machine_state_t m;
    memset(&m, 0, sizeof(m));
    m.cursor = rf_db.repair_cursor;
    m.walk_table = rf_db.repair_walk_table_idx;
    m.walk_depth = rf_db.repair_walk_depth;
    m.walk_leaf = rf_db.repair_walk_leaf_record_idx;
    m.rebuild_idx = rf_db.repair_rebuild_idx;
    m.rebuild_count = rf_db.repair_rebuild_count;
    m.drain_idx = rf_db.repair_drain_idx_cursor;
    m.drain_fk = rf_db.repair_drain_fk_cursor;
    m.verify_idx = rf_db.repair_verify_table_idx;
    m.verify_kl = rf_db.repair_verify_last_kl;
    m.pending = rf_db.repair_pending_delete_count_;
    m.phase = rf_db.repair_phase;
    return m;
}

/* After init the pass starts with the scrub, 8 blocks per call from the
 * first data block; after a full pass the next step begins the next pass
 * (the rebuild queue, which, empty, hands over to the scrub at once). */
static void test_first_steps_of_a_pass(void)
{
    TK_REQUIRE(setup(40U, 40U, 40U));
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_SCRUB);
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_SCRUB);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_METADATA_BLOCKS + 8U);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_DONE);
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_SCRUB);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_METADATA_BLOCKS);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* The last 20 blocks of the device take three calls of 8, 8 and 4; the
 * third also hands over to the walk, which the fourth call works on. */
static void test_scrub_of_twenty_blocks(void)
{
    TK_REQUIRE(setup(41U, 10U, 10U));
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_SCRUB;
    rf_db.repair_cursor = (uint64_t)VTOR_BLOCK_COUNT - 20U;
    rf_db.repair_walk_table_idx = 1U;
    rf_db.repair_walk_leaf_record_idx = 3U;
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_BLOCK_COUNT - 12U);
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_BLOCK_COUNT - 4U);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_SCRUB);
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_WALK);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_METADATA_BLOCKS);
    TK_CHECK_EQ_U(rf_db.repair_walk_table_idx, 0U);
    TK_CHECK_EQ_U(rf_db.repair_walk_depth, 0U);
    TK_CHECK_EQ_U(rf_db.repair_walk_leaf_record_idx, 0U);
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK(rf_db.repair_phase == (uint8_t)VTOR_REPAIR_PHASE_WALK
             || rf_db.repair_phase == (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT);
    TK_CHECK(rf_db.repair_walk_depth > 0U || rf_db.repair_walk_table_idx > 0U
             || rf_db.repair_phase == (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT);
    TK_CHECK(!rf_db.active_writer_);
}

/* Inside a transaction of the caller's own thread a step does nothing and
 * says so with VTOR_OK; a full pass refuses with VTOR_ERR_BUSY. */
typedef struct
{
    vtor_status_t step;
    vtor_status_t full;
    machine_state_t before;
    machine_state_t after;
} inside_t;

static vtor_status_t inside_cb(vtor_txn_t *txn, void *user)
{
    inside_t *in = (inside_t *)user;
    in->before = machine_state();
    in->step = vtor_repair_step(txn->db);
    in->full = vtor_repair_full(txn->db);
    in->after = machine_state();
    return VTOR_OK;
}

static void test_inside_a_transaction(void)
{
    inside_t in;
    TK_REQUIRE(setup(42U, 20U, 20U));
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    memset(&in, 0, sizeof(in));
    TK_CHECK_EQ(vtor_transaction_write(&rf_db, inside_cb, &in), VTOR_OK);
    TK_CHECK_EQ(in.step, VTOR_OK);
    TK_CHECK_EQ(in.full, VTOR_ERR_BUSY);
    TK_CHECK_MEM(&in.after, &in.before, sizeof(in.before));
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    /* A read transaction of the same thread too: a commit of the repair
     * would wait for that very reader. */
    memset(&in, 0, sizeof(in));
    TK_CHECK_EQ(vtor_transaction_read(&rf_db, inside_cb, &in), VTOR_OK);
    TK_CHECK_EQ(in.step, VTOR_OK);
    TK_CHECK_EQ(in.full, VTOR_ERR_BUSY);
    TK_CHECK_MEM(&in.after, &in.before, sizeof(in.before));
#endif
    TK_CHECK_EQ(vtor_repair_step(NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_repair_full(NULL), VTOR_ERR_PARAM);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* A unit that found and handled damage answers VTOR_ERR_CORRUPT; the step
 * answers VTOR_OK. Here the rebuild of a tree the dispatch does not know. */
static void test_damage_found_is_no_failure(void)
{
    TK_REQUIRE(setup(43U, 20U, 20U));
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_REBUILD_PRESENT;
    rf_db.repair_rebuild_idx = 0U;
    rf_db.repair_rebuild_count = 1U;
    rf_db.repair_rebuild_offsets[0] = RF_TABLE_OFF(VTOR_TABLE_ENTRY_ID);
    TK_CHECK_EQ(vtor_repair_rebuild_present_step_(&rf_db), VTOR_ERR_CORRUPT);
    rf_db.repair_rebuild_idx = 0U;
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_rebuild_idx, 1U);
    TK_CHECK(!rf_db.active_writer_);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* With the bad-block flag set the next step walks the table trees from the
 * first, whatever the phase was. All tables empty: the walk ends at once. */
static void test_bad_block_flag_restarts_the_walk(void)
{
    TK_REQUIRE(rf_open_fresh(44U));
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_INDEX_VERIFY;
    rf_db.repair_cursor = 77U;
    rf_db.repair_walk_table_idx = 1U;
    rf_db.repair_walk_depth = 2U;
    rf_db.repair_walk_leaf_record_idx = 5U;
    rf_db.retire_pending_remap_ = true;
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK(!rf_db.retire_pending_remap_);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_REBUILD_PRESENT);
    TK_CHECK_EQ_U(rf_db.repair_cursor, VTOR_METADATA_BLOCKS);
    TK_CHECK_EQ_U(rf_db.repair_walk_depth, 0U);
    TK_CHECK_EQ_U(rf_db.repair_walk_leaf_record_idx, 0U);
    TK_CHECK(!rf_db.active_writer_);
}

/* Rows the walk queued are drained by the same call, after it gave the
 * writer lock up, each delete in a write transaction of its own that first
 * looks at its row again. Here the rows are sound (as after a writer gave
 * them new values once the walk had queued them): all three stay, nothing
 * is reported, and the queue is empty afterwards. */
static void test_queued_rows_are_checked_again(void)
{
    uint16_t victims[3];
    uint32_t n = 0U;
    uint32_t id;
    TK_REQUIRE(setup(45U, 40U, 120U));
    count_reports();
    for (id = 1U; id <= ENTRIES && n < 3U; id++)
    {
        if (mm.ent[id].present)
        {
            victims[n++] = (uint16_t)id;
        }
    }
    TK_REQUIRE(n == 3U);
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_WALK;
    rf_db.repair_walk_table_idx = 0U;
    rf_db.repair_walk_depth = 0U;
    for (n = 0U; n < 3U; n++)
    {
        vtor_repair_pending_delete_t *e = &rf_db.repair_pending_delete_queue_[n];
        uint16_t enc = VTOR_KEY_ENC_U16(victims[n]);
        memset(e, 0, sizeof(*e));
        e->table_id = (vtor_table_id_t)VTOR_TABLE_ENTRY_ID;
        e->klen = (uint8_t)sizeof(enc);
        memcpy(e->key, &enc, sizeof(enc));
        e->block_id = rf_db.superblock.table_roots[VTOR_TABLE_ENTRY_ID].replicas[0];
    }
    rf_db.repair_pending_delete_count_ = 3U;
    TK_CHECK_EQ(vtor_repair_step(&rf_db), VTOR_OK);
    TK_CHECK_EQ_U(rf_db.repair_pending_delete_count_, 0U);
    TK_CHECK(rf_db.repair_delete_finding_ == NULL);
    TK_CHECK(!rf_db.active_writer_);
    TK_CHECK_EQ(loss_reports, 0U);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ(loss_reports, 0U);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* Steps that keep answering VTOR_ERR_BUSY: the watchdog ends the pass with
 * that first error, not with VTOR_ERR_CORRUPT, and leaves the phase at DONE;
 * once the lock is free a pass completes. */
static void test_busy_pass_reports_busy(void)
{
    TK_REQUIRE(setup(46U, 20U, 20U));
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    TK_REQUIRE(VTOR_WRITE_ACQUIRE(&rf_db.writer_lock));
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_ERR_BUSY);
    TK_CHECK_EQ_U(rf_db.repair_phase, VTOR_REPAIR_PHASE_DONE);
    VTOR_WRITE_RELEASE(&rf_db.writer_lock);
#endif
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* ---- Damage that replicas cover --------------------------------------------------------- */

typedef enum
{
    DMG_FLIPS, /* a few bits of the first records flipped */
    DMG_DEAD   /* the whole block overwritten: no valid record left */
} dmg_t;

static void damage_block(uint64_t logical_id, dmg_t how)
{
    uint32_t phys = (uint32_t)vtor_logical_to_physical_block(logical_id);
    if (how == DMG_FLIPS)
    {
        flashsim_flip_bit(rf_dev, phys, 9U, 2U);
        flashsim_flip_bit(rf_dev, phys, 30U, 5U);
    }
    else
    {
        memset(flashsim_block(rf_dev, phys), 0x3C, (size_t)VTOR_PHYSICAL_BLOCK_SIZE);
    }
}

typedef enum
{
    AT_ENTRY_ROOT,
    AT_ENTRY_LEAF,
    AT_ACCOUNT_ROOT,
    AT_AMOUNT_INDEX,
    AT_FK_TREE,
    AT_RING
} dmg_at_t;

/* The node a case damages, with its replica count; false when the tree has
 * no such node. */
static bool damage_target(dmg_at_t at, vtor_block_ref_t *out, uint8_t *out_replicas)
{
    memset(out, 0, sizeof(*out));
    switch (at)
    {
    case AT_ENTRY_ROOT:
        *out = rf_db.superblock.table_roots[VTOR_TABLE_ENTRY_ID];
        *out_replicas = (uint8_t)VTOR_TABLE_ENTRY_REPLICAS;
        return true;
    case AT_ENTRY_LEAF:
        *out_replicas = (uint8_t)VTOR_TABLE_ENTRY_REPLICAS;
        return rf_first_child(&rf_db.superblock.table_roots[VTOR_TABLE_ENTRY_ID], *out_replicas,
                              VTOR_OWNER_TABLE_ENTRY, out);
    case AT_ACCOUNT_ROOT:
        *out = rf_db.superblock.table_roots[VTOR_TABLE_ACCOUNT_ID];
        *out_replicas = (uint8_t)VTOR_TABLE_ACCOUNT_REPLICAS;
        return true;
    case AT_AMOUNT_INDEX:
        *out = rf_db.superblock.index_roots[VTOR_IDX_ENTRY_BYAMOUNT];
        *out_replicas = (uint8_t)VTOR_TABLE_ENTRY_REPLICAS;
        return true;
    case AT_FK_TREE:
        *out = rf_db.superblock.fk_roots[VTOR_FK_ENTRY_ACCOUNTID];
        *out_replicas = (uint8_t)VTOR_TABLE_ENTRY_REPLICAS;
        return true;
    default:
    {
        uint8_t r;
        /* The ring's active blocks hold the same records. */
        for (r = 0U; r < (uint8_t)VTOR_SB_ACTIVE; r++)
        {
            out->replicas[r] = rf_db.sb_blocks_state.active_set[r];
        }
        *out_replicas = (uint8_t)VTOR_SB_ACTIVE;
        return true;
    }
    }
}

/* Damage in fewer than all copies of a node is repaired by a full pass with
 * no row lost and reported as a repair, not a loss. For table nodes the
 * damaged copies then carry the node alone: the others are destroyed after
 * the pass and every row still reads. */
static void test_covered_damage_is_repaired(void)
{
    const struct
    {
        const char *name;
        dmg_at_t at;
        uint8_t first;
        uint8_t count;
        dmg_t how;
    } cases[] = {
        {"one of three copies of a table root, bit flips", AT_ENTRY_ROOT, 0U, 1U, DMG_FLIPS},
        {"two of three copies of a table leaf, bit flips", AT_ENTRY_LEAF, 0U, 2U, DMG_FLIPS},
        {"two of three copies of a table leaf, dead", AT_ENTRY_LEAF, 1U, 2U, DMG_DEAD},
        {"one of two copies of a table root, dead", AT_ACCOUNT_ROOT, 1U, 1U, DMG_DEAD},
        {"one copy of an index root, bit flips", AT_AMOUNT_INDEX, 0U, 1U, DMG_FLIPS},
        {"two copies of a reference tree root, dead", AT_FK_TREE, 1U, 2U, DMG_DEAD},
        {"one active superblock block, bit flips", AT_RING, 0U, 1U, DMG_FLIPS},
        {"one active superblock block, dead", AT_RING, 1U, 1U, DMG_DEAD},
    };
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        unsigned before = tk_case_failures();
        vtor_block_ref_t node;
        uint8_t ring[VTOR_SB_ACTIVE];
        uint8_t replicas = 0U;
        uint8_t r;
        bool table_node = cases[c].at == AT_ENTRY_ROOT || cases[c].at == AT_ENTRY_LEAF
                          || cases[c].at == AT_ACCOUNT_ROOT;
        TK_REQUIRE(setup(50U + c, 60U, 300U));
        count_reports();
        TK_REQUIRE(damage_target(cases[c].at, &node, &replicas));
        TK_REQUIRE(cases[c].first + cases[c].count <= replicas);
        for (r = cases[c].first; r < cases[c].first + cases[c].count; r++)
        {
            damage_block(node.replicas[r], cases[c].how);
        }
        (void)vtor_cache_invalidate_all(&rf_db.rcache);
        TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
        memcpy(ring, rf_db.sb_blocks_state.active_set, sizeof(ring));
        TK_CHECK_EQ(loss_reports, 0U);
        if (cases[c].at != AT_AMOUNT_INDEX && cases[c].at != AT_FK_TREE)
        {
            TK_CHECK(repaired_reports > 0U);
        }
        TK_CHECK(mm_matches(&rf_db, &mm, false));
        /* What the pass committed holds after a restart. */
        TK_REQUIRE(rf_reopen() == VTOR_OK);
        TK_CHECK(mm_matches(&rf_db, &mm, false));
        if (table_node)
        {
            for (r = 0U; r < replicas; r++)
            {
                if (r < cases[c].first || r >= cases[c].first + cases[c].count)
                {
                    damage_block(node.replicas[r], DMG_DEAD);
                }
            }
            (void)vtor_cache_invalidate_all(&rf_db.rcache);
            TK_CHECK(mm_matches(&rf_db, &mm, false));
        }
        else if (cases[c].at == AT_RING)
        {
            /* Each active block alone now carries the newest state. */
            uint8_t a;
            for (a = 0U; a < (uint8_t)VTOR_SB_ACTIVE; a++)
            {
                flashsim_t image;
                uint8_t o;
                TK_REQUIRE(flashsim_clone(&image, rf_dev) == 0);
                for (o = 0U; o < (uint8_t)VTOR_SB_ACTIVE; o++)
                {
                    if (o != a && ring[o] != (uint8_t)VTOR_SB_SLOT_NONE)
                    {
                        damage_block(ring[o], DMG_DEAD);
                    }
                }
                TK_CHECK(ring[a] != (uint8_t)VTOR_SB_SLOT_NONE);
                TK_CHECK_EQ(rf_reopen(), VTOR_OK);
                TK_CHECK(mm_matches(&rf_db, &mm, false));
                flashsim_restore(rf_dev, &image);
                flashsim_destroy(&image);
            }
        }
        rf_heal_reads();
        if (tk_case_failures() != before)
        {
            TK_FAIL("case %s", cases[c].name);
            return;
        }
    }
}

/* An active superblock block one record short of the other, both ending on
 * the same sequence (a commit and a second record of its sequence, such as
 * a reservation that raised the floor, which the short copy lost): the
 * short copy lags and is rewritten, as a copy ending on an older record
 * would be. */
static void test_ring_copy_one_record_short_is_repaired(void)
{
    vtor_block_ref_t ref;
    uint8_t empty[1] = {0};
    uint8_t longer;
    uint8_t shorter;
    uint8_t a;
    TK_REQUIRE(setup(70U, 60U, 300U));
    count_reports();
    longer = rf_db.sb_blocks_state.active_set[0];
    shorter = rf_db.sb_blocks_state.active_set[1];
    TK_REQUIRE(longer != (uint8_t)VTOR_SB_SLOT_NONE && shorter != (uint8_t)VTOR_SB_SLOT_NONE);
    memset(&ref, 0, sizeof ref);
    ref.replicas[0] = longer;
    TK_REQUIRE(vtor_cache_append_record(&rf_db.rcache, &ref, 1U, VTOR_OWNER_SB, (uint8_t)VTOR_REC_SB_DELTA, empty, 0U,
                                        rf_db.sb_blocks_state.commit_seq, NULL) == VTOR_CACHE_OK);
    (void)vtor_cache_invalidate_all(&rf_db.rcache);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK(repaired_reports > 0U);
    TK_CHECK_EQ(loss_reports, 0U);
    for (a = 0U; a < (uint8_t)VTOR_SB_ACTIVE; a++)
    {
        TK_CHECK(rf_db.sb_blocks_state.active_set[a] != shorter);
    }
    TK_CHECK(mm_matches(&rf_db, &mm, false));
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

/* ---- No leak ---------------------------------------------------------------------------- */

static vtor_status_t nothing_cb(vtor_txn_t *txn, void *user)
{
    (void)txn;
    (void)user;
    return VTOR_OK;
}

/* A hundred full passes over a healthy database: every derived tree is
 * rebuilt each time, and the free-block count ends where the first pass
 * left it. (In program-page builds a tree grown one insert at a time keeps
 * half of each compacted node free, so its first rebuild may take fewer
 * blocks than it had; never more.) */
static void test_hundred_passes_leak_nothing(void)
{
    uint64_t free_before;
    uint64_t free_first;
    unsigned pass;
    TK_REQUIRE(setup(60U, 50U, 200U));
    count_reports();
    TK_REQUIRE(vtor_transaction_write(&rf_db, nothing_cb, NULL) == VTOR_OK);
    free_first = rf_free_besides_chunks();
    TK_REQUIRE(vtor_repair_full(&rf_db) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&rf_db, nothing_cb, NULL) == VTOR_OK);
    free_before = rf_free_besides_chunks();
    TK_CHECK(free_before >= free_first);
    if (VTOR_PROGRAM_PAGE_SIZE == 0U)
    {
        TK_CHECK_EQ_U(free_before, free_first);
    }
    for (pass = 1U; pass < 100U; pass++)
    {
        TK_REQUIRE(vtor_repair_full(&rf_db) == VTOR_OK);
    }
    /* The blocks the last rebuild retired are released once no snapshot
     * can reach them: at the next transaction. */
    TK_REQUIRE(vtor_transaction_write(&rf_db, nothing_cb, NULL) == VTOR_OK);
    TK_CHECK_EQ_U(rf_free_besides_chunks(), free_before);
    TK_CHECK_EQ(loss_reports + repaired_reports, 0U);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
    TK_REQUIRE(rf_reopen() == VTOR_OK);
    TK_CHECK_EQ_U(rf_free_besides_chunks(), free_before);
    TK_CHECK(mm_matches(&rf_db, &mm, false));
}

TK_MAIN(TK_CASE(test_verify_walks_eight_entries_per_call), TK_CASE(test_verify_rebuilds_a_condemned_index),
        TK_CASE(test_first_steps_of_a_pass), TK_CASE(test_scrub_of_twenty_blocks), TK_CASE(test_inside_a_transaction),
        TK_CASE(test_damage_found_is_no_failure), TK_CASE(test_bad_block_flag_restarts_the_walk),
        TK_CASE(test_queued_rows_are_checked_again), TK_CASE(test_busy_pass_reports_busy),
        TK_CASE(test_covered_damage_is_repaired), TK_CASE(test_ring_copy_one_record_short_is_repaired),
        TK_CASE(test_hundred_passes_leak_nothing))
