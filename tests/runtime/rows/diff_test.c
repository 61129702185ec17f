/* Differential test of the table API against SQLite: the same random
 * inserts (explicit and automatic keys, NULLs, RANGE violations, missing
 * parents), updates, upserts and deletes (with their ON DELETE actions and
 * unique indexes, where NULL is a value), gets, scans in both directions and,
 * where the schema has indexes, index lookups and index scans in both
 * directions go to the generated runtime on the simulated device and to the
 * same tables in an in-memory SQLite database, inside write transactions that
 * commit or roll back, in read transactions and through the one-call
 * wrappers. Every result and every refusal must agree; after every
 * transaction and every restart both hold the same rows; where the adapter
 * describes them, after every write each index and foreign-key tree holds
 * exactly the entries its table implies.
 *
 * DT_ADAPTER names the header describing the schema's tables. Environment:
 * VTOR_DIFF_ROUNDS (write transactions, default 400), VTOR_DIFF_SEED. */
#include "rows_db.h"

#include <inttypes.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testkit.h"

/* The integer kinds come first and end with DT_I64, because kind_int tests k <= DT_I64. A new kind
   that is not an integer has to go after DT_I64. */
typedef enum
{
    DT_U8,
    DT_I8,
    DT_U16,
    DT_I16,
    DT_U32,
    DT_I32,
    DT_U64,
    DT_I64,
    DT_F32,
    DT_F64,
    DT_BOOL,
    DT_CHAR,
    DT_ARR,
    DT_VARBIN
} dt_kind_t;

/* The values index the actions array in sql_create, so both must keep the same order. DT_RESTRICT
   is zero and is therefore what a foreign key gets when its DT_COL entry leaves on_delete out. */
enum
{
    DT_RESTRICT,
    DT_CASCADE,
    DT_SET_NULL
};

/* One column as data, so that a single set of functions can fill, bind, compare and print the rows
   of any table. Fields that an entry does not name are zero: no range, no parent, not a key. */
typedef struct
{
    const char *name; /* the column's name in both databases */
    dt_kind_t kind;
    size_t off;     /* of the member (the data array of a variable-length column) */
    size_t size;    /* bytes of the member */
    size_t len_off; /* variable-length: of its _len member */
    uint32_t cap;   /* variable-length: the declared length */
    /* Also decides the layout of the null bits, since a column that cannot be NULL takes no bit. */
    bool nullable;
    bool pk;
    bool has_range;
    /* Both limits are inclusive. For DT_U64 the integer limits are compared as unsigned numbers in
       model_row_checks. */
    int64_t imin, imax;
    double fmin, fmax;
    int fk1;   /* 1 + the position of the referenced table, 0 for none */
    int on_delete; /* DT_RESTRICT, DT_CASCADE or DT_SET_NULL */
    int extra; /* unused; lets every column entry name one member */
} dt_col_t;

/* One table as data plus its generated functions behind common signatures: rows are void pointers
   and keys are int64_t. DT_TABLE fills this struct by position, so the order of the fields must
   match the order in that macro. */
typedef struct
{
    const char *name;
    size_t row_size;
    const dt_col_t *cols;
    int ncols;
    /* The functions that take a vtor_txn_t run inside a caller's transaction. Those ending in
       _auto take the database instead, and the test gives each such call a SQLite transaction of
       its own. */
    vtor_status_t (*insert)(vtor_txn_t *txn, const void *row);
    vtor_status_t (*insert_auto)(vtor_db_t *db, const void *row);
    vtor_status_t (*get)(vtor_txn_t *txn, int64_t key, void *row);
    vtor_status_t (*get_auto)(vtor_db_t *db, int64_t key, void *row);
    vtor_status_t (*scan)(vtor_txn_t *txn, bool desc, void *rows, size_t cap, size_t *n);
    vtor_status_t (*update)(vtor_txn_t *txn, const void *row);
    vtor_status_t (*upsert)(vtor_txn_t *txn, const void *row);
    vtor_status_t (*del)(vtor_txn_t *txn, int64_t key);
    vtor_status_t (*update_auto)(vtor_db_t *db, const void *row);
    vtor_status_t (*upsert_auto)(vtor_db_t *db, const void *row);
    vtor_status_t (*del_auto)(vtor_db_t *db, int64_t key);
} dt_table_t;

/* A secondary index: its table, its key columns (positions in the table's
 * columns), a lookup by the key values of a row and a full scan giving the
 * primary keys in index order. */
#include "../index/derived_check.h"

/* A table's position in dt_tables and the positions of at most two key columns in that table's
   column array. Both kinds of position go stale when the adapter's arrays are reordered. */
typedef struct
{
    const char *name;
    int table;
    bool unique;
    int cols[2];
    int ncols;
    /* Reads the key values out of a whole row, so op_index can pass a stored or a random row
       without knowing the key's types. */
    vtor_status_t (*lookup)(vtor_txn_t *txn, const void *row, int64_t *pk);
    vtor_status_t (*scan)(vtor_txn_t *txn, bool desc, int64_t *pks, size_t cap, size_t *n);
} dt_index_t;

/* Defines one table's wrappers with the signatures that dt_table_t expects. The cast to pktype
   narrows an int64_t key back to the real key type; a 64-bit unsigned key comes through with its
   bit pattern intact. The adapter must use this before the DT_TABLE entry that names the wrappers. */
