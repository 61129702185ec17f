// The aggregate SELECT: one row per group (one row in all without GROUP BY).
//
// Groups live in a buffer of VTOR_QUERY_<Q>_SORT_BUFFER slots kept in key
// order (GROUP BY order; NULL keys form their own group and sort first). A
// pass over the table access folds each row that passes WHERE into the slot
// of its key; a key that finds no slot takes one, and when the buffer is
// full the group with the largest key leaves it (it is past every kept one,
// so a later pass sees it whole). A pass that dropped a group is followed,
// once its groups are handed out, by another that skips every key up to the
// last one handed out. A buffer that holds every group costs one pass.
//
// next hands out the buffered groups in key order; HAVING drops a group,
// LIMIT ends the result. The key of a group is its first row (`_row`), so
// the select items read keys as they read a table row.
#include <algorithm>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Kind = QueryEmitter::AggregateKind;

struct Names {
    std::string Q;     // <q>
    std::string T;     // <t>
    std::string Impl;  // the private iterator
    std::string Slot;  // one group
    std::string Slots; // the buffer's length
    bool Public = true; // the query's own open and next (not a SELECT of a UNION ALL)
};

Names NamesOf(const QueryPlan& plan, bool grouped) {
    Names n;
    n.Q = QueryEmitter::QueryCName(plan);
    n.T = CNameHelper::CName(plan.Accesses.front()->Table->Name);
    n.Impl = "vtor_query_" + n.Q + "_iter_impl_t";
    n.Slot = "vtor_query_" + n.Q + "_group_t";
    n.Slots = grouped ? "VTOR_QUERY_" + Utf8::ToUpper(n.Q) + "_SORT_BUFFER" : "1";
    return n;
}

bool HasLimit(const QueryPlan& plan) { return plan.SelectQuery->Limit != nullptr; }

bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

// Bytes of one aggregate's members in a slot, with room for alignment.
std::string FieldSize(const QueryEmitter::AggregateField& f) {
    switch (f.Kind) {
    case Kind::Count: return "sizeof(int64_t)";
    case Kind::Sum: return f.IntegerSum ? "sizeof(int64_t) + 2U * sizeof(bool)" : "sizeof(double) + sizeof(bool)";
    case Kind::Avg: return "sizeof(double) + sizeof(int64_t)";
    case Kind::Min:
    case Kind::Max: break;
    }
    const ColumnDef& c = *f.Column;
    const std::string n = std::to_string(c.ArrayLength);
    if (c.Type == TovelType::VarBinary) return "sizeof(uint64_t) + " + n + "U + sizeof(bool) + 8U";
    const std::string one = "sizeof(" + TovelTypeExtensions::ToCTypeName(c.Type) + ")";
    return (c.ArrayLength > 0 ? one + " * " + n + "U" : one) + " + sizeof(bool) + 8U";
}

using Source = QueryEmitter::AggregateRowSource;

