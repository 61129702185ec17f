/* Damage to stored bytes, judged by a model of the rows, on the simulated
 * device:
 * - two copies: a single flipped bit at the end of any node in either copy
 *   (a sweep over the last record of every node) never makes a row
 *   unreadable or different, before or after a full repair and a restart,
 *   and nothing is reported lost; nor does a copy whose last checksum
 *   matches the other copy's bytes;
 * - one copy: a single flipped bit in the last record of any node (its last
 *   commit marker) rolls nothing back and is reported;
 * - what no copy covers (damage in the middle of a node, a pivot to a block
 *   no tree may use, an overflow chain that runs into another tree's block)
 *   is cut out by the full repair with a loss reported for its table: no
 *   row answers VTOR_ERR_CORRUPT after it, only rows that did go, nothing
 *   is reported again by a second repair, and a restart shows the same. */
#include "repair_fixture.h"

#define ROWS 200U
#define FEWS 12U
#define BLOBS 6U

#define ONE_RC ((uint8_t)VTOR_TABLE_ONE_REPLICAS)
#define TWO_RC ((uint8_t)VTOR_TABLE_TWO_REPLICAS)
#define FEW_RC ((uint8_t)VTOR_TABLE_FEW_REPLICAS)
#define BLOB_RC ((uint8_t)VTOR_TABLE_BLOB_REPLICAS)
#define TABLES 4U

/* ---- The model ------------------------------------------------------------------------ */

/* Per table: which ids hold a row and the value that row holds (the rest
 * of a row follows from id and value). */
typedef struct
{
    bool present[ROWS + 1U];
    int32_t v[ROWS + 1U];
} model_t;

static model_t model[TABLES];
static const uint32_t table_rows[TABLES] = {ROWS, ROWS, FEWS, BLOBS};

static vtor_one_row_t one_of(uint32_t id, int32_t v)
{
    vtor_one_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.v = v;
    if (id % 9U == 0U)
    {
        vtor_one_set_null_note(&r);
    }
    else
    {
        snprintf(r.note, sizeof(r.note), "row %u holds %d", (unsigned)id, (int)v);
    }
    return r;
}

static vtor_blob_row_t blob_buf;
static vtor_blob_row_t blob_got;

/* Values of a few hundred bytes (inline) to two chunks. */
static void blob_of(uint16_t id, int32_t v, vtor_blob_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->data_len = 300U + (uint64_t)(id % 7U) * 900U;
    for (i = 0U; i < r->data_len; i++)
    {
        r->data[i] = (uint8_t)(id * 31U + i * 7U + (uint32_t)v);
    }
}

/* ---- Reports ----------------------------------------------------------------------------- */

static unsigned events[5];
static unsigned losses_of[TABLES];

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if ((unsigned)event < 5U)
    {
        events[event]++;
    }
    if (event == VTOR_CORRUPTION_DATA_LOSS && (uint32_t)table_id < TABLES)
    {
        losses_of[table_id]++;
    }
}

static void reports_clear(void)
{
    memset(events, 0, sizeof(events));
    memset(losses_of, 0, sizeof(losses_of));
}

static unsigned reports_total(void)
{
    return events[1] + events[2] + events[3] + events[4];
}

static vtor_status_t reopen(void)
{
    memset(&rf_db, 0, sizeof(rf_db));
    return vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, rf_dev, on_corruption);
}

/* ---- The rows, written ------------------------------------------------------------------------ */

typedef struct
{
    int op; /* 0 insert, 1 update, 2 delete */
    uint32_t table;
    uint32_t first;
    uint32_t last;
    uint32_t every; /* ids that are multiples of it */
    bool scatter;   /* ids in a scattered order */
} batch_t;

static vtor_status_t put_row(vtor_txn_t *txn, const batch_t *b, uint32_t id, int32_t v)
{
    if (b->table == VTOR_TABLE_ONE_ID || b->table == VTOR_TABLE_TWO_ID)
    {
        vtor_one_row_t r = one_of(id, v);
        if (b->table == VTOR_TABLE_ONE_ID)
        {
            return b->op == 0 ? vtor_one_insert(txn, &r) : vtor_one_update(txn, &r);
        }
        /* The two tables' rows have the same layout. */
        {
            vtor_two_row_t t;
            memcpy(&t, &r, sizeof(t));
            return b->op == 0 ? vtor_two_insert(txn, &t) : vtor_two_update(txn, &t);
        }
    }
    if (b->table == VTOR_TABLE_FEW_ID)
    {
        vtor_few_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = (uint8_t)id;
        r.v = v;
        return b->op == 0 ? vtor_few_insert(txn, &r) : vtor_few_update(txn, &r);
    }
    blob_of((uint16_t)id, v, &blob_buf);
    return b->op == 0 ? vtor_blob_insert(txn, &blob_buf) : vtor_blob_update(txn, &blob_buf);
}

static vtor_status_t del_row(vtor_txn_t *txn, uint32_t table, uint32_t id)
{
    switch (table)
    {
    case VTOR_TABLE_ONE_ID:
        return vtor_one_delete(txn, id);
    case VTOR_TABLE_TWO_ID:
        return vtor_two_delete(txn, id);
    case VTOR_TABLE_FEW_ID:
        return vtor_few_delete(txn, (uint8_t)id);
    default:
        return vtor_blob_delete(txn, (uint16_t)id);
    }
}

static uint32_t batch_id(const batch_t *b, uint32_t i)
{
    uint32_t n = b->last - b->first + 1U;
    return b->scatter ? b->first + (i * 7919U) % n : b->first + i;
}

