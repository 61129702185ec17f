/* Crash sweep through updates, upserts and deletes with ON DELETE CASCADE and
 * SET NULL on indexed tables (fk.vtor), one-call and multi-row transactions,
 * one rolled back and one refused. The same transactions run first on SQLite,
 * which gives each write's status and the rows after each transaction. Power
 * is cut at every program and erase; after the restart every table holds
 * SQLite's rows after the last acknowledged transaction (or the one in
 * flight), every index and foreign-key tree agrees with its table, and the
 * database goes on working. */
#include <inttypes.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "vtor.h"
#include "vtor_internal.h"

#include "fk_trees.h"
#include "powercut.h"

/* Stands for SQL NULL in the columns a, b and c of ops. bind_opt and run_write turn it into a real
   NULL, so no column can use this number as a value. */
#define NUL INT64_MIN

/* The two end markers sit in the same array as the writes, so a transaction is the run of writes
   up to the next marker. */
typedef enum
{
    W_UPSERT,
    W_UPDATE,
    W_DELETE,
    W_END /* ends a transaction: commit */,
    W_ROLLBACK /* ends a transaction: roll back */
} wkind_t;

/* One write: table D (Dept: id, code), E (Emp: id, dept, boss, badge,
 * score) or T (Task: id, emp, parent, prio). */
typedef struct
{
    wkind_t kind;
    /* Both sql_write and run_write test for 'D' and 'E' and take any other letter as T. The end
       markers hold 0 here and are not passed to either. */
    char table;
    /* Table D reads a alone, E and T read all three, in the column order given above. Each value
       must fit the narrower row field that run_write casts it to, such as int8_t for prio. */
    int64_t id, a, b, c;
    double score;
} wop_t;

/* The arguments after the table letter are id, a, b, c and score, in the order of the fields.
   Columns a table lacks are written as 0 and ignored. */
#define UPS(tb, ...) {W_UPSERT, tb, __VA_ARGS__}
#define UPD(tb, ...) {W_UPDATE, tb, __VA_ARGS__}
#define DEL(tb, id) {W_DELETE, tb, id, 0, 0, 0, 0.0}
#define END {W_END, 0, 0, 0, 0, 0, 0.0}
#define ROLLBACK {W_ROLLBACK, 0, 0, 0, 0, 0, 0.0}

/* Twelve transactions, each building on the rows left by those before. Badge 100 shows how they
   depend on each other: emp 1 holds it, deleting dept 1 removes emp 1 by cascade, emp 7 can then
   take it, and for that reason the later update of emp 5 to badge 100 is refused. The last entry
   must be an end marker, because run_txn and workload look for the next one without testing NOPS. */
static const wop_t ops[] = {
    UPS('D', 1, 10, 0, 0, 0.0), UPS('D', 2, 20, 0, 0, 0.0), UPS('D', 3, 30, 0, 0, 0.0),
    UPS('E', 1, 1, NUL, 100, 1.5), UPS('E', 2, 1, 1, 101, 2.5), UPS('E', 3, 2, 1, NUL, 0.5),
    UPS('E', 4, 2, 3, 103, 1.5), UPS('E', 5, 3, 4, 104, -1.0), END,
    UPS('T', 1, 1, NUL, 5, 0.0), UPS('T', 2, 2, 1, 4, 0.0), UPS('T', 3, NUL, 2, 3, 0.0), UPS('T', 4, 4, NUL, 2, 0.0),
    UPS('T', 5, NUL, 4, NUL, 0.0), UPS('T', 6, 5, 5, 1, 0.0), END,
    UPS('E', 2, 1, 1, 201, 3.0), END,                       /* replace: index keys change */
    UPD('T', 3, 3, 2, 7, 0.0), UPD('E', 4, 2, 1, 103, 2.0), END,
    DEL('D', 1), END,                                       /* emps 1, 2, their tasks, SET NULL of 3 and 4 */
    UPS('D', 4, 40, 0, 0, 0.0), UPS('E', 7, 4, NUL, 100, 0.0), END,
    DEL('D', 2), ROLLBACK,                                  /* rolled back */
    UPD('E', 5, 3, 3, 100, 0.0), END,                       /* refused: badge 100 is taken */
    DEL('T', 4), END,                                       /* tasks 4, 5, 6 */
    UPD('E', 3, 4, NUL, 300, 9.5), UPS('T', 7, 3, NUL, 1, 0.0), UPS('T', 8, 3, 7, 1, 0.0), END,
    DEL('E', 3), END,                                       /* tasks 7, 8 */
    UPS('D', 2, 25, 0, 0, 0.0), DEL('D', 3), END,
};
/* Counts the end markers too, so expect_status has unused entries at their positions and shares
   its index with ops. */
