#include "core/budget/BudgetCalculators.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/emit/Utf8.hpp"
#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryText.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

namespace {

// Lays out a C structure the way the C compilers the runtime targets do:
// each field at the next multiple of its alignment, the whole rounded up to
// the largest alignment. Pointers count 8 bytes (a 32-bit target needs less).
class CStructLayout {
public:
    CStructLayout& Field(int64_t size, int64_t align) { return Array(1, size, align); }
    CStructLayout& Array(int64_t count, int64_t elementSize, int64_t align) {
        size_ = (size_ + align - 1) / align * align + count * elementSize;
        align_ = std::max(align_, align);
        return *this;
    }
    int64_t Size() const { return (size_ + align_ - 1) / align_ * align_; }

private:
    int64_t size_ = 0;
    int64_t align_ = 1;
};

// vtor_block_ref_t: four 64-bit replica ids and a tag.
constexpr int64_t kBlockRefBytes = 4 * 8 + 8;

// One entry of the touched list: a tag and four replica ids in the fewest
// bytes that hold every block id (vtor_touched_ref_t).
int64_t TouchedEntryBytes(int64_t blocks) {
    const int64_t idBytes = blocks <= 0xFFFF ? 2 : (blocks <= 0xFFFFFFFFLL ? 4 : 8);
    return 8 + 4 * idBytes;
}

} // namespace

namespace budget {

int64_t ElementSize(TovelType type) {
    switch (type) {
    case TovelType::UInt8:
    case TovelType::Int8:
    case TovelType::Bool:
    case TovelType::Char: return 1;
    case TovelType::UInt16:
    case TovelType::Int16: return 2;
    case TovelType::UInt32:
    case TovelType::Int32:
    case TovelType::Float: return 4;
    default: return 8;
    }
}

int64_t ValueBytes(TovelType type, int32_t arrayLength) {
    if (type == TovelType::VarBinary) return static_cast<int64_t>(arrayLength) + 8;
    if (arrayLength > 0) return ElementSize(type) * arrayLength;
    return ElementSize(type);
}

int64_t ReportValueBytes(TovelType type, int32_t arrayLength) {
    if (type == TovelType::VarBinary) return static_cast<int64_t>(arrayLength) + 8;
    if (type == TovelType::Char && arrayLength > 0) return arrayLength;
    return ElementSize(type);
}

int64_t AccessStateBytes(const TableAccess& a) {
    if (a.Strategy == ScanStrategy::FullScan) return 48;
    if (a.Strategy == ScanStrategy::Index) {
        switch (a.Mode) {
        case IndexAccessMode::PrefixScan: return 88;
        case IndexAccessMode::RangeScan: return 160;
        case IndexAccessMode::OrderedScan: return 48;
        default: return 0;
        }
    }
    return 0;
}

int64_t LookupPendingBytes(const TableAccess& a) {
    return a.Strategy == ScanStrategy::PrimaryKeyLookup || a.UsesIndexLookup() ? 1 : 0;
}

int64_t RowStructBytes(const TableDef& table) {
    CStructLayout row;
    int64_t nullable = 0;
    for (const auto& c : table.Columns) nullable += c.NotNull ? 0 : 1;
    if (nullable > 0) row.Array((nullable + 7) / 8, 1, 1);
    for (const auto& c : table.Columns) {
        if (c.Type == TovelType::VarBinary) {
            row.Field(8, 8).Array(c.ArrayLength, 1, 1);
            continue;
        }
        const int64_t elem = TovelTypeExtensions::ByteSize(c.Type);
        row.Array(c.ArrayLength > 0 ? c.ArrayLength : 1, elem, elem);
    }
    return row.Size();
}

int64_t MaxPivotBytes(const GeneratorConfig& config) {
    return std::max<int64_t>(RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxPivotBytes, 32);
}

int64_t RawScanBytes(int64_t pivot) {
    constexpr int64_t batch = 16;      // VTOR_RAW_SCAN_BATCH_SIZE
    constexpr int64_t valueBytes = 512; // VTOR_RAW_SCAN_VALUE_BYTES
    return CStructLayout()
        .Field(8, 8)                    // _root
        .Array(pivot, 1, 1)             // _last_key
        .Field(4, 4)                    // _last_kl
        .Array(4, 1, 1)                 // _has_last, _done, _reverse, _replica_count
        .Array(2, 2, 2)                 // _root_sb_offset, _owner_id
        .Array(2, 1, 1)                 // _has_root_ref, _last_batch
        .Field(8, 8)                    // _opened_sb
        .Field(8, 8)                    // _opened_commit_seq
        .Array(2, kBlockRefBytes, 8)    // _root_ref, _leaf_ref
        .Array(2 * pivot, 1, 1)         // _leaf_lo, _leaf_hi
        .Array(4, 1, 1)                 // their lengths and flags
        .Array(batch * pivot, 1, 1)     // _batch_keys
        .Array(batch, 1, 1)             // _batch_kls
        .Array(2, 2, 2)                 // _batch_count, _batch_index
        .Array(pivot, 1, 1)             // _drop_threshold
        .Array(2, 1, 1)                 // _threshold_kl, _has_threshold
        .Array(batch, 1, 1)             // _batch_val_kind
        .Array(2 * batch, 2, 2)         // _batch_val_offs, _batch_val_lens
        .Field(2, 2)                    // _batch_vals_used
        .Field(1, 1)                    // _batch_from_top
        .Array(valueBytes, 1, 1)        // _batch_vals
        .Array(4, 8, 8)                 // _row_hint: _snap_seq, _root, _leaf, _leaf_tag
        .Field(2, 2)                    // _row_hint._owner_id
        .Array(6, 1, 1)                 // _row_hint._valid, _pad
        .Field(8, 8)                    // _parent_tag
        .Field(4, 4)                    // _parent_block
        .Field(2, 2)                    // _parent_count
        .Size();
}

int64_t ScanStateBytes(const TableAccess& a, int64_t pivot) {
    if (a.Strategy == ScanStrategy::FullScan) return RawScanBytes(pivot);
    if (a.Strategy != ScanStrategy::Index) return 0;
    switch (a.Mode) {
    case IndexAccessMode::PrefixScan: return RawScanBytes(pivot) + pivot + 8;       // and its prefix
    case IndexAccessMode::RangeScan: return RawScanBytes(pivot) + 2 * pivot + 16;   // and its bounds
    case IndexAccessMode::OrderedScan: return RawScanBytes(pivot) + 2 * pivot + 16; // and its position
    default: return 0;
    }
}

} // namespace budget

