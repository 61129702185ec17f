/* The derived-tree rebuild queue and the lookup and insert that fill it, on
 * the simulated device: which root offsets and owners queue what, and a
 * damaged index or foreign-key tree answering "needs repair" (queued) where a
 * table tree answers its own error; an unreadable node is never "not found". */
#include "repair_fixture.h"

/* ---- Offsets and owners ---------------------------------------------------------- */

static void check_only_flag(int idx_slot, int fk_slot, bool remap)
{
    /* A slot of -1 equals no i, so passing -1 twice means that no rebuild flag may be set. Both
       arrays are scanned in full: a flag in a wrong slot, or in the other array, fails just as a
       missing one does. */
    uint32_t i;
    for (i = 0U; i < VTOR_SB_INDEX_CAPACITY; i++)
    {
        TK_CHECK_EQ(rf_db.derived_rebuild_pending_index[i], (int)i == idx_slot ? 1 : 0);
    }
    for (i = 0U; i < VTOR_SB_FK_CAPACITY; i++)
    {
        TK_CHECK_EQ(rf_db.derived_rebuild_pending_fk[i], (int)i == fk_slot ? 1 : 0);
    }
    TK_CHECK_EQ(rf_db.retire_pending_remap_, remap);
}

/* Each case clears the flags, queues one offset twice and then compares both flag arrays with the
   expected slot. The remap flag has to stay clear for all of these offsets, table roots included. */
static void test_offsets_queue_their_slot(void)
{
    /* The first four rows are the first and last slot of both root arrays. The others must queue
       nothing: an offset inside a slot, the byte before the index array, the end of the
       foreign-key array, table roots, and the extremes 0 and 0xFFFF. */
    const struct
    {
        uint16_t off;
        int idx_slot;
        int fk_slot;
    } cases[] = {
        {RF_INDEX_OFF(0), 0, -1},
        {RF_INDEX_OFF(VTOR_SB_INDEX_CAPACITY - 1U), (int)VTOR_SB_INDEX_CAPACITY - 1, -1},
        {RF_FK_OFF(0), -1, 0},
        {RF_FK_OFF(VTOR_SB_FK_CAPACITY - 1U), -1, (int)VTOR_SB_FK_CAPACITY - 1},
        {(uint16_t)(RF_INDEX_OFF(0) + 1U), -1, -1},
        {(uint16_t)(RF_FK_OFF(0) + sizeof(vtor_block_ref_t) / 2U), -1, -1},
        {(uint16_t)(RF_INDEX_OFF(0) - 1U), -1, -1},
        {RF_FK_OFF(VTOR_SB_FK_CAPACITY), -1, -1},
        {RF_TABLE_OFF(0), -1, -1},
        {RF_TABLE_OFF(VTOR_TABLE_ITEM_ID), -1, -1},
        {0U, -1, -1},
        {0xFFFFU, -1, -1},
    };
    size_t c;
    TK_REQUIRE(rf_open_fresh(1U));
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        /* The expected answer of the predicate is derived from the slots, so the predicate and the
           queue are held to one and the same table. */
        bool derived = cases[c].idx_slot >= 0 || cases[c].fk_slot >= 0;
        /* Without this a flag left by the previous case would fail check_only_flag() in the next. */
        rf_clear_flags();
        TK_CHECK_EQ(vtor_root_sb_offset_is_derived_(cases[c].off), derived);
        vtor_enqueue_derived_rebuild_(&rf_db, cases[c].off);
        vtor_enqueue_derived_rebuild_(&rf_db, cases[c].off); /* a set: still one flag */
        check_only_flag(cases[c].idx_slot, cases[c].fk_slot, false);
        if (tk_case_failures() != 0U)
        {
            TK_FAIL("case %u (offset %u)", (unsigned)c, (unsigned)cases[c].off);
            return;
        }
    }
    vtor_enqueue_derived_rebuild_(NULL, RF_INDEX_OFF(0)); /* ignored, no crash */
}

