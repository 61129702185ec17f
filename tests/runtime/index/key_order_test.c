/* Index keys sort as SQL sorts their values. Random rows of every key type
 * (integers of each width and sign at their limits, floats with -0.0, the
 * infinities and NaN, bool, text with bytes after its NUL, arrays, NULLs)
 * get their keys from the generated lookups; sorted byte by byte, the keys
 * must give SQLite's ORDER BY of the same values (equal keys exactly where
 * SQLite sees peers), and the generated scan step must decode each key back
 * to the value SQL holds.
 *
 * The tree is not involved: stand-ins of the tree calls capture the key a
 * lookup builds and replay sorted entries to the scan step. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

#include "testkit.h"
#include "vtor_internal.h"

/* Each test starts with setup, which fills g_rows with 400 rows; the first call also copies them
   into SQLite's table k. check_index then takes one index at a time through shared globals: a
   lookup leaves its key in g_cap, the key goes into g_entries, and the sorted entries are replayed
   from there through the scan calls. A row's id is its position in g_rows and in the rank array,
   so ids must stay within 0 to ROWS - 1. */
#define ROWS 400U
#define MAXK 64U

/* ---- Stand-ins of the tree ------------------------------------------------ */

static uint8_t g_cap[MAXK];
static uint32_t g_cap_len;
static unsigned g_reports;

typedef struct
{
    uint8_t key[MAXK];
    uint32_t kl;
    int32_t id;
} entry_t;

static entry_t g_entries[ROWS];
static size_t g_feed_n;
static size_t g_feed_pos;
static bool g_feed_unique;

/* Keeps the length even when the key is too long to copy, so the comparison with the expected size
   shows the excess while g_cap is not overrun. */
static void capture(const void *key, uint32_t len)
{
    g_cap_len = len;
    if (len <= MAXK)
    {
        memcpy(g_cap, key, len);
    }
}

vtor_status_t vtor_derived_lookup_with_rebuild(vtor_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)
{
    (void)txn, (void)root_sb_offset, (void)replica_count, (void)out_val, (void)val_capacity, (void)out_len,
        (void)owner_id;
    capture(key, key_len);
    return VTOR_ERR_NOT_FOUND;
}

/* A reader's unique lookup goes to the tree straight. */
vtor_status_t vtor_betree_lookup(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                 uint32_t *out_len, uint16_t owner_id)
{
    (void)txn, (void)root_ref, (void)replica_count, (void)out_val, (void)val_capacity, (void)out_len, (void)owner_id;
    capture(key, key_len);
    return VTOR_ERR_NOT_FOUND;
}

void vtor_enqueue_derived_rebuild_(vtor_db_t *db, uint16_t root_sb_offset)
{
    (void)db, (void)root_sb_offset;
}

/* Non-unique lookups arrive here with the key columns alone as prefix, without the primary key:
   for ByMix the captured length is 15, not 19. VTOR_DONE means that no entry has the prefix. */
vtor_status_t vtor_prefix_first_unchecked_(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                           uint16_t owner_id, const void *prefix, uint8_t prefix_len, void *out_key,
                                           uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                           uint32_t *out_val_len)
{
    (void)txn, (void)root_ref, (void)replica_count, (void)owner_id, (void)out_key, (void)key_cap, (void)out_key_len,
        (void)out_val, (void)val_cap, (void)out_val_len;
    capture(prefix, prefix_len);
    return VTOR_DONE;
}

/* Rewinds the replay. Without this the second index checked would start at the end left by the
   first one and get VTOR_DONE at once. */
static vtor_status_t feed_open(void)
{
    g_feed_pos = 0U;
    return VTOR_OK;
}

vtor_status_t vtor_raw_scan_open(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter)
{
    (void)txn, (void)root_ref, (void)replica_count, (void)root_sb_offset, (void)owner_id, (void)iter;
    return feed_open();
}

/* Replays in ascending order too, because check_index walks g_entries from front to back. A
   descending open therefore exercises the generated open call, not the direction of the scan. */
vtor_status_t vtor_raw_scan_open_desc(vtor_txn_t *txn, const vtor_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, vtor_raw_iter_t *iter)
{
    (void)txn, (void)root_ref, (void)replica_count, (void)root_sb_offset, (void)owner_id, (void)iter;
    return feed_open();
}

/* Unique index entries carry the primary key as value (host order),
 * non-unique ones at the end of the key. */
vtor_status_t vtor_raw_scan_next(vtor_txn_t *txn, vtor_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    const entry_t *e;
    (void)txn, (void)iter;
    /* Tested before the read, so that the extra call check_index makes after the last entry does
       not run past g_entries. */
    if (g_feed_pos >= g_feed_n)
    {
        return VTOR_DONE;
    }
    e = &g_entries[g_feed_pos++];
    if (e->kl > key_cap)
    {
        return VTOR_ERR_PARAM;
    }
    memcpy(out_key, e->key, e->kl);
    *out_key_len = e->kl;
    *out_val_len = 0U;
    if (g_feed_unique)
    {
        if (val_cap < sizeof e->id)
        {
            return VTOR_ERR_PARAM;
        }
        memcpy(out_val, &e->id, sizeof e->id);
        *out_val_len = sizeof e->id;
    }
    return VTOR_OK;
}

