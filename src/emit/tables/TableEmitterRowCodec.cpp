// The packed row form of tables with variable-length binary columns: the
// packer and unpacker written per table, one group of lines per column.
#include <cstdint>
#include <string>
#include <vector>

#include "core/emit/CNameHelper.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

// A primary key column counts as not nullable even when its NotNull flag is unset, so it adds no
// bit to the bitmap.
bool IsNullableColumn(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

// Bytes of the null bitmap: one bit per nullable column, whole bytes.
int64_t NullBitmapBytes(const TableDef& table) {
    int64_t nullable = 0;
    for (const auto& c : table.Columns)
        if (IsNullableColumn(c)) ++nullable;
    // Rounds up: 8 nullable columns give 1 byte, 9 give 2. With none the result is 0, and both
    // emitters then leave the bitmap out.
    return (nullable + 7) / 8;
}

std::string U(int64_t v) { return std::to_string(v) + "U"; }

} // namespace

// The stored form carries no column names or tags: the order of table.Columns alone tells where a
// field lies. EmitUnpackFunction must walk the same columns with the same widths, so a change to
// one needs the matching change in the other.
void TableEmitter::EmitPackFunction(CodeWriter& w, const TableDef& table, const std::string& t,
                                    const std::string& rowType) {
    const int64_t n = NullBitmapBytes(table);
    w.Line("/* Packs a row into its stored form: fields back to back, each variable-length");
    w.Line(" * value as its length and its bytes in use. buf holds sizeof(" + rowType + ") bytes. */");
    w.OpenBlock("static uint32_t vtor_" + t + "_pack_row_(const " + rowType + " *row, uint8_t *buf)");
    w.Line("uint32_t _pos = 0U;");
    if (n > 0) {
        w.Line("memcpy(buf, row->_null_bits, " + U(n) + ");");
        w.Line("_pos = " + U(n) + ";");
    }
    for (const auto& col : table.Columns) {
        const std::string c = CNameHelper::CName(col.Name);
        if (col.Type != TovelType::VarBinary) {
            // A nullable column is written at full width even when it is null; only its bit in the
            // bitmap tells.
            w.Line("memcpy(buf + _pos, &row->" + c + ", sizeof(row->" + c + "));");
            w.Line("_pos += (uint32_t)sizeof(row->" + c + ");");
            continue;
        }
        const std::string len = U(col.ArrayLength);
        const std::string packLen = "_" + c + "_pack_len";
        w.OpenBlock();
        // The length is capped before it is stored: with ArrayLength 16 and a _len of 20, both the
        // stored length and the copy are 16, so the copy stays inside the field and the unpacker
        // accepts the length.
        w.Line("uint64_t " + packLen + " = row->" + c + "_len < " + len + " ? row->" + c + "_len : " + len + ";");
        w.Line("memcpy(buf + _pos, &" + packLen + ", 8U);");
        w.Line("_pos += 8U;");
        w.Line("memcpy(buf + _pos, row->" + c + ", (size_t)" + packLen + ");");
        w.Line("_pos += (uint32_t)" + packLen + ";");
        w.CloseBlock();
    }
    w.Line("return _pos;");
    w.CloseBlock();
    w.Blank();
}

void TableEmitter::EmitUnpackFunction(CodeWriter& w, const TableDef& table, const std::string& t,
                                      const std::string& rowType) {
    const int64_t n = NullBitmapBytes(table);
    // Every read is checked against what is left of the value first, so a
    // short or damaged value can never make the unpacker read past it.
    auto need = [&w](const std::string& bytes) {
        // _pos never passes buf_len, so the subtraction cannot wrap: with buf_len 10 and _pos 8, 2
        // bytes are left and a 4-byte field is refused.
        auto s = w.If("buf_len - _pos < " + bytes);
        w.Line("return false;");
    };
    w.Line("/* Unpacks a stored row of buf_len bytes. False when the value is not exactly");
    w.Line(" * one packed row: too short for its fields, a length above its column's, or");
    w.Line(" * bytes left over. Unused bytes of the row come back as 0. */");
    w.OpenBlock("static bool vtor_" + t + "_unpack_row_(const uint8_t *buf, uint32_t buf_len, " + rowType +
                " *row)");
    w.Line("uint32_t _pos = 0U;");
    // Cleared before the first check, so after a false return the row holds zeros and whatever
    // fields were read until then.
    w.Line("memset(row, 0, sizeof(*row));");
    {
        auto s = w.If("buf_len > (uint32_t)sizeof(*row)");
        w.Line("return false;");
    }
    if (n > 0) {
        need(U(n));
        w.Line("memcpy(row->_null_bits, buf, " + U(n) + ");");
        w.Line("_pos = " + U(n) + ";");
    }
    for (const auto& col : table.Columns) {
        const std::string c = CNameHelper::CName(col.Name);
        if (col.Type != TovelType::VarBinary) {
            need("(uint32_t)sizeof(row->" + c + ")");
            w.Line("memcpy(&row->" + c + ", buf + _pos, sizeof(row->" + c + "));");
            w.Line("_pos += (uint32_t)sizeof(row->" + c + ");");
            continue;
        }
        const std::string len = U(col.ArrayLength);
        need("8U");
        w.Line("memcpy(&row->" + c + "_len, buf + _pos, 8U);");
        w.Line("_pos += 8U;");
        {
            // The first limit guards the row's field, the second the input: with ArrayLength 16
            // and 10 bytes left, a length of 12 passes one and fails the other. Both compare
            // before the narrowing casts below.
            auto s = w.If("row->" + c + "_len > " + len + " || row->" + c + "_len > (uint64_t)(buf_len - _pos)");
            w.Line("return false;");
        }
        w.Line("memcpy(row->" + c + ", buf + _pos, (size_t)row->" + c + "_len);");
        w.Line("_pos += (uint32_t)row->" + c + "_len;");
    }
    // The checks above keep _pos within buf_len, so this catches only leftover bytes.
    w.Line("return _pos == buf_len;");
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
