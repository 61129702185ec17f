// The unique-index probes and the index and foreign-key tree messages the
// table emitter writes into its write workers.
#include <gtest/gtest.h>

#include <string>

#include "emit/EmitText.hpp"
#include "core/emit/CodeWriter.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/tables/TableEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

const char* kSchema = R"(
CREATE TABLE Parent (
    Id UINT32 PRIMARY KEY,
    Tag CHAR[4] NOT NULL
) REPLICAS 3;
CREATE TABLE Child (
    Id INT16 PRIMARY KEY,
    Must UINT32 NOT NULL REFERENCES Parent(Id),
    Maybe UINT32 REFERENCES Parent(Id),
    Code UINT16 NOT NULL,
    Grp INT8
);
CREATE TABLE Plain (
    Id UINT8 PRIMARY KEY,
    V INT32
);
CREATE UNIQUE INDEX ParentTag ON Parent (Tag);
CREATE UNIQUE INDEX ChildCode ON Child (Code);
CREATE INDEX ChildGrp ON Child (Grp);
)";

struct Fixture {
    SchemaModel model = SchemaModel::Build(kSchema);
    const TableDef& T(size_t i) const { return model.Tables[i]; }
};

} // namespace

TEST(TableEmitterIndexMaint, ATableWithoutIndexesOrReferencesGetsNoText) {
    Fixture f;
    CodeWriter w;
    TableEmitter::EmitIndexInserts(w, f.T(2), "plain", "effective", "id");
    TableEmitter::EmitIndexDeletes(w, f.T(2), "plain", "effective", "id");
    TableEmitter::EmitFkReverseInserts(w, f.T(2), "plain", "effective", "id");
    TableEmitter::EmitFkReverseDeletes(w, f.T(2), "plain", "effective", "id");
    TableEmitter::EmitUniqueIndexChecks(w, f.T(2), "effective", "id", false);
    EXPECT_EQ(w.ToString(), "");
}

TEST(TableEmitterIndexMaint, IndexMessagesCarryTheEntryShapeOfTheirIndex) {
    Fixture f;
    CodeWriter ins, del;
    TableEmitter::EmitIndexInserts(ins, f.T(1), "child", "*row", "id");
    TableEmitter::EmitIndexDeletes(del, f.T(1), "child", "existing", "id");
    const std::string i = Lf(ins.ToString()), d = Lf(del.ToString());
    // Unique: K key bytes, the row's primary key as value on insert, none on delete.
    EXPECT_NE(i.find("uint8_t L_idx_key[2];\n    vtor_ikey_put_u16_(L_idx_key, (*row).code);"), std::string::npos);
    EXPECT_NE(i.find("    VTOR_MSG_INSERT, L_idx_key, 2U,\n        &(*row).id, (uint32_t)sizeof((*row).id),\n"
                     "        2U, VTOR_OWNER_INDEX(VTOR_IDX_CHILD_CHILDCODE));"),
              std::string::npos);
    EXPECT_NE(d.find("    VTOR_MSG_DELETE, L_idx_key, 2U,\n        NULL, 0U,\n"
                     "        2U, VTOR_OWNER_INDEX(VTOR_IDX_CHILD_CHILDCODE));"),
              std::string::npos);
    // Non-unique: flag and value, then the ordered primary key; no value.
    EXPECT_NE(i.find("uint8_t L_idx_key[4];"), std::string::npos);
    EXPECT_NE(i.find("vtor_ikey_put_i16_(L_idx_key + 2, (*row).id);"), std::string::npos);
    EXPECT_NE(i.find("    VTOR_MSG_INSERT, L_idx_key, 4U,\n        NULL, 0U,"), std::string::npos);
    EXPECT_NE(d.find("    VTOR_MSG_DELETE, L_idx_key, 4U,\n        NULL, 0U,"), std::string::npos);
    for (const std::string* s : {&i, &d}) {
        EXPECT_EQ(Count(*s, "vtor_derived_insert_msg_with_rebuild(txn, (uint16_t)(offsetof(vtor_superblock_t, "
                            "index_roots) + (VTOR_IDX_CHILD_"),
                  2u);
        EXPECT_EQ(Count(*s, "if (L_idx_st != VTOR_OK)\n    {\n        return L_idx_st;"), 2u);
        EXPECT_LT(s->find("CHILDCODE"), s->find("CHILDGRP")); // index order
    }
}

