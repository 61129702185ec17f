#pragma once
// Small writers shared by the join strategies (QueryJoin*.cpp).
#include "core/emit/CNameHelper.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel::joindetail {

using Vars = QueryEmitter::AccessVars;

inline std::string ImplType(const std::string& q) { return "vtor_query_" + q + "_iter_impl_t"; }

inline std::string TName(const TableAccess& a) { return CNameHelper::CName(a.Table->Name); }

// A join feeding an aggregate leaves LIMIT to the groups.
inline bool HasLimit(const QueryPlan& plan) {
    return plan.SelectQuery->Limit != nullptr && !QueryEmitter::RunsAsJoinAggregate(plan);
}

inline Vars OuterVars(const std::string& done) {
    Vars v;
    v.Row = "iter->_outer_row";
    v.Done = done;
    v.Status = "_ost";
    return v;
}

inline Vars InnerVars(const std::string& done) {
    Vars v;
    v.Scan = "iter->_inner_scan";
    v.Pending = "iter->_inner_lookup_pending";
    v.NoRows = "iter->_inner_no_rows";
    v.Row = "iter->_inner_row";
    v.Done = done;
    v.Status = "_ist";
    return v;
}

// One access step in a block of its own: the steps declare their locals.
inline void EmitAccessNext(CodeWriter& w, const TableAccess& a, const Vars& v, const ExprContext& ctx) {
    w.OpenBlock();
    QueryEmitter::EmitSelectAccessNext(w, a, v, ctx);
    w.CloseBlock();
}

// Stops the call when an expression failed (integer overflow).
inline void EmitStatusCheck(CodeWriter& w) {
    auto s = w.If("_xst != VTOR_OK");
    w.Line("return _xst;");
}

// Skips to the next candidate unless `cond` is TRUE.
inline void EmitFilter(CodeWriter& w, const QueryExprPtr& cond, const ExprContext& ctx, const std::string& skip) {
    if (!cond) return;
    w.OpenBlock();
    w.Line("int _keep = " + QueryEmitter::WrapTruth(*cond, ctx) + ";");
    EmitStatusCheck(w);
    {
        auto s = w.If("!_keep");
        w.Line(skip);
    }
    w.CloseBlock();
}

} // namespace vantorel::joindetail
