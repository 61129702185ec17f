/* ON DELETE actions and unique indexes through the generated table API on
 * the simulated device: RESTRICT, CASCADE over many children, down a chain of
 * tables, through a table into itself and around a cycle, SET NULL into the
 * same and another table, entries whose row no longer references the parent,
 * the bound on the depth of a cascade, and a failing action that leaves the
 * row and its index entries as they were. After every case each index and
 * foreign-key tree holds exactly the entries its table implies. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include "tables_fixture.h"
#include "vtor.h"
#include "vtor_internal.h"

#include "fk_trees.h"

#define NUL (-1)

/* ---- Rows ------------------------------------------------------------------------ */

typedef struct
{
    char table; /* D, E, T, N, O (node) */
    int64_t id, a, b, c;
    double score;
} row_spec_t;

static vtor_emp_row_t emp_row(const row_spec_t *r)
{
    vtor_emp_row_t e;
    memset(&e, 0, sizeof(e));
    e.id = (int32_t)r->id;
    e.dept_id = (uint16_t)r->a;
    if (r->b == NUL)
        vtor_emp_set_null_boss_id(&e);
    else
        e.boss_id = (int32_t)r->b;
    if (r->c == NUL)
        vtor_emp_set_null_badge(&e);
    else
        e.badge = (uint16_t)r->c;
    e.score = r->score;
    return e;
}

static vtor_status_t put(vtor_txn_t *txn, const row_spec_t *r, bool upsert)
{
    switch (r->table)
    {
    case 'D': {
        vtor_dept_row_t d;
        memset(&d, 0, sizeof(d));
        d.id = (uint16_t)r->id;
        d.code = (int32_t)r->a;
        return upsert ? vtor_dept_upsert(txn, &d) : vtor_dept_insert(txn, &d);
    }
    case 'E': {
        vtor_emp_row_t e = emp_row(r);
        return upsert ? vtor_emp_upsert(txn, &e) : vtor_emp_insert(txn, &e);
    }
    case 'T': {
        vtor_task_row_t t;
        memset(&t, 0, sizeof(t));
        t.id = (uint32_t)r->id;
        if (r->a == NUL)
            vtor_task_set_null_emp_id(&t);
        else
            t.emp_id = (int32_t)r->a;
        if (r->b == NUL)
            vtor_task_set_null_parent_task(&t);
        else
            t.parent_task = (uint32_t)r->b;
        t.prio = (int8_t)r->c;
        return upsert ? vtor_task_upsert(txn, &t) : vtor_task_insert(txn, &t);
    }
    case 'N': {
        vtor_note_row_t n;
        memset(&n, 0, sizeof(n));
        n.id = (uint16_t)r->id;
        if (r->a == NUL)
            vtor_note_set_null_task_id(&n);
        else
            n.task_id = (uint32_t)r->a;
        n.dept_id = (uint16_t)r->b;
        return upsert ? vtor_note_upsert(txn, &n) : vtor_note_insert(txn, &n);
    }
    default: {
        vtor_node_row_t o;
        memset(&o, 0, sizeof(o));
        o.id = (uint8_t)r->id;
        if (r->a == NUL)
            vtor_node_set_null_up(&o);
        else
            o.up = (uint8_t)r->a;
        return upsert ? vtor_node_upsert(txn, &o) : vtor_node_insert(txn, &o);
    }
    }
}

typedef struct
{
    const row_spec_t *rows;
    size_t n;
} rows_t;

static vtor_status_t upsert_one(vtor_txn_t *txn, void *user)
{
    return put(txn, (const row_spec_t *)user, true);
}

static vtor_status_t put_rows(vtor_txn_t *txn, void *user)
{
    const rows_t *r = (const rows_t *)user;
    size_t i;
    for (i = 0U; i < r->n; i++)
    {
        vtor_status_t st = put(txn, &r->rows[i], false);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "row %u (%c %lld): %d\n", (unsigned)i, r->rows[i].table, (long long)r->rows[i].id,
                    (int)st);
            return st;
        }
    }
    return VTOR_OK;
}