#define DT_FUNCS(t, pktype)                                                                                           \
    static vtor_status_t dt_##t##_insert(vtor_txn_t *x, const void *r)                                                \
    {                                                                                                                  \
        return vtor_##t##_insert(x, (const vtor_##t##_row_t *)r);                                                      \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_insert_auto(vtor_db_t *d, const void *r)                                            \
    {                                                                                                                  \
        return vtor_##t##_insert_auto(d, (const vtor_##t##_row_t *)r);                                                 \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_get(vtor_txn_t *x, int64_t k, void *r)                                              \
    {                                                                                                                  \
        return vtor_##t##_get(x, (pktype)k, (vtor_##t##_row_t *)r);                                                    \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_get_auto(vtor_db_t *d, int64_t k, void *r)                                          \
    {                                                                                                                  \
        return vtor_##t##_get_auto(d, (pktype)k, (vtor_##t##_row_t *)r);                                               \
    }                                                                                                                  \
    DC_DEFINE_SCAN(dt_##t##_scan, t)                                                                                   \
    static vtor_status_t dt_##t##_update(vtor_txn_t *x, const void *r)                                                \
    {                                                                                                                  \
        return vtor_##t##_update(x, (const vtor_##t##_row_t *)r);                                                      \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_upsert(vtor_txn_t *x, const void *r)                                                \
    {                                                                                                                  \
        return vtor_##t##_upsert(x, (const vtor_##t##_row_t *)r);                                                      \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_del(vtor_txn_t *x, int64_t k)                                                       \
    {                                                                                                                  \
        return vtor_##t##_delete(x, (pktype)k);                                                                        \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_update_auto(vtor_db_t *d, const void *r)                                            \
    {                                                                                                                  \
        return vtor_##t##_update_auto(d, (const vtor_##t##_row_t *)r);                                                 \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_upsert_auto(vtor_db_t *d, const void *r)                                            \
    {                                                                                                                  \
        return vtor_##t##_upsert_auto(d, (const vtor_##t##_row_t *)r);                                                 \
    }                                                                                                                  \
    static vtor_status_t dt_##t##_del_auto(vtor_db_t *d, int64_t k)                                                   \
    {                                                                                                                  \
        return vtor_##t##_delete_auto(d, (pktype)k);                                                                   \
    }

/* Takes offset and size from the generated row struct, so the description follows a change of
   layout. The trailing arguments are designated initializers, for example .fk1 = 1 or .has_range =
   true with its limits. */
#define DT_COL(t, m, nm, k, nul, ...)                                                                                 \
    {                                                                                                                  \
        .name = nm, .kind = k, .off = offsetof(vtor_##t##_row_t, m), .size = sizeof(((vtor_##t##_row_t *)0)->m),       \
        .nullable = nul, __VA_ARGS__                                                                                   \
    }
/* Relies on the naming of the generated struct: for the member data it also needs data_len. The
   limit L is given by hand and is the one that both the SQLite CHECK and the model enforce. */
#define DT_VB(t, m, nm, nul, L)                                                                                       \
    {                                                                                                                  \
        .name = nm, .kind = DT_VARBIN, .off = offsetof(vtor_##t##_row_t, m),                                          \
        .size = sizeof(((vtor_##t##_row_t *)0)->m), .len_off = offsetof(vtor_##t##_row_t, m##_len), .cap = L,         \
        .nullable = nul                                                                                                \
    }
/* Needs the array dt_<t>_cols and the DT_FUNCS wrappers of the same table to be defined already;
   the number of columns comes from the size of that array. */
#define DT_TABLE(t, nm)                                                                                               \
    {                                                                                                                  \
        nm, sizeof(vtor_##t##_row_t), dt_##t##_cols, (int)(sizeof(dt_##t##_cols) / sizeof(dt_##t##_cols[0])),        \
            dt_##t##_insert, dt_##t##_insert_auto, dt_##t##_get, dt_##t##_get_auto, dt_##t##_scan, dt_##t##_update,    \
            dt_##t##_upsert, dt_##t##_del, dt_##t##_update_auto, dt_##t##_upsert_auto, dt_##t##_del_auto               \
    }

#include DT_ADAPTER

#ifndef DT_ROUNDS
/* The default when the build sets no other number; VTOR_DIFF_ROUNDS in the environment overrides
   both at run time. */
#define DT_ROUNDS 400
#endif
#define DT_NTABLES ((int)(sizeof(dt_tables) / sizeof(dt_tables[0])))
/* The row buffers and the scratch space of in_type have this size, so the largest generated row
   struct of a schema has to fit in it. */
#define DT_MAX_ROW 4096
/* Bounds how many rows one scan can compare: a row struct of 4096 bytes allows 8388608 / 4096 =
   2048 rows. A table that grows past its bound is reported as a failure by check_scan. */
#define DT_SCAN_BYTES (8U * 1024U * 1024U)

/* ---- Random numbers -------------------------------------------------------- */

static uint64_t rng;

/* All random choices come from this one state, so the same seed and round count repeat a run.
   Adding, removing or reordering a draw anywhere changes everything that follows it. */
static uint64_t rnd(void)
{
    return tk_xorshift64(&rng);
}

/* Gives 0 to n - 1. The zero case avoids a remainder by zero and makes no draw. */
static uint64_t rnd_below(uint64_t n)
{
    return n == 0U ? 0U : rnd() % n;
}

/* True for percent of the 100 equally likely draws: chance(0) is never true and chance(100) always
   is. */
static bool chance(unsigned percent)
{
    return rnd_below(100U) < percent;
}

/* ---- Column values ------------------------------------------------------------ */

static bool kind_signed(dt_kind_t k)
{
    return k == DT_I8 || k == DT_I16 || k == DT_I32 || k == DT_I64;
}

static bool kind_int(dt_kind_t k)
{
    /* Holds only while the integer kinds are the first ones in dt_kind_t. */
    return k <= DT_I64;
}

static int kind_bits(dt_kind_t k)
{
    switch (k)
    {
    case DT_U8:
    case DT_I8:
        return 8;
    case DT_U16:
    case DT_I16:
        return 16;
    case DT_U32:
    case DT_I32:
        return 32;
    /* Covers the 64-bit integers. Callers use the result for integer kinds alone. */
    default:
        return 64;
    }
}

/* The smallest and largest value of an integer kind; 64-bit unsigned values
 * travel as their int64 bit pattern. */
static int64_t kind_min(dt_kind_t k)
{
    /* For 8 bits this is -(1 << 7) = -128. The 64-bit case is separate because 1 << 63 does not
       fit in int64_t. */
    return kind_signed(k) ? (kind_bits(k) == 64 ? INT64_MIN : -((int64_t)1 << (kind_bits(k) - 1))) : 0;
}

static int64_t kind_max(dt_kind_t k)
{
    /* The 64-bit kinds are answered first because the shifts below would overflow for them. For
       the others, a signed 8-bit kind gives (1 << 7) - 1 = 127 and an unsigned one (1 << 8) - 1 =
       255. */
    if (k == DT_U64)
    {
        return -1; /* UINT64_MAX */
    }
    if (k == DT_I64)
    {
        return INT64_MAX;
    }
    return kind_signed(k) ? ((int64_t)1 << (kind_bits(k) - 1)) - 1 : ((int64_t)1 << kind_bits(k)) - 1;
}

/* Gives a byte pointer into the row. Values go through memcpy rather than a typed pointer, so no
   alignment or aliasing assumption is made about the row buffers. */
static uint8_t *fld(void *row, const dt_col_t *c)
{
    return (uint8_t *)row + c->off;
}

static const uint8_t *cfld(const void *row, const dt_col_t *c)
{
    return (const uint8_t *)row + c->off;
}

/* Widens to int64_t, the form in which integers reach SQLite. A DT_U64 value of 2^63 or more comes
   out negative: UINT64_MAX becomes -1. Kinds that are not integers or booleans give 0. */
static int64_t get_int(const void *row, const dt_col_t *c)
{
    const uint8_t *p = cfld(row, c);
    switch (c->kind)
    {
    case DT_U8: { uint8_t v; memcpy(&v, p, 1); return v; }
    case DT_I8: { int8_t v; memcpy(&v, p, 1); return v; }
    case DT_U16: { uint16_t v; memcpy(&v, p, 2); return v; }
    case DT_I16: { int16_t v; memcpy(&v, p, 2); return v; }
    case DT_U32: { uint32_t v; memcpy(&v, p, 4); return v; }
    case DT_I32: { int32_t v; memcpy(&v, p, 4); return v; }
    case DT_U64: { uint64_t v; memcpy(&v, p, 8); return (int64_t)v; }
    case DT_I64: { int64_t v; memcpy(&v, p, 8); return v; }
    /* Read as a byte and not as bool, so a stored value other than 0 or 1 shows up as that number
       in a comparison. */
    case DT_BOOL: { uint8_t v; memcpy(&v, p, 1); return v; }
    default: return 0;
    }
}

/* Narrows to the column's type, so a value that is too large wraps: 300 in a DT_U8 column is
   stored as 44. A boolean becomes 1 for any value but zero. Other kinds are left unchanged. */
static void set_int(void *row, const dt_col_t *c, int64_t v)
{
    uint8_t *p = fld(row, c);
    switch (c->kind)
    {
    case DT_U8: { uint8_t x = (uint8_t)v; memcpy(p, &x, 1); break; }
    case DT_I8: { int8_t x = (int8_t)v; memcpy(p, &x, 1); break; }
    case DT_U16: { uint16_t x = (uint16_t)v; memcpy(p, &x, 2); break; }
    case DT_I16: { int16_t x = (int16_t)v; memcpy(p, &x, 2); break; }
    case DT_U32: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); break; }
    case DT_I32: { int32_t x = (int32_t)v; memcpy(p, &x, 4); break; }
    case DT_U64: { uint64_t x = (uint64_t)v; memcpy(p, &x, 8); break; }
    case DT_I64: memcpy(p, &v, 8); break;
    case DT_BOOL: { bool x = v != 0; memcpy(p, &x, 1); break; }
    default: break;
    }
}

/* Widening a float to double loses nothing. A DT_F32 value can therefore go through SQLite's REAL,
   which is a double, and come back with the same bits. */
static double get_real(const void *row, const dt_col_t *c)
{
    if (c->kind == DT_F32)
    {
        float f;
        memcpy(&f, cfld(row, c), 4);
        return (double)f;
    }
    double d;
    memcpy(&d, cfld(row, c), 8);
    return d;
}

/* For DT_F32 the value is rounded to float here, before it reaches either database, so both sides
   start from the same number. */
static void set_real(void *row, const dt_col_t *c, double v)
{
    if (c->kind == DT_F32)
    {
        float f = (float)v;
        memcpy(fld(row, c), &f, 4);
    }
    else
    {
        memcpy(fld(row, c), &v, 8);
    }
}

/* The length member is read and written as 8 bytes; c must be a variable-length column, as len_off
   is zero for the others. */
static uint64_t get_len(const void *row, const dt_col_t *c)
{
    uint64_t n;
    memcpy(&n, (const uint8_t *)row + c->len_off, 8);
    return n;
}

static void set_len(void *row, const dt_col_t *c, uint64_t n)
{
    memcpy((uint8_t *)row + c->len_off, &n, 8);
}

/* Null bit of a column: the nullable columns in declaration order. */
static int null_index(const dt_table_t *t, int col)
{
    /* For Blob in diff_packed, Id and Data cannot be NULL, so Note, Level, Weight and Code get 0,
       1, 2 and 3. */
    int j = 0;
    for (int i = 0; i < col; i++)
    {
        if (t->cols[i].nullable)
        {
            j++;
        }
    }
    return j;
}

/* The null bits start at the first byte of the row, lowest bit first: index 9 is bit 1 of byte 1.
   A column that cannot be NULL gives false whatever that bit holds, because its index belongs to
   the next nullable column. */
static bool is_null(const dt_table_t *t, const void *row, int col)
{
    int j = null_index(t, col);
    return t->cols[col].nullable && ((((const uint8_t *)row)[j / 8] >> (j % 8)) & 1U) != 0U;
}

/* The column must be nullable. For any other column, null_index gives the bit of the next nullable
   column, and that one would be changed instead. */
static void set_null(const dt_table_t *t, void *row, int col, bool on)
{
    int j = null_index(t, col);
    uint8_t *b = (uint8_t *)row + j / 8;
    if (on)
    {
        *b = (uint8_t)(*b | (1U << (j % 8)));
    }
    else
    {
        *b = (uint8_t)(*b & ~(1U << (j % 8)));
    }
}

/* Gives the first column marked as the key, so the model handles single-column keys. Without a
   marked column it falls back to column 0. */
static int pk_col(const dt_table_t *t)
{
    for (int i = 0; i < t->ncols; i++)
    {
        if (t->cols[i].pk)
        {
            return i;
        }
    }
    return 0;
}

/* Decides whether a table takes part in automatic keys: op_insert asks for one with the key 0, and
   it does so for unsigned key types alone. */
static bool pk_unsigned(const dt_table_t *t)
{
    return !kind_signed(t->cols[pk_col(t)].kind);
}

/* ---- SQLite side ---------------------------------------------------------------- */

static sqlite3 *sq;

/* For statements that must succeed, such as creating tables and handling savepoints. An error here
   means the model itself is broken and no longer comparable, so the program stops instead of
   reporting a difference. */
static void sql_exec(const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(sq, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        sqlite3_free(err);
        abort();
    }
}

/* The caller owns the statement and must finalize it. One left open would keep sqlite3_close from
   closing the database at the end. */
static sqlite3_stmt *sql_prep(const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(sq, sql, -1, &st, NULL) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite prepare: %s: %s\n", sql, sqlite3_errmsg(sq));
        abort();
    }
    return st;
}

/* The key order of a table: 64-bit unsigned keys travel as int64 bit
 * patterns, so the large ones (negative there) come last. */
static const char *order_by(const dt_table_t *t, bool desc)
{
    /* The result lives in one static buffer and is overwritten by the next call, so it must be
       used before order_by is called again. */
    static char buf[128];
    const char *pk = t->cols[pk_col(t)].name;
    if (t->cols[pk_col(t)].kind == DT_U64)
    {
        /* The first term sorts the patterns that are not negative before the negative ones.
           Ascending, 5 comes before -1, which stands for UINT64_MAX; descending, both terms turn
           round. */
        snprintf(buf, sizeof(buf), "(%s < 0) %s, %s %s", pk, desc ? "DESC" : "ASC", pk, desc ? "DESC" : "ASC");
    }
    else
    {
        snprintf(buf, sizeof(buf), "%s %s", pk, desc ? "DESC" : "ASC");
    }
    return buf;
}

static void sql_create(void)
{
    char sql[4096];
    /* SQLite does not enforce foreign keys unless a connection asks for it, and it ignores this
       setting inside a transaction. It therefore has to come before the first BEGIN. */
    sql_exec("PRAGMA foreign_keys = ON");
    /* Holds the last automatic key of each table, one slot per position in dt_tables. Keeping it
       in SQLite makes a rollback restore the counter together with the rows. */
    sql_exec("CREATE TABLE dt_counter (slot INTEGER PRIMARY KEY, last INTEGER NOT NULL)");
    for (int ti = 0; ti < DT_NTABLES; ti++)
    {
        const dt_table_t *t = &dt_tables[ti];
        size_t n = (size_t)snprintf(sql, sizeof(sql), "CREATE TABLE %s (", t->name);
        for (int i = 0; i < t->ncols; i++)
        {
            const dt_col_t *c = &t->cols[i];
            /* The key must be declared as exactly INTEGER PRIMARY KEY: that makes it SQLite's
               rowid, which is why a NULL key in sql_insert gets a value chosen by SQLite.
               Characters, arrays and variable-length values are all compared as BLOB bytes. */
            const char *type = kind_int(c->kind) || c->kind == DT_BOOL ? "INTEGER"
                               : (c->kind == DT_F32 || c->kind == DT_F64) ? "REAL"
                                                                           : "BLOB";
            n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s%s %s%s%s", i > 0 ? ", " : "", c->name, type,
                                  c->pk ? " PRIMARY KEY" : "", !c->nullable && !c->pk ? " NOT NULL" : "");
            /* A CHECK passes when its expression is NULL, so SQLite does not test the range of a
               NULL column. The runtime tests the field all the same, which random_row and
               model_row_checks allow for. */
            if (c->has_range && kind_int(c->kind))
            {
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, " CHECK (%s BETWEEN %" PRId64 " AND %" PRId64 ")",
                                      c->name, c->imin, c->imax);
                if (c->kind == DT_U64)
                {
                    /* bit patterns of values >= 2^63 are negative: out of any range here */
                    n += (size_t)snprintf(sql + n, sizeof(sql) - n, " CHECK (%s >= 0)", c->name);
                }
            }
            else if (c->has_range)
            {
                /* Seventeen significant digits are enough for SQLite to read back the same double,
                   so the limits agree on both sides to the last bit. */
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, " CHECK (%s BETWEEN %.17g AND %.17g)", c->name,
                                      c->fmin, c->fmax);
            }
            if (c->kind == DT_VARBIN)
            {
                /* For a BLOB, length() counts bytes, the unit of cap. A NULL value passes, as it
                   does for the ranges. */
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, " CHECK (length(%s) <= %u)", c->name,
                                      (unsigned)c->cap);
            }
            if (c->fk1 > 0)
            {
                /* fk1 is one more than the parent's position, so that zero can mean no parent.
                   SQLite accepts a reference to a table that is created later, so the order of the
                   tables is free. */
                const dt_table_t *p = &dt_tables[c->fk1 - 1];
                static const char *const actions[] = {"RESTRICT", "CASCADE", "SET NULL"};
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, " REFERENCES %s(%s) ON DELETE %s", p->name,
                                      p->cols[pk_col(p)].name, actions[c->on_delete]);
            }
        }
        snprintf(sql + n, sizeof(sql) - n, ")");
        sql_exec(sql);
        /* The counter starts at 0, which makes 1 the first automatic key. */
        snprintf(sql, sizeof(sql), "INSERT INTO dt_counter VALUES (%d, 0)", ti);
        sql_exec(sql);
    }
#ifdef DT_HAS_INDEXES
    /* A unique key treats NULL as a value: (c IS NULL, ifnull(c, 0)) per column. */
    for (size_t ii = 0; ii < sizeof(dt_indexes) / sizeof(dt_indexes[0]); ii++)
    {
        const dt_index_t *ix = &dt_indexes[ii];
        const dt_table_t *t = &dt_tables[ix->table];
        size_t n = (size_t)snprintf(sql, sizeof(sql), "CREATE %sINDEX %s ON %s (", ix->unique ? "UNIQUE " : "",
                                    ix->name, t->name);
        for (int k = 0; k < ix->ncols; k++)
        {
            const char *c = t->cols[ix->cols[k]].name;
            if (ix->unique)
            {
                /* SQLite lets any number of NULLs into a unique index, so the plain column would
                   accept rows the runtime refuses. The pair gives NULL as (1, 0) and the value 0
                   as (0, 0): two NULLs collide, while NULL and 0 stay different. */
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s(%s IS NULL), ifnull(%s, 0)", k > 0 ? ", " : "", c,
                                      c);
            }
            else
            {
                n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s%s", k > 0 ? ", " : "", c);
            }
        }
        snprintf(sql + n, sizeof(sql) - n, ")");
        sql_exec(sql);
    }
#endif
}

/* Binds column col to parameter pos, which counts from 1. The null bit is looked at first, so
   whatever a NULL column's field holds does not reach SQLite. */
static void bind_col(sqlite3_stmt *st, int pos, const dt_table_t *t, const void *row, int col)
{
    const dt_col_t *c = &t->cols[col];
    if (is_null(t, row, col))
    {
        sqlite3_bind_null(st, pos);
    }
    else if (kind_int(c->kind) || c->kind == DT_BOOL)
    {
        sqlite3_bind_int64(st, pos, get_int(row, c));
    }
    else if (c->kind == DT_F32 || c->kind == DT_F64)
    {
        sqlite3_bind_double(st, pos, get_real(row, c));
    }
    else if (c->kind == DT_VARBIN)
    {
        /* A value longer than its column is refused (its CHECK): only its
         * length matters then. */
        uint64_t n = get_len(row, c);
        if (n > c->cap)
        {
            /* The member holds at most cap bytes, so the claimed length cannot be read from it.
               One byte over the limit is enough to fail the CHECK: with cap 40 and length 90, 41
               zero bytes are bound. */
            sqlite3_bind_zeroblob(st, pos, (int)(c->cap + 1U));
            return;
        }
        /* An empty value must become an empty BLOB and not NULL, which is what a null pointer
           would bind. SQLITE_TRANSIENT makes SQLite copy the bytes at once. */
        sqlite3_bind_blob(st, pos, n > 0U ? cfld(row, c) : (const void *)"", (int)n, SQLITE_TRANSIENT);
    }
    else
    {
        /* DT_CHAR and DT_ARR are bound at their full size, bytes after a zero included, as
           rows_equal compares them. */
        sqlite3_bind_blob(st, pos, cfld(row, c), (int)c->size, SQLITE_TRANSIENT);
    }
}

/* Inserts row with the given key (NULL key: SQLite picks one). Returns the
 * extended result code. */
static int sql_insert(const dt_table_t *t, const void *row, const int64_t *key)
{
    char sql[1024];
    size_t n = (size_t)snprintf(sql, sizeof(sql), "INSERT INTO %s VALUES (", t->name);
    sqlite3_stmt *st;
    int rc;
    for (int i = 0; i < t->ncols; i++)
    {
        n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s?", i > 0 ? ", " : "");
    }
    snprintf(sql + n, sizeof(sql) - n, ")");
    st = sql_prep(sql);
    for (int i = 0; i < t->ncols; i++)
    {
        if (t->cols[i].pk)
        {
            /* The key parameter replaces the key in the row, because model_insert may have chosen
               an automatic one. A null pointer is passed when no key is left, so that the row's
               other constraints are still tested. */
            if (key != NULL)
            {
                sqlite3_bind_int64(st, i + 1, *key);
            }
            else
            {
                sqlite3_bind_null(st, i + 1);
            }
        }
        else
        {
            bind_col(st, i + 1, t, row, i);
        }
    }
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE)
    {
        rc = SQLITE_OK;
    }
    else
    {
        /* The extended code tells which kind of constraint failed, which expected_status depends
           on. It belongs to the connection and must be read before another SQLite call can replace
           it. */
        rc = sqlite3_extended_errcode(sq);
    }
    sqlite3_finalize(st);
    return rc;
}

/* Fills a row from the current result row of a SELECT * statement. */
static void row_from_sql(const dt_table_t *t, sqlite3_stmt *st, void *row)
{
    /* Clears the null bits and the unused tails of arrays as well, so the loop below has to set
       only what SQLite returned. */
    memset(row, 0, t->row_size);
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
        {
            set_null(t, row, i, true);
            continue;
        }
        if (kind_int(c->kind) || c->kind == DT_BOOL)
        {
            set_int(row, c, sqlite3_column_int64(st, i));
        }
        else if (c->kind == DT_F32 || c->kind == DT_F64)
        {
            set_real(row, c, sqlite3_column_double(st, i));
        }
        else
        {
            /* The blob is fetched before its size, the order SQLite recommends, because fetching
               may convert the value and change its size. */
            const void *b = sqlite3_column_blob(st, i);
            int n = sqlite3_column_bytes(st, i);
            /* The size test keeps the copy inside the member. An empty value copies nothing, since
               SQLite may return a null pointer for it. */
            if (n > 0 && (size_t)n <= c->size)
            {
                memcpy(fld(row, c), b, (size_t)n);
            }
            if (c->kind == DT_VARBIN)
            {
                set_len(row, c, (uint64_t)n);
            }
        }
    }
}

/* Fills row only when the key exists; otherwise row keeps its old contents. It sees the changes of
   the SQLite transaction that is still open. */
static bool sql_get(const dt_table_t *t, int64_t key, void *row)
{
    char sql[256];
    sqlite3_stmt *st;
    bool found;
    snprintf(sql, sizeof(sql), "SELECT * FROM %s WHERE %s = ?", t->name, t->cols[pk_col(t)].name);
    st = sql_prep(sql);
    sqlite3_bind_int64(st, 1, key);
    found = sqlite3_step(st) == SQLITE_ROW;
    if (found)
    {
        row_from_sql(t, st, row);
    }
    sqlite3_finalize(st);
    return found;
}

/* Returns the number of all rows, not of those stored: rows past cap are counted and dropped. The
   caller can so detect a table that is too large, and cap 0 turns this into a plain count. */
static size_t sql_scan(const dt_table_t *t, bool desc, void *rows, size_t cap)
{
    char sql[256];
    sqlite3_stmt *st;
    size_t n = 0;
    snprintf(sql, sizeof(sql), "SELECT * FROM %s ORDER BY %s", t->name, order_by(t, desc));
    st = sql_prep(sql);
    while (sqlite3_step(st) == SQLITE_ROW)
    {
        if (n < cap)
        {
            row_from_sql(t, st, (uint8_t *)rows + n * t->row_size);
        }
        n++;
    }
    sqlite3_finalize(st);
    return n;
}

/* The statement must have exactly one distinct parameter, which gets arg. If no row comes back,
   *has is false and the result is 0, so 0 alone does not tell whether a value was found. */
static int64_t sql_int(const char *sql, int64_t arg, bool *has)
{
    sqlite3_stmt *st = sql_prep(sql);
    int64_t v = 0;
    sqlite3_bind_int64(st, 1, arg);
    *has = sqlite3_step(st) == SQLITE_ROW;
    if (*has)
    {
        v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
}

static bool sql_has_key(const dt_table_t *t, int64_t key)
{
    char sql[256];
    bool has;
    snprintf(sql, sizeof(sql), "SELECT 1 FROM %s WHERE %s = ?", t->name, t->cols[pk_col(t)].name);
    (void)sql_int(sql, key, &has);
    return has;
}

/* A key of a random existing row, if the table has one. */
static bool sql_random_key(const dt_table_t *t, int64_t *key)
{
    char sql[256];
    bool has;
    int64_t count;
    snprintf(sql, sizeof(sql), "SELECT count(*) FROM %s WHERE ? = ?", t->name);
    {
        sqlite3_stmt *st = sql_prep(sql);
        sqlite3_bind_int64(st, 1, 0);
        sqlite3_bind_int64(st, 2, 0);
        sqlite3_step(st);
        count = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    /* An empty table leaves *key unset; callers test the result before they use the key. */
    if (count == 0)
    {
        return false;
    }
    /* The fixed order makes the offset name the same row in each run with the same seed. */
    snprintf(sql, sizeof(sql), "SELECT %s FROM %s ORDER BY %s LIMIT 1 OFFSET ?", t->cols[pk_col(t)].name, t->name,
             t->cols[pk_col(t)].name);
    *key = sql_int(sql, (int64_t)rnd_below((uint64_t)count), &has);
    return has;
}

static int64_t sql_counter(int ti)
{
    bool has;
    return sql_int("SELECT last FROM dt_counter WHERE slot = ?", ti, &has);
}

/* Runs inside the caller's savepoint or transaction, so undoing the insert also undoes the new
   counter. */
static void sql_set_counter(int ti, int64_t v)
{
    sqlite3_stmt *st = sql_prep("UPDATE dt_counter SET last = ? WHERE slot = ?");
    sqlite3_bind_int64(st, 1, v);
    sqlite3_bind_int64(st, 2, ti);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

/* ---- Random rows ------------------------------------------------------------- */

/* A value of the column's type (wrapped as the C conversion wraps it). */
static int64_t in_type(const dt_col_t *c, int64_t v)
{
    /* Writes the value as the column would store it and reads it back. The copied column has
       offset 0 so that scratch can stand in for a row. For a DT_I8 column, -200 comes back as 56. */
    uint8_t scratch[DT_MAX_ROW];
    dt_col_t at = *c;
    at.off = 0;
    set_int(scratch, &at, v);
    return get_int(scratch, &at);
}

/* One draw in ten each for the smallest key, the largest key and any key of the type. The other
   seven use a small span. Unsigned types can yield 0, from the minimum or by wrapping (256 in
   DT_U8), and op_insert treats that as a request for an automatic key. */
static int64_t random_key(const dt_table_t *t)
{
    const dt_col_t *c = &t->cols[pk_col(t)];
    int64_t lo = kind_min(c->kind);
    int64_t hi = kind_max(c->kind);
    switch (rnd_below(10U))
    {
    case 0:
        return lo;
    case 1:
        return hi;
    case 2:
        return in_type(c, (int64_t)rnd());
    default:
        /* a small span, so that keys collide */
        return in_type(c, kind_signed(c->kind) ? (int64_t)rnd_below(400U) - 200 : 1 + (int64_t)rnd_below(300U));
    }
}

/* Aims at the places where range checks go wrong: 85 percent of the values for a ranged column lie
   inside, half of them on a limit, and the rest are mostly just outside. Columns without a range
   get type limits, zero, small numbers and any value. */
static int64_t random_int(const dt_col_t *c)
{
    int64_t lo = kind_min(c->kind);
    int64_t hi = kind_max(c->kind);
    if (c->has_range && chance(85))
    {
        /* Taken as unsigned because the distance between two int64_t limits may not fit in
           int64_t. For -5 to 5 it is 10, and rnd_below(11) then adds 0 to 10 to the lower limit. */
        uint64_t span = (uint64_t)c->imax - (uint64_t)c->imin;
        switch (rnd_below(4U))
        {
        case 0:
            return c->imin;
        case 1:
            return c->imax;
        default:
            return (int64_t)((uint64_t)c->imin + (span == UINT64_MAX ? rnd() : rnd_below(span + 1U)));
        }
    }
    if (c->has_range)
    {
        /* just outside, where the type allows it */
        if (chance(50) && c->imax != hi)
        {
            /* For a range of -5 to 5 this gives 6, and the branch below gives -6. */
            return c->imax + 1;
        }
        /* When a range starts at the type's own minimum there is no value below it. Big, with imin
           0 in an unsigned type, then falls through to the general choices, which may lie inside
           or outside the range. */
        if (c->imin != lo)
        {
            return c->imin - 1;
        }
    }
    switch (rnd_below(6U))
    {
    case 0:
        return lo;
    case 1:
        return hi;
    case 2:
        return 0;
    case 3:
        return (int64_t)rnd_below(100U) - (kind_signed(c->kind) ? 50 : 0);
    default:
        /* The 64-bit kinds have 2^64 values, a count that would overflow the arithmetic below, so
           they take the raw draw. */
        if (c->kind == DT_U64 || c->kind == DT_I64)
        {
            return (int64_t)rnd();
        }
        /* For DT_I8 this is -128 plus 0 to 255, which covers the whole type. */
        return kind_signed(c->kind) ? lo + (int64_t)rnd_below((uint64_t)(hi - lo) + 1U)
                                    : (int64_t)rnd_below((uint64_t)hi + 1U);
    }
}

/* None of the choices is NaN, which SQLite would store as NULL. For a range of -1.5 to 2.5 the
   values outside are 3.0 and -1.75. */
static double random_real(const dt_col_t *c)
{
    if (c->has_range && chance(85))
    {
        switch (rnd_below(4U))
        {
        case 0:
            return c->fmin;
        case 1:
            return c->fmax;
        default:
            return c->fmin + (c->fmax - c->fmin) * (double)rnd_below(1024U) / 1024.0;
        }
    }
    if (c->has_range)
    {
        return chance(50) ? c->fmax + 0.5 : c->fmin - 0.25;
    }
    switch (rnd_below(5U))
    {
    case 0:
        return 0.0;
    case 1:
        /* Large but finite in each type: 3.0e38 is still below the largest float. */
        return c->kind == DT_F32 ? 3.0e38 : 1.0e300;
    case 2:
        return -1.0e-20;
    default:
        return (double)(int32_t)rnd() / 64.0;
    }
}

/* A random row; NULL columns keep an in-range value in their field (the
 * insert checks RANGE on the field whatever its null bit). */
static void random_row(const dt_table_t *t, void *row)
{
    memset(row, 0, t->row_size);
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        /* For a column that cannot be NULL no draw is made. The choice comes before the value
           because a NULL column with a range needs a value inside it. */
        bool null = c->nullable && chance(20);
        if (c->pk)
        {
            /* The callers may replace this key: op_insert puts 0 there for an automatic key,
               op_update a key that probably exists. */
            set_int(row, c, random_key(t));
            continue;
        }
        if (c->fk1 > 0)
        {
            int64_t k;
            /* Most references go to a row the parent table holds at this moment. About 15 percent,
               and all of them while the parent is empty, get an arbitrary value, which usually has
               no parent row and has to be refused. */
            if (!chance(15) && sql_random_key(&dt_tables[c->fk1 - 1], &k))
            {
                set_int(row, c, k);
            }
            else
            {
                set_int(row, c, random_int(c));
            }
        }
        else if (kind_int(c->kind))
        {
            /* SQLite would accept a NULL here whatever the field held, while the runtime would
               refuse a field outside the range. The lower limit keeps the two comparable. */
            set_int(row, c, null && c->has_range ? c->imin : random_int(c));
        }
        else if (c->kind == DT_BOOL)
        {
            set_int(row, c, (int64_t)rnd_below(2U));
        }
        else if (c->kind == DT_F32 || c->kind == DT_F64)
        {
            set_real(row, c, null && c->has_range ? c->fmin : random_real(c));
        }
        else if (c->kind == DT_VARBIN)
        {
            uint64_t n;
            switch (rnd_below(6U))
            {
            case 0:
                n = 0U;
                break;
            case 1:
                n = c->cap;
                break;
            case 2:
                n = c->cap + 1U + rnd_below(100U); /* longer than its column: refused */
                break;
            default:
                n = rnd_below(c->cap + 1U);
                break;
            }
            /* The length may exceed the array on purpose, so the loop below stops at cap and fills
               just the bytes that exist. */
            set_len(row, c, n);
            for (size_t b = 0; b < (n < c->cap ? n : c->cap); b++)
            {
                fld(row, c)[b] = (uint8_t)rnd();
            }
        }
        else
        {
            for (size_t b = 0; b < c->size; b++)
            {
                /* Zeros are made frequent so that bytes after a zero occur often; stopping at the
                   first zero, as a C string does, would show as a difference. */
                fld(row, c)[b] = chance(30) ? 0U : (uint8_t)rnd();
            }
        }
        if (null)
        {
            set_null(t, row, i, true);
        }
    }
}

/* ---- Comparison ------------------------------------------------------------------ */

/* Rows are equal as SQL rows: the same NULLs and the same values of every
 * column that is not NULL. */
static bool rows_equal(const dt_table_t *t, const void *a, const void *b)
{
    /* Columns are compared one by one and not as one block of memory, since padding, unused array
       tails and the fields of NULL columns may differ between equal rows. */
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        if (is_null(t, a, i) != is_null(t, b, i))
        {
            return false;
        }
        if (is_null(t, a, i))
        {
            continue;
        }
        if (c->kind == DT_VARBIN)
        {
            uint64_t n = get_len(a, c);
            /* The test against cap comes before memcmp and keeps it inside the array when both
               lengths are equal but too large. */
            if (n != get_len(b, c) || n > c->cap || memcmp(cfld(a, c), cfld(b, c), (size_t)n) != 0)
            {
                return false;
            }
        }
        else if (c->kind == DT_BOOL)
        {
            if (get_int(a, c) != get_int(b, c))
            {
                return false;
            }
        }
        else if (memcmp(cfld(a, c), cfld(b, c), c->size) != 0)
        {
            /* Reals reach this too and are compared by their bits, so no tolerance hides a changed
               value. */
            return false;
        }
    }
    return true;
}

/* Writes a row to stderr for a failure or the trace. Integers are shown in their int64_t form, so
   the unsigned value UINT64_MAX appears as -1. */
static void print_row(const dt_table_t *t, const void *row)
{
    fprintf(stderr, "  %s(", t->name);
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        fprintf(stderr, "%s%s=", i > 0 ? ", " : "", c->name);
        if (is_null(t, row, i))
        {
            fprintf(stderr, "NULL");
        }
        else if (kind_int(c->kind) || c->kind == DT_BOOL)
        {
            fprintf(stderr, "%" PRId64, get_int(row, c));
        }
        else if (c->kind == DT_F32 || c->kind == DT_F64)
        {
            fprintf(stderr, "%.17g", get_real(row, c));
        }
        else if (c->kind == DT_VARBIN)
        {
            fprintf(stderr, "<%" PRIu64 " bytes>", get_len(row, c));
        }
        else
        {
            fprintf(stderr, "<%zu bytes>", c->size);
        }
    }
    fprintf(stderr, ")\n");
}

/* ---- The runtime side ----------------------------------------------------------- */

static unsigned data_loss_reports;
/* Set by the first failure and not cleared again. The loops test it and stop, because after one
   difference the two databases no longer match and later reports would be noise. */
static bool failed;
/* Global so that DT_FAIL can name the round from any depth; with the seed it is enough to find the
   failing step again. */
static int round_no;
static bool trace; /* VTOR_DIFF_TRACE: print every write */
/* A delete refused after its actions began leaves what they changed in the
 * transaction (SQLite undoes the statement): the transaction then ends in a
 * rollback on both sides. */
static bool txn_spoiled;

static void on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    /* Other events are ignored here. test_differential requires this counter to be zero at the end
       of the run. */
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        data_loss_reports++;
    }
}

/* Reports the first failure only and stays silent after it, but does not leave the calling
   function. The caller has to return by itself where going on makes no sense. */
#define DT_FAIL(...)                                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!failed)                                                                                                   \
        {                                                                                                              \
            fprintf(stderr, "round %d: ", round_no);                                                                   \
            TK_FAIL(__VA_ARGS__);                                                                                      \
        }                                                                                                              \
        failed = true;                                                                                                 \
    } while (0)

