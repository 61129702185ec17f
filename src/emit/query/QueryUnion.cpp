// UNION and UNION ALL over one table.
//
// UNION ALL without ORDER BY appends: each SELECT of the chain is read through
// its own access with its own WHERE, one after the other, and one LIMIT after
// the last SELECT cuts the whole result. No row is buffered.
//
// UNION removes duplicate rows by their selected values. Where every SELECT
// selects the same items and the primary key is one of them, two rows are
// equal exactly when they are the same table row, so the result is the table
// rows that at least one SELECT's WHERE keeps, each once. Where every SELECT
// would scan the whole table that is one scan keeping the rows any WHERE
// keeps; otherwise the SELECTs are appended through their own accesses and a
// row is left out of a SELECT when an earlier SELECT's WHERE kept it. No
// buffer either way. Every other UNION compares the selected values
// (QueryUnionValues.cpp).
#include <algorithm>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Branch = QueryEmitter::UnionBranch;
using Item = QueryEmitter::RowItem;
using Kind = QueryEmitter::RowItemKind;

std::string ImplType(const std::string& q) { return "vtor_query_" + q + "_iter_impl_t"; }

std::string Idx(size_t i) { return std::to_string(i); }

[[noreturn]] void Refuse(const QueryPlan& plan, const std::string& what) {
    throw QueryPlanException(plan.QueryName, what + " is not supported yet.");
}

bool SameAlias(const ParsedSelectQuery& a, const ParsedSelectQuery& b) {
    if (!a.FromAlias || !b.FromAlias) return !a.FromAlias && !b.FromAlias;
    return Utf8::EqualsIgnoreCase(*a.FromAlias, *b.FromAlias);
}

// The access one SELECT of the chain reads its table through, chosen for its
// own WHERE alone: the chain's ORDER BY and LIMIT apply to the combined rows.
TableAccessPtr ChooseBranchAccess(const TableDefPtr& table, const ParsedSelectQuery& branch) {
    AliasMap aliases;
    aliases.Add(branch.FromAlias ? *branch.FromAlias : branch.FromTable, table);
    return QueryPlanner::ChooseAccessPath(table, branch.FromAlias, aliases, branch.Where, {}, nullptr, nullptr).Access;
}

std::vector<Item> BranchItems(const QueryPlan& branchPlan, const SchemaModel* schema) {
    return QueryEmitter::BuildBranchRowItems(branchPlan, schema);
}

// Whether a branch's item fits the member the first SELECT's item declares:
// the same kind and C type, no longer text, NULL only where the member has a
// NULL flag.
bool FitsMember(const Item& member, const Item& item) {
    if (member.Kind != item.Kind || (item.Nullable && !member.Nullable)) return false;
    if (member.Kind == Kind::Column) {
        const ColumnDef& a = *member.Column;
        const ColumnDef& b = *item.Column;
        return a.Type == b.Type && a.ArrayLength == b.ArrayLength;
    }
    if (member.Kind != Kind::Expression || member.Value.Kind != item.Value.Kind) return false;
    const bool sized = item.Value.Kind == ExprValueKind::Text || item.Value.Kind == ExprValueKind::Bytes;
    return !sized || item.Value.MaxLength <= member.Value.MaxLength;
}

// The item as the first SELECT names it: the branch fills the same member.
std::string ItemText(const Item& i) {
    if (i.Kind == Kind::Column) return "column " + i.Column->Name;
    return i.Expr ? i.Expr->ToString() : i.Name;
}

// Each SELECT's items, * expanded, as texts that are equal only for the same
// value of the same row: a column by its declaration, an expression by its text.
std::vector<std::string> ItemKeys(const ParsedSelectQuery& q, const TableDef& table) {
    std::vector<std::string> keys;
    for (const auto& e : q.SelectList) {
        if (e->Is<StarExpr>()) {
            for (const auto& c : table.Columns) keys.push_back("column:" + Utf8::ToLower(c.Name));
            continue;
        }
        QueryExprPtr inner = e;
        if (auto a = e->As<AliasExpr>()) inner = a->Expr;
        auto ref = inner->As<ColumnRefExpr>();
        keys.push_back(ref ? "column:" + Utf8::ToLower(ref->Column) : "expr:" + inner->ToString());
    }
    return keys;
}

