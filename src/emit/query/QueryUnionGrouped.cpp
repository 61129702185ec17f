// UNION ALL whose SELECTs aggregate or group.
//
// The chain stays an append: the SELECTs run one after the other. A SELECT
// that aggregates or groups runs the aggregate strategy over its own access,
// WHERE, GROUP BY and HAVING, in an iterator of its own (its plan renamed
// "<q>_sel<i>", without public functions); the query's iterator holds those
// iterators in one C union, since only one SELECT runs at a time. Each row
// that SELECT gives is converted member by member into the query's row,
// whose types the first SELECT declares. A value is converted only where
// every value the item can give is the same value in the member (an integer
// of a narrower range, text no longer than the member), so each row reads as
// SQLite's; other combinations are refused at generation.
#include <limits>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Branch = QueryEmitter::UnionBranch;
using Item = QueryEmitter::RowItem;
using Kind = QueryEmitter::RowItemKind;

std::string Idx(size_t i) { return std::to_string(i); }

[[noreturn]] void Refuse(const QueryPlan& plan, const std::string& what) {
    throw QueryPlanException(plan.QueryName, what + " is not supported yet.");
}

// The plan a grouped SELECT of the chain runs as.
QueryPlan SubPlan(const QueryPlan& plan, const Branch& b, size_t i) {
    QueryPlan p = QueryEmitter::BuildUnionBranchPlan(plan, b);
    p.QueryName = plan.QueryName + "_sel" + Idx(i);
    return p;
}

std::string SubImpl(const std::string& sub) { return "vtor_query_" + sub + "_iter_impl_t"; }

std::string BufferMacro(const QueryPlan& p) { return "VTOR_QUERY_" + QueryEmitter::QueryMacroName(p) + "_SORT_BUFFER"; }

// ---- which values an item gives ---------------------------------------------

enum class ValueClass { Integer, Boolean, Real, Float, Text, Bytes, Array, Other };

// Integers by their range; Hi above INT64_MAX only for UINT64.
struct Shape {
    ValueClass Class = ValueClass::Other;
    int64_t Lo = 0;
    int64_t Hi = 0;
    bool HiIsUInt64Max = false;
    int Length = 0;                  // Text, Bytes, Array
    TovelType Element = TovelType::Int64; // Array
};

Shape IntegerShape(TovelType t) {
    Shape s;
    s.Class = ValueClass::Integer;
    switch (t) {
    case TovelType::UInt8: s.Hi = UINT8_MAX; break;
    case TovelType::Int8: s.Lo = INT8_MIN, s.Hi = INT8_MAX; break;
    case TovelType::UInt16: s.Hi = UINT16_MAX; break;
    case TovelType::Int16: s.Lo = INT16_MIN, s.Hi = INT16_MAX; break;
    case TovelType::UInt32: s.Hi = UINT32_MAX; break;
    case TovelType::Int32: s.Lo = INT32_MIN, s.Hi = INT32_MAX; break;
    case TovelType::UInt64: s.HiIsUInt64Max = true; break;
    case TovelType::Bool: s.Class = ValueClass::Boolean, s.Hi = 1; break;
    default: s.Lo = INT64_MIN, s.Hi = INT64_MAX; break;
    }
    return s;
}

bool IsIntegerType(TovelType t) {
    return t == TovelType::UInt8 || t == TovelType::Int8 || t == TovelType::UInt16 || t == TovelType::Int16 ||
           t == TovelType::UInt32 || t == TovelType::Int32 || t == TovelType::UInt64 || t == TovelType::Int64;
}

Shape ColumnShape(const ColumnDef& c) {
    Shape s;
    s.Length = c.ArrayLength;
    if (c.Type == TovelType::Char && c.ArrayLength > 0) s.Class = ValueClass::Text;
    else if (c.Type == TovelType::VarBinary) s.Class = ValueClass::Bytes;
    else if (c.ArrayLength > 0) s.Class = ValueClass::Array, s.Element = c.Type;
    else if (c.Type == TovelType::Double) s.Class = ValueClass::Real;
    else if (c.Type == TovelType::Float) s.Class = ValueClass::Float;
    else if (IsIntegerType(c.Type) || c.Type == TovelType::Bool) return IntegerShape(c.Type);
    return s;
}

