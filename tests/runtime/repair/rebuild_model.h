/* A model of the rows of the derived-tree tests (owners with a unique and a
 * non-unique index, items with a nullable and a required reference and an
 * index over a nullable double), random inserts through the table API, and
 * checks that every index and foreign-key tree holds exactly what the model
 * implies; raw images of trees; the drain unit driven over every tree.
 * Include after repair_fixture.h and vtor_indexes.c. */
#ifndef REBUILD_MODEL_H
#define REBUILD_MODEL_H

/* ---- A model of the rows ----------------------------------------------------------- */

#define OWNERS 90U
/* Item ids run from 1 to ITEMS and must fit the uint16_t primary key. An index or foreign-key tree
   holds at most one entry per row, so raising this also means keeping MAX_ENTRIES above it. */
#define ITEMS 1200U

/* The row may be filled in while present is still false, because the insert reads it straight from
   the slot. Readers must test present before they use row. */
typedef struct
{
    bool present;
    vtor_owner_row_t row;
} owner_slot_t;

typedef struct
{
    bool present;
    vtor_item_row_t row;
} item_slot_t;

/* Both arrays are indexed by primary key. Slot 0 stays unused because ids start at 1, which lets
   the checks treat a key of 0 as invalid. */
static owner_slot_t owners[OWNERS + 1U];
static item_slot_t items[ITEMS + 1U];

/* Every random choice in the model draws from this one state, so a seed reproduces the same rows.
   Adding, removing or reordering a call to rnd changes all rows generated after it. */
static uint64_t rng_state;

/* Set while a test reads through damage on purpose: the checks stay quiet. */
static bool verify_quiet;
/* Only the printing is suppressed: the checks still count their failures, so a quiet run returns
   the same verdict. */
#define VERIFY_SAY(...) ((void)(verify_quiet ? 0 : fprintf(stderr, __VA_ARGS__)))

static inline uint32_t rnd(uint32_t n)
{
    return tk_rnd(&rng_state, n);
}

/* The name's numeric prefix makes name order differ from id order: id 1 gives n0037-1, while id 28
   gives 28 * 37 % 1000 = 36 and so n0036-28, which sorts first. The id at the end is what keeps
   names unique. */
static inline vtor_owner_row_t make_owner(uint32_t id)
{
    vtor_owner_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    /* Names stay unique; scores repeat, negative ones among them. */
    snprintf(r.name, sizeof(r.name), "n%04u-%u", (unsigned)(id * 37U % 1000U), (unsigned)id);
    /* The cast comes before the subtraction so that small draws turn negative instead of wrapping.
       The range is -10 to 10, and 21 values over up to 90 owners force ties that the index must
       break by key. */
    r.score = (int32_t)rnd(21U) - 10;
    return r;
}

/* Builds a candidate only: keeper and owner_id may name owners that were never inserted, and
   insert_batch_cb drops such rows. */
static inline vtor_item_row_t make_item(uint16_t id)
{
    vtor_item_row_t r;
    uint32_t pick = rnd(10U);
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.keeper = 1U + rnd(OWNERS);
    if (rnd(4U) == 0U)
    {
        vtor_item_set_null_owner_id(&r);
    }
    else
    {
        r.owner_id = 1U + rnd(OWNERS);
    }
    if (pick == 0U)
    {
        vtor_item_set_null_weight(&r);
    }
    else if (pick < 4U)
    {
        /* Picks 1, 2 and 3 give -0.0, 1.0 and 1.5, so about three items in ten share one of three
           weights and their order falls to tag and then id. */
        r.weight = pick == 1U ? -0.0 : (double)pick * 0.5; /* repeated values */
    }
    else
    {
        /* Steps of one eighth from -125.0 to 124.875 are exact in binary, so a weight read back
           can be compared with ==. A draw of 1000 gives +0.0, which has to sort as equal to the
           -0.0 above. */
        r.weight = ((double)rnd(2000U) - 1000.0) / 8.0;
    }
    r.tag = (uint8_t)rnd(4U);
    return r;
}

/* n counts attempts, not rows: a draw that hits a taken id or a missing parent uses up its
   attempt. */
typedef struct
{
    uint32_t n;
    bool owner;
} batch_t;

/* Updates the model while the transaction is still open. Any failed insert ends the batch with its
   status, and fill_tables then returns false, so a model that ran ahead of the database is not to
   be used. */
