/* Update, delete and upsert through the generated table API on the simulated
 * device: their checks and statuses, the one-call forms, damaged stored rows,
 * values kept out of line giving their blocks back when replaced or deleted,
 * the allocation reserve, and the repair's delete by stored key. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "tables_rows.h"
#include "vtor.h"
#include "vtor_internal.h"

/* Reads the row back in a call of its own, so it sees committed data. A NULL name asks for the
   null flag, not for an empty string. The comparison is bounded because parent() may fill the name
   without a terminator. */
static bool parent_is(uint32_t id, int64_t level, const char *name)
{
    vtor_parent_row_t r;
    if (vtor_parent_get_auto(&tf_db, id, &r) != VTOR_OK || r.level != level)
    {
        return false;
    }
    return name == NULL ? vtor_parent_is_null_name(&r) != 0U
                        : !vtor_parent_is_null_name(&r) && strncmp(r.name, name, sizeof(r.name)) == 0;
}

/* ---- One write per transaction, from a table of cases ------------------------- */

typedef enum
{
    W_UPDATE,
    W_UPSERT,
    W_DELETE
} wop_t;

/* is_child selects which of the two rows counts; the other stays zeroed. A delete uses just the
   key of that row. */
typedef struct
{
    const char *what;
    wop_t op;
    bool is_child;
    vtor_parent_row_t p;
    vtor_child_row_t c;
    vtor_status_t expect;
} wcase_t;

typedef struct
{
    const wcase_t *c;
    /* The status of the write itself, kept so that the test can tell it from what the transaction
       returned. */
    vtor_status_t got;
    bool reserve_after; /* db->using_reserve once the write returned */
} wrun_t;

static wcase_t pc(const char *what, wop_t op, vtor_parent_row_t p, vtor_status_t expect)
{
    wcase_t c;
    memset(&c, 0, sizeof(c));
    c.what = what;
    c.op = op;
    c.p = p;
    c.expect = expect;
    return c;
}

static wcase_t cc(const char *what, wop_t op, vtor_child_row_t ch, vtor_status_t expect)
{
    wcase_t c;
    memset(&c, 0, sizeof(c));
    c.what = what;
    c.op = op;
    c.is_child = true;
    c.c = ch;
    c.expect = expect;
    return c;
}

/* Passes the status of the write on as the result of the transaction, so a refused write also
   rolls back and the two statuses must agree. */
static vtor_status_t run_one(vtor_txn_t *txn, void *user)
{
    wrun_t *r = (wrun_t *)user;
    const wcase_t *c = r->c;
    switch (c->op)
    {
    case W_UPDATE:
        r->got = c->is_child ? vtor_child_update(txn, &c->c) : vtor_parent_update(txn, &c->p);
        break;
    case W_UPSERT:
        r->got = c->is_child ? vtor_child_upsert(txn, &c->c) : vtor_parent_upsert(txn, &c->p);
        break;
    case W_DELETE:
        r->got = c->is_child ? vtor_child_delete(txn, c->c.id) : vtor_parent_delete(txn, c->p.id);
        break;
    }
    /* Read while the transaction is still open, so it shows whether the write itself switched the
       reserve off again. */
    r->reserve_after = txn->db->using_reserve;
    return r->got;
}

/* The cases run in order, each in its own transaction, and later ones use the rows left by earlier
   ones: key 5 is inserted by one upsert, replaced by the next and removed by the last delete. */
