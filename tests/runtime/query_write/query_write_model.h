/* What the write-query tests share: the SQLite twin of query_write.vtor's
 * Parents, Kids and Notes, and those tables as text rows, read from either
 * engine, so that they compare (or digest) the same way. Notes only ever
 * takes keys the engines choose (INSERT without the key): SQLite's
 * AUTOINCREMENT, which never hands out a key again, is its twin. */
#ifndef QUERY_WRITE_MODEL_H
#define QUERY_WRITE_MODEL_H
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtor.h"
#include "testkit.h"

/* A setup step that must hold, in functions that return a value. */
#define MUST(cond)                                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            TK_FAIL("%s", #cond);                                                                                      \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

static const char kLiteSchema[] =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE Parents (Id INTEGER PRIMARY KEY,"
    " Tag TEXT NOT NULL UNIQUE CHECK (length(Tag) <= 8),"
    " Score INTEGER CHECK (Score IS NULL OR (typeof(Score) = 'integer' AND Score BETWEEN -1000 AND 1000)),"
    " Flag INTEGER DEFAULT 1 CHECK (Flag IS NULL OR Flag IN (0, 1)),"
    " Note TEXT DEFAULT 'ab' CHECK (Note IS NULL OR length(Note) <= 6),"
    " Level INTEGER NOT NULL DEFAULT 3 CHECK (typeof(Level) = 'integer' AND Level BETWEEN 0 AND 255),"
    " Ratio REAL);"
    "CREATE INDEX ByLevel ON Parents (Level, Score);"
    "CREATE TABLE Kids (Id INTEGER PRIMARY KEY,"
    " ParentC INTEGER REFERENCES Parents(Id) ON DELETE CASCADE,"
    " ParentN INTEGER REFERENCES Parents(Id) ON DELETE SET NULL,"
    " ParentR INTEGER REFERENCES Parents(Id) ON DELETE RESTRICT,"
    " Qty INTEGER NOT NULL CHECK (typeof(Qty) = 'integer' AND Qty BETWEEN -128 AND 127),"
    " Big INTEGER CHECK (Big IS NULL OR typeof(Big) = 'integer'));"
    "CREATE INDEX ByQty ON Kids (Qty);"
    "CREATE TABLE Notes (Id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " Kid INTEGER REFERENCES Kids(Id) ON DELETE CASCADE,"
    " Text TEXT CHECK (Text IS NULL OR length(Text) <= 8));";

/* The tables compared: Parents, Kids, Notes. */
#define DUMP_TABLES 3U

/* ---- comparing the tables ------------------------------------------------- */

/* One row as text: every column, NULL as "N". */
typedef struct
{
    char text[160];
} dump_row_t;

#define MAX_ROWS 256U

/* About 40 KB each (256 rows of 160 bytes), so the callers keep their arrays static rather than on
   the stack. */
typedef struct
{
    dump_row_t rows[MAX_ROWS];
    size_t n;
} dump_t;

/* Appends one column and a '|' that keeps neighbours apart: 1 then 23 gives "1|23|", 12 then 3
   gives "12|3|". The end is found with strlen, so text[0] must be set to NUL before a row's first
   column. */
static inline void cat(dump_row_t *r, const char *s)
{
    size_t len = strlen(r->text);
    snprintf(r->text + len, sizeof(r->text) - len, "%s|", s);
}

/* v is ignored when null is set, so whatever a row struct holds under a NULL column cannot cause a
   difference. */
static inline void cat_i(dump_row_t *r, bool null, int64_t v)
{
    char b[32];
    if (null) snprintf(b, sizeof(b), "N");
    else snprintf(b, sizeof(b), "%lld", (long long)v);
    cat(r, b);
}

/* Seventeen significant digits tell any two different finite doubles apart, so a rounding
   difference between the engines shows up, while 0.125 still prints as "0.125". */
static inline void cat_d(dump_row_t *r, bool null, double v)
{
    char b[40];
    if (null) snprintf(b, sizeof(b), "N");
    else snprintf(b, sizeof(b), "%.17g", v);
    cat(r, b);
}

/* Stops at the first NUL or after cap bytes, so s may fill its array without a terminator. cap
   must be at most 15 to leave room in b for the NUL. With null set, s is not read and may be a
   null pointer. */
static inline void cat_s(dump_row_t *r, bool null, const char *s, size_t cap)
{
    char b[16];
    size_t n = 0U;
    if (null)
    {
        cat(r, "N");
        return;
    }
    while (n < cap && s[n] != '\0') n++;
    memcpy(b, s, n);
    b[n] = '\0';
    cat(r, b);
}

/* Every row of Parents, Kids and Notes into d[0], d[1] and d[2], by primary
 * key. */
static inline vtor_status_t dump_vtor(vtor_txn_t *txn, void *ctx)
{
    dump_t *d = (dump_t *)ctx;
    vtor_parents_iter_t pi;
    vtor_kids_iter_t ki;
    vtor_parents_row_t p;
    vtor_kids_row_t k;
    vtor_notes_iter_t ni;
    vtor_notes_row_t n;
    vtor_status_t st;
    /* The callers reuse their buffers, so the counts start again from zero; rows beyond n are
       stale. */
    d[0].n = d[1].n = d[2].n = 0U;
    MUST(vtor_parents_scan_open(txn, &pi) == VTOR_OK);
    while ((st = vtor_parents_scan_next(txn, &pi, &p)) == VTOR_OK && d[0].n < MAX_ROWS)
    {
        dump_row_t *r = &d[0].rows[d[0].n++];
        r->text[0] = '\0';
        cat_i(r, false, p.id);
        cat_s(r, false, p.tag, sizeof(p.tag));
        cat_i(r, vtor_parents_is_null_score(&p), p.score);
        cat_i(r, vtor_parents_is_null_flag(&p), p.flag ? 1 : 0);
        cat_s(r, vtor_parents_is_null_note(&p), p.note, sizeof(p.note));
        cat_i(r, false, p.level);
        cat_d(r, vtor_parents_is_null_ratio(&p), p.ratio);
    }
    /* Also catches a table that is too big: a 257th row leaves st at VTOR_OK instead of VTOR_DONE. */
    TK_CHECK_EQ(st, VTOR_DONE);
    MUST(vtor_kids_scan_open(txn, &ki) == VTOR_OK);
    while ((st = vtor_kids_scan_next(txn, &ki, &k)) == VTOR_OK && d[1].n < MAX_ROWS)
    {
        dump_row_t *r = &d[1].rows[d[1].n++];
        r->text[0] = '\0';
        cat_i(r, false, k.id);
        cat_i(r, vtor_kids_is_null_parent_c(&k), k.parent_c);
        cat_i(r, vtor_kids_is_null_parent_n(&k), k.parent_n);
        cat_i(r, vtor_kids_is_null_parent_r(&k), k.parent_r);
        cat_i(r, false, k.qty);
        cat_i(r, vtor_kids_is_null_big(&k), k.big);
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    MUST(vtor_notes_scan_open(txn, &ni) == VTOR_OK);
    while ((st = vtor_notes_scan_next(txn, &ni, &n)) == VTOR_OK && d[2].n < MAX_ROWS)
    {
        dump_row_t *r = &d[2].rows[d[2].n++];
        r->text[0] = '\0';
        cat_i(r, false, n.id);
        cat_i(r, vtor_notes_is_null_kid(&n), n.kid);
        cat_s(r, vtor_notes_is_null_text(&n), n.text, sizeof(n.text));
    }
    TK_CHECK_EQ(st, VTOR_DONE);
    return VTOR_OK;
}

/* kinds has one letter per selected column: i for integer, d for double, s for text. The order of
   the columns in sql must be the one dump_vtor uses. */
static inline void dump_lite(sqlite3 *lite, dump_t *d, const char *sql, const char *kinds)
{
    sqlite3_stmt *st = NULL;
    d->n = 0U;
    TK_REQUIRE(sqlite3_prepare_v2(lite, sql, -1, &st, NULL) == SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW && d->n < MAX_ROWS)
    {
        dump_row_t *r = &d->rows[d->n++];
        int c;
        r->text[0] = '\0';
        for (c = 0; kinds[c] != '\0'; c++)
        {
            /* Asked before the value is fetched, since a fetch that converts the column leaves its
               reported type undefined. */
            bool null = sqlite3_column_type(st, c) == SQLITE_NULL;
            if (kinds[c] == 'i') cat_i(r, null, sqlite3_column_int64(st, c));
            if (kinds[c] == 'd') cat_d(r, null, sqlite3_column_double(st, c));
            if (kinds[c] == 's') cat_s(r, null, (const char *)sqlite3_column_text(st, c), 8U);
        }
    }
    sqlite3_finalize(st);
}

static inline void dump_lite_all(sqlite3 *lite, dump_t *d)
{
    dump_lite(lite, &d[0], "SELECT Id, Tag, Score, Flag, Note, Level, Ratio FROM Parents ORDER BY Id", "isiisid");
    dump_lite(lite, &d[1], "SELECT Id, ParentC, ParentN, ParentR, Qty, Big FROM Kids ORDER BY Id", "iiiiii");
    dump_lite(lite, &d[2], "SELECT Id, Kid, Text FROM Notes ORDER BY Id", "iis");
}

/* FNV-1a of the tables' rows. */
static inline uint64_t dump_digest(const dump_t *d)
{
    uint64_t h = UINT64_C(0xcbf29ce484222325);
    size_t t, i;
    const char *c;
    for (t = 0U; t < DUMP_TABLES; t++)
    {
        for (i = 0U; i < d[t].n; i++)
        {
            /* The cast keeps a char above 127 from being sign-extended into the upper bits of h
               where char is signed. */
            for (c = d[t].rows[i].text; *c != '\0'; c++) h = (h ^ (uint8_t)*c) * UINT64_C(0x100000001b3);
            h = (h ^ (uint8_t)'\n') * UINT64_C(0x100000001b3);
        }
        /* Closes each table, even an empty one, so the same row text in Parents or in Kids feeds
           different bytes into the hash. */
        h = (h ^ (uint8_t)'#') * UINT64_C(0x100000001b3);
    }
    return h;
}

#endif /* QUERY_WRITE_MODEL_H */
