// The streaming SELECT over one table: the private iterator that fills the
// caller's opaque one, and open and next. One pass over the table access, one
// result row per call of next, filtered by WHERE (evaluated in full unless
// a lookup's key is the whole of it: the access only narrows what is read)
// and cut by LIMIT. Errors are sticky: the public functions record the first
// one in the iterator.
#include "core/emit/CNameHelper.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

// Needs a plan with at least one access. The single-table path uses only this one; plans with more
// are sent elsewhere by EmitSelectSource.
const TableAccess& First(const QueryPlan& plan) { return *plan.Accesses.front(); }

bool HasLimit(const QueryPlan& plan) { return plan.SelectQuery->Limit != nullptr; }

bool IsWindow(const QueryPlan& plan) { return QueryEmitter::HasWindowFunctions(*plan.SelectQuery); }

std::string ImplType(const std::string& q) { return "vtor_query_" + q + "_iter_impl_t"; }

// Each optional member appears under a condition that BuildSelectIteratorSizeTerms tests as well.
// A member added here needs its term there, or the opaque iterator may become too small.
void EmitIteratorStruct(CodeWriter& w, const QueryPlan& plan, const std::string& q) {
    const TableAccess& a = First(plan);
    {
        auto s = w.TypedefStruct(ImplType(q));
        w.Line("vtor_status_t _status; /* VTOR_OK, or the first error: returned by every later next */");
        if (auto type = QueryEmitter::GetAccessIteratorType(a)) w.Line(*type + " _scan;");
        if (QueryEmitter::AccessNeedsLookupPending(a)) w.Line("bool _lookup_pending;");
        if (QueryEmitter::AccessNeedsNoRowsFlag(a)) w.Line("bool _no_rows; /* a bound value no key can hold */");
        if (HasLimit(plan)) w.Line("int64_t _limit; /* negative: no limit */");
        if (HasLimit(plan)) w.Line("int64_t _count;");
        if (IsWindow(plan)) w.Line("int64_t _row_number;");
        // Parameters are stored in the iterator because next runs after open has returned and
        // still needs them for WHERE and the select items.
        QueryExpressions::EmitParamMembers(w, plan.Params);
    }
    // A check at C compile time: if the private struct is larger than the opaque one, the array
    // size becomes -1 and the generated code doesn't compile.
    w.Line("typedef char vtor_query_" + q + "_iter_size_check[(sizeof(" + ImplType(q) + ") <= sizeof(vtor_query_" + q +
           "_iter_t)) ? 1 : -1];");
    w.Blank();
}

