/* Insert and get through the generated table API on the simulated device:
 * explicit and automatic keys, NULLs, RANGE bounds, parent rows, committed
 * and rolled-back transactions, the write fallback, stored-row checks, rows
 * longer than a block, and a restart. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "tables_rows.h"
#include "vtor.h"
#include "vtor_internal.h"

/* ---- Transactions with a list of steps ---------------------------------------- */

typedef enum
{
    /* The kind selects the call in run_script and with it the one row member of step_t that is
       read. OP_PARENT is 0, so a zeroed step is a parent insert. */
    OP_PARENT,
    OP_CHILD,
    OP_TINY,
    OP_DELTA,
    OP_GET_PARENT,
    /* Ends the script at once with VTOR_ERR_PARAM; the step's expect is not looked at. */
    OP_FAIL
} op_kind_t;

/* One call and the status it must give. Cases zero the whole step and often leave expect alone,
   which relies on VTOR_OK being 0. */
typedef struct
{
    op_kind_t kind;
    vtor_parent_row_t p;
    vtor_child_row_t c;
    vtor_tiny_row_t t;
    vtor_delta_row_t d;
    /* Read by OP_GET_PARENT; inserts take their key from the row itself. */
    uint32_t key;
    vtor_status_t expect;
} step_t;

typedef struct
{
    const step_t *steps;
    size_t count;
    /* Lets the caller tell a step with a wrong status from a script that ended as planned, which
       the transaction's status alone does not show. */
    size_t failed_at; /* count when every step gave its status */
} script_t;

/* Transaction callback that plays the steps in order. A refused step does not end the transaction
   when the refusal was expected: the steps go on and the rest can still commit. */
static vtor_status_t run_script(vtor_txn_t *txn, void *user)
{
    script_t *s = (script_t *)user;
    size_t i;
    /* Set before the loop so that both a full run and an OP_FAIL exit leave it at count; a
       mismatch alone lowers it. */
    s->failed_at = s->count;
    for (i = 0U; i < s->count; i++)
    {
        const step_t *st = &s->steps[i];
        vtor_status_t rc = VTOR_OK;
        vtor_parent_row_t got;
        switch (st->kind)
        {
            case OP_PARENT:
                rc = vtor_parent_insert(txn, &st->p);
                break;
            case OP_CHILD:
                rc = vtor_child_insert(txn, &st->c);
                break;
            case OP_TINY:
                rc = vtor_tiny_insert(txn, &st->t);
                break;
            case OP_DELTA:
                rc = vtor_delta_insert(txn, &st->d);
                break;
            case OP_GET_PARENT:
                rc = vtor_parent_get(txn, st->key, &got);
                break;
            case OP_FAIL:
                return VTOR_ERR_PARAM; /* the application gives up: roll back */
        }
        if (rc != st->expect)
        {
            fprintf(stderr, "step %u: status %d, expected %d\n", (unsigned)i, (int)rc, (int)st->expect);
            s->failed_at = i;
            /* An error return keeps a script that went wrong from committing its earlier steps. */
            return VTOR_ERR_CORRUPT;
        }
    }
    return VTOR_OK;
}

/* Runs the steps in one write transaction and hands back its status. failed_at starts at 0, so a
   callback that was never called also fails the check for a non-empty script. */
static vtor_status_t write_script(const step_t *steps, size_t count)
{
    script_t s = {steps, count, 0U};
    vtor_status_t rc = vtor_transaction_write(&tf_db, run_script, &s);
    TK_CHECK_EQ(s.failed_at, count);
    return rc;
}

/* Reads through a transaction of its own, so it sees committed rows; call it after the write has
   returned. The id is compared too, so a row filed under the wrong key does not count. */
static bool parent_has(uint32_t id, int64_t level)
{
    vtor_parent_row_t r;
    vtor_status_t rc = vtor_parent_get_auto(&tf_db, id, &r);
    return rc == VTOR_OK && r.id == id && r.level == level;
}

/* ---- Cases ------------------------------------------------------------------- */

