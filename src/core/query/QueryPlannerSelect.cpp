// SELECT planning: resolution, the SQL-shape checks, the source and the
// operator tree on top of it.
#include <algorithm>
#include <charconv>

#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"

namespace vantorel {

using namespace planner_detail;

bool QueryPlanner::HasAggregateExpression(const QueryExprPtr& expr) { return ContainsAggregateCall(expr); }

bool QueryPlanner::HasAggregateExpressions(const std::vector<QueryExprPtr>& list) {
    return std::any_of(list.begin(), list.end(), [](const QueryExprPtr& e) { return HasAggregateExpression(e); });
}

// Searches through aliases, operators and unary operands. A function call is judged by its own
// name alone, without looking into its arguments.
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

// Describes the plan by its first telling node, stepping over projections and the WHERE and HAVING
// filters. The filters are recognised by their description text, so the strings set in AddGrouping
// and BuildSelectRoot must stay equal to these. A projection over a HAVING filter over a hash
// aggregate yields "hash grouped aggregate".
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

// Filtering drops rows without moving them, so the question passes through filters down to the
// table access. Any other node, a join included, answers false.
bool PreservesRequestedOrder(const QueryPlanNode& node) {
    if (auto a = node.As<TableAccessPlanNode>()) return a->Access->PreservesOrder;
    if (node.Kind == QueryPlanNodeKind::Filter && !node.Children.empty()) {
        return PreservesRequestedOrder(*node.Children.front());
    }
    return false;
}

// Decimal digits, with a minus sign at most, within int64 (or uint64 when positive).
bool FitsSixtyFourBits(const std::string& text) {
    const char* end = text.data() + text.size();
    // Negative text needs the signed parse, since from_chars takes no minus sign for an unsigned
    // type. Positive text gets the wider unsigned range, so 9223372036854775808 fits while
    // -9223372036854775809 does not.
    if (!text.empty() && text[0] == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(text.data(), end, v);
        return r.ec == std::errc() && r.ptr == end;
    }
    uint64_t v = 0;
    const auto r = std::from_chars(text.data(), end, v);
    // Both tests are needed: the error code catches a value out of range, and the end pointer
    // catches characters left over after the digits.
    return r.ec == std::errc() && r.ptr == end;
}

// Looks at the spelling only: an optional minus and at least one digit, of any length. A lone
// minus is refused. Whether the value fits is a separate question, answered by FitsSixtyFourBits
// where LIMIT needs it.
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

// True when the whole item, once its aliases are removed, is a window call. The pointer written to
// call points into the item's expression and is set only on success, so the expression must
// outlive its use.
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


// Whether two expressions are the same expression of the query: columns
// compare by the table reference they resolve to, not by how they are written.
bool SameExpr(const QueryExprPtr& a, const QueryExprPtr& b, const AliasMap& aliases) {
    // Two absent expressions are equal and one absent expression differs from any present one.
    // After this line both sides can be dereferenced.
    if (!a || !b) return !a && !b;
    if (auto ca = a->As<ColumnRefExpr>()) {
        auto cb = b->As<ColumnRefExpr>();
        if (!cb || !NameEquals(ca->Column, cb->Column)) return false;
        auto ka = QueryPlanner::ResolveColumnTableKey(*ca, aliases);
        auto kb = QueryPlanner::ResolveColumnTableKey(*cb, aliases);
        if (ka && kb) return NameEquals(*ka, *kb);
        // If either column does not resolve, the spelling decides: both must be qualified with the
        // same name, or both unqualified.
        return ca->Table.has_value() == cb->Table.has_value() && (!ca->Table || NameEquals(*ca->Table, *cb->Table));
    }
    if (auto la = a->As<LiteralExpr>()) {
        auto lb = b->As<LiteralExpr>();
        // Literals compare as text, so 1 and 1.0 count as different expressions.
        return lb && la->Text == lb->Text;
    }
    if (auto pa = a->As<QueryParamExpr>()) {
        auto pb = b->As<QueryParamExpr>();
        return pb && NameEquals(pa->Name, pb->Name);
    }
    if (auto ba = a->As<BinaryExpr>()) {
        auto bb = b->As<BinaryExpr>();
        // Operands are compared in place, so a + b and b + a are not the same expression here. A
        // GROUP BY expression therefore has to be repeated in the same operand order.
        return bb && ba->Op == bb->Op && SameExpr(ba->Left, bb->Left, aliases) && SameExpr(ba->Right, bb->Right, aliases);
    }
    if (auto ua = a->As<UnaryExpr>()) {
        auto ub = b->As<UnaryExpr>();
        return ub && ua->Op == ub->Op && SameExpr(ua->Operand, ub->Operand, aliases);
    }
    if (auto fa = a->As<FunctionCallExpr>()) {
        auto fb = b->As<FunctionCallExpr>();
        if (!fb || fa->Name != fb->Name || fa->Args.size() != fb->Args.size()) return false;
        for (size_t i = 0; i < fa->Args.size(); ++i) {
            if (!SameExpr(fa->Args[i], fb->Args[i], aliases)) return false;
        }
        return true;
    }
    if (auto aa = a->As<AliasExpr>()) {
        auto ab = b->As<AliasExpr>();
        // The AS name is ignored: x AS p and x AS q are the same expression.
        return ab && SameExpr(aa->Expr, ab->Expr, aliases);
    }
    // Of the kinds not handled above, only two stars are equal. A new expression kind would
    // compare as different, even from itself, until it gets a case here.
    return a->Is<StarExpr>() && b->Is<StarExpr>();
}

// Checks every reference of the query, because an unqualified name could belong to any of them.
bool IsTableColumn(const std::string& column, const AliasMap& aliases) {
    for (const auto& e : aliases.Entries()) {
        if (FindColumn(*e.second, column)) return true;
    }
    return false;
}

// The select item whose AS name is `name`, or null. Two items of that name
// with different expressions leave the name without one meaning.
const AliasExpr* FindResultAlias(const std::string& queryName, const std::string& name, const ParsedSelectQuery& q,
                                 const AliasMap& aliases, const char* clause) {
    const AliasExpr* found = nullptr;
    for (const auto& item : q.SelectList) {
        auto a = item->As<AliasExpr>();
        if (!a || !NameEquals(a->Alias, name)) continue;
        // Repeating an item under the same name is harmless: x AS k, x AS k has one meaning and
        // the first item is returned.
        if (found && !SameExpr(found->Expr, a->Expr, aliases)) {
            Fail(queryName, std::string("'") + name + "' in " + clause +
                                " is ambiguous: several result columns are named '" + name + "'");
        }
        if (!found) found = a;
    }
    return found;
}

// Rebuilds an expression with every unqualified name that a select-list
// alias defines replaced by the aliased expression. A name that is also a
// different table column has two meanings there and is refused.
QueryExprPtr SubstituteAliases(const std::string& queryName, const QueryExprPtr& expr, const ParsedSelectQuery& q,
                               const AliasMap& aliases, const char* clause) {
    if (!expr) return expr;
    if (auto c = expr->As<ColumnRefExpr>()) {
        // A qualified name points at a table, so an AS name cannot stand for it.
        if (c->Table) return expr;
        const AliasExpr* alias = FindResultAlias(queryName, c->Column, q, aliases, clause);
        if (!alias) return expr;
        // SELECT a AS a is accepted, since both meanings are the same column. SELECT b AS a with
        // GROUP BY a is refused when a is also a table column.
        if (IsTableColumn(c->Column, aliases) && !SameExpr(alias->Expr, expr, aliases)) {
            Fail(queryName, "'" + c->Column + "' in " + clause +
                                " names both a result column (AS " + alias->Alias +
                                ") and a table column; rename the alias or qualify the column");
        }
        // The aliased expression is returned as it is, without another round of substitution. In
        // SELECT a AS b, b AS a the two names therefore cannot chase each other endlessly.
        return alias->Expr;
    }
    if (auto b = expr->As<BinaryExpr>()) {
        QueryExprPtr l = SubstituteAliases(queryName, b->Left, q, aliases, clause);
        QueryExprPtr r = SubstituteAliases(queryName, b->Right, q, aliases, clause);
        // An untouched subtree comes back as the same pointer, so comparing pointers shows whether
        // anything changed. Unchanged trees are shared with the parsed query, and only the path to
        // a replaced name is built anew.
        if (l == b->Left && r == b->Right) return expr;
        return std::make_shared<BinaryExpr>(l, b->Op, r);
    }
    if (auto u = expr->As<UnaryExpr>()) {
        QueryExprPtr o = SubstituteAliases(queryName, u->Operand, q, aliases, clause);
        return o == u->Operand ? expr : std::make_shared<UnaryExpr>(u->Op, o);
    }
    if (auto f = expr->As<FunctionCallExpr>()) {
        std::vector<QueryExprPtr> args;
        bool changed = false;
        for (const auto& a : f->Args) {
            args.push_back(a->Is<StarExpr>() ? a : SubstituteAliases(queryName, a, q, aliases, clause));
            changed = changed || args.back() != a;
        }
        return changed ? std::make_shared<FunctionCallExpr>(f->Name, std::move(args)) : expr;
    }
    return expr;
}

// One result column of a SELECT as the ORDER BY of a UNION can name it.
struct ResultColumn {
    // Empty for an item without AS and for the columns that come from a star.
    std::optional<std::string> Alias;
    QueryExprPtr Expr; // the item's expression; a column of a * item
};

// Lists the columns in output order, so a position in this list is a result column's index. A star
// is expanded over the alias map's entries, the same walk that ResultColumnCount uses to count;
// the two must agree.
std::vector<ResultColumn> ResultColumns(const ParsedSelectQuery& q, const AliasMap& aliases) {
    std::vector<ResultColumn> out;
    for (const auto& item : q.SelectList) {
        if (item->Is<StarExpr>()) {
            for (const auto& e : aliases.Entries()) {
                for (const auto& c : e.second->Columns) {
                    out.push_back({std::nullopt, std::make_shared<ColumnRefExpr>(e.first, c.Name)});
                }
            }
        } else if (auto a = item->As<AliasExpr>()) {
            out.push_back({a->Alias, a->Expr});
        } else {
            out.push_back({std::nullopt, item});
        }
    }
    return out;
}

// The ORDER BY of a UNION sorts the combined result rows, so each item must
// name one result column of the first SELECT: by AS name first, then as a
// column that the select list holds.
int32_t ResolveUnionOrderColumn(const std::string& queryName, const OrderByItem& item, const ParsedSelectQuery& q,
                                const AliasMap& aliases) {
    // Returns a zero-based position in the first SELECT's result. Only a plain column reference
    // can name one, so an expression such as a + 1 is refused.
    auto ref = item.Expr->As<ColumnRefExpr>();
    if (!ref) Fail(queryName, "ORDER BY of a UNION must name a result column of the first SELECT");
    std::vector<ResultColumn> columns = ResultColumns(q, aliases);
    // Finds the first column that satisfies the given test, or -1. Several matches are accepted
    // when they are the same expression, since sorting by either gives the same order; different
    // expressions make the name ambiguous.
    auto pick = [&](auto&& matches) -> int32_t {
        int32_t found = -1;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!matches(columns[i])) continue;
            if (found >= 0 && !SameExpr(columns[static_cast<size_t>(found)].Expr, columns[i].Expr, aliases)) {
                Fail(queryName, "ORDER BY '" + ref->ToString() +
                                    "' of a UNION is ambiguous: several result columns of the first SELECT match it");
            }
            if (found < 0) found = static_cast<int32_t>(i);
        }
        return found;
    };
    int32_t index = -1;
    // The AS names go first, and only for an unqualified name. For SELECT id AS n, n AS id with
    // ORDER BY n the answer is column 0, although column 1 reads the table column n.
    if (!ref->Table) {
        index = pick([&](const ResultColumn& c) { return c.Alias && NameEquals(*c.Alias, ref->Column); });
    }
    if (index < 0) {
        // The second round looks at what an item reads, not at its AS name, so ORDER BY id finds
        // SELECT id AS k. A qualified name must also match the reference that the item's column
        // resolves to.
        index = pick([&](const ResultColumn& c) {
            auto col = c.Expr->As<ColumnRefExpr>();
            if (!col || !NameEquals(col->Column, ref->Column)) return false;
            if (!ref->Table) return true;
            auto key = QueryPlanner::ResolveColumnTableKey(*col, aliases);
            return key && NameEquals(*key, *ref->Table);
        });
    }
    if (index < 0) Fail(queryName, "ORDER BY of a UNION must name a result column of the first SELECT");
    return index;
}