/* scan_a holds the runtime's rows and scan_b SQLite's. They are static because 8 MiB each is too
   much for many stacks, and they are overwritten by each scan. */
static uint8_t scan_a[DT_SCAN_BYTES];
static uint8_t scan_b[DT_SCAN_BYTES];
/* How often each expected insert status came up, for the log. */
static unsigned seen_ok, seen_param, seen_dup, seen_full;

/* Compares a full scan of one table row by row, which tests order as well as contents. It works in
   any open transaction: the runtime scans through txn and SQLite through its own open transaction,
   so both see the changes not yet committed. */
static void check_scan(vtor_txn_t *txn, const dt_table_t *t, bool desc, const char *where)
{
    size_t cap = sizeof(scan_a) / t->row_size;
    size_t nv = 0;
    size_t ns;
    vtor_status_t st = t->scan(txn, desc, scan_a, cap, &nv);
    if (st != VTOR_OK)
    {
        DT_FAIL("%s: %s scan of %s returned %d", where, desc ? "descending" : "ascending", t->name, (int)st);
        return;
    }
    ns = sql_scan(t, desc, scan_b, cap);
    /* Rows past cap were not stored and cannot be compared, so a table that large counts as a
       failure even when both totals agree. */
    if (nv != ns || nv > cap)
    {
        DT_FAIL("%s: %s scan of %s: %zu rows, SQLite %zu", where, desc ? "descending" : "ascending", t->name, nv, ns);
        return;
    }
    for (size_t i = 0; i < nv; i++)
    {
        if (!rows_equal(t, scan_a + i * t->row_size, scan_b + i * t->row_size))
        {
            DT_FAIL("%s: %s scan of %s differs at row %zu", where, desc ? "descending" : "ascending", t->name, i);
            print_row(t, scan_a + i * t->row_size);
            print_row(t, scan_b + i * t->row_size);
            return;
        }
    }
}

