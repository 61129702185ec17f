// Aggregates over a join of two tables: the aggregate strategy of
// QueryAggregateSelect.cpp (group slots in key order, passes past the last
// key handed out, HAVING, ORDER BY over groups, LIMIT) folding the rows the
// join's own step functions give.
//
// The join runs under the name "<q>_j" with its state in the iterator as
// `_j`: every join kind and strategy, WHERE applied to each joined row, the
// missing side of an outer join NULL (in keys, aggregates, WHERE and HAVING)
// and a FULL join's unmatched inner rows included. Each pass of the
// aggregate starts the join again. A group exists only when one of its
// joined rows passed WHERE.
//
// A group's key row holds the row of each side a GROUP BY column is read
// from, with that side's presence where it can be missing, under the member
// names the join's iterator uses, so one name maps a row variable of the
// join to its copy in a group.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

std::string JoinName(const QueryPlan& plan) { return QueryEmitter::QueryCName(plan) + "_j"; }

std::string JoinImpl(const QueryPlan& plan) { return "vtor_query_" + JoinName(plan) + "_iter_impl_t"; }

std::string KeyType(const QueryPlan& plan) { return "vtor_query_" + QueryEmitter::QueryCName(plan) + "_key_t"; }

std::string RowType(const TableAccess& a) { return "vtor_" + CNameHelper::CName(a.Table->Name) + "_row_t"; }

// The members of a group's key row, by the join's member names.
struct KeyLayout {
    bool Outer = false, Inner = false;               // the side's row is kept
    bool OuterPresent = false, InnerPresent = false; // and its presence
};

KeyLayout LayoutOf(const QueryEmitter::JoinRoles& r, const QueryEmitter::AggregateModel& m) {
    KeyLayout k;
    for (const TableAccess* a : m.KeyAccesses) {
        k.Outer = k.Outer || a == r.Outer;
        k.Inner = k.Inner || a == r.Inner;
    }
    k.OuterPresent = k.Outer && r.OuterMayBeMissing;
    k.InnerPresent = k.Inner && r.InnerMayBeMissing;
    return k;
}

// A group's key read from the outer row alone (and that row always
// present): an outer row whose key lies at or below the last key handed out
// gives only rows the pass would drop, so a later pass skips it before its
// inner side is read.
bool SkipsOuterGroups(const QueryEmitter::JoinRoles& r, const QueryEmitter::AggregateModel& m, const KeyLayout& k) {
    return m.Grouped && k.Outer && !k.Inner && r.Type != JoinType::Full && r.Strategy != JoinStrategy::HashJoin;
}

std::string SkipOuterName(const QueryPlan& plan) { return "vtor_query_" + JoinName(plan) + "_skip_outer_"; }

// Each member's size rounded up to 8 bytes: no member starts later in C's
// layout than in one where every member starts at a multiple of 8.
std::string Padded(const std::string& size) { return "(" + size + " + 7U) / 8U * 8U"; }

// Whether the outer row's groups were all handed out by earlier passes.
void EmitSkipOuter(CodeWriter& w, const QueryPlan& plan) {
    const std::string key = KeyType(plan);
    w.Line("static int vtor_query_" + QueryEmitter::QueryCName(plan) + "_key_cmp_(const " + key + " *a, const " + key +
           " *b);");
    w.OpenBlock("static bool " + SkipOuterName(plan) + "(const " + JoinImpl(plan) + " *iter)");
    w.Line(key + " _k;");
    {
        auto s = w.If("iter->_skip_upto == NULL");
        w.Line("return false;");
    }
    w.Line("_k._outer_row = iter->_outer_row;");
    w.Line("return vtor_query_" + QueryEmitter::QueryCName(plan) + "_key_cmp_(&_k, iter->_skip_upto) <= 0;");
    w.CloseBlock();
    w.Blank();
}

} // namespace

bool QueryEmitter::RunsAsJoinAggregate(const QueryPlan& plan) {
    if (plan.Kind != QueryKind::Select || !plan.SelectQuery || plan.Accesses.size() != 2) return false;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (q.Joins.size() != 1 || !q.Unions.empty() || HasWindowFunctions(q)) return false;
    bool aggregates = HasAggregateExpression(q.SelectList) || HasAggregateExpression(q.Having);
    for (const auto& o : q.OrderBy) aggregates = aggregates || HasAggregateExpression(o.Expr);
    return !q.GroupBy.empty() || aggregates;
}

ExprContext QueryEmitter::BuildAggregateRowContext(const QueryPlan& plan, const SchemaModel* schema) {
    if (plan.Accesses.size() == 1) return BuildSelectContext(plan, schema, "outer", "iter->");
    // The join's rows as its step left them in iter->_j.
    ExprContext ctx = BuildJoinContext(plan, schema, true);
    for (auto& rv : ctx.RowVars) rv.second = "iter->_j." + rv.second.substr(std::string("iter->").size());
    for (auto& p : ctx.Presence) p.second = "iter->_j." + p.second;
    ctx.ParamPrefix = "iter->_j.";
    return ctx;
}

