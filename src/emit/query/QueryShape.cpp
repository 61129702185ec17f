// Shape flags of a SELECT (which execution strategy it needs), aggregate and
// window detection, and the refusals of shapes that do not run yet.
#include <cctype>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

bool NamesTable(const std::string& name, const TableDef& table) { return Utf8::EqualsIgnoreCase(name, table.Name); }

bool HasUnions(const ParsedSelectQuery& q) { return !q.Unions.empty(); }

// An alias around a column is not unwrapped, so it counts as an expression here. A null pointer
// gives false.
bool IsColumnRef(const QueryExprPtr& e) { return e && e->Is<ColumnRefExpr>(); }

// Also true for an empty ORDER BY, so callers test separately that there is one.
bool AllOrderByColumns(const ParsedSelectQuery& q) {
    for (const auto& o : q.OrderBy)
        if (!IsColumnRef(o.Expr)) return false;
    return true;
}

// The first aggregate call in an expression tree, or null.
const FunctionCallExpr* FindAggregate(const QueryExprPtr& e) {
    if (!e) return nullptr;
    if (auto a = e->As<AliasExpr>()) return FindAggregate(a->Expr);
    if (auto f = e->As<FunctionCallExpr>()) {
        // The outermost aggregate wins and its arguments are not searched; the arguments of other
        // functions are, so ABS(SUM(x)) yields SUM.
        if (QueryEmitter::IsAggregateFunctionName(f->Name)) return f;
        for (const auto& arg : f->Args)
            if (auto r = FindAggregate(arg)) return r;
        return nullptr;
    }
    if (auto b = e->As<BinaryExpr>()) {
        if (auto r = FindAggregate(b->Left)) return r;
        return FindAggregate(b->Right);
    }
    if (auto u = e->As<UnaryExpr>()) return FindAggregate(u->Operand);
    return nullptr;
}

// Looks in the select list, then HAVING, then ORDER BY. The first hit is the function a refusal
// names.
const FunctionCallExpr* FindAggregateInQuery(const ParsedSelectQuery& q) {
    for (const auto& e : q.SelectList)
        if (auto f = FindAggregate(e)) return f;
    if (auto f = FindAggregate(q.Having)) return f;
    for (const auto& o : q.OrderBy)
        if (auto f = FindAggregate(o.Expr)) return f;
    return nullptr;
}

// `what` is the subject of the sentence: "GROUP BY" becomes "GROUP BY is not supported yet."
// Longer texts therefore end in "which" or a comma. It never returns, so callers need no return
// after it.
[[noreturn]] void Refuse(const QueryPlan& plan, const std::string& what) {
    throw QueryPlanException(plan.QueryName, what + " is not supported yet.");
}

std::string OrderByText(const ParsedSelectQuery& q) {
    std::string s;
    for (const auto& o : q.OrderBy) s += (s.empty() ? "" : ", ") + o.Expr->ToString() + (o.Descending ? " DESC" : "");
    return s;
}

// Compares the column name only and ignores a table qualifier. That is enough for a DELETE, which
// has passed the one-table check before this runs.
bool ReadsColumn(const QueryExprPtr& e, const std::string& column) {
    if (!e) return false;
    if (auto c = e->As<ColumnRefExpr>()) return Utf8::EqualsIgnoreCase(c->Column, column);
    if (auto a = e->As<AliasExpr>()) return ReadsColumn(a->Expr, column);
    if (auto b = e->As<BinaryExpr>()) return ReadsColumn(b->Left, column) || ReadsColumn(b->Right, column);
    if (auto u = e->As<UnaryExpr>()) return ReadsColumn(u->Operand, column);
    if (auto f = e->As<FunctionCallExpr>()) {
        for (const auto& arg : f->Args)
            if (ReadsColumn(arg, column)) return true;
    }
    return false;
}

