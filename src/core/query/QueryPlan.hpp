#pragma once
// The plan of one named query: its parsed statement, one access path per
// table, the first join's plan and an operator tree. Built by QueryPlanner,
// read by the sizing, the caveats, the reports and the query emitters.
// Everything is immutable after planning except SortBufferRows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/query/ParsedQuery.hpp"
#include "core/query/QueryExpr.hpp"

namespace vantorel {

using TableDefPtr = std::shared_ptr<const TableDef>;

enum class ScanStrategy : int32_t { FullScan = 0, Index = 1, PrimaryKeyLookup = 2 };

enum class IndexAccessMode : int32_t { None = 0, UniqueLookup = 1, PrefixScan = 2, RangeScan = 3, OrderedScan = 4 };

enum class JoinStrategy : int32_t { NestedLoop = 1, IndexNestedLoop = 2, MergeJoin = 3, HashJoin = 4 };

const char* QueryKindName(QueryKind kind);

// One bound key column. Normally an equality: the key column equals Value.
// With IsLikePrefix the column is a char array whose stored bytes start with
// the characters of Value (a string literal); the LIKE itself stays in the
// filter. Such a binding is always the last one of its access.
struct AccessBinding {
    std::string Column;
    QueryExprPtr Value;
    bool IsLikePrefix = false;
};

struct AccessRangeBound {
    std::string Column;
    QueryExprPtr Value;
    bool Inclusive = false;
};

class TableAccess {
public:
    // Rows of 0 or less and null texts take the defaults below.
    TableAccess(TableDefPtr table, std::optional<std::string> alias, ScanStrategy strategy, const IndexDef* index,
                IndexAccessMode mode, std::vector<AccessBinding> bindings = {},
                std::optional<AccessRangeBound> lowerBound = std::nullopt,
                std::optional<AccessRangeBound> upperBound = std::nullopt, bool descending = false,
                int32_t estimatedRows = 0, int32_t tableRows = 0, bool preservesOrder = false,
                std::optional<std::string> complexity = std::nullopt,
                std::optional<std::string> description = std::nullopt);

    TableDefPtr Table;
    std::optional<std::string> Alias; // null: columns match the table name
    ScanStrategy Strategy;
    const IndexDef* Index; // points into *Table; null unless Strategy is Index
    IndexAccessMode Mode;
    std::vector<AccessBinding> Bindings;
    std::optional<AccessRangeBound> LowerBound;
    std::optional<AccessRangeBound> UpperBound;
    bool Descending;
    int32_t EstimatedRows;
    int32_t TableRows;
    bool PreservesOrder;
    std::string Complexity;
    std::string Description;
    // An index scan whose query reads only the columns its entries hold (key
    // columns and the primary key): the row is taken from the entry, never
    // fetched. Set by the SELECT planner only.
    bool IndexOnly = false;

    // The name the query uses for this table: its alias, else the table name.
    const std::string& ReferenceName() const { return Alias ? *Alias : Table->Name; }
    bool UsesIndexLookup() const { return Strategy == ScanStrategy::Index && Mode == IndexAccessMode::UniqueLookup; }
    bool UsesIndexProbe() const {
        return Strategy == ScanStrategy::Index &&
               (Mode == IndexAccessMode::UniqueLookup || Mode == IndexAccessMode::PrefixScan ||
                Mode == IndexAccessMode::RangeScan);
    }

    static int32_t DefaultRowEstimate(const TableDef& table);
    static std::string DefaultComplexity(ScanStrategy strategy, IndexAccessMode mode);
    static std::string BuildSummary(ScanStrategy strategy, const IndexDef* index, IndexAccessMode mode,
                                    bool preservesOrder, bool descending);
};

using TableAccessPtr = std::shared_ptr<const TableAccess>;

// How one join runs. The outer and inner sides are named both by position in
// QueryPlan::Accesses and by table and alias, so nothing needs to map rows to
// tables by position. For the second and later steps of a multi-table join
// the outer side is the joined rows so far: OuterAccessIndex 0, no outer table.
struct JoinPlan {
    std::string Complexity;
    std::string Description;
    std::optional<std::string> OuterColumn; // merge and hash joins only
    std::optional<std::string> InnerColumn; // merge and hash joins only
    JoinStrategy Strategy = JoinStrategy::NestedLoop;
    int32_t OuterAccessIndex = 0;
    int32_t InnerAccessIndex = 0;
    int32_t EstimatedRows = 0;
    TableDefPtr OuterTable;
    std::optional<std::string> OuterAlias;
    TableDefPtr InnerTable;
    std::optional<std::string> InnerAlias;
};

using JoinPlanPtr = std::shared_ptr<const JoinPlan>;

enum class QueryPlanNodeKind : int32_t {
    Access = 0,
    Join = 1,
    Filter = 2,
    Aggregate = 3,
    HashAggregate = 4,
    Distinct = 5,
    HashDistinct = 6,
    Append = 7,
    Sort = 8,
    MultiPassSort = 9,
    TopK = 10,
    Limit = 11,
    Ranking = 12,
    Projection = 13,
    Union = 14,
    Write = 15,
};

const char* QueryPlanNodeKindName(QueryPlanNodeKind kind);

class QueryPlanNode;
using QueryPlanNodePtr = std::shared_ptr<const QueryPlanNode>;

// Optional descriptive values of a node: rows of 0 or less and absent texts
// take the node's defaults.
struct NodeTexts {
    int32_t Rows = 0;
    std::optional<std::string> Complexity;
    std::optional<std::string> Description;
};

class QueryPlanNode {
public:
    virtual ~QueryPlanNode() = default;
    QueryPlanNodeKind Kind;
    std::vector<QueryPlanNodePtr> Children;
    int32_t EstimatedRows;
    std::string Complexity;
    std::string Description;