namespace {

using budget::AccessStateBytes;
using budget::LookupPendingBytes;
using ValueRule = int64_t (*)(TovelType, int32_t);

const QueryExpr* StripAlias(const QueryExprPtr& expr) {
    const QueryExpr* e = expr.get();
    while (e && e->Is<AliasExpr>()) e = e->As<AliasExpr>()->Expr.get();
    return e;
}

const FunctionCallExpr* ItemCall(const QueryExprPtr& item) {
    const QueryExpr* e = StripAlias(item);
    return e ? e->As<FunctionCallExpr>() : nullptr;
}

bool IsAggregateName(const std::string& n) {
    return n == "COUNT" || n == "SUM" || n == "MIN" || n == "MAX" || n == "AVG";
}

int64_t RowBytesOf(const TableAccess& a) { return std::max<int64_t>(a.Table->RowByteSize(), 0); }

// The C row struct vtor_<t>_row_t a buffer holds.
int64_t RowStructBytesOf(const TableAccess& a) { return budget::RowStructBytes(*a.Table); }

// A column as the planner resolved it: a qualifier names an access by its
// reference name (its alias, else its table name; the table name of an
// aliased access is no qualifier); a bare name is the first such column in
// access order.
const ColumnDef* ResolveColumn(const QueryPlan& plan, const ColumnRefExpr& ref) {
    auto findIn = [&](const TableDef& t) -> const ColumnDef* {
        for (const auto& c : t.Columns) {
            if (querytext::EqualsIgnoreCase(c.Name, ref.Column)) return &c;
        }
        return nullptr;
    };
    for (const auto& a : plan.Accesses) {
        if (ref.Table && !querytext::EqualsIgnoreCase(a->ReferenceName(), *ref.Table)) continue;
        if (const ColumnDef* c = findIn(*a->Table)) return c;
        if (ref.Table) return nullptr;
    }
    return nullptr;
}

int64_t ColumnValueBytes(const QueryPlan& plan, const QueryExpr* e, ValueRule rule) {
    auto ref = e ? e->As<ColumnRefExpr>() : nullptr;
    if (!ref) return -1;
    const ColumnDef* c = ResolveColumn(plan, *ref);
    return c ? rule(c->Type, c->ArrayLength) : 8;
}

// Aggregates computed for HAVING or ORDER BY that the select list does not
// show: the aggregate row keeps them too.
std::vector<const FunctionCallExpr*> HiddenAggregates(const QueryPlan& plan, const ParsedSelectQuery& s) {
    std::vector<const FunctionCallExpr*> out;
    if (!plan.Root) return out;
    for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
        const std::vector<QueryExprPtr>* computed = nullptr;
        if (auto a = n->As<AggregatePlanNode>()) computed = &a->Aggregates;
        if (auto h = n->As<HashAggregatePlanNode>()) computed = &h->Aggregates;
        if (!computed) continue;
        for (const auto& e : *computed) {
            auto f = e->As<FunctionCallExpr>();
            if (!f) continue;
            const std::string text = e->ToString();
            bool shown = std::any_of(s.SelectList.begin(), s.SelectList.end(), [&](const QueryExprPtr& item) {
                const QueryExpr* x = StripAlias(item);
                return x && x->ToString() == text;
            });
            if (!shown) out.push_back(f);
        }
        break;
    }
    return out;
}

int64_t AggregateCallBytes(const QueryPlan& plan, const FunctionCallExpr* f, ValueRule rule) {
    if ((f->Name == "SUM" || f->Name == "MIN" || f->Name == "MAX") && !f->Args.empty()) {
        int64_t arg = ColumnValueBytes(plan, f->Args.front().get(), rule);
        if (arg >= 0) return arg;
    }
    return 8;
}

int64_t AggregateCallExtras(const FunctionCallExpr* f) {
    if (f->Name == "AVG") return 16;
    if (f->Name == "MIN" || f->Name == "MAX") return 1;
    return 0;
}

// K: the bytes one aggregate row keeps per select item, and per aggregate
// that only HAVING or ORDER BY reads.
int64_t AggregateRowBytes(const QueryPlan& plan, const ParsedSelectQuery& s, ValueRule rule) {
    int64_t k = 0;
    for (const auto& item : s.SelectList) {
        const QueryExpr* e = StripAlias(item);
        int64_t bytes = ColumnValueBytes(plan, e, rule);
        if (bytes < 0) {
            auto f = e ? e->As<FunctionCallExpr>() : nullptr;
            bytes = f ? AggregateCallBytes(plan, f, rule) : 8;
        }
        k += bytes;
    }
    for (const FunctionCallExpr* f : HiddenAggregates(plan, s)) k += AggregateCallBytes(plan, f, rule);
    return std::max<int64_t>(k, 1);
}

// X: AVG keeps a sum and a count, MIN and MAX a seen flag.
int64_t AggregateExtras(const QueryPlan& plan, const ParsedSelectQuery& s) {
    int64_t x = 0;
    for (const auto& item : s.SelectList) {
        if (auto f = ItemCall(item)) x += AggregateCallExtras(f);
    }
    for (const FunctionCallExpr* f : HiddenAggregates(plan, s)) x += AggregateCallExtras(f);
    return x;
}

// At most the text or byte-string bytes an expression's value holds: its
// CHAR, VARBINARY and string operands together (a number holds none).
int64_t TextBound(const QueryPlan& plan, const QueryExpr* e) {
    if (!e) return 0;
    if (auto ref = e->As<ColumnRefExpr>()) {
        const ColumnDef* c = ResolveColumn(plan, *ref);
        return c && (c->Type == TovelType::Char || c->Type == TovelType::VarBinary) ? c->ArrayLength : 0;
    }
    if (auto p = e->As<QueryParamExpr>()) return p->ArrayLength;
    if (auto l = e->As<LiteralExpr>()) return static_cast<int64_t>(l->Text.size());
    if (auto b = e->As<BinaryExpr>()) return TextBound(plan, b->Left.get()) + TextBound(plan, b->Right.get());
    if (auto u = e->As<UnaryExpr>()) return TextBound(plan, u->Operand.get());
    if (auto a = e->As<AliasExpr>()) return TextBound(plan, a->Expr.get());
    int64_t sum = 0;
    if (auto f = e->As<FunctionCallExpr>())
        for (const auto& arg : f->Args) sum += TextBound(plan, arg.get());
    return sum;
}

void AddColumnMember(CStructLayout& row, const ColumnDef& c) {
    if (c.Type == TovelType::VarBinary) {
        row.Field(8, 8).Array(c.ArrayLength, 1, 1);
    } else {
        const int64_t elem = TovelTypeExtensions::ByteSize(c.Type);
        row.Array(c.ArrayLength > 0 ? c.ArrayLength : 1, elem, elem);
    }
    if (!c.NotNull) row.Field(1, 1);
}

