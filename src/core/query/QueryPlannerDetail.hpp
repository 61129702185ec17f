#pragma once
// Helpers shared by the planner's source files; not part of its interface.
#include <string>

#include "core/query/QueryPlanner.hpp"

namespace vantorel::planner_detail {

[[noreturn]] void Fail(const std::string& queryName, const std::string& detail);

const ColumnDef* FindColumn(const TableDef& table, std::string_view name);

// Registers one table reference in the alias map and returns its table.
TableDefPtr ResolveTableRef(const std::string& queryName, const std::string& tableName,
                            const std::optional<std::string>& alias, const TableMap& tables, AliasMap& aliases);

void ValidateExpr(const std::string& queryName, const QueryExprPtr& expr, const AliasMap& aliases);
void ValidateExprList(const std::string& queryName, const std::vector<QueryExprPtr>& list, const AliasMap& aliases);

QueryExprPtr CombineConditions(const QueryExprPtr& a, const QueryExprPtr& b);

QueryPlanner::SelectSourcePlan PlanSingleTableSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                                     const TableDefPtr& fromTable);
QueryPlanner::SelectSourcePlan PlanInnerJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                                   const TableDefPtr& fromTable);
QueryPlanner::SelectSourcePlan PlanSequentialJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                                        const TableDefPtr& fromTable);

// Every table column an expression names (repeats kept). A name that is no
// column of the table is a select alias, whose own item is collected where
// it stands. Returns false for a "*" item (it reads every column).
bool CollectColumns(const QueryExprPtr& expr, const TableDef& table, std::vector<const ColumnDef*>& out);

// Whether a single-table SELECT reads, of its table, only what each entry
// of the index the access scans holds; the access is then read index-only.
bool ReadsOnlyIndexEntry(const ParsedSelectQuery& query, const TableAccess& access);

bool IsAggregateName(const std::string& name);
bool IsWindowName(const std::string& name);

// Refuses function calls the generated code would not evaluate as SQL does:
// unknown functions, misplaced, nested or misused aggregates, window calls
// inside expressions.
void CheckCalls(const std::string& queryName, const QueryExprPtr& expr, bool aggregatesAllowed,
                const std::string& clause, bool insideAggregate = false);

// Refuses comparisons whose two sides are of different kinds (text and a
// number, a single value and an array, varbinary and anything else).
void CheckComparisonTypes(const std::string& queryName, const QueryExprPtr& expr, const AliasMap& aliases);

} // namespace vantorel::planner_detail
