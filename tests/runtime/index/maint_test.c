/* Index and foreign-key tree maintenance on inserts, on the runtime's own
 * format, transactions and restart:
 * - random inserts against SQLite with the same unique indexes: every refusal
 *   agrees, and after every transaction and restart each index and each
 *   foreign-key tree holds exactly the entries its table implies, and every
 *   index lookup and scan (both directions) answers as SQLite's query does;
 * - a refused row leaves no trace, NULL is a value for uniqueness;
 * - a damaged or unreadable index node is an error with the rebuild queued,
 *   never "not found", for lookups, scans, unique probes and entry messages;
 * - programs failing on index blocks still leave exact trees.
 *
 * SQLite's UNIQUE admits many NULL keys; here NULL is a value, so the oracle
 * looks for an equal key with IS before it inserts. Environment:
 * VTOR_INDEX_ROUNDS (transactions, default 300), VTOR_INDEX_SEED. */
#define TABLES_ON_RUNTIME
#include "../tables/tables_fixture.h"

#include <inttypes.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include "derived_check.h"
#include "powercut.h"

/* ---- The schema for the checker --------------------------------------------- */

#define DC_SCAN(t) DC_DEFINE_SCAN(mt_scan_##t, t)
/* Each line defines a scan function, mt_scan_ plus the table's name, that copies the table's rows
   into a buffer. mt_tables hands these to the checker, and compare_ids calls them itself to read
   the primary keys. */
DC_SCAN(owner)
DC_SCAN(item)
DC_SCAN(note)

#define COL(t, m, k, n, bit) {k, offsetof(vtor_##t##_row_t, m), n, bit}

static const dc_col_t c_owner_tag[] = {COL(owner, tag, DC_CHAR, 6, -1)};
/* The last value of a COL is the column's bit in _null_bits, or -1 for a column that cannot be
   NULL. The count before it is the field's length for text (6 bytes for a tag) and 1 for a number. */
static const dc_col_t c_owner_rank[] = {COL(owner, rank, DC_I8, 1, 0)};
/* A tree entry holds the name for messages, whether it is a foreign-key tree, whether it is
   unique, its slot in the superblock, its key columns and how many there are. The slot is counted
   separately for indexes and foreign keys, so the first flag is needed to read it. */
static const dc_tree_t t_owner[] = {
    {"OwnerTag", false, true, VTOR_IDX_OWNER_OWNERTAG, c_owner_tag, 1},
    {"OwnerRank", false, false, VTOR_IDX_OWNER_OWNERRANK, c_owner_rank, 1},
};
static const dc_col_t c_item_code[] = {COL(item, code, DC_U32, 1, -1)};
/* The columns stand in key order, group before name. Swapping them would make the checker expect
   another key than the index holds. */
static const dc_col_t c_item_grpname[] = {COL(item, grp, DC_I16, 1, 1), COL(item, name, DC_CHAR, 5, 2)};
static const dc_col_t c_item_score[] = {COL(item, score, DC_F64, 1, 3)};
static const dc_col_t c_item_ownerflag[] = {COL(item, owner_id, DC_U16, 1, -1), COL(item, flag, DC_BOOL, 1, -1)};
static const dc_col_t c_item_owner[] = {COL(item, owner_id, DC_U16, 1, -1)};
static const dc_col_t c_item_alt[] = {COL(item, alt_owner, DC_U16, 1, 0)};
/* Six trees hang on Item: four indexes and two foreign-key trees. Every accepted item therefore
   has to be followed into all of them, which is why most tests here insert items. */
static const dc_tree_t t_item[] = {
    {"ItemCode", false, true, VTOR_IDX_ITEM_ITEMCODE, c_item_code, 1},
    {"ItemGrpName", false, true, VTOR_IDX_ITEM_ITEMGRPNAME, c_item_grpname, 2},
    {"ItemScore", false, false, VTOR_IDX_ITEM_ITEMSCORE, c_item_score, 1},
    {"ItemOwnerFlag", false, false, VTOR_IDX_ITEM_ITEMOWNERFLAG, c_item_ownerflag, 2},
    {"fk OwnerId", true, false, VTOR_FK_ITEM_OWNERID, c_item_owner, 1},
    {"fk AltOwner", true, false, VTOR_FK_ITEM_ALTOWNER, c_item_alt, 1},
};
/* Level is a nullable second key column, so entries with the same At are ordered first by Level,
   with NULL among its values, and then by the note's primary key. */
static const dc_col_t c_note_at[] = {COL(note, at, DC_I64, 1, -1), COL(note, level, DC_F32, 1, 1)};
static const dc_col_t c_note_item[] = {COL(note, item_id, DC_I32, 1, 0)};
static const dc_tree_t t_note[] = {
    {"NoteAt", false, false, VTOR_IDX_NOTE_NOTEAT, c_note_at, 2},
    {"fk ItemId", true, false, VTOR_FK_NOTE_ITEMID, c_note_item, 1},
};
/* The tree counts at the end of each entry (2, 6, 2) and the 3 in mt_check_cb are written by hand.
   A new index needs a line in its tree array and a higher count here, or the checker will not look
   at it. */
static const dc_table_t mt_tables[] = {
    {"Owner", sizeof(vtor_owner_row_t), offsetof(vtor_owner_row_t, _null_bits), COL(owner, id, DC_U16, 1, -1),
     VTOR_TABLE_OWNER_REPLICAS, mt_scan_owner, t_owner, 2},
    {"Item", sizeof(vtor_item_row_t), offsetof(vtor_item_row_t, _null_bits), COL(item, id, DC_I32, 1, -1),
     VTOR_TABLE_ITEM_REPLICAS, mt_scan_item, t_item, 6},
    {"Note", sizeof(vtor_note_row_t), offsetof(vtor_note_row_t, _null_bits), COL(note, id, DC_U64, 1, -1),
     VTOR_TABLE_NOTE_REPLICAS, mt_scan_note, t_note, 2},
};

/* Passes the number of differences out through ctx and still returns VTOR_OK, so the caller can
   tell a tree that differs from a read transaction that failed. */
static vtor_status_t mt_check_cb(vtor_txn_t *txn, void *ctx)
{
    *(int *)ctx = dc_check(txn, mt_tables, 3);
    return VTOR_OK;
}

/* Every derived tree of the committed state against its table. */
static void check_trees(const char *when)
{
    /* Starts at -1 so that a callback that never ran cannot pass for zero differences. */
    int bad = -1;
    TK_REQUIRE(vtor_transaction_read(&tf_db, mt_check_cb, &bad) == VTOR_OK);
    if (bad != 0)
    {
        TK_FAIL("%d differences between derived trees and tables %s", bad, when);
    }
}

/* ---- SQLite ----------------------------------------------------------------- */

static sqlite3 *g_sql;
/* One generator state feeds the rows and the transaction plans. test_random_inserts_against_sqlite
   replaces this start value with its own seed. */
static uint64_t g_rng = 0x1DE3A17ULL;

/* The result has to be below n: callers use it straight as an index into arrays of n entries, as
   in k_tags[rnd(10U)]. */
static uint32_t rnd(uint32_t n)
{
    return tk_rnd(&g_rng, n);
}

/* Runs one or more statements that return no rows. A failure is recorded against the test case and
   the function carries on, so the message SQLite allocated is still freed. */
static void sql_exec(const char *text)
{
    char *err = NULL;
    if (sqlite3_exec(g_sql, text, NULL, NULL, &err) != SQLITE_OK)
    {
        TK_FAIL("sqlite: %s: %s", text, err ? err : "?");
        sqlite3_free(err);
    }
}

/* The caller owns the statement and must finalize it, directly or through compare_lookup. A
   statement left open would keep sqlite3_close in sql_open from closing the database. */
static sqlite3_stmt *sql_prep(const char *text)
{
    sqlite3_stmt *s = NULL;
    if (sqlite3_prepare_v2(g_sql, text, -1, &s, NULL) != SQLITE_OK)
    {
        TK_FAIL("sqlite prepare: %s: %s", text, sqlite3_errmsg(g_sql));
    }
    return s;
}

/* Gives the test an empty database. An in-memory database ends with its connection, so closing the
   old one drops all its rows. */
static void sql_open(void)
{
    if (g_sql != NULL)
    {
        sqlite3_close(g_sql);
    }
    TK_REQUIRE(sqlite3_open(":memory:", &g_sql) == SQLITE_OK);
    /* SQLite leaves foreign keys unchecked unless a connection turns them on. With them on, a row
       the runtime wrongly accepted without its parent also fails in sql_insert_item or
       sql_insert_note. The index columns must match the trees declared above, since the queries
       below assume the same keys. */
    sql_exec("PRAGMA foreign_keys=ON;"
             "CREATE TABLE Owner (Id INTEGER PRIMARY KEY, Tag TEXT NOT NULL, Rank INTEGER);"
             "CREATE TABLE Item (Id INTEGER PRIMARY KEY, OwnerId INTEGER NOT NULL REFERENCES Owner(Id),"
             " AltOwner INTEGER REFERENCES Owner(Id), Code INTEGER NOT NULL, Grp INTEGER, Name TEXT, Score REAL,"
             " Flag INTEGER NOT NULL);"
             "CREATE TABLE Note (Id INTEGER PRIMARY KEY, ItemId INTEGER REFERENCES Item(Id), At INTEGER NOT NULL,"
             " Level REAL);"
             "CREATE UNIQUE INDEX OwnerTag ON Owner (Tag); CREATE INDEX OwnerRank ON Owner (Rank);"
             "CREATE UNIQUE INDEX ItemCode ON Item (Code); CREATE UNIQUE INDEX ItemGrpName ON Item (Grp, Name);"
             "CREATE INDEX ItemScore ON Item (Score); CREATE INDEX ItemOwnerFlag ON Item (OwnerId, Flag);"
             "CREATE INDEX NoteAt ON Note (At, Level);");
}