// One entry of a UNION sorted by its result values: the C result row (a
// column member as its type, an expression as at most a 64-bit number and
// its text, each with a NULL flag), and for UNION ALL the SELECT number and
// scan ordinal in front of it.
int64_t ValueUnionEntryBytes(const QueryPlan& plan) {
    const ParsedSelectQuery& s = *plan.SelectQuery;
    CStructLayout row;
    for (const auto& item : s.SelectList) {
        const QueryExpr* e = StripAlias(item);
        if (!e || e->Is<StarExpr>()) {
            for (const auto& c : plan.Accesses.front()->Table->Columns) AddColumnMember(row, c);
            continue;
        }
        auto ref = e->As<ColumnRefExpr>();
        if (const ColumnDef* c = ref ? ResolveColumn(plan, *ref) : nullptr) {
            AddColumnMember(row, *c);
            continue;
        }
        row.Field(8, 8).Array(TextBound(plan, e), 1, 1).Field(1, 1);
    }
    const int64_t bytes = row.Size();
    return s.UnionDeduplicates ? bytes : (bytes + 7) / 8 * 8 + 16;
}

int64_t ParamBytes(const QueryPlan& plan, ValueRule rule) {
    int64_t p = 0;
    for (const auto& q : plan.Params) p += rule(q.Type, q.ArrayLength);
    return p;
}

struct Sides {
    const TableAccess* Outer;
    const TableAccess* Inner;
};

// Outer and inner accesses from the join plan; accesses 0 and 1 without one.
Sides JoinSides(const QueryPlan& plan) {
    const auto& acc = plan.Accesses;
    auto at = [&](int32_t i) -> const TableAccess* {
        if (i >= 0 && static_cast<size_t>(i) < acc.size()) return acc[static_cast<size_t>(i)].get();
        return acc.front().get();
    };
    if (plan.JoinPlan) return {at(plan.JoinPlan->OuterAccessIndex), at(plan.JoinPlan->InnerAccessIndex)};
    return {at(0), at(1)};
}

std::vector<const TableAccess*> TreeAccesses(const QueryPlan& plan) {
    std::vector<const TableAccess*> out;
    if (plan.Root) {
        for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
            if (auto a = n->As<TableAccessPlanNode>()) out.push_back(a->Access.get());
        }
    }
    if (out.empty()) {
        for (const auto& a : plan.Accesses) out.push_back(a.get());
    }
    return out;
}

// Aggregate calls anywhere in an expression, each text once (the strategy
// keeps one of each).
void CollectAggregateCalls(const QueryExprPtr& e, std::vector<const FunctionCallExpr*>& calls) {
    if (!e) return;
    if (auto a = e->As<AliasExpr>()) return CollectAggregateCalls(a->Expr, calls);
    if (auto b = e->As<BinaryExpr>()) {
        CollectAggregateCalls(b->Left, calls);
        return CollectAggregateCalls(b->Right, calls);
    }
    if (auto u = e->As<UnaryExpr>()) return CollectAggregateCalls(u->Operand, calls);
    auto call = e->As<FunctionCallExpr>();
    if (!call) return;
    if (!IsAggregateName(call->Name)) {
        for (const auto& arg : call->Args) CollectAggregateCalls(arg, calls);
        return;
    }
    for (const auto* c : calls)
        if (Utf8::EqualsIgnoreCase(c->ToString(), call->ToString())) return;
    calls.push_back(call);
}

// The aggregate strategy over one table: group slots (the group's first row
// and each aggregate's members, a MIN or MAX holding a column value), the
// boundary row, and for an ORDER BY over groups a second buffer of slots.
// Counted generously: the C row struct as at most half again the row bytes.
struct AggregateSlots {
    int64_t FixedBytes = 0;
    int64_t PerSlotBytes = 0; // both buffers' share of one SORT_BUFFER row
    bool Grouped = false;
};

std::optional<AggregateSlots> SelectAggregateLayout(const QueryPlan& plan, const ParsedSelectQuery& s) {
    std::vector<const FunctionCallExpr*> found;
    for (const auto& e : s.SelectList) CollectAggregateCalls(e, found);
    CollectAggregateCalls(s.Having, found);
    for (const auto& o : s.OrderBy) CollectAggregateCalls(o.Expr, found);
    const int64_t calls = static_cast<int64_t>(found.size());
    int64_t extremes = 0;
    for (const auto* c : found) extremes += c->Name == "MIN" || c->Name == "MAX" ? 1 : 0;
    const bool grouped = !s.GroupBy.empty();
    if (!grouped && calls == 0) return std::nullopt;
    if (calls == 0 && !s.Having && !s.OrderBy.empty()) return std::nullopt; // the sorted GROUP BY's
    const int64_t row = RowBytesOf(*plan.Accesses.front()) * 3 / 2 + 16;
    const int64_t slot = (grouped ? row : 0) + 32 * calls + row * extremes + 16;
    const bool sorted = grouped && !s.OrderBy.empty();
    AggregateSlots a;
    a.Grouped = grouped;
    a.FixedBytes = row + 64 + (sorted ? slot + 16 : 0);
    a.PerSlotBytes = sorted ? 2 * slot : slot;
    return a;
}

// The grouped SELECTs of a UNION ALL run one at a time, each in an iterator
// of its own (its slots, its scan's stand-in, a copy of the parameters).
std::optional<AggregateSlots> UnionAggregateLayout(const QueryPlan& plan) {
    const ParsedSelectQuery& root = *plan.SelectQuery;
    ParsedSelectQuery first = root;
    first.Unions.clear();
    std::vector<const ParsedSelectQuery*> selects{&first};
    for (const auto& b : root.Unions) selects.push_back(b.get());
    std::optional<AggregateSlots> all;
    for (const ParsedSelectQuery* s : selects) {
        auto a = SelectAggregateLayout(plan, *s);
        if (!a) continue;
        if (!all) all = AggregateSlots{};
        const int64_t own = a->FixedBytes + ParamBytes(plan, budget::ValueBytes) + AccessStateBytes(*plan.Accesses.front()) + 96;
        all->FixedBytes = std::max(all->FixedBytes, own);
        all->PerSlotBytes = std::max(all->PerSlotBytes, a->PerSlotBytes);
        all->Grouped = all->Grouped || a->Grouped;
    }
    return all;
}