#define LOAD(...)                                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        static const row_spec_t rows_[] = {__VA_ARGS__};                                                               \
        rows_t r_ = {rows_, sizeof(rows_) / sizeof(rows_[0])};                                                         \
        TK_CHECK_EQ(vtor_transaction_write(&tf_db, put_rows, &r_), VTOR_OK);                                           \
    } while (0)

static bool has(char table, int64_t id)
{
    vtor_dept_row_t d;
    vtor_emp_row_t e;
    vtor_task_row_t t;
    vtor_note_row_t n;
    vtor_node_row_t o;
    switch (table)
    {
    case 'D':
        return vtor_dept_get_auto(&tf_db, (uint16_t)id, &d) == VTOR_OK;
    case 'E':
        return vtor_emp_get_auto(&tf_db, (int32_t)id, &e) == VTOR_OK;
    case 'T':
        return vtor_task_get_auto(&tf_db, (uint32_t)id, &t) == VTOR_OK;
    case 'N':
        return vtor_note_get_auto(&tf_db, (uint16_t)id, &n) == VTOR_OK;
    default:
        return vtor_node_get_auto(&tf_db, (uint8_t)id, &o) == VTOR_OK;
    }
}

static void check_trees(const char *where)
{
    char what[256];
    if (!fk_trees_agree(&tf_db, what, sizeof(what)))
    {
        TK_FAIL("%s: %s", where, what);
    }
}

/* ---- RESTRICT ---------------------------------------------------------------------- */

static void test_restrict_refuses_while_a_row_references_and_changes_nothing(void)
{
    TK_REQUIRE(tf_open_fresh(41));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 10, 1, NUL, 5, 1.5}, {'T', 20, 10, NUL, 3, 0},
         {'N', 30, 20, 1, 0, 0});
    /* Note 30 holds Dept 1: the delete is refused before its cascade ran. */
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 1U), VTOR_ERR_PARAM);
    TK_CHECK(has('D', 1) && has('E', 10) && has('T', 20) && has('N', 30));
    check_trees("after a refused delete");
    /* Without the note the cascade goes through; Dept 2 has no rows at all. */
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK_EQ(vtor_note_delete_auto(&tf_db, 30U), VTOR_OK);
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 1U), VTOR_OK);
    TK_CHECK(!has('D', 1) && !has('E', 10) && !has('T', 20));
    check_trees("after the cascade");
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* ---- CASCADE --------------------------------------------------------------------- */

static vtor_status_t load_many(vtor_txn_t *txn, void *user)
{
    int32_t i;
    (void)user;
    for (i = 1; i <= 70; i++)
    {
        /* one NULL badge only: NULL is a value in a unique index */
        row_spec_t e = {'E', i, 1, i > 1 ? i - 1 : NUL, i == 1 ? NUL : i, (double)(i % 7)};
        row_spec_t t = {'T', (int64_t)(1000 + i), i, NUL, (int64_t)(i % 5), 0};
        vtor_status_t st = put(txn, &e, false);
        if (st == VTOR_OK)
        {
            st = put(txn, &t, false);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_cascade_removes_every_child_down_the_chain(void)
{
    int32_t i;
    bool all_gone = true;
    TK_REQUIRE(tf_open_fresh(42));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 500, 2, NUL, 9000, 2.0}, {'T', 600, 500, NUL, 1, 0});
    /* 70 employees of Dept 1 (more than one batch), each with a task; each
     * the boss of the next (SET NULL into the same table). */
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, load_many, NULL), VTOR_OK);
    check_trees("after loading");
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 1U), VTOR_OK);
    for (i = 1; i <= 70; i++)
    {
        all_gone = all_gone && !has('E', i) && !has('T', 1000 + i);
    }
    TK_CHECK(all_gone);
    TK_CHECK(!has('D', 1) && has('D', 2) && has('E', 500) && has('T', 600));
    check_trees("after the cascade");
    TK_CHECK_EQ(tf_reopen(), VTOR_OK);
    TK_CHECK(!has('E', 35) && has('T', 600));
    check_trees("after a restart");
}