/* Binds a value or NULL. */
static void bind_int(sqlite3_stmt *s, int i, bool null, int64_t v)
{
    if (null)
    {
        sqlite3_bind_null(s, i);
    }
    else
    {
        sqlite3_bind_int64(s, i, v);
    }
}
/* v != v holds only for NaN, which goes in as NULL. The runtime is thus expected to key a NaN
   score like a NULL one, and fmt_real prints both alike. */
static void bind_real(sqlite3_stmt *s, int i, bool null, double v)
{
    if (null || v != v)
    {
        sqlite3_bind_null(s, i);
    }
    else
    {
        sqlite3_bind_double(s, i, v);
    }
}
/* A text field has no NUL when it is full, so the length is counted up to cap: "abcdef" in a
   6-byte tag binds 6 bytes, while "ab" followed by a NUL and other bytes binds 2. SQLITE_TRANSIENT
   makes SQLite take its own copy, so the row may change or go out of scope afterwards. */
static void bind_text(sqlite3_stmt *s, int i, bool null, const char *v, size_t cap)
{
    if (null)
    {
        sqlite3_bind_null(s, i);
    }
    else
    {
        size_t n = 0U;
        while (n < cap && v[n] != '\0')
        {
            n++;
        }
        sqlite3_bind_text(s, i, v, (int)n, SQLITE_TRANSIENT);
    }
}

/* The first column of the query's first row, if any. */
static bool sql_first(sqlite3_stmt *s, int64_t *out)
{
    /* Without a row, out keeps the value the caller put there, which is why callers set it to 0
       first. */
    bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found && out != NULL)
    {
        *out = sqlite3_column_int64(s, 0);
    }
    /* The reset ends the running query, so no read stays open while the next insert or commit
       runs. */
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return found;
}

/* The text must hold exactly one parameter, to which id is bound. Tests for existence only, so the
   selected value is ignored. */
static bool sql_has(const char *text, int64_t id)
{
    sqlite3_stmt *s = sql_prep(text);
    bool found;
    sqlite3_bind_int64(s, 1, id);
    found = sql_first(s, NULL);
    sqlite3_finalize(s);
    return found;
}

/* ---- Random rows ---------------------------------------------------------------- */

static const char *const k_tags[] = {"", "a", "ab", "b", "tag", "zz", "x1", "x2", "abcdef", "q"};
/* "abcde" fills the 5-byte name field with no room for a NUL, and "" checks that empty text and
   NULL are kept apart. */
static const char *const k_names[] = {"", "a", "ab", "abcde", "b", "zz"};
/* Six values for all items make many rows share a score, so the non-unique index has to order
   equal keys by primary key. */
static const double k_scores[] = {-1.5, 0.0, 2.25, 1e10, -7.0, 0.5};
static const float k_levels[] = {-2.5f, 0.0f, 1.0f, 3.75f};

/* Picks an id of a row that exists, or 0 from an empty table. No Owner has id 0, because 0 asks
   for an automatic key, so an item made before the first owner is expected to be refused. */
static int64_t pick_id(const char *table)
{
    char text[96];
    sqlite3_stmt *s;
    int64_t id = 0;
    /* A table name cannot be a bound parameter in SQL, so it is printed into the text. The callers
       pass fixed names. */
    snprintf(text, sizeof text, "SELECT Id FROM %s ORDER BY random() LIMIT 1", table);
    s = sql_prep(text);
    if (!sql_first(s, &id))
    {
        id = 0;
    }
    sqlite3_finalize(s);
    return id;
}

/* Makes a random Owner whose tag often repeats one already stored, so that both accepted and
   duplicate inserts occur. compare_lookups also uses it as a source of keys to search for. */
static void make_owner(vtor_owner_row_t *r)
{
    memset(r, 0, sizeof *r);
    /* An id of 0 asks the runtime for an automatic key, one time in four. The others are 1 to 400,
       few enough to meet taken keys. */
    r->id = rnd(4U) == 0U ? 0U : (uint16_t)(1U + rnd(400U));
    {
        char made[8];
        const char *tag = k_tags[rnd(10U)];
        if (rnd(2U) == 0U)
        {
            /* Gives a letter and a number from 0 to 99, such as c57: at most 3 characters and the
               NUL, within the 8 bytes. */
            snprintf(made, sizeof made, "%c%u", 'a' + (int)rnd(26U), rnd(100U));
            tag = made;
        }
        /* A shorter tag is copied with its NUL ("tag" takes 4 bytes), a tag of 6 characters
           without one, so the copy never passes the end of the field. */
        memcpy(r->tag, tag, strlen(tag) < 6U ? strlen(tag) + 1U : 6U);
        if (rnd(3U) == 0U)
        {
            /* For "tag", byte 5 lies behind the NUL and turns from 0 into a digit; the text, and
               so the key, stays the same. For "abcdef" the first letter changes to one of P to W,
               which gives another full-length tag. */
            r->tag[strlen(tag) < 6U ? 5 : 0] ^= (char)('0' + rnd(8U)); /* text of its own, or bytes after the NUL */
        }
    }
    if (rnd(5U) == 0U)
    {
        vtor_owner_set_null_rank(r);
        r->rank = (int8_t)rnd(100U); /* a NULL's field is not part of its key */
    }
    else
    {
        /* The cast to int comes before the subtraction, which would otherwise wrap as unsigned.
           The ranks run from -3 to 3, so the index has to order negative keys before positive
           ones. */
        r->rank = (int8_t)((int)rnd(7U) - 3);
    }
}

/* Makes a random Item that may be valid, may repeat a key or may name a missing owner. It reads
   the existing owners from SQLite, so sql_open must have run. */
static void make_item(vtor_item_row_t *r)
{
    memset(r, 0, sizeof *r);
    /* Ids run from -500 to 500. Unlike in Owner and Note, 0 is an ordinary id here:
       sql_insert_item stores r->id as it stands. */
    r->id = (int32_t)rnd(1001U) - 500;
    /* One item in twenty names an owner from 401 to 450, above the ids make_owner draws. That
       owner is usually missing, but automatic keys could reach it, so expect_item asks SQLite and
       does not assume a refusal. */
    r->owner_id = rnd(20U) == 0U ? (uint16_t)(401U + rnd(50U)) : (uint16_t)pick_id("Owner");
    if (rnd(3U) == 0U)
    {
        vtor_item_set_null_alt_owner(r);
        /* The field of a NULL reference holds an owner id that make_owner never draws. If the
           runtime looked at the value in spite of the NULL bit, it would refuse a row that
           expect_item accepts. */
        r->alt_owner = 9999U;
    }
    else
    {
        r->alt_owner = (uint16_t)pick_id("Owner");
    }
    /* Only 500 codes exist, so refusals by the unique index become more frequent as the table
       fills. */
    r->code = rnd(500U);
    if (rnd(4U) == 0U)
    {
        vtor_item_set_null_grp(r);
    }
    else
    {
        /* Groups go from -20000 to 20000 in steps of 1000, which fits int16_t and puts both signs
           into the key. */
        r->grp = (int16_t)(((int)rnd(41U) - 20) * 1000);
    }
    if (rnd(4U) == 0U)
    {
        vtor_item_set_null_name(r);
    }
    else
    {
        const char *name = k_names[rnd(6U)];
        memcpy(r->name, name, strlen(name) < 5U ? strlen(name) + 1U : 5U);
    }
    /* One score in ten each is NULL, NaN and -0.0, the rest come from k_scores. NaN has to behave
       as NULL, and -0.0 has to be the same key as 0.0, because SQLite compares the two as equal. */
    switch (rnd(10U))
    {
    case 0: vtor_item_set_null_score(r); break;
    case 1: r->score = NAN; break;
    case 2: r->score = -0.0; break;
    default: r->score = k_scores[rnd(6U)]; break;
    }
    r->flag = rnd(2U) == 0U;
}

/* Makes a random Note. Note has no unique index, so it can be refused only for a taken id or a
   missing item. */
static void make_note(vtor_note_row_t *r)
{
    memset(r, 0, sizeof *r);
    /* The largest id is 99999 times 4000000000000, about 4.0e17. That needs far more than 32 bits
       and still lies below 2^63, so it survives the cast to SQLite's signed integers. A draw of 0
       also asks for an automatic key. */
    r->id = rnd(3U) == 0U ? 0U : (uint64_t)rnd(100000U) * 4000000000000ULL;
    if (rnd(4U) == 0U)
    {
        vtor_note_set_null_item_id(r);
    }
    else
    {
        /* Item ids in this test end at 500, so 777 is never there and the insert must be refused. */
        r->item_id = rnd(15U) == 0U ? 777 : (int32_t)pick_id("Item");
    }
    /* The times run from -9e18 to 9e18 in seven steps, close to both ends of int64_t (about
       9.22e18) without overflow. With so few values, many notes share At and are ordered by Level. */
    r->at = ((int64_t)rnd(7U) - 3) * INT64_C(3000000000000000000);
    if (rnd(4U) == 0U)
    {
        vtor_note_set_null_level(r);
    }
    else
    {
        r->level = k_levels[rnd(4U)];
    }
}

/* ---- One insert on both sides ---------------------------------------------------- */

/* What the insert must answer, decided from SQLite's state; on VTOR_OK with
 * an automatic key the caller learns the key afterwards. */