uint8_t vtor_sb_index_replica_count_(uint32_t schema_version, uint32_t slot)
{
    (void)schema_version, (void)slot;
    return 1U;
}

void vtor_corruption_report_(vtor_db_t *db, vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx)
{
    (void)db, (void)event, (void)table_id, (void)block_id, (void)replica_idx;
    /* Counted here and compared with 0 at the end of the first test, so a scan step that reports
       one of the replayed entries as corrupt makes it fail. */
    g_reports++;
}

/* ---- Rows ------------------------------------------------------------------ */

enum
{
    /* The order matters: make_row and same_column take every constant up to C_A as a nullable
       column and those after it as NOT NULL. A new nullable column belongs before C_A, a new NOT
       NULL one between C_A and C_COUNT. */
    C_U8,
    C_I8,
    C_U16,
    C_I16,
    C_U32,
    C_I32,
    C_U64,
    C_I64,
    C_F,
    C_D,
    C_B,
    C_S,
    C_A,
    C_FA,
    C_NI32,
    C_ND,
    C_NS,
    C_COUNT
};

/* One random row. null is indexed by the C_ constants, and its entries above C_A stay false. s and
   ns have no closing NUL when the text fills the array, so they must be read together with their
   size. */
typedef struct
{
    int32_t id;
    uint8_t u8;
    int8_t i8;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f;
    double d;
    bool b;
    char s[6];
    int16_t a[2];
    float fa[2];
    int32_t ni32;
    double nd;
    char ns[4];
    bool null[C_COUNT];
} row_t;

static row_t g_rows[ROWS];
static vtor_db_t g_db;
static vtor_superblock_t g_sb;
static vtor_txn_t g_txn;
/* A fixed seed, so that a failing row comes up again in the next run. It must not be 0, a state
   that xorshift never leaves. */
static uint64_t g_rng = 0x9E3779B97F4A7C15ULL;

static uint64_t rnd64(void)
{
    return tk_xorshift64(&g_rng);
}

static uint32_t rnd(uint32_t n)
{
    return (uint32_t)(rnd64() % n);
}

/* Integers: the limits and their neighbours, small values, random bits; few
 * distinct values so that ties are common. */
static uint64_t pick_bits(unsigned bits, bool is_signed)
{
    /* 64 bits are a case of their own because shifting a 64-bit value by 64 is undefined. For 8
       bits mask is 0xFF and top is 0x80, which as int8_t are -1 and -128. */
    uint64_t mask = bits == 64U ? ~0ULL : ((1ULL << bits) - 1U);
    uint64_t top = 1ULL << (bits - 1U);
    uint64_t v;
    switch (rnd(9U))
    {
    case 0: v = is_signed ? top : 0U; break;                     /* minimum */
    case 1: v = is_signed ? top + 1U : 1U; break;                /* minimum + 1 */
    case 2: v = is_signed ? mask : 2U; break;                    /* -1 */
    case 3: v = 0U; break;
    case 4: v = 1U; break;
    case 5: v = is_signed ? top - 1U : mask; break;              /* maximum */
    case 6: v = is_signed ? top - 2U : mask - 1U; break;         /* maximum - 1 */
    /* A narrow range that makes ties likely. For signed 8 bits it gives 252 to 258, which the
       final mask turns into -4 to 2; for unsigned values of any width it gives 128 to 134. */
    case 7: v = rnd64() % 7U + (is_signed ? mask - 3U : 0x80U); break;
    default: v = rnd64(); break;
    }
    return v & mask;
}

static double pick_double(bool single)
{
    /* The tables differ because 1e300 is beyond the range of float and 1e-310 would become zero
       there; 1e-40 is still a subnormal float. Both have 14 entries, the number passed to rnd
       below. */
    static const double specials[] = {-INFINITY, -1e300, -2.5, -1.0, -1e-310, -0.0, 0.0, 1e-310, 1.0, 2.5, 1e300,
                                      INFINITY, NAN, -NAN};
    static const double fspecials[] = {-INFINITY, -3.0e38, -2.5, -1.0, -1e-40, -0.0, 0.0, 1e-40, 1.0, 2.5, 3.0e38,
                                       INFINITY, NAN, -NAN};
    if (rnd(3U) != 0U)
    {
        return single ? fspecials[rnd(14U)] : specials[rnd(14U)];
    }
    /* Multiples of 1/8 from -125.0 to 125.0: a draw of 0 gives -1000 / 8 and a draw of 2000 gives
       1000 / 8. They are exact in float as well, so the casts in make_row do not change them. */
    return ((double)(int64_t)(rnd64() % 2001U) - 1000.0) / 8.0;
}

