// SELECT over one table in an order no access path delivers, in bounded
// memory: the buffer `_rows` holds at most VTOR_QUERY_<Q>_SORT_BUFFER table
// rows, kept sorted by the query's order (ORDER BY, then the primary key).
//   top-K       a constant LIMIT of at most 256 rows: one scan keeps the
//               best LIMIT rows, next hands them out.
//   multi-pass  a scan keeps the best rows strictly past the boundary (the
//               last row handed out); when they are handed out, the next
//               scan resumes past it. A pass whose buffer was not full was
//               the last. Passes = rows / buffer + 1.
//   GROUP BY    without aggregates, with ORDER BY: the multi-pass sort over
//               the group keys alone, one buffered row per group (its
//               columns are the group's), so passes = groups / buffer + 1.
// ROW_NUMBER() counts the rows handed out; RANK() is the row number of the
// first row of a run of equal ORDER BY values. Errors are sticky.
#include <algorithm>

#include "core/emit/CNameHelper.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

struct SortQuery {
    const QueryPlan& Plan;
    const TableAccess& Access;
    const TableDef& Table;
    std::string Q;      // C name
    std::string Macro;  // VTOR_QUERY_<Q>
    bool TopK = false;    // one pass, buffer = LIMIT
    bool Grouped = false; // one row per group; the keys order groups, not rows
    std::vector<QueryEmitter::SortKey> Keys;

    SortQuery(const QueryPlan& plan)
        : Plan(plan), Access(*plan.Accesses.front()), Table(*plan.Accesses.front()->Table),
          Q(QueryEmitter::QueryCName(plan)), Macro("VTOR_QUERY_" + QueryEmitter::QueryMacroName(plan)),
          TopK(QueryEmitter::ComputeShape(plan).TopK), Grouped(QueryEmitter::ComputeShape(plan).SortedGroupBy),
          Keys(Grouped ? QueryEmitter::ResolveGroupSortKeys(plan, Table) : QueryEmitter::ResolveSortKeys(plan, Table)) {}

    bool HasLimit() const { return Plan.SelectQuery->Limit != nullptr; }
    bool Window() const { return QueryEmitter::HasWindowFunctions(*Plan.SelectQuery); }
    std::string Impl() const { return "vtor_query_" + Q + "_iter_impl_t"; }
    std::string Row() const { return "vtor_" + CNameHelper::CName(Table.Name) + "_row_t"; }
    std::string Buffer() const { return Macro + "_SORT_BUFFER"; }
    std::string Order() const { return "vtor_query_" + Q + "_order_"; }
};

bool IsRankItem(const QueryEmitter::RowItem& item, const ParsedSelectQuery& q, size_t index) {
    if (item.Kind != QueryEmitter::RowItemKind::RowNumber) return false;
    // Row items follow the select list one to one where it holds no `*`.
    size_t at = 0;
    for (const auto& e : q.SelectList) {
        if (e->Is<StarExpr>()) return false;
        if (at++ != index) continue;
        QueryExprPtr inner = e;
        if (auto a = e->As<AliasExpr>()) inner = a->Expr;
        auto f = inner->As<FunctionCallExpr>();
        return f && f->Name == "RANK";
    }
    return false;
}

void EmitIteratorStruct(CodeWriter& w, const SortQuery& s) {
    {
        auto t = w.TypedefStruct(s.Impl());
        w.Line("vtor_status_t _status; /* VTOR_OK, or the first error: returned by every later next */");
        w.Line(s.Row() + " _rows[" + s.Buffer() + "]; /* sorted */");
        w.Line("int32_t _row_count;");
        w.Line("int32_t _row_idx;");
        if (!s.TopK) {
            w.Line("bool _more; /* the last pass filled the buffer: rows may be left */");
            QueryEmitter::EmitBoundaryFields(w, "_boundary_", s.Table, s.Keys);
        }
        if (s.HasLimit()) w.Line("int64_t _limit; /* negative: no limit */");
        if (s.HasLimit()) w.Line("int64_t _count;");
        if (s.Window()) {
            w.Line("int64_t _row_number;");
            w.Line("int64_t _rank;");
            QueryEmitter::EmitBoundaryFields(w, "_win_prev_", s.Table, s.Keys);
        }
        QueryExpressions::EmitParamMembers(w, s.Plan.Params);
    }
    w.Line("typedef char vtor_query_" + s.Q + "_iter_size_check[(sizeof(" + s.Impl() + ") <= sizeof(vtor_query_" + s.Q +
           "_iter_t)) ? 1 : -1];");
    w.Blank();
}