// A DELETE that scans finds its rows pass by pass; where its own deletes set
// a column of later rows to NULL (a foreign key of the table to itself with
// ON DELETE SET NULL), a WHERE over that column would judge those rows after
// the change, not before it as SQL does.
void RefuseSelfNullingDelete(const QueryPlan& plan) {
    // Without a WHERE no row is judged by its column values, so a foreign key set to NULL midway
    // changes nothing.
    if (!plan.DeleteQuery || !plan.DeleteQuery->Where) return;
    const TableAccess& a = *plan.Accesses.front();
    if (a.Strategy == ScanStrategy::PrimaryKeyLookup || a.UsesIndexLookup()) return;
    for (const auto& c : a.Table->Columns) {
        const bool selfNulling = c.ForeignKey && c.ForeignKey->OnDelete == OnDeleteAction::SetNull &&
                                 NamesTable(c.ForeignKey->RefTable, *a.Table);
        if (selfNulling && ReadsColumn(plan.DeleteQuery->Where, c.Name))
            Refuse(plan, "A DELETE whose WHERE reads " + c.Name + ", which its own deletes can set to NULL (ON "
                         "DELETE SET NULL of the table to itself),");
    }
}

// A write query reads and writes one table through one access.
void RefuseWriteShape(const QueryPlan& plan) {
    const bool parsed = plan.InsertQuery || plan.UpsertQuery || plan.UpdateQuery || plan.DeleteQuery;
    if (!parsed || plan.Accesses.empty())
        throw QueryPlanException(plan.QueryName, "the query has no plan to generate code from.");
    // Must come before the self-nulling check, which looks at the first access only.
    if (plan.Accesses.size() > 1) Refuse(plan, "A write query over more than one table");
    RefuseSelfNullingDelete(plan);
}

// Clauses whose strategies belong to later work, in the order a reader
// would look for them.
void RefuseClauses(const QueryPlan& plan, const ParsedSelectQuery& q) {
    // A join has its own refusals, and none of the single-table checks below apply to it.
    if (plan.Accesses.size() > 1 || !q.Joins.empty()) return QueryEmitter::RefuseJoinShape(plan);
    // Throws for a UNION that has no strategy; coming back means that one was found.
    if (HasUnions(q)) QueryEmitter::RefuseUnion(plan);
    // The checks below would refuse the GROUP BY, HAVING or aggregates of the first SELECT, which
    // are allowed in this case.
    if (HasUnions(q) && QueryEmitter::UnionHasGroupedBranch(plan)) return; // each SELECT groups on its own
    if (q.IsDistinct) Refuse(plan, "SELECT DISTINCT");
    // What passes is a GROUP BY over plain table columns together with an ORDER BY and no
    // aggregate. Queries for which RunsAsAggregate holds have left RefuseUnsupported before this
    // point.
    if (!q.GroupBy.empty() && !QueryEmitter::ComputeShape(plan).SortedGroupBy) Refuse(plan, "GROUP BY");
    if (q.Having) Refuse(plan, "HAVING");
    // This search goes deep, so it also catches an aggregate inside a larger expression, such as
    // SUM(x) + 1, which ContainsAggregate does not see.
    if (auto f = FindAggregateInQuery(q)) Refuse(plan, "The aggregate function " + f->Name + "()");
}

// ORDER BY runs where the access path delivers that order, or by a sort over
// table columns; window numbering over the primary key ascending, delivered
// so, or over a sort.
void RefuseOrdering(const QueryPlan& plan, const ParsedSelectQuery& q) {
    const TableAccess& first = *plan.Accesses.front();
    // The sort keys are resolved only for the exceptions this may throw; the result is dropped,
    // and the sort emitter resolves them again. Top-K relies on this, since UsesTopK does not
    // require that ORDER BY holds plain columns.
    if (QueryEmitter::UsesSortStrategy(QueryEmitter::ComputeShape(plan))) {
        // Refuses what it cannot order by.
        if (QueryEmitter::ComputeShape(plan).SortedGroupBy) QueryEmitter::ResolveGroupSortKeys(plan, *first.Table);
        else QueryEmitter::ResolveSortKeys(plan, *first.Table);
        return;
    }
    // No ORDER BY counts as delivered, since any order will do.
    const bool delivered = q.OrderBy.empty() || first.PreservesOrder;
    // Window queries that run over a sort have returned above. What is left must number rows while
    // streaming, so the query must suit it and the access must really deliver the order.
    if (QueryEmitter::HasWindowFunctions(q)) {
        if (!QueryEmitter::CanStreamWindowFunctions(q, first, false) || !delivered)
            Refuse(plan, "ROW_NUMBER() or RANK() other than over ORDER BY the primary key ascending (served by the "
                         "table's key order) or over a sort of table columns");
    }
    // Tested before the general case so that the message names the expression as the obstacle.
    if (!delivered && !AllOrderByColumns(q))
        Refuse(plan, "ORDER BY " + OrderByText(q) + " orders by an expression, and a sort by an expression");
    if (!delivered)
        Refuse(plan, "ORDER BY " + OrderByText(q) + (q.Limit ? " with TOP/LIMIT" : "") +
                         " needs a sort (no index or key order of the table delivers it), which");
}

