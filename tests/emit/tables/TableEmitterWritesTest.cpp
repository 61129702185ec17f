/*
 * Checks the C text emitted for update, delete, upsert and repair, including the foreign-key
 * actions that a delete sets off. Fixture parses one schema and returns the header or source of a
 * table by index: 0 is Dept, 1 is Emp and 2 is Doc. The emitted operations follow one scheme, in
 * which a read yields the row and a cursor to its place, and the write then goes through that
 * cursor. Tests often locate an emitted function with At and search onward from there, because the
 * same line can occur in several functions. Comparing positions then shows the order of the steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "emit/EmitText.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/tables/TableEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// A parent referenced with each action, a table that references itself, and
// a packed table.
const char* kSchema = R"(
CREATE TABLE Dept (
    Id UINT16 PRIMARY KEY,
    Code INT32 NOT NULL
);
CREATE TABLE Emp (
    Id INT32 PRIMARY KEY,
    DeptId UINT16 NOT NULL REFERENCES Dept(Id) ON DELETE CASCADE,
    BossId INT32 REFERENCES Emp(Id) ON DELETE SET NULL,
    OldDept UINT16 REFERENCES Dept(Id)
);
CREATE TABLE Doc (
    Id UINT32 PRIMARY KEY,
    Body VARBINARY(300),
    Db UINT8
);
)";

struct Fixture {
    SchemaModel model = SchemaModel::Build(kSchema);
    // The whole table list goes in because the delete of Dept has to know which columns of other
    // tables refer to it.
    std::string Source(size_t i) const { return Lf(TableEmitter::EmitSource(model.Tables[i], model.Tables)); }
    std::string Header(size_t i) const { return Lf(TableEmitter::EmitHeader(model.Tables[i])); }
};

// Records a failure and carries on, since gtest's fatal ASSERT macros cannot be used in a function
// that returns a value. The caller then holds npos, and a search started from there finds nothing.
size_t At(const std::string& s, const std::string& what) {
    size_t at = s.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

} // namespace

TEST(TableEmitterWrites, HeaderDeclaresUpdateDeleteUpsertAndTheirOneCallForms) {
    Fixture f;
    auto s = EmittedFile::SplitSections(f.Header(1));
    // Emp has an INT32 key, so the forms that go by key take an int32_t.
    for (const char* proto : {"vtor_status_t vtor_emp_update(vtor_txn_t *txn, const vtor_emp_row_t *row);",
                              "vtor_status_t vtor_emp_delete(vtor_txn_t *txn, int32_t id);",
                              "vtor_status_t vtor_emp_upsert(vtor_txn_t *txn, const vtor_emp_row_t *row);",
                              "vtor_status_t vtor_emp_update_auto(vtor_db_t *db, const vtor_emp_row_t *row);",
                              "vtor_status_t vtor_emp_delete_auto(vtor_db_t *db, int32_t id);",
                              "vtor_status_t vtor_emp_upsert_auto(vtor_db_t *db, const vtor_emp_row_t *row);"})
        EXPECT_NE(s.Public.find(proto), std::string::npos) << proto;
    // The cascade bound and its status are documented where the delete is.
    EXPECT_NE(s.Public.find("VTOR_ERR_CONSTRAINT if ON DELETE CASCADE"), std::string::npos);
    EXPECT_NE(s.Public.find("VTOR_CASCADE_MAX_DEPTH"), std::string::npos);
    // delete_in_ receives the chain of deletes in progress through up, and delete_read_ receives a
    // row that has already been read. Both are for internal callers and must not show in the
    // public part.
    EXPECT_NE(s.Internal.find("vtor_status_t vtor_emp_delete_in_(vtor_txn_t *txn, int32_t id, const struct "
                              "vtor_del_frame_ *up);"),
              std::string::npos);
    EXPECT_NE(s.Internal.find("vtor_status_t vtor_emp_delete_read_(vtor_txn_t *txn, const vtor_emp_row_t *stored, "
                              "const vtor_betree_cursor_t *at);"),
              std::string::npos);
    EXPECT_EQ(s.Public.find("delete_read_"), std::string::npos);
    EXPECT_EQ(s.Public.find("delete_in_"), std::string::npos);
}

TEST(TableEmitterWrites, SourceOrderPutsTheOneCallFormsAfterTheOperations) {
    Fixture f;
    const std::string s = f.Source(0);
    // C wants a function declared before it is called, so helpers precede their users. For
    // instance, read_stored_ comes ahead of the update, delete and upsert code that reads through
    // it.
    const char* order[] = {"static vtor_status_t vtor_dept_read_stored_(",
                           "vtor_status_t vtor_dept_insert(vtor_txn_t *txn",
                           "vtor_status_t vtor_dept_get(vtor_txn_t *txn",
                           "static vtor_status_t vtor_dept_update_stored_(",
                           "static vtor_status_t vtor_dept_update_impl_(",
                           "vtor_status_t vtor_dept_get_for_write_(vtor_txn_t *txn",
                           "vtor_status_t vtor_dept_update_read_(vtor_txn_t *txn",
                           "vtor_status_t vtor_dept_update(vtor_txn_t *txn",
                           "static vtor_status_t vtor_dept_delete_body_(",
                           "vtor_status_t vtor_dept_delete_in_(",
                           "vtor_status_t vtor_dept_delete(vtor_txn_t *txn",
                           "static vtor_status_t vtor_dept_upsert_impl_(",
                           "vtor_status_t vtor_dept_upsert(vtor_txn_t *txn",
                           "vtor_status_t vtor_dept_insert_auto(",
                           "vtor_status_t vtor_dept_get_auto(",
                           "vtor_status_t vtor_dept_update_auto(",
                           "vtor_status_t vtor_dept_delete_auto(",
                           "vtor_status_t vtor_dept_repair_delete_by_key_(",
                           "vtor_status_t vtor_dept_upsert_auto(",
                           "vtor_status_t vtor_dept_scan_open("};
    size_t last = 0;
    for (const char* what : order) {
        size_t at = At(s, what);
        EXPECT_GT(at, last) << what;
        // When a text is missing this becomes npos, and the next entry then fails its comparison
        // too.
        last = at;
    }
    // The chain of deletes in progress is written once, with the first table.
    EXPECT_NE(s.find("struct vtor_del_frame_\n{"), std::string::npos);
    // Defining the struct a second time in the same translation unit would be an error in C.
    EXPECT_EQ(f.Source(1).find("struct vtor_del_frame_\n{"), std::string::npos);
}

TEST(TableEmitterWrites, UpdateDeleteAndUpsertWriteWhereTheirReadFoundTheRow) {
    Fixture f;
    const std::string s = f.Source(0);
    // The read keeps where the row lies; the write goes through it (the
    // tree takes its own descent when the place changed meanwhile). The
    // read starts where the cursor it is given found an earlier row; the
    // workers' own cursors name none.
    EXPECT_NE(s.find("L_st = vtor_betree_relocate_(txn, &txn->db->superblock.table_roots[0], "), std::string::npos);
    // Update and upsert are held to the same sequence: mark the cursor invalid, point L_where at
    // it, read the row with its place, then write through L_where.
    for (const char* worker : {"update_stored_", "upsert_impl_"}) {
        const std::string op = worker;
        const size_t impl = At(s, (std::string("static vtor_status_t vtor_dept_") + worker + "(").c_str());
        const size_t read = s.find("L_st = vtor_dept_read_stored_(txn, row->", impl);
        const size_t write = s.find("L_st = vtor_betree_apply_at_(txn, L_where, &db->superblock.table_roots[0], "
                                    "VTOR_MSG_INSERT,",
                                    impl);
        ASSERT_NE(read, std::string::npos) << op;
        EXPECT_NE(s.find(", &L_old, &L_at);", read), std::string::npos) << op;
        EXPECT_LT(read, write) << op;
        // Without this step the read would start from an uninitialised cursor. As npos is the
        // largest size_t, the comparison also fails when the text on its left is missing.
        EXPECT_LT(s.find("L_at.valid = false;", impl), read) << op;
        EXPECT_LT(s.find("const vtor_betree_cursor_t *L_where = &L_at;", impl), read) << op;
    }
    // A write query hands the update the row it read and where it lies; the
    // update then reads nothing.
    const size_t stored = At(s, "static vtor_status_t vtor_dept_update_stored_(");
    // The place is used where the caller keeps it, not copied.
    const size_t handed = s.find("if (stored != NULL && at != NULL)\n    {\n        L_old = *stored;\n        L_where = at;", stored);
    EXPECT_LT(handed, s.find("L_st = vtor_dept_read_stored_(txn, row->", stored));
    const size_t getw = At(s, "vtor_status_t vtor_dept_get_for_write_(vtor_txn_t *txn");
    // The function has two ways out, in this order: the plain get, which fills no cursor, and the
    // stored read, which records the place in at.
    EXPECT_LT(s.find("return vtor_dept_get(txn, id, out);", getw), s.find("return vtor_dept_read_stored_(txn, id, out, at);", getw));
    const size_t body = At(s, "static vtor_status_t vtor_dept_delete_body_(");
    EXPECT_NE(s.find("L_st = vtor_dept_read_stored_(txn, id, &L_row, &L_at);", body), std::string::npos);
    EXPECT_LT(s.find("L_at.valid = false;", body), s.find("L_st = vtor_dept_read_stored_(txn, id, &L_row, &L_at);", body));
    // A delete handed the row and where it lies reads nothing either; off
    // the writer's transaction, or without a place, it is the public delete.
    EXPECT_LT(s.find("if (L_stored != NULL && L_stored_at != NULL)\n    {\n        L_row = *L_stored;\n        L_where = "
                     "L_stored_at;",
                     body),
              s.find("L_st = vtor_dept_read_stored_(txn, id, &L_row, &L_at);", body));
    // The function looks at at->valid straight away, so a caller that has no place passes a cursor
    // marked invalid and not NULL.
    const size_t delr = At(s, "vtor_status_t vtor_dept_delete_read_(vtor_txn_t *txn, const vtor_dept_row_t *stored, "
                              "const vtor_betree_cursor_t *at)");
    EXPECT_LT(s.find("if (!at->valid || !vtor_table_txn_is_writer_(txn))\n    {\n        return vtor_dept_delete(txn, "
                     "stored->id);",
                     delr),
              s.find("return vtor_dept_delete_from_(txn, stored->id, NULL, stored, at);", delr));
    // Removing the row is also a message to the tree, applied at the place the read found or the
    // caller supplied.
    EXPECT_NE(s.find("return vtor_betree_apply_at_(txn, L_where, &db->superblock.table_roots[0], VTOR_MSG_DELETE,", body),
              std::string::npos);
    // No message may go to the table's own tree without a place, or the position found by the read
    // would be wasted.
    EXPECT_EQ(s.find("vtor_betree_insert_msg(txn, &db->superblock.table_roots[0]"), std::string::npos);
}

TEST(TableEmitterWrites, RestrictChecksComeFirstAndEveryOtherActionAfterThem) {
    Fixture f;
    const std::string dept = f.Source(0);
    size_t restrictFn = At(dept, "static vtor_status_t vtor_dept_delete_restrict_(vtor_txn_t *txn, uint16_t id,");
    // OldDept is declared without an ON DELETE clause and still comes out as RESTRICT, which is
    // thus the default.
    size_t restrict = At(dept, "/* ON DELETE RESTRICT of Emp.OldDept */");
    size_t actionsFn = At(dept, "static vtor_status_t vtor_dept_delete_actions_(vtor_txn_t *txn, uint16_t id,");
    size_t cascade = At(dept, "/* ON DELETE CASCADE of Emp.DeptId */");
    EXPECT_LT(restrictFn, restrict);
    EXPECT_LT(restrict, actionsFn);
    EXPECT_LT(actionsFn, cascade);
    // The child is deleted through its internal form with L_chain, not through the public delete,
    // so the deletes above it stay known and the depth bound covers the whole cascade.
    EXPECT_NE(dept.find("L_st = vtor_emp_delete_in_(txn, L_child, L_chain);"), std::string::npos);
    // The children are looked up in the tree of the Emp.DeptId reference, and 2U is the size in
    // bytes of the UINT16 parent key.
    EXPECT_NE(dept.find("L_st = vtor_fk_children_(txn, VTOR_FK_EMP_DEPTID, VTOR_OWNER_FK_EMP_DEPTID, L_parent_key, "
                        "2U, VTOR_TABLE_EMP_ID,"),
              std::string::npos);
    // A NOT NULL reference has no null test; a nullable one has.
    EXPECT_NE(dept.find("if (L_st == VTOR_OK && L_crow.dept_id == id)"), std::string::npos);
    // The null test comes first, because the value field of a NULL column must not be taken for a
    // reference.
    EXPECT_NE(dept.find("if (L_st == VTOR_OK && !vtor_emp_is_null_old_dept(&L_crow) && L_crow.old_dept == id)"),
              std::string::npos);
    // The body: the row, the checks, then the actions.
    size_t body = At(dept, "static vtor_status_t vtor_dept_delete_body_(");
    // The checks finish before the actions begin. A delete refused because of OldDept has
    // therefore not yet removed the employees that DeptId would cascade to.
    size_t checks = dept.find("L_st = vtor_dept_delete_restrict_(txn, id, L_parent_key, L_chain);", body);
    size_t acts = dept.find("L_st = vtor_dept_delete_actions_(txn, id, L_parent_key, L_chain);", body);
    EXPECT_LT(checks, acts);
    // Were acts missing, it would be npos and the comparison above would still hold, so its
    // presence needs a test of its own.
    EXPECT_NE(acts, std::string::npos);
    // The action of a table on itself sets NULL through its own update.
    const std::string emp = f.Source(1);
    At(emp, "/* ON DELETE SET NULL of Emp.BossId */");
    EXPECT_NE(emp.find("vtor_emp_set_null_boss_id(&L_crow);\n"), std::string::npos);
    // Clearing the reference is an ordinary update of the child row and takes the same path as one
    // made by a caller.
    EXPECT_NE(emp.find("L_st = vtor_emp_update(txn, &L_crow);"), std::string::npos);
    // The one reference to Emp is its own BossId with SET NULL, so there is nothing to restrict
    // and no such function is emitted.
    EXPECT_EQ(emp.find("vtor_emp_delete_restrict_("), std::string::npos);
    // Nothing references the packed table: no actions.
    const std::string doc = f.Source(2);
    EXPECT_EQ(doc.find("ON DELETE"), std::string::npos);
    // With no action to hand it to, the chain parameter goes unused, and the cast to void keeps
    // compilers from warning about it.
    EXPECT_NE(doc.find("(void)L_chain;"), std::string::npos);
}