static vtor_status_t expect_owner(const vtor_owner_row_t *r)
{
    sqlite3_stmt *s;
    bool dup;
    /* An id of 0 is left out, since the runtime chooses a free key for it and only the tag can
       then be a duplicate. */
    if (r->id != 0U && sql_has("SELECT 1 FROM Owner WHERE Id = ?", r->id))
    {
        return VTOR_ERR_DUPLICATE;
    }
    s = sql_prep("SELECT 1 FROM Owner WHERE Tag IS ?");
    bind_text(s, 1, false, r->tag, 6U);
    dup = sql_first(s, NULL);
    sqlite3_finalize(s);
    return dup ? VTOR_ERR_DUPLICATE : VTOR_OK;
}

/* The order of the checks is part of the expectation: an item with both a missing owner and a
   taken code must give VTOR_ERR_PARAM, not VTOR_ERR_DUPLICATE. The runtime's insert has to check
   in the same order. */
static vtor_status_t expect_item(const vtor_item_row_t *r)
{
    sqlite3_stmt *s;
    bool dup;
    if (!sql_has("SELECT 1 FROM Owner WHERE Id = ?", r->owner_id) ||
        (!vtor_item_is_null_alt_owner(r) && !sql_has("SELECT 1 FROM Owner WHERE Id = ?", r->alt_owner)))
    {
        return VTOR_ERR_PARAM;
    }
    if (sql_has("SELECT 1 FROM Item WHERE Id = ?", r->id) || sql_has("SELECT 1 FROM Item WHERE Code = ?", r->code))
    {
        return VTOR_ERR_DUPLICATE;
    }
    /* IS treats two NULLs as equal. For group NULL and name NULL, = would find no row, and the
       test would wrongly expect a second such item to be accepted. */
    s = sql_prep("SELECT 1 FROM Item WHERE Grp IS ? AND Name IS ?");
    bind_int(s, 1, vtor_item_is_null_grp(r), r->grp);
    bind_text(s, 2, vtor_item_is_null_name(r), r->name, 5U);
    dup = sql_first(s, NULL);
    sqlite3_finalize(s);
    return dup ? VTOR_ERR_DUPLICATE : VTOR_OK;
}

/* The reference is judged before the primary key, as for items, so a note with both faults is
   expected to give VTOR_ERR_PARAM. */
static vtor_status_t expect_note(const vtor_note_row_t *r)
{
    if (!vtor_note_is_null_item_id(r) && !sql_has("SELECT 1 FROM Item WHERE Id = ?", r->item_id))
    {
        return VTOR_ERR_PARAM;
    }
    if (r->id != 0U && sql_has("SELECT 1 FROM Note WHERE Id = ?", (int64_t)r->id))
    {
        return VTOR_ERR_DUPLICATE;
    }
    return VTOR_OK;
}

/* The id comes separately because r->id is still 0 when the runtime chose the key; one_insert
   passes the key that was given. */
static void sql_insert_owner(const vtor_owner_row_t *r, uint16_t id)
{
    sqlite3_stmt *s = sql_prep("INSERT INTO Owner VALUES (?, ?, ?)");
    sqlite3_bind_int64(s, 1, id);
    bind_text(s, 2, false, r->tag, 6U);
    bind_int(s, 3, vtor_owner_is_null_rank(r), r->rank);
    TK_CHECK_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
}

/* Called only after the runtime accepted the row. A step that does not end in SQLITE_DONE means
   SQLite found a constraint broken, so the two sides disagree. */
