// Index keys built from a query's bindings: the bytes of the index layer's
// key codec (emit/tables/IndexEmitter), so that the tree compares them with
// stored entries byte for byte. A bound value is converted to its key
// column's type only when it is exactly a value of that type; one that is
// not clears the caller's "fits" flag instead of wrapping into another key.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"
#include "emit/tables/IndexEmitter.hpp"

namespace vantorel {

namespace {

std::string At(const std::string& array, int offset) {
    return offset == 0 ? array : array + " + " + std::to_string(offset);
}

bool IsNeverNull(const ExprValue& v) { return v.IsNull.empty() || v.IsNull == "0"; }

std::string ValueCType(const ExprValue& v) {
    switch (v.Kind) {
    case ExprValueKind::Int64: return "int64_t";
    case ExprValueKind::UInt64: return "uint64_t";
    case ExprValueKind::Double: return "double";
    case ExprValueKind::Bool: return "bool";
    default: return "";
    }
}

// The bounds of an integer key column that fit int64 ([lo, hi] as C text).
bool SmallIntegerRange(TovelType t, std::string& lo, std::string& hi) {
    switch (t) {
    case TovelType::UInt8: lo = "0", hi = "255"; return true;
    case TovelType::Int8: lo = "-128", hi = "127"; return true;
    case TovelType::UInt16: lo = "0", hi = "65535"; return true;
    case TovelType::Int16: lo = "-32768", hi = "32767"; return true;
    case TovelType::UInt32: lo = "0", hi = "4294967295"; return true;
    case TovelType::Int32: lo = "-2147483647 - 1", hi = "2147483647"; return true;
    case TovelType::Int64: lo = "INT64_MIN", hi = "INT64_MAX"; return true;
    case TovelType::Bool: lo = "0", hi = "1"; return true;
    default: return false;
    }
}

// The exactness test of a scalar value held in `x` against the column type.
std::string ScalarFitsTest(TovelType column, ExprValueKind kind, const std::string& x) {
    if (kind == ExprValueKind::Bool) return "1"; // 0 and 1 are values of every scalar type
    std::string lo, hi;
    if (SmallIntegerRange(column, lo, hi)) {
        if (kind == ExprValueKind::Int64) return "vtor_qk_i64_fits_int_(" + x + ", " + lo + ", " + hi + ")";
        if (kind == ExprValueKind::UInt64) return "vtor_qk_u64_fits_int_(" + x + ", " + hi + ")";
        return "vtor_qk_f64_fits_int_(" + x + ", " + lo + ", " + hi + ")";
    }
    const char* src = kind == ExprValueKind::Int64 ? "i64" : kind == ExprValueKind::UInt64 ? "u64" : "f64";
    switch (column) {
    case TovelType::UInt64: return kind == ExprValueKind::UInt64 ? "1" : "vtor_qk_" + std::string(src) + "_fits_u64_(" + x + ")";
    case TovelType::Double: return "vtor_qk_" + std::string(src) + "_fits_f64_(" + x + ")";
    case TovelType::Float: return "vtor_qk_" + std::string(src) + "_fits_f32_(" + x + ")";
    default: return "";
    }
}

[[noreturn]] void RefuseBinding(const ExprContext& ctx, const ColumnDef& column, const std::string& why) {
    throw QueryPlanException(ctx.QueryName, "column '" + column.Name + "' is compared with " + why +
                                                ", which is not supported.");
}

bool IsTextColumn(const ColumnDef& c) { return c.Type == TovelType::Char; }

int TextCapacity(const ColumnDef& c) { return c.ArrayLength > 0 ? c.ArrayLength : 1; }

// The bytes of a LIKE prefix literal ("ab" of LIKE "ab%"), from its text.
int LikePrefixLength(const QueryExprPtr& value) {
    auto lit = value ? value->As<LiteralExpr>() : nullptr;
    if (!lit || lit->Text.size() < 2) return 0;
    return static_cast<int>(lit->Text.size()) - 2;
}

// Declares `name` of the column's type holding the value, when it fits.
void EmitScalarKeyValue(CodeWriter& w, const ColumnDef& column, const ExprValue& v, const std::string& name,
                        const std::string& fits, const ExprContext& ctx) {
    const std::string vtype = ValueCType(v);
    if (vtype.empty()) RefuseBinding(ctx, column, "a text or byte value");
    const std::string test = ScalarFitsTest(column.Type, v.Kind, name + "_v");
    if (test.empty()) RefuseBinding(ctx, column, "a value of another kind");
    const std::string ctype = TovelTypeExtensions::ToCTypeName(column.Type);
    w.Line(ctype + " " + name + " = 0;");
    std::optional<CodeWriter::BlockScope> guard;
    if (!IsNeverNull(v)) {
        {
            auto s = w.If(v.IsNull);
            w.Line(fits + " = false;");
        }
        guard.emplace(w.Else());
    }
    w.Line(vtype + " " + name + "_v = (" + vtype + ")(" + v.Value + ");");
    if (test == "1") {
        w.Line(name + " = (" + ctype + ")" + name + "_v;");
    } else {
        {
            auto s = w.If(test);
            w.Line(name + " = (" + ctype + ")" + name + "_v;");
        }
        auto s = w.Else();
        w.Line(fits + " = false;");
    }
}

// Declares `name` as the column's N bytes of text, zero-padded; the key is
// the value itself where it is already that (an iterator's parameter of the
// column's length), which saves measuring it again.
std::string EmitTextKeyValue(CodeWriter& w, const ColumnDef& column, const ExprValue& v, const std::string& name,
                             const std::string& fits, const ExprContext& ctx) {
    if (v.Kind != ExprValueKind::Text) RefuseBinding(ctx, column, "a value that is not text");
    if (v.Padded && IsNeverNull(v) && v.MaxLength == TextCapacity(column)) return v.Value;
    const std::string n = std::to_string(TextCapacity(column)) + "U";
    w.Line("char " + name + "[" + n + "] = {0};");
    std::optional<CodeWriter::BlockScope> guard;
    if (!IsNeverNull(v)) {
        {
            auto s = w.If(v.IsNull);
            w.Line(fits + " = false;");
        }
        guard.emplace(w.Else());
    }
    // A longer text equals no stored value; its first N bytes still order it.
    if (v.MaxLength > TextCapacity(column)) {
        auto s = w.If("(uint64_t)(" + v.Length + ") > " + n);
        w.Line(fits + " = false;");
    }
    w.Line("vtor_qk_text_(" + name + ", " + n + ", " + v.Value + ", (uint64_t)(" + v.Length + "));");
    return name;
}

void EmitArrayKeyValue(CodeWriter& w, const ColumnDef& column, const ExprValue& v, const std::string& fits,
                       const ExprContext& ctx) {
    if (v.Kind != ExprValueKind::Array || v.Type != column.Type || v.MaxLength != column.ArrayLength)
        RefuseBinding(ctx, column, "a value that is not an array of its type and length");
    if (!IsNeverNull(v)) {
        auto s = w.If(v.IsNull);
        w.Line(fits + " = false;");
    }
}

} // namespace

int QueryEmitter::GetSerializedByteCount(const ColumnDef& column) {
    return IndexEmitter::GetSerializedByteCount(column);
}

int QueryEmitter::GetSerializedKeySize(const std::vector<const ColumnDef*>& columns) {
    return IndexEmitter::GetSerializedKeySize(columns);
}

const ColumnDef& QueryEmitter::BindingColumn(const TableDef& table, const std::string& name, const ExprContext& ctx) {
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, name)) return c;
    throw QueryPlanException(ctx.QueryName, "the access path binds '" + name + "', which is not a column of table '" +
                                                table.Name + "'.");
}

