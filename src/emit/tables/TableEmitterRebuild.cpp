// The rebuild functions of a table's derived trees: each builds a new index
// or foreign-key tree from a full scan of the table, with the entries index
// maintenance writes (the same key builders), and hands back its root; the
// runtime's repair installs it and retires the old tree.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

std::string Upper(const std::string& s) { return CNameHelper::UpperName(s); }

bool HasDerivedTrees(const TableDef& table) {
    if (!table.Indexes.empty()) return true;
    for (const auto& c : table.Columns)
        if (c.ForeignKey) return true;
    return false;
}

std::string Signature(const std::string& name) {
    return "vtor_status_t " + name + "(vtor_db_t *db, vtor_block_ref_t *out_root_ref)";
}

// Opens the function and its table scan; the caller writes the loop body
// that inserts one row's entry (or none) and closes with CloseRebuild.
void OpenRebuild(CodeWriter& w, const std::string& name, const std::string& t, const std::string& rowType) {
    w.OpenBlock(Signature(name));
    w.Line("vtor_txn_t _rebuild_txn;");
    w.Line("vtor_" + t + "_iter_t *_iter;");
    w.Line("vtor_status_t _st;");
    w.Line("vtor_block_ref_t _root_ref;");
    {
        auto s = w.If("db == NULL || out_root_ref == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    // The scan runs in the writer's own transaction, on its working
    // superblock; its state lives in the handle, not on the stack.
    w.Line("_rebuild_txn.db = db;");
    w.Line("_rebuild_txn.sb = &db->superblock;");
    w.Line("_iter = (vtor_" + t + "_iter_t *)(void *)&db->rebuild_scan_buf_;");
    w.Line("_st = vtor_" + t + "_scan_open(&_rebuild_txn, _iter);");
    {
        auto s = w.If("_st != VTOR_OK");
        w.Line("return _st;");
    }
    w.Line("memset(&_root_ref, 0, sizeof(_root_ref));");
    w.OpenBlock("for (;;)");
    w.Line(rowType + " _row;");
    w.Line("_st = vtor_" + t + "_scan_next(&_rebuild_txn, _iter, &_row);");
    {
        auto s = w.If("_st == VTOR_DONE");
        w.Line("break;");
    }
    {
        auto s = w.If("_st != VTOR_OK");
        w.Line("return _st;");
    }
}

// One entry into the new tree.
void EmitEntryInsert(CodeWriter& w, const std::string& keyPtr, const std::string& keyLen, const std::string& val,
                     const std::string& valLen, int replicas, const std::string& owner) {
    w.Line("vtor_block_ref_t _new_root_ref;");
    w.Line("memset(&_new_root_ref, 0, sizeof(_new_root_ref));");
    w.Line("_st = vtor_betree_insert_msg(&_rebuild_txn, &_root_ref, (uint8_t)VTOR_MSG_INSERT, " + keyPtr + ", " +
           keyLen + ",");
    w.Line("    " + val + ", " + valLen + ", &_new_root_ref, " + std::to_string(replicas) + "U, " + owner + ");");
    {
        auto s = w.If("_st != VTOR_OK");
        w.Line("return _st;");
    }
    w.Line("_root_ref = _new_root_ref;");
}

void CloseRebuild(CodeWriter& w) {
    w.CloseBlock(); // for
    w.Line("*out_root_ref = _root_ref;");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

} // namespace

std::string TableEmitter::IndexRebuildFnName(const TableDef& table, const IndexDef& index) {
    return "vtor_internal_rebuild_index_" + CNameHelper::CName(table.Name) + "_" + Utf8::ToLower(index.Name);
}

std::string TableEmitter::FkRebuildFnName(const TableDef& table, const ColumnDef& column) {
    return "vtor_internal_rebuild_fk_" + CNameHelper::CName(table.Name) + "_" + CNameHelper::CName(column.Name);
}

void TableEmitter::EmitDerivedRebuildDeclarations(CodeWriter& w, const TableDef& table) {
    if (!HasDerivedTrees(table)) return;
    w.Line("#ifdef VTOR_INTERNAL");
    for (const auto& index : table.Indexes) w.Line(Signature(IndexRebuildFnName(table, index)) + ";");
    for (const auto& c : table.Columns)
        if (c.ForeignKey) w.Line(Signature(FkRebuildFnName(table, c)) + ";");
    w.Line("#endif /* VTOR_INTERNAL */");
    w.Blank();
}

void TableEmitter::EmitDerivedRebuilds(CodeWriter& w, const TableDef& table, const std::string& t,
                                       const std::string& rowType, const std::string& pk) {
    for (const auto& index : table.Indexes) {
        OpenRebuild(w, IndexRebuildFnName(table, index), t, rowType);
        std::string keyPtr, keyLen;
        EmitIndexEntryKeyBytes(w, table, index, "_row", keyPtr, keyLen, "_rebuild_idx_key");
        // A unique index maps its key to the row's primary key; a non-unique
        // one carries the primary key at the end of its key instead.
        EmitEntryInsert(w, keyPtr, keyLen, index.IsUnique ? "&_row." + pk : "NULL",
                        index.IsUnique ? "(uint32_t)sizeof(_row." + pk + ")" : "0U", table.Replicas,
                        "VTOR_OWNER_INDEX_" + Upper(table.Name) + "_" + Upper(index.Name));
        CloseRebuild(w);
    }
    for (const auto& c : table.Columns) {
        if (!c.ForeignKey) continue;
        const std::string name = CNameHelper::CName(c.Name);
        OpenRebuild(w, FkRebuildFnName(table, c), t, rowType);
        if (!c.NotNull && !c.IsPrimaryKey) {
            // A NULL reference has no entry.
            auto s = w.If("vtor_" + t + "_is_null_" + name + "(&_row)");
            w.Line("continue;");
        }
        EmitFkTreeKeyBytes(w, table, c, "_row", "_fkr_key");
        EmitEntryInsert(w, "_fkr_key", "(uint32_t)sizeof(_fkr_key)", "NULL", "0U", table.Replicas,
                        "VTOR_OWNER_FK_" + Upper(table.Name) + "_" + Upper(c.Name));
        CloseRebuild(w);
    }
}

} // namespace vantorel
