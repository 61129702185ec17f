// UNION whose SELECTs differ in their items (or leave out the primary key),
// and UNION ALL of such SELECTs under ORDER BY: a multi-pass sort over the
// result rows themselves, since no table row names a result row.
//
// The buffer `_rows` holds at most VTOR_QUERY_<Q>_SORT_BUFFER result rows,
// sorted by the ORDER BY items, then every result column ascending. A pass
// runs every SELECT through its own access and its own select list, and
// keeps the smallest rows strictly past the boundary (the last row handed
// out). UNION: equal rows are duplicates, so an insert equal to a held row
// is dropped, and the strict boundary drops the copies later passes meet.
// UNION ALL: each row also carries its SELECT number and its ordinal in that
// SELECT's scan; every pass reads the same snapshot in the same order, so
// the pair names one row and every copy gets its own place in the order.
// A pass whose buffer was not full was the last: passes = rows / buffer + 1.
#include <deque>

#include "core/emit/CNameHelper.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Branch = QueryEmitter::UnionBranch;
using Item = QueryEmitter::RowItem;
using Kind = QueryEmitter::RowItemKind;

std::string Idx(size_t i) { return std::to_string(i); }

// A result column as a key of the one order: a column keeps its type, an
// expression takes the type of its member; NULL where the member has a flag.
ColumnDef KeyColumn(const Item& item) {
    ColumnDef c;
    c.Name = item.Name;
    if (item.Kind == Kind::Column) {
        c.Type = item.Column->Type;
        c.ArrayLength = item.Column->ArrayLength;
    } else {
        const int n = item.Value.MaxLength > 0 ? item.Value.MaxLength : 1;
        switch (item.Value.Kind) {
        case ExprValueKind::UInt64: c.Type = TovelType::UInt64; break;
        case ExprValueKind::Double: c.Type = TovelType::Double; break;
        case ExprValueKind::Bool: c.Type = TovelType::Bool; break;
        case ExprValueKind::Text:
            c.Type = TovelType::Char;
            c.ArrayLength = n;
            break;
        case ExprValueKind::Bytes:
            c.Type = TovelType::VarBinary;
            c.ArrayLength = n;
            break;
        default: c.Type = TovelType::Int64; break;
        }
    }
    c.NotNull = !item.Nullable;
    return c;
}

struct ValueUnion {
    const QueryPlan& Plan;
    std::string Q;
    std::string Macro;
    std::vector<Branch> Branches;
    std::vector<Item> Members;
    std::deque<ColumnDef> KeyColumns; // one per member: the steps point into it
    bool Dedup = false;

    ValueUnion(const QueryPlan& plan, const SchemaModel* schema)
        : Plan(plan), Q(QueryEmitter::QueryCName(plan)), Macro("VTOR_QUERY_" + QueryEmitter::QueryMacroName(plan)),
          Branches(QueryEmitter::BuildUnionBranches(plan)), Dedup(plan.SelectQuery->UnionDeduplicates) {
        const ExprContext ctx = QueryEmitter::BuildSelectContext(plan, schema, "outer", "iter->");
        Members = QueryEmitter::BuildRowItems(plan, ctx);
        for (const auto& m : Members) KeyColumns.push_back(KeyColumn(m));
    }

    std::string Entry() const { return "vtor_query_" + Q + "_entry_t"; }
    std::string EntryTag() const { return "vtor_query_" + Q + "_entry"; }
    std::string Row() const { return "vtor_query_" + Q + "_row_t"; }
    std::string Buffer() const { return Macro + "_SORT_BUFFER"; }
    std::string Order() const { return "vtor_query_" + Q + "_order_"; }
};

// ORDER BY items over result columns, then every result column ascending
// that no item ordered already: equal keys are exactly equal rows.
std::vector<QueryEmitter::OrderStep> OrderSteps(const ValueUnion& s, const std::string& a, const std::string& b) {
    std::vector<QueryEmitter::OrderStep> steps;
    std::vector<bool> used(s.Members.size(), false);
    auto add = [&](size_t m, bool descending) {
        if (m >= s.Members.size() || used[m]) return;
        used[m] = true;
        const ColumnDef& c = s.KeyColumns[m];
        steps.push_back({&c, descending, QueryEmitter::FieldKeyOperand(c, a + ".", s.Members[m].Name),
                         QueryEmitter::FieldKeyOperand(c, b + ".", s.Members[m].Name)});
    };
    for (const auto& o : s.Plan.SelectQuery->OrderBy)
        if (o.ResultColumn >= 0) add(static_cast<size_t>(o.ResultColumn), o.Descending);
    for (size_t m = 0; m < s.Members.size(); ++m) add(m, false);
    return steps;
}

void EmitTypes(CodeWriter& w, const ValueUnion& s) {
    QueryEmitter::EmitUnionPassIterator(
        w, s.Plan, s.Q, s.Buffer(),
        [&] {
            if (!s.Dedup) {
                w.Line("int64_t ordinal; /* the row's place in its SELECT's scan */");
                w.Line("int32_t branch; /* the SELECT that gave the row */");
            }
            w.Line(s.Row() + " row;");
        },
        [&] {
            w.Line("struct " + s.EntryTag() + " _boundary; /* the last row handed out */");
            w.Line("int32_t _row_count;");
            w.Line("int32_t _row_idx;");
            w.Line("bool _more; /* the last pass filled the buffer: rows may be left */");
            w.Line("bool _boundary_valid;");
        });
}