/* Declared early because expected_status needs it, while its definition stands with the update and
   delete model. */
static vtor_status_t model_row_checks(const dt_table_t *t, const void *row, bool key_final);

/* Translates SQLite's refusal of an insert into the runtime's status. One row can break several
   constraints at once and SQLite names just one, so a duplicate has to be checked again for a
   problem that the runtime reports first. */
static vtor_status_t expected_status(int sql_rc, const dt_table_t *t, const void *row)
{
    switch (sql_rc)
    {
    case SQLITE_OK:
        return VTOR_OK;
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
        return VTOR_ERR_PARAM;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
        /* The runtime tests parents before it probes the keys. */
        return model_row_checks(t, row, false) != VTOR_OK ? VTOR_ERR_PARAM : VTOR_ERR_DUPLICATE;
    default:
        /* Any other code means that the SQL text or the model is wrong, not that the runtime
           differs. */
        fprintf(stderr, "unexpected SQLite result %d: %s\n", sql_rc, sqlite3_errmsg(sq));
        abort();
    }
}

/* Applies one insert to SQLite the way the runtime must: an automatic key is
 * the next key above the table's counter that is free; past the key type's
 * maximum the insert is refused as full. Returns the expected status. */
static vtor_status_t model_insert(int ti, const void *row, bool auto_key)
{
    const dt_table_t *t = &dt_tables[ti];
    const dt_col_t *pkc = &t->cols[pk_col(t)];
    /* For an automatic key this is replaced below; an explicit key is used as it stands. */
    int64_t key = get_int(row, pkc);
    bool full = false;
    int rc;
    vtor_status_t want;
    if (auto_key)
    {
        /* Worked out in uint64_t so that keys from 2^63 up compare correctly and going past
           UINT64_MAX shows as 0. For a DT_U8 key with the counter at 254 and key 255 taken, k
           moves to 256, which is above 255, and the table is full. */
        uint64_t k = (uint64_t)sql_counter(ti) + 1U;
        uint64_t max = (uint64_t)kind_max(pkc->kind);
        while (k != 0U && k <= max && sql_has_key(t, (int64_t)k))
        {
            k++;
        }
        full = k == 0U || k > max;
        key = (int64_t)k;
    }
    sql_exec("SAVEPOINT dt_ins");
    /* When the table is full the row is still tried, with a key that SQLite picks. A row that also
       breaks a range or lacks its parent is thus expected to give that error, and VTOR_ERR_FULL
       replaces only a success. */
    rc = sql_insert(t, row, full ? NULL : &key);
    want = expected_status(rc, t, row);
    if (want == VTOR_OK && full)
    {
        want = VTOR_ERR_FULL;
    }
    if (want == VTOR_OK)
    {
        if (auto_key)
        {
            /* The counter moves only after a successful automatic insert. Explicit keys leave it
               alone, and the loop above steps over them when it meets them. */
            sql_set_counter(ti, key);
        }
        sql_exec("RELEASE dt_ins");
    }
    else
    {
        /* ROLLBACK TO undoes the changes but leaves the savepoint open, so it must still be
           released. The trial row of a full table disappears here too. */
        sql_exec("ROLLBACK TO dt_ins");
        sql_exec("RELEASE dt_ins");
    }
    return want;
}