static vtor_status_t batch_cb(vtor_txn_t *txn, void *user)
{
    const batch_t *b = (const batch_t *)user;
    uint32_t i;
    for (i = 0U; i <= b->last - b->first; i++)
    {
        uint32_t id = batch_id(b, i);
        vtor_status_t st;
        if (id % b->every != 0U)
        {
            continue;
        }
        if (b->op == 2)
        {
            st = del_row(txn, b->table, id);
        }
        else
        {
            int32_t v = b->op == 0 ? (int32_t)id * 3 : model[b->table].v[id] + 1000;
            st = put_row(txn, b, id, v);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static bool run_batch(int op, uint32_t table, uint32_t first, uint32_t last, uint32_t every)
{
    batch_t b = {op, table, first, last, every, op == 0};
    uint32_t i;
    if (vtor_transaction_write(&rf_db, batch_cb, &b) != VTOR_OK)
    {
        return false;
    }
    for (i = 0U; i <= last - first; i++)
    {
        uint32_t id = batch_id(&b, i);
        if (id % every != 0U)
        {
            continue;
        }
        if (op == 2)
        {
            model[table].present[id] = false;
        }
        else
        {
            model[table].present[id] = true;
            model[table].v[id] = op == 0 ? (int32_t)id * 3 : model[table].v[id] + 1000;
        }
    }
    return true;
}

/* Every table filled in a few transactions, then updated and thinned in
 * others, so that every node's last record is the marker of a commit that
 * changed rows there. */
static bool build(uint64_t seed)
{
    uint32_t t;
    uint32_t q;
    memset(model, 0, sizeof(model));
    if (!rf_open_fresh(seed))
    {
        return false;
    }
    rf_db.corruption_fn = on_corruption;
    reports_clear();
    for (t = 0U; t < 2U; t++)
    {
        for (q = 0U; q < 4U; q++)
        {
            if (!run_batch(0, t, q * (ROWS / 4U) + 1U, (q + 1U) * (ROWS / 4U), 1U))
            {
                return false;
            }
        }
        for (q = 0U; q < 3U; q++)
        {
            if (!run_batch(1, t, q * 70U + 1U, q * 70U + 70U > ROWS ? ROWS : q * 70U + 70U, 7U))
            {
                return false;
            }
        }
        if (!run_batch(2, t, 1U, ROWS / 2U, 11U) || !run_batch(2, t, ROWS / 2U + 1U, ROWS, 11U))
        {
            return false;
        }
    }
    return run_batch(0, VTOR_TABLE_FEW_ID, 1U, FEWS, 1U) && run_batch(1, VTOR_TABLE_FEW_ID, 1U, FEWS, 4U)
           && run_batch(2, VTOR_TABLE_FEW_ID, 1U, FEWS, 5U) && run_batch(0, VTOR_TABLE_BLOB_ID, 1U, BLOBS, 1U)
           && run_batch(1, VTOR_TABLE_BLOB_ID, 1U, BLOBS, 2U);
}

/* ---- The rows, read back ------------------------------------------------------------------------ */

/* Rows each get answered VTOR_ERR_CORRUPT for, and rows found gone. */
static bool corrupt_row[TABLES][ROWS + 1U];
static bool gone_row[TABLES][ROWS + 1U];

typedef struct
{
    bool allow_loss; /* a row the model holds may be gone */
    unsigned bad;
    unsigned corrupt;
} check_t;

static void row_bad(check_t *c, uint32_t table, uint32_t id, vtor_status_t st)
{
    if (c->bad < 4U)
    {
        fprintf(stderr, "  table %u row %u: status %d\n", (unsigned)table, (unsigned)id, (int)st);
    }
    c->bad++;
}

static bool same_one(const vtor_one_row_t *got, const vtor_one_row_t *want)
{
    bool null_note = vtor_one_is_null_note(want);
    return got->id == want->id && got->v == want->v && vtor_one_is_null_note(got) == null_note
           && (null_note || strncmp(got->note, want->note, sizeof(want->note)) == 0);
}

static bool row_equal(vtor_txn_t *txn, uint32_t table, uint32_t id, vtor_status_t *out_st)
{
    int32_t v = model[table].v[id];
    switch (table)
    {
    case VTOR_TABLE_ONE_ID:
    {
        vtor_one_row_t got;
        vtor_one_row_t want = one_of(id, v);
        *out_st = vtor_one_get(txn, id, &got);
        return *out_st == VTOR_OK && same_one(&got, &want);
    }
    case VTOR_TABLE_TWO_ID:
    {
        vtor_two_row_t got2;
        vtor_one_row_t got;
        vtor_one_row_t want = one_of(id, v);
        *out_st = vtor_two_get(txn, id, &got2);
        memcpy(&got, &got2, sizeof(got));
        return *out_st == VTOR_OK && same_one(&got, &want);
    }
    case VTOR_TABLE_FEW_ID:
    {
        vtor_few_row_t got;
        *out_st = vtor_few_get(txn, (uint8_t)id, &got);
        return *out_st == VTOR_OK && got.id == id && got.v == v;
    }
    default:
        blob_of((uint16_t)id, v, &blob_buf);
        memset(&blob_got, 0, sizeof(blob_got));
        *out_st = vtor_blob_get(txn, (uint16_t)id, &blob_got);
        return *out_st == VTOR_OK && blob_got.data_len == blob_buf.data_len
               && memcmp(blob_got.data, blob_buf.data, (size_t)blob_buf.data_len) == 0;
    }
}

/* A scan of one table: its rows in order, every one the model holds (or,
 * allowing loss, one found by the gets), ending in VTOR_DONE. */
static vtor_status_t scan_table(vtor_txn_t *txn, uint32_t table, uint32_t *out_rows, uint32_t *out_last)
{
    vtor_status_t st;
    *out_rows = 0U;
    *out_last = 0U;
    switch (table)
    {
    case VTOR_TABLE_ONE_ID:
    {
        vtor_one_iter_t it;
        vtor_one_row_t r;
        st = vtor_one_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_one_scan_next(txn, &it, &r)) == VTOR_OK)
        {
            (*out_rows)++;
            *out_last = r.id;
        }
        return st;
    }
    case VTOR_TABLE_TWO_ID:
    {
        vtor_two_iter_t it;
        vtor_two_row_t r;
        st = vtor_two_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_two_scan_next(txn, &it, &r)) == VTOR_OK)
        {
            (*out_rows)++;
            *out_last = r.id;
        }
        return st;
    }
    case VTOR_TABLE_FEW_ID:
    {
        vtor_few_iter_t it;
        vtor_few_row_t r;
        st = vtor_few_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_few_scan_next(txn, &it, &r)) == VTOR_OK)
        {
            (*out_rows)++;
            *out_last = r.id;
        }
        return st;
    }
    default:
    {
        vtor_blob_iter_t it;
        st = vtor_blob_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_blob_scan_next(txn, &it, &blob_got)) == VTOR_OK)
        {
            (*out_rows)++;
            *out_last = blob_got.id;
        }
        return st;
    }
    }
}