// The functions' own arguments keep their names; a parameter may not take one.
void RefuseClashingParams(const QueryPlan& plan) {
    for (const auto& p : plan.Params) {
        // The clash is tested on the C name, the form that would stand beside these arguments in a
        // generated signature, not on the name as written in the query.
        const std::string c = CNameHelper::CName(p.Name);
        if (c == "txn" || c == "iter" || c == "iter_" || c == "out_row")
            throw QueryPlanException(plan.QueryName, "parameter @" + p.Name + " has the name of an argument of the "
                                                         "generated functions (" + c + "); rename it.");
    }
}

} // namespace

// True when no flag asks for another strategy. The flags left out need no test: HashJoin implies
// JoinQuery, HashGrouping implies GroupBy or SortedGroupBy, and a window query that cannot stream
// sets MultiPassWindow or NeedsMaterialization.
bool QueryEmitter::SelectShape::Streaming() const {
    return !JoinQuery && !PlainAggregate && !GroupedAggregate && !Append && !TopK && !MultiPassSort &&
           !MultiPassWindow && !GroupBy && !SortedGroupBy && !Union && !SortedUnion && !NeedsMaterialization;
}

// The match is case-sensitive, so the name must already be in upper case.
bool QueryEmitter::IsAggregateFunctionName(const std::string& name) {
    return name == "COUNT" || name == "SUM" || name == "MIN" || name == "MAX" || name == "AVG";
}

// Sees an aggregate only as the whole item, with or without an alias: SUM(x) AS s counts, SUM(x) +
// 1 does not. HasAggregateExpression is the variant that searches the whole tree.
bool QueryEmitter::ContainsAggregate(const QueryExprPtr& e) {
    if (!e) return false;
    if (auto a = e->As<AliasExpr>()) return ContainsAggregate(a->Expr);
    auto f = e->As<FunctionCallExpr>();
    return f && IsAggregateFunctionName(f->Name);
}

bool QueryEmitter::HasSelectAggregates(const ParsedSelectQuery& query) {
    for (const auto& e : query.SelectList)
        if (ContainsAggregate(e)) return true;
    return false;
}

// As with ContainsAggregate, the call must be the whole item, apart from an alias.
bool QueryEmitter::ContainsWindowFunction(const QueryExprPtr& e) {
    if (!e) return false;
    if (auto a = e->As<AliasExpr>()) return ContainsWindowFunction(a->Expr);
    auto f = e->As<FunctionCallExpr>();
    return f && (f->Name == "RANK" || f->Name == "ROW_NUMBER");
}

bool QueryEmitter::HasWindowFunctions(const ParsedSelectQuery& query) {
    for (const auto& e : query.SelectList)
        if (ContainsWindowFunction(e)) return true;
    return false;
}

bool QueryEmitter::HasAggregateExpression(const QueryExprPtr& e) { return FindAggregate(e) != nullptr; }

bool QueryEmitter::HasAggregateExpression(const std::vector<QueryExprPtr>& list) {
    for (const auto& e : list)
        if (HasAggregateExpression(e)) return true;
    return false;
}