QueryEmitter::AggregateRowSource QueryEmitter::BuildJoinAggregateSource(const QueryPlan& plan,
                                                                        const AggregateModel& m) {
    const JoinRoles r = ResolveJoinRoles(plan);
    const KeyLayout k = LayoutOf(r, m);
    AggregateRowSource src;
    src.KeyRowType = KeyType(plan);
    src.KeyRowSize = "sizeof(" + RowType(*r.Outer) + ") * " + std::string(k.Outer ? "1U" : "0U") + " + sizeof(" +
                     RowType(*r.Inner) + ") * " + (k.Inner ? "1U" : "0U") + " + 16U";
    src.RowVar = "_k";
    // Keys of the outer row alone: its joined rows, which come together,
    // share one group.
    src.Clustered = k.Outer && !k.Inner;
    for (size_t i = 0; i < m.Keys.size(); ++i) {
        const bool outer = m.KeyAccesses[i] == r.Outer;
        src.KeyRows.push_back(outer ? "_outer_row" : "_inner_row");
        src.KeyPresent.push_back(outer ? (k.OuterPresent ? "_outer_present" : "") : (k.InnerPresent ? "_inner_present" : ""));
        src.KeyTables.push_back(CNameHelper::CName(m.KeyAccesses[i]->Table->Name));
    }
    src.ParamIter = "(&Q_iter->_j)";
    for (const auto& member : BuildJoinIteratorMembers(plan))
        src.SizeTerms.push_back(
            Padded("sizeof(" + member.Type + ")" + (member.Count.empty() ? "" : " * (" + member.Count + ")")));
    for (const auto& p : plan.Params) src.SizeTerms.push_back(Padded(BuildIterParamStorageSizeExpr(p)) + " + 8U");
    const bool skip = SkipsOuterGroups(r, m, k);
    if (skip) src.SizeTerms.push_back(Padded("sizeof(void *)"));
    const std::string impl = JoinImpl(plan), name = JoinName(plan), key = KeyType(plan);
    src.EmitMembers = [impl](CodeWriter& w) {
        w.Line(impl + " _j; /* the join, and the query's parameters */");
        w.Line("uint32_t _n_groups; /* groups in _groups */");
        w.Line("uint32_t _at;       /* the next group to hand out */");
        w.Line("bool _more;         /* groups past the buffer's last key may remain */");
    };
    const bool full = r.Type == JoinType::Full;
    src.EmitOpen = [name, full, skip](CodeWriter& w) {
        if (full) w.Line("iter->_j._full_join_second_pass = false;");
        if (skip) w.Line("iter->_j._skip_upto = iter->_bounded ? &iter->_boundary : NULL;");
        w.Line("_xst = vtor_query_" + name + "_start_(txn, &iter->_j);");
        auto s = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    };
    const bool grouped = m.Grouped;
    src.EmitNextRow = [name, key, k, grouped](CodeWriter& w) {
        w.Line("vtor_status_t _jst = vtor_query_" + name + "_step_(txn, &iter->_j, NULL);");
        {
            auto s = w.If("_jst == VTOR_DONE");
            w.Line("break;");
        }
        {
            auto s = w.If("_jst != VTOR_OK");
            w.Line("return _jst;");
        }
        if (!grouped) return;
        w.Line(key + " _k;");
        if (k.Outer) w.Line("_k._outer_row = iter->_j._outer_row;");
        if (k.Inner) w.Line("_k._inner_row = iter->_j._inner_row;");
        if (k.OuterPresent) w.Line("_k._outer_present = iter->_j._outer_present;");
        if (k.InnerPresent) w.Line("_k._inner_present = iter->_j._inner_present;");
    };
    return src;
}

void QueryEmitter::EmitJoinAggregateRows(CodeWriter& w, const QueryPlan& plan, const AggregateModel& m,
                                         const SchemaModel* schema) {
    const JoinRoles r = ResolveJoinRoles(plan);
    const std::string q = QueryCName(plan);
    const KeyLayout k = LayoutOf(r, m);
    const bool skip = SkipsOuterGroups(r, m, k);
    if (m.Grouped) {
        auto s = w.TypedefStruct(KeyType(plan));
        if (k.Outer) w.Line(RowType(*r.Outer) + " _outer_row;");
        if (k.Inner) w.Line(RowType(*r.Inner) + " _inner_row;");
        if (k.OuterPresent) w.Line("bool _outer_present;");
        if (k.InnerPresent) w.Line("bool _inner_present;");
    }
    {
        auto s = w.TypedefStruct("vtor_query_" + q + "_join_t");
        for (const auto& member : BuildJoinIteratorMembers(plan))
            w.Line(member.Type + " " + member.Name + (member.Count.empty() ? "" : "[" + member.Count + "]") + ";");
        QueryExpressions::EmitParamMembers(w, plan.Params);
        if (skip) w.Line("const " + KeyType(plan) + " *_skip_upto; /* in a pass: the last key handed out, or NULL */");
    }
    // The name the join's functions give their iterator.
    w.Line("typedef vtor_query_" + q + "_join_t " + JoinImpl(plan) + ";");
    // The join's step takes a result row it leaves alone.
    w.Line("typedef vtor_query_" + q + "_row_t vtor_query_" + JoinName(plan) + "_row_t;");
    w.Blank();
    if (skip) EmitSkipOuter(w, plan);
    EmitJoinRowSteps(w, plan, schema, JoinName(plan), skip ? SkipOuterName(plan) : "");
}

} // namespace vantorel