/* Shared by all operations, so none of them may run inside another. row_buf holds the input row,
   row_got the runtime's answer and row_want SQLite's. */
static uint8_t row_buf[DT_MAX_ROW];
static uint8_t row_got[DT_MAX_ROW];
static uint8_t row_want[DT_MAX_ROW];

/* Makes one random insert on both sides and compares the statuses. With use_auto_fn the runtime's
   one-call function is used and txn may be NULL; otherwise the caller must have a transaction open
   on both sides. */
static void op_insert(vtor_txn_t *txn, int ti, bool use_auto_fn)
{
    const dt_table_t *t = &dt_tables[ti];
    bool auto_key = pk_unsigned(t) && chance(30);
    vtor_status_t got;
    vtor_status_t want;
    random_row(t, row_buf);
    if (auto_key)
    {
        set_int(row_buf, &t->cols[pk_col(t)], 0);
    }
    else if (pk_unsigned(t) && get_int(row_buf, &t->cols[pk_col(t)]) == 0)
    {
        /* A random explicit key can be 0 as well. The model has to take it as a request for an
           automatic key, or it would store key 0. */
        auto_key = true;
    }
    if (use_auto_fn)
    {
        /* A one-call function is a transaction of its own, so SQLite gets one around the model's
           insert. */
        sql_exec("BEGIN");
    }
    want = model_insert(ti, row_buf, auto_key);
    got = use_auto_fn ? t->insert_auto(&rows_db, row_buf) : t->insert(txn, row_buf);
    /* Each comparison adds 0 or 1. The expected status is counted, so the log shows which outcomes
       the random data reached. */
    seen_ok += want == VTOR_OK;
    seen_param += want == VTOR_ERR_PARAM;
    seen_dup += want == VTOR_ERR_DUPLICATE;
    seen_full += want == VTOR_ERR_FULL;
    if (use_auto_fn)
    {
        /* Follows the runtime's result, so SQLite keeps the row just when the runtime says it did.
           If the two statuses differ, the failure below ends the run anyway. */
        sql_exec(got == VTOR_OK ? "COMMIT" : "ROLLBACK");
    }
    if (trace)
    {
        fprintf(stderr, "round %d: insert%s %s -> %d (want %d)\n", round_no, use_auto_fn ? "_auto" : "", t->name,
                (int)got, (int)want);
        print_row(t, row_buf);
    }
    if (got != want)
    {
        DT_FAIL("insert%s into %s (%s key): runtime %d, SQLite says %d", use_auto_fn ? "_auto" : "", t->name,
                auto_key ? "automatic" : "explicit", (int)got, (int)want);
        print_row(t, row_buf);
    }
}

static void op_get(vtor_txn_t *txn, int ti, bool use_auto_fn)
{
    const dt_table_t *t = &dt_tables[ti];
    int64_t key;
    bool found;
    vtor_status_t got;
    /* A quarter of the lookups, and all of them in an empty table, use any key, so that missing
       keys are tested as well. */
    if (chance(25) || !sql_random_key(t, &key))
    {
        key = random_key(t);
    }
    found = sql_get(t, key, row_want);
    /* The fill pattern makes a field that the runtime leaves unwritten show up as a difference;
       rows left over from an earlier call could match by chance. */
    memset(row_got, 0xA5, t->row_size);
    got = use_auto_fn ? t->get_auto(&rows_db, key, row_got) : t->get(txn, key, row_got);
    if (got != (found ? VTOR_OK : VTOR_ERR_NOT_FOUND))
    {
        DT_FAIL("get%s %s key %" PRId64 ": runtime %d, SQLite %s", use_auto_fn ? "_auto" : "", t->name, key, (int)got,
                found ? "has it" : "has none");
        return;
    }
    if (found && !rows_equal(t, row_got, row_want))
    {
        DT_FAIL("get %s key %" PRId64 ": rows differ", t->name, key);
        print_row(t, row_got);
        print_row(t, row_want);
    }
}

