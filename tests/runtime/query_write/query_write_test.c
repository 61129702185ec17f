/* Write queries (INSERT, UPSERT, UPDATE, DELETE) on the simulated device,
 * beside SQLite running the same SQL on the same rows: random rows with
 * NULLs, defaults, RANGE and type bounds and foreign keys with each ON DELETE
 * action; random statements over every access path (key and unique lookups,
 * prefix and range index scans that update their own index column or leave
 * it alone, full scans), WHERE trees over nullable columns, SET values that
 * read other columns, and INSERT without the primary key (the table's next
 * key, never one handed out before, as SQLite's AUTOINCREMENT). Each
 * statement runs in a transaction of its own; a refused one is rolled back.
 * After every statement both engines must agree on success or refusal and
 * every table must be equal. Then the cases that need a closer look: NULL
 * text parameters, the swap, overflow, a multi-row DELETE that fails part
 * way and is rolled back, and range statements over many rows.
 * QUERY_WRITE_STEPS sets the number of random statements (default 1500). */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtor.h"
#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#include "query_write_model.h"

static flashsim_t sim;
static vtor_db_t db;
static sqlite3 *lite;

/* ---- the arguments of one statement ------------------------------------- */

typedef struct
{
    int64_t i[6];
    double d[2];
    char s[3][9]; /* NUL-terminated; CHAR parameters read up to their length */
} args_t;

typedef vtor_status_t (*vfn_t)(vtor_txn_t *txn, const args_t *a);
typedef void (*gen_t)(uint64_t *rng, args_t *a);

typedef struct
{
    const char *name;
    const char *sql;
    const char *binds; /* one letter per '?': i, d or s, taken in order */
    vfn_t run;
    gen_t gen;
} op_t;

static const char *const kTags[] = {"a", "b", "c", "d", "e", "f", "gg", "abcdefgh", ""};
static const char *const kNotes[] = {"", "x", "hello!", "n1"};

static int64_t pick_i(uint64_t *rng, int64_t lo, int64_t hi)
{
    return lo + (int64_t)tk_rnd(rng, (uint32_t)(hi - lo + 1));
}

static int64_t parent_id(uint64_t *rng) { return pick_i(rng, 1, 60); }
static int64_t kid_id(uint64_t *rng) { return pick_i(rng, 1, 120); }

static int64_t score(uint64_t *rng)
{
    static const int64_t edge[] = {-1000, 1000, -1001, 1001, 40000, -40000, 0, 32767};
    if (tk_rnd(rng, 8U) == 0U) return edge[tk_rnd(rng, 8U)];
    return pick_i(rng, -1100, 1100);
}

static int64_t level(uint64_t *rng)
{
    static const int64_t edge[] = {0, 255, 256, -1, 254};
    if (tk_rnd(rng, 6U) == 0U) return edge[tk_rnd(rng, 5U)];
    return pick_i(rng, 0, 8);
}

static int64_t qty(uint64_t *rng)
{
    static const int64_t edge[] = {127, -128, 128, -129};
    if (tk_rnd(rng, 8U) == 0U) return edge[tk_rnd(rng, 4U)];
    return pick_i(rng, -10, 10);
}

static int64_t big(uint64_t *rng)
{
    static const int64_t edge[] = {INT64_MAX, INT64_MAX - 1, INT64_MIN, 0};
    if (tk_rnd(rng, 4U) == 0U) return edge[tk_rnd(rng, 4U)];
    return pick_i(rng, -1000, 1000);
}

static double ratio(uint64_t *rng) { return (double)pick_i(rng, -8, 8) / 4.0; }

static void tag(uint64_t *rng, char *out)
{
    strcpy(out, kTags[tk_rnd(rng, sizeof(kTags) / sizeof(kTags[0]))]);
}

static void note(uint64_t *rng, char *out)
{
    strcpy(out, kNotes[tk_rnd(rng, sizeof(kNotes) / sizeof(kNotes[0]))]);
}

/* ---- the statements ------------------------------------------------------ */

#define V(name, call)                                                                                                  \
    static vtor_status_t v_##name(vtor_txn_t *txn, const args_t *a)                                                    \
    {                                                                                                                  \
        (void)a;                                                                                                       \
        return call;                                                                                                   \
    }