static void sql_insert_item(const vtor_item_row_t *r)
{
    sqlite3_stmt *s = sql_prep("INSERT INTO Item VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_bind_int64(s, 1, r->id);
    sqlite3_bind_int64(s, 2, r->owner_id);
    bind_int(s, 3, vtor_item_is_null_alt_owner(r), r->alt_owner);
    sqlite3_bind_int64(s, 4, r->code);
    bind_int(s, 5, vtor_item_is_null_grp(r), r->grp);
    bind_text(s, 6, vtor_item_is_null_name(r), r->name, 5U);
    bind_real(s, 7, vtor_item_is_null_score(r), r->score);
    sqlite3_bind_int(s, 8, r->flag ? 1 : 0);
    TK_CHECK_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
}

/* Note ids stay below 2^63, so SQLite holds them as they are. */
static void sql_insert_note(const vtor_note_row_t *r, uint64_t id)
{
    sqlite3_stmt *s = sql_prep("INSERT INTO Note VALUES (?, ?, ?, ?)");
    sqlite3_bind_int64(s, 1, (int64_t)id);
    bind_int(s, 2, vtor_note_is_null_item_id(r), r->item_id);
    sqlite3_bind_int64(s, 3, r->at);
    /* A float converts to double without loss, so SQLite holds exactly the level of the row. */
    bind_real(s, 4, vtor_note_is_null_level(r), (double)r->level);
    TK_CHECK_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
}

/* ---- Answers of both sides as lines of text --------------------------------------- */

#define MAX_LINES 4096
typedef char line_t[160];
/* Both sides print into these shared buffers, so only one comparison can be under way at a time.
   Together they take 2 * 4096 * 160 bytes, about 1.3 million, too much to put on the stack
   lightly. */
static line_t g_mine[MAX_LINES], g_theirs[MAX_LINES];

/* NULL prints as N, which no number can print as. fmt_text puts quotes around its text, so the
   name N and the empty text stay distinct from NULL as well. */
static void fmt_int(char *out, size_t cap, bool null, int64_t v)
{
    if (null)
    {
        snprintf(out, cap, "N");
    }
    else
    {
        snprintf(out, cap, "%" PRId64, v);
    }
}
/* Makes equal keys print alike: NaN as NULL, and both zeros as 0, since %g would print -0 for the
   negative one. 9 digits are enough to tell any two floats apart and 17 any two doubles, so
   different keys never print the same. */
static void fmt_real(char *out, size_t cap, bool null, double v, bool single)
{
    if (null || v != v)
    {
        snprintf(out, cap, "N");
    }
    else if (v == 0.0)
    {
        snprintf(out, cap, "0");
    }
    else if (single)
    {
        snprintf(out, cap, "%.9g", (double)(float)v);
    }
    else
    {
        snprintf(out, cap, "%.17g", v);
    }
}
/* Prints up to the first NUL or n bytes, whichever comes first. Bytes behind the NUL do not show,
   just as they are no part of the key. */
static void fmt_text(char *out, size_t cap, bool null, const char *v, size_t n)
{
    size_t len = 0U;
    if (null)
    {
        snprintf(out, cap, "N");
        return;
    }
    while (len < n && v[len] != '\0')
    {
        len++;
    }
    snprintf(out, cap, "'%.*s'", (int)len, v);
}

/* One SQLite row as text: each column by its kind ('i' integer, 'd' double,
 * 'f' float, 't' text). */
static void sql_line(sqlite3_stmt *s, const char *kinds, char *out, size_t cap)
{
    size_t used = 0U;
    int i;
    out[0] = '\0';
    for (i = 0; kinds[i] != '\0'; i++)
    {
        char v[48];
        bool null = sqlite3_column_type(s, i) == SQLITE_NULL;
        switch (kinds[i])
        {
        case 'i': fmt_int(v, sizeof v, null, sqlite3_column_int64(s, i)); break;
        case 'd': fmt_real(v, sizeof v, null, sqlite3_column_double(s, i), false); break;
        case 'f': fmt_real(v, sizeof v, null, sqlite3_column_double(s, i), true); break;
        default:
            fmt_text(v, sizeof v, null, (const char *)sqlite3_column_text(s, i), (size_t)sqlite3_column_bytes(s, i));
            break;
        }
        /* Columns are joined with a bar, so group 7, name ab and id -12 become 7|'ab'|-12.
           compare_scans must print its lines in this same form. */
        used += (size_t)snprintf(out + used, cap - used, "%s%s", i ? "|" : "", v);
    }
}

/* Fills g_theirs from its start and returns the number of lines. kinds needs one letter for each
   selected column, because its length decides how many columns are printed. */
static size_t sql_lines(const char *query, const char *kinds)
{
    sqlite3_stmt *s = sql_prep(query);
    size_t n = 0U;
    while (sqlite3_step(s) == SQLITE_ROW && n < MAX_LINES)
    {
        sql_line(s, kinds, g_theirs[n++], sizeof(line_t));
    }
    sqlite3_finalize(s);
    return n;
}

/* A different count is reported first, then the common part is still compared, since the first
   line that differs usually shows which entry is missing or extra. It stops there: after one
   missing entry the following lines are shifted and would differ too. */
static void compare_lines(const char *what, size_t mine, size_t theirs)
{
    size_t i;
    if (mine != theirs)
    {
        TK_FAIL("%s: %zu entries, SQLite %zu", what, mine, theirs);
    }
    for (i = 0U; i < mine && i < theirs; i++)
    {
        if (strcmp(g_mine[i], g_theirs[i]) != 0)
        {
            TK_FAIL("%s line %zu: %s, SQLite %s", what, i, g_mine[i], g_theirs[i]);
            return;
        }
    }
}

/* Every index scanned both ways, as SQLite orders the same columns. */
#define SCAN_INDEX(ix, decl, call, fmt)                                                                              \
    {                                                                                                                \
        int d;                                                                                                       \
        for (d = 0; d < 2; d++)                                                                                      \
        {                                                                                                            \
            static vtor_index_##ix##_iter_t it;                                                                      \
            size_t n = 0U;                                                                                           \
            vtor_status_t st = d ? vtor_index_##ix##_scan_desc_open(txn, &it) : vtor_index_##ix##_scan_open(txn, &it); \
            while (st == VTOR_OK && n < MAX_LINES)                                                                   \
            {                                                                                                        \
                decl;                                                                                                \
                st = call;                                                                                           \
                if (st == VTOR_OK)                                                                                   \
                {                                                                                                    \
                    fmt;                                                                                             \
                    n++;                                                                                             \
                }                                                                                                    \
            }                                                                                                        \
            TK_CHECK_EQ(st, VTOR_DONE);                                                                              \
            compare_lines(#ix, n, sql_lines(d ? q_##ix##_desc : q_##ix, k_##ix));                                    \
        }                                                                                                            \
    }

/* SCAN_INDEX builds the names q_, q_..._desc and k_ from the index name, so these must keep the
   pattern. Id ends the sort, as entries with equal keys must come in primary key order. */
static const char *const q_owner_ownertag = "SELECT Tag, Id FROM Owner ORDER BY Tag, Id";
static const char *const q_owner_ownertag_desc = "SELECT Tag, Id FROM Owner ORDER BY Tag DESC, Id DESC";
static const char *const k_owner_ownertag = "ti";
static const char *const q_owner_ownerrank = "SELECT Rank, Id FROM Owner ORDER BY Rank, Id";
/* Going down, Id is reversed along with the key, as a backward scan has to be the exact mirror of
   the forward one. SQLite puts NULL before every value, so NULL ranks come last here. */
static const char *const q_owner_ownerrank_desc = "SELECT Rank, Id FROM Owner ORDER BY Rank DESC, Id DESC";
static const char *const k_owner_ownerrank = "ii";
/* Codes are unique, so no tie can arise and Id is not needed in the sort. */
static const char *const q_item_itemcode = "SELECT Code, Id FROM Item ORDER BY Code";
static const char *const q_item_itemcode_desc = "SELECT Code, Id FROM Item ORDER BY Code DESC";
static const char *const k_item_itemcode = "ii";
/* Rows with a NULL group come first, sorted among themselves by name, and there the NULL name
   precedes the empty one. */
static const char *const q_item_itemgrpname = "SELECT Grp, Name, Id FROM Item ORDER BY Grp, Name, Id";
static const char *const q_item_itemgrpname_desc =
    "SELECT Grp, Name, Id FROM Item ORDER BY Grp DESC, Name DESC, Id DESC";
static const char *const k_item_itemgrpname = "iti";
/* Rows whose score was NaN are NULL in SQLite, so they are expected mixed with the NULL ones, in
   order of Id alone. */
static const char *const q_item_itemscore = "SELECT Score, Id FROM Item ORDER BY Score, Id";
static const char *const q_item_itemscore_desc = "SELECT Score, Id FROM Item ORDER BY Score DESC, Id DESC";
static const char *const k_item_itemscore = "di";
static const char *const q_item_itemownerflag = "SELECT OwnerId, Flag, Id FROM Item ORDER BY OwnerId, Flag, Id";
static const char *const q_item_itemownerflag_desc =
    "SELECT OwnerId, Flag, Id FROM Item ORDER BY OwnerId DESC, Flag DESC, Id DESC";
static const char *const k_item_itemownerflag = "iii";
/* Level is printed as kind f, so both sides are narrowed to float before they become text. */
static const char *const q_note_noteat = "SELECT At, Level, Id FROM Note ORDER BY At, Level, Id";
static const char *const q_note_noteat_desc = "SELECT At, Level, Id FROM Note ORDER BY At DESC, Level DESC, Id DESC";
static const char *const k_note_noteat = "ifi";

/* Scans each index up and down and compares it with SQLite line by line. Each scan has to end in
   VTOR_DONE: an error fails the check, and so does stopping at MAX_LINES with entries left. */
static void compare_scans(vtor_txn_t *txn)
{
    char a[48], b[48], c[48];
    /* The last argument is an expression that prints the entry into g_mine[n]. Where it has
       several parts joined by commas it is wrapped in parentheses, or the preprocessor would take
       them for further macro arguments. */
    SCAN_INDEX(owner_ownertag, char tag[6]; uint16_t pk,
               vtor_index_owner_ownertag_scan_next(txn, &it, tag, &pk),
               (fmt_text(a, sizeof a, false, tag, 6U), snprintf(g_mine[n], sizeof(line_t), "%s|%u", a, pk)))
    SCAN_INDEX(owner_ownerrank, int8_t v; bool vn; uint16_t pk,
               vtor_index_owner_ownerrank_scan_next(txn, &it, &v, &vn, &pk),
               (fmt_int(a, sizeof a, vn, v), snprintf(g_mine[n], sizeof(line_t), "%s|%u", a, pk)))
    SCAN_INDEX(item_itemcode, uint32_t v; int32_t pk, vtor_index_item_itemcode_scan_next(txn, &it, &v, &pk),
               snprintf(g_mine[n], sizeof(line_t), "%u|%d", v, pk))
    SCAN_INDEX(item_itemgrpname, int16_t g; bool gn; char nm[5]; bool nn; int32_t pk,
               vtor_index_item_itemgrpname_scan_next(txn, &it, &g, &gn, nm, &nn, &pk),
               (fmt_int(a, sizeof a, gn, g), fmt_text(b, sizeof b, nn, nm, 5U),
                snprintf(g_mine[n], sizeof(line_t), "%s|%s|%d", a, b, pk)))
    SCAN_INDEX(item_itemscore, double v; bool vn; int32_t pk,
               vtor_index_item_itemscore_scan_next(txn, &it, &v, &vn, &pk),
               (fmt_real(a, sizeof a, vn, v, false), snprintf(g_mine[n], sizeof(line_t), "%s|%d", a, pk)))
    SCAN_INDEX(item_itemownerflag, uint16_t o; bool f; int32_t pk,
               vtor_index_item_itemownerflag_scan_next(txn, &it, &o, &f, &pk),
               snprintf(g_mine[n], sizeof(line_t), "%u|%d|%d", o, f ? 1 : 0, pk))
    SCAN_INDEX(note_noteat, int64_t at; float lv; bool ln; uint64_t pk,
               vtor_index_note_noteat_scan_next(txn, &it, &at, &lv, &ln, &pk),
               (fmt_int(a, sizeof a, false, at), fmt_real(b, sizeof b, ln, (double)lv, true),
                snprintf(g_mine[n], sizeof(line_t), "%s|%s|%" PRIu64, a, b, pk)))
    (void)c;
}

/* A lookup's answer against SQLite's first row (or none). */
static void compare_lookup(const char *what, vtor_status_t st, int64_t pk, sqlite3_stmt *s)
{
    /* Takes over the statement and finalizes it. The caller has already bound its parameters. */
    int64_t want = 0;
    bool found = sql_first(s, &want);
    sqlite3_finalize(s);
    /* The status must be exactly VTOR_OK or VTOR_ERR_NOT_FOUND, as SQLite has it, so any other
       error fails too. The key counts only when SQLite has a row. */
    if (st != (found ? VTOR_OK : VTOR_ERR_NOT_FOUND) || (found && pk != want))
    {
        TK_FAIL("%s: status %d key %" PRId64 ", SQLite %s %" PRId64, what, (int)st, pk, found ? "has" : "has no",
                want);
    }
}

/* Uses random rows only as a source of keys and inserts none of them. Some keys exist and others
   do not, so both answers are tested. */
static void compare_lookups(vtor_txn_t *txn)
{
    int i;
    for (i = 0; i < 12; i++)
    {
        vtor_owner_row_t o;
        vtor_item_row_t it;
        vtor_note_row_t nt;
        sqlite3_stmt *s;
        uint16_t opk = 0U;
        int32_t ipk = 0;
        uint64_t npk = 0U;
        vtor_status_t st;
        make_owner(&o);
        make_item(&it);
        make_note(&nt);

        st = vtor_index_owner_ownertag_lookup(txn, o.tag, &opk);
        s = sql_prep("SELECT Id FROM Owner WHERE Tag = ?");
        bind_text(s, 1, false, o.tag, 6U);
        compare_lookup("OwnerTag", st, opk, s);

        /* make_owner leaves a random number in the rank field of a NULL rank. The lookup gets the
           NULL flag beside it and must ignore that number. Among equal ranks it must return the
           lowest primary key, which is what LIMIT 1 after ORDER BY Id gives. */
        st = vtor_index_owner_ownerrank_lookup(txn, o.rank, vtor_owner_is_null_rank(&o), &opk);
        s = sql_prep("SELECT Id FROM Owner WHERE Rank IS ? ORDER BY Id LIMIT 1");
        bind_int(s, 1, vtor_owner_is_null_rank(&o), o.rank);
        compare_lookup("OwnerRank", st, opk, s);

        st = vtor_index_item_itemcode_lookup(txn, it.code, &ipk);
        s = sql_prep("SELECT Id FROM Item WHERE Code = ?");
        sqlite3_bind_int64(s, 1, it.code);
        compare_lookup("ItemCode", st, ipk, s);

        st = vtor_index_item_itemgrpname_lookup(txn, it.grp, vtor_item_is_null_grp(&it), it.name,
                                                vtor_item_is_null_name(&it), &ipk);
        s = sql_prep("SELECT Id FROM Item WHERE Grp IS ? AND Name IS ?");
        bind_int(s, 1, vtor_item_is_null_grp(&it), it.grp);
        bind_text(s, 2, vtor_item_is_null_name(&it), it.name, 5U);
        compare_lookup("ItemGrpName", st, ipk, s);

        /* A NaN score is passed with the NULL flag off, yet bind_real asks SQLite for NULL. The
           lookup must therefore find NULL and NaN entries alike, and -0.0 must find rows stored as
           0.0. */
        st = vtor_index_item_itemscore_lookup(txn, it.score, vtor_item_is_null_score(&it), &ipk);
        s = sql_prep("SELECT Id FROM Item WHERE Score IS ? ORDER BY Id LIMIT 1");
        bind_real(s, 1, vtor_item_is_null_score(&it), it.score);
        compare_lookup("ItemScore", st, ipk, s);

        st = vtor_index_item_itemownerflag_lookup(txn, it.owner_id, it.flag, &ipk);
        s = sql_prep("SELECT Id FROM Item WHERE OwnerId = ? AND Flag = ? ORDER BY Id LIMIT 1");
        sqlite3_bind_int64(s, 1, it.owner_id);
        sqlite3_bind_int(s, 2, it.flag ? 1 : 0);
        compare_lookup("ItemOwnerFlag", st, ipk, s);

        st = vtor_index_note_noteat_lookup(txn, nt.at, nt.level, vtor_note_is_null_level(&nt), &npk);
        s = sql_prep("SELECT Id FROM Note WHERE At = ? AND Level IS ? ORDER BY Id LIMIT 1");
        sqlite3_bind_int64(s, 1, nt.at);
        bind_real(s, 2, vtor_note_is_null_level(&nt), (double)nt.level);
        /* The cast keeps the key as it is, since note ids stay below 2^63. */
        compare_lookup("NoteAt", st, (int64_t)npk, s);
    }
}

/* The primary keys of each table against SQLite's. */
static void compare_ids(vtor_txn_t *txn)
{
    size_t n, k;
    int t;
    static const char *const q[] = {"SELECT Id FROM Owner ORDER BY Id", "SELECT Id FROM Item ORDER BY Id",
                                    "SELECT Id FROM Note ORDER BY Id"};
    for (t = 0; t < 3; t++)
    {
        /* One static buffer serves the three tables in turn, so each table's lines must be made
           before the next scan overwrites its rows. */
        static uint8_t rows[MAX_LINES * sizeof(vtor_item_row_t)];
        const dc_table_t *tb = &mt_tables[t];
        TK_REQUIRE(tb->scan(txn, false, rows, MAX_LINES, &n) == VTOR_OK);
        TK_REQUIRE(n <= MAX_LINES && sizeof(vtor_note_row_t) <= sizeof(vtor_item_row_t) * 2U);
        for (k = 0U; k < n; k++)
        {
            /* Rows lie one after another as plain bytes, and tb->pk.off leads to the key within a
               row. The key is copied out with memcpy because a byte buffer promises no alignment
               for wider types. */
            const uint8_t *r = rows + k * tb->row_size + tb->pk.off;
            if (t == 0)
            {
                uint16_t v;
                memcpy(&v, r, 2);
                snprintf(g_mine[k], sizeof(line_t), "%u", v);
            }
            else if (t == 1)
            {
                int32_t v;
                memcpy(&v, r, 4);
                snprintf(g_mine[k], sizeof(line_t), "%d", v);
            }
            else
            {
                uint64_t v;
                memcpy(&v, r, 8);
                snprintf(g_mine[k], sizeof(line_t), "%" PRIu64, v);
            }
        }
        compare_lines(tb->name, n, sql_lines(q[t], "i"));
    }
}

/* The three comparisons share one read transaction and so see the same committed state. It returns
   VTOR_OK even after a mismatch, because mismatches are already recorded as test failures. */
static vtor_status_t compare_cb(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    compare_ids(txn);
    compare_scans(txn);
    compare_lookups(txn);
    return VTOR_OK;
}

/* To be called only between transactions, once both sides have committed or rolled back. Otherwise
   SQLite would show rows that the runtime's committed state does not have. */
static void compare_all(const char *when)
{
    check_trees(when);
    TK_REQUIRE(vtor_transaction_read(&tf_db, compare_cb, NULL) == VTOR_OK);
}

/* ---- Random transactions -------------------------------------------------------- */

#define SLOT_OWNER 0
#define SLOT_NOTE 2

/* What one random transaction is to do: how many inserts, and whether the callback ends with an
   error so that all of them are undone. */
typedef struct
{
    int ops;
    bool rollback;
} txn_plan_t;

static unsigned g_outcomes[3]; /* inserted, duplicate, refused otherwise */

/* Works out the expected answer, inserts into the runtime, and copies the row to SQLite only if it
   was accepted. The expectation must come first: once SQLite had the row, it would be a duplicate
   of itself. */
static void one_insert(vtor_txn_t *txn)
{
    vtor_status_t want, got;
    /* Out of seven draws two make an owner, four an item and one a note, so the table with the
       most trees gets the most rows. */
    switch (rnd(7U))
    {
    case 0:
    case 1: {
        vtor_owner_row_t r;
        make_owner(&r);
        want = expect_owner(&r);
        got = vtor_owner_insert(txn, &r);
        if (got == VTOR_OK)
        {
            /* After an accepted insert with id 0, table_next_id holds the key that was just given,
               not the one after it. It has to be read before the next insert moves it. */
            sql_insert_owner(&r, r.id != 0U ? r.id : (uint16_t)tf_db.superblock.table_next_id[SLOT_OWNER]);
        }
        break;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
        vtor_item_row_t r;
        make_item(&r);
        want = expect_item(&r);
        got = vtor_item_insert(txn, &r);
        if (got == VTOR_OK)
        {
            sql_insert_item(&r);
        }
        break;
    }
    default: {
        vtor_note_row_t r;
        make_note(&r);
        want = expect_note(&r);
        got = vtor_note_insert(txn, &r);
        if (got == VTOR_OK)
        {
            sql_insert_note(&r, r.id != 0U ? r.id : tf_db.superblock.table_next_id[SLOT_NOTE]);
        }
        break;
    }
    }
    if (got != want)
    {
        TK_FAIL("insert gave %d, SQLite's state says %d", (int)got, (int)want);
    }
    /* Counts every attempt, including those in transactions that are rolled back later. */
    g_outcomes[got == VTOR_OK ? 0 : (got == VTOR_ERR_DUPLICATE ? 1 : 2)]++;
}

/* A refused row does not end the transaction: the next insert goes on in it and sees the rows
   accepted before. This is how traces of a refused row would show up. */
static vtor_status_t txn_cb(vtor_txn_t *txn, void *ctx)
{
    const txn_plan_t *p = (const txn_plan_t *)ctx;
    int i;
    for (i = 0; i < p->ops; i++)
    {
        one_insert(txn);
    }
    /* An error from the callback makes the write transaction roll back, and vtor_transaction_write
       returns that same error to the test. */
    return p->rollback ? VTOR_ERR_PARAM : VTOR_OK;
}

/* An unset or empty variable gives def. The number is read as decimal, so 0x10 stops at the x and
   counts as 0. */
static unsigned env_or(const char *name, unsigned def)
{
    const char *v = getenv(name);
    return v != NULL && *v != '\0' ? (unsigned)strtoul(v, NULL, 10) : def;
}

static void test_random_inserts_against_sqlite(void)
{
    unsigned rounds = env_or("VTOR_INDEX_ROUNDS", 300U);
    unsigned r;
    /* The lowest bit is set so that the state is never 0, even for seed 0. Seeds 10 and 11
       therefore start the same sequence. */
    g_rng = env_or("VTOR_INDEX_SEED", 0x1DE3A17U) | 1U;
    TK_REQUIRE(tf_open_fresh(g_rng));
    sql_open();
    /* Empty trees are checked too: each scan must end at once, and each lookup must say not found. */
    compare_all("on an empty database");
    for (r = 0U; r < rounds; r++)
    {
        txn_plan_t p;
        vtor_status_t st;
        p.ops = 1 + (int)rnd(4U);
        p.rollback = rnd(6U) == 0U;
        /* SQLite's transaction has to be open before the runtime's starts, because the callback
           inserts into SQLite as it goes, and those rows must disappear again if the plan rolls
           back. */
        sql_exec("BEGIN");
        st = vtor_transaction_write(&tf_db, txn_cb, &p);
        if (p.rollback)
        {
            /* VTOR_ERR_PARAM is here the planned error from txn_cb. Any other status means the
               transaction ended for a different reason. */
            TK_CHECK_EQ(st, VTOR_ERR_PARAM);
            sql_exec("ROLLBACK");
        }
        else
        {
            TK_CHECK_EQ(st, VTOR_OK);
            sql_exec("COMMIT");
        }
        /* Stops at the first round that fails: once the two sides differ, later rounds would only
           report the consequences. */
        if (tk_case_failures() > 0U)
        {
            fprintf(stderr, "seed %" PRIu64 " round %u\n", (uint64_t)env_or("VTOR_INDEX_SEED", 0x1DE3A17U), r);
            return;
        }
        /* The full comparison is costly, so it runs every fifth round and after the last one. With
           300 rounds that is 60 times, and once more after round 299. */
        if (r % 5U == 0U || r + 1U == rounds)
        {
            compare_all("after a transaction");
        }
        /* Restarts after rounds 59, 119 and so on, five times in 300 rounds. What is compared then
           has been read back from the device, not left over in memory. */
        if (r % 60U == 59U)
        {
            TK_REQUIRE(tf_reopen() == VTOR_OK);
            compare_all("after a restart");
        }
    }
    printf("%u inserted, %u duplicates refused, %u other refusals\n", g_outcomes[0], g_outcomes[1], g_outcomes[2]);
    /* Keeps the test from passing without having tested much. With 300 rounds it wants more than
       150 accepted rows, more than 30 duplicates and at least one other refusal. */
    TK_CHECK(g_outcomes[0] > rounds / 2U && g_outcomes[1] > rounds / 10U && g_outcomes[2] > 0U);
}

/* ---- Refusals and NULL keys ---------------------------------------------------------- */

/* A CHAR column holds up to its size, with no terminating NUL when full:
 * text beyond it is cut off, the rest of a zeroed field stays 0. */
static void put_chars(char *field, size_t size, const char *text)
{
    size_t n = strlen(text);
    memcpy(field, text, n < size ? n : size);
}

/* The row starts zeroed, so the unused end of the tag is 0. An id of 0 asks for an automatic key. */
static vtor_owner_row_t owner_row(uint16_t id, const char *tag)
{
    vtor_owner_row_t r;
    memset(&r, 0, sizeof r);
    r.id = id;
    put_chars(r.tag, sizeof r.tag, tag);
    vtor_owner_set_null_rank(&r);
    return r;
}

/* grp < -999 stands for NULL, name NULL for NULL. */
static vtor_item_row_t item_row(int32_t id, uint32_t code, int16_t grp, const char *name)
{
    vtor_item_row_t r;
    memset(&r, 0, sizeof r);
    r.id = id;
    /* Owner 1 must exist before such a row is inserted, unless the caller sets another owner. The
       second reference and the score are NULL, so they neither need a parent nor set a score. */
    r.owner_id = 1U;
    vtor_item_set_null_alt_owner(&r);
    r.code = code;
    if (grp < -999)
    {
        vtor_item_set_null_grp(&r);
    }
    else
    {
        r.grp = grp;
    }
    if (name == NULL)
    {
        vtor_item_set_null_name(&r);
    }
    else
    {
        put_chars(r.name, sizeof r.name, name);
    }
    vtor_item_set_null_score(&r);
    return r;
}

/* Lies just below the limit that item_row tests for, so it always gives a NULL group and can never
   be stored as a number. */
#define NUL_GRP (-1000)

typedef struct
{
    const char *what;
    vtor_item_row_t row;
    vtor_status_t want;
} item_case_t;

/* Inserts good and bad rows within one transaction that commits. It needs the owners p and q from
   owners_cb. */
static vtor_status_t refusals_cb(vtor_txn_t *txn, void *ctx)
{
    /* The order matters, as each row is judged against those accepted before it. A refused row
       collides in one thing only: "same code" repeats code 10 but has a new id and group, and
       "primary key taken" repeats id 1 with a new code and group. */
    item_case_t cases[] = {
        {"first NULL key", item_row(1, 10U, NUL_GRP, NULL), VTOR_OK},
        {"NULL key again: NULL is a value", item_row(2, 11U, NUL_GRP, NULL), VTOR_ERR_DUPLICATE},
        {"same code", item_row(3, 10U, 5, "x"), VTOR_ERR_DUPLICATE},
        {"NULL group, a name", item_row(4, 12U, NUL_GRP, "a"), VTOR_OK},
        {"NULL group, another name", item_row(5, 13U, NUL_GRP, "b"), VTOR_OK},
        {"a group, NULL name", item_row(6, 14U, 7, NULL), VTOR_OK},
        {"that group and NULL again", item_row(7, 15U, 7, NULL), VTOR_ERR_DUPLICATE},
        {"text equal up to its end", item_row(8, 16U, NUL_GRP, "a"), VTOR_ERR_DUPLICATE},
        {"primary key taken", item_row(1, 99U, 9, "q"), VTOR_ERR_DUPLICATE},
        {"group 0 is not NULL", item_row(9, 17U, 0, NULL), VTOR_OK},
    };
    size_t i;
    vtor_owner_row_t o = owner_row(0U, "p");
    /* Remembered before the refused insert of tag p, so that the counter can be compared after it. */
    uint64_t counter = tf_db.superblock.table_next_id[SLOT_OWNER];
    uint16_t pk = 0U;
    (void)ctx;
    /* The 7 is the position of "text equal up to its end" in the list and has to move with it. Its
       name becomes a, two NULs and z, which must still equal the name a of item 4. */
    cases[7].row.name[3] = 'z'; /* after the text's end: not part of it */
    /* A refused automatic key is given back: the next one is the same. */
    TK_CHECK_EQ(vtor_owner_insert(txn, &o), VTOR_ERR_DUPLICATE);
    TK_CHECK_EQ_U(tf_db.superblock.table_next_id[SLOT_OWNER], counter);
    o = owner_row(0U, "r");
    TK_CHECK_EQ(vtor_owner_insert(txn, &o), VTOR_OK);
    TK_CHECK_EQ(vtor_index_owner_ownertag_lookup(txn, "r", &pk), VTOR_OK);
    TK_CHECK_EQ(pk, 3); /* 1 and 2 are taken */
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        vtor_status_t st = vtor_item_insert(txn, &cases[i].row);
        if (st != cases[i].want)
        {
            TK_FAIL("%s: %d, expected %d", cases[i].what, (int)st, (int)cases[i].want);
        }
    }
    return VTOR_OK;
}

/* Owners 1 and 2 with tags p and q are what the other callbacks build on: items refer to them, and
   refusals_cb relies on p being taken. */
static vtor_status_t owners_cb(vtor_txn_t *txn, void *ctx)
{
    vtor_owner_row_t a = owner_row(1U, "p");
    vtor_owner_row_t b = owner_row(2U, "q");
    (void)ctx;
    TK_CHECK_EQ(vtor_owner_insert(txn, &a), VTOR_OK);
    TK_CHECK_EQ(vtor_owner_insert(txn, &b), VTOR_OK);
    return VTOR_OK;
}

/* Refused rows inside a transaction that then commits: the rows accepted
 * around them are all there, the refused ones nowhere, and every tree is
 * exact. */
static void test_refused_rows_leave_no_trace(void)
{
    /* These are the ids whose case expects VTOR_OK. Id 1 belongs here although a later case tries
       it again: that refusal must not harm the first row. */
    static const int32_t present[] = {1, 4, 5, 6, 9};
    static const int32_t absent[] = {2, 3, 7, 8};
    size_t i;
    TK_REQUIRE(tf_open_fresh(11U));
    TK_REQUIRE(vtor_transaction_write(&tf_db, owners_cb, NULL) == VTOR_OK);
    TK_REQUIRE(vtor_transaction_write(&tf_db, refusals_cb, NULL) == VTOR_OK);
    check_trees("after refusals");
    for (i = 0U; i < sizeof present / sizeof present[0]; i++)
    {
        vtor_item_row_t r;
        TK_CHECK_EQ(vtor_item_get_auto(&tf_db, present[i], &r), VTOR_OK);
    }
    for (i = 0U; i < sizeof absent / sizeof absent[0]; i++)
    {
        vtor_item_row_t r;
        TK_CHECK_EQ(vtor_item_get_auto(&tf_db, absent[i], &r), VTOR_ERR_NOT_FOUND);
    }
    /* Repeats the check on what was really written, as the first one may have been answered from
       memory. */
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    check_trees("after a restart");
}

/* ---- Damaged index nodes ---------------------------------------------------------------- */

static vtor_status_t fill_cb(vtor_txn_t *txn, void *ctx)
{
    /* Makes 40 owners, each with one item, and later tests use its numbers. Item i has id 3i, code
       100 + i, group i and owner i, so owner 7 has item 21 as its child. The owner goes in first
       because the item refers to it. */
    int i;
    (void)ctx;
    for (i = 1; i <= 40; i++)
    {
        vtor_owner_row_t o;
        vtor_item_row_t it;
        char tag[8];
        snprintf(tag, sizeof tag, "o%d", i);
        o = owner_row((uint16_t)i, tag);
        TK_CHECK_EQ(vtor_owner_insert(txn, &o), VTOR_OK);
        it = item_row(i * 3, (uint32_t)(100 + i), (int16_t)i, "n");
        it.owner_id = (uint16_t)i;
        /* item_row made the score NULL, and setting the field alone would leave it NULL. The
           scores run from 0 to 3, ten items each. */
        vtor_item_clear_null_score(&it);
        it.score = (double)(i % 4);
        TK_CHECK_EQ(vtor_item_insert(txn, &it), VTOR_OK);
    }
    return VTOR_OK;
}

/* Two ways a node can be bad: the device reports a read error, or it returns bytes that have
   changed, which the runtime has to notice by itself. */
typedef enum
{
    DAMAGE_READS_FAIL,
    DAMAGE_BITS_FLIPPED
} damage_t;

/* Every replica of the tree's root made unreadable or flipped, and the cache
 * emptied, so the next read goes to the device. */
/* Drops every cached image, and what the cache remembers of the nodes it
 * gave up, as a restart does: the damaged nodes are read from the medium
 * again. */
static void drop_cache(void)
{
    TK_REQUIRE(vtor_cache_invalidate_all(&tf_db.rcache) == VTOR_CACHE_OK);
}

static void damage_root(const vtor_block_ref_t *root, damage_t how)
{
    uint32_t r, b;
    /* Covers each replica, since one good copy would be enough for the read to succeed. The Item
       count fits because the damaged trees all belong to Item. */
    for (r = 0U; r < VTOR_TABLE_ITEM_REPLICAS; r++)
    {
        for (b = 0U; b < VTOR_BLOCKS_PER_LOGICAL; b++)
        {
            /* A logical block covers several neighbouring device blocks. If there were 4 to a
               logical block, physical block 5 would be device blocks 20 to 23, reached with b from
               0 to 3. */
            uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(root->replicas[r]) * VTOR_BLOCKS_PER_LOGICAL) + b;
            if (how == DAMAGE_READS_FAIL)
            {
                flashsim_fail_reads_always(tf_dev, dev, true);
            }
            else if (b == 0U)
            {
                flashsim_flip_bit(tf_dev, dev, 40U, 3U);
                flashsim_flip_bit(tf_dev, dev, 90U, 5U);
            }
        }
    }
    drop_cache();
}

