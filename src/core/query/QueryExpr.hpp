#pragma once
// Expression tree of a parsed query. Nodes are immutable once built and are
// shared by reference (BETWEEN uses its left operand twice), so they travel
// as shared pointers to const. Nothing here is resolved against the schema.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"

namespace vantorel {

class QueryExpr;
using QueryExprPtr = std::shared_ptr<const QueryExpr>;

class QueryExpr {
public:
    virtual ~QueryExpr() = default;
    // The text form used in plan descriptions and messages.
    virtual std::string ToString() const = 0;

    // The node as the given subclass, or null.
    template <typename T> const T* As() const { return dynamic_cast<const T*>(this); }
    template <typename T> bool Is() const { return As<T>() != nullptr; }
};

// A column, optionally qualified with a table name or alias as written.
class ColumnRefExpr final : public QueryExpr {
public:
    ColumnRefExpr(std::optional<std::string> table, std::string column)
        : Table(std::move(table)), Column(std::move(column)) {}
    std::string ToString() const override;
    const std::optional<std::string> Table;
    const std::string Column;
};

// One use of a query parameter with the type written at that use.
class QueryParamExpr final : public QueryExpr {
public:
    QueryParamExpr(std::string name, TovelType type, int32_t arrayLength)
        : Name(std::move(name)), Type(type), ArrayLength(arrayLength) {}
    std::string ToString() const override;
    const std::string Name; // without the leading @
    const TovelType Type;
    const int32_t ArrayLength; // array length, 1 for plain char, varbinary capacity, else 0
};

// A constant held as text: numbers as lexed, strings with their double
// quotes, "true", "false", "null".
class LiteralExpr final : public QueryExpr {
public:
    explicit LiteralExpr(std::string text) : Text(std::move(text)) {}
    std::string ToString() const override;
    const std::string Text;
};

class BinaryExpr final : public QueryExpr {
public:
    BinaryExpr(QueryExprPtr left, std::string op, QueryExprPtr right)
        : Left(std::move(left)), Op(std::move(op)), Right(std::move(right)) {}
    std::string ToString() const override;
    const QueryExprPtr Left;
    const std::string Op;
    const QueryExprPtr Right;
};

// A prefix operator; the parser only builds "NOT".
class UnaryExpr final : public QueryExpr {
public:
    UnaryExpr(std::string op, QueryExprPtr operand) : Op(std::move(op)), Operand(std::move(operand)) {}
    std::string ToString() const override;
    const std::string Op;
    const QueryExprPtr Operand;
};

// NAME(args) with the name upper-cased; NAME(*) holds the star expression.
class FunctionCallExpr final : public QueryExpr {
public:
    FunctionCallExpr(std::string name, std::vector<QueryExprPtr> args)
        : Name(std::move(name)), Args(std::move(args)) {}
    std::string ToString() const override;
    const std::string Name;
    const std::vector<QueryExprPtr> Args;
};

// A select-list item with AS.
class AliasExpr final : public QueryExpr {
public:
    AliasExpr(QueryExprPtr expr, std::string alias) : Expr(std::move(expr)), Alias(std::move(alias)) {}
    std::string ToString() const override;
    const QueryExprPtr Expr;
    const std::string Alias;
};

// "*" in a select list or as a call argument; one shared instance.
class StarExpr final : public QueryExpr {
public:
    std::string ToString() const override;
    static const std::shared_ptr<const StarExpr>& Instance();
};

// Text form of a possibly null expression ("" for null).
std::string ExprText(const QueryExprPtr& expr);

} // namespace vantorel