#define NOPS (sizeof(ops) / sizeof(ops[0]))
#define MAX_TXNS 16U

/* What SQLite says: each write's status, and a digest of all rows after
 * each transaction (index 0: the empty database). */
static vtor_status_t expect_status[NOPS];
/* A rolled-back or refused transaction has its own entry, equal to the one before it. This keeps
   the index in step with the count of acknowledged transactions in workload. */
static uint64_t digest_after[MAX_TXNS + 1U];
static unsigned ntxns;

/* ---- Digest of the rows, the same text on both sides ------------------------------- */

static uint64_t fnv(uint64_t h, const char *s)
{
    for (; *s != '\0'; s++)
    {
        /* The hash so far is passed in and carried on, so the result depends on the order of the
           lines as well as on their text. Both sides must start from the same value and visit rows
           in the same order. */
        h = (h ^ (uint8_t)*s) * UINT64_C(0x100000001b3);
    }
    return h;
}

/* A NULL gives "N" and v is ignored, so NULL and 0 lead to different digests. */
static void fmt_val(char *out, size_t cap, bool null, int64_t v)
{
    if (null)
        snprintf(out, cap, "N");
    else
        snprintf(out, cap, "%" PRId64, v);
}

/* ---- SQLite ---------------------------------------------------------------------- */

static sqlite3 *sq;

/* A failure here means the model itself is broken, not the runtime, so the program stops at once.
   Writes that may be refused go through sql_write instead. */
static void sql_exec(const char *sql)
{
    char *err = NULL;
    if (sqlite3_exec(sq, sql, NULL, NULL, &err) != SQLITE_OK)
    {
        fprintf(stderr, "sqlite: %s: %s\n", sql, err != NULL ? err : "?");
        abort();
    }
}

static uint64_t sql_digest(void)
{
    /* The queries are padded with NULL to the same six columns, so one loop reads all three
       tables. The ORDER BY matches the key order in which digest_cb must meet the rows. */
    static const char *const q[3] = {"SELECT 'D', Id, Code, NULL, NULL, NULL FROM Dept ORDER BY Id",
                                     "SELECT 'E', Id, DeptId, BossId, Badge, Score FROM Emp ORDER BY Id",
                                     "SELECT 'T', Id, EmpId, ParentTask, Prio, NULL FROM Task ORDER BY Id"};
    uint64_t h = UINT64_C(0xcbf29ce484222325);
    for (int i = 0; i < 3; i++)
    {
        sqlite3_stmt *st = NULL;
        sqlite3_prepare_v2(sq, q[i], -1, &st, NULL);
        while (sqlite3_step(st) == SQLITE_ROW)
        {
            char line[256];
            char v[4][40];
            for (int k = 0; k < 3; k++)
            {
                fmt_val(v[k], sizeof(v[k]), sqlite3_column_type(st, 2 + k) == SQLITE_NULL,
                        sqlite3_column_int64(st, 2 + k));
            }
            if (sqlite3_column_type(st, 5) == SQLITE_NULL)
                snprintf(v[3], sizeof(v[3]), "N");
            else
                snprintf(v[3], sizeof(v[3]), "%.17g", sqlite3_column_double(st, 5));
            /* Dept 1 with code 10 gives "D 1 10 N N -;" and emp 1 gives "E 1 1 N 100 1.5;". The
               formats in digest_cb must produce these texts byte for byte, or equal rows would
               count as different. */
            snprintf(line, sizeof(line), "%s %" PRId64 " %s %s %s %s;", (const char *)sqlite3_column_text(st, 0),
                     (int64_t)sqlite3_column_int64(st, 1), v[0], v[1], v[2], i == 1 ? v[3] : "-");
            h = fnv(h, line);
        }
        sqlite3_finalize(st);
    }
    return h;
}

static void bind_opt(sqlite3_stmt *st, int pos, int64_t v)
{
    if (v == NUL)
        sqlite3_bind_null(st, pos);
    else
        sqlite3_bind_int64(st, pos, v);
}

/* Runs one write inside the open SQLite transaction and translates the outcome into the status the
   runtime should return. A refused write is undone alone, and the writes before it in the
   transaction stay. */