static void test_cascade_into_the_same_table_stops_at_rows_being_deleted(void)
{
    row_spec_t up = {'T', 1, NUL, 3, 0, 0};
    TK_REQUIRE(tf_open_fresh(43));
    /* 1 <- 2 <- 4 and 1 <- 3; then 3 becomes the parent of 1 (a cycle) and
     * 5 its own parent. */
    LOAD({'T', 1, NUL, NUL, 0, 0}, {'T', 2, NUL, 1, 0, 0}, {'T', 3, NUL, 1, 0, 0}, {'T', 4, NUL, 2, 0, 0},
         {'T', 5, NUL, NUL, 0, 0}, {'T', 6, NUL, NUL, 0, 0});
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, &up), VTOR_OK);
    up.id = 5;
    up.b = 5;
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, &up), VTOR_OK);
    check_trees("after loading");
    TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 5U), VTOR_OK);
    TK_CHECK(!has('T', 5) && has('T', 6));
    TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK(!has('T', 2) && !has('T', 4) && has('T', 1) && has('T', 3));
    TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 3U), VTOR_OK);
    TK_CHECK(!has('T', 1) && !has('T', 3) && has('T', 6));
    check_trees("after the cascades");
}

/* A chain of tasks n levels below task 100: 100 <- 101 <- ... <- 100 + n. */
static vtor_status_t load_chain(vtor_txn_t *txn, void *user)
{
    int64_t n = *(const int64_t *)user;
    int64_t i;
    for (i = 0; i <= n; i++)
    {
        row_spec_t t = {'T', 100 + i, NUL, i == 0 ? NUL : 99 + i, 0, 0};
        vtor_status_t st = put(txn, &t, false);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_a_cascade_deeper_than_the_bound_is_refused(void)
{
    int64_t n;
    TK_REQUIRE(tf_open_fresh(44));
    for (n = VTOR_CASCADE_MAX_DEPTH; n <= VTOR_CASCADE_MAX_DEPTH + 1; n++)
    {
        int64_t i;
        bool all = true;
        TK_CHECK_EQ(vtor_transaction_write(&tf_db, load_chain, &n), VTOR_OK);
        if (n == VTOR_CASCADE_MAX_DEPTH)
        {
            TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 100U), VTOR_OK);
            TK_CHECK(!has('T', 100) && !has('T', 100 + n));
        }
        else
        {
            /* Refused as a whole: the transaction rolled back. */
            TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 100U), VTOR_ERR_CONSTRAINT);
            for (i = 0; i <= n; i++)
            {
                all = all && has('T', 100 + i);
            }
            TK_CHECK(all);
            /* From one level down it fits. */
            TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 101U), VTOR_OK);
            TK_CHECK(has('T', 100) && !has('T', 101) && !has('T', 100 + n));
        }
        check_trees("after a deep cascade");
    }
    TK_CHECK(!tf_db.using_reserve);
}

/* ---- SET NULL ----------------------------------------------------------------------- */

