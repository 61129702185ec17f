/* Table scans over entries planted straight into the primary trees: order in
 * both directions, damaged entries skipped only with a data-loss report (and
 * never handed out as some other row), argument checks, and a failing read
 * that ends the scan with its error instead of a short "done". */
#include "rows_db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testkit.h"

/* Data-loss reports per table, indexed by table id: 0 wide, 1 plain, 2 padded, the same numbers
   plant() takes as slot. The counts run on across scans and only fresh_db() clears them, so a test
   that scans twice expects the sum. */
static unsigned loss_reports[3];
static unsigned other_reports;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    /* The bound on table_id guards the array index. A data-loss report for a table id of 3 or more
       lands in other_reports together with the other kinds of event. */
    if (event == VTOR_CORRUPTION_DATA_LOSS && table_id < 3U)
    {
        loss_reports[table_id]++;
    }
    else
    {
        other_reports++;
    }
}

static void fresh_db(void)
{
    TK_REQUIRE(rows_format(on_corruption, 11U) == VTOR_OK);
    /* Cleared after the format, so that reports raised while formatting are not charged to the
       test. */
    memset(loss_reports, 0, sizeof(loss_reports));
    other_reports = 0;
}

/* Opens the handle again on the same device: an empty cache. */
static void reopen(void)
{
    TK_REQUIRE(rows_open(on_corruption) == VTOR_OK);
}

/* ---- Planting entries -------------------------------------------------------------- */

typedef struct
{
    /* Index into the superblock's table_roots, and into the replicas and owners arrays of plant(). */
    int slot;
    uint8_t replicas;
    uint16_t owner;
    uint8_t key[8];
    uint32_t klen;
    /* Borrowed, not copied: the caller's bytes must stay valid until the write transaction in
       plant() has returned. */
    const void *val;
    uint32_t vlen;
} plant_t;

/* Write transaction body that inserts one message straight into a table's tree. No row function
   sees the key or the value, so the two may disagree and the value may have any length; that is
   how the damaged entries get in. */
static vtor_status_t plant_fn(vtor_txn_t *txn, void *ctx)
{
    const plant_t *p = (const plant_t *)ctx;
    vtor_block_ref_t *root = &txn->db->superblock.table_roots[p->slot];
    return vtor_betree_insert_msg(txn, root, (uint8_t)VTOR_MSG_INSERT, p->key, p->klen, p->val, p->vlen, root,
                                  p->replicas, p->owner);
}

/* Plants one entry in a transaction of its own. The key must already be encoded and at most 8
   bytes long, because it is copied into plant_t without a check. A failed insert fails the test
   here instead of showing up later as a missing row. */
static void plant(int slot, const void *key, uint32_t klen, const void *val, uint32_t vlen)
{
    static const uint8_t replicas[3] = {VTOR_TABLE_WIDE_REPLICAS, VTOR_TABLE_PLAIN_REPLICAS,
                                        VTOR_TABLE_PADDED_REPLICAS};
    static const uint16_t owners[3] = {VTOR_OWNER_TABLE_WIDE, VTOR_OWNER_TABLE_PLAIN, VTOR_OWNER_TABLE_PADDED};
    plant_t p;
    vtor_status_t st;
    memset(&p, 0, sizeof(p));
    p.slot = slot;
    p.replicas = replicas[slot];
    p.owner = owners[slot];
    memcpy(p.key, key, klen);
    p.klen = klen;
    p.val = val;
    p.vlen = vlen;
    st = vtor_transaction_write(&rows_db, plant_fn, &p);
    if (st != VTOR_OK)
    {
        TK_FAIL("planting an entry returned %d", (int)st);
    }
}

/* Stores the first vlen bytes of the structure as they lie in memory; this table's rows are not
   packed. The key is passed apart from row->id so that a test can make them differ, and a vlen
   below the structure size gives a short value. */
static void plant_padded(int64_t key, const vtor_padded_row_t *row, uint32_t vlen)
{
    int64_t enc = VTOR_KEY_ENC_I64(key);
    plant(2, &enc, sizeof(enc), row, vlen);
}