/* ---- Update, upsert, delete ---------------------------------------------------------- */

static unsigned seen_w_ok, seen_w_param, seen_w_dup, seen_w_missing, seen_actions;

/* The checks the runtime makes of a row before it looks for its key: the
 * length of every variable-length value that is not NULL, every RANGE (also
 * on the field of a NULL column) and every parent row. */
static vtor_status_t model_row_checks(const dt_table_t *t, const void *row, bool key_final)
{
    /* Lengths and ranges of all columns come before any parent lookup. Both give VTOR_ERR_PARAM,
       so the result does not depend on which of several faults is met first. */
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        if (c->kind == DT_VARBIN && !is_null(t, row, i) && get_len(row, c) > c->cap)
        {
            return VTOR_ERR_PARAM;
        }
        if (c->has_range && kind_int(c->kind))
        {
            int64_t v = get_int(row, c);
            /* A DT_U64 value is compared as unsigned. With limits 0 and 1000000000000, the pattern
               -1 is UINT64_MAX and counts as above the range. */
            bool out = c->kind == DT_U64 ? ((uint64_t)v < (uint64_t)c->imin || (uint64_t)v > (uint64_t)c->imax)
                                         : (v < c->imin || v > c->imax);
            if (out)
            {
                return VTOR_ERR_PARAM;
            }
        }
        else if (c->has_range)
        {
            double v = get_real(row, c);
            if (v < c->fmin || v > c->fmax)
            {
                return VTOR_ERR_PARAM;
            }
        }
    }
    for (int i = 0; i < t->ncols; i++)
    {
        const dt_col_t *c = &t->cols[i];
        /* With key_final false, a key of 0 in an unsigned column is a placeholder. A reference to
           0 is then not a reference to the row itself and needs a parent stored under 0. */
        const dt_col_t *pkc = &t->cols[pk_col(t)];
        /* a row may reference itself (not through a key still to be chosen) */
        bool self = c->fk1 > 0 && &dt_tables[c->fk1 - 1] == t && get_int(row, c) == get_int(row, pkc) &&
                    (key_final || !(pk_unsigned(t) && get_int(row, pkc) == 0));
        if (c->fk1 > 0 && !is_null(t, row, i) && !self && !sql_has_key(&dt_tables[c->fk1 - 1], get_int(row, c)))
        {
            return VTOR_ERR_PARAM;
        }
    }
    return VTOR_OK;
}

/* Runs sql with ?k bound to column k - 1 of row (and ?ncols+1 to key);
 * returns the extended result code, the rows changed in *changes. */
static int sql_row_stmt(const char *sql, const dt_table_t *t, const void *row, int64_t key, int *changes)
{
    sqlite3_stmt *st = sql_prep(sql);
    int rc;
    for (int i = 0; i < t->ncols; i++)
    {
        if (t->cols[i].pk)
        {
            /* The key comes from the row even when it is 0. Updates and upserts name their row, so
               no automatic key is chosen here. */
            sqlite3_bind_int64(st, i + 1, get_int(row, &t->cols[i]));
        }
        else
        {
            bind_col(st, i + 1, t, row, i);
        }
    }
    /* SQLite's count is the highest parameter number, so it exceeds ncols only if the statement
       uses the additional one for key. */
    if (sqlite3_bind_parameter_count(st) > t->ncols)
    {
        sqlite3_bind_int64(st, t->ncols + 1, key);
    }
    rc = sqlite3_step(st);
    /* Read before the statement is finalized, while the code still belongs to this step. */
    rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(sq);
    sqlite3_finalize(st);
    *changes = sqlite3_changes(sq);
    return rc;
}

/* A refusal of a write that names its row: constraint kinds as the runtime
 * orders them (RANGE, parents, then unique indexes). */
static vtor_status_t refusal(int rc, const dt_table_t *t, const void *row)
{
    /* There is no primary-key case: an update does not change the key, and ON CONFLICT turns an
       existing key of an upsert into an update. */
    switch (rc)
    {
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
        return VTOR_ERR_PARAM;
    case SQLITE_CONSTRAINT_UNIQUE:
        /* SQLite checks parents at the end of the statement */
        return model_row_checks(t, row, true) != VTOR_OK ? VTOR_ERR_PARAM : VTOR_ERR_DUPLICATE;
    default:
        fprintf(stderr, "unexpected SQLite result %d: %s\n", rc, sqlite3_errmsg(sq));
        abort();
    }
}

/* Appends "c = ?k" (or "c = excluded.c") for every column but the key. */
static void set_list(char *sql, size_t cap, const dt_table_t *t, bool excluded)
{
    /* Appends to the text already in sql, which must be a terminated string. The key is left out
       because it selects the row and is not changed. */
    size_t n = strlen(sql);
    bool first = true;
    for (int i = 0; i < t->ncols; i++)
    {
        if (t->cols[i].pk)
        {
            continue;
        }
        if (excluded)
        {
            n += (size_t)snprintf(sql + n, cap - n, "%s%s = excluded.%s", first ? "" : ", ", t->cols[i].name,
                                  t->cols[i].name);
        }
        else
        {
            /* The parameter number is the column's position plus one, the numbering sql_row_stmt
               binds by, so skipping the key does not shift the others. */
            n += (size_t)snprintf(sql + n, cap - n, "%s%s = ?%d", first ? "" : ", ", t->cols[i].name, i + 1);
        }
        first = false;
    }
}

/* Applies the update (upsert) to SQLite; returns the status the runtime must give. */
static vtor_status_t model_update(const dt_table_t *t, const void *row, bool upsert)
{
    char sql[2048];
    int changes = 0;
    int rc;
    vtor_status_t want;
    const char *pk = t->cols[pk_col(t)].name;
    if (upsert)
    {
        /* For Tiny the upsert reads INSERT INTO Tiny VALUES (?1, ?2) ON CONFLICT(Id) DO UPDATE SET
           Val = excluded.Val. The conflict target is the key alone, so a collision in a unique
           index is still an error. */
        size_t n = (size_t)snprintf(sql, sizeof(sql), "INSERT INTO %s VALUES (", t->name);
        for (int i = 0; i < t->ncols; i++)
        {
            n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s?%d", i > 0 ? ", " : "", i + 1);
        }
        snprintf(sql + n, sizeof(sql) - n, ") ON CONFLICT(%s) DO UPDATE SET ", pk);
        set_list(sql, sizeof(sql), t, true);
    }
    else
    {
        /* For Tiny the update reads UPDATE Tiny SET Val = ?2 WHERE Id = ?1. */
        snprintf(sql, sizeof(sql), "UPDATE %s SET ", t->name);
        set_list(sql, sizeof(sql), t, false);
        snprintf(sql + strlen(sql), sizeof(sql) - strlen(sql), " WHERE %s = ?%d", pk, pk_col(t) + 1);
    }
    sql_exec("SAVEPOINT dt_upd");
    rc = sql_row_stmt(sql, t, row, 0, &changes);
    if (rc == SQLITE_OK)
    {
        /* An update that matches no row tests no constraint in SQLite, while the runtime checks
           the row before it looks for the key. The model therefore makes those checks itself, and
           only a valid row leads to VTOR_ERR_NOT_FOUND. */
        want = changes > 0 ? VTOR_OK : model_row_checks(t, row, true);
        if (want == VTOR_OK && changes == 0)
        {
            want = VTOR_ERR_NOT_FOUND;
        }
    }
    else
    {
        want = refusal(rc, t, row);
    }
    /* On a refusal the savepoint is rolled back here and removed by the RELEASE below; a success
       needs just the one RELEASE. */
    sql_exec(want == VTOR_OK ? "RELEASE dt_upd" : "ROLLBACK TO dt_upd");
    if (want != VTOR_OK)
    {
        sql_exec("RELEASE dt_upd");
    }
    return want;
}

/* Whether a row references key through a RESTRICT column (a row referencing
 * itself does not hold up its own delete). */
static bool restrict_child_exists(int ti, int64_t key)
{
    /* Looks through the columns of all tables, since any of them, the deleted row's own table
       included, may refer to table ti. */
    for (int ci = 0; ci < DT_NTABLES; ci++)
    {
        const dt_table_t *ct = &dt_tables[ci];
        for (int i = 0; i < ct->ncols; i++)
        {
            const dt_col_t *c = &ct->cols[i];
            char sql[512];
            bool has;
            if (c->fk1 != ti + 1 || c->on_delete != DT_RESTRICT)
            {
                continue;
            }
            /* The first %d is 1 only for the table of the deleted row. There a row with this key
               that refers to itself is left out; for other tables the 0 makes the NOT clause true
               for each row. */
            snprintf(sql, sizeof(sql), "SELECT 1 FROM %s WHERE %s = ?1 AND NOT (%d AND %s = ?1)", ct->name, c->name,
                     ci == ti, ct->cols[pk_col(ct)].name);
            (void)sql_int(sql, key, &has);
            if (has)
            {
                return true;
            }
        }
    }
    return false;
}

/* Serves model_delete, which compares the totals before and after to see whether a delete took
   other rows with it. */
static int64_t sql_total_rows(void)
{
    int64_t total = 0;
    for (int ti = 0; ti < DT_NTABLES; ti++)
    {
        char sql[256];
        bool has;
        /* The condition is true for each row; it is there to give sql_int a parameter to bind. */
        snprintf(sql, sizeof(sql), "SELECT count(*) FROM %s WHERE ?1 = ?1", dt_tables[ti].name);
        total += sql_int(sql, 0, &has);
    }
    return total;
}

/* Deletes from SQLite and works out the status the runtime must return. A delete can fail with a
   duplicate when ON DELETE SET NULL changes child rows: in a unique index where NULL is a value,
   two children set to NULL may collide. */
