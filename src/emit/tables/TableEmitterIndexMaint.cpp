// Keeping a table's derived trees in step with its rows: the unique-index
// probes a write runs before it changes anything, and the messages that add
// or remove a row's entries in every secondary index and every foreign-key
// tree. All generated locals start with "L_", which no column's C name can
// (those are lower case), so no row field or parameter is ever shadowed.
#include <optional>

#include "core/emit/CNameHelper.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

bool IsNullableColumn(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

std::string IndexSlot(const TableDef& table, const IndexDef& index) {
    return "VTOR_IDX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
}

std::string FkSlot(const TableDef& table, const ColumnDef& column) {
    return "VTOR_FK_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(column.Name);
}

std::string FkRootOffsetExpr(const std::string& slot) {
    return "(uint16_t)(offsetof(vtor_superblock_t, fk_roots) + (" + slot +
           ") * sizeof(((vtor_superblock_t *)0)->fk_roots[0]))";
}

// Every derived tree of a table is written with the table's replica count.
std::string ReplicaLiteral(const TableDef& table) { return std::to_string(table.Replicas) + "U"; }

// The failure exit of a maintenance message: whatever the caller must undo
// first, then the status.
void ReturnOnFailure(CodeWriter& w, const std::string& status, const std::string& beforeReturn) {
    auto i = w.If(status + " != VTOR_OK");
    if (!beforeReturn.empty()) w.Line(beforeReturn);
    w.Line("return " + status + ";");
}

// Opens the block of derived tree number `n`; with kept flags, only for an
// entry that changes.
void OpenEntryBlock(CodeWriter& w, const std::string& kept, size_t n) {
    if (kept.empty())
        w.OpenBlock();
    else
        w.OpenBlock("if (!" + kept + "[" + std::to_string(n) + "])");
}

size_t CountReferences(const TableDef& table) {
    size_t n = 0;
    for (const auto& c : table.Columns)
        if (c.ForeignKey) n++;
    return n;
}

void EmitIndexMessages(CodeWriter& w, const TableDef& table, const std::string& row, const std::string& pk,
                       bool insert, const std::string& beforeReturn, const std::string& kept,
                       const std::string& cursors = "") {
    const std::string msg = insert ? "VTOR_MSG_INSERT" : "VTOR_MSG_DELETE";
    size_t n = 0;
    for (const auto& index : table.Indexes) {
        const std::string slot = IndexSlot(table, index);
        const size_t position = n++;
        OpenEntryBlock(w, kept, position);
        // A unique entry is keyed by the key values and holds the primary key;
        // a non-unique entry's key ends in the primary key and holds nothing.
        std::string keyPtr, keyLen;
        TableEmitter::EmitIndexEntryKeyBytes(w, table, index, row, keyPtr, keyLen, "L_idx_key");
        w.Line("vtor_status_t L_idx_st;");
        if (index.IsUnique && insert && !cursors.empty())
            // Where the probe found the key: no second descent.
            w.Line("L_idx_st = vtor_derived_apply_at_with_rebuild(txn, " + IndexEmitter::IndexRootOffsetExpr(slot) +
                   ", &" + cursors + std::to_string(position) + ",");
        else
            w.Line("L_idx_st = vtor_derived_insert_msg_with_rebuild(txn, " + IndexEmitter::IndexRootOffsetExpr(slot) + ",");
        w.Line("    " + msg + ", " + keyPtr + ", " + keyLen + ",");
        if (index.IsUnique && insert)
            w.Line("    &(" + row + ")." + pk + ", (uint32_t)sizeof((" + row + ")." + pk + "),");
        else
            w.Line("    NULL, 0U,");
        w.Line("    " + ReplicaLiteral(table) + ", VTOR_OWNER_INDEX(" + slot + "));");
        ReturnOnFailure(w, "L_idx_st", beforeReturn);
        w.CloseBlock();
    }
}

void EmitFkMessages(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& row, bool insert,
                    const std::string& beforeReturn, const std::string& kept) {
    const std::string msg = insert ? "VTOR_MSG_INSERT" : "VTOR_MSG_DELETE";
    size_t n = table.Indexes.size();
    for (const auto& c : table.Columns) {
        if (!c.ForeignKey) continue;
        const std::string slot = FkSlot(table, c);
        OpenEntryBlock(w, kept, n++);
        // A NULL reference names no parent and has no entry.
        std::optional<CodeWriter::BlockScope> guard;
        if (IsNullableColumn(c))
            guard.emplace(w.If("!vtor_" + t + "_is_null_" + CNameHelper::CName(c.Name) + "(&(" + row + "))"));
        TableEmitter::EmitFkTreeKeyBytes(w, table, c, row, "L_fkr_key");
        w.Line("vtor_status_t L_fkr_st = vtor_derived_insert_msg_with_rebuild(txn, " + FkRootOffsetExpr(slot) + ",");
        w.Line("    " + msg + ", L_fkr_key, (uint32_t)sizeof(L_fkr_key), NULL, 0U, " + ReplicaLiteral(table) +
               ", VTOR_OWNER_FK(" + slot + "));");
        ReturnOnFailure(w, "L_fkr_st", beforeReturn);
        guard.reset();
        w.CloseBlock();
    }
}

} // namespace

