// UNION and UNION ALL with ORDER BY, in bounded memory: a multi-pass sort
// over row selections. A selection is a table row and the SELECT that kept
// it (its branch number), so the copies UNION ALL keeps stay apart; UNION
// keeps a row only in the first SELECT whose WHERE keeps it (every SELECT
// selects the same items, the primary key among them, so that is one result
// row per table row). The buffer `_rows` holds at most
// VTOR_QUERY_<Q>_SORT_BUFFER selections, sorted by ORDER BY, the primary key,
// then the branch number; a pass reads every SELECT through its own access
// and keeps the best selections strictly past the boundary (the last one
// handed out). A pass whose buffer was not full was the last: passes =
// selections / buffer + 1, each reading every SELECT once.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Branch = QueryEmitter::UnionBranch;

// Holds `Plan` and `Table` by reference, so the plan must outlive this object. The table of the
// first access stands for every SELECT, since all of them read the same one. Construction resolves
// the sort keys and so throws QueryPlanException when an ORDER BY item is not a plain column.
struct SortedUnion {
    const QueryPlan& Plan;
    const TableDef& Table;
    std::string Q;
    std::string Macro;
    std::vector<Branch> Branches;
    std::vector<QueryEmitter::SortKey> Keys;
    bool Dedup = false;

    SortedUnion(const QueryPlan& plan)
        : Plan(plan), Table(*plan.Accesses.front()->Table), Q(QueryEmitter::QueryCName(plan)),
          Macro("VTOR_QUERY_" + QueryEmitter::QueryMacroName(plan)), Branches(QueryEmitter::BuildUnionBranches(plan)),
          Keys(QueryEmitter::ResolveUnionSortKeys(plan)), Dedup(plan.SelectQuery->UnionDeduplicates) {}

    bool HasLimit() const { return Plan.SelectQuery->Limit != nullptr; }
    std::string Entry() const { return "vtor_query_" + Q + "_entry_t"; }
    std::string Row() const { return "vtor_" + CNameHelper::CName(Table.Name) + "_row_t"; }
    // A macro name and not a number: the array bound, the full-buffer test and the size terms all
    // have to use this one name, so that they agree on whatever value the C build gives it.
    std::string Buffer() const { return Macro + "_SORT_BUFFER"; }
    std::string RowOrder() const { return "vtor_query_" + Q + "_row_order_"; }
    std::string Order() const { return "vtor_query_" + Q + "_order_"; }
};

std::string Idx(size_t i) { return std::to_string(i); }

// The result column at each place of the first SELECT's items (* expanded):
// its table column, or null for an expression.
std::vector<const ColumnDef*> ResultColumns(const ParsedSelectQuery& q, const TableDef& table) {
    // OrderBy's ResultColumn indexes this list, so a star has to take one place per table column.
    // With a three-column table, `*, a + 1` gives columns at places 0 to 2 and null at place 3.
    std::vector<const ColumnDef*> out;
    for (const auto& e : q.SelectList) {
        if (e->Is<StarExpr>()) {
            for (const auto& c : table.Columns) out.push_back(&c);
            continue;
        }
        // An alias is looked through first, so `a AS x` still resolves to column a and can be
        // sorted by.
        QueryExprPtr inner = e;
        if (auto a = e->As<AliasExpr>()) inner = a->Expr;
        out.push_back(QueryEmitter::TryResolveGroupByColumn(inner, table));
    }
    return out;
}

void EmitTypes(CodeWriter& w, const SortedUnion& s) {
    QueryEmitter::EmitUnionPassIterator(
        w, s.Plan, s.Q, s.Buffer(),
        [&] {
            w.Line(s.Row() + " row;");
            w.Line("int32_t branch; /* the SELECT that kept the row */");
        },
        [&] {
            w.Line("int32_t _row_count;");
            w.Line("int32_t _row_idx;");
            w.Line("bool _more; /* the last pass filled the buffer: rows may be left */");
            QueryEmitter::EmitBoundaryFields(w, "_boundary_", s.Table, s.Keys);
            w.Line("int32_t _boundary_branch;");
        });
}

// Selections in ORDER BY order, then the primary key, then the branch.
void EmitOrderFunctions(CodeWriter& w, const SortedUnion& s) {
    // The row order ends with the primary key, so it ties only when both sides are the same table
    // row. The branch comparison below then settles UNION ALL copies, and 0 is left for one and
    // the same selection.
    QueryEmitter::EmitRowOrderFunction(w, s.RowOrder(), s.Table, s.Keys, true);
    w.OpenBlock("static int " + s.Order() + "(const void *a_, const void *b_)");
    w.Line("const " + s.Entry() + " *a = (const " + s.Entry() + " *)a_;");
    w.Line("const " + s.Entry() + " *b = (const " + s.Entry() + " *)b_;");
    w.Line("int c = " + s.RowOrder() + "(&a->row, &b->row);");
    {
        auto b = w.If("c == 0");
        // Two comparisons give -1, 0 or 1 without a subtraction that could overflow: branches 2
        // and 0 give 1 - 0 = 1.
        w.Line("c = (a->branch > b->branch) - (a->branch < b->branch);");
    }
    w.Line("return c;");
    w.CloseBlock();
    w.Blank();
}