bool SelectsSameItems(const QueryPlan& plan, const std::vector<Branch>& branches) {
    const TableDef& table = *plan.Accesses.front()->Table;
    const std::vector<std::string> first = ItemKeys(*branches.front().Query, table);
    for (const auto& b : branches)
        if (!SameAlias(*b.Query, *branches.front().Query) || ItemKeys(*b.Query, table) != first) return false;
    return true;
}

bool SelectsSameItemsWithKey(const QueryPlan& plan, const std::vector<Branch>& branches) {
    const TableDef& table = *plan.Accesses.front()->Table;
    const std::vector<std::string> first = ItemKeys(*branches.front().Query, table);
    const std::string pk = "column:" + Utf8::ToLower(table.PrimaryKey()->Name);
    return std::find(first.begin(), first.end(), pk) != first.end() && SelectsSameItems(plan, branches);
}

// A row some branch keeps: the branches' WHERE joined by OR (a SELECT
// without WHERE keeps every row).
QueryExprPtr AnyBranchWhere(const std::vector<Branch>& branches) {
    QueryExprPtr any;
    for (const auto& b : branches) {
        if (!b.Query->Where) return nullptr;
        any = any ? std::make_shared<BinaryExpr>(any, "OR", b.Query->Where) : b.Query->Where;
    }
    return any;
}

// Whether an ORDER BY item names a result column that is no plain column
// of the table (the row sorts cannot order by it; the result rows can).
bool OrdersByExpression(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const std::vector<std::string> keys = ItemKeys(q, *plan.Accesses.front()->Table);
    for (const auto& o : q.OrderBy) {
        const bool column = o.ResultColumn >= 0 && static_cast<size_t>(o.ResultColumn) < keys.size() &&
                            keys[static_cast<size_t>(o.ResultColumn)].rfind("column:", 0) == 0;
        if (!column) return true;
    }
    return false;
}

void RefuseMismatchedItems(const QueryPlan& plan, const SchemaModel* schema, const std::vector<Branch>& branches) {
    const std::string what = plan.SelectQuery->UnionDeduplicates ? "UNION" : "UNION ALL";
    const std::vector<Item> members = QueryEmitter::BuildUnionRowItems(plan, schema);
    for (size_t b = 1; b < branches.size(); ++b) {
        const std::vector<Item> items = BranchItems(QueryEmitter::BuildUnionBranchPlan(plan, branches[b]), schema);
        // A grouped SELECT's row is converted member by member; beside one, a
        // plain SELECT's number goes into a number member that holds its value.
        const bool grouped = QueryEmitter::IsGroupedBranch(plan, branches[b]);
        const bool numbers = QueryEmitter::UnionHasGroupedBranch(plan);
        for (size_t i = 0; i < members.size() && i < items.size(); ++i) {
            if (grouped ? QueryEmitter::GroupedItemFitsMember(members[i], items[i], false)
                        : FitsMember(members[i], items[i]) ||
                              (numbers && QueryEmitter::GroupedItemFitsMember(members[i], items[i], true)))
                continue;
            Refuse(plan, what + " where result column " + Idx(i + 1) + " (" + ItemText(members[i]) + ") and " +
                             ItemText(items[i]) + " of SELECT " + Idx(b + 1) +
                             " differ in type, length or NULL-ability");
        }
    }
}

// ---- the append strategy ---------------------------------------------------

bool HasLimit(const QueryPlan& plan) { return plan.SelectQuery->Limit != nullptr; }

QueryEmitter::AccessVars BranchVars(const TableAccess& a, size_t i) {
    QueryEmitter::AccessVars v;
    v.Scan = "iter->_scan.b" + Idx(i);
    v.Pending = "iter->_lookup_pending" + Idx(i);
    v.NoRows = "iter->_no_rows" + Idx(i);
    (void)a;
    return v;
}

// The branches' scan iterators share their storage: one branch reads at a time
// (a grouped one in its own iterator).
void EmitScanUnion(CodeWriter& w, const QueryPlan& plan, const std::vector<Branch>& branches) {
    std::vector<std::string> members;
    for (size_t i = 0; i < branches.size(); ++i) {
        if (QueryEmitter::IsGroupedBranch(plan, branches[i])) continue;
        if (auto type = QueryEmitter::GetAccessIteratorType(*branches[i].Access)) members.push_back(*type + " b" + Idx(i) + ";");
    }
    if (members.empty()) return;
    w.Line("union");
    w.Line("{");
    w.Indent();
    for (const auto& m : members) w.Line(m);
    w.Dedent();
    w.Line("} _scan; /* the access of the branch being read */");
}

