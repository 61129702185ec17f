// Full-table scans, ascending and descending: typed wrappers over the raw
// tree scan that turn each stored entry back into a row and check it against
// its key before handing it out.
#include <stdexcept>
#include <string>

#include "core/emit/CNameHelper.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

// Suffix of the key codec macros for an integral primary-key type.
std::string KeyCodecSuffix(TovelType type) {
    switch (type) {
    case TovelType::UInt8: return "U8";
    case TovelType::Int8: return "I8";
    case TovelType::UInt16: return "U16";
    case TovelType::Int16: return "I16";
    case TovelType::UInt32: return "U32";
    case TovelType::Int32: return "I32";
    case TovelType::UInt64: return "U64";
    case TovelType::Int64: return "I64";
    default: break;
    }
    throw std::invalid_argument("primary key type is not integral");
}

void EmitScanOpen(CodeWriter& w, const std::string& t, const std::string& T, const std::string& slot,
                  const std::string& rawOpen, const std::string& name) {
    w.OpenBlock("vtor_status_t vtor_" + t + "_" + name + "(vtor_txn_t *txn, vtor_" + t + "_iter_t *iter)");
    {
        auto s = w.If("txn == NULL || iter == NULL || txn->db == NULL || txn->sb == NULL || "
                      "txn->db->init_magic != VTOR_INIT_MAGIC");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line("return " + rawOpen + "(txn, &txn->sb->table_roots[" + slot + "], VTOR_TABLE_" + T + "_REPLICAS,");
    w.Line("    (uint16_t)offsetof(vtor_superblock_t, table_roots) + " + slot +
           " * (uint16_t)sizeof(((vtor_superblock_t *)0)->table_roots[0]),");
    w.Line("    VTOR_OWNER_TABLE_" + T + ", &iter->_raw);");
    w.CloseBlock();
    w.Blank();
}

// A view's image; where the scan copied it into the step's own buffer,
// which ends with the step, the row decoded whole and a view without one.
void EmitViewOut(CodeWriter& w, const std::string& view) {
    w.Line(view + "->p = _vp;");
    w.Line(view + "->len = _val_len;");
    auto s = w.If("_vp == _val");
    w.Line("vtor_row_view_decode_(" + view + ", out_row, sizeof(*out_row));");
    w.Line(view + "->p = NULL;");
}

} // namespace