static vtor_status_t check_cb(vtor_txn_t *txn, void *user)
{
    check_t *c = (check_t *)user;
    uint32_t t;
    for (t = 0U; t < TABLES; t++)
    {
        uint32_t want_rows = 0U;
        uint32_t rows = 0U;
        uint32_t last = 0U;
        uint32_t id;
        vtor_status_t st;
        for (id = 1U; id <= table_rows[t] + 1U && id <= ROWS; id++)
        {
            bool same = row_equal(txn, t, id, &st);
            corrupt_row[t][id] = st == VTOR_ERR_CORRUPT;
            gone_row[t][id] = false;
            if (st == VTOR_ERR_CORRUPT)
            {
                c->corrupt++;
            }
            if (!model[t].present[id])
            {
                if (st != VTOR_ERR_NOT_FOUND)
                {
                    row_bad(c, t, id, st);
                }
                continue;
            }
            if (c->allow_loss && st == VTOR_ERR_NOT_FOUND)
            {
                gone_row[t][id] = true;
                continue;
            }
            want_rows++;
            if (!same)
            {
                row_bad(c, t, id, st);
            }
        }
        st = scan_table(txn, t, &rows, &last);
        if (st != VTOR_DONE || rows != want_rows)
        {
            if (c->bad < 4U)
            {
                fprintf(stderr, "  table %u scan: status %d, %u rows of %u (last %u)\n", (unsigned)t, (int)st,
                        (unsigned)rows, (unsigned)want_rows, (unsigned)last);
            }
            c->bad++;
            if (st == VTOR_ERR_CORRUPT)
            {
                c->corrupt++;
            }
        }
    }
    return VTOR_OK;
}

/* Mismatches with the model (0: every row as the model says); with
 * allow_loss, rows of the model that are gone are noted in gone_row. */
static unsigned check_rows(bool allow_loss, unsigned *out_corrupt)
{
    check_t c = {allow_loss, 0U, 0U};
    if (vtor_transaction_read(&rf_db, check_cb, &c) != VTOR_OK)
    {
        return 1000U;
    }
    if (out_corrupt != NULL)
    {
        *out_corrupt = c.corrupt;
    }
    return c.bad;
}

/* The rows found gone leave the model; false when one of them answered
 * VTOR_ERR_CORRUPT before (corrupt_before) is not the case for it. */
static bool forget_gone(bool (*corrupt_before)[ROWS + 1U], unsigned *out_gone)
{
    uint32_t t;
    uint32_t id;
    bool ok = true;
    *out_gone = 0U;
    for (t = 0U; t < TABLES; t++)
    {
        for (id = 1U; id <= ROWS; id++)
        {
            if (!gone_row[t][id])
            {
                continue;
            }
            if (!corrupt_before[t][id])
            {
                fprintf(stderr, "  table %u row %u went, though it could be read\n", (unsigned)t, (unsigned)id);
                ok = false;
            }
            model[t].present[id] = false;
            (*out_gone)++;
        }
    }
    return ok;
}

/* ---- Nodes and their bytes ------------------------------------------------------------------ */

#define MAX_NODES 64U