/* The same check by owner tag. The top two bits tell the kind of tree (0x4000 index, 0x8000
   foreign key) and the low 14 bits the slot. Slot 0x3FFF under an index or foreign-key tag must
   flag nothing, and so must the tag 0xC000. */
static void test_owners_flag_their_tree(void)
{
    const struct
    {
        uint16_t owner;
        int idx_slot;
        int fk_slot;
        /* Expected value of retire_pending_remap_, the flag that makes the next repair step walk
           the table trees from the first. Table owners raise it in place of a rebuild slot, even
           with the low bits at 0x3FFF. */
        bool remap;
    } cases[] = {
        {VTOR_OWNER_INDEX(0), 0, -1, false},
        {VTOR_OWNER_INDEX_ITEM_BYWEIGHT, (int)VTOR_IDX_ITEM_BYWEIGHT, -1, false},
        {VTOR_OWNER_FK_ITEM_KEEPER, -1, (int)VTOR_FK_ITEM_KEEPER, false},
        {VTOR_OWNER_FK(0), -1, 0, false},
        {VTOR_OWNER_TABLE(0), -1, -1, true},
        {VTOR_OWNER_TABLE_ITEM, -1, -1, true},
        {(uint16_t)0x3FFFU, -1, -1, true},
        {(uint16_t)(0x4000U | 0x3FFFU), -1, -1, false},
        {(uint16_t)(0x8000U | 0x3FFFU), -1, -1, false},
        {VTOR_OWNER_SB, -1, -1, false},
        {VTOR_OWNER_BITMAP, -1, -1, false},
        {VTOR_OWNER_UNKNOWN, -1, -1, false},
        {(uint16_t)0xC000U, -1, -1, false},
    };
    size_t c;
    TK_REQUIRE(rf_open_fresh(2U));
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        rf_clear_flags();
        /* Flagged twice, since a second report of the same tree must leave the state as the first
           one did. */
        vtor_flag_tree_corrupt_for_repair_(&rf_db, cases[c].owner);
        vtor_flag_tree_corrupt_for_repair_(&rf_db, cases[c].owner);
        check_only_flag(cases[c].idx_slot, cases[c].fk_slot, cases[c].remap);
        if (tk_case_failures() != 0U)
        {
            TK_FAIL("case %u (owner 0x%04x)", (unsigned)c, (unsigned)cases[c].owner);
            return;
        }
    }
}

/* ---- Lookups and inserts through the wrappers --------------------------------------- */

/* One tree the tests fill and damage: its root offset, owner and replicas. */
typedef struct
{
    const char *name;
    /* Byte offset of the root reference within the superblock; it is how the wrappers are told
       which tree to use. */
    uint16_t off;
    uint16_t owner;
    uint8_t replicas;
    /* Selects the expected answers: true for a tree that can be rebuilt from its table, so that
       damage answers VTOR_ERR_CORRUPT_NEEDS_REPAIR and sets its flag. */
    bool derived;
} tree_t;

static tree_t tree_index(void)
{
    /* An index is stored with as many replicas as its table, hence the item table's constant here
       and in tree_fk(). */
    tree_t t = {"index", RF_INDEX_OFF(VTOR_IDX_ITEM_BYWEIGHT), VTOR_OWNER_INDEX_ITEM_BYWEIGHT,
                (uint8_t)VTOR_TABLE_ITEM_REPLICAS, true};
    return t;
}

static tree_t tree_fk(void)
{
    tree_t t = {"fk", RF_FK_OFF(VTOR_FK_ITEM_OWNERID), VTOR_OWNER_FK_ITEM_OWNERID, (uint8_t)VTOR_TABLE_ITEM_REPLICAS,
                true};
    return t;
}

/* The counterpart to the derived trees: it goes through the same wrappers, but damage must come
   back as the plain error and queue nothing. */
static tree_t tree_table(void)
{
    tree_t t = {"table", RF_TABLE_OFF(VTOR_TABLE_PLAIN_ID), VTOR_OWNER_TABLE_PLAIN, (uint8_t)VTOR_TABLE_PLAIN_REPLICAS,
                false};
    return t;
}

