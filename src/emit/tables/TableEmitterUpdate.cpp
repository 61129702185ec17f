// Update and upsert of one table's rows, and the pieces they share with the
// delete: the validated read of a stored row and the derived-tree messages of
// a row. Generated locals carry the prefix L_, which no column's C name can
// have (C names are lower case).
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

std::string Upper(const std::string& name) { return Utf8::ToUpper(name); }

bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

bool HasDerivedTrees(const TableDef& table) {
    if (!table.Indexes.empty()) return true;
    for (const auto& c : table.Columns)
        if (c.ForeignKey) return true;
    return false;
}

} // namespace

// ---- Shared pieces ----------------------------------------------------------

void TableEmitter::EmitZeroedRowCopy(CodeWriter& w, const TableDef& table, const std::string& dest,
                                     const std::string& src) {
    // Bytes no column owns (padding) are stored as zero, so equal rows are
    // equal bytes whatever the caller's structure held there.
    w.Line("memset(&" + dest + ", 0, sizeof(" + dest + "));");
    bool nullable = false;
    for (const auto& c : table.Columns) nullable = nullable || IsNullable(c);
    if (nullable) w.Line("memcpy(" + dest + "._null_bits, " + src + "->_null_bits, sizeof(" + dest + "._null_bits));");
    for (const auto& c : table.Columns) {
        const std::string name = CNameHelper::CName(c.Name);
        if (c.Type == TovelType::VarBinary)
            w.Line("memcpy(&" + dest + "." + name + "_len, &" + src + "->" + name + "_len, sizeof(" + dest + "." +
                   name + "_len));");
        w.Line("memcpy(&" + dest + "." + name + ", &" + src + "->" + name + ", sizeof(" + dest + "." + name + "));");
    }
}