/* Text of 0..n bytes (no NUL inside), then a NUL and leftovers that are not
 * part of it when it is shorter than the array. */
static void pick_text(char *s, unsigned n)
{
    /* Bytes from 0x80 up are included because a comparison as signed char would put them before
       the letters, while memcmp and SQLite's default collation compare unsigned bytes. */
    static const unsigned char alphabet[] = {'a', 'b', 'z', 'A', 0x7F, 0x80, 0xFF, ' '};
    /* len can equal n, and then no NUL is written. With n = 6 and len = 2, bytes 0 and 1 come from
       the alphabet, byte 2 is the NUL and bytes 3 to 5 are random. */
    unsigned len = rnd(n + 1U);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        unsigned char c = i < len ? alphabet[rnd(sizeof alphabet)] : (i == len ? 0U : (unsigned char)rnd(256U));
        memcpy(&s[i], &c, 1U);
    }
}

static void make_row(row_t *r, int32_t id)
{
    unsigned c;
    memset(r, 0, sizeof *r);
    r->id = id;
    r->u8 = (uint8_t)pick_bits(8U, false);
    {
        uint8_t u = (uint8_t)pick_bits(8U, true);
        memcpy(&r->i8, &u, 1U);
    }
    r->u16 = (uint16_t)pick_bits(16U, false);
    {
        uint16_t u = (uint16_t)pick_bits(16U, true);
        memcpy(&r->i16, &u, 2U);
    }
    r->u32 = (uint32_t)pick_bits(32U, false);
    {
        uint32_t u = (uint32_t)pick_bits(32U, true);
        memcpy(&r->i32, &u, 4U);
    }
    /* SQLite holds integers as int64: the unsigned 64-bit column stays below
     * 2^63 here; its upper half has a test of its own. */
    r->u64 = pick_bits(64U, false) >> 1;
    {
        uint64_t u = pick_bits(64U, true);
        memcpy(&r->i64, &u, 8U);
    }
    r->f = (float)pick_double(true);
    r->d = pick_double(false);
    r->b = rnd(2U) != 0U;
    pick_text(r->s, 6U);
    {
        uint16_t u0 = (uint16_t)pick_bits(16U, true), u1 = (uint16_t)pick_bits(16U, true);
        memcpy(&r->a[0], &u0, 2U);
        memcpy(&r->a[1], &u1, 2U);
    }
    r->fa[0] = (float)pick_double(true);
    r->fa[1] = (float)pick_double(true);
    {
        uint32_t u = (uint32_t)pick_bits(32U, true);
        memcpy(&r->ni32, &u, 4U);
    }
    r->nd = pick_double(false);
    pick_text(r->ns, 4U);
    /* Columns up to C_A are NULL in about one row of eight. The value drawn above stays in place
       under the flag, so a lookup that let it into the key would separate rows that SQLite sees as
       peers. */
    for (c = 0U; c <= C_A; c++)
    {
        r->null[c] = rnd(8U) == 0U;
    }
}

/* ---- The row as SQL holds it ------------------------------------------------- */

static size_t text_len(const char *s, size_t n)
{
    size_t i = 0U;
    while (i < n && s[i] != '\0')
    {
        i++;
    }
    return i;
}

/* NULL columns hold zero, a NaN of a nullable float is NULL, -0.0 is 0.0,
 * text ends at its NUL. */
static void sql_form(const row_t *in, row_t *out)
{
    size_t n;
    *out = *in;
    /* The NaN tests must come before the lines at the end that clear NULL columns: a NaN in f
       first sets null[C_F] and is then replaced by 0. nd and fa are NOT NULL and keep their NaN. */
    if (isnan(out->f))
    {
        out->null[C_F] = true;
    }
    if (isnan(out->d))
    {
        out->null[C_D] = true;
    }
    n = text_len(out->s, sizeof out->s);
    memset(out->s + n, 0, sizeof out->s - n);
    n = text_len(out->ns, sizeof out->ns);
    memset(out->ns + n, 0, sizeof out->ns - n);
    /* This assignment does have an effect: -0.0 compares equal to 0.0, so it drops the sign, which
       same_float would otherwise report as a difference. */
    if (out->f == 0.0f)
    {
        out->f = 0.0f;
    }
    if (out->d == 0.0)
    {
        out->d = 0.0;
    }
    if (out->nd == 0.0)
    {
        out->nd = 0.0;
    }
    if (out->fa[0] == 0.0f)
    {
        out->fa[0] = 0.0f;
    }
    if (out->fa[1] == 0.0f)
    {
        out->fa[1] = 0.0f;
    }
    /* A scan step must hand back zero along with the flag of a NULL column, because same_column
       compares the value even when both flags are set. */
    if (out->null[C_U8]) out->u8 = 0U;
    if (out->null[C_I8]) out->i8 = 0;
    if (out->null[C_U16]) out->u16 = 0U;
    if (out->null[C_I16]) out->i16 = 0;
    if (out->null[C_U32]) out->u32 = 0U;
    if (out->null[C_I32]) out->i32 = 0;
    if (out->null[C_U64]) out->u64 = 0U;
    if (out->null[C_I64]) out->i64 = 0;
    if (out->null[C_F]) out->f = 0.0f;
    if (out->null[C_D]) out->d = 0.0;
    if (out->null[C_B]) out->b = false;
    if (out->null[C_S]) memset(out->s, 0, sizeof out->s);
    if (out->null[C_A]) memset(out->a, 0, sizeof out->a);
}