static void test_updates_deletes_and_upserts_check_like_inserts(void)
{
    vtor_parent_row_t p;
    vtor_child_row_t c;
    /* Exactly as many entries as there are cases below, so a new case needs a larger array. */
    wcase_t cases[14];
    size_t n = 0U;
    size_t i;
    TK_REQUIRE(tf_open_fresh(31));
    p = parent(1U, 3, "one");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &p), VTOR_OK);
    c = child(10U, 1U, 0U, true, 20.0f);
    TK_CHECK_EQ(vtor_child_insert_auto(&tf_db, &c), VTOR_OK);

    memset(cases, 0, sizeof(cases));
    cases[n++] = pc("update replaces every column", W_UPDATE, parent(1U, 4, NULL), VTOR_OK);
    cases[n++] = pc("update of an absent key", W_UPDATE, parent(2U, 4, "two"), VTOR_ERR_NOT_FOUND);
    /* Key 2 is absent and -6 is out of range, so both errors apply. VTOR_ERR_PARAM shows which
       test comes first. */
    cases[n++] = pc("RANGE is tested before the row is looked for", W_UPDATE, parent(2U, -6, "x"), VTOR_ERR_PARAM);
    /* This is 2^53 + 1, which a double cannot hold and would round to 2^53. The level is an
       int64_t, so the check must not lose that last unit. */
    cases[n++] = pc("RANGE on an existing row", W_UPDATE, parent(1U, 9007199254740993LL, "x"), VTOR_ERR_PARAM);
    /* Child 10 exists and its owner 77 does not, so the refusal comes from the reference and not
       from the key. */
    cases[n++] = cc("update to a missing parent", W_UPDATE, child(10U, 77U, 0U, true, 1.0f), VTOR_ERR_PARAM);
    /* The update accepts a temp of -40, while the upsert below refuses 85.6. */
    cases[n++] = cc("update of a child", W_UPDATE, child(10U, 1U, 0U, true, -40.0f), VTOR_OK);
    cases[n++] = pc("upsert of a new key inserts", W_UPSERT, parent(5U, 5, "five"), VTOR_OK);
    cases[n++] = pc("upsert of a stored key replaces", W_UPSERT, parent(5U, 6, NULL), VTOR_OK);
    /* An insert takes key 0 as a request for an automatic key, whereas an upsert stores it like
       any other key. */
    cases[n++] = pc("upsert of key 0 stores key 0", W_UPSERT, parent(0U, 0, "zero"), VTOR_OK);
    cases[n++] = cc("upsert outside a RANGE", W_UPSERT, child(11U, 1U, 0U, true, 85.6f), VTOR_ERR_PARAM);
    cases[n++] = cc("upsert to a missing parent", W_UPSERT, child(11U, 3U, 0U, true, 1.0f), VTOR_ERR_PARAM);
    cases[n++] = pc("delete of an absent key", W_DELETE, parent(3U, 0, NULL), VTOR_ERR_NOT_FOUND);
    cases[n++] = cc("delete of a child", W_DELETE, child(10U, 1U, 0U, true, 0.0f), VTOR_OK);
    /* Parent 5 has no child, as child 10 belonged to parent 1, so no reference plays a part in
       this delete. */
    cases[n++] = pc("delete of a parent", W_DELETE, parent(5U, 0, NULL), VTOR_OK);
    for (i = 0U; i < n; i++)
    {
        /* reserve_after starts as true, so a transaction that fails before it reaches run_one is
           reported as well. */
        wrun_t r = {&cases[i], VTOR_OK, true};
        vtor_status_t st = vtor_transaction_write(&tf_db, run_one, &r);
        if (r.got != cases[i].expect || st != r.got || r.reserve_after)
        {
            TK_FAIL("%s: status %d (transaction %d), expected %d; reserve %s", cases[i].what, (int)r.got, (int)st,
                    (int)cases[i].expect, r.reserve_after ? "left on" : "off");
        }
    }
    /* Parent 1 shows the first update and not the refused one to 9007199254740993, which would
       also have changed its name. */
    TK_CHECK(parent_is(1U, 4, NULL));
    TK_CHECK(parent_is(0U, 0, "zero"));
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 5U, &p), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 2U, &p), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 10U, &c), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 11U, &c), VTOR_ERR_NOT_FOUND);
    /* Upsert took key 0 as it was and left the automatic key alone. */
    p = parent(0U, 7, "auto");
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &p), VTOR_OK);
    /* Keys 0 and 1 are stored at this point and key 5 has come and gone. The row gets key 2; had
       the upsert of key 5 moved the counter, it would get 6. */
    TK_CHECK(parent_is(2U, 7, "auto"));
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* ---- The one-call forms and the write fallback --------------------------------- */

static vtor_status_t nested_delete_auto(vtor_txn_t *txn, void *user)
{
    (void)txn;
    /* Leaves the open transaction aside on purpose and starts a one-call write on the same
       database from within it. */
    return vtor_parent_delete_auto(&tf_db, *(const uint32_t *)user);
}

/* Fails after a successful update, so there is a change to roll back. An update that fails itself
   gives VTOR_ERR_CORRUPT, which the caller does not expect, so the two cases cannot be mixed up. */
static vtor_status_t update_then_fail(vtor_txn_t *txn, void *user)
{
    vtor_status_t st = vtor_parent_update(txn, (const vtor_parent_row_t *)user);
    return st == VTOR_OK ? VTOR_ERR_CONSTRAINT : VTOR_ERR_CORRUPT;
}

