/* Checks that every secondary index and every foreign-key tree holds exactly
 * the entries its table implies: the table is read through its scan, the
 * entries of its rows are built here from the key layout (flag bytes,
 * component order, primary-key suffix or value), and each derived tree is
 * read raw and compared entry by entry, in key order.
 *
 * The caller describes its schema with dc_table_t (one per table, listing its
 * trees) and calls dc_check inside any transaction; it returns the number of
 * differences and prints the first few. The component codec is the runtime's
 * own (vtor_ikey_put_*), which the key-order test judges against SQLite.
 * Include after vtor_internal.h. */
#ifndef DERIVED_CHECK_H
#define DERIVED_CHECK_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef enum
{
    DC_U8,
    DC_I8,
    DC_U16,
    DC_I16,
    DC_U32,
    DC_I32,
    DC_U64,
    DC_I64,
    DC_F32,
    DC_F64,
    DC_BOOL,
    DC_CHAR
} dc_kind_t;

/* One column of a key: where it lies in the row structure, its type, its
 * element count (the array length, 1 for a scalar) and the bit of the row's
 * _null_bits that marks it NULL (-1 for a NOT NULL column). */
typedef struct
{
    dc_kind_t kind;
    size_t off;
    uint32_t count;
    int null_bit;
} dc_col_t;

/* One derived tree: an index (cols = its key columns in key order) or, with
 * fk set, the foreign-key tree of the reference column cols[0]. */
typedef struct
{
    const char *name;
    bool fk;
    bool unique;
    uint16_t slot; /* VTOR_IDX_* or VTOR_FK_* */
    const dc_col_t *cols;
    int ncols;
} dc_tree_t;

/* scan: reads every row of the table in ascending key order into rows (at
 * most cap of them; *n counts them all); the signature of the differential
 * test's table scans. */
typedef struct
{
    const char *name;
    size_t row_size;
    size_t null_bits_off; /* of _null_bits (any value when no column is nullable) */
    dc_col_t pk;
    uint8_t replicas;
    vtor_status_t (*scan)(vtor_txn_t *txn, bool desc, void *rows, size_t cap, size_t *n);
    const dc_tree_t *trees;
    int ntrees;
} dc_table_t;

#define DC_MAX_KEY 64U

typedef struct
{
    uint8_t key[DC_MAX_KEY];
    uint32_t kl;
    uint8_t val[8];
    uint32_t vl;
} dc_entry_t;

static uint32_t dc_kind_size(dc_kind_t kind)
{
    switch (kind)
    {
    case DC_U16:
    case DC_I16:
        return 2U;
    case DC_U32:
    case DC_I32:
    case DC_F32:
        return 4U;
    case DC_U64:
    case DC_I64:
    case DC_F64:
        return 8U;
    default:
        return 1U;
    }
}

static bool dc_is_null(const dc_table_t *t, const uint8_t *row, const dc_col_t *c)
{
    if (c->null_bit < 0)
    {
        return false;
    }
    return ((row[t->null_bits_off + (size_t)c->null_bit / 8U] >> ((unsigned)c->null_bit % 8U)) & 1U) != 0U;
}

/* Encodes one value of the column (its elements in turn) at dst. */
static void dc_put(const dc_col_t *c, const uint8_t *src, uint8_t *dst)
{
    uint32_t i;
    const uint32_t es = dc_kind_size(c->kind);
    if (c->kind == DC_CHAR)
    {
        vtor_ikey_put_chars_(dst, (const char *)src, c->count);
        return;
    }
    for (i = 0U; i < c->count; i++)
    {
        const uint8_t *s = src + (size_t)i * es;
        uint8_t *d = dst + (size_t)i * es;
        uint8_t u8v;
        int8_t i8v;
        uint16_t u16v;
        int16_t i16v;
        uint32_t u32v;
        int32_t i32v;
        uint64_t u64v;
        int64_t i64v;
        float f;
        double g;
        bool b;
        switch (c->kind)
        {
        case DC_U8: memcpy(&u8v, s, 1); vtor_ikey_put_u8_(d, u8v); break;
        case DC_I8: memcpy(&i8v, s, 1); vtor_ikey_put_i8_(d, i8v); break;
        case DC_U16: memcpy(&u16v, s, 2); vtor_ikey_put_u16_(d, u16v); break;
        case DC_I16: memcpy(&i16v, s, 2); vtor_ikey_put_i16_(d, i16v); break;
        case DC_U32: memcpy(&u32v, s, 4); vtor_ikey_put_u32_(d, u32v); break;
        case DC_I32: memcpy(&i32v, s, 4); vtor_ikey_put_i32_(d, i32v); break;
        case DC_U64: memcpy(&u64v, s, 8); vtor_ikey_put_u64_(d, u64v); break;
        case DC_I64: memcpy(&i64v, s, 8); vtor_ikey_put_i64_(d, i64v); break;
        case DC_F32: memcpy(&f, s, 4); vtor_ikey_put_f32_(d, f); break;
        case DC_F64: memcpy(&g, s, 8); vtor_ikey_put_f64_(d, g); break;
        case DC_BOOL: memcpy(&b, s, 1); vtor_ikey_put_bool_(d, b); break;
        default: break;
        }
    }
}