// One SELECT's part of a pass.
void EmitBranchScan(CodeWriter& w, const SortedUnion& s, size_t i, const SchemaModel* schema) {
    const Branch& b = s.Branches[i];
    // For UNION, a SELECT without WHERE claims the whole table, so later SELECTs get no scan at
    // all: if SELECT 0 has none, SELECTs 1 and 2 write nothing. Passing this loop also proves that
    // each earlier SELECT has a WHERE, which the keep callback below dereferences unchecked.
    for (size_t j = 0; s.Dedup && j < i; ++j)
        if (!s.Branches[j].Query->Where) return; // an earlier SELECT kept every row
    const QueryPlan branchPlan = QueryEmitter::BuildUnionBranchPlan(s.Plan, b); // the context points into it
    const ExprContext ctx = QueryEmitter::BuildSelectContext(branchPlan, schema, "outer", "iter->");
    QueryEmitter::EmitUnionBranchLoop(w, *b.Access, *b.Query, ctx, s.Row(), [] {}, [&] {
        // UNION: a row an earlier SELECT keeps is that SELECT's selection.
        for (size_t j = 0; s.Dedup && j < i; ++j) QueryEmitter::EmitWhereKeep(w, *s.Branches[j].Query->Where, ctx, true);
        {
            // The first pass has no boundary and takes every row as a candidate. Later passes must
            // test before the insert, or rows already handed out would take buffer places from
            // rows still waiting.
            auto bv = w.If("iter->_boundary_valid");
            QueryEmitter::EmitBoundaryOrder(w, "iter->_boundary_", s.Table, s.Keys, "outer", "_past", true);
            {
                auto same = w.If("_past == 0");
                // Same table row as the boundary, so the branch numbers decide. With boundary
                // branch 1, SELECT 0 gets -1 and SELECT 1 gets 0, both skipped, while SELECT 2
                // gets 1 and is kept.
                w.Line("_past = (" + Idx(i) + " > iter->_boundary_branch) - (" + Idx(i) + " < iter->_boundary_branch);");
            }
            // Zero is the boundary selection itself. Letting it through would hand it out again in
            // every following pass.
            auto skip = w.If("_past <= 0");
            w.Line("continue;");
        }
        w.Line(s.Entry() + " _cand;");
        w.Line("_cand.row = outer;");
        w.Line("_cand.branch = " + Idx(i) + ";");
        QueryEmitter::EmitSortedInsert(w, "iter->_rows", "iter->_row_count", s.Buffer(), "_cand", s.Order());
    });
}

// Hands out the buffered selections; a used-up full buffer starts the next
// pass past the last one.
void EmitStep(CodeWriter& w, const SortedUnion& s, const SchemaModel* schema) {
    // Select items are computed at hand-out from the buffered table row, not during the scan. The
    // plan's own item list serves selections of every branch, because all SELECTs here have the
    // same items.
    const ExprContext ctx = QueryEmitter::BuildSelectContext(s.Plan, schema, "(_e->row)", "iter->");
    const std::vector<QueryEmitter::RowItem> items = QueryEmitter::BuildRowItems(s.Plan, ctx);
    QueryEmitter::EmitUnionPassStep(
        w, s.Plan, s.Q, [&] { QueryEmitter::EmitRowFill(w, s.Table, "(_e->row)", items); },
        [&] {
            // Copies the sort position out of the buffer, and the branch number with it: without
            // the branch, a pass that ended between two copies of one row could not tell which
            // copy comes next.
            QueryEmitter::EmitBoundaryAssignment(w, "iter->_boundary_", s.Table, s.Keys, "(_last->row)");
            w.Line("iter->_boundary_branch = _last->branch;");
        });
}

} // namespace