// GROUP BY, HAVING and ORDER BY see the select list's AS names: ORDER BY
// takes a bare name as the result column of that name before any table
// column, as SQL does; elsewhere a name that is both is refused.
void ResolveResultNames(const std::string& name, ParsedSelectQuery& q, const AliasMap& aliases) {
    for (auto& g : q.GroupBy) g = SubstituteAliases(name, g, q, aliases, "GROUP BY");
    q.Having = SubstituteAliases(name, q.Having, q, aliases, "HAVING");
    for (auto& o : q.OrderBy) {
        // For a UNION only the position is stored and the expression stays as written. A position
        // of zero or more later tells PlanSelectState not to validate the expression against the
        // tables.
        if (!q.Unions.empty()) {
            o.ResultColumn = ResolveUnionOrderColumn(name, o, q, aliases);
            continue;
        }
        auto ref = o.Expr->As<ColumnRefExpr>();
        if (ref && !ref->Table) {
            if (const AliasExpr* alias = FindResultAlias(name, ref->Column, q, aliases, "ORDER BY")) {
                // Taken directly from the alias, without the table-column conflict check of
                // SubstituteAliases. That is what gives a bare ORDER BY name its result-column
                // meaning even when a table column shares it.
                o.Expr = alias->Expr;
                continue;
            }
        }
        // Reached by longer expressions, qualified columns and names without an alias. Inside an
        // expression, a name with two different meanings is refused as in GROUP BY.
        o.Expr = SubstituteAliases(name, o.Expr, q, aliases, "ORDER BY");
    }
}

