#pragma once
// The syntax of one named query: one statement object per query kind.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/query/QueryExpr.hpp"

namespace vantorel {

// The parameters of one statement in first-use order. One list object is
// shared by a statement and all its UNION branches.
using QueryParamList = std::shared_ptr<const std::vector<QueryParam>>;

enum class JoinType : int32_t { Inner = 0, Left = 1, Right = 2, Full = 3 };

// "Inner", "Left", "Right", "Full".
const char* JoinTypeName(JoinType type);

struct JoinClause {
    std::string Table;
    std::optional<std::string> Alias;
    QueryExprPtr Condition; // the literal 1 for CROSS JOIN
    JoinType Type = JoinType::Inner;
};

struct OrderByItem {
    QueryExprPtr Expr;
    bool Descending = false;
    // In the ORDER BY of a UNION: the position of the result column the item
    // names (0-based, * expanded). -1 where the item is an expression over the
    // rows of the query's tables.
    int32_t ResultColumn = -1;
};

struct ParsedSelectQuery;
using ParsedSelectQueryPtr = std::shared_ptr<const ParsedSelectQuery>;

struct ParsedSelectQuery {
    std::vector<QueryExprPtr> SelectList;
    std::string FromTable;
    std::optional<std::string> FromAlias;
    std::vector<JoinClause> Joins;
    QueryExprPtr Where;
    std::vector<QueryExprPtr> GroupBy;
    QueryExprPtr Having;
    std::vector<OrderByItem> OrderBy;
    QueryExprPtr Limit; // the atom after TOP or LIMIT
    QueryParamList Params;
    // Later branches of a UNION chain, flattened; each has no branches itself.
    std::vector<ParsedSelectQueryPtr> Unions;
    bool IsDistinct = false;
    bool UnionDeduplicates = false;

    // The parameters (never null for parsed queries).
    const std::vector<QueryParam>& ParamList() const;
};

struct ParsedInsertQuery {
    std::string Table;
    std::vector<std::string> Columns;
    std::vector<QueryExprPtr> Values;
    QueryParamList Params;
    const std::vector<QueryParam>& ParamList() const;
};

// UPSERT has the fields of INSERT.
struct ParsedUpsertQuery {
    std::string Table;
    std::vector<std::string> Columns;
    std::vector<QueryExprPtr> Values;
    QueryParamList Params;
    const std::vector<QueryParam>& ParamList() const;
};

struct SetAssignment {
    std::string Column;
    QueryExprPtr Value;
};

struct ParsedUpdateQuery {
    std::string Table;
    std::vector<SetAssignment> Assignments;
    QueryExprPtr Where;
    QueryParamList Params;
    const std::vector<QueryParam>& ParamList() const;
};

struct ParsedDeleteQuery {
    std::string Table;
    QueryExprPtr Where;
    QueryParamList Params;
    const std::vector<QueryParam>& ParamList() const;
};

} // namespace vantorel