static void test_explicit_keys_round_trip_and_refuse_duplicates(void)
{
    vtor_parent_row_t r;
    TK_REQUIRE(tf_open_fresh(1));
    {
        step_t s[3];
        memset(s, 0, sizeof(s));
        s[0].kind = OP_PARENT;
        s[0].p = parent(7U, 42, "seven");
        s[1].kind = OP_GET_PARENT; /* the open transaction sees its own row */
        s[1].key = 7U;
        s[2].kind = OP_PARENT;
        s[2].p = parent(7U, 1, "again");
        /* The refusal is the expected status of this step, so the script returns VTOR_OK and row 7
           from the first step is committed. */
        s[2].expect = VTOR_ERR_DUPLICATE;
        TK_CHECK_EQ(write_script(s, 3), VTOR_OK);
    }
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 7U, &r), VTOR_OK);
    TK_CHECK_EQ(r.level, 42);
    TK_CHECK(strcmp(r.name, "seven") == 0);
    TK_CHECK(!vtor_parent_is_null_name(&r));
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 8U, &r), VTOR_ERR_NOT_FOUND);
    /* Same key with another level and no name: the next checks show that a refused insert leaves
       the stored level at 42. */
    r = parent(7U, 3, NULL);
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_ERR_DUPLICATE);
    TK_CHECK(parent_has(7U, 42));
    /* NULL round-trips. */
    r = parent(9U, -5, NULL);
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 9U, &r), VTOR_OK);
    TK_CHECK(vtor_parent_is_null_name(&r));
    /* None of the reads above, including the two kinds of absent or refused key, may be reported
       as lost data. */
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* An id of 0 in an unsigned key asks for an automatic key. The case walks the parent counter past
   explicit keys, then uses up the whole key range of tiny. */
static void test_automatic_keys_skip_taken_keys_and_stop_at_the_type_limit(void)
{
    vtor_parent_row_t r;
    vtor_tiny_row_t t;
    unsigned i;
    TK_REQUIRE(tf_open_fresh(2));
    r = parent(0U, 1, "a");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK_EQ(r.id, 0U); /* the caller's row is not changed */
    TK_CHECK(parent_has(1U, 1));
    r = parent(2U, 2, "explicit");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    r = parent(3U, 3, "explicit");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    /* The counter is at 1: the next automatic key moves past 2 and 3. */
    r = parent(0U, 4, "auto");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK(parent_has(4U, 4));
    TK_CHECK(parent_has(2U, 2));
    TK_CHECK(parent_has(3U, 3));

    /* An 8-bit key: 255 automatic keys, then FULL; key 0 is never stored. */
    {
        /* calloc leaves the rows zeroed, so each of the 256 steps asks for an automatic key. */
        step_t *s = calloc(256U, sizeof(step_t));
        TK_REQUIRE(s != NULL);
        for (i = 0U; i < 256U; i++)
        {
            s[i].kind = OP_TINY;
            /* Values from 128 up wrap to negatives, 200 to -56 for instance; the read-back below
               applies the same cast, so they still compare equal. */
            s[i].t.v = (int8_t)i;
            /* Steps 0 to 254 take keys 1 to 255. Step 255 finds none left, and as that is expected
               the transaction still commits the other rows. */
            s[i].expect = i < 255U ? VTOR_OK : VTOR_ERR_FULL;
        }
        TK_CHECK_EQ(write_script(s, 256U), VTOR_OK);
        free(s);
    }
    for (i = 1U; i <= 255U; i++)
    {
        /* Key i was given out by step i - 1, so key 1 holds 0 and key 255 holds the cast of 254. */
        if (vtor_tiny_get_auto(&tf_db, (uint8_t)i, &t) != VTOR_OK || t.v != (int8_t)(i - 1U))
        {
            TK_FAIL("tiny key %u", i);
            break;
        }
    }
    TK_CHECK_EQ(vtor_tiny_get_auto(&tf_db, 0U, &t), VTOR_ERR_NOT_FOUND);
    memset(&t, 0, sizeof(t));
    TK_CHECK_EQ(vtor_tiny_insert_auto(&tf_db, &t), VTOR_ERR_FULL); /* never stuck on a taken key either */
}