/* A nullable scalar float holding NaN is NULL, as in SQL. */
static bool dc_value_is_null(const dc_table_t *t, const uint8_t *row, const dc_col_t *c)
{
    if (dc_is_null(t, row, c))
    {
        return true;
    }
    if (c->null_bit >= 0 && c->count == 1U && c->kind == DC_F32)
    {
        float f;
        memcpy(&f, row + c->off, sizeof f);
        return f != f;
    }
    if (c->null_bit >= 0 && c->count == 1U && c->kind == DC_F64)
    {
        double g;
        memcpy(&g, row + c->off, sizeof g);
        return g != g;
    }
    return false;
}

/* The entry the row must have in the tree; false when it has none (a NULL
 * reference). */
static bool dc_entry_of(const dc_table_t *t, const dc_tree_t *tr, const uint8_t *row, dc_entry_t *e)
{
    const uint32_t pks = dc_kind_size(t->pk.kind);
    uint32_t o = 0U;
    int i;
    memset(e, 0, sizeof *e);
    if (tr->fk)
    {
        const dc_col_t *c = &tr->cols[0];
        if (dc_is_null(t, row, c))
        {
            return false;
        }
        dc_put(c, row + c->off, e->key);
        o = dc_kind_size(c->kind);
        dc_put(&t->pk, row + t->pk.off, e->key + o);
        e->kl = o + pks;
        return true;
    }
    for (i = 0; i < tr->ncols; i++)
    {
        const dc_col_t *c = &tr->cols[i];
        const uint32_t size = dc_kind_size(c->kind) * c->count;
        if (c->null_bit >= 0)
        {
            e->key[o++] = dc_value_is_null(t, row, c) ? 0U : 1U;
            if (e->key[o - 1U] == 0U)
            {
                o += size; /* zero-filled */
                continue;
            }
        }
        dc_put(c, row + c->off, e->key + o);
        o += size;
    }
    if (tr->unique)
    {
        memcpy(e->val, row + t->pk.off, pks);
        e->vl = pks;
    }
    else
    {
        dc_put(&t->pk, row + t->pk.off, e->key + o);
        o += pks;
    }
    e->kl = o;
    return true;
}

static int dc_entry_cmp(const void *pa, const void *pb)
{
    const dc_entry_t *a = (const dc_entry_t *)pa;
    const dc_entry_t *b = (const dc_entry_t *)pb;
    uint32_t n = a->kl < b->kl ? a->kl : b->kl;
    int c = memcmp(a->key, b->key, n);
    if (c != 0)
    {
        return c;
    }
    return a->kl < b->kl ? -1 : (a->kl > b->kl ? 1 : 0);
}

static void dc_hex(const char *what, const uint8_t *p, uint32_t n)
{
    uint32_t i;
    fprintf(stderr, " %s=", what);
    for (i = 0U; i < n; i++)
    {
        fprintf(stderr, "%02x", p[i]);
    }
}

static vtor_raw_iter_t dc_iter;