void EmitAppendIteratorStruct(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                              const std::vector<Branch>& branches) {
    {
        auto s = w.TypedefStruct(ImplType(q));
        w.Line("vtor_status_t _status; /* VTOR_OK, or the first error: returned by every later next */");
        w.Line("int32_t _branch; /* the SELECT being read; " + Idx(branches.size()) + ": all read */");
        w.Line("bool _branch_open;");
        EmitScanUnion(w, plan, branches);
        QueryEmitter::EmitGroupedBranchStates(w, plan);
        for (size_t i = 0; i < branches.size(); ++i) {
            if (QueryEmitter::IsGroupedBranch(plan, branches[i])) continue;
            const TableAccess& a = *branches[i].Access;
            if (QueryEmitter::AccessNeedsLookupPending(a)) w.Line("bool _lookup_pending" + Idx(i) + ";");
            if (QueryEmitter::AccessNeedsNoRowsFlag(a)) w.Line("bool _no_rows" + Idx(i) + ";");
        }
        if (HasLimit(plan)) w.Line("int64_t _limit; /* negative: no limit */");
        if (HasLimit(plan)) w.Line("int64_t _count;");
        QueryExpressions::EmitParamMembers(w, plan.Params);
    }
    w.Line("typedef char vtor_query_" + q + "_iter_size_check[(sizeof(" + ImplType(q) + ") <= sizeof(vtor_query_" + q +
           "_iter_t)) ? 1 : -1];");
    w.Blank();
}

void EmitBranchOpen(CodeWriter& w, const std::string& q, const Branch& b, size_t i, const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_open" + Idx(i) + "_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    QueryEmitter::EmitSelectAccessOpen(w, *b.Access, BranchVars(*b.Access, i), ctx);
    w.Line("(void)txn;");
    w.Line("(void)iter;");
    w.Line("return _xst;");
    w.CloseBlock();
    w.Blank();
}

// Whether a SELECT before branch i keeps every row.
bool EarlierKeepsAll(const std::vector<Branch>& branches, size_t i) {
    for (size_t j = 0; j < i; ++j)
        if (!branches[j].Query->Where) return true;
    return false;
}

// The branch's next row that its WHERE keeps, into *out_row; VTOR_DONE at
// the end of its access.
void EmitBranchStep(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema, const std::string& q,
                    const std::vector<Branch>& earlier, size_t i, const std::vector<Item>& members) {
    const Branch& b = earlier[i];
    const bool dedup = plan.SelectQuery->UnionDeduplicates;
    const QueryPlan branchPlan = QueryEmitter::BuildUnionBranchPlan(plan, b);
    const ExprContext ctx = QueryEmitter::BuildSelectContext(branchPlan, schema, "outer", "iter->");
    std::vector<Item> items = QueryEmitter::BuildRowItems(branchPlan, ctx);
    for (size_t k = 0; k < items.size() && k < members.size(); ++k) items[k].Name = members[k].Name;
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step" + Idx(i) + "_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    if (dedup && EarlierKeepsAll(earlier, i)) {
        // An earlier SELECT returned every row already.
        w.Line("(void)txn;");
        w.Line("(void)iter;");
        w.Line("(void)out_row;");
        w.Line("return VTOR_DONE;");
        w.CloseBlock();
        w.Blank();
        return;
    }
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        auto loop = w.For(";;");
        w.Line("vtor_" + CNameHelper::CName(b.Access->Table->Name) + "_row_t outer;");
        QueryEmitter::EmitSelectAccessNext(w, *b.Access, BranchVars(*b.Access, i), ctx);
        if (const auto& where = b.Query->Where) QueryEmitter::EmitWhereKeep(w, *where, ctx, false);
        // UNION: a row an earlier SELECT kept was returned there.
        for (size_t j = 0; dedup && j < i; ++j) QueryEmitter::EmitWhereKeep(w, *earlier[j].Query->Where, ctx, true);
        QueryEmitter::EmitRowFill(w, *b.Access->Table, "outer", items);
        w.Line("return _xst;");
    }
    w.CloseBlock();
    w.Blank();
}