// Whether an expression has one value per group: a GROUP BY expression, an
// aggregate call, a constant, or built from those. `bare` receives the first
// column that is none of them.
bool IsGroupedExpr(const QueryExprPtr& e, const std::vector<QueryExprPtr>& groupBy, const AliasMap& aliases,
                   std::string& bare) {
    // An absent expression passes, which lets callers hand in a HAVING that the query does not
    // have.
    if (!e) return true;
    // The whole expression is matched before its parts. With GROUP BY a + b, the item (a + b) * 2
    // passes because its left part matches and 2 is a constant, while a alone is reported as bare.
    for (const auto& g : groupBy) {
        if (SameExpr(e, g, aliases)) return true;
    }
    if (auto c = e->As<ColumnRefExpr>()) {
        bare = c->ToString();
        return false;
    }
    if (e->Is<StarExpr>()) {
        bare = "*";
        return false;
    }
    if (auto f = e->As<FunctionCallExpr>()) {
        // An aggregate call gives one value per group whatever columns it reads, so its arguments
        // are not examined.
        if (IsAggregateName(f->Name)) return true;
        for (const auto& a : f->Args) {
            if (!IsGroupedExpr(a, groupBy, aliases, bare)) return false;
        }
        return true;
    }
    if (auto b = e->As<BinaryExpr>()) {
        return IsGroupedExpr(b->Left, groupBy, aliases, bare) && IsGroupedExpr(b->Right, groupBy, aliases, bare);
    }
    if (auto u = e->As<UnaryExpr>()) return IsGroupedExpr(u->Operand, groupBy, aliases, bare);
    if (auto a = e->As<AliasExpr>()) return IsGroupedExpr(a->Expr, groupBy, aliases, bare);
    // What is left, such as a literal or a query parameter, does not depend on the row.
    return true;
}