// One table read through its access: the group's key row is a table row.
Source TableSource(const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const ExprContext& ctx) {
    const TableAccess& a = *plan.Accesses.front();
    Source src;
    const std::string t = CNameHelper::CName(a.Table->Name);
    src.KeyRowType = "vtor_" + t + "_row_t";
    src.KeyRowSize = "sizeof(" + src.KeyRowType + ")";
    src.RowVar = "outer";
    src.KeyRows.assign(m.Keys.size(), "");
    src.KeyPresent.assign(m.Keys.size(), "");
    src.KeyTables.assign(m.Keys.size(), t);
    src.ParamIter = "Q_iter";
    src.ParamsHere = true;
    if (auto type = QueryEmitter::GetAccessIteratorType(a)) src.SizeTerms.push_back("sizeof(" + *type + ")");
    for (const auto& p : plan.Params) src.ParamSizeTerms.push_back(QueryEmitter::BuildIterParamStorageSizeExpr(p));
    const TableAccess* access = &a;
    const QueryPlan* q = &plan;
    src.EmitMembers = [access, q](CodeWriter& w) {
        if (auto type = QueryEmitter::GetAccessIteratorType(*access)) w.Line(*type + " _scan;");
        if (QueryEmitter::AccessNeedsLookupPending(*access)) w.Line("bool _lookup_pending;");
        if (QueryEmitter::AccessNeedsNoRowsFlag(*access)) w.Line("bool _no_rows; /* a bound value no key can hold */");
        w.Line("uint32_t _n_groups; /* groups in _groups */");
        w.Line("uint32_t _at;       /* the next group to hand out */");
        w.Line("bool _more;         /* groups past the buffer's last key may remain */");
        (void)q;
    };
    // COUNT(*) alone over an index prefix or range that WHERE is no more
    // than: the entries are counted in the leaves, with no scan.
    const bool counts = !m.Grouped && m.Fields.size() == 1 && m.Fields[0].Kind == Kind::Count && !m.Fields[0].Arg &&
                        QueryEmitter::AccessCountsInLeaves(a, plan.SelectQuery->Where, ctx);
    const std::string slot = counts ? "iter->_groups[0]._a" + std::to_string(m.Fields[0].Index) : "";
    src.EmitOpen = [access, ctx, counts, slot](CodeWriter& w) {
        if (counts)
            QueryEmitter::EmitIndexCountOpen(w, *access, QueryEmitter::AccessVars{}, ctx,
                                             slot + " = (int64_t)_n;\nreturn VTOR_OK;");
        else
            QueryEmitter::EmitSelectAccessOpen(w, *access, QueryEmitter::AccessVars{}, ctx);
    };
    src.Run = !counts && QueryEmitter::AccessReadsLeafRuns(a);
    const bool run = src.Run;
    src.EmitNextRow = [access, q, ctx, t, run](CodeWriter& w) {
        w.Line("vtor_" + t + "_row_t outer;");
        w.Line("bool done = false;");
        QueryEmitter::AccessVars v;
        v.Done = "done";
        if (run) v.Run = "_run";
        QueryEmitter::EmitFilteredAccessNext(w, *access, v, ctx, q->SelectQuery->Where);
    };
    return src;
}

Source SourceOf(const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const ExprContext& ctx) {
    return plan.Accesses.size() > 1 ? QueryEmitter::BuildJoinAggregateSource(plan, m) : TableSource(plan, m, ctx);
}

std::string SlotSize(const QueryEmitter::AggregateModel& m, const Source& src, const std::string& count) {
    std::string s = m.Grouped ? src.KeyRowSize : "0U";
    // Each field's members start at the alignment of a 64-bit value, and the
    // slot pads to it: a field counts as a whole number of 8-byte units.
    for (const auto& f : m.Fields) s += " + (" + FieldSize(f) + " + 7U) / 8U * 8U";
    return "(" + s + " + 8U) * " + count;
}

void EmitTypes(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const Names& n,
               const Source& src) {
    {
        auto s = w.TypedefStruct(n.Impl);
        w.Line("vtor_status_t _status; /* VTOR_OK, or the first error: returned by every later next */");
        src.EmitMembers(w);
        if (m.Grouped) {
            w.Line("bool _bounded;      /* _boundary holds the last key handed out */");
            w.Line(src.KeyRowType + " _boundary;");
        }
        if (HasLimit(plan)) w.Line("int64_t _limit; /* negative: no limit */");
        if (HasLimit(plan)) w.Line("int64_t _count;");
        if (src.ParamsHere) QueryExpressions::EmitParamMembers(w, plan.Params);
        // The slot type is declared here, so the iterator struct opens the
        // query's part of the file.
        w.OpenBlock("struct " + n.Slot.substr(0, n.Slot.size() - 2));
        if (m.Grouped) w.Line(src.KeyRowType + " _row; /* the group's first row: its keys */");
        if (m.Fields.empty()) w.Line("bool _unused;");
        QueryEmitter::EmitAggregateSlotMembers(w, m);
        w.CloseBlock(" _groups[" + n.Slots + "];");
        if (m.SortedGroups) {
            const std::string tag = "struct " + n.Slot.substr(0, n.Slot.size() - 2);
            w.Line("uint32_t _out_n;     /* finished groups in _out, in ORDER BY order */");
            w.Line("uint32_t _out_at;    /* the next of them to hand out */");
            w.Line("bool _out_more;      /* groups past _out's last may remain */");
            w.Line("bool _out_bounded;   /* _out_boundary holds the last group handed out */");
            w.Line(tag + " _out_boundary;");
            w.Line(tag + " _out[" + n.Slots + "];");
        }
    }
    w.Line("typedef struct " + n.Slot.substr(0, n.Slot.size() - 2) + " " + n.Slot + ";");
    w.Line("typedef char vtor_query_" + n.Q + "_iter_size_check[(sizeof(" + n.Impl + ") <= sizeof(vtor_query_" + n.Q +
           "_iter_t)) ? 1 : -1];");
    w.Blank();
}