// An integer literal's own value as its range.
std::optional<Shape> LiteralShape(const Item& i) {
    auto lit = i.Expr ? i.Expr->As<LiteralExpr>() : nullptr;
    if (!lit || !i.Value.IsLiteral || i.Value.Kind != ExprValueKind::Int64) return std::nullopt;
    try {
        size_t used = 0;
        const long long v = std::stoll(lit->Text, &used);
        if (used != lit->Text.size()) return std::nullopt;
        Shape s;
        s.Class = ValueClass::Integer;
        s.Lo = s.Hi = v;
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Shape ItemShape(const Item& i) {
    if (i.Kind == Kind::Column) return ColumnShape(*i.Column);
    Shape s;
    if (i.Kind != Kind::Expression) return s;
    const ExprValue& v = i.Value;
    switch (v.Kind) {
    case ExprValueKind::Int64:
        if (auto lit = LiteralShape(i)) return *lit;
        // A column's value (MIN, MAX) keeps its column's range.
        if (IsIntegerType(v.Type) && v.Type != TovelType::UInt64) return IntegerShape(v.Type);
        s = IntegerShape(TovelType::Int64);
        if (v.NonNegative) s.Lo = 0;
        return s;
    case ExprValueKind::UInt64: return IntegerShape(TovelType::UInt64);
    case ExprValueKind::Bool: return IntegerShape(TovelType::Bool);
    case ExprValueKind::Double: s.Class = ValueClass::Real; return s;
    case ExprValueKind::Text: s.Class = ValueClass::Text, s.Length = v.MaxLength; return s;
    case ExprValueKind::Bytes: s.Class = ValueClass::Bytes, s.Length = v.MaxLength; return s;
    default: return s;
    }
}

// What a member holds: a column member its column's values, an expression
// member every value of its C type (the first SELECT's own values may be fewer).
Shape MemberShape(const Item& m) {
    if (m.Kind == Kind::Column) return ColumnShape(*m.Column);
    Shape s = ItemShape(m);
    if (m.Value.Kind == ExprValueKind::Int64) return IntegerShape(TovelType::Int64);
    return s;
}

bool WithinRange(const Shape& member, const Shape& item) {
    if (item.Lo < member.Lo) return false;
    if (member.HiIsUInt64Max) return true;
    return !item.HiIsUInt64Max && item.Hi <= member.Hi;
}

// Whether every value of `item` is the same value in a member of `member`'s shape.
bool ShapeFits(const Shape& member, const Shape& item) {
    switch (member.Class) {
    case ValueClass::Integer:
        return (item.Class == ValueClass::Integer || item.Class == ValueClass::Boolean) && WithinRange(member, item);
    case ValueClass::Boolean: return item.Class == ValueClass::Boolean;
    case ValueClass::Real: return item.Class == ValueClass::Real || item.Class == ValueClass::Float;
    case ValueClass::Float: return item.Class == ValueClass::Float;
    case ValueClass::Text:
    case ValueClass::Bytes: return item.Class == member.Class && item.Length <= member.Length;
    case ValueClass::Array:
        return item.Class == ValueClass::Array && item.Element == member.Element && item.Length == member.Length;
    case ValueClass::Other: return false;
    }
    return false;
}

bool IsNullLiteral(const Item& i) { return i.Kind == Kind::Expression && i.Value.IsNullLiteral; }

// The C type of a scalar member.
std::string ScalarCType(const Item& m) {
    if (m.Kind == Kind::Column) return TovelTypeExtensions::ToCTypeName(m.Column->Type);
    switch (m.Value.Kind) {
    case ExprValueKind::UInt64: return "uint64_t";
    case ExprValueKind::Double: return "double";
    case ExprValueKind::Bool: return "bool";
    default: return "int64_t";
    }
}

// out_row's member from the branch row's item: both NULL flag and value.
void EmitConvert(CodeWriter& w, const Item& member, const Item& item, const std::string& src) {
    const Shape s = MemberShape(member);
    const std::string from = src + "." + item.Name;
    const std::string to = "out_row->" + member.Name;
    auto copy = [&] {
        if (s.Class == ValueClass::Bytes) w.Line(to + "_len = " + from + "_len;");
        if (s.Class == ValueClass::Text || s.Class == ValueClass::Bytes || s.Class == ValueClass::Array)
            w.Line("(void)memcpy(" + to + ", " + from + ", sizeof(" + from + ")); /* no longer than the member */");
        else
            w.Line(to + " = (" + ScalarCType(member) + ")" + from + ";");
    };
    if (IsNullLiteral(item)) {
        w.Line(to + "_is_null = true;");
        return;
    }
    if (!item.Nullable) return copy();
    {
        auto n = w.If(from + "_is_null");
        w.Line(to + "_is_null = true;");
    }
    auto e = w.Else();
    copy();
}

std::vector<Branch> GroupedBranches(const QueryPlan& plan, std::vector<size_t>& at) {
    std::vector<Branch> all = QueryEmitter::BuildUnionBranches(plan), out;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!QueryEmitter::IsGroupedBranch(plan, all[i])) continue;
        out.push_back(all[i]);
        at.push_back(i);
    }
    return out;
}