TEST(TableEmitterWrites, DeleteKeepsTheReserveFlagAndBoundsTheCascade) {
    Fixture f;
    const std::string s = f.Source(1);
    size_t from = At(s, "static vtor_status_t vtor_emp_delete_from_(");
    // 4U is the size in bytes of the INT32 key. When the frame is refused the function returns
    // before the reserve flag is changed, so that path has nothing to restore.
    size_t enter = s.find("if (!vtor_del_frame_enter_(&L_frame, up, VTOR_TABLE_EMP_ID, L_key, 4U))\n    {\n        "
                          "return VTOR_ERR_CONSTRAINT;",
                          from);
    EXPECT_NE(enter, std::string::npos);
    // The previous value is put back, not a plain false, because deletes nest. If the outer delete
    // finds false and sets true, a cascaded one saves true and restores true, so the outer delete
    // keeps the flag until it puts false back itself. Holding the status in L_st means the flag is
    // restored after a failed body too.
    size_t save = s.find("L_prev_reserve = db->using_reserve;\n    db->using_reserve = true;\n    L_st = "
                         "vtor_emp_delete_body_(txn, id, L_key, &L_frame, stored, at);\n    db->using_reserve = L_prev_reserve;",
                         enter);
    EXPECT_NE(save, std::string::npos);
    // Both the chain's delete and the write query's go through it.
    size_t in = At(s, "vtor_status_t vtor_emp_delete_in_(");
    // The chain's form passes its frames in up and no row, which leaves the reading to the body.
    EXPECT_NE(s.find("return vtor_emp_delete_from_(txn, id, up, NULL, NULL);", in), std::string::npos);
    size_t read = At(s, "vtor_status_t vtor_emp_delete_read_(");
    EXPECT_LT(from, in);
    // The write query's form supplies the row and its place but NULL for up, so it starts a new
    // chain.
    EXPECT_NE(s.find("return vtor_emp_delete_from_(txn, stored->id, NULL, stored, at);", read), std::string::npos);
}

