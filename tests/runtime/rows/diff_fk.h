/* Tables and indexes of diff_fk.vtor for the differential test. */
DT_FUNCS(dept, uint16_t)
DT_FUNCS(emp, int32_t)
DT_FUNCS(task, uint32_t)
DT_FUNCS(note, uint16_t)
DT_FUNCS(node, uint8_t)

static const dt_col_t dt_dept_cols[] = {
    DT_COL(dept, id, "Id", DT_U16, false, .pk = true),
    DT_COL(dept, code, "Code", DT_I32, false, .extra = 0),
    DT_COL(dept, budget, "Budget", DT_I64, true, .has_range = true, .imin = 0, .imax = 1000000),
};

/* Column positions matter here, since dt_indexes names its key columns by their zero-based place
   in this array: {1, 4} for EmpDeptScore means DeptId and Score. BossId refers back to Emp itself
   (fk1 = 2), and its SET_NULL action needs the column to be nullable. */
static const dt_col_t dt_emp_cols[] = {
    DT_COL(emp, id, "Id", DT_I32, false, .pk = true),
    DT_COL(emp, dept_id, "DeptId", DT_U16, false, .fk1 = 1, .on_delete = DT_CASCADE),
    DT_COL(emp, boss_id, "BossId", DT_I32, true, .fk1 = 2, .on_delete = DT_SET_NULL),
    DT_COL(emp, badge, "Badge", DT_U16, true, .extra = 0),
    DT_COL(emp, score, "Score", DT_F64, true, .extra = 0),
};

/* ParentTask points at Task itself, so the declared cascade can run through several levels:
   deleting a task takes its subtasks, then theirs. Both references are nullable yet cascade, so
   nullability alone does not tell the delete action. */
static const dt_col_t dt_task_cols[] = {
    DT_COL(task, id, "Id", DT_U32, false, .pk = true),
    DT_COL(task, emp_id, "EmpId", DT_I32, true, .fk1 = 2, .on_delete = DT_CASCADE),
    DT_COL(task, parent_task, "ParentTask", DT_U32, true, .fk1 = 3, .on_delete = DT_CASCADE),
    DT_COL(task, prio, "Prio", DT_I8, true, .extra = 0),
};

/* DeptId restricts while Emp.DeptId cascades, so one department delete can meet both actions at
   once. TaskId is set to null instead, so a note is declared to outlive its task. */
static const dt_col_t dt_note_cols[] = {
    DT_COL(note, id, "Id", DT_U16, false, .pk = true),
    DT_COL(note, task_id, "TaskId", DT_U32, true, .fk1 = 3, .on_delete = DT_SET_NULL),
    DT_COL(note, dept_id, "DeptId", DT_U16, false, .fk1 = 1, .on_delete = DT_RESTRICT),
    DT_VB(note, body, "Body", true, 12),
};

/* Up refers to the same table, fk1 = 5 being the one-based position of Node in dt_tables. */
static const dt_col_t dt_node_cols[] = {
    DT_COL(node, id, "Id", DT_U8, false, .pk = true),
    DT_COL(node, up, "Up", DT_U8, true, .fk1 = 5, .on_delete = DT_SET_NULL),
    DT_COL(node, weight, "Weight", DT_F32, true, .extra = 0),
};

/* The order is part of the data. The fk1 fields count these entries from one, while the table
   number in dt_indexes counts from zero, so Emp is 2 in the first and 1 in the second. Moving or
   inserting a table means updating both sets of numbers. */
static const dt_table_t dt_tables[] = {
    DT_TABLE(dept, "Dept"), DT_TABLE(emp, "Emp"), DT_TABLE(task, "Task"), DT_TABLE(note, "Note"), DT_TABLE(node, "Node"),
};

/* ---- Indexes: lookups by the key values of a row, full scans as keys ---- */

/* A lookup by the key values of a row of table t: the arguments after the
 * primary-key type are the index's key arguments, over row. */
#define DT_LOOKUP(fn, t, ix, pktype, ...)                                                                              \
    static vtor_status_t fn(vtor_txn_t *x, const void *r, int64_t *pk)                                                 \
    {                                                                                                                  \
        const vtor_##t##_row_t *row = (const vtor_##t##_row_t *)r;                                                     \
        pktype k = 0;                                                                                                  \
        vtor_status_t st = ix##_lookup(x, __VA_ARGS__, &k);                                                            \
        *pk = k;                                                                                                       \
        return st;                                                                                                     \
    }
/* Key arguments follow the order of the index's key columns, and a nullable column adds a null
   flag right after its value, as Badge does and Code does not. The generated function writes *pk
   whatever the status, so the result means something only when the lookup returned VTOR_OK. The
   row pointer is untyped and must point to a row of the table named in the macro call. */
DT_LOOKUP(dt_lk_dept_code, dept, vtor_index_dept_deptcode, uint16_t, row->code)
DT_LOOKUP(dt_lk_emp_badge, emp, vtor_index_emp_empbadge, int32_t, row->badge, vtor_emp_is_null_badge(row) != 0U)
DT_LOOKUP(dt_lk_emp_dept_score, emp, vtor_index_emp_empdeptscore, int32_t, row->dept_id, row->score,
          vtor_emp_is_null_score(row) != 0U)