static void test_rolled_back_transactions_leave_no_rows_and_no_counter_steps(void)
{
    vtor_parent_row_t r;
    TK_REQUIRE(tf_open_fresh(3));
    {
        step_t s[3];
        memset(s, 0, sizeof(s));
        s[0].kind = OP_PARENT;
        s[0].p = parent(0U, 10, "gone");
        s[1].kind = OP_PARENT;
        s[1].p = parent(50U, 11, "gone");
        s[2].kind = OP_FAIL;
        /* The callback's status comes back from the transaction call. VTOR_ERR_PARAM therefore
           shows that OP_FAIL was reached, since a wrong step status would have given
           VTOR_ERR_CORRUPT. */
        TK_CHECK_EQ(vtor_transaction_write(&tf_db, run_script, &(script_t){s, 3, 0U}), VTOR_ERR_PARAM);
    }
    /* Key 1 is what the automatic insert had been given and key 50 was explicit; both must be
       gone. */
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 1U, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 50U, &r), VTOR_ERR_NOT_FOUND);
    /* The automatic key of the rolled-back insert is handed out again. */
    r = parent(0U, 12, "kept");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK(parent_has(1U, 12));
    /* An insert_auto whose row fails a check commits nothing. */
    r = parent(0U, -6, "low");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_ERR_PARAM);
    r = parent(0U, 13, "next");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    /* The next key is 2, not 3: the refused row with level -6 used up no key. */
    TK_CHECK(parent_has(2U, 13));
}

static void test_range_bounds_are_exact(void)
{
    /* Bounds are inclusive, from -5 to 2^53. Above 2^53 doubles are two apart, so 2^53 + 1
       converted to double becomes 2^53 and would pass; the limit has to be compared as an integer. */
    struct
    {
        int64_t level;
        vtor_status_t expect;
    } levels[] = {
        {-6, VTOR_ERR_PARAM},
        {-5, VTOR_OK},
        {INT64_C(9007199254740992), VTOR_OK},
        {INT64_C(9007199254740993), VTOR_ERR_PARAM}, /* equal to the bound as a double */
        {INT64_MAX, VTOR_ERR_PARAM},
        {INT64_MIN, VTOR_ERR_PARAM},
    };
    /* Both ends, -40.0 and 85.5, are allowed and values just outside are not. NaN is accepted, as
       it is neither below the lower bound nor above the upper one, while infinity is above it. */
    struct
    {
        float temp;
        vtor_status_t expect;
    } temps[] = {
        {-40.0f, VTOR_OK},  {85.5f, VTOR_OK},           {-40.01f, VTOR_ERR_PARAM},
        {85.51f, VTOR_ERR_PARAM}, {(float)NAN, VTOR_OK}, {INFINITY, VTOR_ERR_PARAM},
    };
    size_t i;
    vtor_parent_row_t p;
    TK_REQUIRE(tf_open_fresh(4));
    for (i = 0U; i < sizeof(levels) / sizeof(levels[0]); i++)
    {
        /* Keys 100 to 105 differ, so a refusal comes from the level and not from a taken key. */
        p = parent((uint32_t)(100U + i), levels[i].level, "r");
        if (vtor_parent_insert_auto(&tf_db, &p) != levels[i].expect)
        {
            TK_FAIL("level case %u", (unsigned)i);
        }
    }
    /* The children below name owner 1. Without this row they would be refused with the same
       VTOR_ERR_PARAM for a missing parent, and the temperature cases would prove nothing. */
    p = parent(1U, 0, "owner");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &p), VTOR_OK);
    for (i = 0U; i < sizeof(temps) / sizeof(temps[0]); i++)
    {
        /* The parent reference is NULL here, so temp is the one thing that varies apart from the
           key. */
        vtor_child_row_t c = child((uint16_t)(10U + i), 1U, 0U, true, temps[i].temp);
        if (vtor_child_insert_auto(&tf_db, &c) != temps[i].expect)
        {
            TK_FAIL("temp case %u", (unsigned)i);
        }
    }
    /* A NULL float keeps being checked by its field, as documented. */
    {
        /* 200.0 lies above the 85.5 limit, so marking the field NULL without resetting its value
           still gets the row refused. */
        vtor_child_row_t c = child(30U, 1U, 0U, true, 200.0f);
        vtor_child_set_null_temp(&c);
        TK_CHECK_EQ(vtor_child_insert_auto(&tf_db, &c), VTOR_ERR_PARAM);
    }
    /* 64-bit unsigned, RANGE(9.5, ...): a fractional lower bound rounds up,
     * so 9 is refused and 10 is the lowest value; the type's top is allowed. */
    {
        vtor_delta_row_t d;
        memset(&d, 0, sizeof(d));
        d.key = 0;
        d.big = 9U;
        TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_ERR_PARAM);
        d.big = 10U;
        TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
        d.key = 1;
        d.big = UINT64_MAX;
        TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    }
    /* A range failure wins over a duplicate key. */
    p = parent(1U, -100, "dup");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &p), VTOR_ERR_PARAM);
}

/* A child has two references: the owner, which must exist, and parent_id, which is checked unless
   it is marked NULL. */