/* Takes the value as finished bytes, usually from vtor_wide_pack_row_, so a test can alter or cut
   them first. */
static void plant_wide(uint16_t key, const void *val, uint32_t vlen)
{
    uint16_t enc = VTOR_KEY_ENC_U16(key);
    plant(0, &enc, sizeof(enc), val, vlen);
}

/* ---- Scanning --------------------------------------------------------------------- */

typedef struct
{
    int table;
    bool desc;
    /* Keys in the order the scan returned them. Rows past the 4096th would still be stepped over
       but not recorded; the largest table here has 1500. */
    int64_t keys[4096];
    size_t n;
    /* The status that ended the scan: VTOR_DONE after a full one, otherwise the error from the
       open or from a step. */
    vtor_status_t end;
    size_t stop_after; /* 0: scan to the end */
    void (*at_stop)(void);
} scan_ctx_t;

static vtor_padded_iter_t padded_it;
static vtor_wide_iter_t wide_it;
static vtor_plain_iter_t plain_it;

/* Read transaction body that scans one table to its end, in either direction, and records the
   keys. It returns VTOR_OK even when the scan failed, so the transaction's result says nothing
   about the scan; check s->end for that. */
static vtor_status_t scan_fn(vtor_txn_t *txn, void *ctx)
{
    scan_ctx_t *s = (scan_ctx_t *)ctx;
    vtor_status_t st;
    s->n = 0;
    if (s->table == 2)
    {
        st = s->desc ? vtor_padded_scan_desc_open(txn, &padded_it) : vtor_padded_scan_open(txn, &padded_it);
    }
    else if (s->table == 0)
    {
        st = s->desc ? vtor_wide_scan_desc_open(txn, &wide_it) : vtor_wide_scan_open(txn, &wide_it);
    }
    else
    {
        st = s->desc ? vtor_plain_scan_desc_open(txn, &plain_it) : vtor_plain_scan_open(txn, &plain_it);
    }
    while (st == VTOR_OK)
    {
        int64_t key = 0;
        /* Runs before the step, once exactly stop_after rows have been returned. With stop_after
           at 700, rows 1 to 700 are read normally and the hook takes effect from the request for
           row 701. */
        if (s->stop_after > 0U && s->n == s->stop_after && s->at_stop != NULL)
        {
            s->at_stop();
        }
        if (s->table == 2)
        {
            vtor_padded_row_t row;
            st = vtor_padded_scan_next(txn, &padded_it, &row);
            key = row.id;
        }
        else if (s->table == 0)
        {
            vtor_wide_row_t row;
            st = vtor_wide_scan_next(txn, &wide_it, &row);
            key = row.id;
        }
        else
        {
            vtor_plain_row_t row;
            st = vtor_plain_scan_next(txn, &plain_it, &row);
            key = row.id;
        }
        if (st == VTOR_OK && s->n < sizeof(s->keys) / sizeof(s->keys[0]))
        {
            s->keys[s->n++] = key;
        }
    }
    s->end = st;
    return VTOR_OK;
}

static scan_ctx_t sc;

/* Clears sc first, so the keys of the previous scan are gone, and so are a stop_after or at_stop
   set by the caller. A scan that needs those fills sc itself and calls vtor_transaction_read
   directly. */
static void run_scan(int table, bool desc)
{
    memset(&sc, 0, sizeof(sc));
    sc.table = table;
    sc.desc = desc;
    TK_CHECK_EQ(vtor_transaction_read(&rows_db, scan_fn, &sc), VTOR_OK);
}

static void test_empty_table_and_arguments(void)
{
    vtor_padded_row_t row;
    fresh_db();
    run_scan(2, false);
    TK_CHECK_EQ(sc.end, VTOR_DONE);
    TK_CHECK_EQ(sc.n, 0);
    run_scan(0, true);
    TK_CHECK_EQ(sc.end, VTOR_DONE);
    TK_CHECK_EQ(vtor_padded_scan_open(NULL, &padded_it), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_padded_scan_desc_open(NULL, &padded_it), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_padded_scan_next(NULL, &padded_it, &row), VTOR_ERR_PARAM);
}