static void test_set_null_clears_the_reference_of_every_child(void)
{
    vtor_emp_row_t e;
    vtor_note_row_t n;
    vtor_node_row_t o;
    TK_REQUIRE(tf_open_fresh(45));
    LOAD({'D', 1, 100, 0, 0, 0}, {'E', 1, 1, NUL, 1, 0.5}, {'E', 2, 1, 1, 2, 0.25}, {'E', 3, 1, 1, NUL, -1.0},
         {'E', 4, 1, 4, 4, 0.0}, {'T', 10, 2, NUL, 1, 0}, {'N', 20, 10, 1, 0, 0}, {'N', 21, NUL, 1, 0, 0},
         {'O', 1, NUL, 0, 0, 0}, {'O', 2, 1, 0, 0, 0});
    check_trees("after loading");
    /* Emp 1 is the boss of 2 and 3. */
    TK_CHECK_EQ(vtor_emp_delete_auto(&tf_db, 1), VTOR_OK);
    TK_CHECK_EQ(vtor_emp_get_auto(&tf_db, 2, &e), VTOR_OK);
    TK_CHECK(vtor_emp_is_null_boss_id(&e) && e.boss_id == 0 && e.badge == 2U);
    TK_CHECK_EQ(vtor_emp_get_auto(&tf_db, 3, &e), VTOR_OK);
    TK_CHECK(vtor_emp_is_null_boss_id(&e));
    /* Emp 4 is its own boss: the row goes, nothing is left of it. */
    TK_CHECK_EQ(vtor_emp_delete_auto(&tf_db, 4), VTOR_OK);
    TK_CHECK(!has('E', 4));
    check_trees("after SET NULL in the same table");
    /* Node 1 goes; node 2 takes the NULL key of the unique index that node 1
     * held: the deleted row's entries are gone before its actions run. */
    TK_CHECK_EQ(vtor_node_delete_auto(&tf_db, 1U), VTOR_OK);
    TK_CHECK_EQ(vtor_node_get_auto(&tf_db, 2U, &o), VTOR_OK);
    TK_CHECK(vtor_node_is_null_up(&o));
    check_trees("after SET NULL into a unique index");
    /* Note 21 already holds the NULL task: setting note 20's to NULL too
     * collides in the unique index, and the delete is refused. */
    TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 10U), VTOR_ERR_DUPLICATE);
    TK_CHECK(has('T', 10));
    TK_CHECK_EQ(vtor_note_delete_auto(&tf_db, 21U), VTOR_OK);
    TK_CHECK_EQ(vtor_task_delete_auto(&tf_db, 10U), VTOR_OK);
    TK_CHECK_EQ(vtor_note_get_auto(&tf_db, 20U, &n), VTOR_OK);
    TK_CHECK(vtor_note_is_null_task_id(&n) && n.task_id == 0U && n.dept_id == 1U);
    check_trees("after SET NULL from another table");
    TK_CHECK_EQ(tf_data_loss, 0U);
}

/* A failed action inside a transaction that still commits: the row whose
 * delete failed keeps its index entries. */
static vtor_status_t delete_and_commit(vtor_txn_t *txn, void *user)
{
    *(vtor_status_t *)user = vtor_task_delete(txn, 10U);
    return VTOR_OK;
}

static void test_a_failed_action_leaves_the_row_and_its_entries_together(void)
{
    vtor_status_t inner = VTOR_OK;
    TK_REQUIRE(tf_open_fresh(46));
    LOAD({'D', 1, 100, 0, 0, 0}, {'T', 10, NUL, NUL, 7, 0}, {'T', 11, NUL, 10, 8, 0}, {'N', 20, 11, 1, 0, 0},
         {'N', 21, 10, 1, 0, 0}, {'N', 22, NUL, 1, 0, 0});
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, delete_and_commit, &inner), VTOR_OK);
    TK_CHECK_EQ(inner, VTOR_ERR_DUPLICATE);
    TK_CHECK(has('T', 10));
    check_trees("after a failed delete was committed");
}

/* ---- Unique indexes under update and upsert --------------------------------------------------------- */