/* True only if the given tree is queued and no other is. Slots are numbered separately for indexes
   and foreign keys, so queued(false, 3) wants a 1 in place 3 of the index flags and 0 everywhere
   else, including place 3 of the foreign-key flags. */
static bool queued(bool fk, uint16_t slot)
{
    uint32_t i;
    bool only = true;
    for (i = 0U; i < VTOR_SB_INDEX_CAPACITY; i++)
    {
        only = only && tf_db.derived_rebuild_pending_index[i] == (uint8_t)(!fk && i == slot ? 1U : 0U);
    }
    for (i = 0U; i < VTOR_SB_FK_CAPACITY; i++)
    {
        only = only && tf_db.derived_rebuild_pending_fk[i] == (uint8_t)(fk && i == slot ? 1U : 0U);
    }
    return only;
}

/* The caller sets tree, and damaged_reads_cb fills in the statuses. They are judged outside the
   transaction. */
typedef struct
{
    int tree; /* 0 unique index, 1 non-unique index, 2 FK tree */
    vtor_status_t lookup, scan_asc, scan_desc;
} reads_t;

/* Looks up a key and reads the first entry of a scan, forward in the first pass and backward in
   the second. It returns VTOR_OK whatever the reads gave, so that the test can compare each
   status. */
static vtor_status_t damaged_reads_cb(vtor_txn_t *txn, void *ctx)
{
    reads_t *r = (reads_t *)ctx;
    int32_t pk = 0;
    int d;
    for (d = 0; d < 2; d++)
    {
        vtor_status_t st;
        if (r->tree == 0)
        {
            static vtor_index_item_itemcode_iter_t it;
            uint32_t code;
            r->lookup = vtor_index_item_itemcode_lookup(txn, d ? 105U : 9999U, &pk);
            st = d ? vtor_index_item_itemcode_scan_desc_open(txn, &it) : vtor_index_item_itemcode_scan_open(txn, &it);
            /* Opening a scan may succeed without touching the damaged node, in which case the
               first step has to report it. The status kept is that of whichever call failed first. */
            if (st == VTOR_OK)
            {
                st = vtor_index_item_itemcode_scan_next(txn, &it, &code, &pk);
            }
        }
        else
        {
            static vtor_index_item_itemscore_iter_t it;
            double v;
            bool vn;
            r->lookup = vtor_index_item_itemscore_lookup(txn, d ? 1.0 : 77.0, false, &pk);
            st = d ? vtor_index_item_itemscore_scan_desc_open(txn, &it) : vtor_index_item_itemscore_scan_open(txn, &it);
            if (st == VTOR_OK)
            {
                st = vtor_index_item_itemscore_scan_next(txn, &it, &v, &vn, &pk);
            }
        }
        *(d ? &r->scan_desc : &r->scan_asc) = st;
    }
    return VTOR_OK;
}