/* Two NaNs match whatever their sign or payload. For other values == alone would accept -0.0 for
   0.0, hence the sign test. */
static bool same_float(double a, double b)
{
    return (isnan(a) && isnan(b)) || (a == b && signbit(a) == signbit(b));
}

/* Whether column c of the decoded row equals the SQL form. */
static bool same_column(const row_t *want, const row_t *got, unsigned c)
{
    /* The scan steps of columns above C_A take no flag argument, so their null entries in the
       decoded row still hold check_index's filler and must not be compared. */
    if (c <= C_A && want->null[c] != got->null[c])
    {
        return false;
    }
    switch (c)
    {
    case C_U8: return want->u8 == got->u8;
    case C_I8: return want->i8 == got->i8;
    case C_U16: return want->u16 == got->u16;
    case C_I16: return want->i16 == got->i16;
    case C_U32: return want->u32 == got->u32;
    case C_I32: return want->i32 == got->i32;
    case C_U64: return want->u64 == got->u64;
    case C_I64: return want->i64 == got->i64;
    case C_F: return same_float(want->f, got->f);
    case C_D: return same_float(want->d, got->d);
    case C_B: return want->b == got->b;
    case C_S: return memcmp(want->s, got->s, sizeof want->s) == 0;
    case C_A: return want->a[0] == got->a[0] && want->a[1] == got->a[1];
    case C_FA: return same_float(want->fa[0], got->fa[0]) && same_float(want->fa[1], got->fa[1]);
    case C_NI32: return want->ni32 == got->ni32;
    case C_ND: return same_float(want->nd, got->nd);
    case C_NS: return memcmp(want->ns, got->ns, sizeof want->ns) == 0;
    default: return false;
    }
}

/* ---- The indexes under test -------------------------------------------------- */

typedef void (*key_fn)(const row_t *r);
typedef vtor_status_t (*next_fn)(row_t *out, int32_t *pk);

#define ITER(ix) static vtor_index_keys_##ix##_iter_t it_##ix
/* One index over one column: the scan hands the column back through out, an
 * expression over the decoded row o (the field itself for arrays, its
 * address for scalars). */
#define ONE_(ix, field, col, out)                                                                                      \
    ITER(ix);                                                                                                          \
    static void key_##ix(const row_t *r)                                                                               \
    {                                                                                                                  \
        int32_t pk = 0;                                                                                                \
        (void)vtor_index_keys_##ix##_lookup(&g_txn, r->field, r->null[col], &pk);                                      \
    }                                                                                                                  \
    static vtor_status_t open_##ix(void)                                                                               \
    {                                                                                                                  \
        return vtor_index_keys_##ix##_scan_open(&g_txn, &it_##ix);                                                     \
    }                                                                                                                  \
    static vtor_status_t next_##ix(row_t *o, int32_t *pk)                                                              \
    {                                                                                                                  \
        return vtor_index_keys_##ix##_scan_next(&g_txn, &it_##ix, out, &o->null[col], pk);                             \
    }
#define ONE(ix, field, col) ONE_(ix, field, col, o->field)
#define ONE_SCALAR(ix, field, col) ONE_(ix, field, col, &o->field)

/* Each of these lines creates the key_, open_ and next_ functions of one index, which g_indexes
   then lists. The C_ constant selects the NULL flag that the lookup gets and the scan step fills. */
ONE_SCALAR(byu8, u8, C_U8)
ONE_SCALAR(byi8, i8, C_I8)
ONE_SCALAR(byu16, u16, C_U16)
ONE_SCALAR(byi16, i16, C_I16)
ONE_SCALAR(byu32, u32, C_U32)
ONE_SCALAR(byi32, i32, C_I32)
ONE_SCALAR(byu64, u64, C_U64)
ONE_SCALAR(byi64, i64, C_I64)
ONE_SCALAR(byf, f, C_F)
ONE_SCALAR(byd, d, C_D)
ONE_SCALAR(byb, b, C_B)
ONE(bys, s, C_S)
ONE(bya, a, C_A)