void TableEmitter::EmitStoredRowRead(CodeWriter& w, const TableDef& table, const std::string& t,
                                     const std::string& rowType, const std::string& pktype, const std::string& pk,
                                     size_t slot, const std::string& replicasMacro) {
    const std::string T = Upper(table.Name);
    const std::string s = std::to_string(slot);
    const std::string root = "&txn->db->superblock.table_roots[" + s + "]";
    const bool packed = table.HasVarBinary();
    // The writer's copy of the row under a key, checked like a get checks it.
    // (A value kept in an overflow chain needs no care here: the tree
    // retires the chain of the value a message replaces or deletes.)
    // The read keeps where the row lies (at), so that the write of the
    // row's next record needs no second descent. A valid at on entry is
    // where an earlier read of the transaction found its row: rows read in
    // key order are mostly found in the same leaf.
    w.OpenBlock("static vtor_status_t vtor_" + t + "_read_stored_(vtor_txn_t *txn, " + pktype + " id, " + rowType +
                " *out, vtor_betree_cursor_t *at)");
    w.Line(pktype + " L_enc_pk = " + PkKeyEncMacro(table.PrimaryKey()->Type) + "(id);");
    w.Line("uint32_t L_len = 0U;");
    w.Line("vtor_status_t L_st;");
    if (packed) w.Line("uint8_t L_raw[sizeof(" + rowType + ")];");
    w.Line("memset(out, 0, sizeof(*out));");
    const std::string buf = packed ? "L_raw" : "out";
    w.Line("L_st = vtor_betree_relocate_(txn, " + root + ", " + replicasMacro + ", &L_enc_pk,");
    w.Line("    (uint32_t)sizeof(L_enc_pk), " + buf + ", (uint32_t)sizeof(" + (packed ? "L_raw" : "*out") +
           "), &L_len, at, VTOR_OWNER_TABLE_" + T + ");");
    {
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    const std::string bad =
        packed ? "L_len < VTOR_TABLE_" + T + "_MIN_PACKED_SIZE || !vtor_" + t + "_unpack_row_(L_raw, L_len, out) || out->" +
                     pk + " != id"
               : "L_len < offsetof(" + rowType + ", " + pk + ") + sizeof(" + pktype + ") || L_len > (uint32_t)sizeof(*out) || out->" +
                     pk + " != id";
    {
        auto i = w.If(bad);
        w.Line("vtor_corruption_report_(txn->db, VTOR_CORRUPTION_DATA_LOSS, (vtor_table_id_t)VTOR_TABLE_" + T +
               "_ID, txn->db->superblock.table_roots[" + s + "].replicas[0], 0U);");
        w.Line("return VTOR_ERR_NOT_FOUND;");
    }
    if (!packed) {
        auto i = w.If("L_len < (uint32_t)sizeof(*out)");
        w.Line("memset((uint8_t *)out + L_len, 0, sizeof(*out) - L_len);");
    }
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

void TableEmitter::EmitRowDerivedDeletes(CodeWriter& w, const TableDef& table, const std::string& t,
                                         const std::string& row, const std::string& pk, bool indexes,
                                         bool references, const std::string& kept) {
    if (indexes) EmitIndexDeletes(w, table, t, row, pk, "", kept);
    if (references) EmitFkReverseDeletes(w, table, t, row, pk, "", kept);
}

void TableEmitter::EmitRowDerivedInserts(CodeWriter& w, const TableDef& table, const std::string& t,
                                         const std::string& row, const std::string& pk, bool indexes,
                                         bool references, const std::string& kept, const std::string& cursors) {
    if (indexes) EmitIndexInserts(w, table, t, row, pk, "", kept, cursors);
    if (references) EmitFkReverseInserts(w, table, t, row, pk, "", kept);
}

void TableEmitter::EmitRowUniqueChecks(CodeWriter& w, const TableDef& table, const std::string&,
                                       const std::string& row, const std::string& pk, const std::string& stored,
                                       const std::string& cursors) {
    if (!cursors.empty()) {
        // A cursor that no probe sets sends its entry down the tree.
        size_t n = 0;
        for (const auto& index : table.Indexes) {
            if (index.IsUnique) {
                w.Line("vtor_betree_cursor_t " + cursors + std::to_string(n) + ";");
                w.Line(cursors + std::to_string(n) + ".valid = false;");
            }
            n++;
        }
    }
    EmitUniqueIndexChecks(w, table, row, pk, !stored.empty(), stored, "", cursors);
}

// ---- Write of a row under its key --------------------------------------------

namespace {

// Writes L_new under L_enc_pk where the read found the row (the tree
// retires a replaced overflow chain).
void EmitPrimaryWrite(CodeWriter& w, const TableDef& table, const std::string& t, size_t slot,
                      const std::string& replicasMacro) {
    const std::string root = "&db->superblock.table_roots[" + std::to_string(slot) + "]";
    const std::string owner = "VTOR_OWNER_TABLE_" + Upper(table.Name);
    if (table.HasVarBinary()) {
        w.Line("L_pack_len = vtor_" + t + "_pack_row_(&L_new, L_pack_buf);");
        w.Line("L_st = vtor_betree_apply_at_(txn, L_where, " + root + ", VTOR_MSG_INSERT, &L_enc_pk, (uint32_t)sizeof(L_enc_pk),");
        w.Line("    L_pack_buf, L_pack_len, " + root + ", " + replicasMacro + ", " + owner + ");");
    } else {
        w.Line("L_st = vtor_betree_apply_at_(txn, L_where, " + root + ", VTOR_MSG_INSERT, &L_enc_pk, (uint32_t)sizeof(L_enc_pk),");
        w.Line("    &L_new, (uint32_t)sizeof(L_new), " + root + ", " + replicasMacro + ", " + owner + ");");
    }
    {
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
}

void EmitWorkerLocals(CodeWriter& w, const TableDef& table, const std::string& rowType, const std::string& pktype,
                      const std::string& pk) {
    w.Line("vtor_db_t *db = txn->db;");
    w.Line(rowType + " L_new;");
    w.Line(rowType + " L_old;");
    w.Line("vtor_betree_cursor_t L_at;");
    w.Line("L_at.valid = false; /* the read below has no earlier one to start from */");
    w.Line("const vtor_betree_cursor_t *L_where = &L_at; /* where the row lies: a caller's place is used as it is */");
    w.Line(pktype + " L_enc_pk = " + TableEmitter::PkKeyEncMacro(table.PrimaryKey()->Type) + "(row->" + pk + ");");
    w.Line("vtor_status_t L_st;");
    if (table.HasVarBinary()) {
        w.Line("uint8_t L_pack_buf[sizeof(" + rowType + ")];");
        w.Line("uint32_t L_pack_len;");
    }
}

void EmitPublicWrite(CodeWriter& w, const std::string& t, const std::string& rowType, const std::string& op) {
    TableEmitter::EmitAutoTxnTrampoline(w, t, op, rowType);
    w.OpenBlock("vtor_status_t vtor_" + t + "_" + op + "(vtor_txn_t *txn, const " + rowType + " *row)");
    {
        auto i = w.If("txn == NULL || txn->db == NULL || row == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("vtor_table_txn_is_writer_(txn)");
        w.Line("return vtor_" + t + "_" + op + "_impl_(txn, row);");
    }
    TableEmitter::EmitAutoTxnCall(w, t, op, rowType, "row");
    w.CloseBlock();
    w.Blank();
}

// The start of an update or upsert worker: the row's checks, its copy in
// L_new and the stored row read into L_old (status in L_st). The update's
// worker (vtor_<t>_update_stored_) may be handed the stored row and where it
// lies, as a write query read them just before: then it reads nothing.
void EmitWorkerHead(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                    const std::string& pktype, const std::string& pk, const std::string& op) {
    const bool handed = op == "update";
    if (handed) {
        w.OpenBlock("static vtor_status_t vtor_" + t + "_update_stored_(vtor_txn_t *txn, const " + rowType +
                    " *row, const " + rowType + " *stored, const vtor_betree_cursor_t *at)");
    } else {
        w.OpenBlock("static vtor_status_t vtor_" + t + "_" + op + "_impl_(vtor_txn_t *txn, const " + rowType +
                    " *row)");
    }
    EmitWorkerLocals(w, table, rowType, pktype, pk);
    TableEmitter::EmitRangeChecks(w, table);
    TableEmitter::EmitFkLookups(w, table, t, true);
    TableEmitter::EmitZeroedRowCopy(w, table, "L_new", "row");
    if (handed) {
        {
            auto i = w.If("stored != NULL && at != NULL");
            w.Line("L_old = *stored;");
            w.Line("L_where = at;");
            w.Line("L_st = VTOR_OK;");
        }
        auto e = w.Else();
        w.Line("L_st = vtor_" + t + "_read_stored_(txn, row->" + pk + ", &L_old, &L_at);");
        return;
    }
    w.Line("L_st = vtor_" + t + "_read_stored_(txn, row->" + pk + ", &L_old, &L_at);");
}

// The update's worker as the public update runs it (reading the stored row
// itself), and the two functions through which a write query reads a row
// and hands it to the update: in the writer's transaction the read keeps
// where the row lies (and starts where the at it is given, if valid, found
// an earlier row of the transaction); elsewhere both are the public get and
// update.
void EmitUpdateEntries(CodeWriter& w, const std::string& t, const std::string& rowType, const std::string& pktype) {
    w.OpenBlock("static vtor_status_t vtor_" + t + "_update_impl_(vtor_txn_t *txn, const " + rowType + " *row)");
    w.Line("return vtor_" + t + "_update_stored_(txn, row, NULL, NULL);");
    w.CloseBlock();
    w.Blank();
    w.OpenBlock("vtor_status_t vtor_" + t + "_get_for_write_(vtor_txn_t *txn, " + pktype + " id, " + rowType +
                " *out, vtor_betree_cursor_t *at)");
    {
        auto i = w.If("txn == NULL || txn->db == NULL || out == NULL || at == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("!vtor_table_txn_is_writer_(txn)");
        w.Line("at->valid = false;");
        w.Line("return vtor_" + t + "_get(txn, id, out);");
    }
    w.Line("return vtor_" + t + "_read_stored_(txn, id, out, at);");
    w.CloseBlock();
    w.Blank();
    w.OpenBlock("vtor_status_t vtor_" + t + "_update_read_(vtor_txn_t *txn, const " + rowType + " *row, const " +
                rowType + " *stored, const vtor_betree_cursor_t *at)");
    {
        auto i = w.If("txn == NULL || txn->db == NULL || row == NULL || stored == NULL || at == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("!at->valid || !vtor_table_txn_is_writer_(txn)");
        w.Line("return vtor_" + t + "_update(txn, row);");
    }
    w.Line("return vtor_" + t + "_update_stored_(txn, row, stored, at);");
    w.CloseBlock();
    w.Blank();
}

// The end of an update or upsert worker: L_new written, its index and
// reverse-key entries added, and the public function.
void EmitWorkerTail(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                    const std::string& pktype, const std::string& pk, size_t slot, const std::string& replicasMacro, const std::string& op,
                    const std::string& cursors = "") {
    EmitPrimaryWrite(w, table, t, slot, replicasMacro);
    TableEmitter::EmitRowDerivedInserts(w, table, t, "L_new", pk, true, true, HasDerivedTrees(table) ? "L_kept" : "",
                                        cursors);
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
    if (op == "update") EmitUpdateEntries(w, t, rowType, pktype);
    EmitPublicWrite(w, t, rowType, op);
}

} // namespace

// ---- Update ---------------------------------------------------------------------

void TableEmitter::EmitUpdate(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                              const std::string& pktype, const std::string& pk, size_t slot,
                              const std::string& replicasMacro, const std::vector<TableDef>&) {
    // The key names the row; a row that is not there is not created.
    EmitWorkerHead(w, table, t, rowType, pktype, pk, "update");
    {
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    // A changed unique key's new entry goes where its probe found the key:
    // no second descent unless a write between changed that leaf.
    EmitRowUniqueChecks(w, table, t, "L_new", pk, "L_old", "L_uq_at_");
    // Entries the new values leave as they are stay untouched.
    EmitKeptEntryFlags(w, table, t, "L_old", "L_new", "L_kept");
    EmitRowDerivedDeletes(w, table, t, "L_old", pk, true, true, "L_kept");
    EmitWorkerTail(w, table, t, rowType, pktype, pk, slot, replicasMacro, "update", "L_uq_at_");
}

// ---- Upsert ---------------------------------------------------------------------

void TableEmitter::EmitUpsert(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                              const std::string& pktype, const std::string& pk, size_t slot,
                              const std::string& replicasMacro, const std::vector<TableDef>&) {
    const bool derived = HasDerivedTrees(table);
    // Only an absent key makes the upsert an insert: any other failure to
    // read the stored row is returned, since writing over a row whose
    // entries cannot be found would leave them behind. A stored row that
    // does not decode is reported and replaced.
    EmitWorkerHead(w, table, t, rowType, pktype, pk, "upsert");
    {
        auto i = w.If("L_st != VTOR_OK && L_st != VTOR_ERR_NOT_FOUND");
        w.Line("return L_st;");
    }
    if (derived) {
        // Entries the new values leave as they are stay untouched (none are
        // kept when the row is new).
        EmitKeptEntryFlags(w, table, t, "L_old", "L_new", "L_kept", "L_st == VTOR_OK");
        {
            auto i = w.If("L_st == VTOR_OK");
            EmitRowUniqueChecks(w, table, t, "L_new", pk, "L_old");
            EmitRowDerivedDeletes(w, table, t, "L_old", pk, true, true, "L_kept");
        }
        {
            auto e = w.Else();
            EmitRowUniqueChecks(w, table, t, "L_new", pk, "");
        }
    } else {
        w.Line("(void)L_old;");
    }
    EmitWorkerTail(w, table, t, rowType, pktype, pk, slot, replicasMacro, "upsert");
}

} // namespace vantorel