std::optional<AggregateSlots> AggregateStrategyLayout(const QueryPlan& plan) {
    const ParsedSelectQuery& s = *plan.SelectQuery;
    if (plan.Accesses.size() != 1 || !s.Joins.empty()) return std::nullopt;
    if (!s.Unions.empty()) return s.UnionDeduplicates || !s.OrderBy.empty() ? std::nullopt : UnionAggregateLayout(plan);
    return SelectAggregateLayout(plan, s);
}

std::optional<int64_t> AggregateStrategyBytes(const QueryPlan& plan) {
    auto a = AggregateStrategyLayout(plan);
    if (!a) return std::nullopt;
    return a->FixedBytes + a->PerSlotBytes * (a->Grouped ? std::max<int64_t>(plan.SortBufferRows, 1) : 1);
}

// Aggregates over a join: group slots whose key row holds both joined rows,
// the boundary key row, a second buffer for an ORDER BY over groups, and the
// join's state, each of its members counted at up to 8 bytes of padding.
// None for any other plan.
std::optional<AggregateSlots> JoinAggregateLayout(const QueryPlan& plan) {
    if (!plan.SelectQuery || plan.Accesses.size() != 2) return std::nullopt;
    const ParsedSelectQuery& s = *plan.SelectQuery;
    if (s.Joins.size() != 1 || !s.Unions.empty()) return std::nullopt;
    std::vector<const FunctionCallExpr*> found;
    for (const auto& e : s.SelectList) CollectAggregateCalls(e, found);
    CollectAggregateCalls(s.Having, found);
    for (const auto& o : s.OrderBy) CollectAggregateCalls(o.Expr, found);
    const bool grouped = !s.GroupBy.empty();
    if (!grouped && found.empty()) return std::nullopt;
    int64_t rows = 0, widest = 0;
    for (const auto& a : plan.Accesses) {
        rows += RowStructBytesOf(*a);
        widest = std::max(widest, RowStructBytesOf(*a));
    }
    // A COUNT is 8 bytes, a SUM or AVG 16, a MIN or MAX at most a row's
    // widest value and its flag; each in whole 8-byte units.
    int64_t calls = 0;
    for (const auto* c : found) calls += c->Name == "COUNT" ? 8 : c->Name == "MIN" || c->Name == "MAX" ? widest + 16 : 16;
    const int64_t key = rows + 16;
    const int64_t slot = (grouped ? key : 0) + calls + 8;
    const bool sorted = grouped && !s.OrderBy.empty();
    // The shape formula of a plain aggregate leaves out the accesses' state.
    int64_t access = 0;
    for (const auto& a : plan.Accesses) access += AccessStateBytes(*a) + LookupPendingBytes(*a);
    AggregateSlots a;
    a.Grouped = grouped;
    a.FixedBytes = key + 64 + (sorted ? slot + 16 : 0) + 8 * 24 + (grouped ? 0 : access);
    a.PerSlotBytes = sorted ? 2 * slot : slot;
    return a;
}

int64_t JoinAggregateBytes(const QueryPlan& plan) {
    auto a = JoinAggregateLayout(plan);
    if (!a) return 0;
    return a->FixedBytes + a->PerSlotBytes * (a->Grouped ? std::max<int64_t>(plan.SortBufferRows, 1) : 1);
}

