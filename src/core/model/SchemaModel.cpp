/*
 * Answers questions about column types and computes the stored size of columns and rows. Type
 * facts come from one table, and sizes build upwards from it: element, column, then row. The text
 * forms are short summaries of the definitions.
 */
#include "core/model/SchemaModel.hpp"

#include "core/model/Errors.hpp"

namespace vantorel {

namespace {
struct TypeInfo {
    const char* cname;
    int32_t bytes;
    const char* member;
};
// Indexed by the numeric value of TovelType, so the rows must keep the enum's order. A new type
// needs a row here and a higher bound in Info.
constexpr TypeInfo kTypes[] = {
    {"uint8_t", 1, "UInt8"},   {"int8_t", 1, "Int8"},     {"uint16_t", 2, "UInt16"},
    {"int16_t", 2, "Int16"},   {"uint32_t", 4, "UInt32"}, {"int32_t", 4, "Int32"},
    {"uint64_t", 8, "UInt64"}, {"int64_t", 8, "Int64"},   {"float", 4, "Float"},
    {"double", 8, "Double"},   {"bool", 1, "Bool"},       {"char", 1, "Char"},
    {"uint8_t", 1, "VarBinary"},
};

const TypeInfo& Info(TovelType type) {
    auto v = static_cast<int32_t>(type);
    // A cast can put any 32-bit number into the enum, so the range is checked before it is used as
    // an index.
    if (v < 0 || v > 12) {
        throw ArgumentError("Specified argument was out of the range of valid values.", "type");
    }
    return kTypes[v];
}
} // namespace

namespace TovelTypeExtensions {

std::string ToCTypeName(TovelType type) { return Info(type).cname; }

int32_t ByteSize(TovelType type) { return Info(type).bytes; }

std::string MemberName(TovelType type) { return Info(type).member; }

bool IsIntegral(TovelType type) {
    auto v = static_cast<int32_t>(type);
    // Relies on the integer types holding the first eight enum values; Bool and Char don't count
    // as integral.
    return v >= 0 && v <= 7;
}

bool IsSignedInteger(TovelType type) {
    return type == TovelType::Int8 || type == TovelType::Int16 || type == TovelType::Int32 ||
           type == TovelType::Int64;
}

// The rules are tried from top to bottom and the first that applies decides, so the order matters.
bool IsNarrowingTo(TovelType from, TovelType to, int32_t fromLen, int32_t toLen) {
    if (from == to && fromLen == toLen) return false;
    if (from == TovelType::Char && to == TovelType::Char) return toLen < fromLen;
    if (from == to && fromLen > 0 && toLen > 0) return toLen < fromLen;
    bool fromFloat = from == TovelType::Float || from == TovelType::Double;
    if (fromFloat && IsIntegral(to)) return true;
    // A float holds integers exactly up to 24 bits: 16-bit sources fit, 32-bit ones may be
    // rounded. Double's 53 bits fail only for 64-bit sources.
    if (IsIntegral(from) && to == TovelType::Float) return 8 * ByteSize(from) > 24;
    if (IsIntegral(from) && to == TovelType::Double) return 8 * ByteSize(from) > 53;
    if (from == TovelType::Double && to == TovelType::Float) return true;
    if (from == TovelType::Float && to == TovelType::Double) return false;
    if (!IsIntegral(from) || !IsIntegral(to)) return false;
    int32_t fb = ByteSize(from), tb = ByteSize(to);
    if (tb < fb) return true;
    if (tb > fb) return false;
    // At equal width only a change of sign loses values: Int32 to UInt32 loses the negatives,
    // UInt32 to Int32 the upper half.
    return IsSignedInteger(from) != IsSignedInteger(to);
}

} // namespace TovelTypeExtensions

int64_t ColumnDef::ByteSize() const {
    if (Type == TovelType::VarBinary) return static_cast<int64_t>(ArrayLength) + 8;
    int64_t elem = TovelTypeExtensions::ByteSize(Type);
    if (ArrayLength > 0) return elem * ArrayLength;
    return elem;
}

std::string ColumnDef::ToString() const {
    std::string s = Name + " " + TovelTypeExtensions::MemberName(Type);
    if (ArrayLength > 0) s += "[" + std::to_string(ArrayLength) + "]";
    if (IsPrimaryKey) s += " PK";
    if (NotNull) s += " NN";
    return s;
}

std::string IndexDef::ToString() const {
    std::string s = IsUnique ? "UNIQUE " : "";
    s += "INDEX " + Name + " ON " + TableName + " (";
    for (size_t i = 0; i < Columns.size(); ++i) {
        if (i) s += ", ";
        s += Columns[i];
    }
    s += ")";
    if (Replicas > 1) s += " REPLICAS " + std::to_string(Replicas);
    return s;
}

const ColumnDef* TableDef::PrimaryKey() const {
    for (const auto& c : Columns) {
        // The pointer refers into Columns, so it must not be kept across changes to that vector.
        if (c.IsPrimaryKey) return &c;
    }
    return nullptr;
}

int64_t TableDef::RowByteSize() const {
    int64_t nullable = 0;
    int64_t sum = 0;
    for (const auto& c : Columns) {
        if (!c.NotNull) ++nullable;
        sum += c.ByteSize();
    }
    // One bit per nullable column, rounded up to bytes: nine nullable columns take (9 + 7) / 8 =
    // 2, none take 0.
    return (nullable + 7) / 8 + sum;
}

bool TableDef::HasVarBinary() const {
    for (const auto& c : Columns) {
        if (c.Type == TovelType::VarBinary) return true;
    }
    return false;
}

std::string TableDef::ToString() const {
    const ColumnDef* pk = PrimaryKey();
    return "TABLE " + Name + " (" + std::to_string(Columns.size()) + " cols, PK=" +
           (pk ? pk->Name : std::string("none")) + ")";
}

std::string QueryDef::ToString() const {
    // Listed in QueryKind order; a value outside it prints "?" instead of reading past the array.
    static const char* kinds[] = {"Select", "Upsert", "Insert", "Update", "Delete"};
    auto k = static_cast<int32_t>(Kind);
    return "QUERY " + Name + " (" + (k >= 0 && k <= 4 ? kinds[k] : "?") + ")";
}

} // namespace vantorel