void TableEmitter::EmitIndexInserts(CodeWriter& w, const TableDef& table, const std::string&, const std::string& row,
                                    const std::string& pk, const std::string& beforeReturn, const std::string& kept,
                                    const std::string& cursors) {
    EmitIndexMessages(w, table, row, pk, true, beforeReturn, kept, cursors);
}

void TableEmitter::EmitIndexDeletes(CodeWriter& w, const TableDef& table, const std::string&, const std::string& row,
                                    const std::string& pk, const std::string& beforeReturn, const std::string& kept) {
    EmitIndexMessages(w, table, row, pk, false, beforeReturn, kept);
}

void TableEmitter::EmitFkReverseInserts(CodeWriter& w, const TableDef& table, const std::string& t,
                                        const std::string& row, const std::string&, const std::string& beforeReturn,
                                        const std::string& kept) {
    EmitFkMessages(w, table, t, row, true, beforeReturn, kept);
}

void TableEmitter::EmitFkReverseDeletes(CodeWriter& w, const TableDef& table, const std::string& t,
                                        const std::string& row, const std::string&, const std::string& beforeReturn,
                                        const std::string& kept) {
    EmitFkMessages(w, table, t, row, false, beforeReturn, kept);
}

void TableEmitter::EmitKeptEntryFlags(CodeWriter& w, const TableDef& table, const std::string& t,
                                      const std::string& oldRow, const std::string& newRow, const std::string& kept,
                                      const std::string& guard) {
    const size_t total = table.Indexes.size() + CountReferences(table);
    if (total == 0) return;
    // An entry is a function of the row's key columns and primary key: when
    // those give the same bytes, deleting the old entry and adding the new
    // one would leave the tree as it was, at the cost of two tree writes.
    w.Line("bool " + kept + "[" + std::to_string(total) + "] = {false};");
    std::optional<CodeWriter::BlockScope> when;
    if (!guard.empty()) when.emplace(w.If(guard));
    size_t n = 0;
    for (const auto& index : table.Indexes) {
        w.OpenBlock();
        std::string oldPtr, newPtr, len;
        EmitIndexEntryKeyBytes(w, table, index, oldRow, oldPtr, len, "L_kept_old");
        EmitIndexEntryKeyBytes(w, table, index, newRow, newPtr, len, "L_kept_new");
        w.Line(kept + "[" + std::to_string(n++) + "] = memcmp(" + oldPtr + ", " + newPtr + ", " + len + ") == 0;");
        w.CloseBlock();
    }
    for (const auto& c : table.Columns) {
        if (!c.ForeignKey) continue;
        const std::string name = CNameHelper::CName(c.Name);
        const std::string same = "(" + oldRow + ")." + name + " == (" + newRow + ")." + name;
        std::string expr;
        if (IsNullableColumn(c)) {
            // No entry for a NULL reference: NULL to NULL keeps nothing to change.
            const std::string oldNull = "vtor_" + t + "_is_null_" + name + "(&(" + oldRow + "))";
            const std::string newNull = "vtor_" + t + "_is_null_" + name + "(&(" + newRow + "))";
            expr = oldNull + " ? " + newNull + " : (!" + newNull + " && " + same + ")";
        } else {
            expr = same;
        }
        w.Line(kept + "[" + std::to_string(n++) + "] = " + expr + ";");
    }
}