TEST(TableEmitterIndexMaint, FkMessagesSkipANullReferenceAndUseTheTablesReplicas) {
    Fixture f;
    CodeWriter ins, del;
    TableEmitter::EmitFkReverseInserts(ins, f.T(1), "child", "effective", "id");
    TableEmitter::EmitFkReverseDeletes(del, f.T(1), "child", "_del_row", "id", "db->reserve_ = L_saved;");
    const std::string i = Lf(ins.ToString()), d = Lf(del.ToString());
    EXPECT_EQ(Count(i, "VTOR_MSG_INSERT, L_fkr_key, (uint32_t)sizeof(L_fkr_key), NULL, 0U, 2U, VTOR_OWNER_FK("), 2u);
    EXPECT_EQ(Count(d, "VTOR_MSG_DELETE, L_fkr_key"), 2u);
    EXPECT_NE(i.find("(uint16_t)(offsetof(vtor_superblock_t, fk_roots) + (VTOR_FK_CHILD_MUST) * "
                     "sizeof(((vtor_superblock_t *)0)->fk_roots[0]))"),
              std::string::npos);
    // Only the nullable reference is guarded; the key is the ordered
    // reference, then the ordered primary key.
    EXPECT_EQ(Count(i, "if (!vtor_child_is_null_"), 1u);
    EXPECT_NE(i.find("if (!vtor_child_is_null_maybe(&(effective)))\n    {\n        uint8_t L_fkr_key[6];\n"
                     "        vtor_ikey_put_u32_(L_fkr_key, (effective).maybe);\n"
                     "        vtor_ikey_put_i16_(L_fkr_key + 4, (effective).id);"),
              std::string::npos);
    // The caller's undo statement runs before every failure exit.
    EXPECT_EQ(Count(d, "        db->reserve_ = L_saved;\n        return L_fkr_st;"), 1u);
    EXPECT_EQ(Count(d, "db->reserve_ = L_saved;\n"), 2u);
}

TEST(TableEmitterIndexMaint, UniqueProbesInsertAndUpdateForms) {
    Fixture f;
    CodeWriter ins, upd;
    TableEmitter::EmitUniqueIndexChecks(ins, f.T(1), "effective", "id", false);
    TableEmitter::EmitUniqueIndexChecks(upd, f.T(1), "*row", "id", true, "existing");
    const std::string i = Lf(ins.ToString()), u = Lf(upd.ToString());
    // Only the unique index is probed, through the rebuild-queueing lookup.
    EXPECT_EQ(Count(i, "vtor_derived_lookup_with_rebuild("), 1u);
    EXPECT_EQ(i.find("CHILDGRP"), std::string::npos);
    EXPECT_NE(i.find("vtor_sb_index_replica_count_(txn->sb->schema_version, VTOR_IDX_CHILD_CHILDCODE),\n"
                     "        L_uq_new_key, 2U,\n"
                     "        &L_uq_found_pk, (uint32_t)sizeof(L_uq_found_pk), &L_uq_found_len, "
                     "VTOR_OWNER_INDEX(VTOR_IDX_CHILD_CHILDCODE));"),
              std::string::npos);
    EXPECT_NE(i.find("int16_t L_uq_found_pk;"), std::string::npos);
    EXPECT_NE(i.find("if (L_uq_st == VTOR_OK)\n    {\n        return VTOR_ERR_DUPLICATE;"), std::string::npos);
    EXPECT_NE(i.find("if (L_uq_st != VTOR_ERR_NOT_FOUND)\n    {\n        return L_uq_st;"), std::string::npos);
    // Update: probe only a changed key; the row's own entry is no clash, an
    // entry that cannot name its row is damage.
    EXPECT_NE(u.find("vtor_ikey_put_u16_(L_uq_old_key, (existing).code);"), std::string::npos);
    EXPECT_NE(u.find("if (memcmp(L_uq_new_key, L_uq_old_key, 2U) != 0)"), std::string::npos);
    EXPECT_NE(u.find("if (L_uq_st == VTOR_OK && L_uq_found_pk != (*row).id)\n        {\n"
                     "            return VTOR_ERR_DUPLICATE;"),
              std::string::npos);
    EXPECT_NE(u.find("vtor_enqueue_derived_rebuild_(txn->db, (uint16_t)(offsetof(vtor_superblock_t, index_roots) + "
                     "(VTOR_IDX_CHILD_CHILDCODE)"),
              std::string::npos);
}

