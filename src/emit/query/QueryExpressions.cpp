/*
 * Turns parsed query expressions into C source text under SQL's three-valued logic. A condition
 * travels as a Truth, a pair of C expressions, one nonzero when it is TRUE and one nonzero when it
 * is FALSE; both zero means unknown. Condition and Value call each other: a number met as a
 * condition goes through Value, and a logical operator met as a value goes through Condition. Or,
 * And and Not fold the constants "0" and "1" while the text is built, so a NULL check on something
 * never NULL vanishes from the output. The last part searches a plan for LIKE and writes the
 * run-time helpers.
 */
#include "emit/query/QueryExpressions.hpp"

#include "core/emit/RuntimeTemplate.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryExprDetail.hpp"

namespace vantorel {

namespace queryexpr {

// Folding compares the exact text, so a constant must be spelled "0" or "1" to be recognized.
// Or("0", "x") gives x, Or("x", "1") gives 1, and Or("x", "y") gives (x || y), parenthesized so
// that it can be nested in any other expression.
std::string Or(const std::string& a, const std::string& b) {
    if (a == "1" || b == "1") return "1";
    if (a == "0") return b;
    if (b == "0") return a;
    return "(" + a + " || " + b + ")";
}

std::string And(const std::string& a, const std::string& b) {
    if (a == "0" || b == "0") return "0";
    if (a == "1") return b;
    if (b == "1") return a;
    return "(" + a + " && " + b + ")";
}

std::string Not(const std::string& a) {
    if (a == "0") return "1";
    if (a == "1") return "0";
    // The operand must bind at least as tightly as "!", as the parenthesized results of And and Or
    // do; with a bare "x > 0" the negation would apply to x alone.
    return "!" + a;
}

// Always throws, which is why callers may end on it without returning a value.
void ExprWriter::Refuse(const std::string& detail) const { throw QueryPlanException(ctx_.QueryName, detail); }

Truth ExprWriter::Condition(const QueryExpr& e) const {
    if (const auto* alias = e.As<AliasExpr>()) return Condition(*alias->Expr);
    if (const auto* unary = e.As<UnaryExpr>()) {
        if (unary->Op != "NOT") Refuse("operator " + unary->Op + " is not supported");
        Truth operand = Condition(*unary->Operand);
        // Swapping the two halves negates TRUE and FALSE and leaves unknown, {0, 0}, as it is.
        return {operand.False, operand.True};
    }
    if (const auto* binary = e.As<BinaryExpr>()) {
        const std::string& op = binary->Op;
        if (op == "AND" || op == "OR") return Logic(*binary);
        if (op == "IS NULL" || op == "IS NOT NULL") return NullTest(*binary);
        if (op == "LIKE" || op == "NOT LIKE") return Like(*binary);
        if (op == "=" || op == "!=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=") {
            return Comparison(*binary);
        }
    }
    // The operators handled above must cover those Value hands to BooleanValue. One listed only
    // there would go round from Condition to Value and back without end.
    return NumberAsCondition(e);
}

Truth ExprWriter::Logic(const BinaryExpr& e) const {
    Truth l = Condition(*e.Left);
    Truth r = Condition(*e.Right);
    // With l TRUE {1, 0} and r unknown {0, 0} this gives {0, 0}, unknown; with l FALSE {0, 1} it
    // gives {0, 1}, FALSE whatever r is.
    if (e.Op == "AND") return {And(l.True, r.True), Or(l.False, r.False)};
    return {Or(l.True, r.True), And(l.False, r.False)};
}

// IS NULL is never unknown.
Truth ExprWriter::NullTest(const BinaryExpr& e) const {
    const std::string isNull = Value(*e.Left).IsNull;
    if (e.Op == "IS NULL") return {isNull, Not(isNull)};
    return {Not(isNull), isNull};
}

// A number used as a condition is TRUE when it is not zero.
Truth ExprWriter::NumberAsCondition(const QueryExpr& e) const {
    ExprValue v = Value(e);
    if (v.IsNullLiteral) return {"0", "0"};
    if (!IsNumeric(v)) Refuse(Describe(e, v) + " cannot be used as a condition; compare it with a value");
    // For a value that is never NULL this folds to "1" and drops out of both halves; otherwise it
    // stands first in the && and guards the comparison.
    const std::string known = Not(v.IsNull);
    // FALSE is written as the negation of TRUE, not as "== 0": beside its own
    // "!= 0" (x AND NOT x) a compiler calls the pair always false and refuses
    // it under -Werror.
    const std::string nonZero = "((" + v.Value + ") != 0)";
    return {And(known, nonZero), And(known, Not(nonZero))};
}

// A condition used as a value: 1, 0, or NULL when unknown.
ExprValue ExprWriter::BooleanValue(const QueryExpr& e) const {
    Truth t = Condition(e);
    ExprValue v;
    v.Kind = ExprValueKind::Bool;
    v.CType = "int";
    v.Type = TovelType::Bool;
    v.Value = t.True == "0" || t.True == "1" ? t.True : "(" + t.True + " ? 1 : 0)";
    // NULL when neither half holds. The folding is textual: for an IS NULL test on n this becomes
    // (!n && !!n), zero at run time but not the constant "0".
    v.IsNull = And(Not(t.True), Not(t.False));
    v.NonNegative = true;
    v.FitsDouble = true;
    return v;
}

ExprValue ExprWriter::Value(const QueryExpr& e) const {
    if (const auto* alias = e.As<AliasExpr>()) return Value(*alias->Expr);
    if (const auto* column = e.As<ColumnRefExpr>()) return Column(*column);
    if (const auto* param = e.As<QueryParamExpr>()) return Param(*param);
    if (const auto* literal = e.As<LiteralExpr>()) return Literal(*literal);
    if (const auto* call = e.As<FunctionCallExpr>()) {
        // Looked up before the name is judged, so a call that would otherwise be refused can stand
        // for a value already computed.
        if (const ExprValue* v = Substitute(*call)) return *v;
        if (call->Name == "COALESCE") return Coalesce(*call);
        Refuse("function " + call->Name + "() is not supported in expressions (only COALESCE is)");
    }
    if (const auto* binary = e.As<BinaryExpr>()) {
        const std::string& op = binary->Op;
        if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") return Arithmetic(*binary);
        if (op == "AND" || op == "OR" || op == "IS NULL" || op == "IS NOT NULL" || op == "LIKE" ||
            op == "NOT LIKE" || op == "=" || op == "!=" || op == "<>" || op == "<" || op == "<=" || op == ">" ||
            op == ">=") {
            return BooleanValue(e);
        }
        Refuse("operator " + op + " is not supported");
    }
    if (e.Is<UnaryExpr>()) return BooleanValue(e);
    if (e.Is<StarExpr>()) Refuse("* cannot be used as a value here");
    Refuse("expression '" + e.ToString() + "' is not supported");
}

// Matches the whole call text, arguments included, and the first match wins. The result points
// into the context's list; Value copies it at once.
const ExprValue* ExprWriter::Substitute(const FunctionCallExpr& e) const {
    if (ctx_.Substitutes.empty()) return nullptr;
    const std::string text = e.ToString();
    for (const auto& [key, value] : ctx_.Substitutes)
        if (Utf8::EqualsIgnoreCase(key, text)) return &value;
    return nullptr;
}

} // namespace queryexpr

std::string QueryExpressions::EmitTruth(const QueryExpr& e, const ExprContext& ctx) {
    // Only the TRUE half is used, so FALSE and unknown both come out as zero.
    return queryexpr::ExprWriter(ctx).Condition(e).True;
}

ExprValue QueryExpressions::EmitValue(const QueryExpr& e, const ExprContext& ctx) {
    return queryexpr::ExprWriter(ctx).Value(e);
}

namespace {

// A null pointer counts as no LIKE, so callers can pass absent clauses unchecked.
bool UsesLike(const QueryExprPtr& e) {
    if (!e) return false;
    if (const auto* b = e->As<BinaryExpr>()) {
        return b->Op == "LIKE" || b->Op == "NOT LIKE" || UsesLike(b->Left) || UsesLike(b->Right);
    }
    if (const auto* u = e->As<UnaryExpr>()) return UsesLike(u->Operand);
    if (const auto* a = e->As<AliasExpr>()) return UsesLike(a->Expr);
    if (const auto* f = e->As<FunctionCallExpr>()) {
        for (const auto& arg : f->Args)
            if (UsesLike(arg)) return true;
    }
    return false;
}

bool SelectUsesLike(const ParsedSelectQuery& q) {
    bool uses = UsesLike(q.Where) || UsesLike(q.Having) || UsesLike(q.Limit);
    for (const auto& item : q.SelectList) uses = uses || UsesLike(item);
    for (const auto& join : q.Joins) uses = uses || UsesLike(join.Condition);
    for (const auto& order : q.OrderBy) uses = uses || UsesLike(order.Expr);
    // Each UNION branch is a full select of its own, searched by recursion.
    for (const auto& branch : q.Unions) uses = uses || SelectUsesLike(*branch);
    return uses;
}

} // namespace

// Every place an expression of the query is evaluated is searched, so a
// LIKE in a select item or a UNION branch finds the matcher too.
bool QueryExpressions::NeedsLike(const QueryPlan& plan) {
    if (plan.SelectQuery && SelectUsesLike(*plan.SelectQuery)) return true;
    if (plan.UpdateQuery) {
        if (UsesLike(plan.UpdateQuery->Where)) return true;
        for (const auto& set : plan.UpdateQuery->Assignments)
            if (UsesLike(set.Value)) return true;
    }
    return plan.DeleteQuery && UsesLike(plan.DeleteQuery->Where);
}

// Since the helpers are written once for the whole output, withLike has to be true as soon as one
// of its queries needs LIKE.
void QueryExpressions::EmitRuntimeHelpers(CodeWriter& w, bool withLike) {
    RuntimeTemplate::Write(w, "query/values.c");
    if (withLike) RuntimeTemplate::Write(w, "query/like.c");
}

} // namespace vantorel
