/*
 * Renders expression trees as text by recursion. Parent nodes fetch their children's text through
 * ExprText, which gives an empty string for a missing child, so null operands need no checks here.
 */
#include "core/query/QueryExpr.hpp"

namespace vantorel {

std::string ColumnRefExpr::ToString() const { return Table ? *Table + "." + Column : Column; }

std::string QueryParamExpr::ToString() const { return "@" + Name + " " + TovelTypeExtensions::MemberName(Type); }

std::string LiteralExpr::ToString() const { return Text; }

// Parentheses keep the tree's grouping visible without precedence rules: NOT over a = 1 reads
// "(NOT (a = 1))".
std::string BinaryExpr::ToString() const {
    return "(" + ExprText(Left) + " " + Op + " " + ExprText(Right) + ")";
}

std::string UnaryExpr::ToString() const { return "(" + Op + " " + ExprText(Operand) + ")"; }

std::string FunctionCallExpr::ToString() const {
    std::string s = Name + "(";
    for (size_t i = 0; i < Args.size(); ++i) {
        if (i > 0) s += ", ";
        s += ExprText(Args[i]);
    }
    return s + ")";
}

std::string AliasExpr::ToString() const { return ExprText(Expr) + " AS " + Alias; }

std::string StarExpr::ToString() const { return "*"; }

// Created on first use; C++ guarantees that this initialisation happens once, even with several
// threads.
const std::shared_ptr<const StarExpr>& StarExpr::Instance() {
    static const std::shared_ptr<const StarExpr> instance = std::make_shared<const StarExpr>();
    return instance;
}

std::string ExprText(const QueryExprPtr& expr) { return expr ? expr->ToString() : std::string(); }

} // namespace vantorel