static vtor_status_t sql_write(const wop_t *op)
{
    /* ON CONFLICT DO UPDATE changes the stored row in place. INSERT OR REPLACE would delete the
       old row first and so set off the ON DELETE actions of the rows that refer to it. */
    static const char *const upsert[3] = {
        "INSERT INTO Dept VALUES (?1, ?2) ON CONFLICT(Id) DO UPDATE SET Code = excluded.Code",
        "INSERT INTO Emp VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(Id) DO UPDATE SET DeptId = excluded.DeptId, "
        "BossId = excluded.BossId, Badge = excluded.Badge, Score = excluded.Score",
        "INSERT INTO Task VALUES (?1, ?2, ?3, ?4) ON CONFLICT(Id) DO UPDATE SET EmpId = excluded.EmpId, "
        "ParentTask = excluded.ParentTask, Prio = excluded.Prio"};
    static const char *const update[3] = {"UPDATE Dept SET Code = ?2 WHERE Id = ?1",
                                          "UPDATE Emp SET DeptId = ?2, BossId = ?3, Badge = ?4, Score = ?5 WHERE Id = ?1",
                                          "UPDATE Task SET EmpId = ?2, ParentTask = ?3, Prio = ?4 WHERE Id = ?1"};
    static const char *const del[3] = {"DELETE FROM Dept WHERE Id = ?1", "DELETE FROM Emp WHERE Id = ?1",
                                       "DELETE FROM Task WHERE Id = ?1"};
    int ti = op->table == 'D' ? 0 : op->table == 'E' ? 1 : 2;
    const char *sql = op->kind == W_UPSERT ? upsert[ti] : op->kind == W_UPDATE ? update[ti] : del[ti];
    sqlite3_stmt *st = NULL;
    int rc;
    sqlite3_prepare_v2(sq, sql, -1, &st, NULL);
    sqlite3_bind_int64(st, 1, op->id);
    /* The delete statements have the key as their single parameter. Dept takes one more value,
       Task three and Emp four, the last being the score. */
    if (op->kind != W_DELETE)
    {
        bind_opt(st, 2, op->a);
        if (ti > 0)
        {
            bind_opt(st, 3, op->b);
            bind_opt(st, 4, op->c);
        }
        if (ti == 1)
        {
            sqlite3_bind_double(st, 5, op->score);
        }
    }
    sql_exec("SAVEPOINT w");
    rc = sqlite3_step(st);
    /* The plain result code says just that some constraint failed; the extended one tells a unique
       index from a foreign key. It is read here because the savepoint statements below would
       overwrite it. */
    rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(sq);
    sqlite3_finalize(st);
    /* An update or delete of an absent key succeeds in SQLite with no row changed. Rows changed by
       cascades are not in this count, so it speaks of the named row alone. SQLITE_NOTFOUND is
       borrowed to carry that result to the switch. */
    if (rc == SQLITE_OK && sqlite3_changes(sq) == 0)
    {
        rc = SQLITE_NOTFOUND;
    }
    sql_exec(rc == SQLITE_OK ? "RELEASE w" : "ROLLBACK TO w");
    /* ROLLBACK TO undoes the write but leaves the savepoint open, so it has to be released as well
       before the next write opens its own. */
    if (rc != SQLITE_OK)
    {
        sql_exec("RELEASE w");
    }
    switch (rc)
    {
    case SQLITE_OK:
        return VTOR_OK;
    case SQLITE_NOTFOUND:
        return VTOR_ERR_NOT_FOUND;
    /* A taken code or badge ends here. The upserts resolve a conflict on Id themselves, and a
       missing referenced row falls to the default. */
    case SQLITE_CONSTRAINT_UNIQUE:
        return VTOR_ERR_DUPLICATE;
    default:
        return VTOR_ERR_PARAM;
    }
}