// The aggregate calls of an expression, outermost only, added once each.
void CollectAggregates(const QueryExprPtr& e, const AliasMap& aliases, std::vector<QueryExprPtr>& out) {
    if (!e) return;
    if (auto f = e->As<FunctionCallExpr>()) {
        if (IsAggregateName(f->Name)) {
            for (const auto& known : out) {
                if (SameExpr(known, e, aliases)) return;
            }
            out.push_back(e);
            return;
        }
        for (const auto& a : f->Args) CollectAggregates(a, aliases, out);
    } else if (auto b = e->As<BinaryExpr>()) {
        CollectAggregates(b->Left, aliases, out);
        CollectAggregates(b->Right, aliases, out);
    } else if (auto u = e->As<UnaryExpr>()) {
        CollectAggregates(u->Operand, aliases, out);
    } else if (auto a = e->As<AliasExpr>()) {
        CollectAggregates(a->Expr, aliases, out);
    }
}

bool OrderByHasAggregates(const ParsedSelectQuery& q) {
    return std::any_of(q.OrderBy.begin(), q.OrderBy.end(),
                       [](const OrderByItem& o) { return QueryPlanner::HasAggregateExpression(o.Expr); });
}

// Result columns of one SELECT, counting * as every column of its tables.
size_t ResultColumnCount(const ParsedSelectQuery& q, const AliasMap& aliases) {
    // For two tables of 3 and 4 columns, SELECT *, 1 counts as 8.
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
    // An aggregate that appears only in ORDER BY is not counted here. This value decides whether
    // ORDER BY may hold aggregates at all, so such a call cannot be its own justification.
    bool aggregates = selectAggregates || havingAggregates || !q.GroupBy.empty();

    for (const auto& item : q.SelectList) {
        const FunctionCallExpr* window = nullptr;
        // A window call that makes up the whole item gets its own argument check and skips
        // CheckCalls. Other items go through the general call check, with aggregates permitted.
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
    // Without groups or an aggregate in SELECT or HAVING, there would be no group for HAVING to
    // test.
    if (q.Having && q.GroupBy.empty() && !selectAggregates && !havingAggregates) {
        Fail(name, "HAVING needs GROUP BY or an aggregate function");
    }
    for (const auto& o : q.OrderBy) {
        CheckCalls(name, o.Expr, aggregates, "ORDER BY of a query without aggregation");
        if (IsIntegerLiteral(o.Expr)) Fail(name, "ORDER BY by column position is not supported; name the column");
    }
    // In a grouped or aggregate query every value read outside an aggregate
    // must be one per group; SQL engines that accept a bare column return it
    // from an arbitrary row, which the generated code cannot reproduce.
    if (aggregates || OrderByHasAggregates(q)) {
        // The star is refused before the general check so that the message can name SELECT *
        // instead of a bare column.
        for (const auto& item : q.SelectList) {
            if (item->Is<StarExpr>()) {
                Fail(name, "SELECT * cannot be combined with GROUP BY or aggregate functions; list the grouped columns");
            }
        }
        // Pairs each expression with the name of its clause, so one loop checks all three clauses
        // and the error still says where the column stands.
        std::vector<std::pair<const char*, QueryExprPtr>> reads;
        for (const auto& item : q.SelectList) reads.emplace_back("the SELECT list", item);
        reads.emplace_back("HAVING", q.Having);
        for (const auto& o : q.OrderBy) reads.emplace_back("ORDER BY", o.Expr);
        for (const auto& [clause, e] : reads) {
            std::string bare;
            if (!IsGroupedExpr(e, q.GroupBy, aliases, bare)) {
                Fail(name, "Column '" + bare + "' in " + clause +
                               " must be listed in GROUP BY or used inside an aggregate function");
            }
        }
    }
    if (q.Limit) {
        CheckCalls(name, q.Limit, false, "LIMIT");
        // Starts as false so that any other kind of expression, even a constant one such as 5 + 5,
        // is refused. A literal must be spelled as an integer and fit; a parameter must be
        // integral and not an array.
        bool ok = false;
        if (auto lit = q.Limit->As<LiteralExpr>()) {
            // A negative LIMIT means no limit, as in SQL; the value is held in 64 bits.
            ok = IsIntegerLiteral(q.Limit) && FitsSixtyFourBits(lit->Text);
        } else if (auto p = q.Limit->As<QueryParamExpr>()) {
            ok = TovelTypeExtensions::IsIntegral(p->Type) && p->ArrayLength == 0;
        }
        if (!ok) Fail(name, "LIMIT must be an integer literal of at most 64 bits or an integer parameter");
    }
    // A join step sees the rows of the tables before it; an ON condition
    // that reads a table joined later would read a row that is not there.
    NameSet visible;
    visible.Add(q.FromAlias ? *q.FromAlias : q.FromTable);
    for (const auto& j : q.Joins) {
        std::string own = j.Alias ? *j.Alias : j.Table;
        // The table's own name is added before its condition is checked, so ON may read the table
        // being joined and those before it. For FROM a JOIN b ON b.x = c.x JOIN c, the name c is
        // not visible yet and the query is refused.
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

    // Everything below concerns only a query with a UNION chain.
    if (q.Unions.empty()) return;
    // GROUP BY, HAVING and aggregates belong to their own SELECT; the chain
    // runs grouped SELECTs only one after the other (UNION ALL, no ORDER BY).
    const bool appendsGroups = !q.UnionDeduplicates && q.OrderBy.empty();
    if ((!q.GroupBy.empty() || q.Having || selectAggregates) && !appendsGroups) {
        Fail(name, "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER "
                   "BY, are not supported");
    }
    if (QueryPlanner::HasWindowFunctions(q.SelectList)) {
        Fail(name, "Window functions are not supported in a UNION");
    }
    if (q.IsDistinct && !q.UnionDeduplicates) {
        Fail(name, "SELECT DISTINCT is not supported in the first SELECT of a UNION ALL");
    }
    size_t columns = ResultColumnCount(q, aliases);
    for (const auto& branch : q.Unions) {
        // Each later SELECT has its own references, so it needs its own alias map to expand a
        // star. A table that is not found adds no entry here; the loop further down tests for it
        // by name.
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
        // Compared after expanding stars, so SELECT * over a table of three columns matches a
        // SELECT that lists three expressions.
        if (ResultColumnCount(*branch, branchAliases) != columns) {
            Fail(name, "Every SELECT of a UNION must have the same number of result columns");
        }
    }
    // The bounded-memory UNION strategies read every SELECT of the chain
    // through one scan of one table, so other shapes are refused here rather
    // than failing when the code is generated.
    if (!q.Joins.empty()) Fail(name, "JOIN cannot be used in a SELECT of a UNION");
    if (q.IsDistinct) {
        Fail(name, "SELECT DISTINCT cannot be used in a UNION; UNION without ALL removes duplicate rows itself");
    }
    // The first SELECT was checked above; this loop holds every later one to the same shape: the
    // same table, no JOIN, no DISTINCT, and grouping only where the chain can append.
    for (const auto& branch : q.Unions) {
        if (!tables.Find(branch->FromTable)) Fail(name, "Unknown table '" + branch->FromTable + "'");
        if (!NameEquals(branch->FromTable, q.FromTable)) {
            Fail(name, "UNION is supported only between SELECTs of the same table; '" + branch->FromTable +
                           "' is not '" + q.FromTable + "'");
        }
        if (!branch->Joins.empty()) Fail(name, "JOIN cannot be used in a SELECT of a UNION");
        if (branch->IsDistinct) {
            Fail(name, "SELECT DISTINCT cannot be used in a UNION; UNION without ALL removes duplicate rows itself");
        }
        if ((!branch->GroupBy.empty() || branch->Having || QueryPlanner::HasAggregateExpressions(branch->SelectList)) &&
            !appendsGroups) {
            Fail(name, "GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with ORDER "
                       "BY, are not supported");
        }
    }
}

// Each SELECT of an append is read, grouped and filtered on its own.
bool SupportsAppendShape(const ParsedSelectQuery& q, const std::string& table) {
    return querytext::EqualsIgnoreCase(q.FromTable, table) && q.Joins.empty() && !q.IsDistinct && q.OrderBy.empty() &&
           !QueryPlanner::HasWindowFunctions(q.SelectList);
}

bool ShouldUseAppend(const ParsedSelectQuery& q) {
    // The append needs UNION ALL and a suitable shape in every SELECT, none with a nested chain.
    // An ORDER BY on the first SELECT, which here belongs to the whole chain, also fails the shape
    // test.
    if (q.Unions.empty() || q.UnionDeduplicates) return false;
    if (!SupportsAppendShape(q, q.FromTable)) return false;
    for (const auto& b : q.Unions) {
        if (!b->Unions.empty() || !SupportsAppendShape(*b, q.FromTable)) return false;
    }
    return true;
}

// Only plain columns can be hash keys; GROUP BY a + b goes through a sort instead. An empty list
// would pass, so CanUseHashAggregate tests for that first.
bool SupportsHashGrouping(const std::vector<QueryExprPtr>& groupBy) {
    return std::all_of(groupBy.begin(), groupBy.end(), [](const QueryExprPtr& e) { return e->Is<ColumnRefExpr>(); });
}

// Decides between hashing the groups and sorting for them. AddGrouping puts a sort below the
// aggregate whenever this is false and there is a GROUP BY.
bool CanUseHashAggregate(const ParsedSelectQuery& q, const QueryPlanNode& source, bool hasAgg) {
    if (q.GroupBy.empty() || !q.Unions.empty() || q.IsDistinct || !SupportsHashGrouping(q.GroupBy)) return false;
    // GROUP BY without any aggregate is hashed only over a single table.
    if (!hasAgg) return q.Joins.empty();
    std::vector<const JoinPlanNode*> joins;
    // The join strategy is the planner's choice and is not in the parsed query, so it is read from
    // the source tree. Hash grouping is limited to one join that runs as a nested loop, indexed or
    // not, and is not FULL.
    for (const QueryPlanNode* n : source.DescendantsAndSelf()) {
        if (auto j = n->As<JoinPlanNode>()) joins.push_back(j);
    }
    if (joins.empty()) return true;
    if (joins.size() != 1 || q.Joins.size() != 1) return false;
    if (joins.front()->JoinType == JoinType::Full) return false;
    // A join node without a plan is treated as a nested loop.
    JoinStrategy s = joins.front()->JoinPlan ? joins.front()->JoinPlan->Strategy : JoinStrategy::NestedLoop;
    return s != JoinStrategy::MergeJoin && s != JoinStrategy::HashJoin;
}

// Covers the plain case of ordering one table's rows: no grouping, DISTINCT, UNION, HAVING, join
// or window call. An input that already arrives in the requested order also gives false.
bool ShouldUseOrderedStrategy(const ParsedSelectQuery& q, const QueryPlanNode& node) {
    return !q.OrderBy.empty() && q.GroupBy.empty() && !q.IsDistinct && q.Unions.empty() && !q.Having &&
           q.Joins.empty() && !QueryPlanner::HasWindowFunctions(q.SelectList) && !PreservesRequestedOrder(node);
}

// Top-k is used for a limit of 1 to 256. The same query with LIMIT 257 gets the multi-pass sort
// and a separate limit node.
bool ShouldUseTopK(const ParsedSelectQuery& q, const QueryPlanNode& node) {
    auto limit = QueryPlanner::TryParseLimit(q.Limit);
    return limit && *limit >= 1 && *limit <= 256 && ShouldUseOrderedStrategy(q, node);
}

// Row estimate after a LIMIT. With 100 input rows, LIMIT 10 gives 10, LIMIT 500 gives 100 and a
// parameter gives 100, since its value is unknown while planning. The result is at least 1, also
// for LIMIT 0.
int32_t LimitRows(const QueryExprPtr& limit, int32_t rows) {
    auto lit = limit ? limit->As<LiteralExpr>() : nullptr;
    auto parsed = lit ? querytext::TryParseInt32(lit->Text) : std::nullopt;
    int32_t k = parsed ? *parsed : rows;
    return std::max(1, rows > 0 ? std::min(rows, k) : k);
}

// GROUP BY, aggregates and HAVING of one SELECT over its filtered rows.
QueryPlanNodePtr AddGrouping(const ParsedSelectQuery& q, const AliasMap& aliases, const QueryPlanNode& source,
                             QueryPlanNodePtr node) {
    auto texts = [](int32_t rows, std::optional<std::string> complexity, std::string description) {
        return NodeTexts{rows, std::move(complexity), std::move(description)};
    };
    // An aggregate read only by HAVING or ORDER BY is computed all the same.
    bool hasAgg = QueryPlanner::HasAggregateExpressions(q.SelectList) ||
                  (q.Having && QueryPlanner::HasAggregateExpression(q.Having)) || OrderByHasAggregates(q);
    // The aggregates to compute, without repeats, gathered from every clause that can read them.
    // Both aggregate nodes get this list, so HAVING and ORDER BY can use calls that the select
    // list does not show.
    std::vector<QueryExprPtr> computed;
    for (const auto& item : q.SelectList) CollectAggregates(item, aliases, computed);
    CollectAggregates(q.Having, aliases, computed);
    for (const auto& o : q.OrderBy) CollectAggregates(o.Expr, aliases, computed);
    if (hasAgg || !q.GroupBy.empty()) {
        // One pass over a single table with no groups, DISTINCT or ORDER BY can fold rows as they
        // arrive. Any other shape keeps the general aggregate.
        bool streaming = hasAgg && q.GroupBy.empty() && q.Unions.empty() && !q.IsDistinct && q.OrderBy.empty() &&
                         q.Joins.empty();
        bool hash = CanUseHashAggregate(q, source, hasAgg);
        // Without hashing, the rows are sorted by the grouping expressions first, so that the rows
        // of one group are adjacent when the aggregate reads them.
        if (!q.GroupBy.empty() && !hash) {
            std::vector<OrderByItem> keys;
            for (const auto& g : q.GroupBy) keys.push_back(OrderByItem{g, false});
            node = std::make_shared<SortPlanNode>(node, keys, texts(node->EstimatedRows, "O(N log N)", "GROUP BY sort"));
        }
        // No GROUP BY means a single result row. Otherwise the input row count serves as the
        // estimate, the most groups there could be.
        int32_t g = q.GroupBy.empty() ? 1 : std::max(node->EstimatedRows, 1);
        if (hash) {
            auto agg = std::make_shared<HashAggregatePlanNode>(
                node, q.GroupBy, q.SelectList, texts(g, "O(N)", hasAgg ? "hash grouped aggregate" : "hash grouping"));
            agg->Aggregates = computed;
            node = agg;
        } else {
            std::string d = !q.GroupBy.empty() ? "GROUP BY aggregate" : streaming ? "streaming aggregate" : "aggregate";
            auto agg = std::make_shared<AggregatePlanNode>(node, q.GroupBy, q.SelectList, streaming,
                                                           texts(g, node->Complexity, d));
            agg->Aggregates = computed;
            node = agg;
        }
    }
    // Placed above the aggregate because HAVING tests finished groups, unlike WHERE, which filters
    // rows before they are grouped.
    if (q.Having) node = std::make_shared<FilterPlanNode>(node, q.Having, texts(node->EstimatedRows, {}, "HAVING filter"));
    return node;
}

// Stacks the operators from the bottom up: WHERE, then grouping or the UNION chain, DISTINCT,
// ordering, ranking, LIMIT and the projection. Each step wraps node, so moving one changes what
// the later ones see. Queries planned for later UNION members are returned through
// plannedBranches.
QueryPlanNodePtr BuildSelectRoot(const std::string& name, const ParsedSelectQuery& q, const TableMap& tables,
                                 const AliasMap& aliases, const QueryPlanNodePtr& source,
                                 std::vector<ParsedSelectQueryPtr>& plannedBranches) {
    auto texts = [](int32_t rows, std::optional<std::string> complexity, std::string description) {
        return NodeTexts{rows, std::move(complexity), std::move(description)};
    };
    QueryPlanNodePtr node = source;
    if (q.Where) node = std::make_shared<FilterPlanNode>(node, q.Where, texts(node->EstimatedRows, {}, "WHERE filter"));

    if (!q.Unions.empty()) {
        // The first SELECT is grouped as a query of its own. ORDER BY and LIMIT belong to the
        // combined rows, and with Unions left in, CanUseHashAggregate and the streaming test would
        // both refuse it.
        ParsedSelectQuery first = q;
        first.Unions.clear();
        first.OrderBy.clear();
        first.Limit = nullptr;
        node = AddGrouping(first, aliases, *source, node);
        std::vector<QueryPlanNodePtr> branches{node};
        for (const auto& b : q.Unions) {
            // Each later SELECT goes through full planning, with its own aliases, checks and
            // source. Its resolved query is kept so that PlanSelectState can put it in place of
            // the parsed one.
            QueryPlanner::SelectPlanningState branch = QueryPlanner::PlanSelectState(name, *b, tables);
            branches.push_back(branch.Root);
            plannedBranches.push_back(branch.Query);
        }
        // Added in 64 bits with at least one row per SELECT. Two branches of 2000000000 rows sum
        // to 4000000000, which Saturate32 then brings into int32 range.
        int64_t sum = 0;
        for (const auto& b : branches) sum += std::max(b->EstimatedRows, 1);
        int32_t r = querytext::Saturate32(std::max<int64_t>(sum, 1));
        // Asks about q and not the stripped copy, since the copy has lost the ORDER BY that rules
        // the append out.
        if (!q.UnionDeduplicates && ShouldUseAppend(q)) {
            node = std::make_shared<AppendPlanNode>(branches, texts(r, "O(N)", "streaming UNION ALL append"));
        } else {
            node = std::make_shared<UnionPlanNode>(
                branches, q.UnionDeduplicates,
                texts(r, q.UnionDeduplicates ? "O(N log N)" : "O(N)", q.UnionDeduplicates ? "UNION" : "UNION ALL"));
        }
    }

    // A UNION's first SELECT groups its own rows (before the chain), as
    // every later one does in its own plan.
    if (q.Unions.empty()) node = AddGrouping(q, aliases, *source, node);
    if (q.IsDistinct) {
        // Hash distinct is used only over a single table without a chain or groups; other shapes
        // take the general DISTINCT node.
        if (q.Joins.empty() && q.Unions.empty() && q.GroupBy.empty()) {
            node = std::make_shared<HashDistinctPlanNode>(node, texts(node->EstimatedRows, "O(N)", "hash distinct"));
        } else {
            node = std::make_shared<DistinctPlanNode>(node, texts(node->EstimatedRows, {}, "DISTINCT"));
        }
    }

    // Both decisions are taken before an ordering node is added, because they ask whether the
    // input is already ordered. The top-k result is needed again below for ranking and LIMIT.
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
        // The source is asked, not node, because node may be a sort by now and would answer false.
        // Source order is only useful if no chain, grouping or DISTINCT came between.
        bool streaming = topK || (PreservesRequestedOrder(*source) && q.Unions.empty() && q.GroupBy.empty() &&
                                  !q.IsDistinct);
        node = std::make_shared<RankingPlanNode>(
            node, q.OrderBy, streaming, texts(node->EstimatedRows, {}, streaming ? "streaming ranking" : "ranking"));
    }
    // Every LIMIT bounds the output: top-K carries its own; a multi-pass sort,
    // a parameter, LIMIT 0 or a limit above the top-K size get a limit node.
    if (q.Limit && !topK) {
        node = std::make_shared<LimitPlanNode>(node, q.Limit, texts(LimitRows(q.Limit, node->EstimatedRows), {}, "LIMIT"));
    }
    // The projection goes on last, so the sort and HAVING beneath it can still read values that
    // the select list does not return.
    return std::make_shared<ProjectionPlanNode>(node, q.SelectList, texts(node->EstimatedRows, {}, "SELECT projection"));
}

} // namespace