// Needs three things: a GROUP BY, a hash aggregate node somewhere in the plan tree, and an
// aggregate in the select list or HAVING. A GROUP BY without aggregates gives false and is left to
// UsesHashGrouping.
bool QueryEmitter::UsesGroupedAggregate(const QueryPlan& plan, const ParsedSelectQuery& query) {
    if (query.GroupBy.empty() || !plan.Root) return false;
    bool hash = false;
    for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) hash = hash || n->As<HashAggregatePlanNode>();
    if (!hash) return false;
    return HasAggregateExpression(query.SelectList) || (query.Having && HasAggregateExpression(query.Having));
}

bool QueryEmitter::NeedsMaterialization(const ParsedSelectQuery& query, bool streamableWindows, bool append) {
    // An append gets past this test only; a GROUP BY in its first SELECT still gives true on the
    // next line.
    if (HasUnions(query) && !append) return true;
    if (!query.GroupBy.empty()) return true;
    if (!HasWindowFunctions(query)) return false;
    return !streamableWindows;
}

// Does not look at the query's own UNION list, because the first SELECT of an append carries it.
// SupportsAppendBranch adds that test for the others.
bool QueryEmitter::SupportsAppendRoot(const ParsedSelectQuery& query, const TableDef& table) {
    return NamesTable(query.FromTable, table) && query.Joins.empty() && !query.IsDistinct && query.GroupBy.empty() &&
           query.OrderBy.empty() && !query.Having && !HasWindowFunctions(query);
}

bool QueryEmitter::SupportsAppendBranch(const ParsedSelectQuery& branch, const TableDef& table) {
    return SupportsAppendRoot(branch, table) && !HasUnions(branch);
}

bool QueryEmitter::UsesAppend(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery) {
    if (joinQuery || !HasUnions(query) || query.UnionDeduplicates) return false;
    // A SELECT of the append may group: it runs on its own (QueryUnionGrouped.cpp).
    auto appends = [&table](const ParsedSelectQuery& q) {
        // Works on a copy: GROUP BY and HAVING are stripped so that SupportsAppendRoot passes over
        // them, while the plan's query must keep both.
        ParsedSelectQuery plain = q;
        plain.GroupBy.clear();
        plain.Having = nullptr;
        return SupportsAppendRoot(plain, table);
    };
    if (!appends(query)) return false;
    // Branches must be flat; one with a UNION of its own rules the append out.
    for (const auto& b : query.Unions)
        if (!appends(*b) || HasUnions(*b)) return false;
    return true;
}