/* Runs the transactions on SQLite: statuses and digests. */
static void sql_model(void)
{
    size_t i;
    TK_REQUIRE(sqlite3_open(":memory:", &sq) == SQLITE_OK);
    /* SQLite ignores this setting inside a transaction, so it has to come before the first BEGIN.
       Without it neither the reference checks nor the cascades would run. */
    sql_exec("PRAGMA foreign_keys = ON");
    sql_exec("CREATE TABLE Dept (Id INTEGER PRIMARY KEY, Code INTEGER NOT NULL)");
    sql_exec("CREATE UNIQUE INDEX DeptCode ON Dept (Code)");
    sql_exec("CREATE TABLE Emp (Id INTEGER PRIMARY KEY, DeptId INTEGER NOT NULL REFERENCES Dept(Id) ON DELETE "
             "CASCADE, BossId INTEGER REFERENCES Emp(Id) ON DELETE SET NULL, Badge INTEGER, Score REAL)");
    /* A plain unique index in SQLite accepts many NULLs. This one makes NULL a value like the
       others: a NULL badge becomes (1, 0), so a second NULL would collide with it, while badge 0
       becomes (0, 0) and does not. */
    sql_exec("CREATE UNIQUE INDEX EmpBadge ON Emp ((Badge IS NULL), ifnull(Badge, 0))");
    sql_exec("CREATE TABLE Task (Id INTEGER PRIMARY KEY, EmpId INTEGER REFERENCES Emp(Id) ON DELETE CASCADE, "
             "ParentTask INTEGER REFERENCES Task(Id) ON DELETE CASCADE, Prio INTEGER)");
    ntxns = 0U;
    digest_after[0] = sql_digest();
    sql_exec("BEGIN");
    for (i = 0U; i < NOPS; i++)
    {
        if (ops[i].kind == W_END || ops[i].kind == W_ROLLBACK)
        {
            sql_exec(ops[i].kind == W_END ? "COMMIT" : "ROLLBACK");
            /* The count goes up first, so the first transaction fills index 1 and index 0 keeps
               the empty database. The digest is taken after the COMMIT or ROLLBACK and so shows
               what lasts. */
            digest_after[++ntxns] = sql_digest();
            sql_exec("BEGIN");
            continue;
        }
        expect_status[i] = sql_write(&ops[i]);
    }
    /* Closes the empty transaction that the last end marker opened. */
    sql_exec("COMMIT");
    TK_REQUIRE(ntxns <= MAX_TXNS);
    sqlite3_close(sq);
}

/* ---- The runtime ------------------------------------------------------------------- */

static vtor_status_t run_write(vtor_txn_t *txn, const wop_t *op)
{
    /* The whole row is built for a delete too, though just its key is passed on. Each row is
       zeroed first, and a column becomes NULL through its set_null call, not through a value. */
    if (op->table == 'D')
    {
        vtor_dept_row_t d;
        memset(&d, 0, sizeof(d));
        d.id = (uint16_t)op->id;
        d.code = (int32_t)op->a;
        return op->kind == W_DELETE   ? vtor_dept_delete(txn, d.id)
               : op->kind == W_UPDATE ? vtor_dept_update(txn, &d)
                                      : vtor_dept_upsert(txn, &d);
    }
    if (op->table == 'E')
    {
        vtor_emp_row_t e;
        memset(&e, 0, sizeof(e));
        e.id = (int32_t)op->id;
        e.dept_id = (uint16_t)op->a;
        if (op->b == NUL)
            vtor_emp_set_null_boss_id(&e);
        else
            e.boss_id = (int32_t)op->b;
        if (op->c == NUL)
            vtor_emp_set_null_badge(&e);
        else
            e.badge = (uint16_t)op->c;
        e.score = op->score;
        return op->kind == W_DELETE   ? vtor_emp_delete(txn, e.id)
               : op->kind == W_UPDATE ? vtor_emp_update(txn, &e)
                                      : vtor_emp_upsert(txn, &e);
    }
    {
        vtor_task_row_t t;
        memset(&t, 0, sizeof(t));
        t.id = (uint32_t)op->id;
        if (op->a == NUL)
            vtor_task_set_null_emp_id(&t);
        else
            t.emp_id = (int32_t)op->a;
        if (op->b == NUL)
            vtor_task_set_null_parent_task(&t);
        else
            t.parent_task = (uint32_t)op->b;
        if (op->c == NUL)
            vtor_task_set_null_prio(&t);
        else
            t.prio = (int8_t)op->c;
        return op->kind == W_DELETE   ? vtor_task_delete(txn, t.id)
               : op->kind == W_UPDATE ? vtor_task_update(txn, &t)
                                      : vtor_task_upsert(txn, &t);
    }
}

/* In the sweep a write may also fail because the power went, which is no disagreement with SQLite,
   so the message is kept for the run without cuts. */
static bool uncut; /* the run before the sweep: report a disagreement */

typedef struct
{
    size_t first; /* first write of the transaction */
    /* Kept apart from the callback's return value, which already decides between commit and
       rollback. */
    bool ok;
} txn_run_t;

/* Goes on after a refused or unexpected write, so that one uncut run reports each disagreement of
   the transaction. The caller must look at ok, since the returned status does not show a mismatch. */
