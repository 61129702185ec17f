#pragma once
// Inside of the expression writer, shared by its QueryExpr*.cpp files.
//
// A condition is written as two C conditions: one true exactly when the SQL
// condition is TRUE, one true exactly when it is FALSE; when neither holds it
// is UNKNOWN. NOT swaps them, AND and OR combine them as SQL's three-valued
// logic says, so no run-time tri-state value is needed and WHERE reads only
// the first. A value is an ExprValue whose Value text is read only where its
// IsNull text is zero.
#include <string>
#include <vector>

#include "emit/query/QueryExpressions.hpp"

namespace vantorel::queryexpr {

struct Truth {
    std::string True;  // nonzero when the condition is TRUE
    std::string False; // nonzero when it is FALSE
};

// C condition texts, folding the constants "0" and "1".
std::string Or(const std::string& a, const std::string& b);
std::string And(const std::string& a, const std::string& b);
std::string Not(const std::string& a);

// Whether a value takes part in numeric comparisons and arithmetic.
bool IsNumeric(const ExprValue& v);
// Its 64-bit signed reading ("(int64_t)(x)"), for Int64 and Bool values.
std::string AsInt64(const ExprValue& v);
std::string AsDouble(const ExprValue& v);
// "'<sql>' (<type in SQL words>)", for messages.
std::string Describe(const QueryExpr& e, const ExprValue& v);
// The value of the NULL literal.
ExprValue NullValue();

// One expression tree against one context; refusals name the query.
class ExprWriter {
public:
    explicit ExprWriter(const ExprContext& ctx) : ctx_(ctx) {}

    Truth Condition(const QueryExpr& e) const;
    ExprValue Value(const QueryExpr& e) const;

    [[noreturn]] void Refuse(const std::string& detail) const;

private:
    // Conditions (QueryExpressions.cpp, QueryExprCompare.cpp).
    Truth Logic(const BinaryExpr& e) const;
    Truth Comparison(const BinaryExpr& e) const;
    Truth Like(const BinaryExpr& e) const;
    Truth NullTest(const BinaryExpr& e) const;
    Truth NumberAsCondition(const QueryExpr& e) const;
    std::string CompareText(const BinaryExpr& e, const std::string& op, const ExprValue& l,
                            const ExprValue& r) const;
    std::string CompareNumbers(const std::string& op, const ExprValue& l, const ExprValue& r) const;
    std::string CompareArrays(const BinaryExpr& e, const std::string& op, const ExprValue& l,
                              const ExprValue& r) const;
    void CheckLiteralFits(const BinaryExpr& e, const ExprValue& l, const ExprValue& r) const;

    // Values (QueryExprValues.cpp).
    ExprValue Column(const ColumnRefExpr& e) const;
    ExprValue Param(const QueryParamExpr& e) const;
    ExprValue Literal(const LiteralExpr& e) const;
    ExprValue FloatLiteral(const std::string& text) const;
    ExprValue IntegerLiteral(const std::string& text) const;
    ExprValue Arithmetic(const BinaryExpr& e) const;
    ExprValue IntegerArithmetic(const std::string& op, const ExprValue& l, const ExprValue& r) const;
    ExprValue FloatArithmetic(const std::string& op, const ExprValue& l, const ExprValue& r) const;
    ExprValue Coalesce(const FunctionCallExpr& e) const;
    ExprValue CoalesceType(const std::vector<ExprValue>& args, const std::vector<const QueryExpr*>& exprs) const;
    ExprValue BooleanValue(const QueryExpr& e) const;
    // The context's value standing for this call, or null.
    const ExprValue* Substitute(const FunctionCallExpr& e) const;

    // Columns: the access that holds the column, and its row variable.
    struct ResolvedColumn {
        const TableAccess* Access;
        const ColumnDef* Column;
    };
    ResolvedColumn Resolve(const ColumnRefExpr& e) const;
    std::string RowVar(const TableAccess& access) const;

    const ExprContext& ctx_;
};

} // namespace vantorel::queryexpr