V(p_ins, vtor_query_parent_ins(txn, (uint32_t)a->i[0], a->s[0], (int32_t)a->i[1], a->d[0]))
V(p_ins_nulls, vtor_query_parent_ins_nulls(txn, (uint32_t)a->i[0], a->s[0], a->i[1]))
V(p_ups, vtor_query_parent_ups(txn, (uint32_t)a->i[0], a->s[0], (int16_t)a->i[1], (uint8_t)a->i[2]))
V(p_set_by_id, vtor_query_parent_set_by_id(txn, (int32_t)a->i[0], (uint32_t)a->i[1]))
V(p_set_tag, vtor_query_parent_set_tag(txn, a->s[0], a->i[0] != 0, a->s[1]))
V(p_bump_level, vtor_query_parent_bump_level(txn, (int32_t)a->i[0], (uint8_t)a->i[1]))
V(p_scale_in_level, vtor_query_parent_scale_in_level(txn, a->i[0], (uint8_t)a->i[1]))
V(p_swap, vtor_query_parent_swap(txn, a->d[0]))
V(p_note_where_null, vtor_query_parent_note_where_null(txn, a->s[0], (int32_t)a->i[0]))
V(p_del_in_level, vtor_query_parent_del_in_level(txn, (uint8_t)a->i[0]))
V(p_del_by_id, vtor_query_parent_del_by_id(txn, (uint32_t)a->i[0]))
V(p_del_ids, vtor_query_parent_del_ids(txn, (uint32_t)a->i[0], (uint32_t)a->i[1]))
V(p_del_levels, vtor_query_parent_del_levels(txn, (uint8_t)a->i[0], (uint8_t)a->i[1]))
V(k_ins, vtor_query_kid_ins(txn, (uint32_t)a->i[0], (uint32_t)a->i[1], (uint32_t)a->i[2], (uint32_t)a->i[3],
                          (int32_t)a->i[4], a->i[5]))
V(k_ins_nulls, vtor_query_kid_ins_nulls(txn, (uint32_t)a->i[0], (uint32_t)a->i[1], (int8_t)a->i[2]))
V(k_add_qty, vtor_query_kid_add_qty(txn, (int32_t)a->i[0], (int8_t)a->i[1], (int8_t)a->i[2]))
V(k_del_qty, vtor_query_kid_del_qty(txn, (int8_t)a->i[0]))
V(k_link_in_qty, vtor_query_kid_link_in_qty(txn, (int8_t)a->i[0], (int8_t)a->i[1]))
V(note_add, vtor_query_note_add(txn, (uint32_t)a->i[0], a->s[0]))
V(note_drop_from, vtor_query_note_drop_from(txn, (uint32_t)a->i[0]))
V(k_del_qty_range, vtor_query_kid_del_qty_range(txn, (int8_t)a->i[0], (int8_t)a->i[1]))
V(k_big_null, vtor_query_kid_big_null(txn, a->i[0]))
V(k_move, vtor_query_kid_move(txn, (uint32_t)a->i[0], (uint32_t)a->i[1]))