int32_t ClampRows(int64_t rows) {
    return static_cast<int32_t>(std::clamp<int64_t>(rows, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

// ---- sort-buffer sizing ----

std::optional<RowBufferLayout> SortBufferCalculator::DescribeLayout(const QueryPlan& plan) {
    if (!plan.SelectQuery || plan.Accesses.empty()) return std::nullopt;
    RowBufferShape shape = ClassifyRowBuffer(plan);
    // A UNION ALL whose later SELECTs group keeps their groups.
    if (auto a = AggregateStrategyLayout(plan); shape == RowBufferShape::None && a && a->Grouped)
        shape = RowBufferShape::GroupedAggregate;
    if (shape == RowBufferShape::None) return std::nullopt;
    const ParsedSelectQuery& s = *plan.SelectQuery;
    const TableAccess& first = *plan.Accesses.front();
    const int64_t p = ParamBytes(plan, budget::ValueBytes);
    const int64_t r = RowBytesOf(first);
    const int64_t e = AccessStateBytes(first);
    const int64_t l = LookupPendingBytes(first);
    const int64_t g = static_cast<int64_t>(s.GroupBy.size());
    const int64_t o = static_cast<int64_t>(s.OrderBy.size());
    const int64_t t = s.Limit ? 4 : 0;

    RowBufferLayout layout;
    layout.Shape = shape;
    layout.TableName = first.Table->Name;
    layout.RowBytes = r;
    const int64_t rs = RowStructBytesOf(first); // a buffered row is its C struct
    layout.PerRowBytes = rs;
    switch (shape) {
    case RowBufferShape::None: return std::nullopt;
    case RowBufferShape::TopK:
        layout.FixedBytes = p + 72;
        layout.KnownLimit = QueryPlanner::TryParseLimit(s.Limit);
        break;
    case RowBufferShape::HashJoin: {
        Sides j = JoinSides(plan);
        layout.FixedBytes = p + AccessStateBytes(*j.Outer) + AccessStateBytes(*j.Inner) + RowBytesOf(*j.Outer) + 83 +
                            LookupPendingBytes(*j.Outer) + LookupPendingBytes(*j.Inner);
        layout.PerRowBytes = RowStructBytesOf(*j.Inner) + 8;
        layout.TableName = j.Inner->Table->Name;
        layout.RowBytes = RowBytesOf(*j.Inner);
        break;
    }
    case RowBufferShape::MultiPassSort: layout.FixedBytes = p + e + 8 * o + 81 + t; break;
    case RowBufferShape::WindowMultiPass: layout.FixedBytes = p + e + 8 * o + 81 + t + 8 * o + 9; break;
    case RowBufferShape::UnionOrdered:
        layout.FixedBytes = p + 8 * o + 155 + t;
        layout.PerRowBytes = 2 * rs;
        break;
    case RowBufferShape::GroupByOrdered:
        layout.FixedBytes = p + e + 24 * g + 8 * o + 91 + l + t;
        layout.PerRowBytes = 2 * rs;
        break;
    case RowBufferShape::UnionMultiPass: layout.FixedBytes = p + 138 + t; break;
    case RowBufferShape::GroupByMultiPass: layout.FixedBytes = p + e + 8 * g + 81 + l; break;
    case RowBufferShape::JoinGroupedAggregate: {
        Sides j = JoinSides(plan);
        const int64_t k = AggregateRowBytes(plan, s, budget::ValueBytes);
        layout.FixedBytes = p + AccessStateBytes(*j.Outer) + AccessStateBytes(*j.Inner) + RowBytesOf(*j.Outer) +
                            8 * g + k + 83 + LookupPendingBytes(*j.Outer) + LookupPendingBytes(*j.Inner) +
                            AggregateExtras(plan, s);
        layout.PerRowBytes = RowBytesOf(*j.Outer);
        layout.TableName = j.Outer->Table->Name;
        layout.RowBytes = RowBytesOf(*j.Outer);
        break;
    }
    case RowBufferShape::SortedGroupedAggregate: {
        const int64_t k = AggregateRowBytes(plan, s, budget::ValueBytes);
        layout.FixedBytes = p + e + 16 * g + 8 * o + k + 91 + l + AggregateExtras(plan, s) + t;
        layout.PerRowBytes = k + r;
        break;
    }
    case RowBufferShape::GroupedAggregate:
        layout.FixedBytes = p + e + 8 * g + AggregateRowBytes(plan, s, budget::ValueBytes) + 83 + l +
                            AggregateExtras(plan, s);
        break;
    case RowBufferShape::Materialized: {
        // A buffering operator without a layout of its own (DISTINCT, a sort
        // over a join, UNION ALL that cannot append): the buffer holds whole
        // rows of every table the query reads, beside one current row and
        // the scan state of each.
        int64_t fixed = p + 8 * o + 81 + t;
        int64_t perRow = 0;
        for (const TableAccess* a : TreeAccesses(plan)) {
            fixed += AccessStateBytes(*a) + LookupPendingBytes(*a) + RowBytesOf(*a);
            perRow += RowStructBytesOf(*a);
        }
        layout.FixedBytes = fixed;
        layout.PerRowBytes = std::max<int64_t>(perRow, 1);
        layout.RowBytes = layout.PerRowBytes;
        break;
    }
    }
    if (shape == RowBufferShape::UnionOrdered || shape == RowBufferShape::UnionMultiPass) {
        // Or sorted by the result values: S entries and the boundary entry,
        // the counters, the limit and the iterator's alignment slack.
        const int64_t entry = ValueUnionEntryBytes(plan);
        layout.PerRowBytes = std::max(layout.PerRowBytes, entry);
        layout.FixedBytes = std::max(layout.FixedBytes, p + entry + 102);
    }
    layout.PerRowBytes = std::max<int64_t>(layout.PerRowBytes, 1);
    // The aggregate strategy keeps groups, not rows, in its buffer; over a
    // join a group's slot holds a row of each side.
    if (auto a = AggregateStrategyLayout(plan); a && a->Grouped) {
        layout.FixedBytes = p + e + l + t + a->FixedBytes;
        layout.PerRowBytes = a->PerSlotBytes;
    } else if (auto ja = JoinAggregateLayout(plan); ja && ja->Grouped) {
        int64_t access = 0;
        for (const auto& acc : plan.Accesses) access += AccessStateBytes(*acc) + LookupPendingBytes(*acc);
        layout.FixedBytes = p + access + t + ja->FixedBytes;
        layout.PerRowBytes = ja->PerSlotBytes;
    }
    return layout;
}

std::optional<std::string> SortBufferCalculator::CheckAndAssign(const std::string& queryName, int32_t maxStack,
                                                                int64_t rows, int64_t perRowBytes,
                                                                const std::string& tableName, int64_t rowBytes,
                                                                int32_t& assigned) {
    if (rows >= 2) {
        assigned = ClampRows(rows);
        return std::nullopt;
    }
    assigned = 2;
    const int64_t suggested = static_cast<int64_t>(maxStack) + (2 - rows) * perRowBytes;
    return "Query '" + queryName + "' cannot run within the current --max-stack of " + std::to_string(maxStack) +
           " bytes: table '" + tableName + "' has " + std::to_string(rowBytes) + "-byte rows, which is too wide. " +
           "Either increase --max-stack to at least " + std::to_string(suggested) + ", or reduce the row size of '" +
           tableName + "'.";
}

std::optional<std::string> SortBufferCalculator::TryComputeSortBuffer(const QueryPlan& plan, int32_t maxStack,
                                                                      int32_t& rows) {
    rows = 256;
    const std::optional<RowBufferLayout> layout = DescribeLayout(plan);
    if (!layout) return std::nullopt;
    const int64_t s = maxStack;
    if (layout->Shape == RowBufferShape::TopK && layout->KnownLimit) {
        const int64_t n = *layout->KnownLimit;
        if (n * layout->PerRowBytes + layout->FixedBytes <= s) {
            rows = static_cast<int32_t>(n);
            return std::nullopt;
        }
        rows = 2;
        return "Query '" + plan.QueryName + "': LIMIT " + std::to_string(n) + " \u00D7 " +
               std::to_string(layout->PerRowBytes) + " bytes/row exceeds --max-stack " + std::to_string(s) +
               " (overhead " + std::to_string(layout->FixedBytes) + " bytes). Reduce LIMIT or increase --max-stack.";
    }
    // Every other buffer, top-K without a literal limit included, takes as
    // many rows as fit and must hold at least two.
    // Rounded down, also below zero: a truncated -0.4 would read as 0 rows and
    // suggest a budget that still cannot hold two.
    const int64_t room = s - layout->FixedBytes;
    const int64_t fit = room / layout->PerRowBytes - (room % layout->PerRowBytes < 0 ? 1 : 0);
    return CheckAndAssign(plan.QueryName, maxStack, fit, layout->PerRowBytes, layout->TableName, layout->RowBytes,
                          rows);
}

std::vector<std::string> SortBufferCalculator::ComputeAllSortBuffers(std::vector<QueryPlan>& plans,
                                                                     int32_t maxStack) {
    std::vector<std::string> errors;
    for (auto& plan : plans) {
        int32_t rows = 256;
        if (auto error = TryComputeSortBuffer(plan, maxStack, rows)) errors.push_back(std::move(*error));
        plan.SortBufferRows = rows;
    }
    return errors;
}

// ---- stack budget ----

int64_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                                          const std::vector<TableDef>& tables) {
    const int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxDepth;
    const int64_t superblock = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables).SuperblockSizeBytes;
    return depth * 512 + 2 * superblock + 23552;
}

std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig& config,
                                                           const std::vector<TableDef>& tables) {
    const int64_t bound = ComputeMaxPublicFunctionStack(config, tables);
    if (bound <= config.MaxStack) return std::nullopt;
    return "The generated engine's deepest public call chain needs at least " + std::to_string((bound + 1023) / 1024) +
           " KiB of stack, but the --max-stack budget is only " + std::to_string(config.MaxStack) +
           " bytes. Increase --max-stack (the default is 64 KiB), " +
           "or reduce --block-size or the number of replicas to shrink the call chain.";
}

// ---- static RAM ----