static void test_parent_rows_are_required_unless_null(void)
{
    vtor_parent_row_t p;
    vtor_child_row_t c;
    TK_REQUIRE(tf_open_fresh(5));
    c = child(1U, 77U, 0U, true, 1.0f);
    TK_CHECK_EQ(vtor_child_insert_auto(&tf_db, &c), VTOR_ERR_PARAM); /* no owner 77 */
    /* Parent inserted earlier in the same transaction is found. */
    {
        step_t s[3];
        memset(s, 0, sizeof(s));
        s[0].kind = OP_PARENT;
        s[0].p = parent(77U, 0, "owner");
        s[1].kind = OP_CHILD;
        s[1].c = child(1U, 77U, 12345U, true, 1.0f); /* NULL reference naming no row: fine */
        s[2].kind = OP_CHILD;
        s[2].c = child(2U, 77U, 12345U, false, 1.0f); /* the same, not NULL: refused */
        s[2].expect = VTOR_ERR_PARAM;
        /* The third step's refusal does not undo the first two, so owner 77 and child 1 are
           committed and child 2 is not. */
        TK_CHECK_EQ(write_script(s, 3), VTOR_OK);
    }
    /* Both references name row 77, now committed by an earlier transaction rather than pending in
       the same one. */
    c = child(3U, 77U, 77U, false, 2.0f);
    TK_CHECK_EQ(vtor_child_insert_auto(&tf_db, &c), VTOR_OK);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 3U, &c), VTOR_OK);
    TK_CHECK_EQ(c.parent_id, 77U);
    TK_CHECK(!vtor_child_is_null_parent_id(&c));
    TK_CHECK(c.flag);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 2U, &c), VTOR_ERR_NOT_FOUND);
    /* Child 1 was stored with 12345 in parent_id although no such row exists; the NULL mark must
       come back with it. */
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 1U, &c), VTOR_OK);
    TK_CHECK(vtor_child_is_null_parent_id(&c));
    (void)p;
}

/* For delta's signed key, 0 is stored as given and does not ask for an automatic key as it does
   for parent and tiny. */
static void test_signed_key_zero_is_an_ordinary_key(void)
{
    vtor_delta_row_t d;
    TK_REQUIRE(tf_open_fresh(6));
    memset(&d, 0, sizeof(d));
    d.big = 10U;
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    /* A second insert with key 0 must collide; had 0 meant an automatic key, it would have found a
       free one. */
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_ERR_DUPLICATE);
    /* The lowest 16-bit value, to show that the key encoding keeps the sign end of the range apart
       from 0. */
    d.key = -32768;
    d.big = 11U;
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, 0, &d), VTOR_OK);
    TK_CHECK_EQ(d.big, 10U);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, -32768, &d), VTOR_OK);
    TK_CHECK_EQ(d.big, 11U);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, 1, &d), VTOR_ERR_NOT_FOUND);
}

/* Padding bytes of the caller's row never reach the medium. */
static vtor_status_t read_stored_delta(vtor_txn_t *txn, void *user)
{
    uint8_t *out = (uint8_t *)user;
    int16_t key = 5;
    /* The tree is searched by encoded key, so the lookup must use the same encoding as the table's
       insert, not the plain value. */
    int16_t enc = VTOR_KEY_ENC_I16(key);
    uint32_t len = 0U;
    vtor_status_t rc = vtor_betree_lookup(txn, &txn->sb->table_roots[VTOR_TABLE_DELTA_ID], VTOR_TABLE_DELTA_REPLICAS,
                                          &enc, (uint32_t)sizeof(enc), out, (uint32_t)sizeof(vtor_delta_row_t), &len,
                                          VTOR_OWNER_TABLE_DELTA);
    /* A value of another length would leave part of the caller's buffer unset, and the byte
       comparison would then be meaningless. */
    if (rc == VTOR_OK && len != sizeof(vtor_delta_row_t))
    {
        return VTOR_ERR_CORRUPT;
    }
    return rc;
}

/* Fills a row with 0xA5, sets its named members, and compares the raw stored bytes with a row
   built on zeroes. A gap copied from the caller would show up as 0xA5. */
