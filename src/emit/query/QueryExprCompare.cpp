// Comparisons and LIKE: values compare as the values they are (numbers
// across signed, unsigned and floating types as numbers, CHAR as text up to
// its NUL, VARBINARY as bytes), and a NULL operand makes the result unknown.
#include "core/model/Errors.hpp"
#include "emit/query/QueryExprDetail.hpp"

namespace vantorel::queryexpr {

namespace {

bool IsIntegerClass(const ExprValue& v) { return v.Kind == ExprValueKind::Int64 || v.Kind == ExprValueKind::Bool; }

std::string AsUInt64(const ExprValue& v) { return v.CType == "uint64_t" ? v.Value : "(uint64_t)(" + v.Value + ")"; }

// "(a op b)" written as the sign of a three-way helper: cmp(a, b) op 0.
std::string Signed3Way(const std::string& call, const std::string& op) { return "(" + call + " " + op + " 0)"; }
// The same with the helper's operands swapped: a op b is 0 op cmp(b, a).
std::string Swapped3Way(const std::string& call, const std::string& op) { return "(0 " + op + " " + call + ")"; }

} // namespace

Truth ExprWriter::Comparison(const BinaryExpr& e) const {
    const ExprValue l = Value(*e.Left);
    const ExprValue r = Value(*e.Right);
    if (l.IsNullLiteral || r.IsNullLiteral) return {"0", "0"}; // = NULL is never true, nor false
    const std::string op = e.Op == "=" ? "==" : e.Op == "<>" ? "!=" : e.Op;
    std::string cmp;
    if (IsNumeric(l) && IsNumeric(r)) {
        cmp = CompareNumbers(op, l, r);
    } else if (l.Kind == ExprValueKind::Array || r.Kind == ExprValueKind::Array) {
        cmp = CompareArrays(e, op, l, r);
    } else if (l.Kind == r.Kind && (l.Kind == ExprValueKind::Text || l.Kind == ExprValueKind::Bytes)) {
        CheckLiteralFits(e, l, r);
        cmp = CompareText(e, op, l, r);
    } else {
        Refuse("cannot compare " + Describe(*e.Left, l) + " with " + Describe(*e.Right, r));
    }
    const std::string known = And(Not(l.IsNull), Not(r.IsNull));
    return {And(known, cmp), And(known, Not(cmp))};
}

std::string ExprWriter::CompareNumbers(const std::string& op, const ExprValue& l, const ExprValue& r) const {
    using K = ExprValueKind;
    const bool lInt = IsIntegerClass(l), rInt = IsIntegerClass(r);
    const bool lU = l.Kind == K::UInt64, rU = r.Kind == K::UInt64;
    const bool lF = l.Kind == K::Double, rF = r.Kind == K::Double;
    auto plain = [&](const std::string& a, const std::string& b) { return "(" + a + " " + op + " " + b + ")"; };
    // Compilers warn about comparisons whose outcome the types decide (a
    // narrow type against a constant it cannot reach, unsigned >= 0, a
    // column with itself); those are the query's own business, so such
    // operands go through a function.
    const bool same = l.Value == r.Value;
    auto i64 = [](const ExprValue& v, bool hide) { return hide ? "vtor_q_i64(" + v.Value + ")" : AsInt64(v); };
    auto unsignedPair = [&]() {
        if (l.IsLiteral || r.IsLiteral || same) {
            return Signed3Way("vtor_q_cmp_u64(" + AsUInt64(l) + ", " + AsUInt64(r) + ")", op);
        }
        return plain(AsUInt64(l), AsUInt64(r));
    };
    if (lInt && rInt) {
        return plain(i64(l, (r.IsLiteral && !l.IsLiteral) || same), i64(r, l.IsLiteral && !r.IsLiteral));
    }
    if (lU && rU) return unsignedPair();
    // A signed value that is never negative reads the same as unsigned.
    if (lInt && rU) {
        if (l.NonNegative) return unsignedPair();
        return Signed3Way("vtor_q_cmp_i64_u64(" + AsInt64(l) + ", " + AsUInt64(r) + ")", op);
    }
    if (lU && rInt) {
        if (r.NonNegative) return unsignedPair();
        return Swapped3Way("vtor_q_cmp_i64_u64(" + AsInt64(r) + ", " + AsUInt64(l) + ")", op);
    }
    if (lF && rF) return plain(AsDouble(l), AsDouble(r));
    // An integer that converts to double exactly compares as a double.
    if (lInt && rF) {
        if (l.FitsDouble) return plain(AsDouble(l), AsDouble(r));
        return Signed3Way("vtor_q_cmp_i64_f64(" + AsInt64(l) + ", " + AsDouble(r) + ")", op);
    }
    if (lF && rInt) {
        if (r.FitsDouble) return plain(AsDouble(l), AsDouble(r));
        return Swapped3Way("vtor_q_cmp_i64_f64(" + AsInt64(r) + ", " + AsDouble(l) + ")", op);
    }
    if (lU && rF) return Signed3Way("vtor_q_cmp_u64_f64(" + AsUInt64(l) + ", " + AsDouble(r) + ")", op);
    return Swapped3Way("vtor_q_cmp_u64_f64(" + AsUInt64(r) + ", " + AsDouble(l) + ")", op);
}

std::string ExprWriter::CompareText(const BinaryExpr&, const std::string& op, const ExprValue& l,
                                    const ExprValue& r) const {
    return Signed3Way("vtor_q_cmp_mem(" + l.Value + ", " + l.Length + ", " + r.Value + ", " + r.Length + ")", op);
}

// Arrays other than CHAR: equal or not, element by element, against an
// array of the same element type and length.
std::string ExprWriter::CompareArrays(const BinaryExpr& e, const std::string& op, const ExprValue& l,
                                      const ExprValue& r) const {
    if (op != "==" && op != "!=") {
        Refuse(Describe(l.Kind == ExprValueKind::Array ? *e.Left : *e.Right,
                        l.Kind == ExprValueKind::Array ? l : r) +
               " can only be compared with = or <>");
    }
    if (l.Kind != r.Kind || l.Type != r.Type || l.MaxLength != r.MaxLength) {
        Refuse("cannot compare " + Describe(*e.Left, l) + " with " + Describe(*e.Right, r) +
               ": arrays compare only with arrays of the same type and length");
    }
    const std::string n = std::to_string(l.MaxLength) + "U";
    std::string equal;
    if (l.Type == TovelType::Float) {
        equal = "vtor_q_eq_f32s(" + l.Value + ", " + r.Value + ", " + n + ")";
    } else if (l.Type == TovelType::Double) {
        equal = "vtor_q_eq_f64s(" + l.Value + ", " + r.Value + ", " + n + ")";
    } else {
        // Integers and bools have one representation per value.
        equal = "(memcmp(" + l.Value + ", " + r.Value + ", sizeof(" + l.Value + ")) == 0)";
    }
    return op == "==" ? equal : Not(equal);
}

// A string literal longer than the text it is compared with could never be
// equal to it and is almost surely a mistake in the query.
void ExprWriter::CheckLiteralFits(const BinaryExpr& e, const ExprValue& l, const ExprValue& r) const {
    const bool lLit = l.IsLiteral && l.Kind == ExprValueKind::Text;
    const bool rLit = r.IsLiteral && r.Kind == ExprValueKind::Text;
    if (lLit == rLit) return;
    const ExprValue& lit = lLit ? l : r;
    const ExprValue& other = lLit ? r : l;
    const QueryExpr& otherExpr = lLit ? *e.Right : *e.Left;
    if (lit.MaxLength > other.MaxLength) {
        Refuse("the text " + (lLit ? e.Left : e.Right)->ToString() + " is longer than " +
               Describe(otherExpr, other) + " can hold");
    }
}

Truth ExprWriter::Like(const BinaryExpr& e) const {
    const ExprValue v = Value(*e.Left);
    const ExprValue p = Value(*e.Right);
    if (v.IsNullLiteral || p.IsNullLiteral) return {"0", "0"};
    if (v.Kind != ExprValueKind::Text) Refuse(e.Op + " needs text; " + Describe(*e.Left, v) + " is not text");
    if (p.Kind != ExprValueKind::Text) {
        Refuse(e.Op + " needs a text pattern; " + Describe(*e.Right, p) + " is not text");
    }
    const std::string match =
        "vtor_like_match(" + p.Value + ", " + p.Length + ", " + v.Value + ", " + v.Length + ")";
    const std::string known = And(Not(v.IsNull), Not(p.IsNull));
    Truth t{And(known, match), And(known, Not(match))};
    if (e.Op == "NOT LIKE") std::swap(t.True, t.False);
    return t;
}

} // namespace vantorel::queryexpr