/* Compares one tree with the entries of the rows; returns the differences. */
static int dc_check_tree(vtor_txn_t *txn, const dc_table_t *t, const dc_tree_t *tr, const uint8_t *rows, size_t n,
                         dc_entry_t *want)
{
    size_t nw = 0U;
    size_t i;
    size_t got = 0U;
    int bad = 0;
    const vtor_block_ref_t *root = tr->fk ? &txn->sb->fk_roots[tr->slot] : &txn->sb->index_roots[tr->slot];
    const uint16_t off =
        tr->fk ? (uint16_t)(offsetof(vtor_superblock_t, fk_roots) + tr->slot * sizeof(txn->sb->fk_roots[0]))
               : (uint16_t)(offsetof(vtor_superblock_t, index_roots) + tr->slot * sizeof(txn->sb->index_roots[0]));
    const uint16_t owner = tr->fk ? VTOR_OWNER_FK(tr->slot) : VTOR_OWNER_INDEX(tr->slot);
    vtor_status_t st;
    for (i = 0U; i < n; i++)
    {
        if (dc_entry_of(t, tr, rows + i * t->row_size, &want[nw]))
        {
            nw++;
        }
    }
    qsort(want, nw, sizeof want[0], dc_entry_cmp);
    for (i = 1U; i < nw; i++)
    {
        if (dc_entry_cmp(&want[i - 1U], &want[i]) == 0)
        {
            fprintf(stderr, "derived check: %s.%s: two rows have the same entry key\n", t->name, tr->name);
            bad++;
        }
    }
    st = vtor_raw_scan_open(txn, root, t->replicas, off, owner, &dc_iter);
    while (st == VTOR_OK)
    {
        dc_entry_t e;
        memset(&e, 0, sizeof e);
        st = vtor_raw_scan_next(txn, &dc_iter, e.key, DC_MAX_KEY, &e.kl, e.val, sizeof e.val, &e.vl);
        if (st != VTOR_OK)
        {
            break;
        }
        if (got >= nw || e.kl != want[got].kl || memcmp(e.key, want[got].key, e.kl) != 0 || e.vl != want[got].vl ||
            memcmp(e.val, want[got].val, e.vl) != 0)
        {
            if (bad < 5)
            {
                fprintf(stderr, "derived check: %s.%s entry %zu:", t->name, tr->name, got);
                dc_hex("got", e.key, e.kl);
                dc_hex("val", e.val, e.vl);
                if (got < nw)
                {
                    dc_hex("want", want[got].key, want[got].kl);
                    dc_hex("val", want[got].val, want[got].vl);
                }
                fprintf(stderr, "\n");
            }
            bad++;
        }
        got++;
    }
    if (st != VTOR_DONE)
    {
        fprintf(stderr, "derived check: %s.%s: scan ended with %d\n", t->name, tr->name, (int)st);
        bad++;
    }
    if (got != nw)
    {
        fprintf(stderr, "derived check: %s.%s holds %zu entries, its table implies %zu\n", t->name, tr->name, got,
                nw);
        bad++;
    }
    return bad;
}

/* Every derived tree of every table against its table, in txn's snapshot. */
static int dc_check(vtor_txn_t *txn, const dc_table_t *tables, int ntables)
{
    int bad = 0;
    int ti;
    for (ti = 0; ti < ntables; ti++)
    {
        const dc_table_t *t = &tables[ti];
        size_t n = 0U;
        size_t n2 = 0U;
        uint8_t *rows;
        dc_entry_t *want;
        int k;
        vtor_status_t st = t->scan(txn, false, NULL, 0U, &n); /* counts the rows */
        rows = (uint8_t *)malloc(t->row_size * (n + 1U));
        want = (dc_entry_t *)malloc(sizeof(dc_entry_t) * (n + 1U));
        if (st == VTOR_OK && rows != NULL && want != NULL)
        {
            st = t->scan(txn, false, rows, n, &n2);
        }
        if (st != VTOR_OK || rows == NULL || want == NULL || n2 != n)
        {
            fprintf(stderr, "derived check: scan of %s gave %d (%zu rows, then %zu)\n", t->name, (int)st, n, n2);
            bad++;
        }
        else
        {
            for (k = 0; k < t->ntrees; k++)
            {
                bad += dc_check_tree(txn, t, &t->trees[k], rows, n, want);
            }
        }
        free(rows);
        free(want);
    }
    return bad;
}


/* Defines NAME, a table scan of table T in the checker's form: rows copied
 * into ROWS while they fit, *N counting all of them. */
#define DC_DEFINE_SCAN(NAME, T)                                                                   \
    static vtor_status_t NAME(vtor_txn_t *x, bool desc, void *rows, size_t cap, size_t *n)       \
    {                                                                                             \
        static vtor_##T##_iter_t it;                                                              \
        vtor_status_t st = desc ? vtor_##T##_scan_desc_open(x, &it) : vtor_##T##_scan_open(x, &it); \
        *n = 0;                                                                                   \
        while (st == VTOR_OK)                                                                     \
        {                                                                                         \
            vtor_##T##_row_t row;                                                                 \
            st = vtor_##T##_scan_next(x, &it, &row);                                              \
            if (st == VTOR_OK)                                                                    \
            {                                                                                     \
                if (*n < cap)                                                                     \
                {                                                                                 \
                    memcpy((uint8_t *)rows + *n * sizeof(row), &row, sizeof(row));                \
                }                                                                                 \
                (*n)++;                                                                           \
            }                                                                                     \
        }                                                                                         \
        return st == VTOR_DONE ? VTOR_OK : st;                                                    \
    }

#endif /* DERIVED_CHECK_H */
