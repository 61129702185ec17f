/*
 * Turns the schema's tables into the C text of the public types header. EmitTypesHeader writes the
 * fixed status template first and then one row structure per table; EmitTableRowType lays out the
 * fields, for which ColumnFieldDecl gives the plain declarations, and adds macros that read, set
 * and clear NULL bits. All output goes through one CodeWriter, so call order is text order.
 */
#include "emit/runtime/HeaderEmitter.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

namespace {

// A primary key column never takes a NULL bit, even when it is not marked NOT NULL.
bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

} // namespace

std::string HeaderEmitter::ColumnFieldDecl(const ColumnDef& column) {
    std::string name = CNameHelper::CName(column.Name);
    if (column.Type == TovelType::Char) return "char " + name + "[" + std::to_string(column.ArrayLength) + "]";
    std::string type = TovelTypeExtensions::ToCTypeName(column.Type);
    if (column.ArrayLength <= 0) return type + " " + name;
    return type + " " + name + "[" + std::to_string(column.ArrayLength) + "]";
}

void HeaderEmitter::EmitTableRowType(CodeWriter& w, const TableDef& table) {
    const std::string t = CNameHelper::CName(table.Name);
    std::vector<const ColumnDef*> nullable;
    for (const auto& c : table.Columns)
        if (IsNullable(c)) nullable.push_back(&c);
    // Rounds up to whole bytes: 9 nullable columns give (9 + 7) / 8 = 2 bytes, and none give 0,
    // which drops the array from the struct.
    const size_t nullBytes = (nullable.size() + 7) / 8;

    w.Line("/* Row of table " + table.Name + (nullBytes > 0 ? "; a set bit in _null_bits marks a NULL column." : ".") +
           " */");
    w.Line("typedef struct {");
    w.Indent();
    if (nullBytes > 0) w.Line("uint8_t _null_bits[" + std::to_string(nullBytes) + "];");
    for (const auto& c : table.Columns) {
        // A VarBinary column becomes two fields, the length in use and a buffer of its full
        // capacity, so the row keeps a fixed size.
        if (c.Type == TovelType::VarBinary) {
            std::string name = CNameHelper::CName(c.Name);
            w.Line("uint64_t " + name + "_len;");
            w.Line("uint8_t  " + name + "[" + std::to_string(c.ArrayLength) + "];");
        } else {
            w.Line(ColumnFieldDecl(c) + ";");
        }
    }
    w.Dedent();
    w.Line("} vtor_" + t + "_row_t;");
    w.Blank();

    if (nullable.empty()) return;
    // Bits are numbered over the nullable columns only, in column order: the tenth one (k = 9)
    // sits in byte 1, bit 1.
    for (size_t k = 0; k < nullable.size(); ++k) {
        const std::string c = CNameHelper::CName(nullable[k]->Name);
        const std::string byte = std::to_string(k / 8);
        const std::string bit = std::to_string(k % 8);
        const std::string slot = "(r)->_null_bits[" + byte + "]";
        w.Line("#define vtor_" + t + "_is_null_" + c + "(r) ((" + slot + " >> " + bit + ") & 1U)");
        w.Line("#define vtor_" + t + "_set_null_" + c + "(r) (" + slot + " |=  (1U << " + bit + "))");
        // The cast keeps -Wconversion quiet: ~ of an unsigned int is wider than a byte.
        w.Line("#define vtor_" + t + "_clear_null_" + c + "(r) (" + slot + " &= (uint8_t)~(1U << " + bit + "))");
    }
    w.Blank();
}

std::string HeaderEmitter::EmitTypesHeader(const std::vector<TableDef>& tables) {
    CodeWriter w;
    RuntimeTemplate::Write(w, "runtime/status.h");
    for (const auto& table : tables) EmitTableRowType(w, table);
    return w.ToString();
}

} // namespace vantorel