static void test_padding_is_stored_as_zero(void)
{
    vtor_delta_row_t d;
    vtor_delta_row_t clean;
    uint8_t stored[sizeof(vtor_delta_row_t)];
    TK_REQUIRE(tf_open_fresh(7));
    memset(&d, 0xA5, sizeof(d));
    d.key = 5;
    d.big = 1000U;
    d.pad = 3U;
    memset(&clean, 0, sizeof(clean));
    clean.key = 5;
    clean.big = 1000U;
    clean.pad = 3U;
    /* The null bits are data, not padding, and still hold the 0xA5 fill, so the expected row has
       to carry them too. */
    memcpy(clean._null_bits, d._null_bits, sizeof(clean._null_bits));
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_read(&tf_db, read_stored_delta, stored), VTOR_OK);
    TK_CHECK_MEM(stored, &clean, sizeof(clean));
}

/* Stored values that are no row of theirs: reported and never returned. */
typedef struct
{
    /* The key to store under; it need not match the id inside val, which is how a misfiled row is
       made. */
    uint32_t key;
    const void *val;
    uint32_t len;
} raw_put_t;

/* Writes the bytes straight into the parent tree, past the table insert and its range, key and
   length checks. It must run inside a write transaction. */
static vtor_status_t put_raw_parent(vtor_txn_t *txn, void *user)
{
    const raw_put_t *p = (const raw_put_t *)user;
    uint32_t enc = VTOR_KEY_ENC_U32(p->key);
    vtor_db_t *db = txn->db;
    return vtor_betree_insert_msg(txn, &db->superblock.table_roots[VTOR_TABLE_PARENT_ID], VTOR_MSG_INSERT, &enc,
                                  (uint32_t)sizeof(enc), p->val, p->len,
                                  &db->superblock.table_roots[VTOR_TABLE_PARENT_ID], VTOR_TABLE_PARENT_REPLICAS,
                                  VTOR_OWNER_TABLE_PARENT);
}

/* As put_raw_parent, for the blob tree with its own root, replica count and owner. */
static vtor_status_t put_raw_blob(vtor_txn_t *txn, void *user)
{
    const raw_put_t *p = (const raw_put_t *)user;
    uint32_t enc = VTOR_KEY_ENC_U32(p->key);
    vtor_db_t *db = txn->db;
    return vtor_betree_insert_msg(txn, &db->superblock.table_roots[VTOR_TABLE_BLOB_ID], VTOR_MSG_INSERT, &enc,
                                  (uint32_t)sizeof(enc), p->val, p->len,
                                  &db->superblock.table_roots[VTOR_TABLE_BLOB_ID], VTOR_TABLE_BLOB_REPLICAS,
                                  VTOR_OWNER_TABLE_BLOB);
}

/* Plants three bad values under keys 5, 8 and 9, then reads them back. Each read must look like an
   absent row to the caller and add exactly one data-loss report. */
static void test_damaged_stored_rows_are_reported_not_returned(void)
{
    vtor_parent_row_t r = parent(6U, 1, "six");
    vtor_parent_row_t big[2];
    raw_put_t put;
    TK_REQUIRE(tf_open_fresh(8));
    /* Key 5 holds the row of key 6. */
    put.key = 5U;
    put.val = &r;
    put.len = (uint32_t)sizeof(r);
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    /* Key 8 holds a value that ends inside the key member. */
    put.key = 8U;
    /* Three of the id's four bytes are there, so the stored key cannot be compared with the one
       asked for. */
    put.len = (uint32_t)offsetof(vtor_parent_row_t, id) + 3U;
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    /* Key 9 holds a value longer than a row. */
    memset(big, 0, sizeof(big));
    /* The first half is a proper row for key 9, so length is the one thing wrong with this value. */
    big[0] = parent(9U, 1, "nine");
    put.key = 9U;
    put.val = big;
    put.len = (uint32_t)sizeof(big);
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    /* Cleared after the raw writes so that the counts below belong to the reads. */
    tf_data_loss = 0U;
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 5U, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 1U);
    TK_CHECK_EQ(tf_last_table, VTOR_TABLE_PARENT_ID);
    /* A row with id 6 does exist, but under key 5; the search goes by tree key and finds nothing
       at 6. */
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 6U, &r), VTOR_ERR_NOT_FOUND); /* absent, no report */
    TK_CHECK_EQ(tf_data_loss, 1U);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 8U, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 2U);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 9U, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 3U);
    /* The damaged entry still occupies its key. */
    r = parent(5U, 1, "five");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_ERR_DUPLICATE);
}

/* What a get leaves in the caller's row, whatever the row held before: the
 * stored row; the members a shorter stored value does not reach zero; a zero
 * row where the key holds no row. */