static void g_p_ins(uint64_t *r, args_t *a)
{
    a->i[0] = parent_id(r);
    tag(r, a->s[0]);
    a->i[1] = score(r);
    a->d[0] = ratio(r);
}
static void g_p_ins_nulls(uint64_t *r, args_t *a)
{
    a->i[0] = parent_id(r);
    tag(r, a->s[0]);
    a->i[1] = level(r);
}
static void g_p_ups(uint64_t *r, args_t *a)
{
    a->i[0] = parent_id(r);
    tag(r, a->s[0]);
    a->i[1] = pick_i(r, -1100, 1100);
    a->i[2] = pick_i(r, 0, 8);
}
static void g_p_set_by_id(uint64_t *r, args_t *a)
{
    a->i[0] = score(r);
    a->i[1] = parent_id(r);
}
static void g_p_set_tag(uint64_t *r, args_t *a)
{
    tag(r, a->s[0]);
    a->i[0] = (int64_t)tk_rnd(r, 2U);
    tag(r, a->s[1]);
}
static void g_p_bump_level(uint64_t *r, args_t *a)
{
    a->i[0] = tk_rnd(r, 10U) == 0U ? 300 : pick_i(r, -2, 3);
    a->i[1] = pick_i(r, 0, 9);
}
static void g_p_scale_in_level(uint64_t *r, args_t *a)
{
    a->i[0] = pick_i(r, -3, 3);
    a->i[1] = pick_i(r, 0, 8);
}
static void g_p_swap(uint64_t *r, args_t *a) { a->d[0] = ratio(r); }
static void g_p_note_where_null(uint64_t *r, args_t *a)
{
    note(r, a->s[0]);
    a->i[0] = score(r);
}
static void g_p_del_in_level(uint64_t *r, args_t *a) { a->i[0] = pick_i(r, 0, 8); }
static void g_p_del_by_id(uint64_t *r, args_t *a) { a->i[0] = parent_id(r); }
static void g_p_del_ids(uint64_t *r, args_t *a)
{
    a->i[0] = parent_id(r);
    a->i[1] = a->i[0] + pick_i(r, 0, 6);
}
static void g_k_ins(uint64_t *r, args_t *a)
{
    a->i[0] = kid_id(r);
    a->i[1] = parent_id(r);
    a->i[2] = parent_id(r);
    a->i[3] = parent_id(r);
    a->i[4] = qty(r);
    a->i[5] = big(r);
}
static void g_k_ins_nulls(uint64_t *r, args_t *a)
{
    a->i[0] = kid_id(r);
    a->i[1] = parent_id(r);
    a->i[2] = pick_i(r, -10, 10);
}
static void g_k_add_qty(uint64_t *r, args_t *a)
{
    a->i[0] = tk_rnd(r, 8U) == 0U ? 200 : pick_i(r, -3, 3);
    a->i[1] = pick_i(r, -12, 5);
    a->i[2] = a->i[1] + pick_i(r, 0, 10);
}
static void g_k_del_qty(uint64_t *r, args_t *a) { a->i[0] = pick_i(r, -10, 10); }
/* Ranges that are often wide: several passes of the small-batch build. */
static void g_qty_range(uint64_t *r, args_t *a)
{
    a->i[0] = pick_i(r, -12, 6);
    a->i[1] = a->i[0] + pick_i(r, 0, 14);
}
static void g_note_add(uint64_t *r, args_t *a)
{
    a->i[0] = kid_id(r);
    tag(r, a->s[0]);
}
static void g_note_drop_from(uint64_t *r, args_t *a) { a->i[0] = pick_i(r, 1, 80); }
static void g_p_del_levels(uint64_t *r, args_t *a)
{
    a->i[0] = pick_i(r, 0, 6);
    a->i[1] = a->i[0] + pick_i(r, 0, 3);
}
static void g_k_big_null(uint64_t *r, args_t *a) { a->i[0] = big(r); }
static void g_k_move(uint64_t *r, args_t *a)
{
    a->i[0] = parent_id(r);
    a->i[1] = kid_id(r);
}