// Gives the value of a literal LIMIT from 1 to INT32_MAX, and nothing for a null limit, a
// parameter or other expression, zero, a negative number or a larger one. " +10 " gives 10.
std::optional<int32_t> QueryEmitter::TryParseConstantLimit(const QueryExprPtr& limit) {
    auto lit = limit ? limit->As<LiteralExpr>() : nullptr;
    if (!lit) return std::nullopt;
    std::string t = lit->Text;
    size_t b = 0, e = t.size();
    while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    t = t.substr(b, e - b);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Rejects an empty text and a lone sign, which also makes reading t[0] below valid.
    if (i >= t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
    int64_t v = 0;
    for (size_t k = i; k < t.size(); ++k) {
        v = v * 10 + (t[k] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // "3000000000" is still in range at 300000000 and is rejected at the last digit.
        if (v > INT32_MAX) return std::nullopt;
    }
    if (t[0] == '-' || v <= 0) return std::nullopt;
    return static_cast<int32_t>(v);
}

bool QueryEmitter::UsesTopK(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery) {
    auto limit = TryParseConstantLimit(query.Limit);
    // LIMIT 256 is still top-K; LIMIT 257, or a limit given as a parameter, falls to the
    // multi-pass sort if ORDER BY holds plain columns.
    return limit && *limit <= 256 && !joinQuery && !orderSatisfied && !query.OrderBy.empty() && !HasUnions(query) &&
           query.GroupBy.empty() && !HasWindowFunctions(query);
}

// Does not look at LIMIT, so it can hold together with UsesTopK; ComputeShape lets top-K win.
bool QueryEmitter::UsesMultiPassSort(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery) {
    return !joinQuery && !orderSatisfied && !query.OrderBy.empty() && AllOrderByColumns(query) && !HasUnions(query) &&
           query.GroupBy.empty() && !HasWindowFunctions(query);
}

bool QueryEmitter::UsesMultiPassWindow(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery) {
    return !joinQuery && !orderSatisfied && HasWindowFunctions(query) && !query.OrderBy.empty() &&
           AllOrderByColumns(query) && !HasUnions(query) && query.GroupBy.empty();
}

// Judges the form of the query only. Whether the access delivers key order is a separate test in
// RefuseOrdering.
bool QueryEmitter::CanStreamWindowFunctions(const ParsedSelectQuery& query, const TableAccess& first,
                                            bool joinQuery) {
    if (joinQuery || !HasWindowFunctions(query) || query.IsDistinct || HasUnions(query) || !query.GroupBy.empty())
        return false;
    if (query.OrderBy.size() != 1 || query.OrderBy.front().Descending) return false;
    // The primary key is unique, so there are no ties and RANK() equals ROW_NUMBER(): one running
    // counter serves both.
    const ColumnDef* pk = first.Table->PrimaryKey();
    auto ref = query.OrderBy.front().Expr->As<ColumnRefExpr>();
    if (!pk || !ref || !Utf8::EqualsIgnoreCase(ref->Column, pk->Name)) return false;
    if (!ref->Table) return true;
    // With FROM Orders o, both o.Id and Orders.Id are accepted as the key, and x.Id is not.
    const std::string& from = query.FromAlias ? *query.FromAlias : query.FromTable;
    return Utf8::EqualsIgnoreCase(*ref->Table, from) || Utf8::EqualsIgnoreCase(*ref->Table, query.FromTable);
}

// Returns a pointer into table.Columns, valid as long as the table is. ResolveGroupSortKeys
// compares these pointers, so lookups that are to match must use the same TableDef. An expression,
// an alias or an unknown column gives null.
const ColumnDef* QueryEmitter::TryResolveGroupByColumn(const QueryExprPtr& e, const TableDef& table) {
    auto ref = e ? e->As<ColumnRefExpr>() : nullptr;
    if (!ref) return nullptr;
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, ref->Column)) return &c;
    return nullptr;
}

// Does not test for aggregates; ComputeShape does so before it calls this.
bool QueryEmitter::UsesHashGrouping(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery) {
    if (joinQuery || query.GroupBy.empty() || HasUnions(query) || query.IsDistinct || HasWindowFunctions(query))
        return false;
    for (const auto& g : query.GroupBy)
        if (!TryResolveGroupByColumn(g, table)) return false;
    return true;
}

// The UNION strategies exclude each other: with ORDER BY it is the sorted union, without it this
// one if duplicates are removed, and otherwise the append.
bool QueryEmitter::UsesMultiPassUnion(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery) {
    if (joinQuery || !HasUnions(query) || !query.UnionDeduplicates || !query.OrderBy.empty()) return false;
    if (!query.GroupBy.empty() || query.IsDistinct || query.Having || HasWindowFunctions(query)) return false;
    if (!NamesTable(query.FromTable, table) || !query.Joins.empty()) return false;
    for (const auto& b : query.Unions)
        if (!SupportsAppendBranch(*b, table)) return false;
    return true;
}

bool QueryEmitter::UsesMultiPassSortedUnion(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery) {
    // UnionDeduplicates is not tested, since this strategy is chosen with or without duplicate
    // removal.
    if (joinQuery || !HasUnions(query) || query.OrderBy.empty()) return false;
    if (!query.GroupBy.empty() || query.IsDistinct || query.Having || HasWindowFunctions(query)) return false;
    if (!NamesTable(query.FromTable, table) || !query.Joins.empty()) return false;
    for (const auto& b : query.Unions)
        if (!SupportsAppendBranch(*b, table)) return false;
    return true;
}