static void test_a_get_leaves_the_stored_row_or_a_zero_row(void)
{
    vtor_parent_row_t full = parent(6U, 7, "six");
    vtor_parent_row_t shorter = parent(7U, 8, "seven");
    /* Ends right after the id, the shortest length that still lets the key be verified; one byte
       less is the damaged case of the test before. */
    const uint32_t cut = (uint32_t)(offsetof(vtor_parent_row_t, id) + sizeof(uint32_t));
    vtor_parent_row_t cut_row;
    vtor_parent_row_t none;
    raw_put_t put;
    TK_REQUIRE(tf_open_fresh(9));
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &full), VTOR_OK);
    put.key = 7U;
    put.val = &shorter;
    put.len = cut;
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    memset(&cut_row, 0, sizeof(cut_row));
    /* The expected result for key 7: the stored prefix, then zeroes from the memset above. */
    memcpy(&cut_row, &shorter, cut);
    memset(&none, 0, sizeof(none));
    tf_data_loss = 0U;
    const struct
    {
        /* Rows 6 and 7 are stored; 5 and 8 lie on either side of them, so absence is tried below
           and above the stored keys. */
        uint32_t key;
        vtor_status_t status;
        const vtor_parent_row_t *want;
    } cases[] = {
        {6U, VTOR_OK, &full},
        {7U, VTOR_OK, &cut_row},
        {5U, VTOR_ERR_NOT_FOUND, &none},
        {8U, VTOR_ERR_NOT_FOUND, &none},
    };
    for (size_t i = 0U; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        vtor_parent_row_t got;
        /* A non-zero fill makes any byte that the get leaves untouched visible in the comparison,
           which covers the whole struct. */
        memset(&got, 0xA5, sizeof(got));
        TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, cases[i].key, &got), cases[i].status);
        TK_CHECK_MEM(&got, cases[i].want, sizeof(got));
    }
    TK_CHECK_EQ(tf_data_loss, 0U); /* a shorter row is no damage */
}

/* ---- Write fallback ------------------------------------------------------------ */

static void test_a_write_without_an_open_writer_runs_in_its_own_transaction(void)
{
    /* A handle made by hand with just db and sb set, while no transaction is open on the database. */
    vtor_txn_t outside;
    vtor_parent_row_t r = parent(21U, 5, "fallback");
    TK_REQUIRE(tf_open_fresh(9));
    outside.db = &tf_db;
    outside.sb = NULL;
    TK_CHECK_EQ(vtor_parent_insert(&outside, &r), VTOR_OK);
    TK_CHECK(parent_has(21U, 5)); /* committed before the call returned */
    r.level = 6;
    /* The level now differs from the stored one, so the following check can tell a refusal from an
       overwrite. */
    TK_CHECK_EQ(vtor_parent_insert(&outside, &r), VTOR_ERR_DUPLICATE);
    TK_CHECK(parent_has(21U, 5));
    /* A missing transaction, database, row or output pointer is answered with VTOR_ERR_PARAM in
       both forms of the calls. */
    TK_CHECK_EQ(vtor_parent_insert(NULL, &r), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_insert(&outside, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_get(&outside, 21U, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_insert_auto(NULL, &r), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 21U, NULL), VTOR_ERR_PARAM);
}

/* A write given a read transaction never writes into it. */
static vtor_status_t insert_with_read_txn(vtor_txn_t *txn, void *user)
{
    /* The insert's status leaves through user and the callback returns VTOR_OK, so the read
       transaction's own result stays separate from it. */
    vtor_parent_row_t r = parent(31U, 1, "reader");
    *(vtor_status_t *)user = vtor_parent_insert(txn, &r);
    return VTOR_OK;
}

static void test_a_read_transaction_never_becomes_a_writer(void)
{
    vtor_status_t inner = VTOR_OK;
    vtor_parent_row_t r;
    TK_REQUIRE(tf_open_fresh(10));
    TK_CHECK_EQ(vtor_transaction_read(&tf_db, insert_with_read_txn, &inner), VTOR_OK);
    /* Either a write transaction of its own (then committed) or a refusal. */
    if (inner == VTOR_OK)
    {
        TK_CHECK(parent_has(31U, 1));
    }
    else
    {
        TK_CHECK(inner == VTOR_ERR_PARAM || inner == VTOR_ERR_BUSY);
        /* A refused insert must also leave nothing behind. */
        TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 31U, &r), VTOR_ERR_NOT_FOUND);
    }
}

/* A write given another thread's write transaction waits for a transaction
 * of its own instead of writing into that one. */