ITER(byfa);
static void key_byfa(const row_t *r)
{
    int32_t pk = 0;
    (void)vtor_index_keys_byfa_lookup(&g_txn, r->fa, &pk);
}
static vtor_status_t open_byfa(void)
{
    /* The one index opened through the descending call; the others use the ascending one. */
    return vtor_index_keys_byfa_scan_desc_open(&g_txn, &it_byfa);
}
static vtor_status_t next_byfa(row_t *o, int32_t *pk)
{
    return vtor_index_keys_byfa_scan_next(&g_txn, &it_byfa, o->fa, pk);
}

ITER(bymix);
static void key_bymix(const row_t *r)
{
    int32_t pk = 0;
    (void)vtor_index_keys_bymix_lookup(&g_txn, r->i16, r->null[C_I16], r->f, r->null[C_F], r->s, r->null[C_S], &pk);
}
static vtor_status_t open_bymix(void)
{
    return vtor_index_keys_bymix_scan_open(&g_txn, &it_bymix);
}
static vtor_status_t next_bymix(row_t *o, int32_t *pk)
{
    return vtor_index_keys_bymix_scan_next(&g_txn, &it_bymix, &o->i16, &o->null[C_I16], &o->f, &o->null[C_F], o->s,
                                           &o->null[C_S], pk);
}

ITER(bynotnull);
static void key_bynotnull(const row_t *r)
{
    int32_t pk = 0;
    (void)vtor_index_keys_bynotnull_lookup(&g_txn, r->ni32, r->nd, r->ns, &pk);
}
static vtor_status_t open_bynotnull(void)
{
    return vtor_index_keys_bynotnull_scan_open(&g_txn, &it_bynotnull);
}
static vtor_status_t next_bynotnull(row_t *o, int32_t *pk)
{
    return vtor_index_keys_bynotnull_scan_next(&g_txn, &it_bynotnull, &o->ni32, &o->nd, o->ns, pk);
}

ITER(byfloats);
/* Tests that ties in d fall through to f and b. If -0.0 and 0.0 in d gave different keys, such
   rows would be sorted apart before f counted, while SQLite goes on to compare f. */
static void key_byfloats(const row_t *r)
{
    int32_t pk = 0;
    (void)vtor_index_keys_byfloats_lookup(&g_txn, r->d, r->null[C_D], r->f, r->null[C_F], r->b, r->null[C_B], &pk);
}
static vtor_status_t open_byfloats(void)
{
    return vtor_index_keys_byfloats_scan_open(&g_txn, &it_byfloats);
}
static vtor_status_t next_byfloats(row_t *o, int32_t *pk)
{
    return vtor_index_keys_byfloats_scan_next(&g_txn, &it_byfloats, &o->d, &o->null[C_D], &o->f, &o->null[C_F], &o->b,
                                              &o->null[C_B], pk);
}

typedef struct
{
    const char *name;
    bool unique;
    /* Covers the key columns without the primary key; each nullable column adds a flag byte to its
       size. ByMix has (1 + 2) + (1 + 4) + (1 + 6) = 15 bytes, ByNotNull without flags 4 + 8 + 4 =
       16. */
    uint32_t k; /* serialized key size */
    const char *order_by;
    /* The first ncols entries count. The rest are zero, which is also the value of C_U8, so ncols
       must be right. */
    unsigned cols[4];
    unsigned ncols;
    key_fn key;
    vtor_status_t (*open)(void);
    next_fn next;
} index_t;

/* order_by must name the columns of table k in key order. ByA and ByFA have one array column in
   the key but several terms in SQL, since SQLite has no array type. */
static const index_t g_indexes[] = {
    {"ByU8", true, 2U, "u8", {C_U8}, 1U, key_byu8, open_byu8, next_byu8},
    {"ByI8", true, 2U, "i8", {C_I8}, 1U, key_byi8, open_byi8, next_byi8},
    {"ByU16", true, 3U, "u16", {C_U16}, 1U, key_byu16, open_byu16, next_byu16},
    {"ByI16", true, 3U, "i16", {C_I16}, 1U, key_byi16, open_byi16, next_byi16},
    {"ByU32", true, 5U, "u32", {C_U32}, 1U, key_byu32, open_byu32, next_byu32},
    {"ByI32", true, 5U, "i32", {C_I32}, 1U, key_byi32, open_byi32, next_byi32},
    {"ByU64", true, 9U, "u64", {C_U64}, 1U, key_byu64, open_byu64, next_byu64},
    {"ByI64", true, 9U, "i64", {C_I64}, 1U, key_byi64, open_byi64, next_byi64},
    {"ByF", true, 5U, "f", {C_F}, 1U, key_byf, open_byf, next_byf},
    {"ByD", true, 9U, "d", {C_D}, 1U, key_byd, open_byd, next_byd},
    {"ByB", true, 2U, "b", {C_B}, 1U, key_byb, open_byb, next_byb},
    {"ByS", true, 7U, "s", {C_S}, 1U, key_bys, open_bys, next_bys},
    {"ByA", true, 5U, "a_is_null, a0, a1", {C_A}, 1U, key_bya, open_bya, next_bya},
    {"ByFA", true, 8U, "fa0, fa1", {C_FA}, 1U, key_byfa, open_byfa, next_byfa},
    {"ByMix", false, 15U, "i16, f, s", {C_I16, C_F, C_S}, 3U, key_bymix, open_bymix, next_bymix},
    {"ByNotNull", false, 16U, "ni32, nd, ns", {C_NI32, C_ND, C_NS}, 3U, key_bynotnull, open_bynotnull,
     next_bynotnull},
    {"ByFloats", false, 16U, "d, f, b", {C_D, C_F, C_B}, 3U, key_byfloats, open_byfloats, next_byfloats},
};