void EmitAppendStart(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_start_(vtor_txn_t *txn, " + ImplType(q) + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("iter->_branch = 0;");
    w.Line("iter->_branch_open = false;");
    if (HasLimit(plan)) QueryEmitter::EmitSelectLimit(w, plan, ctx);
    w.Line("(void)txn;");
    w.Line("return _xst;");
    w.CloseBlock();
    w.Blank();
}

// Calls the function of the current branch: "<result> = <f><i>_(<args>);".
void EmitBranchCall(CodeWriter& w, const std::string& q, size_t n, const std::string& f, const std::string& args) {
    auto s = w.Switch("iter->_branch");
    for (size_t i = 0; i < n; ++i) w.Line("case " + Idx(i) + ": st = vtor_query_" + q + "_" + f + Idx(i) + "_(" + args + "); break;");
    w.Line("default: return VTOR_DONE;");
}

void EmitAppendStepBody(CodeWriter& w, const QueryPlan& plan, const std::string& q, size_t n);

void EmitAppendStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, size_t n) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    {
        auto loop = w.For(";;");
        EmitAppendStepBody(w, plan, q, n);
    }
    w.CloseBlock();
    w.Blank();
}

void EmitAppendStepBody(CodeWriter& w, const QueryPlan& plan, const std::string& q, size_t n) {
    w.Line("vtor_status_t st = VTOR_OK;");
    if (HasLimit(plan)) {
        auto s = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
        w.Line("return VTOR_DONE;");
    }
    {
        auto s = w.If("iter->_branch >= " + Idx(n));
        w.Line("return VTOR_DONE;");
    }
    {
        auto s = w.If("!iter->_branch_open");
        EmitBranchCall(w, q, n, "open", "txn, iter");
        {
            auto e = w.If("st != VTOR_OK");
            w.Line("return st;");
        }
        w.Line("iter->_branch_open = true;");
    }
    EmitBranchCall(w, q, n, "step", "txn, iter, out_row");
    {
        // The end of one SELECT's rows: the next SELECT starts.
        auto s = w.If("st == VTOR_DONE");
        w.Line("iter->_branch++;");
        w.Line("iter->_branch_open = false;");
        w.Line("continue;");
    }
    {
        auto s = w.If("st != VTOR_OK");
        w.Line("return st;");
    }
    if (HasLimit(plan)) w.Line("iter->_count++;");
    w.Line("return VTOR_OK;");
}

std::string MaxSizeExpr(const std::vector<std::string>& sizes) {
    std::string m = sizes.front();
    for (size_t i = 1; i < sizes.size(); ++i) m = "((" + m + ") > " + sizes[i] + " ? (" + m + ") : " + sizes[i] + ")";
    return m;
}

} // namespace

bool QueryEmitter::UsesSortedUnion(const QueryPlan& plan) {
    return plan.SelectQuery && !plan.SelectQuery->Unions.empty() && !plan.SelectQuery->OrderBy.empty() &&
           plan.Accesses.size() == 1 && !UsesValueUnion(plan);
}

bool QueryEmitter::UsesValueUnion(const QueryPlan& plan) {
    if (!plan.SelectQuery || plan.SelectQuery->Unions.empty() || plan.Accesses.size() != 1) return false;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const std::vector<UnionBranch> branches = BuildUnionBranches(plan);
    if (q.UnionDeduplicates && !SelectsSameItemsWithKey(plan, branches)) return true;
    if (q.OrderBy.empty()) return false;
    return !SelectsSameItems(plan, branches) || OrdersByExpression(plan);
}

std::vector<QueryEmitter::UnionBranch> QueryEmitter::BuildUnionBranches(const QueryPlan& plan) {
    std::vector<UnionBranch> branches{{plan.SelectQuery, plan.Accesses.front()}};
    const TableDefPtr& table = plan.Accesses.front()->Table;
    for (const auto& b : plan.SelectQuery->Unions) branches.push_back({b, ChooseBranchAccess(table, *b)});
    return branches;
}

QueryPlan QueryEmitter::BuildUnionBranchPlan(const QueryPlan& plan, const UnionBranch& branch) {
    auto query = std::make_shared<ParsedSelectQuery>(*branch.Query);
    query->Unions.clear();
    query->UnionDeduplicates = false;
    query->Limit = nullptr;
    query->OrderBy.clear();
    QueryPlan p = plan;
    p.SelectQuery = query;
    p.Accesses = {branch.Access};
    return p;
}

