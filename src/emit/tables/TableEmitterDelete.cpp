// Delete of one table's rows with the ON DELETE actions of every column that
// references the table, the one-call delete and the repair's delete by
// stored key. Generated locals carry the prefix L_, which no column's C name
// can have (C names are lower case).
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

std::string Upper(const std::string& name) { return Utf8::ToUpper(name); }

bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

int KeySize(const TableDef& table) { return TovelTypeExtensions::ByteSize(table.PrimaryKey()->Type); }

std::string KeyCodec(const TableDef& table) { return IndexEmitter::CodecName(table.PrimaryKey()->Type); }

struct Referrer {
    const TableDef* Table;
    const ColumnDef* Column;
};

// Every column of every table (the parent itself included) that references
// `parent`, in table and column order.
std::vector<Referrer> ReferencingColumns(const TableDef& parent, const std::vector<TableDef>& tables) {
    std::vector<Referrer> out;
    for (const auto& ct : tables) {
        if (!ct.PrimaryKey()) continue;
        for (const auto& c : ct.Columns)
            if (c.ForeignKey && Utf8::EqualsIgnoreCase(c.ForeignKey->RefTable, parent.Name)) out.push_back({&ct, &c});
    }
    return out;
}

std::string FkSlot(const TableDef& table, const ColumnDef& column) {
    return "VTOR_FK_" + Upper(table.Name) + "_" + Upper(column.Name);
}

std::string FkOwner(const TableDef& table, const ColumnDef& column) {
    return "VTOR_OWNER_FK_" + Upper(table.Name) + "_" + Upper(column.Name);
}

} // namespace

// ---- ON DELETE actions --------------------------------------------------------

void TableEmitter::EmitFkCascade(CodeWriter& w, const TableDef& parent, const std::string&,
                                 const std::vector<TableDef>& tables, bool restrictOnly) {
    const int f = KeySize(parent);
    for (const Referrer& r : ReferencingColumns(parent, tables)) {
        const TableDef& ct = *r.Table;
        const ColumnDef& c = *r.Column;
        const bool isRestrict =
            c.ForeignKey->OnDelete != OnDeleteAction::Cascade && c.ForeignKey->OnDelete != OnDeleteAction::SetNull;
        if (isRestrict != restrictOnly) continue;
        const std::string cts = CNameHelper::CName(ct.Name);
        const std::string cn = CNameHelper::CName(c.Name);
        const std::string slot = FkSlot(ct, c);
        const std::string owner = FkOwner(ct, c);
        const std::string ctype = TovelTypeExtensions::ToCTypeName(ct.PrimaryKey()->Type);
        const int cp = KeySize(ct);
        const std::string cpl = std::to_string(cp) + "U";
        const char* what = c.ForeignKey->OnDelete == OnDeleteAction::Cascade   ? "CASCADE"
                           : c.ForeignKey->OnDelete == OnDeleteAction::SetNull ? "SET NULL"
                                                                               : "RESTRICT";
        w.Line("/* ON DELETE " + std::string(what) + " of " + ct.Name + "." + c.Name + " */");
        w.OpenBlock();
        w.Line("uint8_t L_keys[VTOR_FK_BATCH_ * " + cpl + "];");
        w.Line("uint8_t L_last[" + cpl + "] = {0U};");
        w.Line("bool L_has_last = false;");
        w.Line("uint32_t L_n;");
        w.Line("uint32_t L_i;");
        {
            // Each pass acts on every child it took: the child is deleted or
            // updated (which removes its entry) or, no longer referencing the
            // parent, has its stale entry removed. A pass that takes nothing
            // ends the action.
            auto loop = w.For(";;");
            w.Line("L_st = vtor_fk_children_(txn, " + slot + ", " + owner + ", L_parent_key, " + std::to_string(f) +
                   "U, VTOR_TABLE_" + Upper(ct.Name) + "_ID,");
            w.Line("    " + cpl + ", L_chain, L_keys, L_last, &L_has_last, &L_n);");
            {
                auto i = w.If("L_st != VTOR_OK");
                w.Line("return L_st;");
            }
            {
                auto i = w.If("L_n == 0U");
                w.Line("break;");
            }
            auto each = w.For("L_i = 0U; L_i < L_n; L_i++");
            w.Line(ctype + " L_child = vtor_ikey_get_" + KeyCodec(ct) + "_(L_keys + L_i * " + cpl + ");");
            w.Line("vtor_" + cts + "_row_t L_crow;");
            w.Line("L_st = vtor_" + cts + "_get(txn, L_child, &L_crow);");
            std::string live = "L_st == VTOR_OK && ";
            if (IsNullable(c)) live += "!vtor_" + cts + "_is_null_" + cn + "(&L_crow) && ";
            live += "L_crow." + cn + " == id";
            {
                auto i = w.If(live);
                switch (c.ForeignKey->OnDelete) {
                case OnDeleteAction::Cascade:
                    w.Line("L_st = vtor_" + cts + "_delete_in_(txn, L_child, L_chain);");
                    break;
                case OnDeleteAction::SetNull:
                    w.Line("L_crow." + cn + " = 0;");
                    w.Line("vtor_" + cts + "_set_null_" + cn + "(&L_crow);");
                    w.Line("L_st = vtor_" + cts + "_update(txn, &L_crow);");
                    break;
                default:
                    w.Line("return VTOR_ERR_PARAM;");
                    break;
                }
            }
            {
                // Gone, or referencing another row: the entry is stale.
                auto i = w.ElseIf("L_st == VTOR_OK || L_st == VTOR_ERR_NOT_FOUND");
                w.Line("L_st = vtor_fk_scrub_(txn, " + slot + ", " + owner + ", L_parent_key, " + std::to_string(f) +
                       "U, L_keys + L_i * " + cpl + ", " + cpl + ");");
            }
            {
                auto i = w.If("L_st != VTOR_OK");
                w.Line("return L_st;");
            }
        }
        w.CloseBlock();
    }
}