namespace {


int64_t SuperblockStructBytes(const SuperblockLayout& sb, int64_t chunks, int64_t depth) {
    const int64_t id = sb.IdLayout.Bytes;
    return CStructLayout()
        .Field(8, 8)                                       // commit_seq
        .Field(8, 8)                                       // seq_floor
        .Field(id, id)                                     // alloc_cursor
        .Field(4, 4)                                       // table_count
        .Array(sb.TableCapacity, kBlockRefBytes, 8)        // table_roots
        .Array(sb.TableCapacity, 8, 8)                     // table_next_id
        .Array(sb.IndexCapacity, kBlockRefBytes, 8)        // index_roots
        .Array(sb.FkCapacity, kBlockRefBytes, 8)           // fk_roots
        .Field(4, 4)                                       // schema_version
        .Field(4, 4)                                       // schema_checksum
        .Field(8, 8)                                       // bad_block_chain_head
        .Field(8, 8)                                       // database_id
        .Array(chunks, id, id)                             // bitmap_chunk_refs
        .Array(8 * depth, id, id)                          // marker_stacks
        .Field(1, 1)                                       // marker_stacks_count
        .Field(4, 4)                                       // crc
        .Size();
}

// The bad-block chain's two pages (VTOR_BB_PAGES_BYTES): a program page each,
// 64 bytes where the medium has none, at most one block in all.
int64_t BadBlockPagesBytes(int64_t programPage, int64_t l) {
    const int64_t page = programPage > 0 ? programPage : 64;
    return std::min<int64_t>(2 * page, l);
}

// Internal levels one route memo keeps (VTOR_BETREE_MEMO_DEPTH at most).
constexpr int64_t kTreeMemoDepth = 8;

// vtor_betree_memo_t: a tree route with its separators and key range.
int64_t TreeMemoBytes(int64_t depth, int64_t pivot) {
    return CStructLayout()
        .Field(8, 8)                           // seq
        .Array(2, kBlockRefBytes, 8)           // root, leaf
        .Array(depth, kBlockRefBytes, 8)       // parents
        .Array(depth, 4, 4)                    // parent_counts
        .Array(depth * pivot, 1, 1)            // sep_key
        .Array(depth, 1, 1)                    // sep_klen
        .Array(2 * pivot, 1, 1)                // lo_key, hi_key
        .Array(6, 1, 1)                        // key lengths, flags, state, replica_count
        .Field(2, 2)                           // owner_id
        .Array(2, 4, 4)                        // depth, used
        .Size();
}

// vtor_betree_emptied_t: a leaf's id, record count, owner, root slot, three
// bytes and a key.
int64_t EmptiedLeafBytes(int64_t pivot) {
    return CStructLayout().Field(8, 8).Field(4, 4).Array(2, 2, 2).Array(3 + pivot, 1, 1).Size();
}

// vtor_repair_pending_delete_t: a table id, a key and the leaf it was in.
int64_t PendingDeleteBytes(int64_t pivot) {
    return CStructLayout().Field(2, 2).Field(1, 1).Array(pivot, 1, 1).Field(8, 8).Size();
}

// The block cache (vtor_rcache_t), rounded up. Per slot: the block image,
// record offsets, the key order (per record a record number, 2 bytes while
// they fit 15 bits, shared with the markers' record numbers, and per key a
// 4-byte key window), the
// node's common key prefix, ids and scalars, the slot's two links in the
// cache's stamp order, and its commit mark. Beside the slots: one scratch
// block, scalars, the memo of four checksum scope prefixes (24 bytes each,
// and its cursor), the list of slots whose tree records wait for their write
// (64 two-byte entries and a count) with the four blocks refused that wait,
// and what it remembers of evicted tree nodes: two entries per slot, in sets
// of four (a sequence, five block ids of four bytes while the device's ids
// fit them, a 4-byte sequence step, three 2-byte counters, a record number
// and an offset, four bytes), and its 2-byte clock. A compact build's slots
// keep no key order and no offset per record: marks of record offsets (one
// per 16 records, one per program page, each a record number and an offset,
// their count, and the last record noted and where the next would start) and
// one bit per record for the commit markers.
int64_t CacheStructBytes(int64_t l, int64_t slots, int64_t blocks, int64_t pivot, int64_t page, bool compact) {
    const int64_t records = l / 15; // a record takes at least 15 bytes
    const int64_t pos = records <= 32767 ? 2 : 4; // a record number
    const int64_t off = l <= 0xFFFF ? 2 : 4;      // an offset within the block
    const int64_t keys = l / 16; // a key record takes at least 16 bytes
    // the image; per record its offset and its key order or marker's record
    // number; per key its window
    const int64_t marks = 1 + (records - 1) / 16 + (page > 0 ? l / page : 0);
    const int64_t tables = compact ? (4 + pos + off + marks * (pos + off) + 3) / 4 * 4 + (records + 31) / 32 * 4
                                   : off * records + pos * records + 4 * keys;
    const int64_t slot = l + tables + pivot + 8 + 8 * 4 + 128 + 16 + 8 + 8;
    const int64_t idBytes = blocks <= 0xFFFFFFFFLL ? 4 : 8;
    const int64_t evicted =
        (8 + 5 * idBytes + 4 + 6 + (records <= 32767 ? 2 : 4) + (l <= 0xFFFF ? 2 : 4) + 4 + 7) / 8 * 8;
    const int64_t evictedSets = (2 * slots + 3) / 4;
    return slots * slot + l + 8 * 16 + 256 + 3 * 4 + 4 * 24 + 8 + 64 * 2 + 4 + 4 * 8 + evictedSets * 4 * evicted + 8;
}

} // namespace