/* Puts two refused steps between the open and the first good one. The id of the row finally
   returned goes into out[4], cast to the status type only to share the array. */
static vtor_status_t null_row_fn(vtor_txn_t *txn, void *ctx)
{
    vtor_padded_row_t row;
    vtor_status_t *out = (vtor_status_t *)ctx;
    memset(&row, 0, sizeof(row));
    out[0] = vtor_padded_scan_open(txn, &padded_it);
    out[1] = vtor_padded_scan_next(txn, &padded_it, NULL);
    out[2] = vtor_padded_scan_next(txn, NULL, &row);
    out[3] = vtor_padded_scan_next(txn, &padded_it, &row);
    out[4] = (vtor_status_t)row.id;
    return VTOR_OK;
}

static void test_null_row_does_not_advance(void)
{
    vtor_padded_row_t r;
    vtor_status_t out[5];
    fresh_db();
    memset(&r, 0, sizeof(r));
    r.id = 9;
    plant_padded(9, &r, sizeof(r));
    r.id = 10;
    plant_padded(10, &r, sizeof(r));
    TK_REQUIRE(vtor_transaction_read(&rows_db, null_row_fn, out) == VTOR_OK);
    TK_CHECK_EQ(out[0], VTOR_OK);
    TK_CHECK_EQ(out[1], VTOR_ERR_PARAM);
    TK_CHECK_EQ(out[2], VTOR_ERR_PARAM);
    TK_CHECK_EQ(out[3], VTOR_OK);
    /* Key 9 is the first of the two rows. Had either refused step moved the iterator on, this
       would be 10. */
    TK_CHECK_EQ(out[4], 9);
}

/* A step under another snapshot ends the scan with VTOR_ERR_PARAM, even with
 * rows left in its batch; after that the opening snapshot gets VTOR_DONE. */
static vtor_status_t other_snapshot_fn(vtor_txn_t *txn, void *ctx)
{
    vtor_padded_row_t row;
    vtor_status_t *out = (vtor_status_t *)ctx;
    /* A copy of the superblock with equal contents and the same commit_seq but another address.
       The refusal in out[2] thus shows that equal contents do not make it the same snapshot. */
    vtor_superblock_t later = *txn->sb;
    vtor_txn_t other = *txn;
    other.sb = &later;
    memset(&row, 0, sizeof(row));
    out[0] = vtor_padded_scan_open(txn, &padded_it);
    out[1] = vtor_padded_scan_next(txn, &padded_it, &row);
    out[2] = vtor_padded_scan_next(&other, &padded_it, &row);
    out[3] = vtor_padded_scan_next(txn, &padded_it, &row);
    /* The same superblock object at another sequence is another snapshot too. */
    out[4] = vtor_padded_scan_open(&other, &padded_it);
    /* Now the address stays the same as at the open and only the sequence differs, which must be
       refused as well. */
    later.commit_seq++;
    out[5] = vtor_padded_scan_next(&other, &padded_it, &row);
    return VTOR_OK;
}

static void test_other_snapshot_ends_the_scan(void)
{
    vtor_padded_row_t r;
    vtor_status_t out[6];
    int64_t id;
    fresh_db();
    memset(&r, 0, sizeof(r));
    /* Five rows, of which one is read before the snapshot changes, so the scan ends with four
       still to come and not because the table ran out. */
    for (id = 1; id <= 5; id++)
    {
        r.id = id;
        plant_padded(id, &r, sizeof(r));
    }
    TK_REQUIRE(vtor_transaction_read(&rows_db, other_snapshot_fn, out) == VTOR_OK);
    TK_CHECK_EQ(out[0], VTOR_OK);
    TK_CHECK_EQ(out[1], VTOR_OK);
    TK_CHECK_EQ(out[2], VTOR_ERR_PARAM);
    TK_CHECK_EQ(out[3], VTOR_DONE);
    TK_CHECK_EQ(out[4], VTOR_OK);
    TK_CHECK_EQ(out[5], VTOR_ERR_PARAM);
}