// In the query's own macros: its buffer macro stands for the branch's alias.
std::string SubIteratorSize(const QueryPlan& plan, const QueryPlan& sub) {
    std::string size = QueryEmitter::BuildOpaqueIteratorSizeExpr(QueryEmitter::BuildAggregateIteratorSizeTerms(sub));
    const std::string alias = BufferMacro(sub);
    const std::string own = BufferMacro(plan);
    for (size_t at = size.find(alias); at != std::string::npos; at = size.find(alias, at + own.size()))
        size.replace(at, alias.size(), own);
    // The opaque iterator rounds up to its 8-byte alignment.
    return "((" + size + " + 7U) / 8U * 8U)";
}

// The parameters the query's iterator holds, into the branch's iterator.
void EmitParamCopies(CodeWriter& w, const std::vector<QueryParam>& params) {
    for (const auto& p : params) {
        const std::string n = CNameHelper::CName(p.Name);
        w.Line("(void)memcpy(&_s->" + n + ", &iter->" + n + ", sizeof(_s->" + n + "));");
        if (p.Type == TovelType::VarBinary) w.Line("_s->" + n + "_len = iter->" + n + "_len;");
    }
}

} // namespace

bool QueryEmitter::IsGroupedBranch(const QueryPlan& plan, const UnionBranch& branch) {
    return RunsAsAggregate(BuildUnionBranchPlan(plan, branch));
}

bool QueryEmitter::UnionHasGroupedBranch(const QueryPlan& plan) {
    if (plan.Kind != QueryKind::Select || !plan.SelectQuery || plan.SelectQuery->Unions.empty() ||
        plan.Accesses.size() != 1)
        return false;
    for (const auto& b : BuildUnionBranches(plan))
        if (IsGroupedBranch(plan, b)) return true;
    return false;
}

std::vector<QueryEmitter::RowItem> QueryEmitter::BuildBranchRowItems(const QueryPlan& branchPlan,
                                                                     const SchemaModel* schema) {
    if (RunsAsAggregate(branchPlan)) return BuildAggregateRowItems(branchPlan, schema);
    return BuildRowItems(branchPlan, BuildSelectContext(branchPlan, schema, "outer", "iter->"));
}

std::vector<QueryEmitter::RowItem> QueryEmitter::BuildUnionRowItems(const QueryPlan& plan, const SchemaModel* schema) {
    if (UnionHasGroupedBranch(plan))
        return BuildBranchRowItems(BuildUnionBranchPlan(plan, BuildUnionBranches(plan).front()), schema);
    return BuildRowItems(plan, BuildSelectContext(plan, schema, "outer", "iter->"));
}

bool QueryEmitter::GroupedItemFitsMember(const RowItem& member, const RowItem& item, bool scalarsOnly) {
    if (item.Nullable && !member.Nullable) return false;
    if (member.Kind != Kind::Column && member.Kind != Kind::Expression) return false;
    const Shape m = MemberShape(member);
    if (scalarsOnly && (m.Class == ValueClass::Text || m.Class == ValueClass::Bytes || m.Class == ValueClass::Array))
        return false;
    // NULL is a value of every member with a NULL flag.
    if (IsNullLiteral(item)) return true;
    return ShapeFits(m, ItemShape(item));
}

void QueryEmitter::RefuseGroupedUnion(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (q.UnionDeduplicates) Refuse(plan, "UNION (without ALL) of SELECTs that aggregate or group");
    if (!q.OrderBy.empty()) Refuse(plan, "ORDER BY of a UNION ALL of SELECTs that aggregate or group");
    for (const auto& b : BuildUnionBranches(plan)) {
        const QueryPlan bp = BuildUnionBranchPlan(plan, b);
        if (RunsAsAggregate(bp)) RefuseAggregateShape(bp);
    }
}