/* The nodes of a table's tree: the root and every child of a live pivot. */
static uint32_t tree_nodes(uint32_t table, uint8_t rc, vtor_block_ref_t *out)
{
    uint16_t owner = VTOR_OWNER_TABLE(table);
    uint32_t n = 0U;
    uint32_t i = 0U;
    out[n++] = rf_db.superblock.table_roots[table];
    while (i < n)
    {
        static uint8_t buf[VTOR_BLOCK_SIZE];
        vtor_block_ref_t node = out[i++];
        vtor_block_ref_t kids[MAX_NODES];
        uint8_t keys[MAX_NODES][VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klens[MAX_NODES];
        uint32_t nk = 0U;
        uint32_t count = 0U;
        uint32_t j;
        if (vtor_cache_record_count(&rf_db.rcache, &node, rc, owner, &count) != VTOR_CACHE_OK)
        {
            continue;
        }
        for (j = 0U; j < count; j++)
        {
            uint8_t type = 0U;
            uint32_t len = 0U;
            uint8_t klen = 0U;
            const uint8_t *key = NULL;
            const uint8_t *fat = NULL;
            uint32_t k;
            if (vtor_cache_read_record(&rf_db.rcache, &node, rc, owner, j, &type, buf, sizeof(buf), &len, NULL)
                    != VTOR_CACHE_OK
                || type != (uint8_t)VTOR_REC_INTERNAL_PIVOT
                || !vtor_unpack_internal_pivot(buf, (uint16_t)len, rc, &klen, &key, &fat))
            {
                continue;
            }
            /* A later pivot of the same key replaces the child. */
            for (k = 0U; k < nk; k++)
            {
                if (klens[k] == klen && memcmp(keys[k], key, klen) == 0)
                {
                    break;
                }
            }
            if (k == nk)
            {
                if (nk >= MAX_NODES)
                {
                    continue;
                }
                nk++;
            }
            klens[k] = klen;
            memcpy(keys[k], key, klen);
            vtor_block_ref_unpack(fat, rc, &kids[k]);
        }
        for (j = 0U; j < nk && n < MAX_NODES; j++)
        {
            out[n++] = kids[j];
        }
    }
    return n;
}

static uint32_t phys_of(uint64_t logical)
{
    return (uint32_t)vtor_logical_to_physical_block(logical);
}

/* Offset just past the last byte of a device block that is not erased. */
static uint32_t used_end(uint32_t phys)
{
    const uint8_t *b = flashsim_block(rf_dev, phys);
    uint32_t end = (uint32_t)VTOR_BLOCK_SIZE;
    while (end > 0U && b[end - 1U] == 0xFFU)
    {
        end--;
    }
    return end;
}

/* Offsets and types of the valid records of one copy of a node (as the
 * cache walks them: page starts after a gap in program-page builds). */
static uint32_t node_records(uint32_t phys, uint16_t owner, uint32_t *offsets, uint8_t *types, uint32_t cap)
{
    const uint8_t *b = flashsim_block(rf_dev, phys);
    uint64_t seq0 = 0U;
    uint32_t off = 0U;
    uint32_t n = 0U;
    while (n < cap)
    {
        vtor_record_header_t hdr;
        uint32_t next = vtor_record_step(rf_db.rcache.database_id, owner, b, (uint32_t)VTOR_BLOCK_SIZE, phys, seq0, n,
                                         off, &hdr, NULL);
#if VTOR_PROGRAM_PAGE_SIZE > 0
        while (next == 0U)
        {
            uint32_t np = (off + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            if (np <= off || np >= VTOR_BLOCK_SIZE)
            {
                break;
            }
            off = np;
            next = vtor_record_step(rf_db.rcache.database_id, owner, b, (uint32_t)VTOR_BLOCK_SIZE, phys, seq0, n, off,
                                    &hdr, NULL);
        }
#endif
        if (next == 0U)
        {
            break;
        }
        if (n == 0U)
        {
            seq0 = hdr.commit_seq;
        }
        offsets[n] = off;
        types[n] = hdr.type;
        n++;
        off = next;
    }
    return n;
}

/* ---- Flip sweeps ---------------------------------------------------------------------------------- */

static flashsim_t saved;
static model_t saved_model[TABLES];

static void save_state(void)
{
    flashsim_destroy(&saved);
    memset(&saved, 0, sizeof(saved));
    TK_CHECK_EQ(flashsim_clone(&saved, rf_dev), 0);
    memcpy(saved_model, model, sizeof(model));
}

static void restore_state(void)
{
    flashsim_restore(rf_dev, &saved);
    memcpy(model, saved_model, sizeof(model));
}

/* Flips every bit of the last record of every node of a table, in each
 * copy in turn, each on the saved device: the rows read back exactly as
 * the model holds them after the open, after a full repair and after a
 * restart, and nothing is reported lost; the flip is reported, and with
 * two copies the damaged copy is written again, so that a restart after the
 * repair finds nothing to report. Returns the number of flips. */
static uint32_t flip_sweep(uint32_t table, uint8_t rc)
{
    vtor_block_ref_t nodes[MAX_NODES];
    uint32_t n;
    uint32_t i;
    uint32_t flips = 0U;
    unsigned failures = 0U;
    TK_CHECK_EQ(reopen(), VTOR_OK);
    n = tree_nodes(table, rc, nodes);
    TK_CHECK(n > 2U); /* a root with children */
    save_state();
    for (i = 0U; i < n; i++)
    {
        uint8_t r;
        for (r = 0U; r < rc; r++)
        {
            uint32_t phys = phys_of(nodes[i].replicas[r]);
            uint32_t end;
            uint32_t off;
            restore_state();
            end = used_end(phys);
            TK_CHECK(end >= VTOR_RECORD_OVERHEAD);
            for (off = end - VTOR_RECORD_OVERHEAD; off < end; off++)
            {
                unsigned bit;
                for (bit = 0U; bit < 8U; bit++)
                {
                    unsigned bad = 0U;
                    unsigned reported;
                    unsigned lost;
                    vtor_status_t st;
                    restore_state();
                    flashsim_flip_bit(rf_dev, phys, off, bit);
                    reports_clear();
                    st = reopen();
                    bad += st != VTOR_OK;
                    bad += check_rows(false, NULL);
                    reported = reports_total();
                    bad += reported == 0U;
                    st = vtor_repair_full(&rf_db);
                    bad += st != VTOR_OK;
                    bad += check_rows(false, NULL);
                    lost = events[VTOR_CORRUPTION_DATA_LOSS];
                    reports_clear();
                    bad += reopen() != VTOR_OK;
                    bad += check_rows(false, NULL);
                    lost += events[VTOR_CORRUPTION_DATA_LOSS];
                    bad += lost != 0U;
                    /* Two copies: the damaged one was written again. */
                    bad += rc > 1U && reports_total() != 0U;
                    flips++;
                    if (bad != 0U)
                    {
                        if (failures < 4U)
                        {
                            TK_FAIL("table %u node %u copy %u: bit %u of byte %u of %u: %u faults, %u reports, "
                                    "repair %d",
                                    (unsigned)table, (unsigned)i, (unsigned)r, bit, (unsigned)off, (unsigned)end, bad,
                                    reported, (int)st);
                        }
                        failures++;
                    }
                }
            }
        }
    }
    if (failures > 0U)
    {
        TK_FAIL("%u of %u flips failed", failures, (unsigned)flips);
    }
    restore_state();
    TK_CHECK_EQ(reopen(), VTOR_OK);
    return flips;
}

/* Item: two copies, one flipped bit anywhere in the last record of a node. */
static void test_two_copies_cover_a_flip_at_any_node_end(void)
{
    uint32_t flips;
    TK_REQUIRE(build(300U));
    TK_REQUIRE(check_rows(false, NULL) == 0U);
    {
        vtor_block_ref_t nodes[MAX_NODES];
        flips = tree_nodes(VTOR_TABLE_TWO_ID, TWO_RC, nodes) * TWO_RC * VTOR_RECORD_OVERHEAD * 8U;
    }
    TK_CHECK_EQ(flip_sweep(VTOR_TABLE_TWO_ID, TWO_RC), flips);
}

/* A copy whose last checksum holds the bytes the other copy has there: the
 * same bytes do not make the same records, and the intact copy is read. */
static void test_two_copies_with_the_same_damaged_bytes(void)
{
    vtor_block_ref_t nodes[MAX_NODES];
    uint32_t n;
    uint32_t i;
    TK_REQUIRE(build(310U));
    n = tree_nodes(VTOR_TABLE_TWO_ID, TWO_RC, nodes);
    TK_REQUIRE(n > 2U);
    for (i = 0U; i < n; i++)
    {
        uint32_t p0 = phys_of(nodes[i].replicas[0]);
        uint32_t p1 = phys_of(nodes[i].replicas[1]);
        uint32_t end = used_end(p0);
        uint8_t crc[VTOR_RECORD_CRC_BYTES];
        TK_REQUIRE(end == used_end(p1) && end >= VTOR_RECORD_OVERHEAD);
        memcpy(crc, flashsim_block(rf_dev, p1) + end - VTOR_RECORD_CRC_BYTES, sizeof(crc));
        flashsim_poke(rf_dev, p0, end - VTOR_RECORD_CRC_BYTES, crc, (uint32_t)sizeof(crc));
    }
    reports_clear();
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_CHECK_EQ(check_rows(false, NULL), 0U);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ(check_rows(false, NULL), 0U);
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_CHECK_EQ(check_rows(false, NULL), 0U);
    TK_CHECK_EQ(events[VTOR_CORRUPTION_DATA_LOSS], 0U);
    /* The damaged copies were written again from the intact ones. */
    for (i = 0U; i < n; i++)
    {
        TK_CHECK_EQ(used_end(phys_of(nodes[i].replicas[0])), used_end(phys_of(nodes[i].replicas[1])));
    }
}

/* Item: one copy, one flipped bit in a node's last commit marker: nothing
 * rolls back, and the damage is reported. */
static void test_one_copy_flip_in_a_last_marker_is_not_a_torn_append(void)
{
    TK_REQUIRE(build(320U));
    TK_CHECK(flip_sweep(VTOR_TABLE_ONE_ID, ONE_RC) > 0U);
}

/* One copy, a node's last marker damaged in more than one bit (its
 * sequence made that of the node's first record): it cannot be mended and
 * reads as if that commit had not reached the node, but it is no torn
 * append, and the loss is reported for the table; a torn marker of the
 * newest commit is not. */
static void test_one_copy_marker_past_mending_is_reported(void)
{
    vtor_block_ref_t nodes[MAX_NODES];
    uint32_t offsets[VTOR_MAX_RECORDS_PER_BLOCK];
    uint8_t types[VTOR_MAX_RECORDS_PER_BLOCK];
    uint32_t n;
    uint32_t k;
    uint32_t phys;
    unsigned corrupt = 0U;
    const uint8_t *b;
    TK_REQUIRE(build(325U));
    n = tree_nodes(VTOR_TABLE_ONE_ID, ONE_RC, nodes);
    TK_REQUIRE(n > 2U);
    /* A node whose last marker is of a later commit than its first record,
     * by more than a bit: its sequence is made an older one that differs
     * from it in two bits or more (one would be mended). */
    for (phys = 0U, k = 0U; n > 0U && phys == 0U; n--)
    {
        uint32_t p = phys_of(nodes[n - 1U].replicas[0]);
        vtor_record_header_t h0;
        vtor_record_header_t hl;
        uint64_t v;
        k = node_records(p, VTOR_OWNER_TABLE(VTOR_TABLE_ONE_ID), offsets, types, VTOR_MAX_RECORDS_PER_BLOCK);
        b = flashsim_block(rf_dev, p);
        if (k < 3U || types[k - 1U] != (uint8_t)VTOR_REC_COMMIT_MARKER)
        {
            continue;
        }
        vtor_record_header_get_(b + offsets[0], &h0);
        vtor_record_header_get_(b + offsets[k - 1U], &hl);
        for (v = h0.commit_seq; v < hl.commit_seq; v++)
        {
            uint64_t d = v ^ hl.commit_seq;
            if ((d & (d - 1U)) != 0U)
            {
                uint8_t le[8];
                unsigned i;
                for (i = 0U; i < 8U; i++)
                {
                    le[i] = (uint8_t)(v >> (8U * i));
                }
                flashsim_poke(rf_dev, p, offsets[k - 1U] + 3U, le, 8U);
                phys = p;
                break;
            }
        }
    }
    TK_REQUIRE(phys != 0U);
    reports_clear();
    TK_REQUIRE(reopen() == VTOR_OK);
    (void)check_rows(false, &corrupt);
    TK_CHECK_EQ(corrupt, 0U);
    TK_CHECK(losses_of[VTOR_TABLE_ONE_ID] > 0U);

    /* The same bytes torn by a power cut carry the newest commit's
     * sequence or more: the newest commit's marker with two bytes of its
     * checksum still erased is taken for torn and nothing is said (the
     * start stamps that commit again). */
    TK_REQUIRE(build(326U));
    TK_REQUIRE(run_batch(1, VTOR_TABLE_ONE_ID, 1U, 1U, 1U));
    /* In program-page builds the newest markers wait in cached pages until
     * the next superblock record: they are written here as it would. */
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&rf_db.rcache) == VTOR_CACHE_OK);
    n = tree_nodes(VTOR_TABLE_ONE_ID, ONE_RC, nodes);
    TK_REQUIRE(n > 2U);
    {
        uint64_t newest = 0U;
        uint32_t i;
        phys = 0U;
        for (i = 0U; i < n; i++)
        {
            uint32_t p = phys_of(nodes[i].replicas[0]);
            vtor_record_header_t hdr;
            k = node_records(p, VTOR_OWNER_TABLE(VTOR_TABLE_ONE_ID), offsets, types, VTOR_MAX_RECORDS_PER_BLOCK);
            TK_REQUIRE(k > 1U && types[k - 1U] == (uint8_t)VTOR_REC_COMMIT_MARKER);
            vtor_record_header_get_(flashsim_block(rf_dev, p) + offsets[k - 1U], &hdr);
            if (hdr.commit_seq > newest)
            {
                newest = hdr.commit_seq;
                phys = p;
            }
        }
    }
    k = node_records(phys, VTOR_OWNER_TABLE(VTOR_TABLE_ONE_ID), offsets, types, VTOR_MAX_RECORDS_PER_BLOCK);
    {
        uint8_t ones[2] = {0xFFU, 0xFFU};
        uint8_t *crc = flashsim_block(rf_dev, phys) + offsets[k - 1U] + VTOR_RECORD_HEADER_BYTES;
        TK_REQUIRE(crc[0] != 0xFFU || crc[1] != 0xFFU);
        flashsim_poke(rf_dev, phys, offsets[k - 1U] + VTOR_RECORD_HEADER_BYTES, ones, 2U);
    }
    reports_clear();
    TK_REQUIRE(reopen() == VTOR_OK);
    (void)check_rows(false, &corrupt);
    TK_CHECK_EQ(corrupt, 0U);
    TK_CHECK_EQ(reports_total(), 0U);
}