    // The node, then each child's own DescendantsAndSelf in order (pre-order).
    std::vector<const QueryPlanNode*> DescendantsAndSelf() const;
    template <typename T> const T* As() const { return dynamic_cast<const T*>(this); }
    // Whether this tree holds a node of the kind.
    bool Contains(QueryPlanNodeKind kind) const;

protected:
    QueryPlanNode(QueryPlanNodeKind kind, std::vector<QueryPlanNodePtr> children, const NodeTexts& texts);
};

class TableAccessPlanNode final : public QueryPlanNode {
public:
    explicit TableAccessPlanNode(TableAccessPtr access);
    TableAccessPtr Access;
};

class JoinPlanNode final : public QueryPlanNode {
public:
    JoinPlanNode(QueryPlanNodePtr outer, QueryPlanNodePtr inner, vantorel::JoinType joinType, QueryExprPtr condition,
                 JoinPlanPtr joinPlan, NodeTexts texts = {});
    QueryExprPtr Condition; // the ON condition of the step
    JoinPlanPtr JoinPlan;   // may be null
    vantorel::JoinType JoinType;
};

class FilterPlanNode final : public QueryPlanNode {
public:
    FilterPlanNode(QueryPlanNodePtr input, QueryExprPtr predicate, NodeTexts texts = {});
    QueryExprPtr Predicate;
};

class AggregatePlanNode final : public QueryPlanNode {
public:
    AggregatePlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> groupBy, std::vector<QueryExprPtr> selectList,
                      bool isStreaming, NodeTexts texts = {});
    std::vector<QueryExprPtr> GroupBy;
    std::vector<QueryExprPtr> SelectList;
    // Every aggregate call the query reads above this node (select list,
    // HAVING, ORDER BY), each once: what the node computes per group.
    std::vector<QueryExprPtr> Aggregates;
    bool IsStreaming;
};

class HashAggregatePlanNode final : public QueryPlanNode {
public:
    HashAggregatePlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> groupBy,
                          std::vector<QueryExprPtr> selectList, NodeTexts texts = {});
    std::vector<QueryExprPtr> GroupBy;
    std::vector<QueryExprPtr> SelectList;
    // As in AggregatePlanNode.
    std::vector<QueryExprPtr> Aggregates;
};

class DistinctPlanNode final : public QueryPlanNode {
public:
    explicit DistinctPlanNode(QueryPlanNodePtr input, NodeTexts texts = {});
};

class HashDistinctPlanNode final : public QueryPlanNode {
public:
    explicit HashDistinctPlanNode(QueryPlanNodePtr input, NodeTexts texts = {});
};

class AppendPlanNode final : public QueryPlanNode {
public:
    explicit AppendPlanNode(std::vector<QueryPlanNodePtr> branches, NodeTexts texts = {});
};

class SortPlanNode final : public QueryPlanNode {
public:
    SortPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, NodeTexts texts = {});
    std::vector<OrderByItem> OrderBy;
};

class MultiPassSortPlanNode final : public QueryPlanNode {
public:
    MultiPassSortPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, NodeTexts texts = {});
    std::vector<OrderByItem> OrderBy;
};

class TopKPlanNode final : public QueryPlanNode {
public:
    TopKPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, QueryExprPtr limit, NodeTexts texts = {});
    std::vector<OrderByItem> OrderBy;
    QueryExprPtr Limit;
};

class LimitPlanNode final : public QueryPlanNode {
public:
    LimitPlanNode(QueryPlanNodePtr input, QueryExprPtr limit, NodeTexts texts = {});
    QueryExprPtr Limit;
};

class RankingPlanNode final : public QueryPlanNode {
public:
    RankingPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, bool isStreaming, NodeTexts texts = {});
    std::vector<OrderByItem> OrderBy;
    bool IsStreaming;
};

class ProjectionPlanNode final : public QueryPlanNode {
public:
    ProjectionPlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> selectList, NodeTexts texts = {});
    std::vector<QueryExprPtr> SelectList;
};

class UnionPlanNode final : public QueryPlanNode {
public:
    UnionPlanNode(std::vector<QueryPlanNodePtr> branches, bool deduplicates, NodeTexts texts = {});
    bool Deduplicates;
};

class WritePlanNode final : public QueryPlanNode {
public:
    WritePlanNode(QueryKind writeKind, QueryPlanNodePtr input, NodeTexts texts = {});
    QueryKind WriteKind;
};

