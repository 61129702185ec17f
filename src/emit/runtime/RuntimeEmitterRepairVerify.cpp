// The index verification unit of the repair pass: every unique index is
// scanned and each entry checked against the row it names. The head and tail
// of the function are fixed text (repair/index_verify.c); one case per unique
// index is written here.
#include <string>
#include <vector>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"

namespace vantorel {

namespace {

using TovelTypeExtensions::ToCTypeName;

// Names of the generated locals. Fixed ones start with "L_", those of a key
// column with "K_" and end in "_Null" / "_Len" for its flags: column C names
// are lower case, so none of them can be a column's name or another local's.
std::string KeyLocal(const ColumnDef& c) { return "K_" + CNameHelper::CName(c.Name); }

// A key column whose row value and scanned value compare with != .
bool PlainlyComparable(const ColumnDef& c) {
    return c.NotNull && c.ArrayLength == 0 && c.Type != TovelType::Char && c.Type != TovelType::VarBinary;
}

// "The row holds another value": a NaN stored in a NOT NULL floating column
// comes back from the index as NaN too, and must not condemn the index.
std::string Differs(const ColumnDef& c) {
    const std::string row = "L_row." + CNameHelper::CName(c.Name);
    const std::string key = KeyLocal(c);
    if (c.Type == TovelType::Float || c.Type == TovelType::Double)
        return "(" + row + " != " + key + " && (" + row + " == " + row + " || " + key + " == " + key + "))";
    return row + " != " + key;
}

class CaseText {
public:
    void Line(int depth, const std::string& text) {
        if (!Text.empty()) Text += std::string(static_cast<size_t>(depth) * 4, ' ');
        Text += text + "\n";
    }
    std::string Text;
};

// "if (cond) { flag = true; break; }", the way every check leaves the loop.
void SetAndBreakIf(CaseText& out, int depth, const std::string& cond, const std::string& flag) {
    out.Line(depth, "if (" + cond + ")");
    out.Line(depth, "{");
    out.Line(depth + 1, flag + " = true;");
    out.Line(depth + 1, "break;");
    out.Line(depth, "}");
}

void WriteCase(CaseText& out, size_t label, const TableDef& table, const IndexDef& index) {
    const std::string t = CNameHelper::CName(table.Name);
    const std::string f = IndexEmitter::IndexFileName(table, index);
    const std::string pkType = ToCTypeName(table.PrimaryKey()->Type);
    const std::string slot = "VTOR_IDX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
    const std::vector<const ColumnDef*> cols = IndexEmitter::ResolveKeyColumns(table, index);

    out.Line(1, "case " + std::to_string(label) + "U:");
    out.Line(1, "{");
    out.Line(2, "// (" + table.Name + ", " + index.Name + ")");
    out.Line(2, f + "_iter_t L_it;");
    out.Line(2, "uint32_t L_n;");
    out.Line(2, "L_root_off = (uint16_t)(offsetof(vtor_superblock_t, index_roots) + (size_t)" + slot +
                    " * sizeof(vtor_block_ref_t));");
    out.Line(2, "L_st = " + f + "_scan_open(&L_txn, &L_it);");
    SetAndBreakIf(out, 2, "L_st != VTOR_OK", "L_pair_done");
    out.Line(2, "if (L_prev_kl > 0U)");
    out.Line(2, "{");
    out.Line(3, "memcpy(L_it._raw._last_key, L_prev_key, L_prev_kl);");
    out.Line(3, "L_it._raw._last_kl = (uint16_t)L_prev_kl;");
    out.Line(3, "L_it._raw._has_last = 1U;");
    out.Line(2, "}");
    out.Line(2, "for (L_n = 0U; L_n < VTOR_RECOVER_BLOCK_GROUPS_PER_CALL; L_n++)");
    out.Line(2, "{");

    std::string args;
    for (const ColumnDef* c : cols) {
        const std::string k = KeyLocal(*c);
        const std::string n = std::to_string(c->ArrayLength) + "U";
        if (c->Type == TovelType::VarBinary) {
            out.Line(3, "uint8_t " + k + "[" + n + "];");
            out.Line(3, "uint64_t " + k + "_Len = 0U;");
            args += ", " + k + ", &" + k + "_Len";
        } else if (c->ArrayLength > 0) {
            out.Line(3, ToCTypeName(c->Type) + " " + k + "[" + n + "];");
            args += ", " + k;
        } else {
            out.Line(3, ToCTypeName(c->Type) + " " + k + " = 0;");
            args += ", &" + k;
        }
        if (!c->NotNull) {
            out.Line(3, "bool " + k + "_Null = false;");
            args += ", &" + k + "_Null";
        }
    }
    out.Line(3, pkType + " L_pk = (" + pkType + ")0;");
    out.Line(3, "vtor_" + t + "_row_t L_row;");
    out.Line(3, "L_st = " + f + "_scan_next(&L_txn, &L_it" + args + ", &L_pk);");
    SetAndBreakIf(out, 3, "L_st != VTOR_OK", "L_pair_done");
    SetAndBreakIf(out, 3, "!vtor_verify_key_after_(&L_it._raw, L_prev_key, L_prev_kl)", "L_problem");
    out.Line(3, "L_st = vtor_" + t + "_get(&L_txn, L_pk, &L_row);");
    SetAndBreakIf(out, 3, "L_st != VTOR_OK", "L_problem");
    bool comparable = !cols.empty();
    std::string differs;
    for (const ColumnDef* c : cols) {
        comparable = comparable && PlainlyComparable(*c);
        differs += (differs.empty() ? "" : " || ") + Differs(*c);
    }
    if (comparable) SetAndBreakIf(out, 3, differs, "L_problem");
    out.Line(3, "L_prev_kl = L_it._raw._last_kl;");
    out.Line(3, "memcpy(L_prev_key, L_it._raw._last_key, L_prev_kl);");
    out.Line(2, "}");
    out.Line(2, "break;");
    out.Line(1, "}");
}

} // namespace

void RuntimeEmitter::EmitIndexVerifyStep() {
    CaseText cases;
    size_t pairs = 0;
    for (const TableDef& table : Tables) {
        for (const IndexDef& index : table.Indexes) {
            if (!index.IsUnique) continue;
            WriteCase(cases, pairs, table, index);
            ++pairs;
        }
    }
    if (pairs == 0) {
        RuntimeTemplate::Write(Writer, "repair/index_verify_none.c");
        return;
    }
    // The hole's first line stands at its own indentation; the last line end
    // is the hole's.
    std::string text = cases.Text;
    text.pop_back();
    RuntimeTemplate::Write(Writer, "repair/index_verify.c",
                           {{"VERIFY_PAIRS", std::to_string(pairs) + "U"}, {"VERIFY_CASES", text}});
}

} // namespace vantorel