// Needs a SelectQuery and at least one access, which RefuseUnsupported checks first. The order of
// the assignments matters, because later flags read earlier ones.
QueryEmitter::SelectShape QueryEmitter::ComputeShape(const QueryPlan& plan) {
    SelectShape s;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const TableAccess& first = *plan.Accesses.front();
    const TableDef& table = *first.Table;
    s.JoinQuery = plan.Accesses.size() > 1;
    s.PlainAggregate = !s.JoinQuery && HasSelectAggregates(q) && q.GroupBy.empty();
    s.GroupedAggregate = UsesGroupedAggregate(plan, q);
    const bool anyAggregate = s.PlainAggregate || s.GroupedAggregate;
    s.WindowQuery = !s.JoinQuery && !anyAggregate && HasWindowFunctions(q);
    s.OrderSatisfied = !s.JoinQuery && first.PreservesOrder;
    s.StreamableWindows = CanStreamWindowFunctions(q, first, s.JoinQuery);
    s.Append = UsesAppend(q, table, s.JoinQuery);
    s.TopK = !anyAggregate && UsesTopK(q, s.OrderSatisfied, s.JoinQuery);
    // With an order no index delivers, ORDER BY price LIMIT 10 sets TopK and LIMIT 500 sets this
    // flag, never both.
    s.MultiPassSort = !anyAggregate && !s.TopK && UsesMultiPassSort(q, s.OrderSatisfied, s.JoinQuery);
    // Numbering over an order an index delivers, ties and all, is counted
    // over the sort's own order (the key last), as any other.
    s.MultiPassWindow = s.WindowQuery && !s.StreamableWindows && UsesMultiPassWindow(q, false, s.JoinQuery);
    s.HashGrouping = !anyAggregate && UsesHashGrouping(q, table, s.JoinQuery);
    // ORDER BY alone decides between the two grouping strategies.
    s.GroupBy = s.HashGrouping && q.OrderBy.empty();
    s.SortedGroupBy = s.HashGrouping && !q.OrderBy.empty();
    s.Union = !anyAggregate && UsesMultiPassUnion(q, table, s.JoinQuery);
    s.SortedUnion = !anyAggregate && UsesMultiPassSortedUnion(q, table, s.JoinQuery);
    s.HashJoin = s.JoinQuery && plan.JoinPlan && plan.JoinPlan->Strategy == JoinStrategy::HashJoin;
    // Set last, for what no strategy above has taken, such as ROW_NUMBER() over ORDER BY a + b.
    // TopK needs no mention: it already excludes unions, grouping and windows.
    s.NeedsMaterialization = !s.JoinQuery && !s.MultiPassSort && !s.MultiPassWindow && !s.GroupBy &&
                             !s.SortedGroupBy && !s.Union && !s.SortedUnion &&
                             NeedsMaterialization(q, s.StreamableWindows, s.Append);
    return s;
}

// Returns quietly for a query that can be generated and throws QueryPlanException otherwise.
void QueryEmitter::RefuseUnsupported(const QueryPlan& plan) {
    if (plan.Kind != QueryKind::Select) {
        RefuseWriteShape(plan);
        RefuseClashingParams(plan);
        return;
    }
    // Guards the dereferences below and in ComputeShape.
    if (!plan.SelectQuery || plan.Accesses.empty())
        throw QueryPlanException(plan.QueryName, "the query has no plan to generate code from.");
    const ParsedSelectQuery& q = *plan.SelectQuery;
    // Must come before RefuseClauses, which would refuse the aggregates themselves.
    if (RunsAsAggregate(plan)) {
        RefuseAggregateShape(plan);
        RefuseClashingParams(plan);
        return;
    }
    RefuseClauses(plan, q);
    const bool join = plan.Accesses.size() > 1;
    if (!join && !HasUnions(q)) RefuseOrdering(plan, q); // a UNION's ORDER BY: RefuseUnion
    // Stands before the return below so that joins and unions have their parameter names checked
    // too.
    RefuseClashingParams(plan);
    // A UNION runs on the strategy RefuseUnion chose it for, a join on its own.
    if (HasUnions(q) || join) return;
    // Every clause is carried out by the streaming path or a sort from here
    // on; the shape must agree, or a clause would be dropped.
    const SelectShape shape = ComputeShape(plan);
    if (!shape.Streaming() && !UsesSortStrategy(shape))
        throw QueryPlanException(plan.QueryName, "this query shape is not supported yet.");
}

} // namespace vantorel