// The start function is separate from open so that each failure inside it can simply return, and
// open records the result in one place. The emitted code may use _xst, the name BuildSelectContext
// gives for the status variable.
void EmitStart(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx) {
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_start_(vtor_txn_t *txn, " + ImplType(q) + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    QueryEmitter::EmitSelectAccessOpen(w, First(plan), QueryEmitter::AccessVars{}, ctx);
    if (HasLimit(plan)) QueryEmitter::EmitSelectLimit(w, plan, ctx);
    if (IsWindow(plan)) w.Line("iter->_row_number = 0;");
    // Keeps the C compiler quiet about an unused parameter when opening the access doesn't need
    // the transaction.
    w.Line("(void)txn;");
    w.Line("return _xst;");
    w.CloseBlock();
    w.Blank();
}

void EmitOpen(CodeWriter& w, const QueryPlan& plan, const std::string& q) {
    const std::string params = QueryExpressions::BuildParamList(plan.Params);
    // Without parameters the list is empty and its comma has to go too.
    w.OpenBlock("vtor_status_t vtor_query_" + q + "_open(vtor_txn_t *txn" + (params.empty() ? "" : ", " + params) +
                ", vtor_query_" + q + "_iter_t *iter_)");
    {
        auto s = w.If("iter_ == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    // Upper case: no parameter's C name can be this.
    w.Line(ImplType(q) + " *Q_iter = (" + ImplType(q) + " *)(void *)iter_;");
    // Comes before the check of txn, so that even this error is recorded in a cleared iterator and
    // a later next returns it.
    w.Line("(void)memset(Q_iter, 0, sizeof(*Q_iter));");
    {
        auto s = w.If("txn == NULL");
        w.Line("Q_iter->_status = VTOR_ERR_PARAM;");
        w.Line("return VTOR_ERR_PARAM;");
    }
    // Has to come before start, whose code for the access and LIMIT reads the parameters through
    // iter->.
    QueryExpressions::EmitCopyParamsToIter(w, plan.Params, "Q_iter");
    w.Line("Q_iter->_status = vtor_query_" + q + "_start_(txn, Q_iter);");
    w.Line("return Q_iter->_status;");
    w.CloseBlock();
    w.Blank();
}

// WHERE keeps a row only when its condition is TRUE; an evaluation error
// (integer overflow) ends the query with that error. A lookup whose key is
// the whole WHERE finds no other row, so it is not evaluated again.
QueryExprPtr RowFilter(const QueryPlan& plan, const ExprContext& ctx) {
    const auto& where = plan.SelectQuery->Where;
    if (!where || QueryEmitter::AccessDecidesWhere(First(plan), where, ctx)) return nullptr;
    return where;
}

// Emits the work of one next: check LIMIT, fetch a row that passes WHERE, number it, fill the
// result and count it. Errors are only returned from here; the public next records them.
void EmitStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx) {
    const TableAccess& a = First(plan);
    const auto items = QueryEmitter::BuildRowItems(plan, ctx);
    // EmitNext must be given the same answer, as it decides whether the step function has the
    // extra _run parameter.
    const bool run = QueryEmitter::AccessReadsLeafRuns(a);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, " + ImplType(q) + " *iter, " +
                (run ? "vtor_raw_leaf_run_t *_run, " : "") + "vtor_query_" + q + "_row_t *out_row)");
    QueryEmitter::AccessVars v;
    if (run) v.Run = "_run";
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        // The body ends in a return, so another turn can only come from a continue in the code
        // emitted for the access.
        auto loop = w.For(";;");
        if (HasLimit(plan)) {
            // Tested before anything is read, so LIMIT 0 ends at once. With LIMIT 2 the counts 0
            // and 1 pass and 2 gives VTOR_DONE; a further call gives VTOR_DONE again, as the count
            // stays.
            auto s = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        // The name must be the row variable passed to BuildSelectContext, since the filter and the
        // select items refer to it.
        w.Line("vtor_" + CNameHelper::CName(a.Table->Name) + "_row_t outer;");
        QueryEmitter::EmitFilteredAccessNext(w, a, v, ctx, RowFilter(plan, ctx));
        // Placed after the filter and before the fill: rows that WHERE drops aren't numbered, and
        // the first result row gets 1.
        if (IsWindow(plan)) w.Line("iter->_row_number++;");
        QueryEmitter::EmitRowFill(w, *a.Table, "outer", items);
        {
            // Evaluating a select item can set _xst without leaving the function, so it is checked
            // once the row is filled. A failed row isn't counted against LIMIT.
            auto s = w.If("_xst != VTOR_OK");
            w.Line("return _xst;");
        }
        if (HasLimit(plan)) w.Line("iter->_count++;");
        w.Line("return VTOR_OK;");
    }
    w.CloseBlock();
    w.Blank();
}

void EmitNext(CodeWriter& w, const std::string& q, bool run) {
    w.OpenBlock("vtor_status_t vtor_query_" + q + "_next(vtor_txn_t *txn, vtor_query_" + q +
                "_iter_t *iter_, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_status_t st;");
    {
        // With no iterator there is nowhere to record the error, so it is only returned.
        auto s = w.If("iter_ == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line(ImplType(q) + " *iter = (" + ImplType(q) + " *)(void *)iter_;");
    {
        // Comes before the argument check, so the first error is the one that stays.
        auto s = w.If("iter->_status != VTOR_OK");
        w.Line("return iter->_status;");
    }
    {
        auto s = w.If("txn == NULL || out_row == NULL");
        w.Line("iter->_status = VTOR_ERR_PARAM;");
        w.Line("return VTOR_ERR_PARAM;");
    }
    if (run) {
        w.Line("vtor_raw_leaf_run_t _run;");
        // The step can return before it reads a leaf, for instance when LIMIT is reached; the NULL
        // slot then marks the run as unused for the call that ends it.
        w.Line("_run.slot = NULL;");
        w.Line("st = vtor_query_" + q + "_step_(txn, iter, &_run, out_row);");
        // Called whatever the step returned, so a leaf run doesn't outlast one call of next.
        w.Line("vtor_raw_leaf_run_done_(txn, &iter->_scan._raw, &_run);");
    } else {
        w.Line("st = vtor_query_" + q + "_step_(txn, iter, out_row);");
    }
    {
        // VTOR_DONE is the normal end and isn't recorded as an error.
        auto s = w.If("st != VTOR_OK && st != VTOR_DONE");
        w.Line("iter->_status = st;");
    }
    w.Line("return st;");
    w.CloseBlock();
    w.Blank();
}

} // namespace

ExprContext QueryEmitter::BuildSelectContext(const QueryPlan& plan, const SchemaModel* schema, const std::string& row,
                                             const std::string& paramPrefix) {
    ExprContext ctx;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    // One row answers to three names: with FROM orders o, the references o.qty, orders.qty and
    // plain qty all read the same variable. The empty name stands for a reference without a
    // qualifier.
    ctx.RowVars.emplace_back(q.FromAlias ? *q.FromAlias : q.FromTable, row);
    ctx.RowVars.emplace_back(q.FromTable, row);
    ctx.RowVars.emplace_back("", row);
    ctx.ParamPrefix = paramPrefix;
    // A prefix means the parameters are read from their copies in the iterator, and those are
    // treated as padded; without one they are the function's own arguments.
    ctx.ParamsPadded = !paramPrefix.empty();
    // A pointer into the plan, so the context must not outlive it.
    ctx.Accesses = &plan.Accesses;
    ctx.Schema = schema;
    ctx.QueryName = plan.QueryName;
    ctx.StatusVar = "_xst";
    return ctx;
}

// Gives C text, not a number, so the C compiler works out the type sizes: a Char of 20 gives 20U,
// a VarBinary of 16 gives 16U + sizeof(uint64_t) for the bytes and their length.
std::string QueryEmitter::BuildIterParamStorageSizeExpr(const QueryParam& param) {
    if (param.Type == TovelType::Char && param.ArrayLength > 0) return std::to_string(param.ArrayLength) + "U";
    if (param.Type == TovelType::VarBinary) return std::to_string(param.ArrayLength) + "U + sizeof(uint64_t)";
    return "sizeof(" + TovelTypeExtensions::ToCTypeName(param.Type) + ")";
}

void QueryEmitter::EmitSelectOpenFunction(CodeWriter& w, const QueryPlan& plan, const std::string& q) {
    EmitOpen(w, plan, q);
}

// The run argument must match the step function this next calls: true only if that step takes a
// leaf run.
void QueryEmitter::EmitSelectNextFunction(CodeWriter& w, const std::string& q, bool run) { EmitNext(w, q, run); }

// The strategies are tested in the order EmitSelectSource tests them, because the terms must
// describe the struct that the chosen strategy emits.
std::vector<std::string> QueryEmitter::BuildSelectIteratorSizeTerms(const QueryPlan& plan) {
    if (plan.Accesses.size() > 1) return BuildJoinIteratorSizeTerms(plan);
    if (UsesValueUnion(plan)) return BuildValueUnionIteratorSizeTerms(plan);
    if (UsesSortedUnion(plan)) return BuildSortedUnionIteratorSizeTerms(plan);
    if (auto filter = BuildUnionFilterPlan(plan)) return BuildSelectIteratorSizeTerms(*filter);
    if (!plan.SelectQuery->Unions.empty()) return BuildAppendIteratorSizeTerms(plan);
    if (UsesSortStrategy(ComputeShape(plan))) return BuildSortIteratorSizeTerms(plan);
    const TableAccess& a = First(plan);
    std::vector<std::string> terms{"sizeof(vtor_status_t)"};
    if (auto type = GetAccessIteratorType(a)) terms.push_back("sizeof(" + *type + ")");
    if (AccessNeedsLookupPending(a) || AccessNeedsNoRowsFlag(a)) terms.push_back("sizeof(bool)");
    // Room for _limit and _count, which are present together or not at all.
    if (HasLimit(plan)) terms.push_back("sizeof(int64_t) * 2");
    if (IsWindow(plan)) terms.push_back("sizeof(int64_t)");
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

// LIMIT held in 64 bits: negative is no limit, an unsigned value beyond
// INT64_MAX as good as none.
void QueryEmitter::EmitSelectLimit(CodeWriter& w, const QueryPlan& plan, const ExprContext& ctx) {
    const QueryExpr& limit = *plan.SelectQuery->Limit;
    const ExprValue v = QueryExpressions::EmitValue(limit, ctx);
    // Decided when the code is generated: a LIMIT that might be NULL is refused here, so the
    // emitted code needs no NULL branch.
    if (!v.IsNull.empty() && v.IsNull != "0")
        throw QueryPlanException(plan.QueryName, "LIMIT " + limit.ToString() + " can be NULL, which is not supported.");
    if (v.Kind == ExprValueKind::Int64 || v.Kind == ExprValueKind::Bool) {
        w.Line("iter->_limit = (int64_t)(" + v.Value + ");");
    } else if (v.Kind == ExprValueKind::UInt64) {
        w.OpenBlock();
        w.Line("uint64_t _l = (uint64_t)(" + v.Value + ");");
        // A plain cast of a value above INT64_MAX would usually come out negative and be taken for
        // no limit by accident; this keeps _limit non-negative, so 18446744073709551615 becomes
        // INT64_MAX.
        w.Line("iter->_limit = _l > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)_l;");
        w.CloseBlock();
    } else {
        throw QueryPlanException(plan.QueryName, "LIMIT " + limit.ToString() + " is not an integer, which is not supported.");
    }
    w.Line("iter->_count = 0;");
}

// Picks one strategy per plan, and the order of the tests decides it. A join with aggregates also
// has several accesses, so it must be caught before the plain join. A union that can be rewritten
// as one filtered plan starts again with that plan. What is left is a single streaming pass.
void QueryEmitter::EmitSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    if (RunsAsJoinAggregate(plan)) return EmitAggregateSelectSource(w, plan, schema);
    if (plan.Accesses.size() > 1) return EmitJoinSelectSource(w, plan, schema);
    if (UsesValueUnion(plan)) return EmitValueUnionSelectSource(w, plan, schema);
    if (UsesSortedUnion(plan)) return EmitSortedUnionSelectSource(w, plan, schema);
    if (auto filter = BuildUnionFilterPlan(plan)) return EmitSelectSource(w, *filter, schema);
    if (!plan.SelectQuery->Unions.empty()) return EmitAppendSelectSource(w, plan, schema);
    if (RunsAsAggregate(plan)) {
        EmitAggregateSelectSource(w, plan, schema);
        return;
    }
    if (UsesSortStrategy(ComputeShape(plan))) return EmitSortSelectSource(w, plan, schema);
    const std::string q = QueryCName(plan);
    // The emitters below declare these names: outer is the row in the step function, and iter the
    // parameter of start and step.
    const ExprContext ctx = BuildSelectContext(plan, schema, "outer", "iter->");
    // The order follows C's rule of declaring before use: the struct first, then start before open
    // calls it and step before next calls it.
    EmitIteratorStruct(w, plan, q);
    EmitStart(w, plan, q, ctx);
    EmitOpen(w, plan, q);
    EmitStep(w, plan, q, ctx);
    EmitNext(w, q, AccessReadsLeafRuns(First(plan)));
}

} // namespace vantorel
