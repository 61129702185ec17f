#include "core/budget/BudgetCalculators.hpp"

#include <algorithm>
#include <limits>

#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryText.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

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

int64_t MaxPivotBytes(const GeneratorConfig& config) {
    return std::max<int64_t>(RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxPivotBytes, 32);
}

int64_t RawScanBytes(int64_t pivot) { return 256 * (pivot + 2 + 1 + 4 + 8 + 8 * 4 + 1 + 2 + 2) + 4096 + 3 * pivot + 128; }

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

int32_t ClampRows(int64_t rows) {
    return static_cast<int32_t>(std::clamp<int64_t>(rows, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

// ---- sort-buffer sizing ----

std::optional<RowBufferLayout> SortBufferCalculator::DescribeLayout(const QueryPlan& plan) {
    const RowBufferShape shape = ClassifyRowBuffer(plan);
    if (shape == RowBufferShape::None || !plan.SelectQuery || plan.Accesses.empty()) return std::nullopt;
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
    layout.PerRowBytes = r;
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
        layout.PerRowBytes = RowBytesOf(*j.Inner) + 8;
        layout.TableName = j.Inner->Table->Name;
        layout.RowBytes = RowBytesOf(*j.Inner);
        break;
    }
    case RowBufferShape::MultiPassSort: layout.FixedBytes = p + e + 8 * o + 81 + t; break;
    case RowBufferShape::WindowMultiPass: layout.FixedBytes = p + e + 8 * o + 81 + t + 8 * o + 9; break;
    case RowBufferShape::UnionOrdered:
        layout.FixedBytes = p + 8 * o + 155 + t;
        layout.PerRowBytes = 2 * r;
        break;
    case RowBufferShape::GroupByOrdered:
        layout.FixedBytes = p + e + 24 * g + 8 * o + 91 + l + t;
        layout.PerRowBytes = 2 * r;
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
            perRow += RowBytesOf(*a);
        }
        layout.FixedBytes = fixed;
        layout.PerRowBytes = std::max<int64_t>(perRow, 1);
        layout.RowBytes = layout.PerRowBytes;
        break;
    }
    }
    layout.PerRowBytes = std::max<int64_t>(layout.PerRowBytes, 1);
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

RuntimeMemoryFigures RuntimeMemoryFigures::Compute(const GeneratorConfig& config, const std::vector<TableDef>& tables) {
    RuntimeMemoryFigures f;
    const SuperblockLayout sb = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables);
    const BetreeLayout tree = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4);
    const int64_t l = config.LogicalBlockSize();
    const int64_t d = tree.MaxDepth;
    const int64_t pivot = std::max<int64_t>(tree.MaxPivotBytes, 32);
    const int64_t blocks = std::max<int64_t>(config.BlockCount, config.LogicalBlockCount());
    const int64_t chunks =
        std::max<int64_t>(RuntimeLayoutCalculator::ComputeBitmapChunkCount(config.LogicalBlockCount(),
                                                                           config.LogicalBlockSize()),
                          1);
    const int64_t ref = 4 * 8 + 8; // block reference: four 64-bit replica ids and a tag
    const int64_t bitmapBytes = (blocks / 32 + 1) * 4; // rounded up without overflow
    const int64_t records = l / 15 + 8; // records (and commit markers) one block can hold
    f.LogicalBlockSize = l;
    f.MaxDepth = d;
    f.CacheSlots = config.CacheSize / l;
    f.SuperblockBytes = sb.SuperblockSizeBytes;
    // Scalars, the root arrays, bitmap chunk references and marker stacks.
    f.SuperblockStruct = 96 + (ref + 8) * sb.TableCapacity + ref * (int64_t{sb.IndexCapacity} + sb.FkCapacity) +
                         8 * chunks + 8 * 8 * d;
    // Per slot: the block image, record offsets and markers seen, the key
    // order (per record a record number, 2 bytes while they fit 15 bits, and
    // a 4-byte key window), the node's common key prefix, ids and scalars,
    // the slot's two links in the cache's stamp order, and its commit mark.
    const int64_t slot =
        l + 12 * records + (records <= 32767 ? 6 : 8) * records + pivot + 8 + 8 * 4 + 128 + 16 + 8 + 8;
    // The cache itself: slots, two scratch blocks, scalars, the memo of four
    // checksum scope prefixes (24 bytes each, and its cursor), the list of
    // slots whose tree records wait for their write (64 two-byte entries and
    // a count) with the four blocks refused that wait, and what it remembers
    // of evicted tree nodes: two entries per slot, in sets of four (a sequence,
    // five block ids of four bytes while the device's ids fit them, a
    // 4-byte sequence step, three 2-byte counters, a record number and an
    // offset, four bytes), and its 2-byte clock.
    const int64_t idBytes = blocks <= 0xFFFFFFFFLL ? 4 : 8;
    const int64_t evicted = (8 + 5 * idBytes + 4 + 6 + (records <= 32767 ? 2 : 4) + (l <= 0xFFFF ? 2 : 4) + 4 + 7) / 8 * 8;
    const int64_t evictedSets = (2 * std::max<int64_t>(f.CacheSlots, 0) + 3) / 4;
    f.CacheStruct = std::max<int64_t>(f.CacheSlots, 0) * slot + 2 * l + 8 * 16 + 256 + 4 * 24 + 8 +
                    64 * 2 + 4 + 4 * 8 + evictedSets * 4 * evicted + 8;
    const int64_t rawIter = budget::RawScanBytes(pivot);
    f.HandleOther = 7 * bitmapBytes + (chunks + 31) / 32 * 4                 // block and chunk bitmaps
                    + int64_t{std::max(config.TouchedBlocksCapacity, 0)} * (ref + 3) + 12 // touched blocks
                    + 8 * 8 * d                                              // pending marker stacks
                    + d * (ref + 8 + 1 + pivot)                              // repair walk path
                    + 4 * (int64_t{sb.IndexCapacity} + sb.FkCapacity) + 2 * pivot // repair queues
                    + (l / 16 + 1) * (12 + pivot)                            // leaf compaction entries
                    + 8                                                      // overflow visits
                    + (d + 1) * ((records + 63) / 64) * 8                    // live pivots per walk level
                    + 4 * (pivot + 4) + 8 * 8                                // repair delete and corrupt rings
                    + l                                                      // write scratch
                    + rawIter + rawIter + pivot + 8                          // rebuild and cascade scans
                    + 1024;                                                  // callbacks, locks, counters
    f.TxnSlots = 8 * d + 16;
    f.PendingSlots = 4 * f.TxnSlots + 16;
    f.RetiredBytes = 24 * (f.TxnSlots + f.PendingSlots);
    f.SortBufferBytes = 4 * (l / 13) + 8;
    f.WorkBufferBytes = l * (d + 2) + f.SortBufferBytes;
    f.CommittedBytes = 2 * f.SuperblockStruct;
    f.RuntimeBytes = 3 * f.SuperblockStruct + f.CacheStruct + f.HandleOther + 56;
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
    // A join keeps both tables' current rows; a FULL join's second pass
    // holds a plain scan of each table besides.
    if (plan.Accesses.size() == 2) {
        for (const auto& a : plan.Accesses) bytes += RowBytesOf(*a);
        const auto& joins = plan.SelectQuery->Joins;
        if (joins.size() == 1 && joins.front().Type == JoinType::Full) bytes += 2 * budget::RawScanBytes(pivot) + 8;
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