// One scan: every row that passes WHERE (and lies past the boundary) goes
// into the sorted buffer. The access lives only during the scan.
void EmitFill(CodeWriter& w, const SortQuery& s, const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + s.Q + "_fill_(vtor_txn_t *txn, " + s.Impl() + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    QueryEmitter::AccessVars v;
    v.Scan = "_scan";
    v.Pending = "_lookup_pending";
    v.NoRows = "_no_rows";
    v.Done = "done";
    if (auto type = QueryEmitter::GetAccessIteratorType(s.Access)) w.Line(*type + " _scan;");
    if (QueryEmitter::AccessNeedsLookupPending(s.Access)) w.Line("bool _lookup_pending = false;");
    if (QueryEmitter::AccessNeedsNoRowsFlag(s.Access)) w.Line("bool _no_rows = false;");
    w.Line("iter->_row_count = 0;");
    w.Line("iter->_row_idx = 0;");
    QueryEmitter::EmitSelectAccessOpen(w, s.Access, v, ctx);
    {
        auto loop = w.For(";;");
        w.Line(s.Row() + " outer;");
        w.Line("bool done = false;");
        QueryEmitter::EmitFilteredAccessNext(w, s.Access, v, ctx, s.Plan.SelectQuery->Where);
        if (!s.TopK) {
            auto b = w.If("iter->_boundary_valid");
            QueryEmitter::EmitBoundaryOrder(w, "iter->_boundary_", s.Table, s.Keys, "outer", "_past", !s.Grouped);
            auto skip = w.If("_past <= 0");
            w.Line("continue;");
        }
        QueryEmitter::EmitSortedInsert(w, "iter->_rows", "iter->_row_count", s.Buffer(), "outer", s.Order(),
                                       s.Grouped);
    }
    if (!s.TopK) w.Line("iter->_more = iter->_row_count == " + s.Buffer() + ";");
    w.Line("(void)_xst;");
    w.Line("(void)txn;");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

void EmitStart(CodeWriter& w, const SortQuery& s, const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + s.Q + "_start_(vtor_txn_t *txn, " + s.Impl() + " *iter)");
    if (s.HasLimit()) {
        w.Line("vtor_status_t _xst = VTOR_OK;");
        QueryEmitter::EmitSelectLimit(w, s.Plan, ctx);
        w.Line("(void)_xst;");
    }
    if (!s.TopK) w.Line("iter->_boundary_valid = false;");
    if (s.Window()) {
        w.Line("iter->_row_number = 0;");
        w.Line("iter->_rank = 0;");
        w.Line("iter->_win_prev_valid = false;");
    }
    w.Line("return vtor_query_" + s.Q + "_fill_(txn, iter);");
    w.CloseBlock();
    w.Blank();
}

