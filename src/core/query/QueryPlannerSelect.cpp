// SELECT planning: resolution, the SQL-shape checks, the source and the
// operator tree on top of it.
#include <algorithm>

#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"

namespace vantorel {

using namespace planner_detail;

bool QueryPlanner::HasAggregateExpression(const QueryExprPtr& expr) { return ContainsAggregateCall(expr); }

bool QueryPlanner::HasAggregateExpressions(const std::vector<QueryExprPtr>& list) {
    return std::any_of(list.begin(), list.end(), [](const QueryExprPtr& e) { return HasAggregateExpression(e); });
}

bool QueryPlanner::ContainsWindowFunction(const QueryExprPtr& expr) {
    if (!expr) return false;
    if (auto a = expr->As<AliasExpr>()) return ContainsWindowFunction(a->Expr);
    if (auto f = expr->As<FunctionCallExpr>()) return IsWindowName(f->Name);
    if (auto b = expr->As<BinaryExpr>()) return ContainsWindowFunction(b->Left) || ContainsWindowFunction(b->Right);
    if (auto u = expr->As<UnaryExpr>()) return ContainsWindowFunction(u->Operand);
    return false;
}

bool QueryPlanner::HasWindowFunctions(const std::vector<QueryExprPtr>& list) {
    return std::any_of(list.begin(), list.end(), [](const QueryExprPtr& e) { return ContainsWindowFunction(e); });
}

std::string QueryPlanner::BuildSelectSummary(const QueryPlanNode& node) {
    if (node.Kind == QueryPlanNodeKind::Projection && !node.Children.empty()) {
        return BuildSelectSummary(*node.Children.front());
    }
    if (node.Kind == QueryPlanNodeKind::Filter && !node.Children.empty() &&
        (node.Description == "WHERE filter" || node.Description == "HAVING filter")) {
        return BuildSelectSummary(*node.Children.front());
    }
    return node.Description;
}

namespace {

bool PreservesRequestedOrder(const QueryPlanNode& node) {
    if (auto a = node.As<TableAccessPlanNode>()) return a->Access->PreservesOrder;
    if (node.Kind == QueryPlanNodeKind::Filter && !node.Children.empty()) {
        return PreservesRequestedOrder(*node.Children.front());
    }
    return false;
}

bool IsIntegerLiteral(const QueryExprPtr& e) {
    auto lit = e ? e->As<LiteralExpr>() : nullptr;
    if (!lit || lit->Text.empty()) return false;
    size_t i = lit->Text[0] == '-' ? 1 : 0;
    if (i >= lit->Text.size()) return false;
    for (; i < lit->Text.size(); ++i) {
        if (lit->Text[i] < '0' || lit->Text[i] > '9') return false;
    }
    return true;
}

bool IsWindowCall(const QueryExprPtr& item, const FunctionCallExpr** call) {
    QueryExprPtr e = item;
    while (e && e->Is<AliasExpr>()) e = e->As<AliasExpr>()->Expr;
    auto f = e ? e->As<FunctionCallExpr>() : nullptr;
    if (f && IsWindowName(f->Name)) {
        *call = f;
        return true;
    }
    return false;
}


// Result columns of one SELECT, counting * as every column of its tables.
size_t ResultColumnCount(const ParsedSelectQuery& q, const AliasMap& aliases) {
    size_t n = 0;
    for (const auto& item : q.SelectList) {
        if (item->Is<StarExpr>()) {
            for (const auto& e : aliases.Entries()) n += e.second->Columns.size();
        } else {
            ++n;
        }
    }
    return n;
}

// Shapes whose generated result would differ from what SQL gives are refused.
void CheckSqlShape(const std::string& name, const ParsedSelectQuery& q, const AliasMap& aliases,
                   const TableMap& tables) {
    bool selectAggregates = QueryPlanner::HasAggregateExpressions(q.SelectList);
    bool havingAggregates = QueryPlanner::HasAggregateExpression(q.Having);
    bool aggregates = selectAggregates || havingAggregates || !q.GroupBy.empty();

    for (const auto& item : q.SelectList) {
        const FunctionCallExpr* window = nullptr;
        if (IsWindowCall(item, &window)) {
            if (!window->Args.empty()) {
                Fail(name, "Window function '" + window->Name + "' takes no arguments");
            }
            continue;
        }
        CheckCalls(name, item, true, "the SELECT list");
    }
    CheckCalls(name, q.Where, false, "WHERE");
    for (const auto& j : q.Joins) CheckCalls(name, j.Condition, false, "ON");
    for (const auto& g : q.GroupBy) {
        CheckCalls(name, g, false, "GROUP BY");
        if (IsIntegerLiteral(g)) Fail(name, "GROUP BY by column position is not supported; name the column");
    }
    CheckCalls(name, q.Having, true, "HAVING");
    if (q.Having && q.GroupBy.empty() && !selectAggregates && !havingAggregates) {
        Fail(name, "HAVING needs GROUP BY or an aggregate function");
    }
    for (const auto& o : q.OrderBy) {
        CheckCalls(name, o.Expr, aggregates, "ORDER BY of a query without aggregation");
        if (IsIntegerLiteral(o.Expr)) Fail(name, "ORDER BY by column position is not supported; name the column");
    }
    if (q.Limit) {
        CheckCalls(name, q.Limit, false, "LIMIT");
        bool ok = false;
        if (auto lit = q.Limit->As<LiteralExpr>()) {
            auto v = querytext::TryParseInt32(lit->Text);
            ok = IsIntegerLiteral(q.Limit) && v && *v >= 0;
        } else if (auto p = q.Limit->As<QueryParamExpr>()) {
            ok = TovelTypeExtensions::IsIntegral(p->Type) && p->ArrayLength == 0;
        }
        if (!ok) Fail(name, "LIMIT must be a non-negative integer literal or an integer parameter");
    }
    // A join step sees the rows of the tables before it; an ON condition
    // that reads a table joined later would read a row that is not there.
    NameSet visible;
    visible.Add(q.FromAlias ? *q.FromAlias : q.FromTable);
    for (const auto& j : q.Joins) {
        std::string own = j.Alias ? *j.Alias : j.Table;
        visible.Add(own);
        NameSet used;
        QueryPlanner::CollectReferencedAliases(j.Condition, aliases, used);
        for (const auto& u : used.Names()) {
            if (!visible.Contains(u)) {
                Fail(name, "The ON condition of '" + own + "' reads '" + u + "', which is joined after it");
            }
        }
    }
    for (size_t i = 0; i < q.Joins.size(); ++i) {
        if ((q.Joins[i].Type == JoinType::Right || q.Joins[i].Type == JoinType::Full) && q.Joins.size() > 1) {
            Fail(name, "RIGHT and FULL joins are supported only as the single JOIN of a query");
        }
    }

    if (q.Unions.empty()) return;
    // The grouping, DISTINCT and ORDER BY of the statement apply to the
    // combined rows of all branches; SQL applies those of the first SELECT to
    // that SELECT alone, so they are refused there.
    if (!q.GroupBy.empty() || q.Having || selectAggregates) {
        Fail(name, "GROUP BY, HAVING and aggregate functions are not supported in the first SELECT of a UNION");
    }
    if (QueryPlanner::HasWindowFunctions(q.SelectList)) {
        Fail(name, "Window functions are not supported in a UNION");
    }
    if (q.IsDistinct && !q.UnionDeduplicates) {
        Fail(name, "SELECT DISTINCT is not supported in the first SELECT of a UNION ALL");
    }
    // A compound's ORDER BY sorts its result rows, so it can only name a
    // result column of the first SELECT (by column name or alias).
    bool star = std::any_of(q.SelectList.begin(), q.SelectList.end(),
                            [](const QueryExprPtr& e) { return e->Is<StarExpr>(); });
    for (const auto& o : q.OrderBy) {
        auto ref = o.Expr->As<ColumnRefExpr>();
        bool matches = ref && star;
        for (const auto& item : q.SelectList) {
            if (!ref || matches) break;
            if (auto a = item->As<AliasExpr>()) {
                matches = NameEquals(a->Alias, ref->Column) && !ref->Table;
                if (auto inner = a->Expr->As<ColumnRefExpr>()) matches = matches || NameEquals(inner->Column, ref->Column);
            } else if (auto c = item->As<ColumnRefExpr>()) {
                matches = NameEquals(c->Column, ref->Column);
            }
        }
        if (!matches) Fail(name, "ORDER BY of a UNION must name a result column of the first SELECT");
    }
    size_t columns = ResultColumnCount(q, aliases);
    for (const auto& branch : q.Unions) {
        AliasMap branchAliases;
        const TableDefPtr* t = tables.Find(branch->FromTable);
        if (t) branchAliases.Add(branch->FromAlias ? *branch->FromAlias : branch->FromTable, *t);
        for (const auto& j : branch->Joins) {
            const TableDefPtr* jt = tables.Find(j.Table);
            if (jt) branchAliases.Add(j.Alias ? *j.Alias : j.Table, *jt);
        }
        if (QueryPlanner::HasWindowFunctions(branch->SelectList)) {
            Fail(name, "Window functions are not supported in a UNION");
        }
        if (ResultColumnCount(*branch, branchAliases) != columns) {
            Fail(name, "Every SELECT of a UNION must have the same number of result columns");
        }
    }
}

bool SupportsAppendShape(const ParsedSelectQuery& q, const std::string& table) {
    return querytext::EqualsIgnoreCase(q.FromTable, table) && q.Joins.empty() && !q.IsDistinct && q.GroupBy.empty() &&
           q.OrderBy.empty() && !q.Having && !QueryPlanner::HasWindowFunctions(q.SelectList);
}

bool ShouldUseAppend(const ParsedSelectQuery& q) {
    if (q.Unions.empty() || q.UnionDeduplicates) return false;
    if (!SupportsAppendShape(q, q.FromTable)) return false;
    for (const auto& b : q.Unions) {
        if (!b->Unions.empty() || !SupportsAppendShape(*b, q.FromTable)) return false;
    }
    return true;
}

bool SupportsHashGrouping(const std::vector<QueryExprPtr>& groupBy) {
    return std::all_of(groupBy.begin(), groupBy.end(), [](const QueryExprPtr& e) { return e->Is<ColumnRefExpr>(); });
}

bool CanUseHashAggregate(const ParsedSelectQuery& q, const QueryPlanNode& source, bool hasAgg) {
    if (q.GroupBy.empty() || !q.Unions.empty() || q.IsDistinct || !SupportsHashGrouping(q.GroupBy)) return false;
    if (!hasAgg) return q.Joins.empty();
    std::vector<const JoinPlanNode*> joins;
    for (const QueryPlanNode* n : source.DescendantsAndSelf()) {
        if (auto j = n->As<JoinPlanNode>()) joins.push_back(j);
    }
    if (joins.empty()) return true;
    if (joins.size() != 1 || q.Joins.size() != 1) return false;
    if (joins.front()->JoinType == JoinType::Full) return false;
    JoinStrategy s = joins.front()->JoinPlan ? joins.front()->JoinPlan->Strategy : JoinStrategy::NestedLoop;
    return s != JoinStrategy::MergeJoin && s != JoinStrategy::HashJoin;
}

bool ShouldUseOrderedStrategy(const ParsedSelectQuery& q, const QueryPlanNode& node) {
    return !q.OrderBy.empty() && q.GroupBy.empty() && !q.IsDistinct && q.Unions.empty() && !q.Having &&
           q.Joins.empty() && !QueryPlanner::HasWindowFunctions(q.SelectList) && !PreservesRequestedOrder(node);
}

bool ShouldUseTopK(const ParsedSelectQuery& q, const QueryPlanNode& node) {
    auto limit = QueryPlanner::TryParseLimit(q.Limit);
    return limit && *limit >= 1 && *limit <= 256 && ShouldUseOrderedStrategy(q, node);
}

int32_t LimitRows(const QueryExprPtr& limit, int32_t rows) {
    auto parsed = QueryPlanner::TryParseLimit(limit);
    int32_t k = parsed ? *parsed : rows;
    return std::max(1, rows > 0 ? std::min(rows, k) : k);
}

QueryPlanNodePtr BuildSelectRoot(const std::string& name, const ParsedSelectQuery& q, const TableMap& tables,
                                 const QueryPlanNodePtr& source) {
    auto texts = [](int32_t rows, std::optional<std::string> complexity, std::string description) {
        return NodeTexts{rows, std::move(complexity), std::move(description)};
    };
    QueryPlanNodePtr node = source;
    if (q.Where) node = std::make_shared<FilterPlanNode>(node, q.Where, texts(node->EstimatedRows, {}, "WHERE filter"));

    if (!q.Unions.empty()) {
        std::vector<QueryPlanNodePtr> branches{node};
        for (const auto& b : q.Unions) branches.push_back(QueryPlanner::PlanSelectState(name, *b, tables).Root);
        int64_t sum = 0;
        for (const auto& b : branches) sum += std::max(b->EstimatedRows, 1);
        int32_t r = querytext::Saturate32(std::max<int64_t>(sum, 1));
        if (!q.UnionDeduplicates && ShouldUseAppend(q)) {
            node = std::make_shared<AppendPlanNode>(branches, texts(r, "O(N)", "streaming UNION ALL append"));
        } else {
            node = std::make_shared<UnionPlanNode>(
                branches, q.UnionDeduplicates,
                texts(r, q.UnionDeduplicates ? "O(N log N)" : "O(N)", q.UnionDeduplicates ? "UNION" : "UNION ALL"));
        }
    }

    bool hasAgg = QueryPlanner::HasAggregateExpressions(q.SelectList) ||
                  (q.Having && QueryPlanner::HasAggregateExpression(q.Having));
    if (hasAgg || !q.GroupBy.empty()) {
        bool streaming = hasAgg && q.GroupBy.empty() && q.Unions.empty() && !q.IsDistinct && q.OrderBy.empty() &&
                         q.Joins.empty();
        bool hash = CanUseHashAggregate(q, *source, hasAgg);
        if (!q.GroupBy.empty() && !hash) {
            std::vector<OrderByItem> keys;
            for (const auto& g : q.GroupBy) keys.push_back(OrderByItem{g, false});
            node = std::make_shared<SortPlanNode>(node, keys, texts(node->EstimatedRows, "O(N log N)", "GROUP BY sort"));
        }
        int32_t g = q.GroupBy.empty() ? 1 : std::max(node->EstimatedRows, 1);
        if (hash) {
            node = std::make_shared<HashAggregatePlanNode>(
                node, q.GroupBy, q.SelectList, texts(g, "O(N)", hasAgg ? "hash grouped aggregate" : "hash grouping"));
        } else {
            std::string d = !q.GroupBy.empty() ? "GROUP BY aggregate" : streaming ? "streaming aggregate" : "aggregate";
            node = std::make_shared<AggregatePlanNode>(node, q.GroupBy, q.SelectList, streaming,
                                                       texts(g, node->Complexity, d));
        }
    }
    if (q.Having) node = std::make_shared<FilterPlanNode>(node, q.Having, texts(node->EstimatedRows, {}, "HAVING filter"));
    if (q.IsDistinct) {
        if (q.Joins.empty() && q.Unions.empty() && q.GroupBy.empty()) {
            node = std::make_shared<HashDistinctPlanNode>(node, texts(node->EstimatedRows, "O(N)", "hash distinct"));
        } else {
            node = std::make_shared<DistinctPlanNode>(node, texts(node->EstimatedRows, {}, "DISTINCT"));
        }
    }

    bool topK = ShouldUseTopK(q, *node);
    bool multi = !topK && ShouldUseOrderedStrategy(q, *node);
    if (!q.OrderBy.empty()) {
        if (topK && q.Limit) {
            node = std::make_shared<TopKPlanNode>(node, q.OrderBy, q.Limit,
                                                  texts(LimitRows(q.Limit, node->EstimatedRows), "O(N * log K)",
                                                        "top-k ordered limit"));
        } else if (multi) {
            node = std::make_shared<MultiPassSortPlanNode>(node, q.OrderBy, NodeTexts{node->EstimatedRows, {}, {}});
        } else {
            node = std::make_shared<SortPlanNode>(node, q.OrderBy, texts(node->EstimatedRows, "O(N log N)", "ORDER BY"));
        }
    }
    if (QueryPlanner::HasWindowFunctions(q.SelectList)) {
        bool streaming = topK || (PreservesRequestedOrder(*source) && q.Unions.empty() && q.GroupBy.empty() &&
                                  !q.IsDistinct);
        node = std::make_shared<RankingPlanNode>(
            node, q.OrderBy, streaming, texts(node->EstimatedRows, {}, streaming ? "streaming ranking" : "ranking"));
    }
    if (q.Limit && !topK && !multi) {
        node = std::make_shared<LimitPlanNode>(node, q.Limit, texts(LimitRows(q.Limit, node->EstimatedRows), {}, "LIMIT"));
    }
    return std::make_shared<ProjectionPlanNode>(node, q.SelectList, texts(node->EstimatedRows, {}, "SELECT projection"));
}

} // namespace

QueryPlanner::SelectPlanningState QueryPlanner::PlanSelectState(const std::string& queryName,
                                                                const ParsedSelectQuery& query,
                                                                const TableMap& tables) {
    AliasMap aliases;
    ResolveTableRef(queryName, query.FromTable, query.FromAlias, tables, aliases);
    for (const auto& j : query.Joins) ResolveTableRef(queryName, j.Table, j.Alias, tables, aliases);
    ValidateExprList(queryName, query.SelectList, aliases);
    ValidateExpr(queryName, query.Where, aliases);
    ValidateExprList(queryName, query.GroupBy, aliases);
    ValidateExpr(queryName, query.Having, aliases);
    for (const auto& o : query.OrderBy) ValidateExpr(queryName, o.Expr, aliases);
    ValidateExpr(queryName, query.Limit, aliases);
    // ON conditions are checked like every other clause.
    for (const auto& j : query.Joins) ValidateExpr(queryName, j.Condition, aliases);
    CheckSqlShape(queryName, query, aliases, tables);

    const TableDefPtr* from = aliases.Find(query.FromAlias ? *query.FromAlias : query.FromTable);
    TableDefPtr fromTable = from ? *from : *tables.Find(query.FromTable);
    SelectSourcePlan source;
    if (query.Joins.empty()) {
        source = PlanSingleTableSource(query, aliases, fromTable);
    } else if (std::all_of(query.Joins.begin(), query.Joins.end(),
                           [](const JoinClause& j) { return j.Type == JoinType::Inner; })) {
        source = PlanInnerJoinSource(query, aliases, fromTable);
    } else {
        source = PlanSequentialJoinSource(query, aliases, fromTable);
    }
    SelectPlanningState state;
    state.Accesses = source.Accesses;
    state.JoinPlan = source.JoinPlan;
    state.Root = BuildSelectRoot(queryName, query, tables, source.SourceNode);
    state.EstimatedRows = state.Root->EstimatedRows;
    state.Complexity = state.Root->Complexity;
    state.Summary = BuildSelectSummary(*state.Root);
    return state;
}

} // namespace vantorel