/* ---- What no copy covers ------------------------------------------------------------------------- */

/* The full repair after damage: rows that answered VTOR_ERR_CORRUPT are
 * gone, every other row is as it was, no row answers VTOR_ERR_CORRUPT, the
 * loss is reported for the damaged table only; a second repair and a
 * restart change nothing. */
static unsigned repair_losses; /* loss reports of the first repair */

static void repair_cuts(uint32_t table, const char *what)
{
    static bool corrupt_before[TABLES][ROWS + 1U];
    unsigned corrupt = 0U;
    unsigned gone = 0U;
    uint32_t t;
    unsigned before = tk_case_failures();
    reports_clear();
    TK_REQUIRE(reopen() == VTOR_OK);
    (void)check_rows(false, &corrupt);
    TK_CHECK(corrupt > 0U); /* the damage shows */
    memcpy(corrupt_before, corrupt_row, sizeof(corrupt_before));
    reports_clear();
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    corrupt = 0U;
    TK_CHECK_EQ(check_rows(true, &corrupt), 0U);
    TK_CHECK_EQ(corrupt, 0U);
    TK_CHECK(forget_gone(corrupt_before, &gone));
    TK_CHECK(losses_of[table] > 0U);
    repair_losses = events[VTOR_CORRUPTION_DATA_LOSS];
    for (t = 0U; t < TABLES; t++)
    {
        if (t != table)
        {
            TK_CHECK_EQ(losses_of[t], 0U);
        }
    }
    reports_clear();
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ(events[VTOR_CORRUPTION_DATA_LOSS], 0U);
    TK_CHECK_EQ(check_rows(false, NULL), 0U);
    TK_REQUIRE(reopen() == VTOR_OK);
    TK_CHECK_EQ(check_rows(false, NULL), 0U);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK_EQ(events[VTOR_CORRUPTION_DATA_LOSS], 0U);
    if (tk_case_failures() != before)
    {
        fprintf(stderr, "  (%s: %u rows gone)\n", what, gone);
    }
}