static const op_t kOps[] = {
    {"PIns", "INSERT INTO Parents (Id, Tag, Score, Ratio) VALUES (?, ?, ?, ?)", "isid", v_p_ins, g_p_ins},
    {"PInsNulls", "INSERT INTO Parents (Id, Tag, Score, Level, Note) VALUES (?, ?, NULL, ?, NULL)", "isi",
     v_p_ins_nulls, g_p_ins_nulls},
    {"PUps",
     "INSERT INTO Parents (Id, Tag, Score, Level) VALUES (?, ?, ?, ?) ON CONFLICT(Id) DO UPDATE SET "
     "Tag = excluded.Tag, Score = excluded.Score, Flag = excluded.Flag, Note = excluded.Note, "
     "Level = excluded.Level, Ratio = excluded.Ratio",
     "isii", v_p_ups, g_p_ups},
    {"PSetById", "UPDATE Parents SET Score = ?, Ratio = NULL WHERE Id = ?", "ii", v_p_set_by_id, g_p_set_by_id},
    {"PSetTag", "UPDATE Parents SET Tag = ?, Flag = ? WHERE Tag = ?", "sis", v_p_set_tag, g_p_set_tag},
    {"PBumpLevel", "UPDATE Parents SET Level = Level + ? WHERE Level >= ?", "ii", v_p_bump_level, g_p_bump_level},
    {"PScaleInLevel", "UPDATE Parents SET Score = Score * ? WHERE Level = ?", "ii", v_p_scale_in_level,
     g_p_scale_in_level},
    {"PSwap", "UPDATE Parents SET Score = Level, Level = COALESCE(Score, 7) WHERE Ratio IS NULL OR Ratio > ?", "d",
     v_p_swap, g_p_swap},
    {"PNoteWhereNull", "UPDATE Parents SET Note = ?, Ratio = Ratio * 2.0 WHERE Score IS NULL OR NOT (Score < ?)", "si",
     v_p_note_where_null, g_p_note_where_null},
    {"PDelInLevel", "DELETE FROM Parents WHERE Level = ? AND NOT (Score < 0)", "i", v_p_del_in_level,
     g_p_del_in_level},
    {"PDelById", "DELETE FROM Parents WHERE Id = ?", "i", v_p_del_by_id, g_p_del_by_id},
    {"PDelIds", "DELETE FROM Parents WHERE Id >= ? AND Id < ?", "ii", v_p_del_ids, g_p_del_ids},
    {"KIns", "INSERT INTO Kids (Id, ParentC, ParentN, ParentR, Qty, Big) VALUES (?, ?, ?, ?, ?, ?)", "iiiiii", v_k_ins,
     g_k_ins},
    {"KInsNulls", "INSERT INTO Kids (Id, ParentC, Qty) VALUES (?, ?, ?)", "iii", v_k_ins_nulls, g_k_ins_nulls},
    {"KAddQty", "UPDATE Kids SET Qty = Qty + ?, Big = Big + 1 WHERE Qty >= ? AND Qty <= ?", "iii", v_k_add_qty,
     g_k_add_qty},
    {"KDelQty", "DELETE FROM Kids WHERE Qty = ?", "i", v_k_del_qty, g_k_del_qty},
    {"KBigNull", "UPDATE Kids SET Big = NULL WHERE Big > ? OR ParentN IS NULL", "i", v_k_big_null, g_k_big_null},
    {"KMove", "UPDATE Kids SET ParentR = ?, ParentN = ParentC WHERE Id = ?", "ii", v_k_move, g_k_move},
    /* Range scans that leave their index alone (passes resume in index order). */
    {"PDelLevels", "DELETE FROM Parents WHERE Level >= ? AND Level <= ?", "ii", v_p_del_levels, g_p_del_levels},
    {"KLinkInQty", "UPDATE Kids SET ParentN = ParentC, Big = Big + 1 WHERE Qty > ? AND Qty < ? AND Big IS NOT NULL",
     "ii", v_k_link_in_qty, g_qty_range},
    {"KDelQtyRange", "DELETE FROM Kids WHERE Qty >= ? AND Qty < ? AND Big IS NOT NULL", "ii", v_k_del_qty_range,
     g_qty_range},
    /* INSERT without the key: the table's next key (Notes takes no other). */
    {"NoteAdd", "INSERT INTO Notes (Kid, Text) VALUES (?, ?)", "is", v_note_add, g_note_add},
    {"NoteDropFrom", "DELETE FROM Notes WHERE Id >= ?", "i", v_note_drop_from, g_note_drop_from},
};
#define NOPS (sizeof(kOps) / sizeof(kOps[0]))

/* ---- SQLite ----------------------------------------------------------------- */

/* Runs the statement; true when SQLite carried it out, false when a
 * constraint refused it (anything else fails the test). */