static void test_update_and_upsert_respect_unique_indexes(void)
{
    row_spec_t r;
    TK_REQUIRE(tf_open_fresh(47));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 1, 1, NUL, 5, 0.0}, {'E', 2, 1, NUL, NUL, 0.0});
    r = (row_spec_t){'D', 2, 100, 0, 0, 0};
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, &r), VTOR_ERR_DUPLICATE);
    r = (row_spec_t){'D', 3, 100, 0, 0, 0};
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, &r), VTOR_ERR_DUPLICATE);
    r = (row_spec_t){'D', 1, 100, 0, 0, 0}; /* its own key */
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, &r), VTOR_OK);
    {
        vtor_emp_row_t e;
        memset(&e, 0, sizeof(e));
        e.id = 1;
        e.dept_id = 2;
        vtor_emp_set_null_boss_id(&e);
        vtor_emp_set_null_badge(&e); /* emp 2 has the NULL badge */
        TK_CHECK_EQ(vtor_emp_update_auto(&tf_db, &e), VTOR_ERR_DUPLICATE);
        e.badge = 6U;
        vtor_emp_clear_null_badge(&e);
        TK_CHECK_EQ(vtor_emp_update_auto(&tf_db, &e), VTOR_OK);
        e.id = 2;
        TK_CHECK_EQ(vtor_emp_update_auto(&tf_db, &e), VTOR_ERR_DUPLICATE);
        e.badge = 5U; /* emp 1's old badge is free again */
        TK_CHECK_EQ(vtor_emp_update_auto(&tf_db, &e), VTOR_OK);
    }
    check_trees("after updates");
}

/* ---- Rewrites that leave a row's entries as they are ------------------------------------------------- */

/* Root and record count of one of Emp's derived trees: a message to the tree
 * (a small one, whose root is its leaf) changes one or the other. */
typedef struct
{
    vtor_block_ref_t root;
    uint32_t records;
} tree_mark_t;

static tree_mark_t emp_tree_mark(int which)
{
    static const uint16_t owners[4] = {VTOR_OWNER_INDEX(VTOR_IDX_EMP_EMPBADGE),
                                       VTOR_OWNER_INDEX(VTOR_IDX_EMP_EMPDEPTSCORE), VTOR_OWNER_FK(VTOR_FK_EMP_DEPTID),
                                       VTOR_OWNER_FK(VTOR_FK_EMP_BOSSID)};
    tree_mark_t m;
    uint8_t rc;
    memset(&m, 0, sizeof(m));
    if (which < 2)
    {
        m.root = tf_db.superblock.index_roots[which == 0 ? VTOR_IDX_EMP_EMPBADGE : VTOR_IDX_EMP_EMPDEPTSCORE];
        rc = vtor_sb_index_replica_count_(tf_db.superblock.schema_version,
                                          which == 0 ? VTOR_IDX_EMP_EMPBADGE : VTOR_IDX_EMP_EMPDEPTSCORE);
    }
    else
    {
        m.root = tf_db.superblock.fk_roots[which == 2 ? VTOR_FK_EMP_DEPTID : VTOR_FK_EMP_BOSSID];
        rc = vtor_sb_fk_replica_count_(tf_db.superblock.schema_version,
                                       which == 2 ? VTOR_FK_EMP_DEPTID : VTOR_FK_EMP_BOSSID);
    }
    if (m.root.replicas[0] != 0U)
    {
        TK_CHECK_EQ(vtor_cache_record_count(&tf_db.rcache, &m.root, rc, owners[which], &m.records), VTOR_CACHE_OK);
    }
    return m;
}