/* A damaged node of an index or foreign-key tree is never an absent key or an
 * empty scan: lookups, scans, the unique probe of an insert and the entry
 * messages all fail with VTOR_ERR_CORRUPT_NEEDS_REPAIR, the tree (and only
 * it) is queued for rebuild, and the failed insert leaves nothing. */
static void test_damaged_index_node_is_an_error_and_queues_a_rebuild(void)
{
    static flashsim_t saved;
    int tree;
    int how;
    TK_REQUIRE(tf_open_fresh(23U));
    TK_REQUIRE(vtor_transaction_write(&tf_db, fill_cb, NULL) == VTOR_OK);
    memset(&saved, 0, sizeof saved);
    /* Keeps an image of the filled device, so each round can start from the same good state
       without filling it again. */
    TK_REQUIRE(flashsim_clone(&saved, tf_dev) == 0);
    /* Two kinds of damage on three trees make six rounds. */
    for (how = DAMAGE_READS_FAIL; how <= DAMAGE_BITS_FLIPPED; how++)
    {
        for (tree = 0; tree < 3; tree++)
        {
            const bool fk = tree == 2;
            const uint16_t slot = tree == 0 ? VTOR_IDX_ITEM_ITEMCODE
                                            : (tree == 1 ? VTOR_IDX_ITEM_ITEMSCORE : VTOR_FK_ITEM_OWNERID);
            /* Id, code and group are all unused in fill_cb's rows, so on a sound device this item
               would be accepted. An error can come only from the damaged tree. */
            vtor_item_row_t row = item_row(1000, 5000U, 3000, "new");
            vtor_item_row_t back;
            vtor_status_t st;
            /* Undoes the last round's damage. The runtime is reopened after it, as its cached
               nodes and rebuild flags belong to the device state before the restore. */
            flashsim_restore(tf_dev, &saved);
            TK_REQUIRE(tf_reopen() == VTOR_OK);
            damage_root(fk ? &tf_db.superblock.fk_roots[slot] : &tf_db.superblock.index_roots[slot], (damage_t)how);
            if (!fk)
            {
                /* Only the two indexes have lookups and scans to try. The foreign-key tree is
                   tested through the insert and the delete below. */
                reads_t r;
                r.tree = tree;
                TK_REQUIRE(vtor_transaction_read(&tf_db, damaged_reads_cb, &r) == VTOR_OK);
                TK_CHECK_EQ(r.lookup, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
                TK_CHECK_EQ(r.scan_asc, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
                TK_CHECK_EQ(r.scan_desc, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
                TK_CHECK(queued(false, slot));
            }
            /* Owner 7 exists, so the reference itself is valid and cannot be the reason for the
               refusal. */
            row.owner_id = 7U;
            st = vtor_item_insert_auto(&tf_db, &row);
            if (st != VTOR_ERR_CORRUPT_NEEDS_REPAIR)
            {
                TK_FAIL("damage %d, tree %d: insert gave %d", how, tree, (int)st);
            }
            TK_CHECK(queued(fk, slot));
            /* The insert had to fail as a whole: a row left in the table would be missing from the
               damaged tree. */
            TK_CHECK_EQ(vtor_item_get_auto(&tf_db, 1000, &back), VTOR_ERR_NOT_FOUND);
            if (fk)
            {
                /* Deleting a parent asks the damaged tree for its children:
                 * an error and a queued rebuild, never "no children". */
                memset((void *)tf_db.derived_rebuild_pending_fk, 0, sizeof tf_db.derived_rebuild_pending_fk);
                /* The flags were just cleared, so this delete has to queue the rebuild itself.
                   Owner 7 has item 21, so an answer of "no children" would remove a parent still
                   in use. */
                TK_CHECK_EQ(vtor_owner_delete_auto(&tf_db, 7U), VTOR_ERR_CORRUPT_NEEDS_REPAIR);
                TK_CHECK(queued(true, slot));
            }
        }
    }
    flashsim_restore(tf_dev, &saved);
    flashsim_destroy(&saved);
}

/* The leaves of one tree, found by the runtime's own tree walk. */
#define MAX_LEAVES 64U
/* Filled by collect_leaf during a walk. g_leaf_count must be set to 0 before the walk starts. */
static vtor_block_ref_t g_leaves[MAX_LEAVES];
static uint32_t g_leaf_count;

static vtor_status_t collect_leaf(vtor_db_t *db, vtor_walk_visit_t *v, vtor_walk_level_t *leaf, uint8_t replica_count,
                                  uint16_t owner_id, uint64_t seq)
{
    (void)db, (void)v, (void)replica_count, (void)owner_id, (void)seq;
    if (g_leaf_count < MAX_LEAVES)
    {
        g_leaves[g_leaf_count] = leaf->ref;
    }
    /* Counts on even when the array is full. The test can then see that there were more than
       MAX_LEAVES and does not go on with some leaves left readable. */
    g_leaf_count++;
    return VTOR_OK;
}

/* Enters every node the tree names. */
static bool enter_every_node(vtor_db_t *db, vtor_walk_visit_t *v, const vtor_block_ref_t *ref, uint8_t replica_count,
                             bool node)
{
    (void)db, (void)v, (void)ref, (void)replica_count;
    return node;
}

/* Inserts 150 items starting at the id in ctx, with codes from 1000 + id and groups equal to the
   id, so none collide. They refer to owner 1, which must exist. */
static vtor_status_t fill_many_cb(vtor_txn_t *txn, void *ctx)
{
    int i;
    const int first = *(const int *)ctx;
    for (i = first; i < first + 150; i++)
    {
        vtor_item_row_t it = item_row(i, (uint32_t)(1000 + i), (int16_t)i, "m");
        it.owner_id = 1U;
        TK_CHECK_EQ(vtor_item_insert(txn, &it), VTOR_OK);
    }
    return VTOR_OK;
}

/* Below the root too: with every leaf of the unique index unreadable,
 * lookups, scans both ways and the unique probe of an insert of a taken key
 * all fail with the rebuild queued; none of them says absent, so the taken
 * key is not accepted again. */
static void test_unreadable_leaves_below_the_root(void)
{
    const vtor_block_ref_t *root;
    vtor_walk_visit_t walk;
    uint32_t l, r, i;
    int first;
    /* Code 1042 belongs to item 42, while the id, group and name are new, so the only thing wrong
       with this row is in the unreadable index. The probe cannot see the taken code and must give
       an error, neither accepting the row nor calling it a duplicate. */
    vtor_item_row_t dup = item_row(5000, 1000U + 42U, 31000, "d");
    TK_REQUIRE(tf_open_fresh(29U));
    TK_REQUIRE(vtor_transaction_write(&tf_db, owners_cb, NULL) == VTOR_OK);
    /* Four transactions with 150 items each give ids 0 to 599, enough entries for the index to
       grow beyond a single node. */
    for (first = 0; first < 600; first += 150)
    {
        TK_REQUIRE(vtor_transaction_write(&tf_db, fill_many_cb, &first) == VTOR_OK);
    }
    /* Taken only after the fill, since each commit may move the root. */
    root = &tf_db.superblock.index_roots[VTOR_IDX_ITEM_ITEMCODE];
    g_leaf_count = 0U;
    memset(&walk, 0, sizeof(walk));
    walk.seen = enter_every_node;
    walk.leaf = collect_leaf;
    walk.budget = VTOR_BLOCK_COUNT;
    TK_REQUIRE(vtor_walk_tree_(&tf_db, root, VTOR_TABLE_ITEM_REPLICAS, VTOR_OWNER_INDEX(VTOR_IDX_ITEM_ITEMCODE),
                               tf_db.superblock.commit_seq, &walk) == VTOR_OK);
    /* With at least two leaves the root cannot be a leaf itself, so the damage is really below it. */
    TK_REQUIRE(g_leaf_count >= 2U && g_leaf_count <= MAX_LEAVES);
    for (l = 0U; l < g_leaf_count; l++)
    {
        /* The root has to stay readable, or this would repeat the test of damaged roots. */
        TK_REQUIRE(g_leaves[l].replicas[0] != root->replicas[0]);
        for (r = 0U; r < VTOR_TABLE_ITEM_REPLICAS; r++)
        {
            for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
            {
                flashsim_fail_reads_always(
                    tf_dev, (uint32_t)(vtor_logical_to_physical_block(g_leaves[l].replicas[r]) * VTOR_BLOCKS_PER_LOGICAL) + i,
                    true);
            }
        }
    }
    /* Leaves still held in memory would be answered from there and hide the read errors. */
    drop_cache();
    {
        reads_t rd;
        /* The code 105 that the callback looks up does not exist in this data, where codes start
           at 1000. With the leaves unreadable the runtime cannot know that, so the answer still
           has to be an error. */
        rd.tree = 0;
        TK_REQUIRE(vtor_transaction_read(&tf_db, damaged_reads_cb, &rd) == VTOR_OK);
        TK_CHECK_EQ(rd.lookup, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
        TK_CHECK_EQ(rd.scan_asc, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
        TK_CHECK_EQ(rd.scan_desc, VTOR_ERR_CORRUPT_NEEDS_REPAIR);
    }
    dup.owner_id = 1U;
    TK_CHECK_EQ(vtor_item_insert_auto(&tf_db, &dup), VTOR_ERR_CORRUPT_NEEDS_REPAIR);
    TK_CHECK(queued(false, VTOR_IDX_ITEM_ITEMCODE));
}

/* Programs that fail on a tenth of the device's blocks while rows go in: a
 * failed insert rolls back whole and every committed tree stays exact. */
static void test_failing_programs_leave_exact_trees(void)
{
    uint32_t b;
    int i;
    int ok = 0;
    TK_REQUIRE(tf_open_fresh(31U));
    TK_REQUIRE(vtor_transaction_write(&tf_db, fill_cb, NULL) == VTOR_OK);
    /* Marks blocks 40, 50, 60 and so on. The filling above ran before this, so its rows were
       written without failures. */
    for (b = 40U; b < (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT; b += 10U)
    {
        flashsim_set_bad(tf_dev, b, FLASHSIM_BAD_PROGRAM, 0U);
    }
    /* Ids from 2000, codes from 3000 and groups from 100 do not meet those of fill_cb, and owners
       1 to 40 exist. A refusal can therefore come only from the device. */
    for (i = 0; i < 120; i++)
    {
        vtor_item_row_t row = item_row(2000 + i, (uint32_t)(3000 + i), (int16_t)(100 + i), "f");
        vtor_status_t st;
        row.owner_id = (uint16_t)(1 + i % 40);
        st = vtor_item_insert_auto(&tf_db, &row);
        ok += st == VTOR_OK;
        /* Checks after every tenth insert, twelve times in all, so a tree that went wrong is found
           near the insert that did it. */
        if (i % 10 == 9)
        {
            check_trees("with failing programs");
        }
    }
    /* More than half of the 120 inserts must get through, or the trees would be exact merely
       because little was written. */
    TK_CHECK(ok > 60);
    TK_REQUIRE(tf_reopen() == VTOR_OK);
    check_trees("after a restart with failing programs");
}

/* ---- Power cuts ------------------------------------------------------------------------ */

#define CUT_ITEMS 8

/* Lives in the test's own memory, so the count is still there after the simulated power cut and
   cut_check can compare it with the device. */
typedef struct
{
    int acked; /* items whose insert returned VTOR_OK */
} cut_user_t;

/* Item i of the workload: every index and both reference trees touched,
 * with a NULL reference and a NULL unique key part on some. */
static vtor_item_row_t cut_item(int i)
{
    /* Item 0 has code 50, a NULL group, name a, owner 1 and no second owner. Item 5 has code 55,
       group 5, name f, owner 2 and second owner 2. Items 0, 3 and 6 share the NULL group, but
       their names differ, so the keys stay unique. */
    const char name[2] = {(char)('a' + i), '\0'};
    vtor_item_row_t r = item_row(100 + i, (uint32_t)(50 + i), (int16_t)(i % 3 == 0 ? NUL_GRP : i), name);
    r.owner_id = (uint16_t)(1 + i % 2);
    if (i % 2 == 1)
    {
        vtor_item_clear_null_alt_owner(&r);
        r.alt_owner = 2U;
    }
    vtor_item_clear_null_score(&r);
    r.score = (double)(i % 3);
    return r;
}

/* Prepares the device with owners 1 and 2, the ones cut_item refers to. Returns 0 on success. */
static int cut_setup(flashsim_t *sim, void *user)
{
    (void)user;
    tf_use_device(sim);
    return tf_format_device() && vtor_transaction_write(&tf_db, owners_cb, NULL) == VTOR_OK ? 0 : 1;
}

/* Alternates accepted and refused inserts, so cuts can fall into either kind. After a cut the next
   call fails and the function returns 1 with acked as it stood. */
static int cut_workload(flashsim_t *sim, void *user)
{
    cut_user_t *u = (cut_user_t *)user;
    int i;
    tf_use_device(sim);
    /* Reset before anything can fail: the same struct serves all runs of the sweep, and a count
       from the last run would make cut_check expect rows that were never written. */
    u->acked = 0;
    if (tf_reopen() != VTOR_OK)
    {
        return 1;
    }
    for (i = 0; i < CUT_ITEMS; i++)
    {
        vtor_item_row_t r = cut_item(i);
        vtor_item_row_t dup = cut_item(i);
        dup.id = 900 + i; /* same unique key: refused, and no trace */
        if (vtor_item_insert_auto(&tf_db, &r) != VTOR_OK)
        {
            return 1;
        }
        /* Raised only after the insert has returned VTOR_OK. A cut during the insert of item i
           leaves acked equal to i, which marks it as the one in flight. */
        u->acked = i + 1;
        if (vtor_item_insert_auto(&tf_db, &dup) != VTOR_ERR_DUPLICATE)
        {
            return 1;
        }
    }
    return 0;
}

/* Returns 0 only for trees that match exactly. A read that fails counts as a difference. */
static int cut_trees_exact(void)
{
    int bad = -1;
    return vtor_transaction_read(&tf_db, mt_check_cb, &bad) == VTOR_OK ? bad : 1;
}

/* After the restart: the acknowledged items, perhaps the one in flight, no
 * refused one, and every index and reference tree exact; then one more insert
 * works and every tree is still exact. */
static int cut_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    const cut_user_t *u = (const cut_user_t *)user;
    vtor_item_row_t r;
    int i;
    int n = 0;
    tf_use_device(sim);
    if (tf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    for (i = 0; i < CUT_ITEMS; i++)
    {
        vtor_status_t st = vtor_item_get_auto(&tf_db, 100 + i, &r);
        /* With 3 acknowledged, items 100 to 102 must exist and 104 to 107 must not. Item 103 was
           in flight and may have been committed or lost. The ids from 900 belong to refused rows
           and must never appear. */
        if ((i < u->acked && st != VTOR_OK) || (i > u->acked && st != VTOR_ERR_NOT_FOUND) ||
            vtor_item_get_auto(&tf_db, 900 + i, &r) != VTOR_ERR_NOT_FOUND)
        {
            return tk_cut_failed(point, "item %d gave %d (%d acknowledged)", i, (int)st, u->acked);
        }
        /* Counts the rows that exist. They have no gaps, so n is also the number of the first
           missing item. */
        n += st == VTOR_OK;
    }
    if (cut_trees_exact() != 0)
    {
        return tk_cut_failed(point, "derived trees differ from their tables");
    }
    /* Adds the first item that is not there yet. If all 8 are present, this is item 8 with id 108
       and code 58, whose keys are new as well. */
    r = cut_item(n);
    /* The trees are checked after another restart, so the insert made on the recovered state has
       to be sound on the device too. */
    if (vtor_item_insert_auto(&tf_db, &r) != VTOR_OK || tf_reopen() != VTOR_OK || cut_trees_exact() != 0)
    {
        return tk_cut_failed(point, "the next insert failed or left inexact trees");
    }
    return 0;
}

/* A power cut at every write and erase of inserts into indexed tables. */
static void test_power_cut_at_every_write(void)
{
    /* Shared by the callbacks: cut_workload writes the count that cut_check reads after the cut. */
    static cut_user_t user;
    tk_powercut_sweep("index", flashsim_vtor_config(41), 41, &user, cut_setup, cut_workload, cut_check);
}

TK_MAIN(TK_CASE(test_random_inserts_against_sqlite), TK_CASE(test_refused_rows_leave_no_trace),
        TK_CASE(test_damaged_index_node_is_an_error_and_queues_a_rebuild),
        TK_CASE(test_unreadable_leaves_below_the_root), TK_CASE(test_failing_programs_leave_exact_trees),
        TK_CASE(test_power_cut_at_every_write))