/* Plants four readable and four damaged entries, then scans both ways. The readable ones go in out
   of key order, with a negative key among them, so the expected order can only come from the
   encoded keys. */
static void test_fixed_rows_in_order_and_damage_skipped(void)
{
    vtor_padded_row_t r;
    uint8_t too_long[sizeof(vtor_padded_row_t) + 1];
    static const int64_t want_asc[] = {-5, 7, 100, 200};
    fresh_db();
    memset(&r, 0, sizeof(r));
    r.id = 100;
    r.small = 3;
    r.big = 2.5;
    r.flag = true;
    plant_padded(100, &r, sizeof(r));
    r.id = -5;
    plant_padded(-5, &r, sizeof(r));
    r.id = 7;
    plant_padded(7, &r, sizeof(r));
    /* A value that holds only the fields up to the key comes back with the
     * rest zero (a row written before columns were added). */
    memset(&r, 0, sizeof(r));
    r.id = 200;
    /* The shortest value that is still a row: it ends right after the 8 bytes of id. */
    plant_padded(200, &r, (uint32_t)(offsetof(vtor_padded_row_t, id) + sizeof(int64_t)));
    /* Damaged: a row naming another key; a value ending inside the key
     * field; an all-zero value one byte too long under key 0 (it must not
     * pass for the row with key 0); a key of the wrong width. */
    memset(&r, 0, sizeof(r));
    r.id = 4;
    plant_padded(3, &r, sizeof(r));
    r.id = 60;
    /* Four bytes less than that, so only half of id is stored. */
    plant_padded(60, &r, (uint32_t)offsetof(vtor_padded_row_t, id) + 4U);
    memset(too_long, 0, sizeof(too_long));
    {
        int64_t enc0 = VTOR_KEY_ENC_I64(0);
        /* The id inside these zero bytes is 0 and matches the key, so the length is the only sign
           of damage. */
        plant(2, &enc0, sizeof(enc0), too_long, sizeof(too_long));
    }
    {
        uint8_t odd_key[3] = {0x80, 0x00, 0x01};
        r.id = 1;
        plant(2, odd_key, sizeof(odd_key), &r, sizeof(r));
    }
    /* Planting alone reports nothing; the damage is found when a scan reads the entries. */
    TK_CHECK_EQ(loss_reports[2], 0);

    run_scan(2, false);
    TK_CHECK_EQ(sc.end, VTOR_DONE);
    TK_REQUIRE(sc.n == 4U);
    TK_CHECK_MEM(sc.keys, want_asc, sizeof(want_asc));
    TK_CHECK_EQ(loss_reports[2], 4);

    run_scan(2, true);
    TK_CHECK_EQ(sc.end, VTOR_DONE);
    TK_REQUIRE(sc.n == 4U);
    for (size_t i = 0; i < 4; i++)
    {
        TK_CHECK_EQ(sc.keys[i], want_asc[3 - i]);
    }
    /* The second scan meets the same four entries and reports them again: 4 + 4 = 8. Skipping an
       entry does not remove it or silence it. */
    TK_CHECK_EQ(loss_reports[2], 8);
    TK_CHECK_EQ(other_reports, 0);
}

static vtor_status_t read_short_fn(vtor_txn_t *txn, void *ctx)
{
    vtor_padded_row_t *row = (vtor_padded_row_t *)ctx;
    vtor_status_t st = vtor_padded_scan_open(txn, &padded_it);
    return st == VTOR_OK ? vtor_padded_scan_next(txn, &padded_it, row) : st;
}