void QueryEmitter::EmitGroupedUnionHeaderMacros(CodeWriter& w, const QueryPlan& plan) {
    if (!UnionHasGroupedBranch(plan)) return;
    std::vector<size_t> at;
    const std::vector<UnionBranch> grouped = GroupedBranches(plan, at);
    bool buffered = false;
    for (const auto& b : grouped) buffered = buffered || !b.Query->GroupBy.empty();
    if (!buffered) return;
    EmitSortBufferDefault(w, plan, std::max(plan.SortBufferRows, 1));
    // Every grouped SELECT keeps as many groups as the query's macro says.
    w.Line("#ifdef VTOR_DETAIL");
    for (size_t k = 0; k < grouped.size(); ++k)
        if (!grouped[k].Query->GroupBy.empty())
            w.Line("#define " + BufferMacro(SubPlan(plan, grouped[k], at[k])) + " " + BufferMacro(plan));
    w.Line("#endif /* VTOR_DETAIL */");
    w.Blank();
}

void QueryEmitter::EmitGroupedBranchSources(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    std::vector<size_t> at;
    const std::vector<UnionBranch> grouped = GroupedBranches(plan, at);
    for (size_t k = 0; k < grouped.size(); ++k) {
        const QueryPlan sub = SubPlan(plan, grouped[k], at[k]);
        const std::string s = QueryCName(sub);
        w.Line("/* SELECT " + Idx(at[k] + 1) + " of query '" + plan.QueryName + "': its groups. */");
        EmitRowType(w, s, BuildAggregateRowItems(sub, schema));
        w.Blank();
        EmitOpaqueIteratorType(w, s, BuildOpaqueIteratorSizeExpr(BuildAggregateIteratorSizeTerms(sub)));
        EmitAggregateSelectSource(w, sub, schema, false);
    }
}

void QueryEmitter::EmitGroupedBranchStates(CodeWriter& w, const QueryPlan& plan) {
    std::vector<size_t> at;
    const std::vector<UnionBranch> grouped = GroupedBranches(plan, at);
    if (grouped.empty()) return;
    w.Line("union");
    w.Line("{");
    w.Indent();
    for (size_t k = 0; k < grouped.size(); ++k)
        w.Line("vtor_query_" + QueryCName(SubPlan(plan, grouped[k], at[k])) + "_iter_t b" + Idx(at[k]) + ";");
    w.Dedent();
    w.Line("} _grp; /* the grouped SELECT being read */");
}

std::optional<std::string> QueryEmitter::GroupedBranchStatesSize(const QueryPlan& plan) {
    std::vector<size_t> at;
    const std::vector<UnionBranch> grouped = GroupedBranches(plan, at);
    if (grouped.empty()) return std::nullopt;
    std::string m = SubIteratorSize(plan, SubPlan(plan, grouped.front(), at.front()));
    for (size_t k = 1; k < grouped.size(); ++k) {
        const std::string n = SubIteratorSize(plan, SubPlan(plan, grouped[k], at[k]));
        m = "((" + m + ") > " + n + " ? (" + m + ") : " + n + ")";
    }
    return m;
}

void QueryEmitter::EmitGroupedBranchFunctions(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema,
                                              size_t i, const std::vector<RowItem>& members) {
    const std::string q = QueryCName(plan);
    const std::string impl = "vtor_query_" + q + "_iter_impl_t";
    const QueryPlan sub = SubPlan(plan, BuildUnionBranches(plan).at(i), i);
    const std::string s = QueryCName(sub);
    const std::string state = "(" + SubImpl(s) + " *)(void *)&iter->_grp.b" + Idx(i);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_open" + Idx(i) + "_(vtor_txn_t *txn, " + impl + " *iter)");
    w.Line(SubImpl(s) + " *_s = " + state + ";");
    w.Line("(void)memset(_s, 0, sizeof(*_s));");
    EmitParamCopies(w, plan.Params);
    w.Line("return vtor_query_" + s + "_start_(txn, _s);");
    w.CloseBlock();
    w.Blank();
    // The branch's next group, converted into the query's row.
    const std::vector<RowItem> items = BuildAggregateRowItems(sub, schema);
    w.OpenBlock("static vtor_status_t vtor_query_" + q + "_step" + Idx(i) + "_(vtor_txn_t *txn, " + impl +
                " *iter, vtor_query_" + q + "_row_t *out_row)");
    w.Line("vtor_query_" + s + "_row_t _r;");
    w.Line("vtor_status_t st = vtor_query_" + s + "_step_(txn, " + state + ", &_r);");
    {
        auto e = w.If("st != VTOR_OK");
        w.Line("return st;");
    }
    w.Line("(void)memset(out_row, 0, sizeof(*out_row));");
    for (size_t k = 0; k < members.size() && k < items.size(); ++k) EmitConvert(w, members[k], items[k], "_r");
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
