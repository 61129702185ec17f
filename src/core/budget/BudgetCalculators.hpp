#pragma once
// Sort-buffer sizing, stack budget and iterator estimates of the query
// compiler, called by the runner, the driver and the reports.
//
// Every query whose plan keeps a row buffer (ClassifyRowBuffer) gets a buffer
// row count that makes its iterator fit --max-stack; the estimates read the
// same fixed and per-row bytes, so a report never shows less than the
// iterator the sizing allowed. Arithmetic is 64-bit throughout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

// The iterator layout of one buffering plan: fixed bytes, bytes per buffered
// row, and the table quoted when the rows do not fit.
struct RowBufferLayout {
    RowBufferShape Shape = RowBufferShape::None;
    int64_t FixedBytes = 0;
    int64_t PerRowBytes = 1;
    std::string TableName;
    int64_t RowBytes = 0;
    // Top-K with a literal limit: the buffer holds exactly that many rows.
    std::optional<int32_t> KnownLimit;
};

class SortBufferCalculator {
public:
    // Sets SortBufferRows of every plan; returns the error texts in plan order
    // (empty when every iterator fits the stack budget).
    static std::vector<std::string> ComputeAllSortBuffers(std::vector<QueryPlan>& plans, int32_t maxStack);
    // The row count of one plan, and its error text when it does not fit.
    static std::optional<std::string> TryComputeSortBuffer(const QueryPlan& plan, int32_t maxStack, int32_t& rows);
    // rows >= 2 fits; anything less reports the budget that would fit 2 rows.
    static std::optional<std::string> CheckAndAssign(const std::string& queryName, int32_t maxStack, int64_t rows,
                                                     int64_t perRowBytes, const std::string& tableName,
                                                     int64_t rowBytes, int32_t& assigned);
    // Nothing for plans that keep no row buffer.
    static std::optional<RowBufferLayout> DescribeLayout(const QueryPlan& plan);
};

class StackUsageComputer {
public:
    // Null when MaxStack covers the closed-form bound, else the error text.
    static std::optional<std::string> CheckBudget(const GeneratorConfig& config, const std::vector<TableDef>& tables);
    static int64_t ComputeMaxPublicFunctionStack(const GeneratorConfig& config, const std::vector<TableDef>& tables);
};

class QueryPlanReporting {
public:
    static std::string DescribeBrief(const QueryPlan& plan);
    // Bytes of a SELECT's iterator with its SortBufferRows rows; 0 for writes.
    static int64_t EstimateIteratorBytes(const QueryPlan& plan);
    // The same with the scan state of each access at its size under the
    // configuration (a tree scan keeps a batch of keys and values): what the
    // memory report prints, never below sizeof of the generated iterator.
    static int64_t ReportIteratorBytes(const QueryPlan& plan, const GeneratorConfig& config);
};

// One member of the generated database handle (vtor_db_t) as the memory
// report lists it: its name in the handle, its size in a speed build and in
// a compact build (VTOR_COMPACT_CODE 1, which leaves out what only the speed
// paths keep; -1 where that build has no such member).
struct HandleMemberFigure {
    std::string Name;
    int64_t Bytes = 0;
    int64_t CompactBytes = 0;
};

// The generated runtime's static structures for the memory report: the
// handle's sizeable members by name, each at the size the compiled member
// has (structures whose layout the generator only bounds are rounded up),
// and the rest of the handle (scalars, locks, small arrays, padding) as one
// bound. Checked member by member against sizeof of compiled output.
struct RuntimeMemoryFigures {
    int64_t LogicalBlockSize = 0;
    int64_t CacheSlots = 0;
    int64_t MaxDepth = 0;
    int64_t SuperblockBytes = 0;  // packed image (the stack bound uses it)
    int64_t SuperblockStruct = 0; // in-memory vtor_superblock_t
    int64_t CacheStruct = 0;      // vtor_rcache_t
    int64_t CompactCacheStruct = 0; // vtor_rcache_t of a compact build
    int64_t WorkBufferRows = 0;   // rows of betree_work_buf_, one block each
    std::vector<HandleMemberFigure> Members;
    int64_t OtherHandleBytes = 0; // every handle field Members does not name
    int64_t HandleBytes = 0;      // sizeof(vtor_db_t): Members and the rest
    int64_t CompactHandleBytes = 0; // the same for a compact build

    static RuntimeMemoryFigures Compute(const GeneratorConfig& config, const std::vector<TableDef>& tables);
};

// Byte measures shared by the sizing and the estimates.
namespace budget {
// 1, 2, 4 or 8 bytes per element (8 for anything unknown).
int64_t ElementSize(TovelType type);
// Sizing rule: varbinary capacity + 8, arrays count every element.
int64_t ValueBytes(TovelType type, int32_t arrayLength);
// Estimate rule: varbinary capacity + 8, char arrays their length, other
// arrays a single element.
int64_t ReportValueBytes(TovelType type, int32_t arrayLength);
int64_t AccessStateBytes(const TableAccess& access);
int64_t LookupPendingBytes(const TableAccess& access);
// The C row struct vtor_<t>_row_t: its null bits, then each column at its
// alignment (a VARBINARY as its 64-bit length and its bytes), padded to the
// largest alignment; no smaller than the struct any target compiles.
int64_t RowStructBytes(const TableDef& table);
// The longest tree key under the configuration (at least 32 bytes).
int64_t MaxPivotBytes(const GeneratorConfig& config);
// A raw tree scan (vtor_raw_iter_t): per batch key its key, length, source
// and how its value is kept, and the batch's 4096 value bytes.
int64_t RawScanBytes(int64_t pivot);
// The scan state an access keeps (a table, prefix, range or index iterator
// around a raw scan); 0 for a key lookup.
int64_t ScanStateBytes(const TableAccess& access, int64_t pivot);
} // namespace budget

} // namespace vantorel