static const vtor_block_ref_t *root_of(const vtor_superblock_t *sb, const tree_t *t)
{
    /* The result points into sb and is no copy. A caller that wants to overwrite the reference has
       to copy it first, as run_damage_case() does. */
    return (const vtor_block_ref_t *)(const void *)((const uint8_t *)sb + t->off);
}

/* Most significant byte first, so that keys compared byte by byte sort as their numbers do: 255 is
   00 00 00 FF and comes before 256, 00 00 01 00. The damage cases need this order, as they expect
   key 0 and key KEYS - 1 under different children. */
static void key_of(uint32_t k, uint8_t out[4])
{
    out[0] = (uint8_t)(k >> 24);
    out[1] = (uint8_t)(k >> 16);
    out[2] = (uint8_t)(k >> 8);
    out[3] = (uint8_t)k;
}

typedef struct
{
    const tree_t *tree;
    uint32_t first;
    uint32_t count;
    uint8_t msg;
} fill_t;

/* Sends one message for each key from first to first + count - 1 and stops at the first error,
   which becomes the result of the transaction. A delete carries no value, so it passes NULL and
   length 0. */
static vtor_status_t fill_cb(vtor_txn_t *txn, void *user)
{
    const fill_t *f = (const fill_t *)user;
    uint32_t i;
    for (i = 0U; i < f->count; i++)
    {
        uint8_t key[4];
        /* The value follows from the key, so a probe can be checked without a stored copy: key 37
           must read 259. */
        uint32_t val = (f->first + i) * 7U;
        vtor_status_t st;
        key_of(f->first + i, key);
        st = vtor_derived_insert_msg_with_rebuild(txn, f->tree->off, f->msg, key, 4U,
                                                  f->msg == (uint8_t)VTOR_MSG_DELETE ? NULL : &val,
                                                  f->msg == (uint8_t)VTOR_MSG_DELETE ? 0U : 4U, f->tree->replicas,
                                                  f->tree->owner);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t fill(const tree_t *t, uint32_t first, uint32_t count, uint8_t msg)
{
    fill_t f = {t, first, count, msg};
    return vtor_transaction_write(&rf_db, fill_cb, &f);
}

typedef struct
{
    const tree_t *tree;
    uint32_t key;
    uint32_t val;
    uint32_t len;
    /* The lookup's own answer, kept apart from the status of the transaction around it. */
    vtor_status_t st;
} probe_t;

static vtor_status_t probe_cb(vtor_txn_t *txn, void *user)
{
    probe_t *p = (probe_t *)user;
    uint8_t key[4];
    key_of(p->key, key);
    p->val = 0U;
    p->len = 0U;
    p->st = vtor_derived_lookup_with_rebuild(txn, p->tree->off, p->tree->replicas, key, 4U, &p->val,
                                             (uint32_t)sizeof(p->val), &p->len, p->tree->owner);
    /* VTOR_OK whatever the lookup answered: a miss or a damaged node is a result to examine, not a
       failure of the read transaction. */
    return VTOR_OK;
}

/* The wrapper's answer for one key, in a read transaction. */
static vtor_status_t probe(const tree_t *t, uint32_t key, uint32_t *out_val)
{
    probe_t p = {t, key, 0U, 0U, VTOR_OK};
    vtor_status_t st = vtor_transaction_read(&rf_db, probe_cb, &p);
    /* Tested first, because p.st still holds its initial VTOR_OK if the callback never ran. */
    if (st != VTOR_OK)
    {
        return st;
    }
    if (out_val != NULL)
    {
        *out_val = p.val;
    }
    return p.st;
}

/* Must be large enough for each tree to have a level below its root, with key 0 and key KEYS - 1
   under different children; otherwise the cases below the root cannot be set up. */
#define KEYS 600U

static void check_flagged_only(const tree_t *t)
{
    if (t->derived)
    {
        /* The tag is split as in the owner test: 0x4002 would expect index slot 2 and no
           foreign-key slot. */
        uint16_t slot = (uint16_t)(t->owner & 0x3FFFU);
        check_only_flag((t->owner & 0xC000U) == 0x4000U ? (int)slot : -1, (t->owner & 0xC000U) == 0x8000U ? (int)slot : -1,
                        false);
    }
    else
    {
        /* The remap flag stays clear here too. A failed lookup or insert on a table only returns
           its error, unlike vtor_flag_tree_corrupt_for_repair_() called with a table owner. */
        check_only_flag(-1, -1, false);
    }
}

/* Fills a tree and shows that it answers without queueing anything, then damages one node and
   checks what a lookup and an insert say about it. Each case opens a fresh device, so no damage
   carries over. */
static void run_damage_case(const tree_t *t, rf_damage_t how, bool below_root, uint64_t seed)
{
    vtor_block_ref_t victim;
    uint32_t val = 0U;
    uint32_t k;
    vtor_status_t st;
    TK_REQUIRE(rf_open_fresh(seed));
    TK_REQUIRE(fill(t, 0U, KEYS, (uint8_t)VTOR_MSG_INSERT) == VTOR_OK);
    TK_CHECK(!rf_any_flag());
    /* A sample of 17 keys: 0, 37 and so on up to 592. */
    for (k = 0U; k < KEYS; k += 37U)
    {
        TK_CHECK_EQ(probe(t, k, &val), VTOR_OK);
        TK_CHECK_EQ(val, k * 7U);
    }
    /* A healthy tree's absent key passes through. */
    TK_CHECK_EQ(probe(t, KEYS + 5U, NULL), VTOR_ERR_NOT_FOUND);
    TK_CHECK(!rf_any_flag());

    victim = *root_of(&rf_db.superblock, t);
    if (below_root)
    {
        /* The victim is input and output here: the root reference goes in and its first child
           replaces it. */
        TK_REQUIRE(rf_first_child(&victim, t->replicas, t->owner, &victim));
    }
    rf_damage_node(&victim, t->replicas, how);

    /* Key 0 lies under the damaged node either way. */
    for (k = 0U; k < 2U; k++)
    {
        /* Asked twice, as the first failure already sets the flag: the second must give the same
           answer and leave the same single flag. */
        st = probe(t, 0U, NULL);
        if (t->derived)
        {
            TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
        }
        else
        {
            /* A table keeps the two kinds of damage apart, while a derived tree gives one answer
               for both. */
            TK_CHECK(st == (how == RF_UNREADABLE ? VTOR_ERR_IO : VTOR_ERR_CORRUPT));
        }
        check_flagged_only(t);
    }
    if (below_root)
    {
        /* The rest of the tree still answers. */
        TK_CHECK_EQ(probe(t, KEYS - 1U, &val), VTOR_OK);
        TK_CHECK_EQ(val, (KEYS - 1U) * 7U);
    }

    /* A write that reaches the damaged node fails the same way. */
    rf_clear_flags();
    /* Key 0 again, so that the insert heads for the damaged node. The flags were cleared just
       before, so a flag seen afterwards comes from the write path. */
    st = fill(t, 0U, 1U, (uint8_t)VTOR_MSG_INSERT);
    if (t->derived)
    {
        TK_CHECK_EQ(st, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
    }
    else
    {
        TK_CHECK(st == VTOR_ERR_IO || st == VTOR_ERR_CORRUPT);
    }
    check_flagged_only(t);
    /* Damage that loses rows is reported as such; an index or reference
     * tree loses none (it is queued for its rebuild), and a node that cannot
     * be read is the caller's VTOR_ERR_IO, nothing known lost yet. */
    TK_CHECK_EQ(rf_data_loss > 0U, !t->derived && how == RF_GARBLE);
    rf_heal_reads();
}

static void test_damaged_trees(void)
{
    const tree_t trees[] = {tree_index(), tree_fk(), tree_table()};
    const rf_damage_t hows[] = {RF_GARBLE, RF_UNREADABLE};
    size_t ti;
    size_t hi;
    unsigned below;
    uint64_t seed = 10U;
    for (ti = 0U; ti < sizeof trees / sizeof trees[0]; ti++)
    {
        for (hi = 0U; hi < 2U; hi++)
        {
            for (below = 0U; below < 2U; below++)
            {
                /* run_damage_case() returns nothing, so a failure inside it shows only as a higher
                   count. Comparing the count lets the loop stop and name the combination, one of
                   12. */
                unsigned before = tk_case_failures();
                run_damage_case(&trees[ti], hows[hi], below != 0U, seed++);
                if (tk_case_failures() != before)
                {
                    TK_FAIL("tree %s, %s, %s", trees[ti].name, hows[hi] == RF_GARBLE ? "garbled" : "unreadable",
                            below ? "below the root" : "root");
                    return;
                }
            }
        }
    }
}

/* Empty roots, absent keys and bad arguments queue nothing. */
static void test_edges_queue_nothing(void)
{
    tree_t idx = tree_index();
    tree_t bad = idx;
    vtor_txn_t txn;
    vtor_db_t closed;
    uint8_t key[4] = {0, 0, 0, 1};
    uint32_t len = 0U;
    TK_REQUIRE(rf_open_fresh(30U));
    /* Empty tree: not found, even with every read failing. */
    flashsim_fail_reads(&rf_sim, FLASHSIM_ANY_BLOCK, 1000U);
    /* Not found, although a read would have failed, shows that an empty root is answered without
       touching the device. */
    TK_CHECK_EQ(probe(&idx, 1U, NULL), VTOR_ERR_NOT_FOUND);
    flashsim_fail_reads(&rf_sim, FLASHSIM_ANY_BLOCK, 0U);
    TK_CHECK(!rf_any_flag());

    /* Two bytes into the slot: no root starts there, so both wrappers must refuse the offset and
       not read a reference from the middle of one. */
    bad.off = (uint16_t)(idx.off + 2U);
    TK_CHECK_EQ(probe(&bad, 1U, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(fill(&bad, 0U, 1U, (uint8_t)VTOR_MSG_INSERT), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_derived_lookup_with_rebuild(NULL, idx.off, idx.replicas, key, 4U, NULL, 0U, &len, idx.owner),
                VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_derived_insert_msg_with_rebuild(NULL, idx.off, (uint8_t)VTOR_MSG_INSERT, key, 4U, NULL, 0U,
                                                     idx.replicas, idx.owner),
                VTOR_ERR_PARAM);
    memset(&closed, 0, sizeof(closed));
    /* Only db and sb are set. The wrappers must turn the zeroed database down before they use
       another field of txn, as those hold no value yet. */
    txn.db = &closed;
    txn.sb = &closed.superblock;
    TK_CHECK_EQ(vtor_derived_lookup_with_rebuild(&txn, idx.off, idx.replicas, key, 4U, NULL, 0U, &len, idx.owner),
                VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_derived_insert_msg_with_rebuild(&txn, idx.off, (uint8_t)VTOR_MSG_INSERT, key, 4U, NULL, 0U,
                                                     idx.replicas, idx.owner),
                VTOR_ERR_PARAM);
    TK_CHECK(!rf_any_flag());

    /* Inserted and deleted keys answer as the tree says. */
    TK_REQUIRE(fill(&idx, 0U, 10U, (uint8_t)VTOR_MSG_INSERT) == VTOR_OK);
    /* Keys 0 to 4 of the ten go again, so key 2 must be missing and key 7 still there. A deleted
       key is an ordinary miss and queues nothing. */
    TK_REQUIRE(fill(&idx, 0U, 5U, (uint8_t)VTOR_MSG_DELETE) == VTOR_OK);
    TK_CHECK_EQ(probe(&idx, 2U, NULL), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(probe(&idx, 7U, NULL), VTOR_OK);
    TK_CHECK(!rf_any_flag());
}

TK_MAIN(TK_CASE(test_offsets_queue_their_slot), TK_CASE(test_owners_flag_their_tree), TK_CASE(test_damaged_trees),
        TK_CASE(test_edges_queue_nothing))