// Plans one SELECT from names to operator tree, and is called again for each later member of a
// UNION. The order matters: references are resolved first, then result names, then clauses are
// validated and shapes checked, and only then is a source planned.
QueryPlanner::SelectPlanningState QueryPlanner::PlanSelectState(const std::string& queryName,
                                                                const ParsedSelectQuery& query,
                                                                const TableMap& tables) {
    AliasMap aliases;
    ResolveTableRef(queryName, query.FromTable, query.FromAlias, tables, aliases);
    for (const auto& j : query.Joins) ResolveTableRef(queryName, j.Table, j.Alias, tables, aliases);
    // The select list and WHERE are validated as written, before AS names are substituted. WHERE
    // cannot see those names, and the select list supplies the expressions that the other clauses
    // take over.
    ValidateExprList(queryName, query.SelectList, aliases);
    ValidateExpr(queryName, query.Where, aliases);
    // The plan keeps the query with its select-list names resolved.
    auto resolved = std::make_shared<ParsedSelectQuery>(query);
    ResolveResultNames(queryName, *resolved, aliases);
    const ParsedSelectQuery& q = *resolved;
    ValidateExprList(queryName, q.GroupBy, aliases);
    ValidateExpr(queryName, q.Having, aliases);
    for (const auto& o : q.OrderBy) {
        // A UNION's ORDER BY item already holds its result position, and its expression may be an
        // AS name that no table has. Validating it as a table column would reject a correct query.
        if (o.ResultColumn < 0) ValidateExpr(queryName, o.Expr, aliases);
    }
    ValidateExpr(queryName, q.Limit, aliases);
    // ON conditions are checked like every other clause.
    for (const auto& j : q.Joins) ValidateExpr(queryName, j.Condition, aliases);
    // Runs on the resolved query, so grouping checks compare the real expressions and not AS
    // names: SELECT a + b AS s with GROUP BY s passes as a + b.
    CheckSqlShape(queryName, q, aliases, tables);
    for (const auto& item : q.SelectList) CheckComparisonTypes(queryName, item, aliases);
    CheckComparisonTypes(queryName, q.Where, aliases);
    for (const auto& j : q.Joins) CheckComparisonTypes(queryName, j.Condition, aliases);
    for (const auto& g : q.GroupBy) CheckComparisonTypes(queryName, g, aliases);
    CheckComparisonTypes(queryName, q.Having, aliases);
    for (const auto& o : q.OrderBy) CheckComparisonTypes(queryName, o.Expr, aliases);

    const TableDefPtr* from = aliases.Find(q.FromAlias ? *q.FromAlias : q.FromTable);
    TableDefPtr fromTable = from ? *from : *tables.Find(q.FromTable);
    SelectSourcePlan source;
    // One table gets its own planner. INNER joins alone may be reordered, and a single LEFT, RIGHT
    // or FULL join anywhere keeps the written order.
    if (q.Joins.empty()) {
        source = PlanSingleTableSource(q, aliases, fromTable);
    } else if (std::all_of(q.Joins.begin(), q.Joins.end(),
                           [](const JoinClause& j) { return j.Type == JoinType::Inner; })) {
        source = PlanInnerJoinSource(q, aliases, fromTable);
    } else {
        source = PlanSequentialJoinSource(q, aliases, fromTable);
    }
    SelectPlanningState state;
    state.Accesses = source.Accesses;
    state.JoinPlan = source.JoinPlan;
    std::vector<ParsedSelectQueryPtr> branches;
    state.Root = BuildSelectRoot(queryName, q, tables, aliases, source.SourceNode, branches);
    // Done after BuildSelectRoot returns: q refers to the same object, and that call loops over
    // q.Unions. Afterwards the kept query holds the planned members with their names resolved.
    if (!branches.empty()) resolved->Unions = branches;
    state.EstimatedRows = state.Root->EstimatedRows;
    state.Complexity = state.Root->Complexity;
    state.Summary = BuildSelectSummary(*state.Root);
    state.Query = resolved;
    return state;
}

} // namespace vantorel