static vtor_status_t run_txn(vtor_txn_t *txn, void *user)
{
    txn_run_t *r = (txn_run_t *)user;
    size_t i;
    r->ok = true;
    for (i = r->first; ops[i].kind != W_END && ops[i].kind != W_ROLLBACK; i++)
    {
        vtor_status_t st = run_write(txn, &ops[i]);
        if (st != expect_status[i])
        {
            if (uncut)
            {
                fprintf(stderr, "write %u: %d, SQLite %d\n", (unsigned)i, (int)st, (int)expect_status[i]);
            }
            r->ok = false;
        }
    }
    /* A status other than VTOR_OK makes the transaction roll back. VTOR_DONE serves as the
       deliberate one, and workload expects to get exactly that back. */
    return ops[i].kind == W_ROLLBACK ? VTOR_DONE : VTOR_OK;
}

static uint64_t db_digest_h;

/* Reads the three tables in one read transaction, in the order D, E, T of sql_digest, and hashes
   the same lines. The result goes to db_digest_h once all three scans have reached their end. */
static vtor_status_t digest_cb(vtor_txn_t *txn, void *user)
{
    uint64_t h = UINT64_C(0xcbf29ce484222325);
    vtor_dept_iter_t di;
    vtor_emp_iter_t ei;
    vtor_task_iter_t ti;
    vtor_dept_row_t d;
    vtor_emp_row_t e;
    vtor_task_row_t t;
    vtor_status_t st;
    char line[256];
    char v[4][40];
    (void)user;
    /* The loop ends on the first status that is not VTOR_OK. VTOR_DONE means the table was read to
       its end; anything else is an error and is returned, so a partial digest is not handed out. */
    for (st = vtor_dept_scan_open(txn, &di); st == VTOR_OK && (st = vtor_dept_scan_next(txn, &di, &d)) == VTOR_OK;)
    {
        snprintf(line, sizeof(line), "D %d %d N N -;", (int)d.id, (int)d.code);
        h = fnv(h, line);
    }
    if (st != VTOR_DONE)
        return st;
    for (st = vtor_emp_scan_open(txn, &ei); st == VTOR_OK && (st = vtor_emp_scan_next(txn, &ei, &e)) == VTOR_OK;)
    {
        fmt_val(v[0], sizeof(v[0]), false, e.dept_id);
        fmt_val(v[1], sizeof(v[1]), vtor_emp_is_null_boss_id(&e) != 0U, e.boss_id);
        fmt_val(v[2], sizeof(v[2]), vtor_emp_is_null_badge(&e) != 0U, e.badge);
        /* No write in ops sets a NULL score, but a damaged null flag would show here as a
           different digest. */
        if (vtor_emp_is_null_score(&e))
            snprintf(v[3], sizeof(v[3]), "N");
        else
            snprintf(v[3], sizeof(v[3]), "%.17g", e.score);
        snprintf(line, sizeof(line), "E %d %s %s %s %s;", (int)e.id, v[0], v[1], v[2], v[3]);
        h = fnv(h, line);
    }
    if (st != VTOR_DONE)
        return st;
    for (st = vtor_task_scan_open(txn, &ti); st == VTOR_OK && (st = vtor_task_scan_next(txn, &ti, &t)) == VTOR_OK;)
    {
        fmt_val(v[0], sizeof(v[0]), vtor_task_is_null_emp_id(&t) != 0U, t.emp_id);
        fmt_val(v[1], sizeof(v[1]), vtor_task_is_null_parent_task(&t) != 0U, t.parent_task);
        fmt_val(v[2], sizeof(v[2]), vtor_task_is_null_prio(&t) != 0U, t.prio);
        snprintf(line, sizeof(line), "T %u %s %s %s -;", (unsigned)t.id, v[0], v[1], v[2]);
        h = fnv(h, line);
    }
    if (st != VTOR_DONE)
        return st;
    db_digest_h = h;
    return VTOR_OK;
}

/* On failure *out is left as it was, so callers must test the result before they use the digest. */
static bool db_digest(uint64_t *out)
{
    if (vtor_transaction_read(&tf_db, digest_cb, NULL) != VTOR_OK)
    {
        return false;
    }
    *out = db_digest_h;
    return true;
}

/* ---- The sweep ----------------------------------------------------------------------- */

typedef struct
{
    /* Also the index into digest_after for the state the database must hold at least. It counts
       rolled-back and refused transactions as well. */
    unsigned acked; /* transactions acknowledged */
} sweep_user_t;