void EmitOpen(CodeWriter& w, const SortQuery& s) {
    const std::string params = QueryExpressions::BuildParamList(s.Plan.Params);
    w.OpenBlock("vtor_status_t vtor_query_" + s.Q + "_open(vtor_txn_t *txn" + (params.empty() ? "" : ", " + params) +
                ", vtor_query_" + s.Q + "_iter_t *iter_)");
    {
        auto b = w.If("iter_ == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line(s.Impl() + " *Q_iter = (" + s.Impl() + " *)(void *)iter_;");
    w.Line("(void)memset(Q_iter, 0, sizeof(*Q_iter));");
    {
        auto b = w.If("txn == NULL");
        w.Line("Q_iter->_status = VTOR_ERR_PARAM;");
        w.Line("return VTOR_ERR_PARAM;");
    }
    QueryExpressions::EmitCopyParamsToIter(w, s.Plan.Params, "Q_iter");
    w.Line("Q_iter->_status = vtor_query_" + s.Q + "_start_(txn, Q_iter);");
    w.Line("return Q_iter->_status;");
    w.CloseBlock();
    w.Blank();
}

// The buffer is handed out; a multi-pass query then scans past its last row.
void EmitRefill(CodeWriter& w, const SortQuery& s) {
    auto empty = w.If("iter->_row_idx >= iter->_row_count");
    if (s.TopK) {
        w.Line("return VTOR_DONE;");
        return;
    }
    {
        auto b = w.If("!iter->_more");
        w.Line("return VTOR_DONE;");
    }
    QueryEmitter::EmitBoundaryAssignment(w, "iter->_boundary_", s.Table, s.Keys,
                                         "iter->_rows[iter->_row_count - 1]");
    w.Line("vtor_status_t _fst = vtor_query_" + s.Q + "_fill_(txn, iter);");
    {
        auto b = w.If("_fst != VTOR_OK");
        w.Line("return _fst;");
    }
    auto b = w.If("iter->_row_count == 0");
    w.Line("return VTOR_DONE;");
}

// ROW_NUMBER counts; RANK moves to the row number where the ORDER BY values
// change.
void EmitWindow(CodeWriter& w, const SortQuery& s) {
    w.Line("iter->_row_number++;");
    {
        auto b = w.If("iter->_win_prev_valid");
        QueryEmitter::EmitBoundaryOrder(w, "iter->_win_prev_", s.Table, s.Keys, "(*_cur)", "_tie", false);
        auto change = w.If("_tie != 0");
        w.Line("iter->_rank = iter->_row_number;");
    }
    {
        auto b = w.Else();
        w.Line("iter->_rank = iter->_row_number;");
    }
    QueryEmitter::EmitBoundaryAssignment(w, "iter->_win_prev_", s.Table, s.Keys, "(*_cur)");
}

void EmitStep(CodeWriter& w, const SortQuery& s, const ExprContext& ctx) {
    const auto items = QueryEmitter::BuildRowItems(s.Plan, ctx);
    w.OpenBlock("static vtor_status_t vtor_query_" + s.Q + "_step_(vtor_txn_t *txn, " + s.Impl() +
                " *iter, vtor_query_" + s.Q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    if (s.HasLimit()) {
        auto b = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
        w.Line("return VTOR_DONE;");
    }
    EmitRefill(w, s);
    w.Line("const " + s.Row() + " *_cur = &iter->_rows[iter->_row_idx];");
    w.Line("(void)_cur;");
    if (s.Window()) EmitWindow(w, s);
    QueryEmitter::EmitRowFill(w, s.Table, "(*_cur)", items);
    for (size_t i = 0; i < items.size(); ++i)
        if (IsRankItem(items[i], *s.Plan.SelectQuery, i)) w.Line("out_row->" + items[i].Name + " = iter->_rank;");
    {
        auto b = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    }
    w.Line("iter->_row_idx++;");
    if (s.HasLimit()) w.Line("iter->_count++;");
    w.Line("(void)txn;");
    w.Line("(void)_xst;");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

} // namespace

bool QueryEmitter::UsesSortStrategy(const SelectShape& shape) {
    return shape.TopK || shape.MultiPassSort || shape.MultiPassWindow || shape.SortedGroupBy;
}

// SQL leaves the value of a column outside GROUP BY to any row of the group,
// so the select list and ORDER BY hold group columns only.
std::vector<QueryEmitter::SortKey> QueryEmitter::ResolveGroupSortKeys(const QueryPlan& plan, const TableDef& table) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    std::vector<const ColumnDef*> groups;
    for (const auto& g : q.GroupBy) groups.push_back(TryResolveGroupByColumn(g, table));
    auto isGroup = [&](const ColumnDef* c) { return std::find(groups.begin(), groups.end(), c) != groups.end(); };
    auto refuse = [&](const std::string& what) {
        throw QueryPlanException(plan.QueryName, what + " is not a GROUP BY column (SQL takes its value from any row "
                                                        "of the group), which is not supported.");
    };
    for (const auto& item : q.SelectList) {
        QueryExprPtr inner = item;
        if (auto a = item->As<AliasExpr>()) inner = a->Expr;
        if (inner->Is<StarExpr>()) {
            for (const auto& c : table.Columns)
                if (!isGroup(&c)) refuse("The column " + c.Name + " of SELECT *");
            continue;
        }
        if (!isGroup(TryResolveGroupByColumn(inner, table))) refuse("The select item " + inner->ToString());
    }
    std::vector<SortKey> keys = ResolveSortKeys(plan, table);
    for (size_t i = 0; i < keys.size(); ++i)
        if (!isGroup(keys[i].Column)) refuse("ORDER BY " + keys[i].Column->Name);
    for (const ColumnDef* g : groups) {
        bool present = false;
        for (const auto& k : keys) present = present || k.Column == g;
        if (!present) keys.push_back({g, false});
    }
    return keys;
}

std::vector<std::string> QueryEmitter::BuildSortIteratorSizeTerms(const QueryPlan& plan) {
    const SortQuery s(plan);
    std::vector<std::string> terms{"sizeof(vtor_status_t)", "sizeof(" + s.Row() + ") * " + s.Buffer(),
                                   "sizeof(int32_t) * 2"};
    if (!s.TopK) {
        terms.push_back("sizeof(bool)");
        for (auto& t : BoundaryFieldsSizeTerms(s.Table, s.Keys)) terms.push_back(t);
    }
    if (s.HasLimit()) terms.push_back("sizeof(int64_t) * 2");
    if (s.Window()) {
        terms.push_back("sizeof(int64_t) * 2");
        for (auto& t : BoundaryFieldsSizeTerms(s.Table, s.Keys)) terms.push_back(t);
    }
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

void QueryEmitter::EmitSortBufferMacro(CodeWriter& w, const QueryPlan& plan) {
    const SortQuery s(plan);
    if (!s.TopK) return EmitSortBufferDefault(w, plan, plan.SortBufferRows);
    // The buffer holds exactly the LIMIT rows; no other value can serve.
    w.Line("#ifdef VTOR_DETAIL");
    w.Line("#undef " + s.Buffer());
    w.Line("#define " + s.Buffer() + " " + std::to_string(*TryParseConstantLimit(plan.SelectQuery->Limit)));
    w.Line("#endif /* VTOR_DETAIL */");
    w.Blank();
}

void QueryEmitter::EmitSortBufferDefault(CodeWriter& w, const QueryPlan& plan, int64_t rows) {
    const std::string buffer = "VTOR_QUERY_" + QueryMacroName(plan) + "_SORT_BUFFER";
    w.Line("#ifdef VTOR_DETAIL");
    w.Line("#ifndef " + buffer);
    w.Line("#define " + buffer + " " + std::to_string(rows));
    w.Line("#endif");
    w.Line("#if " + buffer + " < 1");
    w.Line("#error \"Query '" + plan.QueryName + "': " + buffer + " must be at least 1 row.\"");
    w.Line("#endif");
    w.Line("#endif /* VTOR_DETAIL */");
    w.Blank();
}

void QueryEmitter::EmitSortSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const SortQuery s(plan);
    const ExprContext fillCtx = BuildSelectContext(plan, schema, "outer", "iter->");
    const ExprContext rowCtx = BuildSelectContext(plan, schema, "(*_cur)", "iter->");
    EmitIteratorStruct(w, s);
    EmitRowOrderFunction(w, s.Order(), s.Table, s.Keys, !s.Grouped);
    EmitFill(w, s, fillCtx);
    EmitStart(w, s, fillCtx);
    EmitOpen(w, s);
    EmitStep(w, s, rowCtx);
    QueryEmitter::EmitSelectNextFunction(w, s.Q);
}

} // namespace vantorel