static void test_short_fixed_value_reads_zero_tail(void)
{
    vtor_padded_row_t r;
    vtor_padded_row_t got;
    fresh_db();
    memset(&r, 0, sizeof(r));
    r.id = 42;
    r.small = 9;
    r.big = 1.0;
    /* The value stops one byte into small, so the 1.0 set in big is never stored. */
    plant_padded(42, &r, (uint32_t)offsetof(vtor_padded_row_t, small) + 1U);
    /* Filled with garbage so that the zeros checked below must have been written by the scan, not
       left over from the caller's buffer. */
    memset(&got, 0xEE, sizeof(got));
    TK_REQUIRE(vtor_transaction_read(&rows_db, read_short_fn, &got) == VTOR_OK);
    TK_CHECK_EQ(got.id, 42);
    TK_CHECK_EQ(got.small, 9);
    TK_CHECK(got.big == 0.0);
    TK_CHECK(!got.flag);
}

static void test_packed_rows_and_damage(void)
{
    vtor_wide_row_t r;
    uint8_t buf[sizeof(vtor_wide_row_t) + 64];
    uint32_t len;
    static const int64_t want[] = {1, 5, 9};
    fresh_db();
    for (int i = 0; i < 3; i++)
    {
        memset(&r, 0, sizeof(r));
        r.id = (uint16_t)want[i];
        /* Blob lengths 1, 5 and 9 give three packed values of different sizes, all within the
           column's 16 bytes. */
        r.blob_len = (uint64_t)want[i];
        memset(r.blob, 0x40 + i, (size_t)want[i]);
        memcpy(r.l, "abcde", 5);
        len = vtor_wide_pack_row_(&r, buf);
        plant_wide((uint16_t)want[i], buf, len);
    }
    /* A packed row under another key; one cut short of its minimum; one with
     * a length field above its column's; one with a byte left over. */
    memset(&r, 0, sizeof(r));
    r.id = 3;
    len = vtor_wide_pack_row_(&r, buf);
    /* Row 3 stored under key 2: the bytes unpack correctly, and only the comparison with the key
       exposes them. */
    plant_wide(2, buf, len);
    plant_wide(4, buf, VTOR_TABLE_WIDE_MIN_PACKED_SIZE - 1U);
    {
        uint64_t n = 17U;
        r.id = 6;
        len = vtor_wide_pack_row_(&r, buf);
        /* The blob length sits at offset 10: 2 bytes of null bitmap, then id, a, b, c and d with 2
           + 1 + 1 + 2 + 2. */
        memcpy(buf + 2 + 2 + 1 + 1 + 2 + 2, &n, 8);
        /* The value grows by 17 too, so the claimed bytes exist, and the total stays below the
           largest legal one, the minimum plus 16 + 3. Only the column's own limit can refuse it. */
        plant_wide(6, buf, len + 17U);
    }
    r.id = 7;
    /* Packing again also puts the blob length back to 0, so the extra byte is the only fault in
       this entry. */
    len = vtor_wide_pack_row_(&r, buf);
    buf[len] = 0;
    plant_wide(7, buf, len + 1U);

    run_scan(0, false);
    TK_CHECK_EQ(sc.end, VTOR_DONE);
    TK_REQUIRE(sc.n == 3U);
    TK_CHECK_MEM(sc.keys, want, sizeof(want));
    TK_CHECK_EQ(loss_reports[0], 4);
    run_scan(0, true);
    TK_REQUIRE(sc.n == 3U);
    TK_CHECK_EQ(sc.keys[0], 9);
    TK_CHECK_EQ(sc.keys[2], 1);
    TK_CHECK_EQ(loss_reports[0], 8);
}

typedef struct
{
    int first;
    int count;
} plain_batch_t;

/* Inserts the keys first to first + count - 1 in one transaction, each with a full 200-byte value,
   which packs to 4 + 8 + 200 = 212 bytes. The first failed insert ends the batch with its error. */