static int workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    size_t i = 0U;
    tf_use_device(sim);
    /* The same state serves the uncut run and the sweep, so each run has to start its count again. */
    u->acked = 0U;
    if (tf_reopen() != VTOR_OK)
    {
        return 1;
    }
    while (i < NOPS)
    {
        txn_run_t r = {i, true};
        size_t end = i;
        vtor_status_t st;
        while (ops[end].kind != W_END && ops[end].kind != W_ROLLBACK)
        {
            end++;
        }
        /* A lone write that is to be rolled back, such as the delete of dept 2, takes the other
           branch, because the one-call form commits by itself. */
        if (end == i + 1U && ops[end].kind == W_END)
        {
            /* a single write: its one-call form */
            const wop_t *op = &ops[i];
            vtor_txn_t none;
            none.db = &tf_db;
            none.sb = NULL; /* no open writer: the write opens its own transaction */
            st = run_write(&none, op);
            /* The refused badge update passes here with its expected error and counts as
               acknowledged; its digest equals the one before. */
            if (st != expect_status[i])
            {
                return 1;
            }
        }
        else
        {
            st = vtor_transaction_write(&tf_db, run_txn, &r);
            if (!r.ok || st != (ops[end].kind == W_ROLLBACK ? VTOR_DONE : VTOR_OK))
            {
                return 1;
            }
        }
        /* Raised after the call has returned. If power goes between the commit reaching the flash
           and this line, the device is one transaction ahead of acked, which check allows for. */
        u->acked++;
        i = end + 1U;
    }
    return 0;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint64_t h = 0U;
    char what[256];
    vtor_dept_row_t d;
    tf_use_device(sim);
    if (tf_reopen() != VTOR_OK)
    {
        return tk_cut_failed(point, "init failed");
    }
    /* With four transactions acknowledged, the digests at index 4 and 5 are both accepted. The
       test of acked against ntxns comes first, because after the last transaction there is no next
       digest. */
    if (!db_digest(&h) ||
        (h != digest_after[u->acked] && (u->acked >= ntxns || h != digest_after[u->acked + 1U])))
    {
        return tk_cut_failed(point, "rows are neither those after transaction %u nor the next", u->acked);
    }
    /* The digest reads the table rows alone, so an index or foreign-key tree that missed a change
       would pass it. */
    if (!fk_trees_agree(&tf_db, what, sizeof(what)))
    {
        return tk_cut_failed(point, "%s", what);
    }
    if (tf_data_loss != 0U)
    {
        return tk_cut_failed(point, "data loss reported");
    }
    /* It goes on working, and keeps what it wrote. */
    memset(&d, 0, sizeof(d));
    /* The writes in ops use dept ids up to 4 and codes up to 40, so this row cannot collide with a
       stored key or code. */
    d.id = 99U;
    d.code = 9999;
    /* The calls run from left to right and stop at the first failure. The second upsert needs the
       delete to have removed code 9999 from the unique index too, and the row must still be there
       after another restart. */
    if (vtor_dept_upsert_auto(&tf_db, &d) != VTOR_OK || vtor_dept_delete_auto(&tf_db, 99U) != VTOR_OK ||
        vtor_dept_upsert_auto(&tf_db, &d) != VTOR_OK || tf_reopen() != VTOR_OK ||
        vtor_dept_get_auto(&tf_db, 99U, &d) != VTOR_OK || !fk_trees_agree(&tf_db, what, sizeof(what)))
    {
        return tk_cut_failed(point, "writes after the restart failed");
    }
    return 0;
}

static sweep_user_t user_state;

static void test_power_cut_at_every_write_of_updates_upserts_and_cascades(void)
{
    uint64_t h = 0U;
    /* Has to run first: workload compares with expect_status, and check with digest_after and
       ntxns. */
    sql_model();
    /* The uncut run ends where SQLite does. */
    TK_REQUIRE(tf_open_fresh(5));
    uncut = true;
    TK_REQUIRE(workload(tf_dev, &user_state) == 0);
    uncut = false;
    TK_REQUIRE(db_digest(&h));
    /* Matching statuses do not prove matching rows, for a cascade could miss some. This compares
       the final rows before the sweep relies on the digests. */
    TK_CHECK_EQ(h, digest_after[ntxns]);
    printf("write sweep over %u transactions\n", ntxns);
    tk_powercut_sweep("write", flashsim_vtor_config(23), 23, &user_state, tf_sweep_setup, workload, check);
}

TK_MAIN(TK_CASE(test_power_cut_at_every_write_of_updates_upserts_and_cascades))