#if (VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD) && !defined(TABLES_ON_TREE_HARNESS)
#include <pthread.h>
#include <time.h>

static vtor_txn_t other_txn; /* a copy of the writer's transaction: it outlives it */
/* Written by the other thread, so it may be read only after pthread_join. */
static vtor_status_t other_rc;
static vtor_status_t seen_in_writer;

static void *other_thread(void *arg)
{
    vtor_parent_row_t r = parent(61U, 2, "other");
    (void)arg;
    other_rc = vtor_parent_insert(&other_txn, &r);
    return NULL;
}

/* Keeps its write transaction open while a second thread tries to insert through a copy of it,
   then looks for that thread's row from inside. */
static vtor_status_t writer_with_a_visitor(vtor_txn_t *txn, void *user)
{
    pthread_t *t = (pthread_t *)user;
    struct timespec pause = {0, 50 * 1000 * 1000};
    vtor_parent_row_t r = parent(60U, 1, "writer");
    vtor_parent_row_t got;
    /* Copied before the thread is created, so the thread finds it filled in. */
    other_txn = *txn;
    if (pthread_create(t, NULL, other_thread, NULL) != 0)
    {
        return VTOR_ERR_IO;
    }
    /* 50 ms for the other thread to reach its insert while this transaction is still open. */
    nanosleep(&pause, NULL);
    /* If the insert had gone into this transaction, row 61 would be visible here. */
    seen_in_writer = vtor_parent_get(txn, 61U, &got);
    return vtor_parent_insert(txn, &r);
}

static void test_another_threads_write_transaction_is_never_shared(void)
{
    pthread_t t;
    TK_REQUIRE(tf_open_fresh(13));
    /* Starts as an error so that a thread that never stored its result cannot pass for a success. */
    other_rc = VTOR_ERR_CORRUPT;
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, writer_with_a_visitor, &t), VTOR_OK);
    /* The other insert can finish only after the writer has ended, so the join has to come before
       other_rc and row 61 are checked. */
    TK_REQUIRE(pthread_join(t, NULL) == 0);
    TK_CHECK_EQ(seen_in_writer, VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(other_rc, VTOR_OK);
    TK_CHECK(parent_has(60U, 1));
    TK_CHECK(parent_has(61U, 2));
}
/* The trailing comma belongs to the macro: THREAD_CASES stands in the TK_MAIN list without one, so
   the empty variant leaves no stray comma. */
#define THREAD_CASES TK_CASE(test_another_threads_write_transaction_is_never_shared),
#else
#define THREAD_CASES
#endif

/* ---- Rows longer than a block --------------------------------------------------- */

static vtor_wide_row_t wide_rows[3];