static bool lite_run(const op_t *op, const args_t *a)
{
    sqlite3_stmt *st = NULL;
    int ni = 0, nd = 0, ns = 0, k, rc;
    MUST(sqlite3_prepare_v2(lite, op->sql, -1, &st, NULL) == SQLITE_OK);
    for (k = 0; op->binds[k] != '\0'; k++)
    {
        if (op->binds[k] == 'i') sqlite3_bind_int64(st, k + 1, a->i[ni++]);
        if (op->binds[k] == 'd') sqlite3_bind_double(st, k + 1, a->d[nd++]);
        if (op->binds[k] == 's') sqlite3_bind_text(st, k + 1, a->s[ns++], -1, SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT)
    {
        TK_FAIL("%s: SQLite says %s", op->name, sqlite3_errmsg(lite));
    }
    return rc == SQLITE_DONE;
}

static bool compare_all(const char *after)
{
    static dump_t mine[DUMP_TABLES], theirs[DUMP_TABLES];
    size_t t, i;
    bool same = true;
    MUST(vtor_transaction_read(&db, dump_vtor, mine) == VTOR_OK);
    dump_lite_all(lite, theirs);
    for (t = 0U; t < DUMP_TABLES; t++)
    {
        if (mine[t].n != theirs[t].n)
        {
            TK_FAIL("after %s: table %zu has %zu rows, SQLite %zu", after, t, mine[t].n, theirs[t].n);
            same = false;
            continue;
        }
        for (i = 0U; i < mine[t].n; i++)
        {
            if (strcmp(mine[t].rows[i].text, theirs[t].rows[i].text) != 0)
            {
                TK_FAIL("after %s: row %s, SQLite %s", after, mine[t].rows[i].text, theirs[t].rows[i].text);
                same = false;
                break;
            }
        }
    }
    return same;
}

/* ---- running both ----------------------------------------------------------- */

typedef struct
{
    const op_t *op;
    const args_t *args;
} call_t;

static vtor_status_t call_vtor(vtor_txn_t *txn, void *ctx)
{
    const call_t *c = (const call_t *)ctx;
    return c->op->run(txn, c->args);
}

static bool is_refusal(vtor_status_t st)
{
    return st == VTOR_ERR_PARAM || st == VTOR_ERR_CONSTRAINT || st == VTOR_ERR_DUPLICATE;
}

/* Both engines run the statement; false when they disagree. */
static size_t done_count[2]; /* statements carried out, refused */

static bool run_both(const op_t *op, const args_t *a, size_t step)
{
    call_t c = {op, a};
    vtor_status_t st = vtor_transaction_write(&db, call_vtor, &c);
    bool lite_ok = lite_run(op, a);
    char after[96];
    if (st != VTOR_OK && !is_refusal(st))
    {
        TK_FAIL("step %zu %s: unexpected status %d", step, op->name, (int)st);
        return false;
    }
    if ((st == VTOR_OK) != lite_ok)
    {
        TK_FAIL("step %zu %s(%lld, %lld, %lld, '%s', '%s', %g): vtor %d, SQLite %s", step, op->name,
                (long long)a->i[0], (long long)a->i[1], (long long)a->i[2], a->s[0], a->s[1], a->d[0], (int)st,
                lite_ok ? "done" : "refused");
        return false;
    }
    done_count[st == VTOR_OK ? 0 : 1]++;
    snprintf(after, sizeof(after), "step %zu %s", step, op->name);
    return compare_all(after);
}

static void open_both(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(11U);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(flashsim_init(&sim, &cfg) == 0);
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5157)) == VTOR_OK);
    TK_REQUIRE(sqlite3_open(":memory:", &lite) == SQLITE_OK);
    TK_REQUIRE(sqlite3_exec(lite, kLiteSchema, NULL, NULL, NULL) == SQLITE_OK);
}

static void close_both(void)
{
    sqlite3_close(lite);
    flashsim_destroy(&sim);
}

/* Rows first (mostly inserts, so the tables fill), then any statement. */
static void test_random_statements(void)
{
    uint64_t rng = UINT64_C(0x9E3779B97F4A7C15);
    const char *env = getenv("QUERY_WRITE_STEPS");
    size_t steps = env != NULL ? (size_t)strtoul(env, NULL, 10) : 1500U;
    size_t i, ran[NOPS] = {0};
    open_both();
    for (i = 0U; i < steps; i++)
    {
        args_t a;
        size_t k;
        memset(&a, 0, sizeof(a));
        if (i < 150U) k = tk_rnd(&rng, 3U) == 0U ? 12U : (size_t)tk_rnd(&rng, 2U);
        else k = tk_rnd(&rng, (uint32_t)NOPS);
        kOps[k].gen(&rng, &a);
        ran[k]++;
        if (!run_both(&kOps[k], &a, i)) break;
    }
    for (i = 0U; i < NOPS; i++) TK_CHECK(ran[i] > 0U);
    printf("%zu statements carried out, %zu refused\n", done_count[0], done_count[1]);
    /* Both outcomes are common, or the comparison proves little. */
    TK_CHECK(done_count[0] > steps / 4U && done_count[1] > steps / 20U);
    close_both();
}

/* ---- closer looks ------------------------------------------------------- */