void TableEmitter::EmitUniqueIndexCursors(CodeWriter& w, const TableDef& table, const std::string& cursors) {
    size_t n = 0;
    for (const auto& index : table.Indexes) {
        if (index.IsUnique) w.Line("vtor_betree_cursor_t " + cursors + std::to_string(n) + ";");
        n++;
    }
}

void TableEmitter::EmitUniqueIndexChecks(CodeWriter& w, const TableDef& table, const std::string& row,
                                         const std::string& pk, bool isUpdate, const std::string& storedRow,
                                         const std::string& beforeReturn, const std::string& cursors) {
    size_t n = 0;
    for (const auto& index : table.Indexes) {
        const size_t position = n++;
        if (!index.IsUnique) continue;
        const std::string slot = IndexSlot(table, index);
        w.OpenBlock();
        int k = 0;
        std::string newPtr, newLen;
        EmitIndexKeyBytes(w, table, index, row, k, newPtr, newLen, "L_uq_new_key");
        std::optional<CodeWriter::BlockScope> changed;
        if (isUpdate) {
            // Only a key that changes can meet another row's key.
            int k2 = 0;
            std::string oldPtr, oldLen;
            EmitIndexKeyBytes(w, table, index, storedRow, k2, oldPtr, oldLen, "L_uq_old_key");
            changed.emplace(w.If("memcmp(" + newPtr + ", " + oldPtr + ", " + newLen + ") != 0"));
        }
        // The stored primary key is read in whole, so that an entry of any
        // other length is seen as damage rather than as some row's key.
        w.Line(TovelTypeExtensions::ToCTypeName(table.PrimaryKey()->Type) + " L_uq_found_pk;");
        w.Line("uint32_t L_uq_found_len = 0U;");
        const bool keep = !cursors.empty();
        w.Line("vtor_status_t L_uq_st = vtor_derived_" + std::string(keep ? "locate" : "lookup") +
               "_with_rebuild(txn, " + IndexEmitter::IndexRootOffsetExpr(slot) +
               ", vtor_sb_index_replica_count_(txn->sb->schema_version, " + slot + "),");
        w.Line("    " + newPtr + ", " + newLen + ",");
        w.Line("    &L_uq_found_pk, (uint32_t)sizeof(L_uq_found_pk), &L_uq_found_len, " +
               (keep ? "&" + cursors + std::to_string(position) + ", " : std::string()) + "VTOR_OWNER_INDEX(" + slot +
               "));");
        if (isUpdate) {
            // An entry of another length cannot say whose key it is: the
            // index is damaged and no answer from it can be trusted.
            {
                auto i = w.If("L_uq_st == VTOR_OK && L_uq_found_len != (uint32_t)sizeof(L_uq_found_pk)");
                w.Line("vtor_enqueue_derived_rebuild_(txn->db, " + IndexEmitter::IndexRootOffsetExpr(slot) + ");");
                if (!beforeReturn.empty()) w.Line(beforeReturn);
                w.Line("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;");
            }
            // The row's own key (a stale entry of this same row) is no conflict.
            {
                auto i = w.If("L_uq_st == VTOR_OK && L_uq_found_pk != (" + row + ")." + pk);
                if (!beforeReturn.empty()) w.Line(beforeReturn);
                w.Line("return VTOR_ERR_DUPLICATE;");
            }
            {
                auto i = w.If("L_uq_st != VTOR_OK && L_uq_st != VTOR_ERR_NOT_FOUND");
                if (!beforeReturn.empty()) w.Line(beforeReturn);
                w.Line("return L_uq_st;");
            }
        } else {
            {
                auto i = w.If("L_uq_st == VTOR_OK");
                if (!beforeReturn.empty()) w.Line(beforeReturn);
                w.Line("return VTOR_ERR_DUPLICATE;");
            }
            {
                auto i = w.If("L_uq_st != VTOR_ERR_NOT_FOUND");
                if (!beforeReturn.empty()) w.Line(beforeReturn);
                w.Line("return L_uq_st;");
            }
        }
        changed.reset();
        w.CloseBlock();
    }
}

} // namespace vantorel