/* Follows the row with key 4 through each form of the calls and reads it back after each group, so
   a refused or rolled-back write that left a trace would show in the level. */
static void test_one_call_forms_commit_or_leave_nothing(void)
{
    vtor_parent_row_t p = parent(4U, 1, "four");
    uint32_t key = 4U;
    TK_REQUIRE(tf_open_fresh(32));
    TK_CHECK_EQ(vtor_parent_upsert_auto(&tf_db, &p), VTOR_OK);
    p.level = 2;
    TK_CHECK_EQ(vtor_parent_update_auto(&tf_db, &p), VTOR_OK);
    TK_CHECK(parent_is(4U, 2, "four"));
    /* A level of -9 is out of range, so both calls must refuse it and the stored level stays 2. */
    p.level = -9;
    TK_CHECK_EQ(vtor_parent_update_auto(&tf_db, &p), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_upsert_auto(&tf_db, &p), VTOR_ERR_PARAM);
    TK_CHECK(parent_is(4U, 2, "four"));
    /* A rolled-back update leaves the row as it was. */
    p.level = 3;
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, update_then_fail, &p), VTOR_ERR_CONSTRAINT);
    TK_CHECK(parent_is(4U, 2, "four"));
    {
        /* No writer is open: each call runs in a write transaction of its own. */
        vtor_txn_t outside;
        /* A transaction handle with a database but no superblock tells the write functions that no
           writer is open. */
        outside.db = &tf_db;
        outside.sb = NULL;
        TK_CHECK_EQ(vtor_parent_update(&outside, &p), VTOR_OK);
        TK_CHECK(parent_is(4U, 3, "four"));
        p.id = 8U;
        TK_CHECK_EQ(vtor_parent_upsert(&outside, &p), VTOR_OK);
        TK_CHECK(parent_is(8U, 3, "four"));
        TK_CHECK_EQ(vtor_parent_delete(&outside, 8U), VTOR_OK);
        /* The second delete finds nothing, which shows that the first one was committed by its own
           call. */
        TK_CHECK_EQ(vtor_parent_delete(&outside, 8U), VTOR_ERR_NOT_FOUND);
        p.id = 4U;
    }
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX || VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
    /* A one-call write from inside a write transaction is refused. */
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, nested_delete_auto, &key), VTOR_ERR_PARAM);
    TK_CHECK(parent_is(4U, 3, "four"));
#else
    (void)nested_delete_auto;
#endif
    /* A missing database, row or transaction is answered with a status and must not be
       dereferenced. */
    TK_CHECK_EQ(vtor_parent_update_auto(NULL, &p), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_upsert_auto(&tf_db, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_update(NULL, &p), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_delete(NULL, 4U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_delete_auto(NULL, 4U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_parent_delete_auto(&tf_db, key), VTOR_OK);
    TK_CHECK_EQ(vtor_parent_delete_auto(&tf_db, key), VTOR_ERR_NOT_FOUND);
    /* The restart reads the state back from the device, so the delete has to have reached it and
       not just the memory. */
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 4U, &p), VTOR_ERR_NOT_FOUND);
}

/* ---- Damaged stored rows ----------------------------------------------------------- */

typedef struct
{
    uint32_t key;
    /* The bytes are stored as they are, without the checks of an insert. The pointer is followed
       when the transaction runs, so the row it points to must hold the wanted content at that
       moment. */
    const void *val;
    uint32_t len;
} raw_put_t;

/* Writes straight into the tree of the parent table, below the generated insert, since that would
   not store a row under a foreign key. The key is encoded as the generated functions do it, so
   that they find the entry. */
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