static void test_rows_longer_than_a_block_round_trip_and_survive_a_restart(void)
{
    vtor_wide_row_t got;
    uint32_t i;
    uint32_t j;
    TK_REQUIRE(tf_open_fresh(11));
    for (i = 0U; i < 3U; i++)
    {
        /* Zeroes the padding too, as the rows are later compared byte for byte. */
        memset(&wide_rows[i], 0, sizeof(wide_rows[i]));
        for (j = 0U; j < sizeof(wide_rows[i].payload); j++)
        {
            /* Row 0 starts a, h, o and row 1 starts b, i, p, so rows swapped with each other or
               pieces shifted by less than 26 bytes do not match. */
            wide_rows[i].payload[j] = (char)('a' + (j * 7U + i) % 26U);
        }
        wide_rows[i].id = 0U;
        TK_CHECK_EQ(vtor_wide_insert_auto(&tf_db, &wide_rows[i]), VTOR_OK);
        /* The insert needed 0 to ask for a key; now the expected key is filled in so that the row
           equals what a get returns. */
        wide_rows[i].id = i + 1U;
    }
    for (i = 0U; i < 3U; i++)
    {
        TK_CHECK_EQ(vtor_wide_get_auto(&tf_db, i + 1U, &got), VTOR_OK);
        TK_CHECK_MEM(&got, &wide_rows[i], sizeof(got));
    }
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    for (i = 0U; i < 3U; i++)
    {
        TK_CHECK_EQ(vtor_wide_get_auto(&tf_db, i + 1U, &got), VTOR_OK);
        TK_CHECK_MEM(&got, &wide_rows[i], sizeof(got));
    }
    /* tf_reopen clears the counter, so this covers the reads after the restart. */
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* Packed rows, short and longer than a block, and a damaged packed row. */
static vtor_blob_row_t blob_in[3];
static vtor_blob_row_t blob_out;

static void test_packed_rows_round_trip_short_and_out_of_line(void)
{
    /* Empty, short and full-length data; 5000 is the most the column takes, as the 5001 case below
       is refused. */
    static const uint32_t lens[3] = {0U, 17U, 5000U};
    uint32_t i;
    uint32_t j;
    raw_put_t put;
    uint8_t bad[64];
    uint64_t too_long = 5001U;
    TK_REQUIRE(tf_open_fresh(14));
    for (i = 0U; i < 3U; i++)
    {
        memset(&blob_in[i], 0, sizeof(blob_in[i]));
        blob_in[i].id = 0U;
        /* A different tag per row: in the packed layout it follows the data, so a wrong data
           length would also misplace it. */
        blob_in[i].tag = (uint16_t)(100U + i);
        blob_in[i].data_len = lens[i];
        for (j = 0U; j < lens[i]; j++)
        {
            blob_in[i].data[j] = (uint8_t)(j * 13U + i);
        }
        TK_CHECK_EQ(vtor_blob_insert_auto(&tf_db, &blob_in[i]), VTOR_OK);
        blob_in[i].id = i + 1U;
    }
    /* The first pass reads before any restart and the second after one. */
    for (j = 0U; j < 2U; j++)
    {
        for (i = 0U; i < 3U; i++)
        {
            TK_CHECK_EQ(vtor_blob_get_auto(&tf_db, i + 1U, &blob_out), VTOR_OK);
            TK_CHECK_MEM(&blob_out, &blob_in[i], sizeof(blob_out));
        }
        TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    }
    /* A stored length beyond the column's is damage, not a row. */
    {
        /* null bits, key, length, no data, tag: the packed layout */
        uint32_t key = 9U;
        memset(bad, 0, sizeof(bad));
        memcpy(bad + 1U, &key, sizeof(key));
        /* The length field is 8 bytes at offset 5, behind one byte of null bits and the 4-byte
           key. */
        memcpy(bad + 5U, &too_long, sizeof(too_long));
        put.key = 9U;
        put.val = bad;
        /* 15 bytes in all, the size of a packed row with no data, while its length field claims
           5001. */
        put.len = 1U + 4U + 8U + 2U;
    }
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_blob, &put), VTOR_OK);
    tf_data_loss = 0U;
    TK_CHECK_EQ(vtor_blob_get_auto(&tf_db, 9U, &blob_out), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 1U);
}

/* Forty automatic inserts, each committed on its own, give keys 1 to 40 with levels 0 to 39. After
   the restart they must all read back and the next automatic key must be 41. */
static void test_committed_rows_and_the_counter_survive_a_restart(void)
{
    vtor_parent_row_t r;
    uint32_t i;
    TK_REQUIRE(tf_open_fresh(12));
    for (i = 0U; i < 40U; i++)
    {
        r = parent(0U, (int64_t)i, "n");
        TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    }
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    for (i = 0U; i < 40U; i++)
    {
        if (!parent_has(i + 1U, (int64_t)i))
        {
            TK_FAIL("row %u", (unsigned)(i + 1U));
            break;
        }
    }
    r = parent(0U, 99, "after");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK(parent_has(41U, 99));
}

TK_MAIN(TK_CASE(test_explicit_keys_round_trip_and_refuse_duplicates),
        TK_CASE(test_automatic_keys_skip_taken_keys_and_stop_at_the_type_limit),
        TK_CASE(test_rolled_back_transactions_leave_no_rows_and_no_counter_steps),
        TK_CASE(test_range_bounds_are_exact), TK_CASE(test_parent_rows_are_required_unless_null),
        TK_CASE(test_signed_key_zero_is_an_ordinary_key), TK_CASE(test_padding_is_stored_as_zero),
        TK_CASE(test_damaged_stored_rows_are_reported_not_returned),
        TK_CASE(test_a_get_leaves_the_stored_row_or_a_zero_row),
        TK_CASE(test_a_write_without_an_open_writer_runs_in_its_own_transaction),
        TK_CASE(test_a_read_transaction_never_becomes_a_writer), THREAD_CASES
        TK_CASE(test_rows_longer_than_a_block_round_trip_and_survive_a_restart),
        TK_CASE(test_packed_rows_round_trip_short_and_out_of_line),
        TK_CASE(test_committed_rows_and_the_counter_survive_a_restart))