static vtor_status_t model_delete(int ti, int64_t key)
{
    const dt_table_t *t = &dt_tables[ti];
    char sql[256];
    sqlite3_stmt *st;
    int rc;
    int changes;
    vtor_status_t want;
    int64_t before = sql_total_rows();
    snprintf(sql, sizeof(sql), "DELETE FROM %s WHERE %s = ?", t->name, t->cols[pk_col(t)].name);
    sql_exec("SAVEPOINT dt_del");
    st = sql_prep(sql);
    sqlite3_bind_int64(st, 1, key);
    rc = sqlite3_step(st);
    rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(sq);
    sqlite3_finalize(st);
    /* SQLite counts the rows deleted directly and not those changed by foreign-key actions, so 0
       means that the key itself was missing. */
    changes = sqlite3_changes(sq);
    if (rc == SQLITE_OK)
    {
        want = changes > 0 ? VTOR_OK : VTOR_ERR_NOT_FOUND;
        /* One row less is the delete itself; a larger drop means that a cascade removed more.
           Actions that only set a column to NULL keep the total and are not counted. */
        if (want == VTOR_OK && sql_total_rows() < before - 1)
        {
            seen_actions++;
        }
    }
    else if (rc == SQLITE_CONSTRAINT_FOREIGNKEY || rc == SQLITE_CONSTRAINT_TRIGGER)
    {
        /* RESTRICT (SQLite raises it from the action's trigger) */
        want = VTOR_ERR_PARAM;
    }
    else if (rc == SQLITE_CONSTRAINT_UNIQUE)
    {
        /* The runtime checks RESTRICT before any other action runs. */
        want = restrict_child_exists(ti, key) ? VTOR_ERR_PARAM : VTOR_ERR_DUPLICATE;
    }
    else
    {
        fprintf(stderr, "unexpected SQLite result %d: %s\n", rc, sqlite3_errmsg(sq));
        abort();
    }
    /* Rolling back also undoes the cascades and NULLs that ran before the refusal. */
    sql_exec(want == VTOR_OK ? "RELEASE dt_del" : "ROLLBACK TO dt_del");
    if (want != VTOR_OK)
    {
        sql_exec("RELEASE dt_del");
    }
    return want;
}

/* Counts expected statuses of updates, upserts and deletes together, apart from those of the
   inserts. */
static void count_write(vtor_status_t want)
{
    seen_w_ok += want == VTOR_OK;
    seen_w_param += want == VTOR_ERR_PARAM;
    seen_w_dup += want == VTOR_ERR_DUPLICATE;
    seen_w_missing += want == VTOR_ERR_NOT_FOUND;
}

/* A key of an existing row most of the time, else any key. */
static int64_t pick_key(const dt_table_t *t, unsigned existing_percent)
{
    int64_t key;
    /* An empty table also ends here, so the caller gets a usable key in any case. */
    if (!chance(existing_percent) || !sql_random_key(t, &key))
    {
        key = random_key(t);
    }
    return key;
}

static void op_update(vtor_txn_t *txn, int ti, bool upsert, bool use_auto_fn)
{
    const dt_table_t *t = &dt_tables[ti];
    vtor_status_t got;
    vtor_status_t want;
    random_row(t, row_buf);
    /* Upserts get an existing key less often than updates, so that both their insert and their
       update path are taken. */
    set_int(row_buf, &t->cols[pk_col(t)], pick_key(t, upsert ? 60U : 80U));
    if (use_auto_fn)
    {
        sql_exec("BEGIN");
    }
    /* The model runs first and asks SQLite about parents and keys as they were before this write;
       the runtime keeps its own data, so the order does not affect it. */
    want = model_update(t, row_buf, upsert);
    if (use_auto_fn)
    {
        got = upsert ? t->upsert_auto(&rows_db, row_buf) : t->update_auto(&rows_db, row_buf);
        /* As for inserts, the runtime's result decides whether SQLite keeps the change. */
        sql_exec(got == VTOR_OK ? "COMMIT" : "ROLLBACK");
    }
    else
    {
        got = upsert ? t->upsert(txn, row_buf) : t->update(txn, row_buf);
    }
    count_write(want);
    if (trace)
    {
        fprintf(stderr, "round %d: %s%s %s -> %d (want %d)\n", round_no, upsert ? "upsert" : "update",
                use_auto_fn ? "_auto" : "", t->name, (int)got, (int)want);
        print_row(t, row_buf);
    }
    if (got != want)
    {
        DT_FAIL("%s%s of %s: runtime %d, SQLite says %d", upsert ? "upsert" : "update", use_auto_fn ? "_auto" : "",
                t->name, (int)got, (int)want);
        print_row(t, row_buf);
    }
}

/* Deletes one key on both sides. Inside a transaction a refusal can have a lasting effect, see
   txn_spoiled; with the one-call function the transaction of that call ends with it. */
static void op_delete(vtor_txn_t *txn, int ti, bool use_auto_fn)
{
    const dt_table_t *t = &dt_tables[ti];
    int64_t key = pick_key(t, 80U);
    vtor_status_t got;
    vtor_status_t want;
    if (use_auto_fn)
    {
        sql_exec("BEGIN");
    }
    want = model_delete(ti, key);
    if (use_auto_fn)
    {
        got = t->del_auto(&rows_db, key);
        sql_exec(got == VTOR_OK ? "COMMIT" : "ROLLBACK");
    }
    else
    {
        got = t->del(txn, key);
    }
    count_write(want);
    /* What remains of the possible refusals is VTOR_ERR_DUPLICATE, raised while the delete's
       actions were running. Missing keys and RESTRICT are found before anything changes, so after
       those the transaction can go on. */
    if (!use_auto_fn && got == want && want != VTOR_OK && want != VTOR_ERR_NOT_FOUND && want != VTOR_ERR_PARAM)
    {
        txn_spoiled = true;
    }
    if (trace)
    {
        fprintf(stderr, "round %d: delete%s %s %" PRId64 " -> %d (want %d)\n", round_no, use_auto_fn ? "_auto" : "",
                t->name, key, (int)got, (int)want);
    }
    if (got != want)
    {
        DT_FAIL("delete%s from %s key %" PRId64 ": runtime %d, SQLite says %d", use_auto_fn ? "_auto" : "", t->name,
                key, (int)got, (int)want);
    }
}

/* ---- Index lookups and scans ------------------------------------------------------------ */

#ifdef DT_HAS_INDEXES
#define DT_NINDEXES ((int)(sizeof(dt_indexes) / sizeof(dt_indexes[0])))
/* Primary keys in index order, the runtime's in idx_a and SQLite's in idx_b. */
static int64_t idx_a[65536];
static int64_t idx_b[65536];
static unsigned seen_lookups_found, seen_lookups_missing;

/* Writes an ORDER BY list of the index's key columns followed by the primary key, which fixes the
   order of rows with equal index keys. All terms take the same direction, so a descending scan
   must be the exact reverse of an ascending one. */
static void order_list(char *buf, size_t cap, const dt_index_t *ix, bool desc)
{
    const dt_table_t *t = &dt_tables[ix->table];
    size_t n = 0;
    buf[0] = '\0';
    for (int k = 0; k < ix->ncols; k++)
    {
        n += (size_t)snprintf(buf + n, cap - n, "%s %s, ", t->cols[ix->cols[k]].name, desc ? "DESC" : "ASC");
    }
    snprintf(buf + n, cap - n, "%s %s", t->cols[pk_col(t)].name, desc ? "DESC" : "ASC");
}

/* Tests one random index, half the time by a lookup and half the time by a full scan. Both compare
   primary keys only; the rows behind them are compared by op_get and check_scan. */
static void op_index(vtor_txn_t *txn)
{
    const dt_index_t *ix = &dt_indexes[rnd_below((uint64_t)DT_NINDEXES)];
    const dt_table_t *t = &dt_tables[ix->table];
    char sql[1024];
    char order[256];
    if (chance(50))
    {
        int64_t key;
        int64_t got_pk = 0;
        bool found;
        int64_t want_pk;
        vtor_status_t got;
        sqlite3_stmt *st;
        size_t n;
        /* the key values of a stored row, or of any row */
        if (!chance(70) || !sql_random_key(t, &key) || !sql_get(t, key, row_buf))
        {
            random_row(t, row_buf);
        }
        n = (size_t)snprintf(sql, sizeof(sql), "SELECT %s FROM %s WHERE ", t->cols[pk_col(t)].name, t->name);
        for (int k = 0; k < ix->ncols; k++)
        {
            /* IS is used and not = because it finds NULL equal to NULL, so a key with a NULL
               column can be looked up like any other. */
            n += (size_t)snprintf(sql + n, sizeof(sql) - n, "%s%s IS ?%d", k > 0 ? " AND " : "",
                                  t->cols[ix->cols[k]].name, k + 1);
        }
        /* If several rows share the index key, the one with the lowest primary key is the expected
           answer. */
        snprintf(sql + n, sizeof(sql) - n, " ORDER BY %s LIMIT 1", t->cols[pk_col(t)].name);
        st = sql_prep(sql);
        for (int k = 0; k < ix->ncols; k++)
        {
            bind_col(st, k + 1, t, row_buf, ix->cols[k]);
        }
        found = sqlite3_step(st) == SQLITE_ROW;
        want_pk = found ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        got = ix->lookup(txn, row_buf, &got_pk);
        seen_lookups_found += found;
        seen_lookups_missing += !found;
        /* The key is compared only when a row was found; otherwise got_pk says nothing. */
        if (got != (found ? VTOR_OK : VTOR_ERR_NOT_FOUND) || (found && got_pk != want_pk))
        {
            DT_FAIL("lookup in %s: runtime %d (key %" PRId64 "), SQLite %s %" PRId64, ix->name, (int)got, got_pk,
                    found ? "has" : "has none", want_pk);
            print_row(t, row_buf);
        }
    }
    else
    {
        bool desc = chance(50);
        size_t nv = 0;
        size_t ns = 0;
        sqlite3_stmt *st;
        vtor_status_t got = ix->scan(txn, desc, idx_a, sizeof(idx_a) / sizeof(idx_a[0]), &nv);
        order_list(order, sizeof(order), ix, desc);
        snprintf(sql, sizeof(sql), "SELECT %s FROM %s ORDER BY %s", t->cols[pk_col(t)].name, t->name, order);
        st = sql_prep(sql);
        while (sqlite3_step(st) == SQLITE_ROW)
        {
            if (ns < sizeof(idx_b) / sizeof(idx_b[0]))
            {
                idx_b[ns] = sqlite3_column_int64(st, 0);
            }
            /* Counts past the end of idx_b too, so a longer result shows as a different total. */
            ns++;
        }
        sqlite3_finalize(st);
        /* memcmp runs only after the status and the two totals agree. */
        if (got != VTOR_OK || nv != ns || memcmp(idx_a, idx_b, nv * sizeof(idx_a[0])) != 0)
        {
            size_t i = 0;
            /* Finds the position for the message. If one list is a prefix of the other, this stops
               at the shorter length. */
            while (i < nv && i < ns && idx_a[i] == idx_b[i])
            {
                i++;
            }
            DT_FAIL("%s scan of %s: runtime %d, %zu entries, SQLite %zu; first difference at %zu", desc ? "descending" : "ascending",
                    ix->name, (int)got, nv, ns, i);
        }
    }
}
#else
/* Without indexes the callers still pick this operation, which then does nothing; the random
   choice itself stays the same. */