#define TX_CHECK(cond)                                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            TK_CHECK(cond);                                                                                            \
            return VTOR_ERR_IO;                                                                                        \
        }                                                                                                              \
    } while (0)

static vtor_status_t seed(vtor_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    TX_CHECK(vtor_query_parent_ins(txn, 1U, "a", 5, 1.0) == VTOR_OK);
    TX_CHECK(vtor_query_parent_ins(txn, 2U, "b", 0, 0.5) == VTOR_OK);
    TX_CHECK(vtor_query_parent_ins_nulls(txn, 3U, "c", 3) == VTOR_OK);
    TX_CHECK(vtor_query_parent_ins(txn, 10U, "j", 0, 0.0) == VTOR_OK);
    TX_CHECK(vtor_query_kid_ins(txn, 1U, 1U, 1U, 10U, 1, INT64_MAX) == VTOR_OK);
    TX_CHECK(vtor_query_kid_ins_nulls(txn, 4U, 10U, 0) == VTOR_OK);
    TX_CHECK(vtor_query_kid_move(txn, 3U, 4U) == VTOR_OK); /* ParentR = 3, ParentN = ParentC = 10 */
    /* Nodes 2..40 hang below node 1, whose delete cascades to them. */
    TX_CHECK(vtor_query_node_ins(txn, 1U, 0) == VTOR_OK);
    for (i = 2U; i <= 40U; i++) TX_CHECK(vtor_query_node_ins_below(txn, i, 1U, (int32_t)i) == VTOR_OK);
    return VTOR_OK;
}

static vtor_status_t swap_and_nulls(vtor_txn_t *txn, void *ctx)
{
    vtor_parents_row_t p;
    vtor_kids_row_t k;
    (void)ctx;
    /* SET reads the row as it was: Score = old Level (3), Level = old Score (5). */
    TX_CHECK(vtor_query_parent_swap(txn, 0.75) == VTOR_OK);
    TX_CHECK(vtor_parents_get(txn, 1U, &p) == VTOR_OK);
    TX_CHECK(p.score == 3 && p.level == 5);
    TX_CHECK(vtor_parents_get(txn, 3U, &p) == VTOR_OK); /* Ratio NULL: Score NULL -> Level 7 */
    TX_CHECK(!vtor_parents_is_null_score(&p) && p.score == 3 && p.level == 7);
    TX_CHECK(vtor_parents_get(txn, 2U, &p) == VTOR_OK); /* 0.5 > 0.75 is false: untouched */
    TX_CHECK(p.score == 0 && p.level == 3);
    /* Defaults and listed NULLs. */
    TX_CHECK(vtor_parents_get(txn, 10U, &p) == VTOR_OK);
    TX_CHECK(p.flag && memcmp(p.note, "ab\0\0\0", 6U) == 0 && !vtor_parents_is_null_note(&p));
    /* A NULL text parameter is the empty text, never read through. */
    TX_CHECK(vtor_query_parent_ins(txn, 20U, NULL, 1, 0.0) == VTOR_OK);
    TX_CHECK(vtor_parents_get(txn, 20U, &p) == VTOR_OK && p.tag[0] == '\0');
    TX_CHECK(vtor_query_parent_set_tag(txn, "zz", false, NULL) == VTOR_OK);
    TX_CHECK(vtor_parents_get(txn, 20U, &p) == VTOR_OK && memcmp(p.tag, "zz\0", 3U) == 0 && !p.flag);
    TX_CHECK(vtor_query_parent_note_where_null(txn, NULL, 1000) == VTOR_OK); /* Score IS NULL: none now */
    /* A NULL value assigned clears nothing else; a value clears the bit. */
    TX_CHECK(vtor_query_parent_set_by_id(txn, 9, 3U) == VTOR_OK);
    TX_CHECK(vtor_parents_get(txn, 3U, &p) == VTOR_OK && p.score == 9 && vtor_parents_is_null_ratio(&p));
    TX_CHECK(vtor_query_kid_big_null(txn, INT64_MAX) == VTOR_OK); /* kid 4: ParentN = 10, Big NULL */
    TX_CHECK(vtor_kids_get(txn, 4U, &k) == VTOR_OK && vtor_kids_is_null_big(&k) && k.parent_n == 10U);
    return VTOR_OK;
}

/* Big + 1 at INT64_MAX and Qty + 200 refuse the statement with the RANGE
 * error; nothing of it is stored once the transaction rolls back. */