// The body of a scan's next step over a table (its argument checks first):
// the public scan_next and the queries' inline step share it.
void TableEmitter::EmitScanNextBody(CodeWriter& w, const TableDef& table, const std::string& t,
                                    const std::string& rowType, const std::string& pkType, const std::string& pk,
                                    const std::string& run, const std::string& view) {
    const std::string T = CNameHelper::UpperName(table.Name);
    const std::string dec = "VTOR_KEY_DEC_" + KeyCodecSuffix(table.PrimaryKey()->Type);
    const std::string report = "vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, (vtor_table_id_t)VTOR_TABLE_" +
                               T + "_ID, iter->_raw._root, 0U);";
    w.Line("vtor_db_t *db;");
    {
        // A run that lasts was begun by an earlier step of the same query
        // step, after these checks: the rows it hands out skip them.
        const std::string lasting = run.empty() ? "" : "(" + run + " == NULL || " + run + "->slot == NULL) && (";
        auto s = w.If(lasting + "txn == NULL || iter == NULL || out_row == NULL || txn->db == NULL || "
                      "txn->db->init_magic != VTOR_INIT_MAGIC" + (run.empty() ? "" : ")"));
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line("db = txn->db;");
    auto loop = w.For(";;");
    w.Line(pkType + " _key = 0;");
    w.Line("uint32_t _key_len = 0U;");
    w.Line("uint32_t _val_len = 0U;");
    w.Line("uint8_t _val[sizeof(" + rowType + ")];");
    w.Line("const uint8_t *_kp = NULL;");
    w.Line("const uint8_t *_vp = NULL;");
    w.Line("vtor_status_t _st;");
    w.Line(pkType + " _decoded_pk;");
    // The step points at the stored key and value (the value mostly in
    // the scan's batch), so the row is copied once, straight into out_row;
    // _val receives a value the batch does not hold.
    // txn and iter were checked above: the step checks no argument again.
    // With a run, the view comes from it while it lasts (run may be NULL).
    if (run.empty())
        w.Line("_st = vtor_raw_scan_next_view_in_(txn, &iter->_raw, &_kp, &_key_len, &_vp, _val,");
    else
        w.Line("_st = vtor_raw_scan_run_view_(txn, &iter->_raw, " + run + ", &_kp, &_key_len, &_vp, _val,");
    w.Line("    (uint32_t)sizeof(" + rowType + "), &_val_len);");
    {
        auto s = w.If("_st != VTOR_OK");
        w.Line("return _st;");
    }
    // A key of another width cannot belong to this table: the entry is
    // damaged, and its row must not be handed out under a guessed key.
    if (table.HasVarBinary()) {
        auto s = w.If("_key_len != (uint32_t)sizeof(_key) || _val_len < VTOR_TABLE_" + T +
                      "_MIN_PACKED_SIZE || !vtor_" + t + "_unpack_row_(_vp, _val_len, out_row)");
        w.Line(report);
        w.Line("continue;");
    } else {
        // The stored value is the row's memory image; a shorter one (written
        // before columns were added) leaves the rest 0, but it must hold the
        // key field, and a longer one is not a row of this table.
        {
            auto s = w.If("_key_len != (uint32_t)sizeof(_key) || _val_len > (uint32_t)sizeof(" + rowType +
                          ") || _val_len < (uint32_t)(offsetof(" + rowType + ", " + pk + ") + sizeof(" + pkType +
                          "))");
            w.Line(report);
            w.Line("continue;");
        }
        if (view.empty()) {
            auto s = w.If("_val_len == (uint32_t)sizeof(*out_row)");
            w.Line("memcpy(out_row, _vp, sizeof(*out_row));");
        }
        if (view.empty()) {
            auto s = w.Else();
            w.Line("memset(out_row, 0, sizeof(*out_row));");
            w.Line("memcpy(out_row, _vp, _val_len);");
        }
    }
    w.Line("memcpy(&_key, _kp, sizeof(_key));");
    w.Line("_decoded_pk = (" + pkType + ")" + dec + "(_key);");
    std::string stored = "out_row->" + pk;
    if (!view.empty()) {
        stored = "_stored_pk";
        w.Line(pkType + " _stored_pk;");
        w.Line("memcpy(&_stored_pk, _vp + offsetof(" + rowType + ", " + pk + "), sizeof(_stored_pk));");
    }
    {
        auto s = w.If(stored + " != _decoded_pk");
        w.Line(report);
        w.Line("continue;");
    }
    if (!view.empty()) EmitViewOut(w, view);
    w.Line("return VTOR_OK;");
}

void TableEmitter::EmitScan(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                            const std::string& pkType, const std::string& pk, size_t slot) {
    const std::string T = CNameHelper::UpperName(table.Name);
    const std::string slotText = std::to_string(slot);

    EmitScanOpen(w, t, T, slotText, "vtor_raw_scan_open", "scan_open");
    EmitScanOpen(w, t, T, slotText, "vtor_raw_scan_open_desc", "scan_desc_open");

    w.OpenBlock("vtor_status_t vtor_" + t + "_scan_next(vtor_txn_t *txn, vtor_" + t + "_iter_t *iter, " + rowType +
                " *out_row)");
    EmitScanNextBody(w, table, t, rowType, pkType, pk);
    w.CloseBlock();
    w.Blank();
}

bool TableEmitter::HasScanStep(const TableDef& table) { return table.PrimaryKey() != nullptr && !table.HasVarBinary(); }

// The queries' step of a full scan: the table's scan_next, inline in the
// query's loop outside compact code, so that the row is read into the
// query's own local (the compiler then copies only the members the query
// reads) and the checks the query has already made fold away. A table whose
// rows are packed is unpacked by its own function: the query calls
// scan_next. Its view step, of the same body, hands out the stored row
// instead: a filtering query decodes only the rows its WHERE keeps.
std::string TableEmitter::EmitScanStep(const TableDef& table) {
    if (!HasScanStep(table)) return "";
    const ColumnDef* pkCol = table.PrimaryKey();
    const std::string t = CNameHelper::CName(table.Name);
    const std::string rowType = "vtor_" + t + "_row_t";
    const std::string pkType = TovelTypeExtensions::ToCTypeName(pkCol->Type);
    const std::string pk = CNameHelper::CName(pkCol->Name);
    CodeWriter w;
    // view: the step's view pointer; empty: the step that decodes the row.
    const auto step = [&](const std::string& name, const std::string& out, const std::string& view) {
        w.Line("#if !VTOR_COMPACT_CODE && (defined(__GNUC__) || defined(__clang__))");
        w.Line("__attribute__((always_inline))");
        w.Line("#endif");
        w.OpenBlock("static VTOR_UNUSED inline vtor_status_t vtor_" + t + name + "(vtor_txn_t *txn, vtor_" + t +
                    "_iter_t *iter, vtor_raw_leaf_run_t *run, " + out + ")");
        w.Line("#if VTOR_COMPACT_CODE");
        w.Line("(void)run;");
        if (!view.empty()) {
            w.Line(view + "->p = NULL;");
            w.Line(view + "->len = 0U;");
        }
        w.Line("return vtor_" + t + "_scan_next(txn, iter, out_row);");
        w.Line("#else");
        EmitScanNextBody(w, table, t, rowType, pkType, pk, "run", view);
        w.Line("#endif");
        w.CloseBlock();
        w.Blank();
    };
    step("_scan_step_", rowType + " *out_row", "");
    step("_scan_view_step_", "vtor_row_view_t *view, " + rowType + " *out_row", "view");
    return w.ToString();
}

} // namespace vantorel