static inline vtor_status_t insert_batch_cb(vtor_txn_t *txn, void *user)
{
    const batch_t *b = (const batch_t *)user;
    uint32_t i;
    for (i = 0U; i < b->n; i++)
    {
        vtor_status_t st;
        if (b->owner)
        {
            uint32_t id = 1U + rnd(OWNERS);
            if (owners[id].present)
            {
                continue;
            }
            owners[id].row = make_owner(id);
            st = vtor_owner_insert(txn, &owners[id].row);
            if (st != VTOR_OK)
            {
                return st;
            }
            /* Set only once the insert has succeeded, since items drawn later use this flag to
               decide whether their parent exists. */
            owners[id].present = true;
        }
        else
        {
            uint16_t id = (uint16_t)(1U + rnd(ITEMS));
            vtor_item_row_t r;
            if (items[id].present)
            {
                continue;
            }
            r = make_item(id);
            /* The keeper is required, while a null owner_id needs no parent. Checking both here
               keeps foreign-key refusals out of the batch, so any status other than VTOR_OK is a
               real failure. */
            if (!owners[r.keeper].present || (!vtor_item_is_null_owner_id(&r) && !owners[r.owner_id].present))
            {
                continue;
            }
            st = vtor_item_insert(txn, &r);
            if (st != VTOR_OK)
            {
                return st;
            }
            items[id].row = r;
            items[id].present = true;
        }
    }
    return VTOR_OK;
}

/* Random owners, then random items that reference them, in several
 * transactions. */
static inline bool fill_tables(uint64_t seed)
{
    uint32_t t;
    rng_state = seed * UINT64_C(0x9E3779B97F4A7C15) + 1U;
    memset(owners, 0, sizeof(owners));
    memset(items, 0, sizeof(items));
    for (t = 0U; t < 16U; t++)
    {
        /* Batches 0 to 3 make 4 * 25 = 100 owner attempts over 90 ids, and batches 4 to 15 make 12
           * 100 = 1200 item attempts. Owners must come first, because an item whose parent is
           absent is skipped. */
        batch_t b = {t < 4U ? 25U : 100U, t < 4U};
        if (vtor_transaction_write(&rf_db, insert_batch_cb, &b) != VTOR_OK)
        {
            return false;
        }
    }
    return true;
}

/* ---- What the trees must hold ------------------------------------------------------------ */

/* SQL order of the weight index: NULL first, then by value (-0.0 as 0.0),
 * then tag, then primary key. */