static void test_a_rewrite_touches_only_the_trees_whose_entries_change(void)
{
    /* Each step rewrites Emp 1 from the state the previous step left; touched
     * lists EmpBadge, EmpDeptScore, fk DeptId, fk BossId. */
    static const struct
    {
        const char *what;
        bool upsert;
        row_spec_t row;
        bool touched[4];
    } steps[] = {
        {"the same values", false, {'E', 1, 1, NUL, 5, 0.0}, {false, false, false, false}},
        {"the same values by upsert", true, {'E', 1, 1, NUL, 5, 0.0}, {false, false, false, false}},
        {"-0.0 for 0.0 in an index key", false, {'E', 1, 1, NUL, 5, -0.0}, {false, false, false, false}},
        {"another score", false, {'E', 1, 1, NUL, 5, 3.5}, {false, true, false, false}},
        {"another badge", false, {'E', 1, 1, NUL, 7, 3.5}, {true, false, false, false}},
        {"a NULL badge", true, {'E', 1, 1, NUL, NUL, 3.5}, {true, false, false, false}},
        {"a boss for NULL", false, {'E', 1, 1, 2, NUL, 3.5}, {false, false, false, true}},
        {"another boss", false, {'E', 1, 1, 3, NUL, 3.5}, {false, false, false, true}},
        {"NULL for the boss", false, {'E', 1, 1, NUL, NUL, 3.5}, {false, false, false, true}},
        {"another department", false, {'E', 1, 2, NUL, NUL, 3.5}, {false, true, true, false}},
        {"a new row by upsert", true, {'E', 4, 2, 1, 9, 1.0}, {true, true, true, true}},
    };
    size_t i;
    int k;
    TK_REQUIRE(tf_open_fresh(49));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 1, 1, NUL, 5, 0.0}, {'E', 2, 1, NUL, 6, 2.0},
         {'E', 3, 2, 2, 8, 1.0});
    for (i = 0U; i < sizeof(steps) / sizeof(steps[0]); i++)
    {
        tree_mark_t before[4];
        for (k = 0; k < 4; k++)
        {
            before[k] = emp_tree_mark(k);
        }
        if (steps[i].upsert)
        {
            TK_CHECK_EQ(vtor_transaction_write(&tf_db, upsert_one, (void *)&steps[i].row), VTOR_OK);
        }
        else
        {
            const row_spec_t *r = &steps[i].row;
            vtor_emp_row_t e = emp_row(r);
            TK_CHECK_EQ(vtor_emp_update_auto(&tf_db, &e), VTOR_OK);
        }
        for (k = 0; k < 4; k++)
        {
            tree_mark_t after = emp_tree_mark(k);
            bool touched = after.records != before[k].records || after.root.replicas[0] != before[k].root.replicas[0];
            if (touched != steps[i].touched[k])
            {
                TK_FAIL("%s: tree %d %s", steps[i].what, k, touched ? "was written" : "was left alone");
            }
        }
        check_trees(steps[i].what);
    }
}

/* A row no column references in fact deletes without opening a scan of the
 * trees that could name its children. */
static void test_a_parent_without_children_needs_no_scan(void)
{
    static uint8_t poison[sizeof(tf_db.cascade_iter_)];
    TK_REQUIRE(tf_open_fresh(50));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 1, 1, NUL, 5, 0.0}, {'N', 1, NUL, 1, 0, 0});
    memset(poison, 0xA5, sizeof(poison));
    memcpy(&tf_db.cascade_iter_, poison, sizeof(poison));
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 2U), VTOR_OK);
    TK_CHECK(memcmp(&tf_db.cascade_iter_, poison, sizeof(poison)) == 0);
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 1U), VTOR_ERR_PARAM);
    TK_CHECK(has('D', 1) && !has('D', 2));
    check_trees("after deletes of parents with and without children");
}

/* ---- Entries whose row no longer references the parent ------------------------------------------------- */

typedef struct
{
    uint16_t dept;
    int32_t emp;
} stale_t;

/* Adds an FK tree entry "emp references dept" that no row backs. */
static vtor_status_t add_stale_entry(vtor_txn_t *txn, void *user)
{
    const stale_t *s = (const stale_t *)user;
    uint8_t key[6];
    vtor_ikey_put_u16_(key, s->dept);
    vtor_ikey_put_i32_(key + 2, s->emp);
    return vtor_derived_insert_msg_with_rebuild(txn, vtor_fk_root_offset_(VTOR_FK_EMP_DEPTID), VTOR_MSG_INSERT, key,
                                                (uint32_t)sizeof(key), NULL, 0U,
                                                vtor_sb_fk_replica_count_(txn->sb->schema_version, VTOR_FK_EMP_DEPTID),
                                                VTOR_OWNER_FK_EMP_DEPTID);
}