static vtor_status_t plain_rows_fn(vtor_txn_t *txn, void *ctx)
{
    const plain_batch_t *b = (const plain_batch_t *)ctx;
    vtor_block_ref_t *root = &txn->db->superblock.table_roots[1];
    for (int i = b->first; i < b->first + b->count; i++)
    {
        vtor_plain_row_t r;
        uint8_t buf[sizeof(vtor_plain_row_t)];
        int32_t enc = VTOR_KEY_ENC_I32(i);
        uint32_t len;
        vtor_status_t st;
        memset(&r, 0, sizeof(r));
        r.id = i;
        r.data_len = 200U;
        memset(r.data, (uint8_t)i, sizeof(r.data));
        len = vtor_plain_pack_row_(&r, buf);
        st = vtor_betree_insert_msg(txn, root, (uint8_t)VTOR_MSG_INSERT, &enc, sizeof(enc), buf, len, root,
                                    VTOR_TABLE_PLAIN_REPLICAS, VTOR_OWNER_TABLE_PLAIN);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* Makes reads of every physical block fail until restore_reads() is called. It takes no arguments
   so that it can serve as the at_stop hook. */
static void fail_all_reads(void)
{
    for (uint32_t b = 0; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        flashsim_fail_reads_always(rows_dev(), b, true);
    }
}

static void restore_reads(void)
{
    for (uint32_t b = 0; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b++)
    {
        flashsim_fail_reads_always(rows_dev(), b, false);
    }
}

static void test_failed_read_ends_the_scan_with_its_error(void)
{
    const int total = 1500;
    fresh_db();
    /* Fifteen transactions of 100 rows, about 318 KB of values, so that a scan still has blocks to
       fetch after its first 700 rows. */
    for (int i = 0; i < total; i += 100)
    {
        plain_batch_t b = {i, 100};
        TK_REQUIRE(vtor_transaction_write(&rows_db, plain_rows_fn, &b) == VTOR_OK);
    }
    for (int pass = 0; pass < 2; pass++)
    {
        bool desc = pass == 1;
        /* A cold cache and a device that answers no read. */
        reopen();
        /* Must come after reopen(), which needs a device that answers. */
        fail_all_reads();
        run_scan(1, desc);
        /* Restored before the checks, because the next reopen() needs the device again. */
        restore_reads();
        TK_CHECK(sc.end != VTOR_DONE && sc.end != VTOR_OK);
        TK_CHECK(sc.end == VTOR_ERR_IO);
        TK_CHECK(sc.n < (size_t)total);

        /* Reads that stop half way through. */
        reopen();
        memset(&sc, 0, sizeof(sc));
        sc.table = 1;
        sc.desc = desc;
        sc.stop_after = 700;
        sc.at_stop = fail_all_reads;
        TK_CHECK_EQ(vtor_transaction_read(&rows_db, scan_fn, &sc), VTOR_OK);
        restore_reads();
        TK_CHECK(sc.end == VTOR_ERR_IO);
        /* More than 700 rows is allowed, since rows already fetched can still be handed out after
           the device stops answering. Reaching all 1500 would mean that the failure never touched
           the scan. */
        TK_CHECK(sc.n >= 700U && sc.n < (size_t)total);

        /* With the device back, the whole table is there. */
        run_scan(1, desc);
        TK_CHECK_EQ(sc.end, VTOR_DONE);
        TK_CHECK_EQ(sc.n, total);
        TK_CHECK_EQ(sc.keys[0], desc ? total - 1 : 0);
    }
    /* A read the device refuses is an I/O error, not lost data, so none of the six scans may have
       reported a loss. */
    TK_CHECK_EQ(loss_reports[1], 0);
}

/* Each case starts with fresh_db(), so none depends on rows or counts left by another. */
TK_MAIN(TK_CASE(test_empty_table_and_arguments), TK_CASE(test_null_row_does_not_advance),
        TK_CASE(test_other_snapshot_ends_the_scan),
        TK_CASE(test_fixed_rows_in_order_and_damage_skipped), TK_CASE(test_short_fixed_value_reads_zero_tail),
        TK_CASE(test_packed_rows_and_damage), TK_CASE(test_failed_read_ends_the_scan_with_its_error))