// Key order: GROUP BY columns in turn, NULL (and NaN, which is NULL here)
// first, CHAR as text up to its NUL, VARBINARY as bytes.
void EmitKeyCompare(CodeWriter& w, const QueryEmitter::AggregateModel& m, const Names& n, const Source& src) {
    const std::string row = src.KeyRowType;
    w.OpenBlock("static int vtor_query_" + n.Q + "_key_cmp_(const " + row + " *a, const " + row + " *b)");
    for (size_t k = 0; k < m.Keys.size(); ++k) {
        const ColumnDef* c = m.Keys[k];
        const std::string mb = CNameHelper::CName(c->Name);
        // The key's own row within the key row, and the side's presence.
        auto rowOf = [&](const std::string& r) {
            return src.KeyRows[k].empty() ? r : "(&" + r + "->" + src.KeyRows[k] + ")";
        };
        auto isNull = [&](const std::string& r0) {
            const std::string r = rowOf(r0);
            std::string t = src.KeyPresent[k].empty() ? "" : "!" + r0 + "->" + src.KeyPresent[k];
            if (IsNullable(*c))
                t += std::string(t.empty() ? "" : " || ") + "vtor_" + src.KeyTables[k] + "_is_null_" + mb + "(" + r + ")";
            if (c->Type == TovelType::Float || c->Type == TovelType::Double)
                t += (t.empty() ? "" : " || ") + std::string("vtor_q_nan((double)") + r + "->" + mb + ")";
            return t.empty() ? std::string("0") : t;
        };
        const std::string a = rowOf("a"), b = rowOf("b");
        w.OpenBlock();
        w.Line("int _an = " + isNull("a") + ", _bn = " + isNull("b") + ";");
        {
            auto s = w.If("_an || _bn");
            w.Line("if (!_an || !_bn) return _an ? -1 : 1;");
        }
        {
            auto s = w.Else();
            const std::string len = std::to_string(c->ArrayLength);
            const std::string am = a + "->" + mb, bm = b + "->" + mb;
            if (c->Type == TovelType::Char && c->ArrayLength > 0) {
                w.Line("int _c = vtor_q_cmp_mem(" + am + ", vtor_q_text_len(" + am + ", " + len + "U), " + bm +
                       ", vtor_q_text_len(" + bm + ", " + len + "U));");
                w.Line("if (_c != 0) return _c;");
            } else if (c->Type == TovelType::VarBinary) {
                w.Line("int _c = vtor_q_cmp_mem(" + am + ", vtor_q_bytes_len(" + am + "_len, " + len + "U), " + bm +
                       ", vtor_q_bytes_len(" + bm + "_len, " + len + "U));");
                w.Line("if (_c != 0) return _c;");
            } else {
                w.Line("if (" + am + " != " + bm + ") return " + am + " < " + bm + " ? -1 : 1;");
            }
        }
        w.CloseBlock();
    }
    w.Line("(void)a;");
    w.Line("(void)b;");
    w.Line("return 0;");
    w.CloseBlock();
    w.Blank();
}

// Opens place _lo of a sorted buffer of n.Slots entries, counted by
// `count`: a place past a full buffer is left to a later pass (`continue`);
// a full buffer drops its last entry, which a later pass sees again whole.
void EmitOpenSortedSlot(CodeWriter& w, const Names& n, const std::string& buf, const std::string& count,
                        const std::string& more) {
    {
        auto past = w.If("_lo >= " + n.Slots);
        w.Line(more + " = true;");
        w.Line("continue;");
    }
    {
        auto full = w.If(count + " == " + n.Slots);
        w.Line(count + "--;");
        w.Line(more + " = true;");
    }
    w.Line("(void)memmove(&" + buf + "[_lo + 1U], &" + buf + "[_lo], (size_t)(" + count + " - _lo) * sizeof(" + buf +
           "[0]));");
    w.Line(count + "++;");
}