/* ---- SQLite ------------------------------------------------------------------- */

static sqlite3 *g_sql;

static void bind_int(sqlite3_stmt *st, int i, bool is_null, int64_t v)
{
    if (is_null)
    {
        sqlite3_bind_null(st, i);
    }
    else
    {
        sqlite3_bind_int64(st, i, v);
    }
}

static void bind_real(sqlite3_stmt *st, int i, bool is_null, double v)
{
    if (is_null)
    {
        sqlite3_bind_null(st, i);
    }
    else
    {
        sqlite3_bind_double(st, i, v); /* SQLite holds a NaN as NULL */
    }
}

static void bind_text(sqlite3_stmt *st, int i, bool is_null, const char *s, size_t n)
{
    if (is_null)
    {
        sqlite3_bind_null(st, i);
    }
    else
    {
        /* Passes the length up to the NUL, because SQLite would store the leftover bytes behind it
           as part of the text. */
        sqlite3_bind_text(st, i, s, (int)text_len(s, n), SQLITE_TRANSIENT);
    }
}

static bool sql_load(void)
{
    sqlite3_stmt *st = NULL;
    uint32_t i;
    if (sqlite3_open(":memory:", &g_sql) != SQLITE_OK ||
        sqlite3_exec(g_sql,
                     "CREATE TABLE k (id INTEGER PRIMARY KEY, u8 INT, i8 INT, u16 INT, i16 INT, u32 INT, i32 INT, "
                     "u64 INT, i64 INT, f REAL, d REAL, b INT, s TEXT, a_is_null INT, a0 INT, a1 INT, fa0 REAL, "
                     "fa1 REAL, ni32 INT, nd REAL, ns TEXT)",
                     NULL, NULL, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(g_sql, "INSERT INTO k VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st, NULL) !=
            SQLITE_OK)
    {
        return false;
    }
    for (i = 0U; i < ROWS; i++)
    {
        const row_t *r = &g_rows[i];
        /* Parameters count from 1 in the order of the table's columns, so a new column in the
           middle shifts all later numbers. All 21 are bound again for each row, as sqlite3_reset
           keeps the old bindings. */
        sqlite3_bind_int64(st, 1, r->id);
        bind_int(st, 2, r->null[C_U8], r->u8);
        bind_int(st, 3, r->null[C_I8], r->i8);
        bind_int(st, 4, r->null[C_U16], r->u16);
        bind_int(st, 5, r->null[C_I16], r->i16);
        bind_int(st, 6, r->null[C_U32], r->u32);
        bind_int(st, 7, r->null[C_I32], r->i32);
        bind_int(st, 8, r->null[C_U64], (int64_t)r->u64);
        bind_int(st, 9, r->null[C_I64], r->i64);
        bind_real(st, 10, r->null[C_F], r->f);
        bind_real(st, 11, r->null[C_D], r->d);
        bind_int(st, 12, r->null[C_B], r->b ? 1 : 0);
        bind_text(st, 13, r->null[C_S], r->s, sizeof r->s);
        /* An array is its elements in turn; a NULL array is NULL before them. */
        sqlite3_bind_int64(st, 14, r->null[C_A] ? 0 : 1);
        /* Despite its name, a_is_null just before holds 0 for a NULL array and 1 for a present
           one. Sorting by it first puts the NULL arrays in front, as the zero flag byte does in
           the key. */
        bind_int(st, 15, r->null[C_A], r->a[0]);
        bind_int(st, 16, r->null[C_A], r->a[1]);
        bind_real(st, 17, false, r->fa[0]);
        bind_real(st, 18, false, r->fa[1]);
        sqlite3_bind_int64(st, 19, r->ni32);
        bind_real(st, 20, false, r->nd);
        bind_text(st, 21, false, r->ns, sizeof r->ns);
        if (sqlite3_step(st) != SQLITE_DONE)
        {
            sqlite3_finalize(st);
            return false;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return true;
}

/* SQLite's rank of every row (by id) in ORDER BY order; peers share a rank. */
static bool sql_ranks(const char *order_by, int64_t rank[ROWS])
{
    char q[256];
    sqlite3_stmt *st = NULL;
    /* DENSE_RANK gives peers one rank and the next group the following number; NULLs are peers of
       each other and come first. The values 5, NULL, 5, 8 get the ranks 2, 1, 2, 3. */
    snprintf(q, sizeof q, "SELECT id, DENSE_RANK() OVER (ORDER BY %s) FROM k", order_by);
    if (sqlite3_prepare_v2(g_sql, q, -1, &st, NULL) != SQLITE_OK)
    {
        return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
    {
        rank[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    return true;
}

/* ---- The check ------------------------------------------------------------------ */

static int cmp_entry(const void *pa, const void *pb)
{
    const entry_t *a = pa;
    const entry_t *b = pb;
    uint32_t n = a->kl < b->kl ? a->kl : b->kl;
    int c = memcmp(a->key, b->key, n);
    if (c != 0)
    {
        return c;
    }
    if (a->kl != b->kl)
    {
        return a->kl < b->kl ? -1 : 1;
    }
    /* Reached when all key bytes are equal, which happens for the unique indexes because the
       random rows repeat values. qsort is not stable, so the id gives such entries a fixed order. */
    return a->id < b->id ? -1 : (a->id > b->id ? 1 : 0);
}

/* Checks both directions for one index: the keys against SQLite's ranks, then the sorted entries
   back through the scan step. It overwrites g_entries and the feed variables, so indexes have to
   be checked one after another. */
static void check_index(const index_t *ix)
{
    static int64_t rank[ROWS];
    uint32_t i;
    int32_t last_pk = 0;
    TK_REQUIRE(sql_ranks(ix->order_by, rank));
    /* Keys from the generated lookup; a non-unique entry ends in the
     * encoded primary key, as index maintenance writes it. */
    for (i = 0U; i < ROWS; i++)
    {
        entry_t *e = &g_entries[i];
        g_cap_len = 0U;
        ix->key(&g_rows[i]);
        TK_CHECK_EQ_U(g_cap_len, ix->k);
        memcpy(e->key, g_cap, ix->k);
        e->kl = ix->k;
        e->id = g_rows[i].id;
        if (!ix->unique)
        {
            /* Appended in key encoding so that memcmp puts rows with equal columns in id order. A
               plain copy on a little-endian host would sort id 256 (00 01 00 00) before id 1 (01
               00 00 00). */
            vtor_ikey_put_i32_(e->key + ix->k, e->id);
            e->kl += 4U;
        }
    }
    qsort(g_entries, ROWS, sizeof g_entries[0], cmp_entry);
    for (i = 1U; i < ROWS; i++)
    {
        /* Compares k bytes only, so that the primary-key suffix does not make peers look
           different. As the entries are sorted, agreement of each neighbouring pair proves the
           whole order. */
        int c = memcmp(g_entries[i - 1U].key, g_entries[i].key, ix->k);
        int64_t r0 = rank[g_entries[i - 1U].id];
        int64_t r1 = rank[g_entries[i].id];
        /* Fails when one side sees a tie and the other does not, or when SQLite ranks the earlier
           entry higher. Equal keys with ranks 3 and 3 pass, as do different keys with 3 and 4;
           equal keys with 3 and 4 fail. */
        if ((c == 0) != (r0 == r1) || r0 > r1)
        {
            TK_FAIL("%s: rows %d and %d: key order %d, SQLite ranks %lld and %lld", ix->name,
                    (int)g_entries[i - 1U].id, (int)g_entries[i].id, c, (long long)r0, (long long)r1);
            return;
        }
    }
    /* The scan step decodes each entry back into the values SQL holds. */
    g_feed_n = ROWS;
    g_feed_unique = ix->unique;
    TK_REQUIRE(ix->open() == VTOR_OK);
    for (i = 0U; i < ROWS; i++)
    {
        row_t got;
        row_t want;
        int32_t pk = -1;
        unsigned c;
        /* Filler instead of zeros, because zero is the expected value of many columns and would
           hide one that the scan step did not write. */
        memset(&got, 0x5A, sizeof got);
        TK_REQUIRE(ix->next(&got, &pk) == VTOR_OK);
        TK_REQUIRE(pk == g_entries[i].id);
        sql_form(&g_rows[pk], &want);
        for (c = 0U; c < ix->ncols; c++)
        {
            if (!same_column(&want, &got, ix->cols[c]))
            {
                TK_FAIL("%s: row %d decodes column %u differently", ix->name, (int)pk, ix->cols[c]);
            }
        }
        /* Unique indexes are left out: their ties were put in id order by cmp_entry, which says
           nothing about the key bytes. */
        if (!ix->unique && i > 0U && memcmp(g_entries[i - 1U].key, g_entries[i].key, ix->k) == 0)
        {
            TK_CHECK(last_pk < pk); /* equal key values in primary-key order */
        }
        last_pk = pk;
    }
    {
        row_t got;
        int32_t pk;
        TK_CHECK(ix->next(&got, &pk) == VTOR_DONE);
    }
}

static void setup(void)
{
    uint32_t i;
    memset(&g_db, 0, sizeof g_db);
    memset(&g_sb, 0, sizeof g_sb);
    g_txn.db = &g_db;
    g_txn.sb = &g_sb;
    for (i = 0U; i < ROWS; i++)
    {
        make_row(&g_rows[i], (int32_t)i);
    }
    /* The table is loaded once, from the rows of the first setup call, while each later call draws
       new rows from g_rng. The test that compares ranks must therefore be the first to call setup;
       the other two build their own rows. */
    if (g_sql == NULL && !sql_load())
    {
        TK_FAIL("SQLite: %s", g_sql != NULL ? sqlite3_errmsg(g_sql) : "no memory");
    }
}

static void test_keys_sort_as_sqlite_orders(void)
{
    size_t i;
    setup();
    for (i = 0U; i < sizeof g_indexes / sizeof g_indexes[0]; i++)
    {
        check_index(&g_indexes[i]);
    }
    TK_CHECK_EQ(g_reports, 0);
}

/* Values SQLite cannot hold as integers: the upper half of uint64. */
static void test_unsigned_64_bit_order_over_the_whole_range(void)
{
    /* Listed in ascending order, with the step from 0x7FFFFFFFFFFFFFFF to 0x8000000000000000 in
       the middle, where an encoding that took the value as signed would go backwards. */
    static const uint64_t v[] = {0U, 1U, 255U, 256U, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                 0x8000000000000001ULL, 0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL};
    uint8_t prev[MAXK];
    size_t i;
    setup();
    for (i = 0U; i < sizeof v / sizeof v[0]; i++)
    {
        row_t r;
        memset(&r, 0, sizeof r);
        r.u64 = v[i];
        key_byu64(&r);
        TK_CHECK_EQ_U(g_cap_len, 9U);
        if (i > 0U)
        {
            TK_CHECK(memcmp(prev, g_cap, 9U) < 0);
        }
        memcpy(prev, g_cap, 9U);
    }
}

/* A NULL sorts before every value, -0.0 is 0.0, NaN of a NOT NULL double
 * sorts below -infinity, text ends at its NUL: the bytes themselves. */
static void test_key_bytes(void)
{
    row_t r;
    static const uint8_t null_key[9] = {0};
    /* The flag byte 1, then 0.0 with its sign bit inverted, high byte first: 0x80 and seven zeros. */
    static const uint8_t zero_key[9] = {1U, 0x80U, 0, 0, 0, 0, 0, 0, 0};
    /* -1 is 0xFFFFFFFF; with the top bit inverted it is 0x7FFFFFFF, stored high byte first behind
       the flag byte. */
    static const uint8_t minus_one_key[5] = {1U, 0x7FU, 0xFFU, 0xFFU, 0xFFU};
    uint8_t k1[MAXK];
    setup();
    memset(&r, 0, sizeof r);
    r.null[C_D] = true;
    /* A value left under the NULL flag must not show in the key, whose 9 bytes are all expected to
       be zero. */
    r.d = 7.0;
    key_byd(&r);
    TK_CHECK_MEM(g_cap, null_key, 9U);
    r.null[C_D] = false;
    r.d = -0.0;
    key_byd(&r);
    TK_CHECK_MEM(g_cap, zero_key, 9U);
    r.d = NAN;
    key_byd(&r);
    TK_CHECK_MEM(g_cap, null_key, 9U); /* a NaN is NULL */
    r.i32 = -1;
    key_byi32(&r);
    TK_CHECK_MEM(g_cap, minus_one_key, 5U);
    r.nd = NAN;
    r.ni32 = 0;
    memcpy(r.ns, "ab\0x", 4U);
    key_bynotnull(&r);
    memcpy(k1, g_cap, 16U);
    /* Bytes 0 to 3 of this key are ni32, 4 to 11 nd and 12 to 15 ns, so these are the first and
       last byte of the double. */
    TK_CHECK(k1[4] == 0U && k1[11] == 0U); /* NaN: all zero */
    r.nd = -INFINITY;
    memcpy(r.ns, "ab\0y", 4U);
    key_bynotnull(&r);
    /* ni32 is 0 in both keys, so within these 12 bytes nd alone decides. */
    TK_CHECK(memcmp(k1, g_cap, 12U) < 0);
    TK_CHECK_MEM(k1 + 12, g_cap + 12, 4U); /* same text, whatever follows its NUL */
}

TK_MAIN(TK_CASE(test_keys_sort_as_sqlite_orders), TK_CASE(test_unsigned_64_bit_order_over_the_whole_range),
        TK_CASE(test_key_bytes))