static inline int cmp_weight(const void *a, const void *b)
{
    /* The sorted elements are ids, not rows, so the comparison looks each row up in the model. */
    const vtor_item_row_t *x = &items[*(const uint16_t *)a].row;
    const vtor_item_row_t *y = &items[*(const uint16_t *)b].row;
    bool xn = vtor_item_is_null_weight(x) != 0U;
    bool yn = vtor_item_is_null_weight(y) != 0U;
    if (xn != yn)
    {
        return xn ? -1 : 1;
    }
    /* Since -0.0 != 0.0 is false, the two zeros fall through to the tag: 0.0 with tag 1 sorts
       before -0.0 with tag 3. Two nulls skip this test in the same way. */
    if (!xn && x->weight != y->weight)
    {
        return x->weight < y->weight ? -1 : 1;
    }
    if (x->tag != y->tag)
    {
        return x->tag < y->tag ? -1 : 1;
    }
    /* Ending on the unique id leaves no two rows equal, so qsort, which is not stable, still has
       just one possible result. */
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

/* Equal scores are ordered by id: with score -3, owner 4 comes before owner 12. */
static inline int cmp_score(const void *a, const void *b)
{
    const vtor_owner_row_t *x = &owners[*(const uint32_t *)a].row;
    const vtor_owner_row_t *y = &owners[*(const uint32_t *)b].row;
    if (x->score != y->score)
    {
        return x->score < y->score ? -1 : 1;
    }
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

typedef struct
{
    unsigned failures;
    uint32_t seen;
} verify_t;

/* Every index answer equals the model, in key order. */
static inline vtor_status_t verify_indexes_cb(vtor_txn_t *txn, void *user)
{
    /* Mismatches are counted here while the callback still returns VTOR_OK, so the caller has to
       look at failures as well as the transaction's status. */
    verify_t *v = (verify_t *)user;
    uint32_t order32[OWNERS];
    uint16_t order16[ITEMS];
    uint32_t n = 0U;
    uint32_t i;
    vtor_status_t st;
    vtor_index_owner_byscore_iter_t score_it;
    vtor_index_item_byweight_iter_t weight_it;

    /* Unique names: one lookup per row gives its key. */
    for (i = 1U; i <= OWNERS; i++)
    {
        uint32_t pk = 0U;
        if (!owners[i].present)
        {
            continue;
        }
        st = vtor_index_owner_byname_lookup(txn, owners[i].row.name, false, &pk);
        if (st != VTOR_OK || pk != i)
        {
            VERIFY_SAY("name of owner %u: status %d, key %u\n", (unsigned)i, (int)st, (unsigned)pk);
            v->failures++;
        }
        order32[n++] = i;
    }
    qsort(order32, n, sizeof(order32[0]), cmp_score);
    st = vtor_index_owner_byscore_scan_open(txn, &score_it);
    if (st != VTOR_OK)
    {
        v->failures++;
        return VTOR_OK;
    }
    for (i = 0U;; i++)
    {
        int32_t score = 0;
        uint32_t pk = 0U;
        st = vtor_index_owner_byscore_scan_next(txn, &score_it, &score, &pk);
        if (st != VTOR_OK)
        {
            break;
        }
        /* The order of the tests matters: i >= n guards order32[i], and a match with order32[i]
           proves that pk is a present owner before owners[pk] is read. */
        if (i >= n || pk != order32[i] || score != owners[pk].row.score)
        {
            VERIFY_SAY("score entry %u: key %u score %d\n", (unsigned)i, (unsigned)pk, (int)score);
            v->failures++;
            break;
        }
    }
    /* The scan must end cleanly and after exactly n entries, which catches missing ones. A
       mismatch above leaves st at VTOR_OK and so counts a second failure here; only zero or
       nonzero matters to the caller. */
    if (st != VTOR_DONE || i != n)
    {
        VERIFY_SAY("score scan: status %d after %u of %u entries\n", (int)st, (unsigned)i, (unsigned)n);
        v->failures++;
    }

    n = 0U;
    for (i = 1U; i <= ITEMS; i++)
    {
        if (items[i].present)
        {
            order16[n++] = (uint16_t)i;
        }
    }
    qsort(order16, n, sizeof(order16[0]), cmp_weight);
    st = vtor_index_item_byweight_scan_open(txn, &weight_it);
    if (st != VTOR_OK)
    {
        v->failures++;
        return VTOR_OK;
    }
    for (i = 0U;; i++)
    {
        double weight = 0.0;
        bool is_null = false;
        uint8_t tag = 0U;
        uint16_t pk = 0U;
        st = vtor_index_item_byweight_scan_next(txn, &weight_it, &weight, &is_null, &tag, &pk);
        if (st != VTOR_OK)
        {
            break;
        }
        /* As with the scores, pk is proven valid before it is used as an index. The weight is
           compared only when it is not null, and the sign of a zero is not checked. */
        if (i >= n || pk != order16[i] || tag != items[pk].row.tag ||
            is_null != (vtor_item_is_null_weight(&items[pk].row) != 0U) ||
            (!is_null && weight != items[pk].row.weight))
        {
            VERIFY_SAY("weight entry %u: key %u\n", (unsigned)i, (unsigned)pk);
            v->failures++;
            break;
        }
    }
    if (st != VTOR_DONE || i != n)
    {
        VERIFY_SAY("weight scan: status %d after %u of %u entries\n", (int)st, (unsigned)i, (unsigned)n);
        v->failures++;
    }
    v->seen = n;
    return VTOR_OK;
}

/* Each FK tree holds one entry per row with a reference: the parent's key,
 * then the row's key, in that order of bytes; nothing else. */
static inline vtor_status_t verify_fk_cb(vtor_txn_t *txn, void *user)
{
    verify_t *v = (verify_t *)user;
    unsigned which;
    for (which = 0U; which < 2U; which++)
    {
        uint32_t slot = which == 0U ? VTOR_FK_ITEM_OWNERID : VTOR_FK_ITEM_KEEPER;
        /* Marks the rows already met in this tree, so a second entry for the same row is caught
           even under a different parent. */
        bool found[ITEMS + 1U];
        uint32_t expected = 0U;
        uint32_t got = 0U;
        uint8_t prev[16];
        uint32_t prev_len = 0U;
        vtor_raw_iter_t it;
        uint32_t i;
        vtor_status_t st;
        memset(found, 0, sizeof(found));
        for (i = 1U; i <= ITEMS; i++)
        {
            /* The keeper tree expects an entry for every present item, the owner tree only for
               items whose owner_id is not null. */
            if (items[i].present && (which == 1U || !vtor_item_is_null_owner_id(&items[i].row)))
            {
                expected++;
            }
        }
        st = vtor_raw_scan_open(txn, &txn->sb->fk_roots[slot], (uint8_t)VTOR_TABLE_ITEM_REPLICAS, RF_FK_OFF(slot),
                                VTOR_OWNER_FK(slot), &it);
        if (st != VTOR_OK)
        {
            v->failures++;
            continue;
        }
        for (;;)
        {
            uint8_t key[16];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            uint32_t parent;
            uint16_t pk;
            uint32_t want;
            st = vtor_raw_scan_next(txn, &it, key, (uint32_t)sizeof(key), &kl, NULL, 0U, &vl);
            if (st != VTOR_OK)
            {
                break;
            }
            parent = vtor_ikey_get_u32_(key);
            pk = vtor_ikey_get_u16_(key + 4);
            /* A valid key is 4 bytes of parent plus 2 bytes of row key, with no value. The range
               test on pk must precede its use as an index, and keys must strictly increase.
               prev_len is 0 until the first entry, which has nothing to be compared with. */
            if (kl != 6U || vl != 0U || pk == 0U || pk > ITEMS || !items[pk].present || found[pk] ||
                (prev_len != 0U && memcmp(prev, key, 6U) >= 0))
            {
                VERIFY_SAY("fk %u: bad entry (len %u, key %u)\n", which, (unsigned)kl, (unsigned)pk);
                v->failures++;
                break;
            }
            want = which == 0U ? items[pk].row.owner_id : items[pk].row.keeper;
            if ((which == 0U && vtor_item_is_null_owner_id(&items[pk].row)) || parent != want)
            {
                VERIFY_SAY("fk %u: row %u has parent %u, entry says %u\n", which, (unsigned)pk, (unsigned)want,
                        (unsigned)parent);
                v->failures++;
                break;
            }
            found[pk] = true;
            memcpy(prev, key, 6U);
            prev_len = 6U;
            got++;
        }
        /* Every counted entry belonged to a different row and named its right parent, so equal
           totals prove that no row lacks its entry. */
        if (st != VTOR_DONE || got != expected)
        {
            VERIFY_SAY("fk %u: status %d, %u of %u entries\n", which, (int)st, (unsigned)got, (unsigned)expected);
            v->failures++;
        }
    }
    return VTOR_OK;
}

static inline bool trees_match_tables(void)
{
    verify_t v = {0U, 0U};
    if (vtor_transaction_read(&rf_db, verify_indexes_cb, &v) != VTOR_OK ||
        vtor_transaction_read(&rf_db, verify_fk_cb, &v) != VTOR_OK)
    {
        return false;
    }
    return v.failures == 0U;
}

/* ---- Raw images of the trees --------------------------------------------------------------- */

#define MAX_ENTRIES 1300U

/* An image takes about 65 KB, so keep it in static storage rather than on the stack. */
typedef struct
{
    uint32_t count;
    uint8_t key[MAX_ENTRIES][40];
    uint8_t kl[MAX_ENTRIES];
    uint8_t val[MAX_ENTRIES][8];
    uint8_t vl[MAX_ENTRIES];
} image_t;

/* st carries the result of the scan out of the transaction, where VTOR_DONE rather than VTOR_OK
   means a complete image. */
typedef struct
{
    uint16_t off;
    image_t *img;
    vtor_status_t st;
} image_req_t;

static inline vtor_status_t image_cb(vtor_txn_t *txn, void *user)
{
    image_req_t *r = (image_req_t *)user;
    uint8_t kind = 0U;
    uint16_t slot = 0U;
    vtor_raw_iter_t it;
    uint8_t rc;
    uint16_t owner;
    (void)vtor_root_offset_locate_(r->off, &kind, &slot);
    rc = kind == VTOR_ROOT_KIND_INDEX_ ? vtor_sb_index_replica_count_(txn->sb->schema_version, slot)
                                       : vtor_sb_fk_replica_count_(txn->sb->schema_version, slot);
    owner = kind == VTOR_ROOT_KIND_INDEX_ ? VTOR_OWNER_INDEX(slot) : VTOR_OWNER_FK(slot);
    /* Clears the unused slots and the bytes behind short keys and values, because same_image
       compares the arrays whole. */
    memset(r->img, 0, sizeof(*r->img));
    r->st = vtor_raw_scan_open(txn, vtor_root_in_(txn->sb, kind, slot), rc, r->off, owner, &it);
    while (r->st == VTOR_OK)
    {
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        image_t *m = r->img;
        /* Tested before asking for the next entry, so a tree of exactly MAX_ENTRIES entries also
           ends as VTOR_ERR_FULL; a complete image holds at most 1299. */
        if (m->count >= MAX_ENTRIES)
        {
            r->st = VTOR_ERR_FULL;
            break;
        }
        r->st = vtor_raw_scan_next(txn, &it, m->key[m->count], 40U, &kl, m->val[m->count], 8U, &vl);
        if (r->st == VTOR_OK)
        {
            m->kl[m->count] = (uint8_t)kl;
            m->vl[m->count] = (uint8_t)vl;
            m->count++;
        }
    }
    return VTOR_OK;
}

static inline bool tree_image(uint16_t off, image_t *img)
{
    image_req_t r = {off, img, VTOR_OK};
    return vtor_transaction_read(&rf_db, image_cb, &r) == VTOR_OK && r.st == VTOR_DONE;
}

static inline bool same_image(const image_t *a, const image_t *b)
{
    return a->count == b->count && memcmp(a->kl, b->kl, sizeof(a->kl)) == 0 &&
           memcmp(a->vl, b->vl, sizeof(a->vl)) == 0 && memcmp(a->key, b->key, sizeof(a->key)) == 0 &&
           memcmp(a->val, b->val, sizeof(a->val)) == 0;
}

/* ---- Driving the repair units ----------------------------------------------------------------- */

static inline vtor_status_t no_op_cb(vtor_txn_t *txn, void *user)
{
    (void)txn;
    (void)user;
    return VTOR_OK;
}

/* Blocks a commit retired are free once a later commit has drained them. */
static inline uint64_t settled_free_blocks(void)
{
    (void)vtor_transaction_write(&rf_db, no_op_cb, NULL);
    (void)vtor_transaction_write(&rf_db, no_op_cb, NULL);
    /* Counted after both empty commits, so that counts from different runs can be compared, as the
       power-cut sweep does. */
    return rf_free_besides_chunks();
}

static inline const uint16_t *derived_offsets(size_t *n)
{
    /* Static so that the returned pointer outlives the call. The array size, the assignments and
       the count in n must change together when a derived tree is added. */
    static uint16_t offs[5];
    offs[0] = RF_INDEX_OFF(VTOR_IDX_OWNER_BYNAME);
    offs[1] = RF_INDEX_OFF(VTOR_IDX_OWNER_BYSCORE);
    offs[2] = RF_INDEX_OFF(VTOR_IDX_ITEM_BYWEIGHT);
    offs[3] = RF_FK_OFF(VTOR_FK_ITEM_OWNERID);
    offs[4] = RF_FK_OFF(VTOR_FK_ITEM_KEEPER);
    *n = 5U;
    return offs;
}

/* Queues every derived tree and runs the drain unit until its phase ends. */
static inline bool drain_all(void)
{
    size_t n = 0U;
    const uint16_t *offs = derived_offsets(&n);
    size_t i;
    uint32_t calls = 0U;
    for (i = 0U; i < n; i++)
    {
        vtor_enqueue_derived_rebuild_(&rf_db, offs[i]);
    }
    /* Setting the phase directly starts the repair at the drain unit, without running any other
       phase first. */
    rf_db.repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS;
    /* The limit of 20 calls ends the loop if the phase never changes. */
    while (rf_db.repair_phase == (uint8_t)VTOR_REPAIR_PHASE_DRAIN_REBUILDS && calls < 20U)
    {
        if (vtor_repair_drain_rebuilds_step_(&rf_db) != VTOR_OK)
        {
            return false;
        }
        calls++;
    }
    /* One call is expected per queued tree and one more to find the queue empty and end the phase:
       5 + 1 = 6. Any other number fails, even if the trees came out right. */
    return calls == n + 1U && !rf_any_flag();
}

#endif /* REBUILD_MODEL_H */