struct QueryPlan {
    QueryPlan() = default;
    // A plan that carries only the fields the reports print.
    QueryPlan(std::string queryName, std::string summary, std::string complexity, int32_t estimatedRows,
              int32_t sortBufferRows)
        : QueryName(std::move(queryName)), EstimatedRows(estimatedRows), Complexity(std::move(complexity)),
          Summary(std::move(summary)), SortBufferRows(sortBufferRows) {}
    // Rows of 0 or less and absent texts take the defaults from the root,
    // the join plan or the first access.
    QueryPlan(std::string queryName, QueryKind kind, QueryPlanNodePtr root, std::vector<TableAccessPtr> accesses,
              std::vector<QueryParam> params, JoinPlanPtr joinPlan, int32_t estimatedRows,
              std::optional<std::string> complexity, std::optional<std::string> summary,
              std::shared_ptr<const ParsedSelectQuery> selectQuery,
              std::shared_ptr<const ParsedUpsertQuery> upsertQuery,
              std::shared_ptr<const ParsedInsertQuery> insertQuery,
              std::shared_ptr<const ParsedUpdateQuery> updateQuery,
              std::shared_ptr<const ParsedDeleteQuery> deleteQuery);

    std::string QueryName;
    QueryKind Kind = QueryKind::Select;
    QueryPlanNodePtr Root;
    // Join order: the FROM table first unless INNER-join reordering starts
    // elsewhere; each access names its table and alias.
    std::vector<TableAccessPtr> Accesses;
    std::vector<QueryParam> Params;
    JoinPlanPtr JoinPlan; // the first join step; null without joins
    int32_t EstimatedRows = 0;
    std::string Complexity;
    std::string Summary;
    std::shared_ptr<const ParsedSelectQuery> SelectQuery;
    std::shared_ptr<const ParsedUpsertQuery> UpsertQuery;
    std::shared_ptr<const ParsedInsertQuery> InsertQuery;
    std::shared_ptr<const ParsedUpdateQuery> UpdateQuery;
    std::shared_ptr<const ParsedDeleteQuery> DeleteQuery;
    // Rows of the iterator's row buffer; replaced by the sort-buffer sizing.
    int32_t SortBufferRows = 256;
};

// ---- row-buffer shape ----
// One classification decides which queries keep a row buffer inside their
// iterator; the planner, the sort-buffer sizing, the estimates and the query
// emitters all call it so that every buffering shape is sized and checked.

enum class RowBufferShape : int32_t {
    None = 0,              // streams: no row buffer
    TopK = 1,              // top-k ordered limit
    HashJoin = 2,          // hash table of the inner side, in batches
    MultiPassSort = 3,     // bounded sort, repeated passes
    WindowMultiPass = 4,   // RANK/ROW_NUMBER over an order the access does not deliver
    UnionOrdered = 5,      // UNION dedup with ORDER BY, two phases
    GroupByOrdered = 6,    // GROUP BY without aggregates, with ORDER BY
    UnionMultiPass = 7,    // UNION dedup without ORDER BY
    GroupByMultiPass = 8,  // GROUP BY without aggregates or ORDER BY
    JoinGroupedAggregate = 9,    // grouped aggregate over a nested-loop join
    SortedGroupedAggregate = 10, // grouped aggregate with ORDER BY
    GroupedAggregate = 11,       // grouped aggregate
    // A buffering operator none of the shapes above covers (a sort over a
    // join, DISTINCT, UNION ALL that cannot append, ...).
    Materialized = 12,
};

const char* RowBufferShapeName(RowBufferShape shape);

// The facts the classification is made of, for callers that need them too.
struct RowBufferFacts {
    bool IsSelect = false; // Kind Select with a parsed SELECT
    bool Multi = false;    // more than one access
    int32_t GroupByCount = 0;
    int32_t OrderByCount = 0;
    bool HasUnion = false;
    bool UnionDeduplicates = false;
    bool HasTopK = false;
    bool HashJoin = false;
    bool HasMultiPassSort = false;
    bool HasAppend = false;
    bool HasWindow = false;       // a select item is, or aliases, ROW_NUMBER or RANK
    bool HasAggregates = false;   // A: grouped and some item or HAVING holds an aggregate
    bool WindowMultiPass = false;
    bool JoinAggregate = false;
    bool GroupedAggregate = false;
    bool GroupByMultiPass = false;
    bool GroupByOrdered = false;
    bool UnionMultiPass = false;
    bool UnionOrdered = false;
    bool OtherBuffering = false; // a buffering operator outside the shapes above
};

RowBufferFacts DescribeRowBuffer(const QueryPlan& plan);
RowBufferShape ClassifyRowBuffer(const QueryPlan& plan);

// Whether an expression holds a call to COUNT, SUM, MIN, MAX or AVG (also
// inside other calls' arguments and operators).
bool ContainsAggregateCall(const QueryExprPtr& expr);
// Whether a select item is, or aliases, a call to ROW_NUMBER or RANK.
bool IsWindowFunctionItem(const QueryExprPtr& expr);

} // namespace vantorel