static void test_stale_entries_are_removed_not_acted_on(void)
{
    stale_t s1 = {1U, 77};  /* no emp 77 */
    stale_t s2 = {1U, 2};   /* emp 2 is in dept 2 */
    TK_REQUIRE(tf_open_fresh(48));
    LOAD({'D', 1, 100, 0, 0, 0}, {'D', 2, 200, 0, 0, 0}, {'E', 1, 1, NUL, 1, 0.0}, {'E', 2, 2, NUL, 2, 0.0});
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, add_stale_entry, &s1), VTOR_OK);
    TK_CHECK_EQ(vtor_transaction_write(&tf_db, add_stale_entry, &s2), VTOR_OK);
    TK_CHECK_EQ(vtor_dept_delete_auto(&tf_db, 1U), VTOR_OK);
    TK_CHECK(!has('E', 1) && has('E', 2) && has('D', 2));
    check_trees("after stale entries were scrubbed");
}

/* ---- A unique key moved next to itself --------------------------------------------------------------- */

/* Each update moves a row's unique key one up, so the old entry's delete and
 * the new entry land in the same index leaf: the leaf the probe found for the
 * new key takes a record (and, once full, is compacted and split) between the
 * probe and the new entry. Round after round fills the leaves again; every
 * entry must end where a lookup finds it. */
#define MOVE_ROWS 600U
#define MOVE_ROUNDS 6U
#define MOVE_PER_TXN 100U

typedef struct
{
    uint32_t round, first;
} move_t;

static vtor_status_t move_codes(vtor_txn_t *txn, void *user)
{
    const move_t *m = (const move_t *)user;
    uint32_t i;
    for (i = m->first; i < m->first + MOVE_PER_TXN; i++)
    {
        vtor_dept_row_t d;
        vtor_status_t st;
        memset(&d, 0, sizeof(d));
        d.id = (uint16_t)i;
        d.code = (int32_t)(i * 16U + m->round);
        st = m->round == 0U ? vtor_dept_insert(txn, &d) : vtor_dept_update(txn, &d);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static void test_unique_keys_moved_within_their_leaf(void)
{
    move_t m;
    uint32_t i;
    TK_REQUIRE(tf_open_fresh(53));
    for (m.round = 0U; m.round <= MOVE_ROUNDS; m.round++)
    {
        for (m.first = 1U; m.first <= MOVE_ROWS; m.first += MOVE_PER_TXN)
        {
            TK_REQUIRE(vtor_transaction_write(&tf_db, move_codes, &m) == VTOR_OK);
        }
    }
    check_trees("after the moves");
    for (i = 1U; i <= MOVE_ROWS; i += 7U)
    {
        vtor_dept_row_t d;
        memset(&d, 0, sizeof(d));
        d.id = (uint16_t)i;
        d.code = (int32_t)(i * 16U + MOVE_ROUNDS - 1U);
        /* The previous key is free again; the next row's key is not. */
        TK_CHECK_EQ(vtor_dept_update_auto(&tf_db, &d), VTOR_OK);
        d.code = (int32_t)((i + 1U) * 16U + MOVE_ROUNDS);
        TK_CHECK_EQ(vtor_dept_update_auto(&tf_db, &d), VTOR_ERR_DUPLICATE);
    }
    check_trees("after the last moves");
}

TK_MAIN(TK_CASE(test_restrict_refuses_while_a_row_references_and_changes_nothing),
        TK_CASE(test_cascade_removes_every_child_down_the_chain),
        TK_CASE(test_cascade_into_the_same_table_stops_at_rows_being_deleted),
        TK_CASE(test_a_cascade_deeper_than_the_bound_is_refused),
        TK_CASE(test_set_null_clears_the_reference_of_every_child),
        TK_CASE(test_a_failed_action_leaves_the_row_and_its_entries_together),
        TK_CASE(test_update_and_upsert_respect_unique_indexes),
        TK_CASE(test_a_rewrite_touches_only_the_trees_whose_entries_change),
        TK_CASE(test_a_parent_without_children_needs_no_scan), TK_CASE(test_stale_entries_are_removed_not_acted_on),
        TK_CASE(test_unique_keys_moved_within_their_leaf))