TEST(TableEmitterWrites, ReplacedValuesAreLeftToTheTreeToRetire) {
    Fixture f;
    // The tree retires the overflow chain of a value a message replaces or
    // deletes; the table code retiring it again would walk the chain twice.
    for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
        const std::string s = f.Source(i);
        // Starting at the first mention of the update worker keeps an insert message emitted
        // before it from satisfying the search.
        EXPECT_NE(s.find("VTOR_MSG_INSERT, &L_enc_pk", At(s, "_update_impl_(")), std::string::npos);
        EXPECT_EQ(s.find("vtor_retire_ovf_ref_("), std::string::npos) << i;
        EXPECT_EQ(s.find("L_prev_ovf"), std::string::npos) << i;
    }
    const std::string doc = f.Source(2);
    // Body has a variable length, so the new row is packed before it is written and a stored one
    // is unpacked when read.
    EXPECT_NE(doc.find("L_pack_len = vtor_doc_pack_row_(&L_new, L_pack_buf);"), std::string::npos);
    EXPECT_NE(doc.find("!vtor_doc_unpack_row_(L_raw, L_len, out)"), std::string::npos);
    // An absent row makes the upsert an insert; any other read error is returned.
    EXPECT_NE(doc.find("if (L_st != VTOR_OK && L_st != VTOR_ERR_NOT_FOUND)\n    {\n        return L_st;"),
              std::string::npos);
}