/* Item: damage in the middle of a node that no copy covers, in a leaf
 * below a root and in a root that is the only node. */
static void test_damage_in_the_middle_of_a_node_is_cut(void)
{
    static const struct
    {
        const char *name;
        uint32_t table;
        uint8_t rc;
        bool root;
    } cases[] = {
        {"a leaf of one copy", VTOR_TABLE_ONE_ID, ONE_RC, false},
        {"a root leaf of one copy", VTOR_TABLE_FEW_ID, FEW_RC, true},
    };
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        vtor_block_ref_t nodes[MAX_NODES];
        uint32_t offsets[VTOR_MAX_RECORDS_PER_BLOCK];
        uint8_t types[VTOR_MAX_RECORDS_PER_BLOCK];
        uint32_t n;
        uint32_t k;
        uint32_t phys;
        uint32_t pick;
        TK_REQUIRE(build(330U + c));
        n = tree_nodes(cases[c].table, cases[c].rc, nodes);
        TK_REQUIRE(n >= 1U);
        TK_REQUIRE(cases[c].root == (n == 1U));
        phys = phys_of(nodes[n - 1U].replicas[0]);
        k = node_records(phys, VTOR_OWNER_TABLE(cases[c].table), offsets, types, VTOR_MAX_RECORDS_PER_BLOCK);
        TK_REQUIRE(k > 4U);
        /* A row record in the middle, not the last: records behind it check. */
        for (pick = k / 2U; pick < k && types[pick] != (uint8_t)VTOR_REC_LEAF_INSERT; pick++)
        {
        }
        TK_REQUIRE(pick + 1U < k);
        flashsim_flip_bit(rf_dev, phys, offsets[pick] + VTOR_RECORD_HEADER_BYTES + 2U, 3U);
        repair_cuts(cases[c].table, cases[c].name);
    }
}

