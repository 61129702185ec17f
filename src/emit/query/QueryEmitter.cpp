/*
 * Turns query plans into C text: a header and a source for each query, and one prelude of helpers
 * shared by a list of queries. The header and source paths first refuse plans that are not
 * supported, then choose an emitter by the kind of the plan. The prelude instead looks through the
 * whole list to find which runtime templates are needed. The text is collected in a CodeWriter and
 * returned as a string. For a SELECT, the header gives callers an iterator of opaque bytes, whose
 * size is summed from terms that depend on how the query runs.
 */
#include "emit/query/QueryEmitter.hpp"

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/emit/Utf8.hpp"

namespace vantorel {

namespace {

// Decides whether the prelude needs the index key helpers; one access other than a full scan is
// enough.
bool AnyIndexKeys(const std::vector<QueryPlan>& plans) {
    for (const auto& p : plans) {
        for (const auto& a : p.Accesses)
            if (a->Strategy != ScanStrategy::FullScan) return true;
        // The SELECTs of a UNION ALL read through accesses of their own.
        if (p.Kind != QueryKind::Select || !p.SelectQuery || p.SelectQuery->Unions.empty() || p.Accesses.size() != 1)
            continue;
        // The test above has to come first: here the plan is known to be a SELECT with a query, at
        // least one union and exactly one access.
        for (const auto& b : QueryEmitter::BuildUnionBranches(p))
            if (b.Access->Strategy != ScanStrategy::FullScan) return true;
    }
    return false;
}

// A query that sorts, ranks or resumes past a boundary needs the order helpers.
bool AnySorted(const std::vector<QueryPlan>& plans) {
    for (const auto& p : plans) {
        if (p.Kind != QueryKind::Select || !p.SelectQuery || p.Accesses.empty()) continue;
        // A join aggregate counts even when its shape is streaming, so the shape alone does not
        // decide.
        if (!QueryEmitter::ComputeShape(p).Streaming() || QueryEmitter::RunsAsJoinAggregate(p)) return true;
    }
    return false;
}

// Adds the comma only when there are parameters, so a query without them still gets a valid C
// parameter list after txn.
std::string JoinParams(const std::string& params) { return params.empty() ? "" : ", " + params; }

// The query's parameters are taken by _open alone; _next gets only the transaction, the iterator
// and the output row.
void EmitSelectPrototypes(CodeWriter& w, const QueryPlan& plan, const std::string& q) {
    const std::string params = JoinParams(QueryExpressions::BuildParamList(plan.Params));
    w.DocComment({"@brief Open a cursor to execute query '" + plan.QueryName + "'.",
                  "@param txn  Transaction handle (a read or write transaction; keep it open while iterating).",
                  "@param iter Caller-allocated iterator to initialise.",
                  "@return VTOR_OK on success, or an error code (VTOR_ERR_PARAM for a NULL argument)."});
    w.Line("vtor_status_t vtor_query_" + q + "_open(vtor_txn_t *txn" + params + ", vtor_query_" + q +
           "_iter_t *iter);");
    w.DocComment({"@brief Advance the cursor and retrieve the next result row from query '" + plan.QueryName + "'.",
                  "@param txn     Transaction handle (the one given to _open).",
                  "@param iter    Iterator initialised by _open.",
                  "@param out_row Receives the next result row; a member <m>_is_null is true when <m> is NULL.",
                  "@return VTOR_OK when a row is available, VTOR_DONE when exhausted, or an error code;",
                  "        an error is returned again by every later call."});
    w.Line("vtor_status_t vtor_query_" + q + "_next(vtor_txn_t *txn, vtor_query_" + q + "_iter_t *iter, vtor_query_" +
           q + "_row_t *out_row);");
    w.Blank();
}

void EmitSelectHeader(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const std::string q = QueryEmitter::QueryCName(plan);
    const ExprContext ctx = QueryEmitter::BuildSelectContext(plan, schema, "outer", "iter->");
    // This flag selects the row items, the buffer macro and the iterator size terms below. The
    // three have to follow the same choice, or the declared types would not fit the way the query
    // runs.
    const bool aggregate = QueryEmitter::RunsAsAggregate(plan) || QueryEmitter::RunsAsJoinAggregate(plan);
    QueryEmitter::EmitJoinHeaderMacros(w, plan);
    w.Line("/* Result row of query '" + plan.QueryName + "'. */");
    QueryEmitter::EmitRowType(w, q, aggregate ? QueryEmitter::BuildAggregateRowItems(plan, schema)
                                              : QueryEmitter::BuildUnionRowItems(plan, schema));
    w.Blank();
    // An aggregate takes precedence, so at most one of these two buffer macros is written, while
    // the union macros below are decided separately.
    if (aggregate) QueryEmitter::EmitAggregateBufferMacro(w, plan);
    else if (QueryEmitter::UsesSortStrategy(QueryEmitter::ComputeShape(plan))) QueryEmitter::EmitSortBufferMacro(w, plan);
    if (QueryEmitter::UsesSortedUnion(plan) || QueryEmitter::UsesValueUnion(plan))
        QueryEmitter::EmitSortedUnionBufferMacro(w, plan);
    QueryEmitter::EmitGroupedUnionHeaderMacros(w, plan);
    // The iterator type comes after the buffer macros and before the prototypes, which use both it
    // and the row type.
    QueryEmitter::EmitOpaqueIteratorType(
        w, q, QueryEmitter::BuildOpaqueIteratorSizeExpr(aggregate ? QueryEmitter::BuildAggregateIteratorSizeTerms(plan)
                                                                  : QueryEmitter::BuildSelectIteratorSizeTerms(plan)));
    EmitSelectPrototypes(w, plan, q);
}

} // namespace

std::string QueryEmitter::QueryCName(const QueryPlan& plan) { return CNameHelper::CName(plan.QueryName); }

std::string QueryEmitter::QueryMacroName(const QueryPlan& plan) { return Utf8::ToUpper(QueryCName(plan)); }

std::string QueryEmitter::EmitHeader(const QueryPlan& plan, const SchemaModel* schema) {
    RefuseUnsupported(plan);
    CodeWriter w;
    if (plan.Kind == QueryKind::Select) EmitSelectHeader(w, plan, schema);
    else EmitWriteHeader(w, plan);
    return w.ToString();
}

std::string QueryEmitter::EmitSource(const QueryPlan& plan, const SchemaModel* schema) {
    RefuseUnsupported(plan);
    CodeWriter w;
    // Insert shares its emitter with Upsert, and Update with Delete. There is no default, so a new
    // kind without a case would produce empty text.
    switch (plan.Kind) {
    case QueryKind::Select: EmitSelectSource(w, plan, schema); break;
    case QueryKind::Insert:
    case QueryKind::Upsert: EmitInsertSource(w, plan, schema); break;
    case QueryKind::Update:
    case QueryKind::Delete: EmitRowsWriteSource(w, plan, schema); break;
    }
    return w.ToString();
}

// Meant to be written once ahead of the queries in the list, since it holds what they share. An
// empty list gives an empty string, without even the include.
std::string QueryEmitter::EmitSourcePrelude(const std::vector<QueryPlan>& plans) {
    CodeWriter w;
    if (plans.empty()) return "";
    bool like = false, writes = false;
    for (const auto& p : plans) like = like || QueryExpressions::NeedsLike(p);
    for (const auto& p : plans) writes = writes || p.Kind != QueryKind::Select;
    // Generated code calls memcpy, for example when a boundary is stored, and needs this header
    // for it.
    w.Line("#include <string.h>");
    w.Blank();
    QueryExpressions::EmitRuntimeHelpers(w, like);
    // Each template is written at most once, however many plans need it. A list with just one
    // streaming full-scan SELECT, without LIKE, unions or joins, gets none of these four.
    if (AnyIndexKeys(plans)) RuntimeTemplate::Write(w, "query_keys/fits.c");
    if (writes) RuntimeTemplate::Write(w, "query/write.c");
    if (AnySorted(plans)) RuntimeTemplate::Write(w, "query/order.c");
    if (UsesHashJoinHelpers(plans)) RuntimeTemplate::Write(w, "query_join/hash.c");
    w.Blank();
    return w.ToString();
}

// The first three members give the union an alignment that suits 64-bit integers, doubles and
// pointers, which a bare byte array would not have. For q equal to top, the names are
// VTOR_QUERY_TOP_ITER_SIZE and vtor_query_top_iter_t.
void QueryEmitter::EmitOpaqueIteratorType(CodeWriter& w, const std::string& q, const std::string& sizeExpr) {
    const std::string macro = "VTOR_QUERY_" + Utf8::ToUpper(q) + "_ITER_SIZE";
    w.Line("#define " + macro + " " + sizeExpr);
    w.Line("typedef union {");
    w.Indent();
    w.Line("uint64_t _align_u64;");
    w.Line("double   _align_double;");
    w.Line("void    *_align_ptr;");
    w.Line("uint8_t  _opaque[" + macro + "];");
    w.Dedent();
    w.Line("} vtor_query_" + q + "_iter_t;");
    w.Blank();
}

// Each term is followed by a plus sign, and the closing constant completes the sum. The terms A
// and B give (A + B + 64U), and an empty list still gives the valid expression (64U).
std::string QueryEmitter::BuildOpaqueIteratorSizeExpr(const std::vector<std::string>& terms) {
    std::string s = "(";
    for (const auto& t : terms) s += t + " + ";
    return s + "64U)";
}

} // namespace vantorel