TEST(TableEmitterWrites, RepairDeleteGoesByTheStoredKeyAndQueuesTheDerivedTrees) {
    Fixture f;
    const std::string emp = f.Source(1);
    size_t at = At(emp, "vtor_status_t vtor_emp_repair_delete_by_key_(");
    // The key arrives as raw stored bytes, so its length must equal the size of the key type, four
    // for INT32, before it is copied.
    EXPECT_NE(emp.find("if (klen != (uint8_t)sizeof(int32_t))", at), std::string::npos);
    // The bytes are kept in their encoded form, which is how the tree is addressed, and are not
    // decoded on the way.
    EXPECT_NE(emp.find("memcpy(&ctx.enc_pk, key, sizeof(ctx.enc_pk));", at), std::string::npos);
    // Inside its transaction the row is asked for again before it goes.
    size_t cb = At(emp, "static vtor_status_t vtor_emp_repair_delete_cb_(");
    // The question is put inside the callback that does the deleting, ahead of the delete message,
    // so the answer belongs to the same transaction as the write.
    size_t due = emp.find("L_st = vtor_repair_delete_still_due_(txn, (vtor_table_id_t)VTOR_TABLE_EMP_ID,", cb);
    EXPECT_NE(due, std::string::npos);
    EXPECT_LT(due, emp.find("VTOR_MSG_DELETE", cb));
    // Emp has three reference columns with a derived tree for each. The repair is given a key and
    // no row, so instead of removing single entries it queues the three trees to be rebuilt.
    for (const char* fk : {"VTOR_FK_EMP_DEPTID", "VTOR_FK_EMP_BOSSID", "VTOR_FK_EMP_OLDDEPT"})
        EXPECT_NE(emp.find("vtor_enqueue_derived_rebuild_(db, vtor_fk_root_offset_(" + std::string(fk) + "));", at),
                  std::string::npos)
            << fk;
    // A table without derived trees queues nothing.
    const std::string dept = f.Source(0);
    // Dept is referred to but holds no reference itself; the foreign-key trees belong to Emp, the
    // table with the referring columns.
    EXPECT_EQ(dept.find("vtor_enqueue_derived_rebuild_(db,", At(dept, "vtor_dept_repair_delete_by_key_(")),
              std::string::npos);
}
