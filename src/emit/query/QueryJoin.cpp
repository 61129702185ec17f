// SELECT over two tables joined by one JOIN clause, run as a nested loop: for
// every row of the outer access, the inner access is opened (with the outer
// row's values for an index nested loop) and each inner row tested against
// ON, then WHERE. LEFT, RIGHT and FULL joins give a preserved row without
// partner once, with its missing side NULL; a FULL join ends with a second
// pass over the inner table for the rows no outer row matched.
//
// Each table of the query reads its columns from the row variable of its
// own access, found by its alias (or table name), whatever order the planner
// chose: the outer access's row is iter->_outer_row, the inner one's
// iter->_inner_row.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"
#include "emit/query/QueryJoinDetail.hpp"

namespace vantorel {

using namespace joindetail;

// Works only from the plan, and is called afresh by the context, the member list and the source
// writers. They agree on sides and strategy because each gets the same answer here, so a new rule
// about either belongs in this method.
QueryEmitter::JoinRoles QueryEmitter::ResolveJoinRoles(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (plan.Accesses.size() != 2 || q.Joins.size() != 1)
        throw QueryPlanException(plan.QueryName, "A join of more than two tables is not supported yet.");
    JoinRoles r;
    r.Type = q.Joins.front().Type;
    r.Strategy = plan.JoinPlan ? plan.JoinPlan->Strategy : JoinStrategy::NestedLoop;
    // Without a join plan a RIGHT join takes access 1 as outer and access 0 as inner; the other
    // kinds take them the other way round. With a plan, an index other than 1 counts as 0.
    const int outerIndex = plan.JoinPlan ? plan.JoinPlan->OuterAccessIndex : (r.Type == JoinType::Right ? 1 : 0);
    r.Outer = plan.Accesses.at(outerIndex == 1 ? 1 : 0).get();
    r.Inner = plan.Accesses.at(outerIndex == 1 ? 0 : 1).get();
    const std::string from = q.FromAlias ? *q.FromAlias : q.FromTable;
    const std::string join = q.Joins.front().Alias ? *q.Joins.front().Alias : q.Joins.front().Table;
    // Row variables are looked up by these names, so two equal ones could not be told apart. Case
    // is ignored: "FROM Item JOIN item" without aliases is refused.
    if (Utf8::EqualsIgnoreCase(from, join))
        throw QueryPlanException(plan.QueryName, "both tables of the join are named '" + from +
                                                     "'; give one of them an alias.");
    r.OuterIsFrom = Utf8::EqualsIgnoreCase(r.Outer->ReferenceName(), from);
    // The preserved side of an outer join must drive the loop: only then is
    // its row without partner seen once, after its inner access ran out.
    const bool innerMissing = r.Type != JoinType::Inner;
    if ((r.Type == JoinType::Left || r.Type == JoinType::Full) && !r.OuterIsFrom)
        throw QueryPlanException(plan.QueryName, "this LEFT or FULL JOIN plan reads the joined table first, which "
                                                 "is not supported yet.");
    // With this check and the one above, the inner access is the side that can lack a partner in
    // the first pass, for LEFT and RIGHT alike. The step therefore needs no separate code for
    // RIGHT.
    if (r.Type == JoinType::Right && r.OuterIsFrom)
        throw QueryPlanException(plan.QueryName, "this RIGHT JOIN plan reads the FROM table first, which is not "
                                                 "supported yet.");
    r.InnerMayBeMissing = innerMissing;
    // Only the second pass of a FULL join gives rows without an outer side.
    r.OuterMayBeMissing = r.Type == JoinType::Full;
    const bool keyed = r.Strategy == JoinStrategy::MergeJoin || r.Strategy == JoinStrategy::HashJoin;
    // The strategy can be keyed only if it came from a join plan, so JoinPlan is set here. The key
    // pointers refer to the plan's own column lists, so the roles must not outlive the plan.
    if (keyed && plan.JoinPlan->OuterColumn && plan.JoinPlan->InnerColumn) {
        for (const auto& c : r.Outer->Table->Columns)
            if (Utf8::EqualsIgnoreCase(c.Name, *plan.JoinPlan->OuterColumn)) r.OuterKey = &c;
        for (const auto& c : r.Inner->Table->Columns)
            if (Utf8::EqualsIgnoreCase(c.Name, *plan.JoinPlan->InnerColumn)) r.InnerKey = &c;
    }
    // A keyed plan that cannot run that way falls back to the nested loop, which tests ON for each
    // pair and needs no keys. A LEFT join planned as a hash join ends up here, for example. The
    // header macro and the helper test still go by the planned strategy.
    if (keyed && (r.Type != JoinType::Inner || !r.OuterKey || !r.InnerKey ||
                  !KeyedJoinRuns(r.Strategy, *r.OuterKey, *r.InnerKey)))
        r.Strategy = JoinStrategy::NestedLoop;
    return r;
}

// Returns normally when the join can be emitted and throws at the first thing that cannot. UNION
// comes first because RunsAsJoinAggregate is false for a query with unions, which would otherwise
// be reported for its GROUP BY or aggregates.
void QueryEmitter::RefuseJoinShape(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    auto refuse = [&](const std::string& what) {
        throw QueryPlanException(plan.QueryName, what + " over a join is not supported yet.");
    };
    if (!q.Unions.empty()) refuse(q.UnionDeduplicates ? "UNION" : "UNION ALL");
    if (RunsAsJoinAggregate(plan)) {
        (void)ResolveJoinRoles(plan);
        return RefuseAggregateShape(plan);
    }
    if (q.IsDistinct) refuse("SELECT DISTINCT");
    // Still reachable after the aggregate branch: GROUP BY together with a window function, or
    // over three tables, does not run as a join aggregate and is refused here.
    if (!q.GroupBy.empty()) refuse("GROUP BY");
    if (q.Having) refuse("HAVING");
    if (HasAggregateExpression(q.SelectList)) refuse("An aggregate function");
    if (HasWindowFunctions(q)) refuse("ROW_NUMBER() or RANK()");
    if (!q.OrderBy.empty()) refuse("ORDER BY (a sort)");
    (void)ResolveJoinRoles(plan);
}

// WHERE and the select list use the context with presence, so columns of a missing side read as
// NULL. ON uses the one without, because it is only tested on two rows really read. In the second
// pass _outer_present may still be false from the inner row before, and an ON that looked at it
// would miss matches.
ExprContext QueryEmitter::BuildJoinContext(const QueryPlan& plan, const SchemaModel* schema, bool withPresence) {
    const JoinRoles r = ResolveJoinRoles(plan);
    ExprContext ctx;
    ctx.RowVars.emplace_back(r.Outer->ReferenceName(), "iter->_outer_row");
    ctx.RowVars.emplace_back(r.Inner->ReferenceName(), "iter->_inner_row");
    if (withPresence && r.OuterMayBeMissing) ctx.Presence.emplace_back(r.Outer->ReferenceName(), "_outer_present");
    if (withPresence && r.InnerMayBeMissing) ctx.Presence.emplace_back(r.Inner->ReferenceName(), "_inner_present");
    ctx.ParamPrefix = "iter->";
    ctx.Accesses = &plan.Accesses;
    ctx.Schema = schema;
    ctx.QueryName = plan.QueryName;
    // Emitted expressions report failure through this variable, so a function that holds them must
    // declare _xst and test it before using the result.
    ctx.StatusVar = "_xst";
    return ctx;
}

// The iterator struct, its size terms and the struct of a join under an aggregate are all made
// from this list. A member added here reaches all three; one added to a struct alone would leave
// the sizes short.
std::vector<QueryEmitter::JoinMember> QueryEmitter::BuildJoinIteratorMembers(const QueryPlan& plan) {
    const JoinRoles r = ResolveJoinRoles(plan);
    std::vector<JoinMember> m{{"vtor_status_t", "_status", ""}};
    auto access = [&](const TableAccess& a, const std::string& prefix) {
        // The prefix "_inner_" gives _inner_scan, _inner_lookup_pending and _inner_no_rows, the
        // names InnerVars refers to; a change must be made in both places.
        if (auto type = GetAccessIteratorType(a)) m.push_back({*type, prefix + "scan", ""});
        if (AccessNeedsLookupPending(a)) m.push_back({"bool", prefix + "lookup_pending", ""});
        if (AccessNeedsNoRowsFlag(a)) m.push_back({"bool", prefix + "no_rows", ""});
    };
    access(*r.Outer, "_");
    access(*r.Inner, "_inner_");
    // Both rows live in the iterator because a step returns in the middle of the inner loop, and
    // the next call goes on with the same outer row.
    m.push_back({"vtor_" + TName(*r.Outer) + "_row_t", "_outer_row", ""});
    m.push_back({"vtor_" + TName(*r.Inner) + "_row_t", "_inner_row", ""});
    AppendStrategyMembers(m, plan, r);
    // Feeding an aggregate, the step leaves the sides' presence here.
    if (RunsAsJoinAggregate(plan) && r.OuterMayBeMissing) m.push_back({"bool", "_outer_present", ""});
    if (RunsAsJoinAggregate(plan) && r.InnerMayBeMissing) m.push_back({"bool", "_inner_present", ""});
    if (HasLimit(plan)) {
        m.push_back({"int64_t", "_limit", ""});
        m.push_back({"int64_t", "_count", ""});
    }
    return m;
}

void QueryEmitter::AppendStrategyMembers(std::vector<JoinMember>& m, const QueryPlan& plan, const JoinRoles& r) {
    if (r.Strategy == JoinStrategy::MergeJoin || r.Strategy == JoinStrategy::HashJoin)
        return AppendKeyedJoinMembers(m, plan, r);
    // _inner_started says that the inner access is open for the current outer row, _inner_matched
    // that this outer row has already met an inner row that passed ON.
    m.push_back({"bool", "_inner_started", ""});
    m.push_back({"bool", "_inner_matched", ""});
    if (r.Type == JoinType::Full) {
        // The second pass has scans of its own, since it reads both tables in full while the
        // accesses of the first pass may be narrowed.
        m.push_back({"vtor_" + TName(*r.Inner) + "_iter_t", "_full_scan", ""});
        m.push_back({"vtor_" + TName(*r.Outer) + "_iter_t", "_full_probe_scan", ""});
        // The emitted start function does not set this flag. Code that starts the join again on a
        // used iterator must clear it first, as BuildJoinAggregateSource does.
        m.push_back({"bool", "_full_join_second_pass", ""});
    }
}

std::vector<std::string> QueryEmitter::BuildJoinIteratorSizeTerms(const QueryPlan& plan) {
    std::vector<std::string> terms;
    // A member with a count becomes a product: uint32_t with count S gives "sizeof(uint32_t) *
    // (S)". The terms hold no alignment padding.
    for (const auto& member : BuildJoinIteratorMembers(plan))
        terms.push_back("sizeof(" + member.Type + ")" + (member.Count.empty() ? "" : " * (" + member.Count + ")"));
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

namespace {

void EmitJoinIteratorStruct(CodeWriter& w, const QueryPlan& plan, const std::string& q) {
    {
        auto s = w.TypedefStruct(ImplType(q));
        for (const auto& member : QueryEmitter::BuildJoinIteratorMembers(plan))
            w.Line(member.Type + " " + member.Name + (member.Count.empty() ? "" : "[" + member.Count + "]") + ";");
        QueryExpressions::EmitParamMembers(w, plan.Params);
    }
    // Stops the C build when the real iterator outgrows the public one: with 200 bytes against 192
    // the array size is -1, which no C compiler accepts.
    w.Line("typedef char vtor_query_" + q + "_iter_size_check[(sizeof(" + ImplType(q) + ") <= sizeof(vtor_query_" + q +
           "_iter_t)) ? 1 : -1];");
    w.Blank();
}


void EmitStart(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx,
               const QueryEmitter::JoinRoles& r) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_start_(vtor_txn_t *txn, " + ImplType(q) + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    QueryEmitter::EmitSelectAccessOpen(w, *r.Outer, OuterVars(""), ctx);
    // A hash join opens its inner access and fills the first batch here, a merge join only opens
    // it, and a nested loop leaves it closed until the first outer row is known.
    QueryEmitter::EmitJoinStrategyStart(w, plan, q, ctx, r);
    if (HasLimit(plan)) QueryEmitter::EmitSelectLimit(w, plan, ctx);
    w.Line("(void)txn;");
    w.Line("return _xst;");
    w.CloseBlock();
    w.Blank();
}


} // namespace

std::string QueryEmitter::WrapTruth(const QueryExpr& e, const ExprContext& ctx) {
    return "(" + QueryExpressions::EmitTruth(e, ctx) + ")";
}

// Each path ends in a return, so nothing emitted after it in the same block would run. State for
// the next call must be set before.
void QueryEmitter::EmitJoinOutput(CodeWriter& w, const QueryPlan& plan, const ExprContext& ctx) {
    if (RunsAsJoinAggregate(plan)) {
        // The aggregate reads the joined row from the iterator itself.
        for (const auto& [table, present] : ctx.Presence) {
            (void)table;
            // The presence flags are locals of the step and end with it, while the aggregate reads
            // them after the return.
            w.Line("iter->" + present + " = " + present + ";");
        }
        w.Line("(void)out_row;");
        w.Line("(void)_xst;");
        w.Line("return VTOR_OK;");
        return;
    }
    const auto items = BuildJoinRowItems(plan, ctx.Schema);
    EmitRowFill(w, *plan.Accesses.front()->Table, "iter->_outer_row", items);
    EmitStatusCheck(w);
    // Counted only after the status check, so a failed row does not use up the limit. With LIMIT 2
    // the count goes 0, 1, 2 and the third call ends at the test on top of the loop.
    if (HasLimit(plan)) w.Line("iter->_count++;");
    w.Line("return VTOR_OK;");
}

void QueryEmitter::EmitJoinStrategyStart(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                         const ExprContext& ctx, const JoinRoles& r) {
    if (r.Strategy == JoinStrategy::MergeJoin || r.Strategy == JoinStrategy::HashJoin)
        return EmitKeyedJoinStart(w, plan, q, ctx, r);
    // Makes the first step fetch an outer row before it reads the inner access.
    w.Line("iter->_inner_started = false;");
    w.Line("iter->_inner_matched = false;");
}

namespace {

// FULL join, once the outer access ran out: every inner-table row that no
// outer-table row matches under ON, with the outer side missing. The probe
// reads the whole outer table, whatever narrowed the first pass.
void EmitFullSecondPass(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::JoinRoles& r,
                        const ExprContext& ctx, const ExprContext& onCtx) {
    const std::string ti = TName(*r.Inner), to = TName(*r.Outer);
    const auto& on = plan.SelectQuery->Joins.front().Condition;
    auto pass = w.If("iter->_full_join_second_pass");
    // A "continue" in this pass goes to the next inner row of this loop, not to the step's main
    // loop. The pass is left only by a return.
    auto loop = w.For(";;");
    w.Line("vtor_status_t _fst = vtor_" + ti + "_scan_next(txn, &iter->_full_scan, &iter->_inner_row);");
    {
        auto s = w.If("_fst == VTOR_DONE");
        w.Line("return VTOR_DONE;");
    }
    {
        auto s = w.If("_fst != VTOR_OK");
        w.Line("return _fst;");
    }
    // Opened again for each inner row, so the pass costs up to one outer-table scan per inner row;
    // the probe stops at the first match.
    w.Line("_fst = vtor_" + to + "_scan_open(txn, &iter->_full_probe_scan);");
    {
        auto s = w.If("_fst != VTOR_OK");
        w.Line("return _fst;");
    }
    w.Line("bool _matched = false;");
    {
        auto probe = w.While("!_matched");
        w.Line("_fst = vtor_" + to + "_scan_next(txn, &iter->_full_probe_scan, &iter->_outer_row);");
        {
            auto s = w.If("_fst == VTOR_DONE");
            w.Line("break;");
        }
        {
            auto s = w.If("_fst != VTOR_OK");
            w.Line("return _fst;");
        }
        // An ON that is unknown because of a NULL does not count as a match, so such an inner row
        // can still come out alone.
        w.Line("_matched = " + QueryEmitter::WrapTruth(*on, onCtx) + " != 0;");
        EmitStatusCheck(w);
    }
    {
        auto s = w.If("_matched");
        w.Line("continue;");
    }
    // The probe left its last outer row here. Clearing it keeps that row's values out of a result
    // that has no outer side.
    w.Line("(void)memset(&iter->_outer_row, 0, sizeof(iter->_outer_row));");
    w.Line("_outer_present = false;");
    w.Line("_inner_present = true;");
    // WHERE runs after the flags are set, so it sees the outer columns as NULL and may still drop
    // the row.
    EmitFilter(w, plan.SelectQuery->Where, ctx, "continue;");
    QueryEmitter::EmitJoinOutput(w, plan, ctx);
}

// The outer access's next row, and the inner access opened for it.
void EmitNextOuter(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::JoinRoles& r, const ExprContext& ctx,
                   const std::string& skipOuter) {
    // The emitted text uses "continue" and must stand inside the step's loop. It is skipped while
    // an inner access is open for the current outer row.
    auto s = w.If("!iter->_inner_started");
    w.Line("bool _outer_done = false;");
    EmitAccessNext(w, *r.Outer, OuterVars("_outer_done"), ctx);
    {
        auto done = w.If("_outer_done");
        if (r.Type == JoinType::Full) {
            w.Line("vtor_status_t _full_open_st = vtor_" + TName(*r.Inner) + "_scan_open(txn, &iter->_full_scan);");
            {
                auto e = w.If("_full_open_st != VTOR_OK");
                w.Line("return _full_open_st;");
            }
            // Set only once the scan is open. The "continue" then leads to the second pass on top
            // of the loop; with an empty outer table every inner row is unmatched and goes through
            // WHERE there.
            w.Line("iter->_full_join_second_pass = true;");
            w.Line("continue;");
        } else {
            w.Line("return VTOR_DONE;");
        }
    }
    // Tested before the inner access is opened. _inner_started is still false, so the loop just
    // reads the next outer row.
    if (!skipOuter.empty()) {
        auto skip = w.If(skipOuter + "(iter)");
        w.Line("continue;");
    }
    // The inner access's keys read the outer row.
    QueryEmitter::AccessVars inner = InnerVars("");
    inner.Reopen = true;
    QueryEmitter::EmitSelectAccessOpen(w, *r.Inner, inner, ctx);
    w.Line("iter->_inner_started = true;");
    // Reset for each outer row; otherwise a match of one row would keep a later row without
    // partner from being given.
    w.Line("iter->_inner_matched = false;");
    (void)plan;
}

// One call gives one row or VTOR_DONE and resumes from the iterator. In a LEFT join without WHERE
// where outer row A has two partners and B none, the calls give A with the first, A with the
// second, B with NULLs, then VTOR_DONE.
void EmitNestedLoopStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const QueryEmitter::JoinRoles& r,
                        const ExprContext& ctx, const ExprContext& onCtx, const std::string& skipOuter = "") {
    const auto& where = plan.SelectQuery->Where;
    const auto& on = plan.SelectQuery->Joins.front().Condition;
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("bool _outer_present = true, _inner_present = true;");
    w.Line("(void)_outer_present;");
    w.Line("(void)_inner_present;");
    {
        auto loop = w.For(";;");
        if (HasLimit(plan)) {
            // A negative limit means no limit. LIMIT 0 ends here before the step reads a row.
            auto s = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        // Must come before the next outer row is fetched: in the second pass the outer access has
        // run out and must not be asked again.
        if (r.Type == JoinType::Full) EmitFullSecondPass(w, plan, r, ctx, onCtx);
        // An earlier turn may have cleared _inner_present for a lone row that WHERE then dropped.
        // Without the reset the next real pair would read its inner columns as NULL.
        w.Line("_outer_present = true;");
        w.Line("_inner_present = true;");
        EmitNextOuter(w, plan, r, ctx, skipOuter);
        w.Line("bool _inner_done = false;");
        EmitAccessNext(w, *r.Inner, InnerVars("_inner_done"), ctx);
        {
            auto done = w.If("_inner_done");
            // Cleared before the lone row is given, because that output returns. Set later, the
            // next call would go on reading an inner access that has ended.
            w.Line("iter->_inner_started = false;");
            if (r.InnerMayBeMissing) {
                auto alone = w.If("!iter->_inner_matched");
                w.Line("(void)memset(&iter->_inner_row, 0, sizeof(iter->_inner_row));");
                w.Line("_inner_present = false;");
                // ON is not tested for a lone row, but WHERE is: a test for a value in an inner
                // column drops it, IS NULL keeps it.
                EmitFilter(w, where, ctx, "continue;");
                QueryEmitter::EmitJoinOutput(w, plan, ctx);
            }
            w.Line("continue;");
        }
        EmitFilter(w, on, onCtx, "continue;");
        // Set between ON and WHERE on purpose of order: a pair that passes ON but fails WHERE is
        // still a partner, so the outer row must not come out again with NULLs.
        w.Line("iter->_inner_matched = true;");
        EmitFilter(w, where, ctx, "continue;");
        QueryEmitter::EmitJoinOutput(w, plan, ctx);
    }
    w.CloseBlock();
    w.Blank();
}

} // namespace

// Writes only the functions that run the join. The caller must already have emitted the iterator
// and row types under the name q, as EmitJoinAggregateRows does.
void QueryEmitter::EmitJoinRowSteps(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema,
                                    const std::string& q, const std::string& skipOuter) {
    const JoinRoles r = ResolveJoinRoles(plan);
    const ExprContext ctx = BuildJoinContext(plan, schema, true);
    const ExprContext onCtx = BuildJoinContext(plan, schema, false);
    // The start and step functions of a hash join both call the fill function, so C needs it
    // first.
    if (r.Strategy == JoinStrategy::HashJoin) EmitHashJoinFill(w, plan, q, ctx, r);
    EmitStart(w, plan, q, ctx, r);
    // The hash step takes no skipOuter; SkipsOuterGroups is false for hash joins, so no skip
    // function is lost here.
    if (r.Strategy == JoinStrategy::HashJoin) EmitHashJoinStep(w, plan, q, r, ctx, onCtx);
    else if (r.Strategy == JoinStrategy::MergeJoin) EmitMergeJoinStep(w, plan, q, r, ctx, onCtx, skipOuter);
    else EmitNestedLoopStep(w, plan, q, r, ctx, onCtx, skipOuter);
}

void QueryEmitter::EmitJoinSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const std::string q = QueryCName(plan);
    const JoinRoles r = ResolveJoinRoles(plan);
    const ExprContext ctx = BuildJoinContext(plan, schema, true);
    const ExprContext onCtx = BuildJoinContext(plan, schema, false);
    EmitJoinIteratorStruct(w, plan, q);
    if (r.Strategy == JoinStrategy::HashJoin) EmitHashJoinFill(w, plan, q, ctx, r);
    EmitStart(w, plan, q, ctx, r);
    EmitSelectOpenFunction(w, plan, q);
    if (r.Strategy == JoinStrategy::HashJoin) EmitHashJoinStep(w, plan, q, r, ctx, onCtx);
    else if (r.Strategy == JoinStrategy::MergeJoin) EmitMergeJoinStep(w, plan, q, r, ctx, onCtx);
    else EmitNestedLoopStep(w, plan, q, r, ctx, onCtx);
    EmitSelectNextFunction(w, q);
}

} // namespace vantorel