std::optional<QueryPlan> QueryEmitter::BuildUnionFilterPlan(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (q.Unions.empty() || !q.UnionDeduplicates || !q.OrderBy.empty() || plan.Accesses.size() != 1) return std::nullopt;
    const std::vector<UnionBranch> branches = BuildUnionBranches(plan);
    if (!SelectsSameItemsWithKey(plan, branches)) return std::nullopt;
    for (const auto& b : branches)
        if (b.Access->Strategy != ScanStrategy::FullScan) return std::nullopt;
    auto query = std::make_shared<ParsedSelectQuery>(q);
    query->Unions.clear();
    query->UnionDeduplicates = false;
    query->Where = AnyBranchWhere(branches);
    const TableAccess& first = *plan.Accesses.front();
    // A full scan: the first SELECT's access narrows by its WHERE alone.
    auto scan = std::make_shared<TableAccess>(first.Table, first.Alias, ScanStrategy::FullScan, nullptr,
                                              IndexAccessMode::None);
    QueryPlan p = plan;
    p.SelectQuery = query;
    p.Accesses = {scan};
    return p;
}

void QueryEmitter::RefuseUnion(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const std::string what = q.UnionDeduplicates ? "UNION" : "UNION ALL";
    if (UnionHasGroupedBranch(plan)) RefuseGroupedUnion(plan); // only an append runs them
    if (UsesValueUnion(plan)) {
        // Sorted by result columns: each ORDER BY item must name one.
        for (const auto& o : q.OrderBy)
            if (o.ResultColumn < 0) Refuse(plan, "ORDER BY " + o.Expr->ToString() + " of a " + what);
        RefuseMismatchedItems(plan, nullptr, BuildUnionBranches(plan));
        return;
    }
    if (!q.OrderBy.empty()) {
        ResolveUnionSortKeys(plan); // refuses an ORDER BY it cannot sort by
        return;
    }
    if (!q.UnionDeduplicates && !ComputeShape(plan).Append) {
        Refuse(plan, what + " of this shape");
    }
    RefuseMismatchedItems(plan, nullptr, BuildUnionBranches(plan));
}

std::vector<std::string> QueryEmitter::BuildAppendIteratorSizeTerms(const QueryPlan& plan) {
    const std::vector<UnionBranch> branches = BuildUnionBranches(plan);
    std::vector<std::string> terms{"sizeof(vtor_status_t)", "sizeof(int32_t)", "sizeof(bool)"};
    std::vector<std::string> scans;
    for (const auto& b : branches) {
        if (IsGroupedBranch(plan, b)) continue;
        if (auto type = GetAccessIteratorType(*b.Access)) scans.push_back("sizeof(" + *type + ")");
        if (AccessNeedsLookupPending(*b.Access) || AccessNeedsNoRowsFlag(*b.Access)) terms.push_back("sizeof(bool)");
    }
    if (!scans.empty()) terms.push_back(MaxSizeExpr(scans));
    if (auto grouped = GroupedBranchStatesSize(plan)) terms.push_back(*grouped);
    if (HasLimit(plan)) terms.push_back("sizeof(int64_t) * 2");
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

void QueryEmitter::EmitAppendSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const std::string q = QueryCName(plan);
    const std::vector<UnionBranch> branches = BuildUnionBranches(plan);
    const ExprContext ctx = BuildSelectContext(plan, schema, "outer", "iter->");
    const std::vector<RowItem> members = BuildUnionRowItems(plan, schema);
    EmitGroupedBranchSources(w, plan, schema);
    EmitAppendIteratorStruct(w, plan, q, branches);
    for (size_t i = 0; i < branches.size(); ++i) {
        if (IsGroupedBranch(plan, branches[i])) {
            EmitGroupedBranchFunctions(w, plan, schema, i, members);
            continue;
        }
        const QueryPlan branchPlan = BuildUnionBranchPlan(plan, branches[i]); // the context points into it
        const ExprContext bctx = BuildSelectContext(branchPlan, schema, "outer", "iter->");
        EmitBranchOpen(w, q, branches[i], i, bctx);
        EmitBranchStep(w, plan, schema, q, branches, i, members);
    }
    EmitAppendStart(w, plan, q, ctx);
    EmitAppendStep(w, plan, q, branches.size());
    EmitSelectOpenFunction(w, plan, q);
    EmitSelectNextFunction(w, q);
}

void QueryEmitter::EmitWhereKeep(CodeWriter& w, const QueryExpr& where, const ExprContext& ctx, bool skipWhenTrue) {
    w.OpenBlock();
    w.Line("int _keep = " + QueryExpressions::EmitTruth(where, ctx) + ";");
    {
        auto s = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    }
    {
        auto s = w.If(skipWhenTrue ? "_keep" : "!_keep");
        w.Line("continue;");
    }
    w.CloseBlock();
}

} // namespace vantorel