// The slot of the row `outer` (a new one when its key has none), or
// `continue` when its group is past a full buffer. probeLast: the rows of
// one group mostly come together (see AggregateRowSource::Clustered).
void EmitFindSlot(CodeWriter& w, const Names& n, const std::string& row, bool probeLast) {
    const std::string cmp = "vtor_query_" + n.Q + "_key_cmp_";
    {
        auto s = w.If("iter->_bounded && " + cmp + "(&" + row + ", &iter->_boundary) <= 0");
        w.Line("continue;");
    }
    // Clustered rows mostly belong to the last group, or follow it: while
    // they do, the search probes it first, and one compare settles them.
    // One call site of the compare, which a compiler then keeps in place.
    w.Line("uint32_t _lo = 0U, _hi = iter->_n_groups;");
    if (probeLast) w.Line("uint32_t _mid = _tail && _hi > 0U ? _hi - 1U : _hi / 2U;");
    w.Line("bool _found = false;");
    {
        auto loop = w.While("_lo < _hi");
        if (!probeLast) w.Line("uint32_t _mid = _lo + (_hi - _lo) / 2U;");
        w.Line("int _c = " + cmp + "(&" + row + ", &iter->_groups[_mid]._row);");
        w.Line("if (_c == 0) { _lo = _mid; _found = true; break; }");
        w.Line("if (_c < 0) _hi = _mid; else _lo = _mid + 1U;");
        if (probeLast) w.Line("_mid = _lo + (_hi - _lo) / 2U;");
    }
    {
        auto s = w.If("!_found");
        EmitOpenSortedSlot(w, n, "iter->_groups", "iter->_n_groups", "iter->_more");
        w.Line("(void)memset(&iter->_groups[_lo], 0, sizeof(iter->_groups[0]));");
        w.Line("iter->_groups[_lo]._row = " + row + ";");
    }
    if (probeLast) w.Line("_tail = _lo + 1U == iter->_n_groups;");
}

// A pass whose rows come through a leaf run: the run lives in pass_, which
// ends it whatever way the pass over the rows (pass_rows_) returns.
void EmitRunPass(CodeWriter& w, const Names& n) {
    w.OpenBlock("static vtor_status_t vtor_query_" + n.Q + "_pass_(vtor_txn_t *txn, " + n.Impl + " *iter)");
    w.Line("vtor_raw_leaf_run_t _run;");
    w.Line("vtor_status_t _st;");
    w.Line("_run.slot = NULL;");
    w.Line("_st = vtor_query_" + n.Q + "_pass_rows_(txn, iter, &_run);");
    w.Line("vtor_raw_leaf_run_done_(txn, &iter->_scan._raw, &_run);");
    w.Line("return _st;");
    w.CloseBlock();
    w.Blank();
}

