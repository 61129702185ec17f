// INNER joins on one equality of two NOT NULL columns, run by their keys.
//
// Hash join: the inner access is read in batches of VTOR_QUERY_<Q>_SORT_BUFFER
// rows into an open-addressing table of twice as many slots; each batch meets
// one full pass of the outer access, reopened for every further batch. The
// inner access stays open between batches and goes on where the last batch
// stopped, so no inner row is lost or read twice, whatever its access path.
// A slot holds the row's position in the batch; the row's key hash is kept
// beside it, and ON decides every candidate whose hash equals the probe's.
//
// Merge join: both accesses deliver ascending keys and the inner key is
// unique; the side with the smaller key moves on, equal keys give a pair and
// move the outer side, so every outer row meets its one inner partner.
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/query/QueryEmitter.hpp"
#include "emit/query/QueryJoinDetail.hpp"

namespace vantorel {

using namespace joindetail;

namespace {

bool IsIntegerType(TovelType t) {
    switch (t) {
    case TovelType::Int8:
    case TovelType::UInt8:
    case TovelType::Int16:
    case TovelType::UInt16:
    case TovelType::Int32:
    case TovelType::UInt32:
    case TovelType::Int64:
    case TovelType::UInt64:
    case TovelType::Bool: return true;
    default: return false;
    }
}

bool IsScalar(const ColumnDef& c) { return c.ArrayLength == 0 || c.Type == TovelType::Char || c.Type == TovelType::VarBinary; }

std::string Slots(const std::string& s) { return "(" + s + " * 2U)"; }

} // namespace

bool QueryEmitter::KeyedJoinRuns(JoinStrategy strategy, const ColumnDef& outer, const ColumnDef& inner) {
    // The planner pairs keys of one type and length only; anything else runs
    // as a nested loop.
    if (outer.Type != inner.Type || outer.ArrayLength != inner.ArrayLength) return false;
    // Merge: the < and > of integers agree with the index order, and equal
    // keys are equal bytes, so a unique inner key has one partner at most.
    // CHAR (text equality ignores bytes after a NUL) and floating keys (-0
    // equals 0) could have several.
    if (strategy == JoinStrategy::MergeJoin) return IsIntegerType(outer.Type) && outer.ArrayLength == 0;
    return IsScalar(outer);
}

std::string QueryEmitter::JoinKeyHash(const ColumnDef& key, const std::string& row) {
    const std::string v = row + "." + CNameHelper::CName(key.Name);
    if (key.Type == TovelType::Char) return "vtor_qj_hash_text(" + v + ", " + std::to_string(key.ArrayLength) + "U)";
    if (key.Type == TovelType::VarBinary) {
        const std::string cap = std::to_string(key.ArrayLength) + "U";
        return "vtor_qj_hash_bytes(" + v + ", (size_t)(" + v + "_len < " + cap + " ? " + v + "_len : " + cap + "))";
    }
    if (key.Type == TovelType::Float || key.Type == TovelType::Double) return "vtor_qj_hash_double((double)" + v + ")";
    return "vtor_qj_hash_u64((uint64_t)" + v + ")";
}

bool QueryEmitter::UsesHashJoinHelpers(const std::vector<QueryPlan>& plans) {
    for (const auto& p : plans) {
        if (p.Kind != QueryKind::Select || !p.SelectQuery || p.Accesses.size() != 2 || !p.JoinPlan) continue;
        if (p.JoinPlan->Strategy == JoinStrategy::HashJoin) return true;
    }
    return false;
}

std::string QueryEmitter::JoinBatchMacro(const QueryPlan& plan) {
    return "VTOR_QUERY_" + QueryMacroName(plan) + "_SORT_BUFFER";
}

void QueryEmitter::EmitJoinHeaderMacros(CodeWriter& w, const QueryPlan& plan) {
    if (plan.Accesses.size() != 2 || !plan.JoinPlan || plan.JoinPlan->Strategy != JoinStrategy::HashJoin) return;
    const std::string s = JoinBatchMacro(plan);
    w.Line("/* Inner rows per batch of the hash join of query '" + plan.QueryName + "'; define it before this");
    w.Line(" * header to change it. */");
    w.Line("#ifndef " + s);
    w.Line("#define " + s + " " + std::to_string(plan.SortBufferRows));
    w.Line("#endif");
    w.Line("#if " + s + " < 1 || " + s + " > 1000000");
    w.Line("#error \"Query '" + plan.QueryName + "': " + s + " must be between 1 and 1000000 rows.\"");
    w.Line("#endif");
    w.Blank();
}

void QueryEmitter::AppendKeyedJoinMembers(std::vector<JoinMember>& m, const QueryPlan& plan, const JoinRoles& r) {
    m.push_back({"bool", "_outer_valid", ""});
    if (r.Strategy == JoinStrategy::MergeJoin) {
        m.push_back({"bool", "_inner_valid", ""});
        return;
    }
    const std::string s = JoinBatchMacro(plan);
    m.push_back({"vtor_" + TName(*r.Inner) + "_row_t", "_inner_rows", s});
    m.push_back({"uint32_t", "_inner_hash", s});
    m.push_back({"int32_t", "_hash_slots", Slots(s)});
    m.push_back({"int32_t", "_inner_count", ""});
    m.push_back({"uint32_t", "_probe_hash", ""});
    m.push_back({"uint32_t", "_probe_slot", ""});
    m.push_back({"bool", "_inner_exhausted", ""});
}

void QueryEmitter::EmitKeyedJoinStart(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                      const ExprContext& ctx, const JoinRoles& r) {
    EmitSelectAccessOpen(w, *r.Inner, InnerVars(""), ctx);
    w.Line("iter->_outer_valid = false;");
    if (r.Strategy == JoinStrategy::MergeJoin) {
        w.Line("iter->_inner_valid = false;");
        return;
    }
    (void)plan;
    w.Line("iter->_inner_exhausted = false;");
    w.Line("_xst = vtor_query_" + q + "_fill_(txn, iter);");
    {
        auto s = w.If("_xst != VTOR_OK");
        w.Line("return _xst;");
    }
}

// The next batch: up to S rows of the inner access from where the last
// batch stopped, each in the first free slot from its hash on.
void QueryEmitter::EmitHashJoinFill(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                    const ExprContext& ctx, const JoinRoles& r) {
    const std::string s = JoinBatchMacro(plan);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_fill_(vtor_txn_t *txn, " + ImplType(q) + " *iter)");
    w.Line("(void)memset(iter->_hash_slots, 0xFF, sizeof(iter->_hash_slots));");
    w.Line("iter->_inner_count = 0;");
    {
        auto loop = w.While("!iter->_inner_exhausted && iter->_inner_count < (int32_t)" + s);
        w.Line("bool _inner_done = false;");
        EmitAccessNext(w, *r.Inner, InnerVars("_inner_done"), ctx);
        {
            auto d = w.If("_inner_done");
            w.Line("iter->_inner_exhausted = true;");
            w.Line("break;");
        }
        w.Line("uint32_t _hash = " + JoinKeyHash(*r.InnerKey, "iter->_inner_row") + ";");
        w.Line("uint32_t _slot = _hash % " + Slots(s) + ";");
        {
            auto probe = w.While("iter->_hash_slots[_slot] >= 0");
            w.Line("_slot = (_slot + 1U) % " + Slots(s) + ";");
        }
        w.Line("iter->_inner_rows[iter->_inner_count] = iter->_inner_row;");
        w.Line("iter->_inner_hash[iter->_inner_count] = _hash;");
        w.Line("iter->_hash_slots[_slot] = iter->_inner_count++;");
    }
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

void QueryEmitter::EmitHashJoinStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const JoinRoles& r,
                                    const ExprContext& ctx, const ExprContext& onCtx) {
    const std::string s = JoinBatchMacro(plan);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        auto loop = w.For(";;");
        if (HasLimit(plan)) {
            auto l = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        {
            auto next = w.If("!iter->_outer_valid");
            {
                auto empty = w.If("iter->_inner_count == 0");
                w.Line("return VTOR_DONE;");
            }
            w.Line("bool _outer_done = false;");
            EmitAccessNext(w, *r.Outer, OuterVars("_outer_done"), ctx);
            {
                auto done = w.If("_outer_done");
                {
                    auto last = w.If("iter->_inner_exhausted");
                    w.Line("iter->_inner_count = 0;");
                    w.Line("return VTOR_DONE;");
                }
                w.Line("_xst = vtor_query_" + q + "_fill_(txn, iter);");
                EmitStatusCheck(w);
                EmitSelectAccessOpen(w, *r.Outer, OuterVars(""), ctx);
                w.Line("continue;");
            }
            w.Line("iter->_probe_hash = " + JoinKeyHash(*r.OuterKey, "iter->_outer_row") + ";");
            w.Line("iter->_probe_slot = iter->_probe_hash % " + Slots(s) + ";");
            w.Line("iter->_outer_valid = true;");
        }
        // The batch leaves at least half the slots empty: every chain ends.
        w.Line("int32_t _existing = iter->_hash_slots[iter->_probe_slot];");
        {
            auto end = w.If("_existing < 0");
            w.Line("iter->_outer_valid = false;");
            w.Line("continue;");
        }
        w.Line("iter->_probe_slot = (iter->_probe_slot + 1U) % " + Slots(s) + ";");
        {
            auto other = w.If("iter->_inner_hash[_existing] != iter->_probe_hash");
            w.Line("continue;");
        }
        w.Line("iter->_inner_row = iter->_inner_rows[_existing];");
        EmitFilter(w, plan.SelectQuery->Joins.front().Condition, onCtx, "continue;");
        EmitFilter(w, plan.SelectQuery->Where, ctx, "continue;");
        EmitJoinOutput(w, plan, ctx);
    }
    w.CloseBlock();
    w.Blank();
}

void QueryEmitter::EmitMergeJoinStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const JoinRoles& r,
                                     const ExprContext& ctx, const ExprContext& onCtx, const std::string& skipOuter) {
    const std::string ok = "iter->_outer_row." + CNameHelper::CName(r.OuterKey->Name);
    const std::string ik = "iter->_inner_row." + CNameHelper::CName(r.InnerKey->Name);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step_(vtor_txn_t *txn, " + ImplType(q) +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_status_t _xst = VTOR_OK;");
    {
        auto loop = w.For(";;");
        if (HasLimit(plan)) {
            auto l = w.If("iter->_limit >= 0 && iter->_count >= iter->_limit");
            w.Line("return VTOR_DONE;");
        }
        {
            auto next = w.If("!iter->_outer_valid");
            w.Line("bool _outer_done = false;");
            EmitAccessNext(w, *r.Outer, OuterVars("_outer_done"), ctx);
            {
                auto done = w.If("_outer_done");
                w.Line("return VTOR_DONE;");
            }
            if (!skipOuter.empty()) {
                auto skip = w.If(skipOuter + "(iter)");
                w.Line("continue;");
            }
            w.Line("iter->_outer_valid = true;");
        }
        {
            auto next = w.If("!iter->_inner_valid");
            w.Line("bool _inner_done = false;");
            EmitAccessNext(w, *r.Inner, InnerVars("_inner_done"), ctx);
            {
                auto done = w.If("_inner_done");
                w.Line("return VTOR_DONE;");
            }
            w.Line("iter->_inner_valid = true;");
        }
        // Both keys are integers of one type: C's comparison is their order.
        {
            auto less = w.If(ok + " < " + ik);
            w.Line("iter->_outer_valid = false;");
            w.Line("continue;");
        }
        {
            auto more = w.If(ok + " > " + ik);
            w.Line("iter->_inner_valid = false;");
            w.Line("continue;");
        }
        w.Line("iter->_outer_valid = false;");
        EmitFilter(w, plan.SelectQuery->Joins.front().Condition, onCtx, "continue;");
        EmitFilter(w, plan.SelectQuery->Where, ctx, "continue;");
        EmitJoinOutput(w, plan, ctx);
    }
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