static vtor_status_t overflow(vtor_txn_t *txn, void *ctx)
{
    vtor_status_t st = vtor_query_kid_add_qty(txn, 0, 1, 1);
    (void)ctx;
    TX_CHECK(st == VTOR_ERR_PARAM);
    TX_CHECK(vtor_query_kid_add_qty(txn, 200, -128, 127) == VTOR_ERR_PARAM);
    TX_CHECK(vtor_query_parent_set_by_id(txn, 40000, 1U) == VTOR_ERR_PARAM);
    TX_CHECK(vtor_query_parent_ins(txn, 21U, "q", 1001, 0.0) == VTOR_ERR_PARAM);
    TX_CHECK(vtor_query_parent_ins_nulls(txn, 22U, "r", 256) == VTOR_ERR_PARAM);
    return st;
}

/* Parents 1 and 2 go (with the kids their cascade takes), then parent 3 is
 * held by kid 4's RESTRICT: the statement fails part way, the transaction
 * holds the first deletes until it rolls back. */
static vtor_status_t partial_delete(vtor_txn_t *txn, void *ctx)
{
    vtor_parents_row_t p;
    vtor_status_t st = vtor_query_parent_del_ids(txn, 1U, 4U);
    (void)ctx;
    TX_CHECK(st == VTOR_ERR_PARAM);
    TX_CHECK(vtor_parents_get(txn, 1U, &p) == VTOR_ERR_NOT_FOUND);
    TX_CHECK(vtor_parents_get(txn, 3U, &p) == VTOR_OK);
    return st;
}

static vtor_status_t after_rollback(vtor_txn_t *txn, void *ctx)
{
    vtor_parents_row_t p;
    vtor_kids_row_t k;
    (void)ctx;
    TX_CHECK(vtor_parents_get(txn, 1U, &p) == VTOR_OK && p.score == 3 && p.level == 5);
    TX_CHECK(vtor_parents_get(txn, 2U, &p) == VTOR_OK);
    TX_CHECK(vtor_kids_get(txn, 1U, &k) == VTOR_OK && k.big == INT64_MAX && k.qty == 1);
    return VTOR_OK;
}

/* The delete of node 1 cascades to every other node: the rows the scan has
 * not reached are gone, not an error. */
static vtor_status_t cascade_ahead(vtor_txn_t *txn, void *ctx)
{
    vtor_nodes_row_t n;
    (void)ctx;
    TX_CHECK(vtor_query_node_del_from(txn, 30) == VTOR_OK); /* 30..40 */
    TX_CHECK(vtor_nodes_get(txn, 29U, &n) == VTOR_OK);
    TX_CHECK(vtor_nodes_get(txn, 30U, &n) == VTOR_ERR_NOT_FOUND);
    TX_CHECK(vtor_query_node_del_from(txn, 0) == VTOR_OK);
    TX_CHECK(vtor_nodes_get(txn, 1U, &n) == VTOR_ERR_NOT_FOUND);
    TX_CHECK(vtor_nodes_get(txn, 29U, &n) == VTOR_ERR_NOT_FOUND);
    return VTOR_OK;
}

/* VARBINARY values: the whole length must fit the column and the parameter
 * (no cut), a NULL
 * pointer is the empty value, and COALESCE keeps a stored value. */
static vtor_status_t blobs(vtor_txn_t *txn, void *ctx)
{
    static const uint8_t five[5] = {1, 2, 3, 4, 5};
    vtor_nodes_row_t n;
    (void)ctx;
    TX_CHECK(vtor_query_node_ins(txn, 100U, 7) == VTOR_OK);
    TX_CHECK(vtor_query_node_ins(txn, 101U, 8) == VTOR_OK);
    TX_CHECK(vtor_query_node_set_blob(txn, five, 5U, 100U) == VTOR_ERR_PARAM);
    TX_CHECK(vtor_query_node_set_blob(txn, five, 4U, 100U) == VTOR_OK);
    TX_CHECK(vtor_nodes_get(txn, 100U, &n) == VTOR_OK && n.blob_len == 4U && memcmp(n.blob, five, 4U) == 0);
    TX_CHECK(n.v == 8 && !vtor_nodes_is_null_blob(&n));
    TX_CHECK(vtor_query_node_copy_blob(txn, five + 3, 2U, 100) == VTOR_OK);
    TX_CHECK(vtor_nodes_get(txn, 100U, &n) == VTOR_OK && n.blob_len == 4U && memcmp(n.blob, five, 4U) == 0);
    TX_CHECK(vtor_nodes_get(txn, 101U, &n) == VTOR_OK && n.blob_len == 2U && memcmp(n.blob, five + 3, 2U) == 0);
    TX_CHECK(vtor_query_node_copy_blob(txn, five, 3U, 100) == VTOR_ERR_PARAM); /* beyond varbinary(2) */
    TX_CHECK(vtor_query_node_set_blob(txn, NULL, 3U, 101U) == VTOR_OK);
    TX_CHECK(vtor_nodes_get(txn, 101U, &n) == VTOR_OK && n.blob_len == 0U && !vtor_nodes_is_null_blob(&n));
    return VTOR_OK;
}