void EmitPass(CodeWriter& w, const QueryEmitter::AggregateModel& m, const Names& n, const ExprContext& ctx,
              const Source& src) {
    if (src.Run)
        w.OpenBlock("static vtor_status_t vtor_query_" + n.Q + "_pass_rows_(vtor_txn_t *txn, " + n.Impl +
                    " *iter, vtor_raw_leaf_run_t *_run)");
    else
        w.OpenBlock("static vtor_status_t vtor_query_" + n.Q + "_pass_(vtor_txn_t *txn, " + n.Impl + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("iter->_at = 0U;");
    if (m.Grouped) {
        w.Line("iter->_n_groups = 0U;");
    } else {
        w.Line("iter->_n_groups = 1U; /* one row, even over no input */");
        w.Line("(void)memset(&iter->_groups[0], 0, sizeof(iter->_groups[0]));");
    }
    src.EmitOpen(w);
    if (m.Grouped && src.Clustered)
        w.Line("bool _tail = false; /* the last row went to the last group: the next tries it first */");
    {
        auto loop = w.For(";;");
        src.EmitNextRow(w);
        if (m.Grouped) EmitFindSlot(w, n, src.RowVar, src.Clustered);
        w.Line(n.Slot + " *_g = &iter->_groups[" + std::string(m.Grouped ? "_lo" : "0") + "];");
        QueryEmitter::EmitAggregateAccumulate(w, m, ctx, "_g");
        if (m.Fields.empty()) w.Line("(void)_g;");
        auto s = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    }
    w.Line("(void)txn;");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
    if (src.Run) EmitRunPass(w, n);
}

void EmitOpen(CodeWriter& w, const QueryPlan& plan, const Names& n, const ExprContext& ctx, const Source& src) {
    w.OpenBlock("static vtor_status_t vtor_query_" + n.Q + "_start_(vtor_txn_t *txn, " + n.Impl + " *iter)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("iter->_more = true; /* the first pass runs in the first next */");
    if (QueryEmitter::BuildAggregateModel(plan, ctx).SortedGroups) w.Line("iter->_out_more = true;");
    if (HasLimit(plan)) QueryEmitter::EmitSelectLimit(w, plan, ctx);
    w.Line("(void)txn;");
    w.Line("return _xst;");
    w.CloseBlock();
    w.Blank();
    if (!n.Public) return;
    const std::string params = QueryExpressions::BuildParamList(plan.Params);
    w.OpenBlock("vtor_status_t vtor_query_" + n.Q + "_open(vtor_txn_t *txn" + (params.empty() ? "" : ", " + params) +
                ", vtor_query_" + n.Q + "_iter_t *iter_)");
    {
        auto s = w.If("iter_ == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line(n.Impl + " *Q_iter = (" + n.Impl + " *)(void *)iter_;");
    w.Line("(void)memset(Q_iter, 0, sizeof(*Q_iter));");
    {
        auto s = w.If("txn == NULL");
        w.Line("Q_iter->_status = VTOR_ERR_PARAM;");
        w.Line("return VTOR_ERR_PARAM;");
    }
    QueryExpressions::EmitCopyParamsToIter(w, plan.Params, src.ParamIter);
    w.Line("Q_iter->_status = vtor_query_" + n.Q + "_start_(txn, Q_iter);");
    w.Line("return Q_iter->_status;");
    w.CloseBlock();
    w.Blank();
}

// A finished group's SUM that overflowed is the group's error, as SQL
// reports it; HAVING drops a group with `continue`.
void EmitGroupChecks(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::AggregateModel& m,
                     const ExprContext& result) {
    for (const auto& f : m.Fields) {
        if (!f.IntegerSum) continue;
        auto s = w.If("_g->_a" + std::to_string(f.Index) + "_ovf");
        w.Line("return VTOR_ERR_CONSTRAINT; /* integer overflow */");
    }
    if (const auto& having = plan.SelectQuery->Having) {
        w.Line("int _keep = " + QueryExpressions::EmitTruth(*having, result) + ";");
        {
            auto s = w.If("_xst != VTOR_OK");
            w.Line("return _xst;");
        }
        auto s = w.If("!_keep");
        w.Line("continue;");
    }
}

// The group _g into *out_row.
void EmitHandOut(CodeWriter& w, const QueryPlan& plan, const ExprContext& result) {
    const auto items = plan.Accesses.size() > 1 ? QueryEmitter::BuildJoinRowItems(plan, result.Schema, &result)
                                                : QueryEmitter::BuildRowItems(plan, result);
    QueryEmitter::EmitRowFill(w, *plan.Accesses.front()->Table, "_g->_row", items);
    {
        auto s = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    }
    if (HasLimit(plan)) w.Line("iter->_count++;");
    w.Line("return VTOR_OK;");
}

// The next pass of the group buffer, past its last key.
void EmitNextPass(CodeWriter& w, const QueryEmitter::AggregateModel& m, const Names& n) {
    if (m.Grouped) {
        auto s = w.If("iter->_n_groups > 0U");
        w.Line("iter->_boundary = iter->_groups[iter->_n_groups - 1U]._row;");
        w.Line("iter->_bounded = true;");
    }
    w.Line("iter->_more = false;");
    w.OpenBlock();
    w.Line("vtor_status_t _pst = vtor_query_" + n.Q + "_pass_(txn, iter);");
    w.Line("if (_pst != VTOR_OK) return _pst;");
    w.CloseBlock();
}

// Order of two finished groups: the ORDER BY items (NULL first ascending,
// last descending, values as the expressions compare them), then the keys.
void EmitOrderCompare(CodeWriter& w, const QueryEmitter::AggregateModel& m, const Names& n, const QueryPlan& plan,
                      const ExprContext& ctx) {
    w.OpenBlock("static int vtor_query_" + n.Q + "_ord_cmp_(const " + n.Slot + " *a, const " + n.Slot + " *b)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    w.Line("(void)_xst;");
    const ExprContext ca = QueryEmitter::BuildAggregateResultContext(m, ctx, "a");
    const ExprContext cb = QueryEmitter::BuildAggregateResultContext(m, ctx, "b");
    auto call = [](const char* name) { return std::make_shared<FunctionCallExpr>(name, std::vector<QueryExprPtr>{}); };
    const BinaryExpr less(call("VTOR_LEFT"), "<", call("VTOR_RIGHT"));
    for (size_t i = 0; i < m.OrderExprs.size(); ++i) {
        const std::string dir = plan.SelectQuery->OrderBy[i].Descending ? "-1" : "1";
        const ExprValue va = QueryExpressions::EmitValue(*m.OrderExprs[i], ca);
        const ExprValue vb = QueryExpressions::EmitValue(*m.OrderExprs[i], cb);
        ExprContext ab = ctx, ba = ctx;
        ab.Substitutes = {{"VTOR_LEFT()", va}, {"VTOR_RIGHT()", vb}};
        ba.Substitutes = {{"VTOR_LEFT()", vb}, {"VTOR_RIGHT()", va}};
        w.OpenBlock();
        w.Line("int _an = (" + va.IsNull + ") != 0, _bn = (" + vb.IsNull + ") != 0;");
        {
            auto s = w.If("_an || _bn");
            w.Line("if (!_an || !_bn) return _an ? -(" + dir + ") : (" + dir + ");");
        }
        {
            auto s = w.Else();
            w.Line("if (" + QueryExpressions::EmitTruth(less, ab) + ") return -(" + dir + ");");
            w.Line("if (" + QueryExpressions::EmitTruth(less, ba) + ") return " + dir + ";");
        }
        w.CloseBlock();
    }
    w.Line("return vtor_query_" + n.Q + "_key_cmp_(&a->_row, &b->_row);");
    w.CloseBlock();
    w.Blank();
}

// A finished group _g into _out, kept in ORDER BY order; a full _out drops
// its last (a later round of passes finds it again).
void EmitOutInsert(CodeWriter& w, const Names& n) {
    const std::string cmp = "vtor_query_" + n.Q + "_ord_cmp_";
    {
        auto s = w.If("iter->_out_bounded && " + cmp + "(_g, &iter->_out_boundary) <= 0");
        w.Line("continue;");
    }
    w.Line("uint32_t _lo = 0U, _hi = iter->_out_n;");
    {
        auto loop = w.While("_lo < _hi");
        w.Line("uint32_t _mid = _lo + (_hi - _lo) / 2U;");
        w.Line("if (" + cmp + "(_g, &iter->_out[_mid]) < 0) _hi = _mid; else _lo = _mid + 1U;");
    }
    EmitOpenSortedSlot(w, n, "iter->_out", "iter->_out_n", "iter->_out_more");
    w.Line("iter->_out[_lo] = *_g;");
}

// Groups in key order straight from the group buffer.
void EmitKeyOrderStep(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const Names& n,
                      const ExprContext& result) {
    {
        auto s = w.If("iter->_at < iter->_n_groups");
        w.Line(n.Slot + " *_g = &iter->_groups[iter->_at++];");
        EmitGroupChecks(w, plan, m, result);
        EmitHandOut(w, plan, result);
    }
    {
        auto s = w.If("!iter->_more");
        w.Line("return VTOR_DONE;");
    }
    EmitNextPass(w, m, n);
}

// Groups in ORDER BY order: each round of passes runs over every group and
// keeps in _out the first of those past the last one handed out.
void EmitSortedStep(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const Names& n,
                    const ExprContext& result) {
    {
        auto s = w.If("iter->_out_at < iter->_out_n");
        w.Line(n.Slot + " *_g = &iter->_out[iter->_out_at++];");
        EmitHandOut(w, plan, result);
    }
    {
        auto s = w.If("!iter->_out_more");
        w.Line("return VTOR_DONE;");
    }
    {
        auto s = w.If("iter->_out_n > 0U");
        w.Line("iter->_out_boundary = iter->_out[iter->_out_n - 1U];");
        w.Line("iter->_out_bounded = true;");
    }
    w.Line("iter->_out_more = false;");
    w.Line("iter->_out_n = 0U;");
    w.Line("iter->_out_at = 0U;");
    w.Line("iter->_more = true;");
    w.Line("iter->_bounded = false;");
    w.Line("iter->_n_groups = 0U;");
    w.Line("iter->_at = 0U;");
    auto round = w.For(";;");
    {
        auto loop = w.While("iter->_at < iter->_n_groups");
        w.Line(n.Slot + " *_g = &iter->_groups[iter->_at++];");
        EmitGroupChecks(w, plan, m, result);
        EmitOutInsert(w, n);
    }
    {
        auto s = w.If("!iter->_more");
        w.Line("break;");
    }
    EmitNextPass(w, m, n);
}

void EmitStep(CodeWriter& w, const QueryPlan& plan, const QueryEmitter::AggregateModel& m, const Names& n,
              const ExprContext& ctx) {
    const ExprContext result = QueryEmitter::BuildAggregateResultContext(m, ctx, "_g");
    w.OpenBlock("static vtor_status_t vtor_query_" + n.Q + "_step_(vtor_txn_t *txn, " + n.Impl +
                " *iter, vtor_query_" + n.Q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        auto loop = w.For(";;");
        if (HasLimit(plan)) {
            auto s = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        if (m.SortedGroups) EmitSortedStep(w, plan, m, n, result);
        else EmitKeyOrderStep(w, plan, m, n, result);
    }
    w.CloseBlock();
    w.Blank();
}

} // namespace

void QueryEmitter::EmitAggregateBufferMacro(CodeWriter& w, const QueryPlan& plan) {
    if (plan.SelectQuery->GroupBy.empty()) return;
    EmitSortBufferDefault(w, plan, std::max(plan.SortBufferRows, 1));
}

std::vector<std::string> QueryEmitter::BuildAggregateIteratorSizeTerms(const QueryPlan& plan) {
    const ExprContext ctx = BuildAggregateRowContext(plan, nullptr);
    const AggregateModel m = BuildAggregateModel(plan, ctx);
    const Names n = NamesOf(plan, m.Grouped);
    const Source src = SourceOf(plan, m, ctx);
    std::vector<std::string> terms{"sizeof(vtor_status_t)"};
    terms.insert(terms.end(), src.SizeTerms.begin(), src.SizeTerms.end());
    terms.push_back("sizeof(uint32_t) * 2U + sizeof(bool) * 4U");
    if (m.Grouped) terms.push_back(src.KeyRowSize);
    if (HasLimit(plan)) terms.push_back("sizeof(int64_t) * 2U");
    terms.insert(terms.end(), src.ParamSizeTerms.begin(), src.ParamSizeTerms.end());
    terms.push_back(SlotSize(m, src, n.Slots));
    if (m.SortedGroups) {
        // The finished groups in ORDER BY order, and the last one handed out.
        terms.push_back(SlotSize(m, src, "(" + n.Slots + " + 1U)"));
        terms.push_back("sizeof(uint32_t) * 2U + sizeof(bool) * 2U");
    }
    return terms;
}

void QueryEmitter::EmitAggregateSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema,
                                             bool publicFunctions) {
    const ExprContext ctx = BuildAggregateRowContext(plan, schema);
    const AggregateModel m = BuildAggregateModel(plan, ctx);
    Names n = NamesOf(plan, m.Grouped);
    n.Public = publicFunctions;
    const Source src = SourceOf(plan, m, ctx);
    if (plan.Accesses.size() > 1) EmitJoinAggregateRows(w, plan, m, schema);
    EmitTypes(w, plan, m, n, src);
    if (m.Grouped) EmitKeyCompare(w, m, n, src);
    if (m.SortedGroups) EmitOrderCompare(w, m, n, plan, ctx);
    EmitPass(w, m, n, ctx, src);
    EmitOpen(w, plan, n, ctx, src);
    EmitStep(w, plan, m, n, ctx);
    if (n.Public) QueryEmitter::EmitSelectNextFunction(w, n.Q);
}

} // namespace vantorel