// Writes the function that runs one pass. It empties the buffer, then places every scan in
// sequence in the same function body, so they compete for the same slots. The boundary is read but
// not changed here; the caller sets it beforehand.
void QueryEmitter::EmitUnionPassFill(CodeWriter& w, const std::string& q, const std::string& buffer, size_t branches,
                                     const std::function<void(size_t)>& emitScan) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_fill_(vtor_txn_t *txn, vtor_query_" + q +
                "_iter_impl_t *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("iter->_row_count = 0;");
    w.Line("iter->_row_idx = 0;");
    for (size_t i = 0; i < branches; ++i) emitScan(i);
    // A full buffer means rows may be left, not that they are. With a buffer of 4, 9 selections
    // come out as 4, 4 and 1; 8 come out as 4 and 4, and a third pass finds none and clears the
    // flag.
    w.Line("iter->_more = iter->_row_count == " + buffer + ";");
    // The casts keep the C compiler quiet about unused names when no scan uses them.
    w.Line("(void)_xst;");
    w.Line("(void)txn;");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

void QueryEmitter::EmitUnionPassStart(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                      const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_start_(vtor_txn_t *txn, vtor_query_" + q +
                "_iter_impl_t *iter)");
    if (plan.SelectQuery->Limit) {
        w.Line("vtor_status_t _xst = VTOR_OK;");
        QueryEmitter::EmitSelectLimit(w, plan, ctx);
        w.Line("(void)_xst;");
    }
    // Must come before the fill, which reads the flag: a stale boundary would make the first pass
    // skip rows.
    w.Line("iter->_boundary_valid = false;");
    w.Line("return vtor_query_" + q + "_fill_(txn, iter);");
    w.CloseBlock();
    w.Blank();
}

// The entry struct is declared inside the iterator (its tag has file scope
// in C), so the query's code starts with its iterator struct.
void QueryEmitter::EmitUnionPassIterator(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                         const std::string& buffer, const std::function<void()>& entryMembers,
                                         const std::function<void()>& stateMembers) {
    const std::string impl = "vtor_query_" + q + "_iter_impl_t";
    const std::string tag = "vtor_query_" + q + "_entry";
    {
        auto t = w.TypedefStruct(impl);
        w.Line("vtor_status_t _status; /* VTOR_OK, or the first error: returned by every later next */");
        w.Line("struct " + tag);
        w.Line("{");
        w.Indent();
        entryMembers();
        w.Dedent();
        w.Line("} _rows[" + buffer + "]; /* sorted */");
        stateMembers();
        if (plan.SelectQuery->Limit) w.Line("int64_t _limit; /* negative: no limit */");
        if (plan.SelectQuery->Limit) w.Line("int64_t _count;");
        // Parameters are stored in the iterator because scans of later passes and the hand-out
        // read them through `iter->`, long after the open call.
        QueryExpressions::EmitParamMembers(w, plan.Params);
    }
    // A compile-time check: if the private struct outgrows the public iterator, the array length
    // becomes -1 and the C build stops. A member added to the struct therefore needs a matching
    // size term.
    w.Line("typedef char vtor_query_" + q + "_iter_size_check[(sizeof(" + impl + ") <= sizeof(vtor_query_" + q +
           "_iter_t)) ? 1 : -1];");
    w.Line("typedef struct " + tag + " vtor_query_" + q + "_entry_t;");
    w.Blank();
}

void QueryEmitter::EmitUnionBranchLoop(CodeWriter& w, const TableAccess& access, const ParsedSelectQuery& select,
                                       const ExprContext& ctx, const std::string& rowType,
                                       const std::function<void()>& declare, const std::function<void()>& keep) {
    AccessVars v;
    v.Scan = "_scan";
    v.Pending = "_lookup_pending";
    v.NoRows = "_no_rows";
    v.Done = "done";
    // Each SELECT gets its own C block, since several scans share one function and would otherwise
    // declare `_scan` and the flags twice.
    w.OpenBlock();
    if (auto type = GetAccessIteratorType(access)) w.Line(*type + " _scan;");
    if (AccessNeedsLookupPending(access)) w.Line("bool _lookup_pending = false;");
    if (AccessNeedsNoRowsFlag(access)) w.Line("bool _no_rows = false;");
    // Written outside the loop, so the caller's variables keep their values from row to row, as a
    // running ordinal needs.
    declare();
    EmitSelectAccessOpen(w, access, v, ctx);
    {
        auto loop = w.For(";;");
        w.Line(rowType + " outer;");
        w.Line("bool done = false;");
        EmitSelectAccessNext(w, access, v, ctx);
        {
            auto d = w.If("done");
            w.Line("break;");
        }
        // WHERE comes before the caller's code, so `keep` sees matching rows only. Its code sits
        // directly in the loop body, where a `continue` moves on to the next row.
        if (select.Where) EmitWhereKeep(w, *select.Where, ctx, false);
        keep();
    }
    w.CloseBlock();
}

// Each turn of the written loop hands out a row, ends, or refills the buffer and tries again. A
// refill that finds nothing leaves `_more` false, so the next turn ends.
void QueryEmitter::EmitUnionPassStep(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                     const std::function<void()>& handOut, const std::function<void()>& setBoundary) {
    const std::string entry = "vtor_query_" + q + "_entry_t";
    const bool limited = plan.SelectQuery->Limit != nullptr;
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, vtor_query_" + q +
                "_iter_impl_t *iter, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        auto loop = w.For(";;");
        if (limited) {
            // Tested ahead of the refill, so a limit reached at the end of a buffer costs no
            // further pass: with buffer 4 and limit 4, the fifth call returns VTOR_DONE at once.
            auto b = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        {
            auto b = w.If("iter->_row_idx < iter->_row_count");
            w.Line("const " + entry + " *_e = &iter->_rows[iter->_row_idx++];");
            handOut();
            {
                auto e = w.If("_xst != VTOR_OK");
                w.Line("return _xst;");
            }
            if (limited) w.Line("iter->_count++;");
            w.Line("return VTOR_OK;");
        }
        {
            auto b = w.If("!iter->_more");
            w.Line("return VTOR_DONE;");
        }
        w.OpenBlock();
        // Reached only with `_more` set, when the count equals the buffer size, so this is the
        // last slot. The boundary must be taken before the fill call, which resets the count and
        // overwrites the slots.
        w.Line("const " + entry + " *_last = &iter->_rows[iter->_row_count - 1];");
        setBoundary();
        w.CloseBlock();
        w.Line("vtor_status_t st = vtor_query_" + q + "_fill_(txn, iter);");
        {
            auto b = w.If("st != VTOR_OK");
            w.Line("return st;");
        }
    }
    w.CloseBlock();
    w.Blank();
}

std::vector<QueryEmitter::SortKey> QueryEmitter::ResolveUnionSortKeys(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const TableDef& table = *plan.Accesses.front()->Table;
    const std::vector<const ColumnDef*> columns = ResultColumns(q, table);
    std::vector<SortKey> keys;
    for (const auto& o : q.OrderBy) {
        // A negative or too large place counts as no column, just like an expression, and ends in
        // the exception below.
        const ColumnDef* c = o.ResultColumn >= 0 && static_cast<size_t>(o.ResultColumn) < columns.size()
                                 ? columns[static_cast<size_t>(o.ResultColumn)]
                                 : nullptr;
        if (!c)
            throw QueryPlanException(plan.QueryName, "ORDER BY " + o.Expr->ToString() +
                                                         " of a UNION names an expression, and a sort by an "
                                                         "expression is not supported yet.");
        // A repeated column cannot change the order, since rows that reach it are already equal in
        // it. The first direction wins: `a, b DESC, a DESC` gives the keys a ascending, b
        // descending.
        bool repeated = false;
        for (const auto& k : keys) repeated = repeated || k.Column == c;
        if (!repeated) keys.push_back({c, o.Descending});
    }
    return keys;
}

// The terms must cover what EmitTypes declares. The 8 bytes per selection are the 4-byte branch
// and up to 4 of padding: a 24-byte row aligned to 8 makes a 32-byte entry. The three int32_t are
// the row count, the row index and the boundary branch; the bool is `_more`.
std::vector<std::string> QueryEmitter::BuildSortedUnionIteratorSizeTerms(const QueryPlan& plan) {
    const SortedUnion s(plan);
    // A selection: the row and its branch number, with the struct's padding.
    std::vector<std::string> terms{"sizeof(vtor_status_t)",
                                   "(sizeof(" + s.Row() + ") + 8U) * (" + s.Buffer() + ")",
                                   "sizeof(int32_t) * 3", "sizeof(bool)"};
    for (const auto& t : BoundaryFieldsSizeTerms(s.Table, s.Keys)) terms.push_back(t);
    if (s.HasLimit()) terms.push_back("sizeof(int64_t) * 2");
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

void QueryEmitter::EmitSortedUnionBufferMacro(CodeWriter& w, const QueryPlan& plan) {
    EmitSortBufferDefault(w, plan, plan.SortBufferRows);
}

void QueryEmitter::EmitSortedUnionSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const SortedUnion s(plan);
    // The order follows C's declare-before-use: the types, the comparison the scans call, the
    // fill, then start and step, which both call the fill.
    EmitTypes(w, s);
    EmitOrderFunctions(w, s);
    EmitUnionPassFill(w, s.Q, s.Buffer(), s.Branches.size(), [&](size_t i) { EmitBranchScan(w, s, i, schema); });
    EmitUnionPassStart(w, plan, s.Q, BuildSelectContext(plan, schema, "outer", "iter->"));
    EmitStep(w, s, schema);
    EmitSelectOpenFunction(w, plan, s.Q);
    EmitSelectNextFunction(w, s.Q);
}

} // namespace vantorel
