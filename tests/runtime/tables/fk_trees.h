/* The tables of fk.vtor described for the derived-tree checker: every index
 * and foreign-key tree against its table, inside a read transaction of the
 * committed state. Include after the generated headers. */
#ifndef FK_TREES_H
#define FK_TREES_H

#include "../index/derived_check.h"

/* Describes five tables and their derived trees as constant data, then has dc_check compare them
   in one read transaction. Column lists feed tree lists, tree lists feed fk_tables, and
   fk_trees_agree runs the check through fk_check_cb and turns the result into a bool and a
   message. FK_SCAN pastes the table name into the name of its scan function, so fk_scan_emp
   belongs to emp, and the table rows below refer to those names. */
#define FK_SCAN(t) DC_DEFINE_SCAN(fk_scan_##t, t)
FK_SCAN(dept)
FK_SCAN(emp)
FK_SCAN(task)
FK_SCAN(note)
FK_SCAN(node)

#define FK_COL(t, m, k, n, bit) {k, offsetof(vtor_##t##_row_t, m), n, bit}

static const dc_col_t fk_c_dept_code[] = {FK_COL(dept, code, DC_I32, 1, -1)};
/* The first flag is true for entries whose id is a VTOR_FK_ one and false for VTOR_IDX_ ones; the
   two must change together. */
static const dc_tree_t fk_t_dept[] = {{"Dept.Code", false, true, VTOR_IDX_DEPT_IX_DEPT_CODE, fk_c_dept_code, 1}};
static const dc_col_t fk_c_emp_dept[] = {FK_COL(emp, dept_id, DC_U16, 1, -1)};
static const dc_col_t fk_c_emp_boss[] = {FK_COL(emp, boss_id, DC_I32, 1, 0)};
static const dc_col_t fk_c_emp_badge[] = {FK_COL(emp, badge, DC_U16, 1, 1)};
/* Two key columns, so the column count at the end of the EmpDeptScore entry must be 2, with the
   columns in this order. */
static const dc_col_t fk_c_emp_dept_score[] = {FK_COL(emp, dept_id, DC_U16, 1, -1), FK_COL(emp, score, DC_F64, 1, 2)};
static const dc_tree_t fk_t_emp[] = {
    {"EmpBadge", false, true, VTOR_IDX_EMP_EMPBADGE, fk_c_emp_badge, 1},
    {"EmpDeptScore", false, false, VTOR_IDX_EMP_EMPDEPTSCORE, fk_c_emp_dept_score, 2},
    {"fk Emp.DeptId", true, false, VTOR_FK_EMP_DEPTID, fk_c_emp_dept, 1},
    {"fk Emp.BossId", true, false, VTOR_FK_EMP_BOSSID, fk_c_emp_boss, 1},
};
static const dc_col_t fk_c_task_emp[] = {FK_COL(task, emp_id, DC_I32, 1, 0)};
static const dc_col_t fk_c_task_parent[] = {FK_COL(task, parent_task, DC_U32, 1, 1)};
static const dc_col_t fk_c_task_prio[] = {FK_COL(task, prio, DC_I8, 1, 2)};
static const dc_tree_t fk_t_task[] = {
    {"TaskPrio", false, false, VTOR_IDX_TASK_TASKPRIO, fk_c_task_prio, 1},
    {"fk Task.EmpId", true, false, VTOR_FK_TASK_EMPID, fk_c_task_emp, 1},
    {"fk Task.ParentTask", true, false, VTOR_FK_TASK_PARENTTASK, fk_c_task_parent, 1},
};
/* Shared by the NoteTask index and the foreign-key tree on the same column, so a change here
   alters both descriptions. */
static const dc_col_t fk_c_note_task[] = {FK_COL(note, task_id, DC_U32, 1, 0)};
static const dc_col_t fk_c_note_dept[] = {FK_COL(note, dept_id, DC_U16, 1, -1)};
static const dc_tree_t fk_t_note[] = {
    {"NoteTask", false, true, VTOR_IDX_NOTE_NOTETASK, fk_c_note_task, 1},
    {"fk Note.TaskId", true, false, VTOR_FK_NOTE_TASKID, fk_c_note_task, 1},
    {"fk Note.DeptId", true, false, VTOR_FK_NOTE_DEPTID, fk_c_note_dept, 1},
};
static const dc_col_t fk_c_node_up[] = {FK_COL(node, up, DC_U8, 1, 0)};
static const dc_tree_t fk_t_node[] = {
    {"NodeUp", false, true, VTOR_IDX_NODE_NODEUP, fk_c_node_up, 1},
    {"fk Node.Up", true, false, VTOR_FK_NODE_UP, fk_c_node_up, 1},
};

/* The tree count comes from sizeof, so trees must be an array name and not a pointer. */
#define FK_TABLE(t, T, pkkind, trees)                                                                                  \
    {                                                                                                                  \
        #t, sizeof(vtor_##t##_row_t), offsetof(vtor_##t##_row_t, _null_bits), FK_COL(t, id, pkkind, 1, -1),             \
            VTOR_TABLE_##T##_REPLICAS, fk_scan_##t, trees, (int)(sizeof(trees) / sizeof(trees[0]))                     \
    }

/* The dept entry is written out by hand with a null-bits offset of 0 and a tree count of 1; a tree
   added to fk_t_dept needs that count raised. */
static const dc_table_t fk_tables[] = {
    {"dept", sizeof(vtor_dept_row_t), 0U, FK_COL(dept, id, DC_U16, 1, -1), VTOR_TABLE_DEPT_REPLICAS, fk_scan_dept,
     fk_t_dept, 1},
    FK_TABLE(emp, EMP, DC_I32, fk_t_emp),
    FK_TABLE(task, TASK, DC_U32, fk_t_task),
    FK_TABLE(note, NOTE, DC_U16, fk_t_note),
    FK_TABLE(node, NODE, DC_U8, fk_t_node),
};

/* Returns VTOR_OK whatever dc_check finds, so the count travels through ctx and the status speaks
   for the transaction alone. */
static vtor_status_t fk_check_cb(vtor_txn_t *txn, void *ctx)
{
    *(int *)ctx = dc_check(txn, fk_tables, (int)(sizeof(fk_tables) / sizeof(fk_tables[0])));
    return VTOR_OK;
}

/* Whether every derived tree of the committed state agrees with its table. */
static bool fk_trees_agree(vtor_db_t *db, char *what, size_t cap)
{
    /* Starts at -1 so that a callback that never ran cannot pass for zero differences. */
    int bad = -1;
    vtor_status_t st = vtor_transaction_read(db, fk_check_cb, &bad);
    if (st != VTOR_OK || bad != 0)
    {
        /* what is written on failure alone; callers must not read it after a true result. */
        snprintf(what, cap, "read transaction %d, %d differences between derived trees and tables", (int)st, bad);
        return false;
    }
    return true;
}

#endif /* FK_TREES_H */