// ---- Delete -------------------------------------------------------------------------

void TableEmitter::EmitDelete(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                              const std::string& pktype, const std::string& pk, size_t slot,
                              const std::string& replicasMacro, const std::vector<TableDef>& tables) {
    const std::string T = Upper(table.Name);
    const std::string root = "&db->superblock.table_roots[" + std::to_string(slot) + "]";
    const std::string owner = "VTOR_OWNER_TABLE_" + T;
    const bool referenced = !ReferencingColumns(table, tables).empty();
    const std::string p = std::to_string(KeySize(table)) + "U";

    const auto referrers = ReferencingColumns(table, tables);
    bool restricts = false;
    bool actions = false;
    for (const Referrer& r : referrers) {
        const auto od = r.Column->ForeignKey->OnDelete;
        (od == OnDeleteAction::Cascade || od == OnDeleteAction::SetNull ? actions : restricts) = true;
    }
    const std::string fnArgs = "(vtor_txn_t *txn, " + pktype + " id, const uint8_t *L_parent_key, const struct vtor_del_frame_ *L_chain)";
    const std::string callArgs = "(txn, id, L_parent_key, L_chain)";
    if (restricts) {
        // Rows that still reference this one through a RESTRICT column.
        w.OpenBlock("static vtor_status_t vtor_" + t + "_delete_restrict_" + fnArgs);
        w.Line("vtor_status_t L_st;");
        EmitFkCascade(w, table, t, tables, true);
        w.Line("return VTOR_OK;");
        w.CloseBlock();
        w.Blank();
    }
    if (actions) {
        // Rows that reference this one through CASCADE or SET NULL columns.
        w.OpenBlock("static vtor_status_t vtor_" + t + "_delete_actions_" + fnArgs);
        w.Line("vtor_status_t L_st;");
        EmitFkCascade(w, table, t, tables, false);
        w.Line("return VTOR_OK;");
        w.CloseBlock();
        w.Blank();
    }

    // The body. The RESTRICT checks come before anything changes, so their
    // refusal leaves the transaction as it was. The row's index entries go
    // before the actions, as if the row were gone already (a child set to
    // NULL may take the key it held in a unique index), and come back when
    // an action fails, so the row and its entries always agree. The actions
    // never touch a row whose delete is in progress, so the row read first
    // is the row removed. A caller that has just read the row in this
    // transaction hands it over with where it lies (L_stored, L_stored_at),
    // and the body does not read it again.
    w.OpenBlock("static vtor_status_t vtor_" + t + "_delete_body_(vtor_txn_t *txn, " + pktype +
                " id, const uint8_t *L_parent_key, const struct vtor_del_frame_ *L_chain, const " + rowType +
                " *L_stored, const vtor_betree_cursor_t *L_stored_at)");
    w.Line("vtor_db_t *db = txn->db;");
    w.Line(rowType + " L_row;");
    w.Line("vtor_betree_cursor_t L_at;");
    w.Line("L_at.valid = false; /* the read below has no earlier one to start from */");
    w.Line("const vtor_betree_cursor_t *L_where = &L_at; /* where the row lies: a caller's place is used as it is */");
    w.Line(pktype + " L_enc_pk = " + PkKeyEncMacro(table.PrimaryKey()->Type) + "(id);");
    w.Line("vtor_status_t L_st;");
    if (!referenced) {
        w.Line("(void)L_parent_key;");
        w.Line("(void)L_chain;");
    }
    {
        auto i = w.If("L_stored != NULL && L_stored_at != NULL");
        w.Line("L_row = *L_stored;");
        w.Line("L_where = L_stored_at;");
    }
    {
        auto e = w.Else();
        w.Line("L_st = vtor_" + t + "_read_stored_(txn, id, &L_row, &L_at);");
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    if (restricts) {
        w.Line("L_st = vtor_" + t + "_delete_restrict_" + callArgs + ";");
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    EmitRowDerivedDeletes(w, table, t, "L_row", pk, true, false);
    if (actions) {
        w.Line("L_st = vtor_" + t + "_delete_actions_" + callArgs + ";");
        auto i = w.If("L_st != VTOR_OK");
        EmitRowDerivedInserts(w, table, t, "L_row", pk, true, false);
        w.Line("return L_st;");
    }
    EmitRowDerivedDeletes(w, table, t, "L_row", pk, false, true);
    // Where the read found the row, unless the actions changed the tree
    // there; the tree retires the value's overflow chain, if it has one.
    w.Line("return vtor_betree_apply_at_(txn, L_where, " + root + ", VTOR_MSG_DELETE,");
    w.Line("    &L_enc_pk, (uint32_t)sizeof(L_enc_pk), NULL, 0U, " + root + ", " + replicasMacro + ", " + owner + ");");
    w.CloseBlock();
    w.Blank();

    // A delete at its place in a chain of deletes (NULL: the application's
    // own), of the row handed over or else read. It may use the blocks held
    // in reserve, so that a full store can still be emptied; the flag is
    // back at its value on every exit.
    w.OpenBlock("static vtor_status_t vtor_" + t + "_delete_from_(vtor_txn_t *txn, " + pktype +
                " id, const struct vtor_del_frame_ *up, const " + rowType +
                " *stored, const vtor_betree_cursor_t *at)");
    w.Line("vtor_db_t *db = txn->db;");
    w.Line("struct vtor_del_frame_ L_frame;");
    w.Line("uint8_t L_key[" + p + "];");
    w.Line("bool L_prev_reserve;");
    w.Line("vtor_status_t L_st;");
    w.Line("vtor_ikey_put_" + KeyCodec(table) + "_(L_key, id);");
    {
        auto i = w.If("!vtor_del_frame_enter_(&L_frame, up, VTOR_TABLE_" + T + "_ID, L_key, " + p + ")");
        w.Line("return VTOR_ERR_CONSTRAINT;");
    }
    w.Line("L_prev_reserve = db->using_reserve;");
    w.Line("db->using_reserve = true;");
    w.Line("L_st = vtor_" + t + "_delete_body_(txn, id, L_key, &L_frame, stored, at);");
    w.Line("db->using_reserve = L_prev_reserve;");
    w.Line("return L_st;");
    w.CloseBlock();
    w.Blank();

    w.OpenBlock("vtor_status_t vtor_" + t + "_delete_in_(vtor_txn_t *txn, " + pktype +
                " id, const struct vtor_del_frame_ *up)");
    w.Line("return vtor_" + t + "_delete_from_(txn, id, up, NULL, NULL);");
    w.CloseBlock();
    w.Blank();

    // The delete of a row a write query has just read with
    // vtor_<t>_get_for_write_: in the writer's transaction the row is not
    // read again; elsewhere it is the public delete.
    w.OpenBlock("vtor_status_t vtor_" + t + "_delete_read_(vtor_txn_t *txn, const " + rowType +
                " *stored, const vtor_betree_cursor_t *at)");
    {
        auto i = w.If("txn == NULL || txn->db == NULL || stored == NULL || at == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("!at->valid || !vtor_table_txn_is_writer_(txn)");
        w.Line("return vtor_" + t + "_delete(txn, stored->" + pk + ");");
    }
    w.Line("return vtor_" + t + "_delete_from_(txn, stored->" + pk + ", NULL, stored, at);");
    w.CloseBlock();
    w.Blank();

    const std::string ctxType = "vtor_" + t + "_delete_atx_t_";
    w.Line("typedef struct { " + pktype + " id; vtor_status_t result; } " + ctxType + ";");
    w.Blank();
    w.OpenBlock("static vtor_status_t vtor_" + t + "_delete_atx_(vtor_txn_t *txn, void *ctx)");
    w.Line(ctxType + " *ac = (" + ctxType + " *)ctx;");
    w.Line("ac->result = vtor_" + t + "_delete_in_(txn, ac->id, NULL);");
    w.Line("return ac->result;");
    w.CloseBlock();
    w.Blank();

    w.OpenBlock("vtor_status_t vtor_" + t + "_delete(vtor_txn_t *txn, " + pktype + " id)");
    {
        auto i = w.If("txn == NULL || txn->db == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("vtor_table_txn_is_writer_(txn)");
        w.Line("return vtor_" + t + "_delete_in_(txn, id, NULL);");
    }
    w.OpenBlock();
    {
        w.Line(ctxType + " L_atx;");
        w.Line("vtor_status_t L_txr;");
        w.Line("L_atx.id = id;");
        w.Line("L_atx.result = VTOR_OK;");
        w.Line("L_txr = vtor_transaction_write(txn->db, vtor_" + t + "_delete_atx_, &L_atx);");
        {
            auto i = w.If("L_txr == VTOR_OK");
            w.Line("return L_atx.result;");
        }
        w.Line("return L_txr;");
    }
    w.CloseBlock();
    w.CloseBlock();
    w.Blank();
}

// ---- One-call delete and the repair's delete by key ----------------------------------

void TableEmitter::EmitDeleteAutoWrapper(CodeWriter& w, const TableDef& table, const std::string& t,
                                         const std::string& pktype, size_t slot, const std::string& replicasMacro) {
    const std::string T = Upper(table.Name);
    EmitOneCallWrapper(w, t, "delete", {{pktype + " id", "id", false}}, true);

    // The repair condemns a row it cannot read: the entry goes by its stored
    // key whatever its value holds, and the table's index and reverse-key
    // trees, whose entries for it cannot be named without the row, are
    // rebuilt from the table. No ON DELETE action runs: repair removes
    // damage, it does not delete what other rows hold.
    const std::string root = "&txn->db->superblock.table_roots[" + std::to_string(slot) + "]";
    const std::string owner = "VTOR_OWNER_TABLE_" + T;
    const std::string rctx = "vtor_" + t + "_repair_ctx_t";
    w.Line("typedef struct { " + pktype + " enc_pk; } " + rctx + ";");
    w.Blank();
    w.OpenBlock("static vtor_status_t vtor_" + t + "_repair_delete_cb_(vtor_txn_t *txn, void *user_ctx)");
    w.Line("const " + rctx + " *ctx = (const " + rctx + " *)user_ctx;");
    w.Line("vtor_status_t L_st;");
    // Whether the row is there, and, for a row the repair queued, still as
    // the repair found it: checked in this transaction, its value not read.
    w.Line("L_st = vtor_repair_delete_still_due_(txn, (vtor_table_id_t)VTOR_TABLE_" + T +
           "_ID, (const uint8_t *)&ctx->enc_pk,");
    w.Line("    (uint8_t)sizeof(ctx->enc_pk));");
    {
        auto i = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    // The tree retires the value's overflow chain; one that cannot be
    // walked keeps its blocks until the in-use map is next rebuilt from the
    // trees, which no longer name them.
    w.Line("return vtor_betree_insert_msg(txn, " + root + ", VTOR_MSG_DELETE,");
    w.Line("    &ctx->enc_pk, (uint32_t)sizeof(ctx->enc_pk), NULL, 0U, " + root + ", " + replicasMacro + ", " + owner +
           ");");
    w.CloseBlock();
    w.Blank();

    w.OpenBlock("vtor_status_t vtor_" + t + "_repair_delete_by_key_(vtor_db_t *db, const uint8_t *key, uint8_t klen)");
    w.Line(rctx + " ctx;");
    w.Line("vtor_status_t L_st;");
    {
        auto i = w.If("db == NULL || key == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto i = w.If("klen != (uint8_t)sizeof(" + pktype + ")");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line("memcpy(&ctx.enc_pk, key, sizeof(ctx.enc_pk));");
    w.Line("L_st = vtor_transaction_write(db, vtor_" + t + "_repair_delete_cb_, &ctx);");
    bool derived = false;
    for (const auto& c : table.Columns) derived = derived || c.ForeignKey.has_value();
    derived = derived || !table.Indexes.empty();
    if (derived) {
        auto i = w.If("L_st == VTOR_OK");
        for (const auto& index : table.Indexes)
            w.Line("vtor_enqueue_derived_rebuild_(db, " +
                   IndexEmitter::IndexRootOffsetExpr("VTOR_IDX_" + T + "_" + Upper(index.Name)) + ");");
        for (const auto& c : table.Columns)
            if (c.ForeignKey) w.Line("vtor_enqueue_derived_rebuild_(db, vtor_fk_root_offset_(" + FkSlot(table, c) + "));");
    }
    w.Line("return L_st;");
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