void EmitOrderFunction(CodeWriter& w, const ValueUnion& s) {
    w.OpenBlock("static int " + s.Order() + "(const void *a_, const void *b_)");
    w.Line("const " + s.Entry() + " *a = (const " + s.Entry() + " *)a_;");
    w.Line("const " + s.Entry() + " *b = (const " + s.Entry() + " *)b_;");
    w.Line("int c = 0;");
    QueryEmitter::EmitOrderSteps(w, OrderSteps(s, "(a->row)", "(b->row)"), "c");
    if (!s.Dedup) {
        // Copies of one row: the SELECT, then the place in its scan.
        auto e = w.If("c == 0");
        w.Line("c = (a->branch > b->branch) - (a->branch < b->branch);");
        auto o = w.If("c == 0");
        w.Line("c = (a->ordinal > b->ordinal) - (a->ordinal < b->ordinal);");
    }
    w.Line("return c;");
    w.CloseBlock();
    w.Blank();
}

// One SELECT's part of a pass.
void EmitBranchScan(CodeWriter& w, const ValueUnion& s, size_t i, const SchemaModel* schema) {
    const Branch& b = s.Branches[i];
    const QueryPlan branchPlan = QueryEmitter::BuildUnionBranchPlan(s.Plan, b); // the context points into it
    const ExprContext ctx = QueryEmitter::BuildSelectContext(branchPlan, schema, "outer", "iter->");
    std::vector<Item> items = QueryEmitter::BuildRowItems(branchPlan, ctx);
    for (size_t k = 0; k < items.size() && k < s.Members.size(); ++k) items[k].Name = s.Members[k].Name;
    const std::string rowType = "vtor_" + CNameHelper::CName(b.Access->Table->Name) + "_row_t";
    QueryEmitter::EmitUnionBranchLoop(
        w, *b.Access, *b.Query, ctx, rowType,
        [&] {
            if (!s.Dedup) w.Line("int64_t _ordinal = 0;");
        },
        [&] {
            w.Line(s.Entry() + " _cand;");
            if (!s.Dedup) {
                w.Line("_cand.ordinal = _ordinal++;");
                w.Line("_cand.branch = " + Idx(i) + ";");
            }
            w.OpenBlock();
            w.Line(s.Row() + " *out_row = &_cand.row;");
            QueryEmitter::EmitRowFill(w, *b.Access->Table, "outer", items);
            w.CloseBlock();
            {
                auto e = w.If("_xst != VTOR_OK");
                w.Line("return _xst;");
            }
            {
                auto past = w.If("iter->_boundary_valid && " + s.Order() + "(&_cand, &iter->_boundary) <= 0");
                w.Line("continue;");
            }
            QueryEmitter::EmitSortedInsert(w, "iter->_rows", "iter->_row_count", s.Buffer(), "_cand", s.Order(),
                                           s.Dedup);
        });
}

// Hands out the buffered rows; a used-up full buffer starts the next pass
// past its last row.
void EmitStep(CodeWriter& w, const ValueUnion& s) {
    QueryEmitter::EmitUnionPassStep(
        w, s.Plan, s.Q, [&] { w.Line("*out_row = _e->row;"); },
        [&] {
            w.Line("iter->_boundary = *_last;");
            w.Line("iter->_boundary_valid = true;");
        });
}

} // namespace

std::vector<std::string> QueryEmitter::BuildValueUnionIteratorSizeTerms(const QueryPlan& plan) {
    const bool dedup = plan.SelectQuery->UnionDeduplicates;
    const std::string row = "sizeof(vtor_query_" + QueryCName(plan) + "_row_t)";
    // An entry: the row, and for UNION ALL its ordinal and SELECT number in
    // front (the row then starts at byte 16 at most and the entry ends on an
    // 8-byte boundary); the buffer and the boundary.
    const std::string entry = dedup ? row : "((" + row + " + 7U) / 8U * 8U + 16U)";
    std::vector<std::string> terms{"sizeof(vtor_status_t)",
                                   entry + " * ((VTOR_QUERY_" + QueryMacroName(plan) + "_SORT_BUFFER) + 1)",
                                   "sizeof(int32_t) * 2", "sizeof(bool) * 2"};
    if (plan.SelectQuery->Limit) terms.push_back("sizeof(int64_t) * 2");
    for (const auto& p : plan.Params) terms.push_back(BuildIterParamStorageSizeExpr(p));
    return terms;
}

void QueryEmitter::EmitValueUnionSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const ValueUnion s(plan, schema);
    EmitTypes(w, s);
    EmitOrderFunction(w, s);
    EmitUnionPassFill(w, s.Q, s.Buffer(), s.Branches.size(), [&](size_t i) { EmitBranchScan(w, s, i, schema); });
    EmitUnionPassStart(w, plan, s.Q, BuildSelectContext(plan, schema, "outer", "iter->"));
    EmitStep(w, s);
    EmitSelectOpenFunction(w, plan, s.Q);
    EmitSelectNextFunction(w, s.Q);
}

} // namespace vantorel