TEST(TableEmitterIndexMaint, InsertProbesBeforeWritingAndMaintainsAfter) {
    Fixture f;
    const std::string src = Lf(TableEmitter::EmitSource(f.T(0), f.model.Tables));
    const size_t insert = src.find("_insert_impl_(vtor_txn_t *txn");
    const size_t end = src.find("\n}\n", insert);
    const size_t probe = src.find("vtor_derived_locate_with_rebuild(", insert);
    const size_t write = src.find("st = vtor_betree_insert_if_absent_(", insert);
    const size_t entry = src.find("vtor_derived_apply_at_with_rebuild(", insert);
    ASSERT_NE(probe, std::string::npos);
    EXPECT_LT(src.find("_pk_chk = vtor_betree_lookup("), probe);
    EXPECT_LT(probe, write);
    EXPECT_LT(write, entry);
    EXPECT_LT(entry, end);
    // The unique entry is written where the probe found its key: one cursor
    // per unique index, declared in the worker, filled by the probe.
    EXPECT_LT(src.find("    vtor_betree_cursor_t L_uq_at_0;", insert), probe);
    EXPECT_LT(src.find("&L_uq_found_len, &L_uq_at_0, VTOR_OWNER_INDEX(VTOR_IDX_PARENT_PARENTTAG));", insert), write);
    EXPECT_NE(src.substr(entry, src.find('\n', entry) - entry).find(", &L_uq_at_0,"), std::string::npos);
    // A refused row gives its automatic key back, and the table's three
    // replicas address its index.
    EXPECT_NE(src.find("L_next_id = db->superblock.table_next_id[0];"), std::string::npos);
    EXPECT_NE(src.find("            db->superblock.table_next_id[0] = L_next_id;\n            return VTOR_ERR_DUPLICATE;"),
              std::string::npos);
    EXPECT_NE(src.find("        3U, VTOR_OWNER_INDEX(VTOR_IDX_PARENT_PARENTTAG));"), std::string::npos);
    const std::string child = Lf(TableEmitter::EmitSource(f.T(1), f.model.Tables));
    EXPECT_EQ(child.find("L_next_id"), std::string::npos); // a signed key has no automatic keys
    EXPECT_LT(child.find("VTOR_IDX_CHILD_CHILDGRP));"), child.find("VTOR_OWNER_FK(VTOR_FK_CHILD_MUST)"));
    // The header says NULL is a value for uniqueness, and names the repair status.
    const std::string h = Lf(TableEmitter::EmitHeader(f.T(1)));
    EXPECT_NE(h.find("Unlike SQL, NULL counts as a value here"), std::string::npos);
    EXPECT_NE(h.find("VTOR_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree"), std::string::npos);
    EXPECT_EQ(Lf(TableEmitter::EmitHeader(f.T(2))).find("NEEDS_REPAIR if an index"), std::string::npos);
}

TEST(TableEmitterIndexMaint, UpdateWritesAChangedUniqueKeyWhereItsProbeFoundIt) {
    Fixture f;
    const std::string src = Lf(TableEmitter::EmitSource(f.T(1), f.model.Tables));
    const size_t update = src.find("_update_stored_(vtor_txn_t *txn");
    ASSERT_NE(update, std::string::npos);
    const size_t end = src.find("\n}\n", update);
    // The cursor starts unset (an unchanged key is not probed), the probe of
    // the changed key fills it, and the new unique entry goes through it
    // after the old entries are gone; the non-unique index and the
    // reference trees take a descent of their own.
    const size_t decl = src.find("    vtor_betree_cursor_t L_uq_at_0;\n    L_uq_at_0.valid = false;\n", update);
    const size_t probe =
        src.find("vtor_derived_locate_with_rebuild(txn, (uint16_t)(offsetof(vtor_superblock_t, index_roots) + "
                 "(VTOR_IDX_CHILD_CHILDCODE)",
                 update);
    const size_t kept = src.find("if (memcmp(L_uq_new_key, L_uq_old_key, 2U) != 0)", update);
    const size_t old = src.find("VTOR_MSG_DELETE, L_idx_key", update);
    const size_t entry = src.find("L_idx_st = vtor_derived_apply_at_with_rebuild(txn, (uint16_t)(offsetof("
                                  "vtor_superblock_t, index_roots) + (VTOR_IDX_CHILD_CHILDCODE)",
                                  update);
    ASSERT_NE(decl, std::string::npos);
    ASSERT_NE(entry, std::string::npos);
    EXPECT_LT(decl, kept);
    EXPECT_LT(kept, probe);
    EXPECT_NE(src.find("&L_uq_found_len, &L_uq_at_0, VTOR_OWNER_INDEX(VTOR_IDX_CHILD_CHILDCODE));", probe), std::string::npos);
    EXPECT_LT(probe, old);
    EXPECT_LT(old, entry);
    EXPECT_LT(entry, end);
    EXPECT_NE(src.substr(entry, src.find('\n', entry) - entry).find(", &L_uq_at_0,"), std::string::npos);
    const std::string body = src.substr(update, end - update);
    EXPECT_EQ(body.find("vtor_derived_apply_at_with_rebuild(txn, (uint16_t)(offsetof(vtor_superblock_t, index_roots) + "
                        "(VTOR_IDX_CHILD_CHILDGRP)"),
              std::string::npos);
    EXPECT_EQ(body.find("vtor_derived_lookup_with_rebuild("), std::string::npos);
    // The upsert keeps its own descents.
    const size_t upsert = src.find("_upsert_impl_(vtor_txn_t *txn");
    ASSERT_NE(upsert, std::string::npos);
    EXPECT_EQ(src.substr(upsert, src.find("\n}\n", upsert) - upsert).find("L_uq_at_"), std::string::npos);
}