RuntimeMemoryFigures RuntimeMemoryFigures::Compute(const GeneratorConfig& config, const std::vector<TableDef>& tables) {
    RuntimeMemoryFigures f;
    const SuperblockLayout sb = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables);
    const BetreeLayout tree = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4);
    const int64_t l = config.LogicalBlockSize();
    const int64_t d = tree.MaxDepth;
    const int64_t pivot = tree.MaxPivotBytes;
    const int64_t blocks = config.LogicalBlockCount();
    const int64_t chunks = RuntimeLayoutCalculator::ComputeBitmapChunkCount(blocks, config.LogicalBlockSize());
    const int64_t bitmapBytes = (blocks + 31) / 32 * 4;
    const int64_t records = l / 15; // records (and commit markers) one block can hold
    const int64_t touched = std::max(config.TouchedBlocksCapacity, 0);
    f.LogicalBlockSize = l;
    f.MaxDepth = d;
    f.CacheSlots = std::max<int64_t>(config.CacheSize / l, 1);
    f.SuperblockBytes = sb.SuperblockSizeBytes;
    f.SuperblockStruct = SuperblockStructBytes(sb, chunks, d);
    f.CacheStruct = CacheStructBytes(l, f.CacheSlots, blocks, pivot, config.ProgramPageSize, false);
    f.CompactCacheStruct = CacheStructBytes(l, f.CacheSlots, blocks, pivot, config.ProgramPageSize, true);
    // The node row (also the record row) and a scratch row, which is also
    // the key row (VTOR_BETREE_WORK_ROWS); beside them the entries of a node
    // rewrite: 10 bytes per leaf entry, 8 per pivot, rounded up to 8 bytes
    // (VTOR_LEAF_COMPACT_ENTRIES_BYTES).
    f.WorkBufferRows = 2;
    const int64_t compactEntries = (std::max((l / 16 + 1) * 10, (records + 1) * 8) + 7) / 8 * 8;
    const int64_t rawIter = budget::RawScanBytes(pivot);
    // Each member with its size in both builds where it is the same in both,
    // so that a member is named and sized in one place.
    const auto Both = [](std::string name, int64_t bytes) { return HandleMemberFigure{std::move(name), bytes, bytes}; };
    f.Members = {
        Both("superblock", f.SuperblockStruct),
        Both("sb_baseline", f.SuperblockStruct),
        Both("committed_sb", 2 * f.SuperblockStruct),
        {"rcache", f.CacheStruct, f.CompactCacheStruct}, // compact slots keep no key order or record offsets
        Both("touched_blocks", touched * TouchedEntryBytes(blocks)),
        Both("touched_blocks_replica_count", touched),
        Both("touched_blocks_owner_id", 2 * touched),
        Both("marker_stacks_pending", 8 * d * sb.IdLayout.Bytes),
        Both("in_use_bitmap", bitmapBytes),
        Both("retire_bitmap_txn", bitmapBytes),
        Both("retire_bitmap_aged", bitmapBytes),
        Both("retire_bitmap_old", bitmapBytes),
        Both("touched_ancestor_bitmap_txn", bitmapBytes),
        // A bit per group of 16 words of that bitmap (VTOR_TXN_BIT_GROUP_WORDS):
        // the groups the next begin clears; compact code clears every word.
        {"touched_ancestor_groups_", ((bitmapBytes / 4 + 15) / 16 + 31) / 32 * 4, -1},
        Both("alloc_bitmap_txn", bitmapBytes),
        Both("bad_block_bitmap", bitmapBytes),
        Both("betree_work_buf_", f.WorkBufferRows * l),
        Both("betree_compact_entries_buf_", compactEntries),
        {"betree_memo_", 4 * TreeMemoBytes(std::min<int64_t>(d, kTreeMemoDepth), pivot), -1}, // compact code keeps no route memos
        Both("betree_emptied_", 16 * EmptiedLeafBytes(pivot)),
        Both("betree_ovf_visited_", 8 * RuntimeLayoutCalculator::MaxOverflowChainLength(tables, l)),
        Both("walk_live_", (d + 1) * ((records + 63) / 64) * 8),
        Both("repair_pending_delete_queue_", 4 * PendingDeleteBytes(pivot)),
        Both("bb_pages_", BadBlockPagesBytes(config.ProgramPageSize, l)),
        // Members that share storage are one line, their names joined by " | ".
        Both("rebuild_scan_buf_ | cascade_iter_ | repair_walk_prev_pivot_key_",
             std::max({rawIter, rawIter + pivot + 8, d * pivot})),
    };
    // Callbacks, locks, counters, the repair walk's path, the chunk bitmap
    // and the corrupt-block ring, with their padding.
    f.OtherHandleBytes = d * (kBlockRefBytes + 8 + 1) + 4 * (int64_t{sb.IndexCapacity} + sb.FkCapacity) +
                         2 * pivot + (chunks + 31) / 32 * 4 + 8 * 8 + 1024;
    f.HandleBytes = f.OtherHandleBytes;
    f.CompactHandleBytes = f.OtherHandleBytes;
    for (const auto& m : f.Members) {
        f.HandleBytes += m.Bytes;
        f.CompactHandleBytes += std::max<int64_t>(m.CompactBytes, 0);
    }
    return f;
}

// ---- reporting ----

std::string QueryPlanReporting::DescribeBrief(const QueryPlan& plan) {
    return plan.Summary + "; est " + std::to_string(plan.EstimatedRows) + " row(s); worst case " + plan.Complexity;
}