static void op_index(vtor_txn_t *txn)
{
    (void)txn;
}
#endif

/* ---- Index and foreign-key trees against their tables ------------------------------------- */

static void check_trees(vtor_txn_t *txn, const char *where)
{
#ifdef DT_HAS_TREES
    /* The result is a number of differences. Adapters that define no DT_HAS_TREES skip this check. */
    int bad = dc_check(txn, dt_dc_tables, (int)(sizeof(dt_dc_tables) / sizeof(dt_dc_tables[0])));
    if (bad != 0)
    {
        DT_FAIL("%s: %d differences between the derived trees and their tables", where, bad);
    }
#else
    (void)txn;
    (void)where;
#endif
}

/* Lets check_trees run as the body of a read transaction, with the text for the message passed as
   ctx. It returns VTOR_OK even after a difference, as DT_FAIL has recorded that already. */
static vtor_status_t check_trees_cb(vtor_txn_t *txn, void *ctx)
{
    check_trees(txn, (const char *)ctx);
    return VTOR_OK;
}

/* What test_differential decides before a write transaction starts: the largest number of
   operations and whether it should commit. */
typedef struct
{
    int ops;
    bool commit;
} dt_write_ctx_t;

/* The body of a write transaction: out of 100 draws, 35 insert, 15 update, 10 upsert, 12 delete,
   10 get, 8 use an index and 10 scan. Each operation also runs on SQLite, in the transaction that
   test_differential opened before. */
static vtor_status_t write_txn(vtor_txn_t *txn, void *ctx)
{
    dt_write_ctx_t *w = (dt_write_ctx_t *)ctx;
    for (int i = 0; i < w->ops && !failed && !txn_spoiled; i++)
    {
        int ti = (int)rnd_below((uint64_t)DT_NTABLES);
        unsigned r = (unsigned)rnd_below(100U);
        if (r < 35U)
        {
            op_insert(txn, ti, false);
        }
        else if (r < 50U)
        {
            op_update(txn, ti, false, false);
        }
        else if (r < 60U)
        {
            op_update(txn, ti, true, false);
        }
        else if (r < 72U)
        {
            op_delete(txn, ti, false);
        }
        else if (r < 82U)
        {
            op_get(txn, ti, false);
        }
        else if (r < 90U)
        {
            op_index(txn);
        }
        else
        {
            check_scan(txn, &dt_tables[ti], chance(50), "inside a write transaction");
        }
        /* The draws below 72 are exactly the four kinds of write above. If the shares change, this
           limit has to change with them. */
        if (r < 72U)
        {
            check_trees(txn, "after a write");
        }
    }
    if (txn_spoiled)
    {
        /* An error status makes the runtime roll back. test_differential sees txn_spoiled and
           takes this status for a planned rollback. */
        return VTOR_ERR_CONSTRAINT;
    }
    /* VTOR_DONE asks for a rollback that is not an error; the caller expects to get it back from
       vtor_transaction_write. */
    return w->commit ? VTOR_OK : VTOR_DONE;
}

/* The body of a read transaction: half gets, a quarter index operations and a quarter scans. No
   SQLite transaction is open here, and none is needed because nothing changes between the two
   sides. */
static vtor_status_t read_txn(vtor_txn_t *txn, void *ctx)
{
    int ops = *(int *)ctx;
    for (int i = 0; i < ops && !failed; i++)
    {
        int ti = (int)rnd_below((uint64_t)DT_NTABLES);
        unsigned r = (unsigned)rnd_below(100U);
        if (r < 50U)
        {
            op_get(txn, ti, false);
        }
        else if (r < 75U)
        {
            op_index(txn);
        }
        else
        {
            check_scan(txn, &dt_tables[ti], chance(50), "inside a read transaction");
        }
    }
    return VTOR_OK;
}

/* The full comparison: each table in both directions, then the trees. The trees are checked last
   and only if the rows agree, so a wrong table is reported as such and not as a wrong tree. */
static vtor_status_t check_all(vtor_txn_t *txn, void *ctx)
{
    const char *where = (const char *)ctx;
    for (int ti = 0; ti < DT_NTABLES && !failed; ti++)
    {
        check_scan(txn, &dt_tables[ti], false, where);
        check_scan(txn, &dt_tables[ti], true, where);
    }
    if (!failed)
    {
        check_trees(txn, where);
    }
    return VTOR_OK;
}

static void restart(void)
{
    vtor_status_t st;
    /* Opens the database without formatting it, so the rows stored before must still be there when
       check_all runs next. */
    st = rows_open(on_corruption);
    if (st != VTOR_OK)
    {
        DT_FAIL("vtor_init after a restart returned %d", (int)st);
    }
}

static int env_int(const char *name, int dflt)
{
    const char *v = getenv(name);
    /* An unset or empty variable gives the default. Text that is not a number gives 0 through
       atoi, so a misspelt round count runs no rounds at all. */
    return v != NULL && *v != '\0' ? atoi(v) : dflt;
}

static void test_differential(void)
{
    int rounds = env_int("VTOR_DIFF_ROUNDS", DT_ROUNDS);
    vtor_status_t st;
    /* Spreads small seeds over the whole state. Adding 1 turns seed 0 into state 1; a xorshift
       generator would stay at zero if it started there. */
    rng = (uint64_t)env_int("VTOR_DIFF_SEED", 1) * 0x9E3779B97F4A7C15ULL + 1U;
    trace = env_int("VTOR_DIFF_TRACE", 0) != 0;
    TK_REQUIRE(sqlite3_open(":memory:", &sq) == SQLITE_OK);
    sql_create();
    /* Both sides start with empty tables: the model has just been created and the runtime's
       database is formatted here. */
    TK_REQUIRE(rows_format(on_corruption, 7U) == VTOR_OK);

    for (round_no = 0; round_no < rounds && !failed; round_no++)
    {
        /* Of 100 rounds about 60 are write transactions, 20 read transactions, 15 groups of
           one-call operations and 5 restarts. */
        unsigned kind = (unsigned)rnd_below(100U);
        if (kind < 60U)
        {
            dt_write_ctx_t w;
            txn_spoiled = false;
            w.ops = 1 + (int)rnd_below(12U);
            w.commit = chance(75);
            /* SQLite's transaction has to be open before the callback runs, since the operations
               inside set savepoints and depend on it for the rollback. */
            sql_exec("BEGIN");
            st = vtor_transaction_write(&rows_db, write_txn, &w);
            if (txn_spoiled)
            {
                /* The callback gave up, so SQLite must roll back even if a commit was planned. The
                   runtime's VTOR_ERR_CONSTRAINT is then turned into VTOR_DONE, which makes the
                   comparison below hold for this case as well. */
                w.commit = false;
                txn_spoiled = false;
                if (st == VTOR_ERR_CONSTRAINT)
                {
                    st = VTOR_DONE;
                }
            }
            /* Ends SQLite's side as planned, whatever the runtime returned; a runtime that did
               otherwise is reported by the test below. */
            sql_exec(w.commit ? "COMMIT" : "ROLLBACK");
            if (st != (w.commit ? VTOR_OK : VTOR_DONE))
            {
                DT_FAIL("write transaction (%s) returned %d", w.commit ? "commit" : "rollback", (int)st);
            }
        }
        else if (kind < 80U)
        {
            int ops = 1 + (int)rnd_below(6U);
            st = vtor_transaction_read(&rows_db, read_txn, &ops);
            if (st != VTOR_OK)
            {
                DT_FAIL("read transaction returned %d", (int)st);
            }
        }
        else if (kind < 95U)
        {
            for (int i = 0; i < 3 && !failed; i++)
            {
                int ti = (int)rnd_below((uint64_t)DT_NTABLES);
                unsigned r = (unsigned)rnd_below(100U);
                if (r < 30U)
                {
                    /* No transaction is passed because the one-call functions open their own;
                       op_insert does not touch txn in this mode. */
                    op_insert(NULL, ti, true);
                }
                else if (r < 45U)
                {
                    op_update(NULL, ti, false, true);
                }
                else if (r < 60U)
                {
                    op_update(NULL, ti, true, true);
                }
                else if (r < 75U)
                {
                    op_delete(NULL, ti, true);
                }
                else
                {
                    op_get(NULL, ti, true);
                }
                if (r < 75U && !failed)
                {
                    (void)vtor_transaction_read(&rows_db, check_trees_cb, (void *)"after a one-call write");
                }
            }
        }
        else
        {
            restart();
            (void)vtor_transaction_read(&rows_db, check_all, (void *)"after a restart");
        }
        if (!failed)
        {
            /* Runs after each round that has not failed, reads and restarts included, so a change
               that should have been rolled back is found in the round that made it. */
            st = vtor_transaction_read(&rows_db, check_all, (void *)"after a transaction");
            if (st != VTOR_OK)
            {
                DT_FAIL("read transaction for the full comparison returned %d", (int)st);
            }
        }
    }
    /* A single report of lost data fails the run, even when all rows still compared equal. */
    TK_CHECK_EQ(data_loss_reports, 0);
    TK_CHECK(!failed);
    {
        /* The rows really got there: report the table sizes for the log. */
        for (int ti = 0; ti < DT_NTABLES; ti++)
        {
            /* With cap 0 nothing is stored in scan_b and the result is just the number of rows. */
            size_t n = sql_scan(&dt_tables[ti], false, scan_b, 0);
            printf("  %s: %zu rows\n", dt_tables[ti].name, n);
        }
        /* A zero in these lines shows that the random data did not reach that outcome, which a
           passing run would not reveal otherwise. */
        printf("  inserts expected: %u ok, %u refused (range or parent), %u duplicate, %u full\n", seen_ok,
               seen_param, seen_dup, seen_full);
        printf("  updates, upserts, deletes expected: %u ok (%u deletes with actions), %u refused (range, parent or "
               "RESTRICT), %u duplicate, %u not found\n",
               seen_w_ok, seen_actions, seen_w_param, seen_w_dup, seen_w_missing);
#ifdef DT_HAS_INDEXES
        printf("  index lookups: %u found, %u not found\n", seen_lookups_found, seen_lookups_missing);
#endif
    }
    sqlite3_close(sq);
}

TK_MAIN(TK_CASE(test_differential))