DT_LOOKUP(dt_lk_task_prio, task, vtor_index_task_taskprio, uint32_t, row->prio, vtor_task_is_null_prio(row) != 0U)
DT_LOOKUP(dt_lk_note_task, note, vtor_index_note_notetask, uint16_t, row->task_id,
          vtor_note_is_null_task_id(row) != 0U)
DT_LOOKUP(dt_lk_node_up, node, vtor_index_node_nodeup, uint8_t, row->up, vtor_node_is_null_up(row) != 0U)

/* A full index scan, its primary keys in index order. */
#define DT_ISCAN(fn, ix, pktype, ...)                                                                                 \
    static vtor_status_t fn(vtor_txn_t *x, bool desc, int64_t *pks, size_t cap, size_t *n)                            \
    {                                                                                                                  \
        static ix##_iter_t it;                                                                                         \
        vtor_status_t st = desc ? ix##_scan_desc_open(x, &it) : ix##_scan_open(x, &it);                                \
        *n = 0;                                                                                                        \
        while (st == VTOR_OK)                                                                                          \
        {                                                                                                              \
            pktype k = 0;                                                                                              \
            st = ix##_scan_next(x, &it, __VA_ARGS__, &k);                                                              \
            if (st == VTOR_OK)                                                                                         \
            {                                                                                                          \
                if (*n < cap)                                                                                          \
                {                                                                                                      \
                    pks[*n] = (int64_t)k;                                                                              \
                }                                                                                                      \
                (*n)++;                                                                                                \
            }                                                                                                          \
        }                                                                                                              \
        return st == VTOR_DONE ? VTOR_OK : st;                                                                         \
    }
static int32_t dt_o_i32;
/* These variables only receive the key values that each scan step must hand back; the scans keep
   the primary keys and ignore the rest. Each type has to match its key column, and since scans
   share them, a value lasts only until the next step of any scan that uses the same variable. */
static uint16_t dt_o_u16;
static uint32_t dt_o_u32;
static double dt_o_f64;
static int8_t dt_o_i8;
static uint8_t dt_o_u8;
/* The second flag serves the Score column of EmpDeptScore; the other scans with a nullable key
   share the first. */
static bool dt_o_null, dt_o_null2;
/* The count goes on past the buffer: with cap 4 and 6 entries, four keys are stored and *n ends at
   6, so a caller can detect truncation by comparing *n with cap. Reaching the end turns VTOR_DONE
   into VTOR_OK, while any other status is returned with *n holding the entries read so far, or
   zero if the open failed. The iterator is static, one per generated function, so two scans of the
   same index must not overlap. */
DT_ISCAN(dt_sc_dept_code, vtor_index_dept_deptcode, uint16_t, &dt_o_i32)
DT_ISCAN(dt_sc_emp_badge, vtor_index_emp_empbadge, int32_t, &dt_o_u16, &dt_o_null)
DT_ISCAN(dt_sc_emp_dept_score, vtor_index_emp_empdeptscore, int32_t, &dt_o_u16, &dt_o_f64, &dt_o_null2)
DT_ISCAN(dt_sc_task_prio, vtor_index_task_taskprio, uint32_t, &dt_o_i8, &dt_o_null)
DT_ISCAN(dt_sc_note_task, vtor_index_note_notetask, uint16_t, &dt_o_u32, &dt_o_null)
DT_ISCAN(dt_sc_node_up, vtor_index_node_nodeup, uint8_t, &dt_o_u8, &dt_o_null)

#define DT_HAS_INDEXES 1
static const dt_index_t dt_indexes[] = {
    {"DeptCode", 0, true, {1, 0}, 1, dt_lk_dept_code, dt_sc_dept_code},
    {"EmpBadge", 1, true, {3, 0}, 1, dt_lk_emp_badge, dt_sc_emp_badge},
    {"EmpDeptScore", 1, false, {1, 4}, 2, dt_lk_emp_dept_score, dt_sc_emp_dept_score},
    {"TaskPrio", 2, false, {3, 0}, 1, dt_lk_task_prio, dt_sc_task_prio},
    {"NoteTask", 3, true, {1, 0}, 1, dt_lk_note_task, dt_sc_note_task},
    {"NodeUp", 4, true, {1, 0}, 1, dt_lk_node_up, dt_sc_node_up},
};

/* ---- Every index and foreign-key tree, for the derived-tree checker ---- */

#define DT_DC(t, m, k, bit) {k, offsetof(vtor_##t##_row_t, m), 1U, bit}
/* The last argument is the column's bit in _null_bits, or -1 for a column that cannot be null, as
   here. */
static const dc_col_t dt_c_dept_code[] = {DT_DC(dept, code, DC_I32, -1)};
static const dc_tree_t dt_t_dept[] = {{"DeptCode", false, true, VTOR_IDX_DEPT_DEPTCODE, dt_c_dept_code, 1}};
static const dc_col_t dt_c_emp_dept[] = {DT_DC(emp, dept_id, DC_U16, -1)};
/* Null bits are numbered over the nullable columns alone, in column order: in Emp, BossId has 0,
   Badge 1 and Score 2, while Id and DeptId take none. Making an earlier column nullable would
   shift the later numbers. */