static void test_closer_looks(void)
{
    open_both();
    TK_REQUIRE(vtor_transaction_write(&db, seed, NULL) == VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&db, swap_and_nulls, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&db, overflow, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_write(&db, partial_delete, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_transaction_read(&db, after_rollback, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&db, cascade_ahead, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&db, blobs, NULL), VTOR_OK);
    TK_CHECK_EQ(vtor_query_parent_del_by_id(NULL, 1U), VTOR_ERR_PARAM);
    close_both();
}

/* ---- wide ranges ---------------------------------------------------------- */

static const op_t *op_named(const char *name)
{
    size_t k;
    for (k = 0U; k < NOPS; k++)
        if (strcmp(kOps[k].name, name) == 0) return &kOps[k];
    TK_FAIL("no statement %s", name);
    exit(1);
}

/* Range UPDATEs and DELETEs that take many rows of the index they scan
 * (many passes in the small-batch build): every row in range changed once,
 * none skipped, each statement compared with SQLite. Parents 1..60 over
 * levels 0..8; kids 1..120 over qty -10..10, the even ones held by a
 * parent of level 8 through RESTRICT, the odd ones with NULL Big. */
static void test_wide_ranges(void)
{
    static const struct
    {
        const char *op;
        int64_t lo, hi;
    } kSteps[] = {
        {"KLinkInQty", -11, 11}, {"KLinkInQty", -3, 8},   {"KDelQtyRange", -10, -2}, {"KLinkInQty", -128, 127},
        {"PDelLevels", 0, 8},    {"PDelLevels", 0, 4},    {"KDelQtyRange", -128, 127}, {"PDelLevels", 0, 8},
    };
    size_t i;
    open_both();
    for (i = 1U; i <= 60U; i++)
    {
        args_t a;
        memset(&a, 0, sizeof(a));
        a.i[0] = (int64_t)i;
        snprintf(a.s[0], sizeof(a.s[0]), "t%zu", i);
        a.i[1] = (int64_t)(i % 9U);
        TK_REQUIRE(run_both(op_named("PInsNulls"), &a, i));
    }
    for (i = 1U; i <= 120U; i++)
    {
        args_t a;
        memset(&a, 0, sizeof(a));
        a.i[0] = (int64_t)i;
        a.i[1] = (int64_t)(1U + i % 60U);
        if (i % 2U == 0U)
        {
            a.i[2] = (int64_t)(1U + (i * 7U) % 60U);
            a.i[3] = 8;  /* level 8 */
            a.i[4] = (int64_t)(i % 21U) - 10;
            a.i[5] = (int64_t)i;
            TK_REQUIRE(run_both(op_named("KIns"), &a, i));
        }
        else
        {
            a.i[2] = (int64_t)(i % 21U) - 10;
            TK_REQUIRE(run_both(op_named("KInsNulls"), &a, i));
        }
    }
    for (i = 0U; i < sizeof(kSteps) / sizeof(kSteps[0]); i++)
    {
        args_t a;
        memset(&a, 0, sizeof(a));
        a.i[0] = kSteps[i].lo;
        a.i[1] = kSteps[i].hi;
        if (!run_both(op_named(kSteps[i].op), &a, i)) break;
    }
    close_both();
}

TK_MAIN(TK_CASE(test_random_statements), TK_CASE(test_closer_looks), TK_CASE(test_wide_ranges))
