// Values of query expressions: columns, parameters, literals, arithmetic
// and COALESCE.
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/emit/CNameHelper.hpp"
#include "core/model/Errors.hpp"
#include "core/query/QueryText.hpp"
#include "emit/query/QueryExprDetail.hpp"

namespace vantorel::queryexpr {

namespace {

// A primary key counts as never NULL even where the column is not declared NOT NULL, so Column
// asks for no NULL bit for it.
bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

// Whether a row variable's text can take "." and "&" without parentheses.
bool IsSimplePath(const std::string& r) {
    // The test goes by characters alone: "-" and ">" are let in for the sake of "->", while a
    // leading "*" or a space makes the text need parentheses.
    for (char ch : r) {
        const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '_' || ch == '.' || ch == '-' || ch == '>';
        if (!word) return false;
    }
    return !r.empty();
}

// "it->row" with "id" gives "it->row.id", and "*row" gives "(*row).id"; without the parentheses C
// would apply "." before "*".
std::string MemberOf(const std::string& rowVar, const std::string& member) {
    return (IsSimplePath(rowVar) ? rowVar : "(" + rowVar + ")") + "." + member;
}

std::string AddressOf(const std::string& rowVar) {
    return IsSimplePath(rowVar) ? "&" + rowVar : "&(" + rowVar + ")";
}

// The suffix makes the C constant unsigned, so n must not be negative.
std::string Size(int32_t n) { return std::to_string(n) + "U"; }

// A value of a declared type read from `value` (a column member or a
// parameter); `lengthMember` holds a VARBINARY's stored length.
ExprValue Declared(TovelType type, int32_t length, bool isArray, const std::string& value,
                   const std::string& lengthMember) {
    ExprValue v;
    v.Type = type;
    v.Value = value;
    // Column joins its NULL bit and the presence test to this later; a parameter keeps what is set
    // here.
    v.IsNull = "0";
    v.CType = TovelTypeExtensions::ToCTypeName(type);
    // CHAR and VARBINARY are taken before isArray is looked at, because their length is a capacity
    // rather than a count of separate elements.
    if (type == TovelType::Char) {
        v.Kind = ExprValueKind::Text;
        v.CType = "const char *";
        // Length is C text worked out at run time for the stored value, while MaxLength is the
        // declared capacity, known while the query is being written and used by checks such as
        // CheckLiteralFits.
        v.Length = "vtor_q_text_len(" + value + ", " + Size(length) + ")";
        v.MaxLength = length;
    } else if (type == TovelType::VarBinary) {
        v.Kind = ExprValueKind::Bytes;
        v.CType = "const uint8_t *";
        v.Length = "vtor_q_bytes_len(" + lengthMember + ", " + Size(length) + ")";
        v.MaxLength = length;
    } else if (isArray) {
        // CType stays the element type here. CompareArrays relies on Type and MaxLength both
        // matching before it compares the elements.
        v.Kind = ExprValueKind::Array;
        v.Length = Size(length);
        v.MaxLength = length;
    } else if (type == TovelType::Float || type == TovelType::Double) {
        v.Kind = ExprValueKind::Double;
        v.IsNull = "vtor_q_nan(" + value + ")"; // NaN has no value: NULL
    } else if (type == TovelType::UInt64) {
        v.Kind = ExprValueKind::UInt64;
    } else {
        v.Kind = type == TovelType::Bool ? ExprValueKind::Bool : ExprValueKind::Int64;
        // CompareNumbers reads a NonNegative value as unsigned beside a uint64, which spares the
        // signed/unsigned helper.
        v.NonNegative = !TovelTypeExtensions::IsSignedInteger(type);
        // A double holds integers exactly only up to 2^53: the int64 value 9007199254740993 would
        // become 9007199254740992 and then compare equal to the wrong number.
        v.FitsDouble = type != TovelType::Int64;
    }
    return v;
}

// Wording for refusal messages only. A literal has no declared type to show, so it reads as "text"
// or "number"; the NULL literal, being an Int64 literal, also reads as "number".
std::string TypeWords(const ExprValue& v) {
    auto lower = [](TovelType t) { return querytext::Lower(TovelTypeExtensions::MemberName(t)); };
    switch (v.Kind) {
    case ExprValueKind::Text: return v.IsLiteral ? "text" : "char[" + std::to_string(v.MaxLength) + "]";
    case ExprValueKind::Bytes: return "varbinary(" + std::to_string(v.MaxLength) + ")";
    case ExprValueKind::Array: return "array " + lower(v.Type) + "[" + std::to_string(v.MaxLength) + "]";
    case ExprValueKind::Bool: return "bool";
    case ExprValueKind::Double: return v.IsLiteral ? "number" : lower(v.Type);
    case ExprValueKind::UInt64: return v.IsLiteral ? "number" : "uint64";
    case ExprValueKind::Int64: return v.IsLiteral ? "number" : lower(v.Type);
    }
    return "value";
}

// The bytes of a string literal as a C string literal: quotes, backslashes
// and question marks (trigraphs) escaped, control and non-ASCII bytes as
// three-digit octal escapes.
std::string CStringLiteral(const std::string& bytes) {
    static const char* const kOctal = "01234567";
    std::string out = "\"";
    // The byte must be unsigned for the shifts below: 0xC3 gives the octal digits 3, 0, 3, where a
    // sign-extended char would give 7 as the first.
    for (unsigned char ch : bytes) {
        if (ch == '"' || ch == '\\' || ch == '?') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
            // All three digits are written because C reads up to three after the backslash. Byte
            // 0x01 followed by the character 2 becomes \0012, which C reads as \001 and then 2; a
            // shorter \12 would be a single newline.
            out += '\\';
            out += kOctal[(ch >> 6) & 7];
            out += kOctal[(ch >> 3) & 7];
            out += kOctal[ch & 7];
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Fills in what literals have in common. The caller still has to set Value, the length fields of a
// text, and the NonNegative and FitsDouble flags of an integer.
ExprValue LiteralOf(ExprValueKind kind, const char* ctype, TovelType type) {
    ExprValue v;
    v.Kind = kind;
    v.CType = ctype;
    v.Type = type;
    v.IsNull = "0";
    v.IsLiteral = true;
    return v;
}

ExprValue BoolLiteral(bool value) {
    ExprValue v = LiteralOf(ExprValueKind::Bool, "int", TovelType::Bool);
    v.Value = value ? "1" : "0";
    // 0 and 1 are exact in every numeric type, so a comparison with a uint64 or a double needs
    // none of the mixed-type helpers.
    v.NonNegative = v.FitsDouble = true;
    return v;
}

// A string literal's bytes as text: it ends at its first NUL.
ExprValue TextLiteral(std::string bytes) {
    // Without a NUL, find returns npos and substr keeps everything; with one, the bytes a, b, NUL,
    // c become "ab" with length 2.
    bytes = bytes.substr(0, bytes.find('\0'));
    ExprValue v = LiteralOf(ExprValueKind::Text, "const char *", TovelType::Char);
    v.Value = CStringLiteral(bytes);
    // Both lengths count the bytes before escaping: a newline takes four characters in the C
    // literal but counts as one.
    v.Length = Size(static_cast<int32_t>(bytes.size()));
    v.MaxLength = static_cast<int32_t>(bytes.size());
    return v;
}

// Empty text is not a number, so a lone "-" is refused once its sign has been cut off.
bool IsAsciiDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// UInt64 is left out on purpose: these kinds are the ones whose values always fit int64_t.
bool IsIntegerKind(const ExprValue& v) { return v.Kind == ExprValueKind::Int64 || v.Kind == ExprValueKind::Bool; }

} // namespace

// An array of numbers is not numeric itself; it can be compared with another array but takes no
// part in arithmetic.
bool IsNumeric(const ExprValue& v) {
    return v.Kind == ExprValueKind::Int64 || v.Kind == ExprValueKind::UInt64 || v.Kind == ExprValueKind::Double ||
           v.Kind == ExprValueKind::Bool;
}

// The parentheses make the cast cover the whole Value text, which may be a longer expression.
std::string AsInt64(const ExprValue& v) { return v.CType == "int64_t" ? v.Value : "(int64_t)(" + v.Value + ")"; }

// The cast may round a 64-bit integer. CompareNumbers looks at FitsDouble before using it, whereas
// FloatArithmetic works with the rounded value.
std::string AsDouble(const ExprValue& v) { return v.CType == "double" ? v.Value : "(double)(" + v.Value + ")"; }

std::string Describe(const QueryExpr& e, const ExprValue& v) {
    const auto* param = e.As<QueryParamExpr>();
    return "'" + (param ? "@" + param->Name : e.ToString()) + "' (" + TypeWords(v) + ")";
}

// The kind is Int64 only so that the fields form valid C. Callers have to test IsNullLiteral
// before they judge the kind, or NULL would pass for the number 0.
ExprValue NullValue() {
    ExprValue v;
    v.Kind = ExprValueKind::Int64;
    v.CType = "int64_t";
    v.Value = "INT64_C(0)";
    v.IsNull = "1";
    v.IsLiteral = true;
    v.IsNullLiteral = true;
    return v;
}

// Finds the one column a reference means, ignoring case. A qualified name looks only in the table
// it names; a bare name searches every table of the query and must match in exactly one. The
// returned pointers lead into the context's accesses and own nothing.
ExprWriter::ResolvedColumn ExprWriter::Resolve(const ColumnRefExpr& e) const {
    if (!ctx_.Accesses || ctx_.Accesses->empty()) Refuse("column '" + e.ToString() + "' cannot be read here");
    auto columnOf = [](const TableDef& table, const std::string& name) -> const ColumnDef* {
        for (const auto& c : table.Columns)
            if (querytext::EqualsIgnoreCase(c.Name, name)) return &c;
        return nullptr;
    };
    if (e.Table) {
        for (const auto& access : *ctx_.Accesses) {
            if (!querytext::EqualsIgnoreCase(access->ReferenceName(), *e.Table)) continue;
            const ColumnDef* c = columnOf(*access->Table, e.Column);
            // Once the qualifier has matched, a missing column is an error; the search does not go
            // on to other tables.
            if (!c) Refuse("table '" + access->Table->Name + "' has no column '" + e.Column + "'");
            return {access.get(), c};
        }
        Refuse("'" + *e.Table + "' in '" + e.ToString() + "' names no table of the query");
    }
    ResolvedColumn found{nullptr, nullptr};
    // The loop runs to the end even after a match, since only a second match shows that the name
    // is ambiguous: with "id" in two joined tables, a bare "id" is refused.
    for (const auto& access : *ctx_.Accesses) {
        const ColumnDef* c = columnOf(*access->Table, e.Column);
        if (!c) continue;
        if (found.Access) {
            Refuse("column '" + e.Column + "' is ambiguous: both '" + found.Access->ReferenceName() + "' and '" +
                   access->ReferenceName() + "' have it; qualify it with the table");
        }
        found = {access.get(), c};
    }
    if (!found.Access) Refuse("no table of the query has a column '" + e.Column + "'");
    return found;
}

// An entry under the table's reference name wins wherever it stands in the list. An entry with an
// empty name serves any table that has none of its own.
std::string ExprWriter::RowVar(const TableAccess& access) const {
    const std::string* fallback = nullptr;
    for (const auto& [name, var] : ctx_.RowVars) {
        if (querytext::EqualsIgnoreCase(name, access.ReferenceName())) return var;
        if (name.empty()) fallback = &var;
    }
    if (!fallback) {
        // The row variables come from the context and not from the query text, so this is raised
        // as an invalid operation instead of a refusal of the query.
        throw InvalidOperationError("Query '" + ctx_.QueryName + "': no row variable for table '" +
                                    access.ReferenceName() + "'");
    }
    return *fallback;
}

ExprValue ExprWriter::Column(const ColumnRefExpr& e) const {
    const ResolvedColumn rc = Resolve(e);
    const ColumnDef& c = *rc.Column;
    const std::string row = RowVar(*rc.Access);
    const std::string member = MemberOf(row, CNameHelper::CName(c.Name));
    // For CHAR and VARBINARY, ArrayLength is the capacity of one value, so they are not treated as
    // arrays.
    const bool isArray = c.ArrayLength > 0 && c.Type != TovelType::Char && c.Type != TovelType::VarBinary;
    ExprValue v = Declared(c.Type, c.ArrayLength, isArray, member, member + "_len");
    if (IsNullable(c)) {
        // If CName leaves the names unchanged, column "note" of table "orders" in row "it->row"
        // gives vtor_orders_is_null_note(&it->row).
        const std::string bit = "vtor_" + CNameHelper::CName(rc.Access->Table->Name) + "_is_null_" +
                                CNameHelper::CName(c.Name) + "(" + AddressOf(row) + ")";
        v.IsNull = Or(bit, v.IsNull);
    }
    // A table whose row may be absent makes all its columns NULL, even NOT NULL ones. The presence
    // test is put in front of the bit and NaN tests, which read the row itself.
    for (const auto& [name, present] : ctx_.Presence)
        if (querytext::EqualsIgnoreCase(name, rc.Access->ReferenceName())) v.IsNull = Or("!(" + present + ")", v.IsNull);
    return v;
}

// An array length on a parameter of a type other than CHAR or VARBINARY is
// not used: the parameter is one value of its element type.
ExprValue ExprWriter::Param(const QueryParamExpr& e) const {
    // The name has to be built as QueryExprParams.cpp builds it, with the length of a VARBINARY in
    // "<name>_len". The prefix decides where the parameter is read from, such as a member of the
    // iterator.
    const std::string name = ctx_.ParamPrefix + CNameHelper::CName(e.Name);
    ExprValue v = Declared(e.Type, e.ArrayLength, false, name, name + "_len");
    v.Padded = v.Kind == ExprValueKind::Text && ctx_.ParamsPadded;
    return v;
}

// The form of the text decides the kind, and the order matters: quoted text is recognized before
// the search for a point, so "a.b" stays text and is not taken for a number.
ExprValue ExprWriter::Literal(const LiteralExpr& e) const {
    const std::string& text = e.Text;
    if (text == "null") return NullValue();
    if (text == "true" || text == "false") return BoolLiteral(text == "true");
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return TextLiteral(text.substr(1, text.size() - 2));
    }
    if (text.find('.') != std::string::npos) return FloatLiteral(text);
    return IntegerLiteral(text);
}

// A number written as digits with a point: the C text as written.
ExprValue ExprWriter::FloatLiteral(const std::string& text) const {
    const bool negative = text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    const size_t dot = digits.find('.');
    const std::string whole = digits.substr(0, dot), fraction = digits.substr(dot + 1);
    double parsed = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars alone would also take an exponent, so the digits are checked separately. "5."
    // passes with its empty fraction, ".5" is refused for its empty whole part, and a value beyond
    // the range of double fails through res.ec.
    if (!IsAsciiDigits(whole) || (!fraction.empty() && !IsAsciiDigits(fraction)) || res.ec != std::errc() ||
        res.ptr != text.data() + text.size()) {
        Refuse("the number " + text + " is out of range or not written in ASCII digits");
    }
    ExprValue v = LiteralOf(ExprValueKind::Double, "double", TovelType::Double);
    // The parentheses keep the minus sign with its number wherever the text is inserted.
    v.Value = negative ? "(" + text + ")" : text;
    return v;
}

// An integer: int64_t, or uint64_t above INT64_MAX; written without leading
// zeros (which C would read as octal).
ExprValue ExprWriter::IntegerLiteral(const std::string& text) const {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    // The magnitude is parsed without its sign, because the unsigned from_chars accepts no minus
    // and because 2^63, the magnitude of INT64_MIN, does not fit int64_t.
    uint64_t magnitude = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Accepted values run from -9223372036854775808 to 18446744073709551615; anything outside is
    // refused, never wrapped.
    const bool fits = IsAsciiDigits(digits) && res.ec == std::errc() && res.ptr == digits.data() + digits.size() &&
                      (!negative || magnitude <= (uint64_t{1} << 63));
    if (!fits) Refuse("the number " + text + " is out of range or not written in ASCII digits");
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) {
        ExprValue v = LiteralOf(ExprValueKind::UInt64, "uint64_t", TovelType::UInt64);
        v.Value = "UINT64_C(" + std::to_string(magnitude) + ")";
        return v;
    }
    ExprValue v = LiteralOf(ExprValueKind::Int64, "int64_t", TovelType::Int64);
    // "-0" is zero, so it counts as not negative and is written below without its sign.
    v.NonNegative = !negative || magnitude == 0;
    v.FitsDouble = magnitude <= (uint64_t{1} << 53);
    // C has no negative constants: a minus before 9223372036854775808 would apply to a number that
    // is already too large for int64_t, so the macro is used.
    if (negative && magnitude == (uint64_t{1} << 63)) {
        v.Value = "INT64_MIN";
    } else {
        v.Value = "INT64_C(" + std::string(negative && magnitude != 0 ? "-" : "") + std::to_string(magnitude) + ")";
    }
    return v;
}

// Works out both operands, refuses unsuitable ones, then chooses the arithmetic: a single Double
// operand is enough to do it all in double.
ExprValue ExprWriter::Arithmetic(const BinaryExpr& e) const {
    const ExprValue l = Value(*e.Left);
    const ExprValue r = Value(*e.Right);
    for (const auto* side : {&l, &r}) {
        const QueryExpr& expr = side == &l ? *e.Left : *e.Right;
        // A NULL literal is skipped, but the other side is still checked: text plus NULL is
        // refused rather than turned into NULL.
        if (side->IsNullLiteral) continue;
        if (!IsNumeric(*side)) Refuse(Describe(expr, *side) + " cannot take part in arithmetic ('" + e.Op + "')");
        if (side->Kind == ExprValueKind::UInt64) {
            Refuse(Describe(expr, *side) + " cannot take part in arithmetic: values above 9223372036854775807 do "
                                           "not fit the signed 64-bit arithmetic of queries");
        }
    }
    if (l.IsNullLiteral || r.IsNullLiteral) return NullValue();
    if (l.Kind == ExprValueKind::Double || r.Kind == ExprValueKind::Double) return FloatArithmetic(e.Op, l, r);
    return IntegerArithmetic(e.Op, l, r);
}

namespace {

// "divisor == 0", as the NULL test of a division. A column's value goes
// through a function: beside the same column's "!= 0" as a condition
// (x / y IS NULL OR y) a compiler calls the pair always true and refuses it
// under -Werror.
std::string ZeroDivisor(const ExprValue& divisor, const std::string& asInt64) {
    const bool plain = divisor.IsLiteral || divisor.Kind == ExprValueKind::Double; // a call already
    return plain ? "(" + asInt64 + " == 0)" : "(vtor_q_i64(" + asInt64 + ") == 0)";
}

} // namespace

// 64-bit signed arithmetic; an overflow sets the status. The call is made
// only for operands that are not NULL, so a NULL row's stored bytes never
// raise an error.
ExprValue ExprWriter::IntegerArithmetic(const std::string& op, const ExprValue& l, const ExprValue& r) const {
    const std::string a = AsInt64(l), b = AsInt64(r);
    const std::string status = IsSimplePath(ctx_.StatusVar) ? "&" + ctx_.StatusVar : "&(" + ctx_.StatusVar + ")";
    std::string call;
    if (op == "+") call = "vtor_q_add_i64(" + a + ", " + b + ", " + status + ")";
    if (op == "-") call = "vtor_q_sub_i64(" + a + ", " + b + ", " + status + ")";
    if (op == "*") call = "vtor_q_mul_i64(" + a + ", " + b + ", " + status + ")";
    if (op == "/") call = "vtor_q_div_i64(" + a + ", " + b + ", " + status + ")";
    if (op == "%") call = "vtor_q_mod_i64(" + a + ", " + b + ")";
    // An operator that matched none of the cases above has left the call empty.
    if (call.empty()) Refuse("operator " + op + " is not supported");
    const std::string operandsNull = Or(l.IsNull, r.IsNull);
    ExprValue v;
    v.Kind = ExprValueKind::Int64;
    v.CType = "int64_t";
    v.Type = TovelType::Int64;
    v.IsNull = operandsNull;
    if (op == "/" || op == "%") v.IsNull = Or(operandsNull, ZeroDivisor(r, b)); // by zero: NULL
    // The guard leaves out the zero divisor, since Value is read only where IsNull is zero. In (a
    // / b) + c, the division's IsNull, zero test included, becomes part of the sum's operandsNull
    // and so guards the outer call.
    v.Value = operandsNull == "0" ? call : "(" + operandsNull + " ? INT64_C(0) : " + call + ")";
    return v;
}

// Floating arithmetic in double; a NaN result is NULL, a zero divisor too.
// The remainder works on the operands' integer parts.
ExprValue ExprWriter::FloatArithmetic(const std::string& op, const ExprValue& l, const ExprValue& r) const {
    const std::string operandsNull = Or(l.IsNull, r.IsNull);
    ExprValue v;
    v.Kind = ExprValueKind::Double;
    v.CType = "double";
    v.Type = TovelType::Double;
    if (op == "%") {
        // Both operands are brought to int64_t, so 7.9 % 2.5 is worked out as 7 % 2 and gives 1.
        auto integerPart = [](const ExprValue& x) {
            return x.Kind == ExprValueKind::Double ? "vtor_q_f64_to_i64(" + x.Value + ")" : AsInt64(x);
        };
        const std::string bi = integerPart(r);
        v.Value = "(double)vtor_q_mod_i64(" + integerPart(l) + ", " + bi + ")";
        // The zero test uses the integer part of the divisor: 5.5 % 0.5 has divisor 0 and is NULL.
        // No NaN test is needed, as the result is converted from an integer.
        v.IsNull = Or(operandsNull, ZeroDivisor(r, bi));
        return v;
    }
    const std::string a = AsDouble(l), b = AsDouble(r);
    std::string zeroDivisor = "0";
    if (op == "/") {
        v.Value = "vtor_q_div_f64(" + a + ", " + b + ")";
        zeroDivisor = "(" + b + " == 0.0)";
    } else if (op == "+" || op == "-" || op == "*") {
        v.Value = "(" + a + " " + op + " " + b + ")";
    } else {
        Refuse("operator " + op + " is not supported");
    }
    // The NaN test repeats the whole Value text, so nested arithmetic may be evaluated more than
    // once. Infinity minus infinity is an example of a result that ends up NULL here.
    v.IsNull = Or(Or(operandsNull, zeroDivisor), "vtor_q_nan(" + v.Value + ")");
    return v;
}

// The first argument that is not NULL.
ExprValue ExprWriter::Coalesce(const FunctionCallExpr& e) const {
    if (e.Args.size() < 2) Refuse("COALESCE needs at least two arguments");
    std::vector<ExprValue> args;
    std::vector<const QueryExpr*> exprs;
    for (const auto& a : e.Args) {
        if (a->Is<StarExpr>()) Refuse("COALESCE(*) is not supported");
        ExprValue v = Value(*a);
        // A NULL literal can never be the chosen argument, so it is dropped before the types are
        // compared.
        if (v.IsNullLiteral) continue;
        if (v.Kind == ExprValueKind::Array) Refuse(Describe(*a, v) + " cannot be an argument of COALESCE");
        args.push_back(v);
        exprs.push_back(a.get());
    }
    if (args.empty()) return NullValue();
    ExprValue out = CoalesceType(args, exprs);
    auto cast = [&](const ExprValue& v) {
        if (!IsNumeric(v)) return v.Value;
        return v.CType == out.CType ? v.Value : "(" + out.CType + ")(" + v.Value + ")";
    };
    out.Value = cast(args.back());
    // Built from the last argument outwards. For a, b, c the text starts as c, becomes (b is null
    // ? c : b), and ends as (a is null ? (b is null ? c : b) : a), so the leftmost non-NULL
    // argument wins.
    for (size_t i = args.size() - 1; i-- > 0;) {
        const ExprValue& a = args[i];
        out.Value = "(" + a.IsNull + " ? " + out.Value + " : " + cast(a) + ")";
        if (!out.Length.empty()) out.Length = "(" + a.IsNull + " ? " + out.Length + " : " + a.Length + ")";
        // The result is NULL only when every argument is; one argument that is never NULL folds
        // the whole condition to "0".
        out.IsNull = And(a.IsNull, out.IsNull);
        // Any argument may be the one chosen, so the capacity is the largest among them, char[8]
        // with char[20] giving 20, while the two flags below hold only if they hold for all.
        out.MaxLength = std::max(out.MaxLength, a.MaxLength);
        out.NonNegative = out.NonNegative && a.NonNegative;
        out.FitsDouble = out.FitsDouble && a.FitsDouble;
    }
    return out;
}

// The arguments of COALESCE share one class of value (numbers, text or
// VARBINARY) and one C type: numbers take the widest kind among them, where
// that holds every argument exactly. The result starts as the last argument
// with that type.
ExprValue ExprWriter::CoalesceType(const std::vector<ExprValue>& args,
                                   const std::vector<const QueryExpr*>& exprs) const {
    // All numeric kinds fall into one class here, so they may be mixed at this point; the checks
    // further down decide whether a common type exists.
    auto kindClass = [](const ExprValue& v) { return IsNumeric(v) ? ExprValueKind::Int64 : v.Kind; };
    bool anyDouble = false, anyUnsigned = false, anySigned = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (kindClass(args[i]) != kindClass(args[0])) {
            Refuse("COALESCE mixes " + Describe(*exprs[0], args[0]) + " and " + Describe(*exprs[i], args[i]));
        }
        anyDouble = anyDouble || args[i].Kind == ExprValueKind::Double;
        anyUnsigned = anyUnsigned || args[i].Kind == ExprValueKind::UInt64;
        // Only integers that may be negative count as signed: the literal 5 can stand beside a
        // uint64 column, -5 cannot.
        anySigned = anySigned || (IsIntegerKind(args[i]) && !args[i].NonNegative);
    }
    ExprValue out = args.back();
    // COALESCE(NULL, 'abc') leaves a single argument and stays a literal, so checks such as
    // CheckLiteralFits still apply; with several arguments the result is a run-time choice.
    out.IsLiteral = args.size() == 1 && out.IsLiteral;
    if (!IsNumeric(out)) return out;
    if (anyUnsigned && (anySigned || anyDouble)) Refuse("COALESCE mixes uint64 values with signed or floating values");
    // A 64-bit integer beside a floating argument would be rounded and then
    // compare differently.
    for (size_t i = 0; i < args.size() && anyDouble; ++i) {
        if (IsIntegerKind(args[i]) && !args[i].FitsDouble) {
            Refuse("COALESCE mixes " + Describe(*exprs[i], args[i]) +
                   " with floating values; a 64-bit integer does not convert to them exactly");
        }
    }
    // Bool and the narrower integers widen to int64_t too, even when only one argument is left.
    out.Kind = anyDouble ? ExprValueKind::Double : anyUnsigned ? ExprValueKind::UInt64 : ExprValueKind::Int64;
    out.CType = anyDouble ? "double" : anyUnsigned ? "uint64_t" : "int64_t";
    out.Type = anyDouble ? TovelType::Double : anyUnsigned ? TovelType::UInt64 : TovelType::Int64;
    return out;
}

} // namespace vantorel::queryexpr