static void test_damaged_rows_are_never_taken_for_rows(void)
{
    vtor_parent_row_t r = parent(6U, 1, "six");
    /* The key is 5 while the row behind the pointer carries id 6, and this mismatch is the damage. */
    raw_put_t put = {5U, &r, (uint32_t)sizeof(r)};
    uint32_t enc = VTOR_KEY_ENC_U32(5U);
    TK_REQUIRE(tf_open_fresh(33));
    /* Key 5 holds the row of key 6. */
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    r = parent(5U, 2, "five");
    /* The entry is found but its row names another key, so the update treats key 5 as absent and
       raises the loss count by one. The delete below does the same. */
    TK_CHECK_EQ(vtor_parent_update_auto(&tf_db, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 1U);
    TK_CHECK_EQ(vtor_parent_delete_auto(&tf_db, 5U), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 2U);
    TK_CHECK_EQ(tf_last_table, (vtor_table_id_t)VTOR_TABLE_PARENT_ID);
    /* The repair removes it by its stored key, which the delete cannot. */
    TK_CHECK_EQ(vtor_repair_delete_row_(&tf_db, (vtor_table_id_t)VTOR_TABLE_PARENT_ID, (const uint8_t *)&enc,
                                        (uint8_t)sizeof(enc)),
                VTOR_OK);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 5U, &r), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 2U);
    /* An upsert replaces a damaged row, reporting it. */
    r = parent(6U, 1, "six");
    /* The repair has removed the damaged entry, so it is put back for the upsert. r had to be
       filled with row 6 again before this, because put still points to it. */
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_raw_parent, &put), VTOR_OK);
    r = parent(5U, 3, "new");
    TK_CHECK_EQ(vtor_parent_upsert_auto(&tf_db, &r), VTOR_OK);
    TK_CHECK_EQ(tf_data_loss, 3U);
    TK_CHECK(parent_is(5U, 3, "new"));
}

/* ---- The repair's delete by stored key ------------------------------------------------- */