namespace {

// The rows a grouped aggregate may have to keep: at least 256, the plan's
// estimate, and every table's expected (or estimated) size.
int64_t EstimateGroupedAggregateRows(const QueryPlan& plan) {
    int64_t groups = std::max<int64_t>(256, plan.EstimatedRows);
    for (const auto& a : plan.Accesses) {
        int64_t rows = a->Table->ExpectedRows > 0 ? a->Table->ExpectedRows : std::max<int64_t>(a->EstimatedRows, 256);
        groups = std::max(groups, rows);
    }
    return groups;
}

int64_t EstimateFromPlanShape(const QueryPlan& plan) {
    const ParsedSelectQuery& s = *plan.SelectQuery;
    const RowBufferFacts f = DescribeRowBuffer(plan);
    const TableAccess& first = *plan.Accesses.front();
    const int64_t b = ParamBytes(plan, budget::ReportValueBytes) + 64;
    const int64_t n = plan.SortBufferRows;
    const int64_t r = RowBytesOf(first);
    const int64_t e = AccessStateBytes(first);
    const int64_t l = LookupPendingBytes(first);
    const int64_t g = static_cast<int64_t>(s.GroupBy.size());
    const int64_t o = static_cast<int64_t>(s.OrderBy.size());
    const int64_t lim8 = s.Limit ? 8 : 0;
    const int64_t lim4 = s.Limit ? 4 : 0;
    const int64_t k = AggregateRowBytes(plan, s, budget::ReportValueBytes);
    const int64_t x = AggregateExtras(plan, s);

    int64_t aggregateItems = 0;
    bool windowItem = false;
    for (const auto& item : s.SelectList) {
        if (auto call = ItemCall(item)) {
            if (IsAggregateName(call->Name)) ++aggregateItems;
        }
        windowItem = windowItem || IsWindowFunctionItem(item);
    }
    const bool hashAggregateOnly = plan.Root && plan.Root->Contains(QueryPlanNodeKind::HashAggregate) &&
                                   f.HasAggregates && !f.GroupedAggregate;
    auto accessPart = [&]() -> int64_t {
        if (!f.Multi) return e + l;
        Sides j = JoinSides(plan);
        return AccessStateBytes(*j.Outer) + AccessStateBytes(*j.Inner) + RowBytesOf(*j.Outer) +
               LookupPendingBytes(*j.Outer) + LookupPendingBytes(*j.Inner);
    };

    if (auto bytes = AggregateStrategyBytes(plan))
        return ParamBytes(plan, budget::ValueBytes) + e + l + (s.Limit ? 4 : 0) + *bytes;
    if (g == 0 && aggregateItems > 0) return b + 64 * aggregateItems + 1;
    if (hashAggregateOnly) {
        const int64_t groups = EstimateGroupedAggregateRows(plan);
        int64_t v = b + k * groups * (o > 0 ? 2 : 1) + 8 * groups + 8;
        for (const auto& item : s.SelectList) {
            if (auto call = ItemCall(item)) {
                if (call->Name == "AVG") v += 16 * groups;
                if (call->Name == "MIN" || call->Name == "MAX") v += groups;
            }
        }
        return v + accessPart();
    }
    if (f.GroupedAggregate && f.JoinAggregate) {
        Sides j = JoinSides(plan);
        return b + RowBytesOf(*j.Outer) * (n + 1) + AccessStateBytes(*j.Outer) + AccessStateBytes(*j.Inner) +
               LookupPendingBytes(*j.Outer) + LookupPendingBytes(*j.Inner) + 8 * g + k + 19 + x;
    }
    if (f.GroupedAggregate && o > 0) return b + (r + k) * n + e + l + 16 * g + 8 * o + k + 27 + x + lim4;
    if (f.GroupedAggregate) return b + r * n + e + l + 8 * g + k + 19 + x;
    if (f.HasTopK) {
        auto limit = QueryPlanner::TryParseLimit(s.Limit);
        return b + r * (limit ? *limit : n) + 8;
    }
    if (f.HasMultiPassSort || f.WindowMultiPass)
        return b + r * n + e + 8 * o + 17 + lim4 + (f.WindowMultiPass ? 8 * o + 9 : 0);
    if (f.UnionOrdered) return b + 2 * r * n + 8 * o + 91 + lim4;
    if (f.GroupByOrdered) return b + 2 * r * n + e + l + 24 * g + 8 * o + 27 + lim4;
    if (f.UnionMultiPass) return b + r * n + 74 + lim4;
    if (!f.Multi) return b + e + l + (windowItem ? 4 : 0) + lim8;
    Sides j = JoinSides(plan);
    int64_t joinPart = 2;
    if (plan.JoinPlan && plan.JoinPlan->Strategy == JoinStrategy::MergeJoin) joinPart = RowBytesOf(*j.Inner) + 2;
    if (plan.JoinPlan && plan.JoinPlan->Strategy == JoinStrategy::HashJoin)
        joinPart = RowBytesOf(*j.Inner) * n + 8 * n + 19;
    return b + accessPart() + joinPart + lim8;
}

} // namespace

int64_t QueryPlanReporting::EstimateIteratorBytes(const QueryPlan& plan) {
    if (plan.Kind != QueryKind::Select || !plan.SelectQuery || plan.Accesses.empty()) return 0;
    int64_t estimate = EstimateFromPlanShape(plan);
    // The iterator holds the buffer the sizing laid out; where the shape
    // formula counts less (array columns, or a buffering shape it does not
    // list), the sizing's bytes are the floor so RAM is never under-stated.
    if (auto layout = SortBufferCalculator::DescribeLayout(plan)) {
        estimate = std::max(estimate, layout->FixedBytes + layout->PerRowBytes * plan.SortBufferRows);
    }
    return estimate;
}

int64_t QueryPlanReporting::ReportIteratorBytes(const QueryPlan& plan, const GeneratorConfig& config) {
    int64_t bytes = EstimateIteratorBytes(plan);
    if (bytes == 0) return 0;
    // The shape formulas count a small stand-in for each access's scan
    // state; the real one holds a raw scan's batch. Counting it for every
    // access over-states shapes that keep their scan on the stack instead,
    // which the report allows (never under-stated).
    const int64_t pivot = budget::MaxPivotBytes(config);
    for (const auto& a : plan.Accesses) {
        bytes += std::max<int64_t>(budget::ScanStateBytes(*a, pivot) - budget::AccessStateBytes(*a), 0);
    }
    // The later SELECTs of a UNION read through accesses of their own, one at
    // a time: the largest of their scans on top.
    if (plan.SelectQuery && plan.Accesses.size() == 1) {
        const TableDefPtr& table = plan.Accesses.front()->Table;
        int64_t branches = 0, grouped = 0;
        for (const auto& b : plan.SelectQuery->Unions) {
            AliasMap aliases;
            aliases.Add(b->FromAlias ? *b->FromAlias : b->FromTable, table);
            auto access = QueryPlanner::ChooseAccessPath(table, b->FromAlias, aliases, b->Where, {}, nullptr, nullptr);
            const int64_t scan = budget::ScanStateBytes(*access.Access, pivot);
            // A grouped SELECT's scan lives in its own iterator, beside the others'.
            const bool groups = !b->GroupBy.empty() || b->Having || QueryPlanner::HasAggregateExpressions(b->SelectList);
            if (groups) grouped += scan;
            else branches = std::max(branches, scan);
        }
        bytes += branches + grouped;
    }
    // A join keeps both tables' current rows; a FULL join's second pass
    // holds a plain scan of each table besides.
    if (plan.Accesses.size() == 2) {
        for (const auto& a : plan.Accesses) bytes += RowBytesOf(*a);
        const auto& joins = plan.SelectQuery->Joins;
        if (joins.size() == 1 && joins.front().Type == JoinType::Full) bytes += 2 * budget::RawScanBytes(pivot) + 8;
        bytes += JoinAggregateBytes(plan);
        // A hash join's batch holds C row structs (their members padded to
        // alignment, at most 8 bytes each) and a 4-byte hash per row beside
        // the packed row and two slots the shape formula counts.
        if (plan.JoinPlan && plan.JoinPlan->Strategy == JoinStrategy::HashJoin) {
            const TableDef& inner = *plan.Accesses.at(plan.JoinPlan->InnerAccessIndex == 0 ? 0 : 1)->Table;
            const int64_t padding = 8 * (static_cast<int64_t>(inner.Columns.size()) + 1);
            bytes += static_cast<int64_t>(std::max(plan.SortBufferRows, 1)) * (padding + 4);
        }
    }
    // The sticky status, LIMIT's count and limit in 64 bits, and the
    // iterator union's 8-byte alignment.
    bytes += 16;
    return (bytes + 7) / 8 * 8;
}

} // namespace vantorel