static bool raw_pivot_to(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, const uint8_t *key, uint8_t klen,
                         const vtor_block_ref_t *child)
{
    vtor_writer_ctx_t wc;
    uint8_t fat[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint16_t plen;
    if (vtor_transaction_write_begin_(&rf_db, &wc) != VTOR_OK)
    {
        return false;
    }
    (void)vtor_block_ref_pack(child, rc, fat);
    plen = vtor_pack_internal_pivot(buf, sizeof(buf), key, klen, fat, rc);
    if (plen == 0U
        || vtor_cache_append_record(&rf_db.rcache, node, rc, owner, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, plen,
                                    rf_db.superblock.commit_seq, NULL) != VTOR_CACHE_OK)
    {
        (void)vtor_transaction_write_commit_(&rf_db, &wc, VTOR_ERR_PARAM);
        return false;
    }
    vtor_touched_blocks_record_(&rf_db, node, rc, owner);
    vtor_marker_stacks_record_tree_(&rf_db, owner);
    return vtor_transaction_write_commit_(&rf_db, &wc, VTOR_OK) == VTOR_OK;
}

/* The key of the second pivot of a node (a child that is not the leftmost). */
static bool second_pivot_key(const vtor_block_ref_t *node, uint8_t rc, uint16_t owner, uint8_t *key, uint8_t *klen)
{
    static uint8_t buf[VTOR_BLOCK_SIZE];
    uint32_t count = 0U;
    uint32_t j;
    if (vtor_cache_record_count(&rf_db.rcache, node, rc, owner, &count) != VTOR_CACHE_OK)
    {
        return false;
    }
    for (j = 0U; j < count; j++)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        const uint8_t *k = NULL;
        const uint8_t *fat = NULL;
        if (vtor_cache_read_record(&rf_db.rcache, node, rc, owner, j, &type, buf, sizeof(buf), &len, NULL)
                == VTOR_CACHE_OK
            && type == (uint8_t)VTOR_REC_INTERNAL_PIVOT
            && vtor_unpack_internal_pivot(buf, (uint16_t)len, rc, klen, &k, &fat) && *klen > 0U)
        {
            memcpy(key, k, *klen);
            return true;
        }
    }
    return false;
}

/* Item: a pivot (checksums intact) to a block no tree may use: past the
 * device, or a block of the superblock ring. The ring block is not freed. */
static void test_pivot_to_a_block_no_tree_may_use_is_cut(void)
{
    static const struct
    {
        const char *name;
        uint64_t child;
    } cases[] = {{"past the device", VTOR_BLOCK_COUNT + 3U}, {"a ring block", 1U}};
    size_t c;
    for (c = 0U; c < sizeof cases / sizeof cases[0]; c++)
    {
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        vtor_block_ref_t root;
        vtor_block_ref_t child;
        TK_REQUIRE(build(340U + c));
        root = rf_db.superblock.table_roots[VTOR_TABLE_ONE_ID];
        TK_REQUIRE(second_pivot_key(&root, ONE_RC, VTOR_OWNER_TABLE(VTOR_TABLE_ONE_ID), key, &klen));
        memset(&child, 0, sizeof(child));
        child.replicas[0] = cases[c].child;
        child.tag = rf_db.superblock.commit_seq;
        TK_REQUIRE(raw_pivot_to(&root, ONE_RC, VTOR_OWNER_TABLE(VTOR_TABLE_ONE_ID), key, klen, &child));
        repair_cuts(VTOR_TABLE_ONE_ID, cases[c].name);
        TK_CHECK(!vtor_block_bit_test_(rf_db.retire_bitmap_txn, 1U));
        TK_CHECK(vtor_in_use_bitmap_test_(&rf_db, 1U) || VTOR_METADATA_BLOCKS > 1U);
    }
}

/* An overflow chain whose chunk leads into a block of another tree (table
 * One's root, returned in *out_other). */
static void chain_into_another_tree(vtor_block_ref_t *out_other);

/* Item: an overflow chain whose chunk leads into a block of another tree.
 * The row goes; the other tree's block is not taken from it. */