static void test_repair_delete_takes_the_stored_key_bytes(void)
{
    vtor_delta_row_t d;
    vtor_parent_row_t p = parent(1U, 0, "p");
    vtor_child_row_t c;
    /* -5 is FF FB as a 16-bit number, and flipping the top bit gives 7F FB. In the same way 5
       becomes 80 05, so comparing the bytes sorts negative keys before positive ones. */
    const uint8_t minus5[2] = {0x7FU, 0xFBU}; /* INT16 -5: big-endian, sign bit flipped */
    const uint8_t k258[2] = {0x01U, 0x02U};   /* UINT16 258 */
    uint16_t enc258 = VTOR_KEY_ENC_U16(258U);
    int16_t enc_m5 = VTOR_KEY_ENC_I16(-5);
    uint16_t k;
    TK_REQUIRE(tf_open_fresh(34));
    /* Ties the byte arrays to the encoding macros. If the stored form ever changed, the test would
       stop here instead of failing later on keys that are not found. */
    TK_REQUIRE(memcmp(&enc_m5, minus5, 2U) == 0 && memcmp(&enc258, k258, 2U) == 0);
    memset(&d, 0, sizeof(d));
    d.big = 10U;
    d.key = -5;
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    d.key = 5;
    TK_CHECK_EQ(vtor_delta_insert_auto(&tf_db, &d), VTOR_OK);
    TK_CHECK_EQ(vtor_parent_insert_auto(&tf_db, &p), VTOR_OK);
    /* 258 is 01 02, and its neighbours 01 01 and 01 03 differ in the last byte alone, so a delete
       that compared the key loosely would take one of them too. */
    for (k = 257U; k <= 259U; k++)
    {
        c = child(k, 1U, 0U, true, 1.0f);
        TK_CHECK_EQ(vtor_child_insert_auto(&tf_db, &c), VTOR_OK);
    }

    /* The length has to be tested before the bytes are read, because minus5 holds two bytes and
       not four. The get after these calls shows that the refusals left the row in place. */
    TK_CHECK_EQ(vtor_delta_repair_delete_by_key_(&tf_db, minus5, 4U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_delta_repair_delete_by_key_(&tf_db, NULL, 2U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_delta_repair_delete_by_key_(NULL, minus5, 2U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, -5, &d), VTOR_OK);
    TK_CHECK_EQ(vtor_repair_delete_row_(&tf_db, (vtor_table_id_t)VTOR_TABLE_DELTA_ID, minus5, 2U), VTOR_OK);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, -5, &d), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, 5, &d), VTOR_OK);
    TK_CHECK_EQ(vtor_repair_delete_row_(&tf_db, (vtor_table_id_t)VTOR_TABLE_CHILD_ID, k258, 2U), VTOR_OK);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 258U, &c), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 257U, &c), VTOR_OK);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 259U, &c), VTOR_OK);
    /* The same key again, this time through the function of the table itself: a key that is gone
       gives VTOR_ERR_NOT_FOUND. */
    TK_CHECK_EQ(vtor_child_repair_delete_by_key_(&tf_db, k258, 2U), VTOR_ERR_NOT_FOUND);
    /* The key width is the table's own. */
    TK_CHECK_EQ(vtor_repair_delete_row_(&tf_db, (vtor_table_id_t)VTOR_TABLE_TINY_ID, k258, 2U), VTOR_ERR_PARAM);
    /* The parent key is a 32-bit number, so its stored form has four bytes and a two-byte key
       cannot name a row. */
    TK_CHECK_EQ(vtor_repair_delete_row_(&tf_db, (vtor_table_id_t)VTOR_TABLE_PARENT_ID, k258, 2U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    TK_CHECK_EQ(vtor_delta_get_auto(&tf_db, -5, &d), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_child_get_auto(&tf_db, 258U, &c), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(vtor_parent_get_auto(&tf_db, 1U, &p), VTOR_OK);
}

/* ---- Values kept out of line ---------------------------------------------------------------- */

static vtor_wide_row_t wide;
static vtor_blob_row_t blob;
static vtor_blob_row_t blob_got;
/* Keeps the final content of row 1, because filling row 2 overwrites blob before the check after
   the restart. */
static vtor_blob_row_t blob_last;

static void fill_wide(uint32_t id, uint32_t round)
{
    uint32_t j;
    memset(&wide, 0, sizeof(wide));
    wide.id = id;
    for (j = 0U; j < sizeof(wide.payload); j++)
    {
        /* Shifts every letter by one from round to round, so a payload left over from the round
           before would differ. Byte 0 is 'a' in round 0 and 'b' in round 1. */
        wide.payload[j] = (char)('a' + (j * 7U + round) % 26U);
    }
}

/* len must not exceed the data array. The rest of the row is zeroed, so that two rows can be
   compared as whole blocks of memory. */
static void fill_blob(uint32_t id, uint32_t round, uint32_t len)
{
    uint32_t j;
    memset(&blob, 0, sizeof(blob));
    blob.id = id;
    blob.tag = (uint16_t)round;
    blob.data_len = len;
    for (j = 0U; j < len; j++)
    {
        blob.data[j] = (uint8_t)(j * 13U + round);
    }
}

static vtor_status_t commit_nothing(vtor_txn_t *txn, void *user)
{
    (void)txn;
    (void)user;
    return VTOR_OK;
}

/* Copies taken before the restart, since reopening rebuilds the map inside tf_db. */
static uint32_t in_use_before[VTOR_ARRAY_LEN(tf_db.in_use_bitmap)];
static uint32_t in_use_after[VTOR_ARRAY_LEN(tf_db.in_use_bitmap)];
static vtor_disk_block_id_t chunks_before[VTOR_BITMAP_CHUNK_COUNT];

/* Far more replacements than the device could hold if replaced values kept
 * their blocks; afterwards the free count is back where it was. */
static void test_replaced_and_deleted_values_give_their_blocks_back(void)
{
    uint64_t free_before;
    uint32_t round;
    bool ok = true;
    TK_REQUIRE(tf_open_fresh(35));
    fill_wide(1U, 0U);
    TK_CHECK_EQ(vtor_wide_insert_auto(&tf_db, &wide), VTOR_OK);
    fill_blob(1U, 0U, 5000U);
    TK_CHECK_EQ(vtor_blob_insert_auto(&tf_db, &blob), VTOR_OK);
    /* Taken once both values are stored, so the rounds below, which just replace them, should come
       back close to it. */
    free_before = vtor_free_blocks(&tf_db);
    for (round = 1U; round <= 120U && ok; round++)
    {
        vtor_status_t a;
        vtor_status_t b;
        fill_wide(1U, round);
        /* Odd rounds update the wide row and upsert the blob, even rounds do the reverse, so both
           calls replace values in both tables. */
        a = (round & 1U) != 0U ? vtor_wide_update_auto(&tf_db, &wide) : vtor_wide_upsert_auto(&tf_db, &wide);
        /* out of line, then inline, then out of line again */
        fill_blob(1U, round, round % 3U == 0U ? 7U : 5000U);
        b = (round & 1U) != 0U ? vtor_blob_upsert_auto(&tf_db, &blob) : vtor_blob_update_auto(&tf_db, &blob);
        if (a != VTOR_OK || b != VTOR_OK)
        {
            TK_FAIL("round %u: wide %d, blob %d (free blocks %llu)", (unsigned)round, (int)a, (int)b,
                    (unsigned long long)vtor_free_blocks(&tf_db));
            ok = false;
        }
    }
    TK_CHECK_EQ(vtor_blob_get_auto(&tf_db, 1U, &blob_got), VTOR_OK);
    /* Round 120 is a multiple of 3, so the last blob has 7 bytes. The comparison covers the whole
       row, including the zeroed bytes after them. */
    TK_CHECK_MEM(&blob_got, &blob, sizeof(blob));
    blob_last = blob;
    /* Allows a difference of 16 blocks, as the trees themselves may have changed shape. Adding on
       the left avoids an unsigned subtraction that could wrap. */
    TK_CHECK(vtor_free_blocks(&tf_db) + 16U >= free_before);
    /* Deleting gives the value's blocks back too. */
    fill_wide(2U, 0U);
    TK_CHECK_EQ(vtor_wide_insert_auto(&tf_db, &wide), VTOR_OK);
    fill_blob(2U, 0U, 5000U);
    TK_CHECK_EQ(vtor_blob_insert_auto(&tf_db, &blob), VTOR_OK);
    free_before = vtor_free_blocks(&tf_db);
    TK_CHECK_EQ(vtor_wide_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK_EQ(vtor_blob_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK(vtor_free_blocks(&tf_db) > free_before);
    /* Every block was retired once and only once: after two empty commits
     * have freed the last retirements, the in-use map and the free count
     * are exactly those a restart rebuilds from the trees. */
    TK_REQUIRE(vtor_transaction_write(&tf_db, commit_nothing, NULL) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&tf_db, commit_nothing, NULL) == VTOR_OK);
    memcpy(in_use_before, tf_db.in_use_bitmap, sizeof(in_use_before));
    memcpy(chunks_before, tf_db.superblock.bitmap_chunk_refs, sizeof(chunks_before));
    free_before = vtor_free_blocks(&tf_db);
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    TK_CHECK_EQ(vtor_free_blocks(&tf_db), free_before);
    memcpy(in_use_after, tf_db.in_use_bitmap, sizeof(in_use_after));
    /* The blocks of the bitmap chunks may differ before and after the restart. The old and the new
       ones are both cleared in both maps, so that the comparison is about all other blocks. */
    tf_clear_chunk_bits(in_use_before, chunks_before);
    tf_clear_chunk_bits(in_use_before, tf_db.superblock.bitmap_chunk_refs);
    tf_clear_chunk_bits(in_use_after, chunks_before);
    tf_clear_chunk_bits(in_use_after, tf_db.superblock.bitmap_chunk_refs);
    TK_CHECK_MEM(in_use_after, in_use_before, sizeof(in_use_before));
    TK_CHECK_EQ(vtor_blob_get_auto(&tf_db, 1U, &blob_got), VTOR_OK);
    TK_CHECK_MEM(&blob_got, &blob_last, sizeof(blob));
    TK_CHECK_EQ(vtor_wide_get_auto(&tf_db, 2U, &wide), VTOR_ERR_NOT_FOUND);
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* ---- The allocation reserve ------------------------------------------------------------------- */

/* Fills the device with rows until an insert is refused as full; a delete
 * can still run, from the reserve, and frees room again. */
static void test_a_full_device_can_still_delete(void)
{
    uint32_t id;
    vtor_status_t st = VTOR_OK;
    TK_REQUIRE(tf_open_fresh(36));
    /* The upper bound ends the loop on a device that never reports full, and the check after it
       then fails. */
    for (id = 1U; id < 100000U && st == VTOR_OK; id++)
    {
        fill_wide(id, id);
        st = vtor_wide_insert_auto(&tf_db, &wide);
    }
    TK_CHECK_EQ(st, VTOR_ERR_FULL);
    /* The refused insert must leave the reserve off, otherwise the next insert could use up the
       blocks that deletes depend on. */
    TK_CHECK(!tf_db.using_reserve);
    TK_CHECK_EQ(vtor_wide_delete_auto(&tf_db, 1U), VTOR_OK);
    TK_CHECK_EQ(vtor_wide_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK(!tf_db.using_reserve);
    /* Two rows were deleted and one of the same size is put back, so the insert needs no more room
       than the deletes gave up. */
    fill_wide(1U, 0U);
    TK_CHECK_EQ(vtor_wide_insert_auto(&tf_db, &wide), VTOR_OK);
}

/* Each case opens a fresh database of its own, so none depends on the rows or the order of the
   others. */
TK_MAIN(TK_CASE(test_updates_deletes_and_upserts_check_like_inserts),
        TK_CASE(test_one_call_forms_commit_or_leave_nothing), TK_CASE(test_damaged_rows_are_never_taken_for_rows),
        TK_CASE(test_repair_delete_takes_the_stored_key_bytes),
        TK_CASE(test_replaced_and_deleted_values_give_their_blocks_back),
        TK_CASE(test_a_full_device_can_still_delete))