static const dc_col_t dt_c_emp_boss[] = {DT_DC(emp, boss_id, DC_I32, 0)};
static const dc_col_t dt_c_emp_badge[] = {DT_DC(emp, badge, DC_U16, 1)};
/* The order of entries is the key order, DeptId before Score, and must agree with {1, 4} in
   dt_indexes. */
static const dc_col_t dt_c_emp_ds[] = {DT_DC(emp, dept_id, DC_U16, -1), DT_DC(emp, score, DC_F64, 2)};
/* The first flag separates foreign-key trees (true) from indexes (false). For an index, the second
   flag repeats the one in its dt_indexes entry, so the two must be changed together. */
static const dc_tree_t dt_t_emp[] = {
    {"EmpBadge", false, true, VTOR_IDX_EMP_EMPBADGE, dt_c_emp_badge, 1},
    {"EmpDeptScore", false, false, VTOR_IDX_EMP_EMPDEPTSCORE, dt_c_emp_ds, 2},
    {"fk Emp.DeptId", true, false, VTOR_FK_EMP_DEPTID, dt_c_emp_dept, 1},
    {"fk Emp.BossId", true, false, VTOR_FK_EMP_BOSSID, dt_c_emp_boss, 1},
};
static const dc_col_t dt_c_task_emp[] = {DT_DC(task, emp_id, DC_I32, 0)};
static const dc_col_t dt_c_task_parent[] = {DT_DC(task, parent_task, DC_U32, 1)};
/* Prio is the third nullable column of Task, after EmpId and ParentTask, hence bit 2. */
static const dc_col_t dt_c_task_prio[] = {DT_DC(task, prio, DC_I8, 2)};
static const dc_tree_t dt_t_task[] = {
    {"TaskPrio", false, false, VTOR_IDX_TASK_TASKPRIO, dt_c_task_prio, 1},
    {"fk Task.EmpId", true, false, VTOR_FK_TASK_EMPID, dt_c_task_emp, 1},
    {"fk Task.ParentTask", true, false, VTOR_FK_TASK_PARENTTASK, dt_c_task_parent, 1},
};
static const dc_col_t dt_c_note_task[] = {DT_DC(note, task_id, DC_U32, 0)};
static const dc_col_t dt_c_note_dept[] = {DT_DC(note, dept_id, DC_U16, -1)};
/* NoteTask and the TaskId foreign key are separate trees over the same column, so they share one
   key description and differ in flags and tree identifier. */
static const dc_tree_t dt_t_note[] = {
    {"NoteTask", false, true, VTOR_IDX_NOTE_NOTETASK, dt_c_note_task, 1},
    {"fk Note.TaskId", true, false, VTOR_FK_NOTE_TASKID, dt_c_note_task, 1},
    {"fk Note.DeptId", true, false, VTOR_FK_NOTE_DEPTID, dt_c_note_dept, 1},
};
static const dc_col_t dt_c_node_up[] = {DT_DC(node, up, DC_U8, 0)};
/* As in Note, the index and the foreign key on Up share a single key description. */
static const dc_tree_t dt_t_node[] = {
    {"NodeUp", false, true, VTOR_IDX_NODE_NODEUP, dt_c_node_up, 1},
    {"fk Node.Up", true, false, VTOR_FK_NODE_UP, dt_c_node_up, 1},
};
/* The tree count comes from sizeof, so trees must be the array itself; a pointer would give a
   wrong count. The primary key is taken from a member named id with no null bit, and k must match
   its type in the row struct. The table is passed in both cases because the lower-case form builds
   the row and scan names and the upper-case form the replica constant. */
#define DT_DC_TABLE(t, T, k, trees, nb)                                                                               \
    {                                                                                                                  \
        #t, sizeof(vtor_##t##_row_t), nb, DT_DC(t, id, k, -1), VTOR_TABLE_##T##_REPLICAS, dt_##t##_scan, trees,         \
            (int)(sizeof(trees) / sizeof(trees[0]))                                                                    \
    }
#define DT_HAS_TREES 1
/* Each key type repeats the DT_ type of that table's Id column, for example DC_I32 for Emp and
   DC_U8 for Node. */
static const dc_table_t dt_dc_tables[] = {
    DT_DC_TABLE(dept, DEPT, DC_U16, dt_t_dept, offsetof(vtor_dept_row_t, _null_bits)),
    DT_DC_TABLE(emp, EMP, DC_I32, dt_t_emp, offsetof(vtor_emp_row_t, _null_bits)),
    DT_DC_TABLE(task, TASK, DC_U32, dt_t_task, offsetof(vtor_task_row_t, _null_bits)),
    DT_DC_TABLE(note, NOTE, DC_U16, dt_t_note, offsetof(vtor_note_row_t, _null_bits)),
    DT_DC_TABLE(node, NODE, DC_U8, dt_t_node, offsetof(vtor_node_row_t, _null_bits)),
};