std::string QueryEmitter::EmitKeyValue(CodeWriter& w, const ColumnDef& column, const ExprValue& value,
                                       const std::string& name, const std::string& fits, const ExprContext& ctx) {
    if (IsTextColumn(column)) return EmitTextKeyValue(w, column, value, name, fits, ctx);
    if (column.ArrayLength > 0 || column.Type == TovelType::VarBinary) {
        EmitArrayKeyValue(w, column, value, fits, ctx);
        return value.Value;
    }
    EmitScalarKeyValue(w, column, value, name, fits, ctx);
    return name;
}

void QueryEmitter::EmitKeyPut(CodeWriter& w, const ColumnDef& column, const std::string& dest,
                              const std::string& keyValue) {
    if (IsTextColumn(column))
        w.Line("vtor_ikey_put_chars_(" + dest + ", " + keyValue + ", " + std::to_string(TextCapacity(column)) + "U);");
    else
        w.Line(IndexEmitter::PutStatement(column, dest, keyValue));
}

std::string QueryEmitter::EmitCompositeKeyBuild(CodeWriter& w, const TableDef& table,
                                                const std::vector<AccessBinding>& bindings, const ExprContext& ctx,
                                                const std::string& array, const std::string& fits) {
    std::vector<const ColumnDef*> columns;
    int size = 0;
    for (const auto& b : bindings) {
        const ColumnDef& c = BindingColumn(table, b.Column, ctx);
        columns.push_back(&c);
        size += b.IsLikePrefix ? (c.NotNull ? 0 : 1) + LikePrefixLength(b.Value) : GetSerializedByteCount(c);
    }
    w.Line("uint8_t " + array + "[" + std::to_string(size > 0 ? size : 1) + "U];");
    int offset = 0;
    for (size_t i = 0; i < bindings.size(); ++i) {
        const ColumnDef& c = *columns[i];
        const ExprValue v = QueryExpressions::EmitValue(*bindings[i].Value, ctx);
        if (!c.NotNull) {
            // Flag 1: a value follows (0 is NULL, which no comparison matches).
            w.Line(array + "[" + std::to_string(offset) + "] = 1U;");
            ++offset;
        }
        const std::string dest = At(array, offset);
        const std::string name = array + "_" + std::to_string(i);
        if (bindings[i].IsLikePrefix) {
            const int n = LikePrefixLength(bindings[i].Value);
            if (n > 0) w.Line("(void)memcpy(" + dest + ", " + v.Value + ", " + std::to_string(n) + "U);");
            offset += n;
            continue;
        }
        EmitKeyPut(w, c, dest, EmitKeyValue(w, c, v, name, fits, ctx));
        offset += static_cast<int>(c.ByteSize());
    }
    return std::to_string(size) + "U";
}

} // namespace vantorel