static void test_chain_into_another_tree_is_cut(void)
{
    vtor_block_ref_t other;
    chain_into_another_tree(&other);
    repair_cuts(VTOR_TABLE_BLOB_ID, "a chain into another tree");
    /* Once, naming the table: neither the walk's judgment nor the delete
     * reports it again. */
    TK_CHECK_EQ(repair_losses, 1U);
    /* Table One still has its root, and the block is its own. */
    TK_CHECK_EQ_U(rf_db.superblock.table_roots[VTOR_TABLE_ONE_ID].replicas[0], other.replicas[0]);
    TK_CHECK(vtor_in_use_bitmap_test_(&rf_db, other.replicas[0]));
}

/* Programs fail while the repair deletes a condemned row. */
static bool refuse_repair_deletes;
static unsigned refused_programs;

static vtor_status_t delete_refusing_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                           void *ctx)
{
    if (refuse_repair_deletes && rf_db.repair_delete_finding_ != NULL)
    {
        refused_programs++;
        return VTOR_ERR_IO;
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

/* The delete of a row the walk condemned fails: the repair does not return
 * VTOR_OK over it, and the next repair deletes it (with its report). */
static void test_failed_delete_of_a_condemned_row_fails_the_repair(void)
{
    vtor_block_ref_t other;
    unsigned corrupt = 0U;
    chain_into_another_tree(&other);
    memset(&rf_db, 0, sizeof(rf_db));
    TK_REQUIRE(vtor_init(&rf_db, flashsim_vtor_read, flashsim_vtor_erase, delete_refusing_write, rf_dev,
                         on_corruption) == VTOR_OK);
    reports_clear();
    refused_programs = 0U;
    refuse_repair_deletes = true;
    TK_CHECK(vtor_repair_full(&rf_db) != VTOR_OK);
    refuse_repair_deletes = false;
    TK_CHECK(refused_programs > 0U);
    TK_CHECK_EQ(losses_of[VTOR_TABLE_BLOB_ID], 0U);
    TK_CHECK_EQ(vtor_repair_full(&rf_db), VTOR_OK);
    TK_CHECK(losses_of[VTOR_TABLE_BLOB_ID] > 0U);
    TK_CHECK_EQ(check_rows(true, &corrupt), 0U);
    TK_CHECK_EQ(corrupt, 0U);
}

static void chain_into_another_tree(vtor_block_ref_t *out_other)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    static uint8_t payload[VTOR_BLOCK_SIZE];
    const uint16_t blob_owner = VTOR_OWNER_TABLE(VTOR_TABLE_BLOB_ID);
    vtor_blob_row_t *r = &blob_got;
    vtor_block_ref_t leaf;
    vtor_block_ref_t first;
    vtor_block_ref_t other;
    uint8_t ovf_ref[VTOR_OVF_REF_BYTES_MAX];
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    uint32_t count = 0U;
    uint32_t j;
    bool found = false;
    TK_REQUIRE(build(350U));
    (void)r;
    /* The leaf record of the longest value: its overflow reference. */
    leaf = rf_db.superblock.table_roots[VTOR_TABLE_BLOB_ID];
    TK_REQUIRE(vtor_cache_record_count(&rf_db.rcache, &leaf, BLOB_RC, blob_owner, &count) == VTOR_CACHE_OK);
    for (j = count; j > 0U && !found; j--)
    {
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        if (vtor_cache_read_leaf_kv(&rf_db.rcache, &leaf, BLOB_RC, blob_owner, j - 1U, &type, &seq, key, &klen, NULL,
                                    0U, &vlen, ovf_ref) == VTOR_CACHE_OK
            && type == (uint8_t)VTOR_REC_LEAF_INSERT_OVF && vtor_rf_get_u32_(ovf_ref) > 4000U)
        {
            found = true;
        }
    }
    TK_REQUIRE(found);
    vtor_block_ref_unpack(ovf_ref + 4U, BLOB_RC, &first);
    /* Chunk 0 rewritten in place, its next reference now naming the root of
     * table One. */
    TK_REQUIRE(vtor_cache_read_record(&rf_db.rcache, &first, BLOB_RC, blob_owner, 0U, &type, payload, sizeof(payload),
                                      &len, &seq) == VTOR_CACHE_OK);
    TK_REQUIRE(type == (uint8_t)VTOR_REC_OVF_CHUNK && len > VTOR_BLOCK_REF_BYTES(BLOB_RC));
    other = rf_db.superblock.table_roots[VTOR_TABLE_ONE_ID];
    (void)vtor_block_ref_pack(&other, BLOB_RC, payload);
    memset(img, 0xFF, sizeof(img));
    TK_REQUIRE(vtor_record_append(rf_db.rcache.database_id, blob_owner, img, (uint32_t)VTOR_BLOCK_SIZE,
                                  phys_of(first.replicas[0]), 0U, 0U, 0U, (uint8_t)VTOR_REC_OVF_CHUNK, (uint16_t)len,
                                  seq, payload, NULL));
    flashsim_poke(rf_dev, phys_of(first.replicas[0]), 0U, img, (uint32_t)VTOR_BLOCK_SIZE);
    *out_other = other;
}

TK_MAIN(TK_CASE(test_two_copies_cover_a_flip_at_any_node_end), TK_CASE(test_two_copies_with_the_same_damaged_bytes),
        TK_CASE(test_one_copy_flip_in_a_last_marker_is_not_a_torn_append),
        TK_CASE(test_one_copy_marker_past_mending_is_reported),
        TK_CASE(test_damage_in_the_middle_of_a_node_is_cut), TK_CASE(test_pivot_to_a_block_no_tree_may_use_is_cut),
        TK_CASE(test_chain_into_another_tree_is_cut),
        TK_CASE(test_failed_delete_of_a_condemned_row_fails_the_repair))
