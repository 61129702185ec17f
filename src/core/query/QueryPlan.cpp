/*
 * Fills in row estimates, complexity and descriptions for table accesses, operator nodes and whole
 * plans, and works out how a SELECT plan buffers its rows. Node constructors take optional texts;
 * WithDefaults completes them, often from the input node, and the QueryPlanNode constructor stores
 * them, so estimates flow from the leaves to the root and from there into QueryPlan. Inputs must
 * be built first, because their values are read once, in the constructor. ClassifyRowBuffer
 * reduces the facts gathered by DescribeRowBuffer to a single shape.
 */
#include "core/query/QueryPlan.hpp"

#include <algorithm>

#include "core/query/QueryText.hpp"

namespace vantorel {

using querytext::Saturate32;

// WritePlanNode uses this name as its default description, and QueryPlan falls back to it when it
// has nothing else to describe.
const char* QueryKindName(QueryKind kind) {
    switch (kind) {
    case QueryKind::Select: return "Select";
    case QueryKind::Upsert: return "Upsert";
    case QueryKind::Insert: return "Insert";
    case QueryKind::Update: return "Update";
    case QueryKind::Delete: return "Delete";
    }
    return "Select";
}

const char* QueryPlanNodeKindName(QueryPlanNodeKind kind) {
    // The position in this table is the enum's numeric value, so the order must follow
    // QueryPlanNodeKind, and the bound 15 below must grow with the list. A value outside 0 to 15
    // reads as Access.
    static const char* names[] = {"Access",       "Join",          "Filter", "Aggregate", "HashAggregate", "Distinct",
                                  "HashDistinct", "Append",        "Sort",   "MultiPassSort", "TopK",      "Limit",
                                  "Ranking",      "Projection",    "Union",  "Write"};
    auto v = static_cast<int32_t>(kind);
    return v >= 0 && v <= 15 ? names[v] : "Access";
}

// ---- TableAccess ----

TableAccess::TableAccess(TableDefPtr table, std::optional<std::string> alias, ScanStrategy strategy,
                         const IndexDef* index, IndexAccessMode mode, std::vector<AccessBinding> bindings,
                         std::optional<AccessRangeBound> lowerBound, std::optional<AccessRangeBound> upperBound,
                         bool descending, int32_t estimatedRows, int32_t tableRows, bool preservesOrder,
                         std::optional<std::string> complexity, std::optional<std::string> description)
    : Table(std::move(table)), Alias(std::move(alias)), Strategy(strategy), Index(index), Mode(mode),
      Bindings(std::move(bindings)), LowerBound(std::move(lowerBound)), UpperBound(std::move(upperBound)),
      Descending(descending), EstimatedRows(estimatedRows), TableRows(tableRows), PreservesOrder(preservesOrder) {
    // Zero or less means that no estimate was given. The member Table is read because the
    // parameter has been moved from by now; it must not be null when an estimate is missing. With
    // ExpectedRows at 5000 a missing figure becomes 5000, with 0 it becomes 256.
    if (EstimatedRows <= 0) EstimatedRows = DefaultRowEstimate(*Table);
    if (TableRows <= 0) TableRows = DefaultRowEstimate(*Table);
    // A text that was passed in wins, even an empty one; only an unset optional gets the default.
    Complexity = complexity ? *complexity : DefaultComplexity(Strategy, Mode);
    Description = description ? *description : BuildSummary(Strategy, Index, Mode, PreservesOrder, Descending);
}

int32_t TableAccess::DefaultRowEstimate(const TableDef& table) {
    return table.ExpectedRows > 0 ? table.ExpectedRows : 256;
}

// The mode matters just for index access. Prefix and range scans share the last index case: log N
// to find the start, plus K for the rows read.
std::string TableAccess::DefaultComplexity(ScanStrategy strategy, IndexAccessMode mode) {
    switch (strategy) {
    case ScanStrategy::Index:
        if (mode == IndexAccessMode::UniqueLookup) return "O(log N)";
        if (mode == IndexAccessMode::OrderedScan) return "O(N)";
        return "O(log N + K)";
    case ScanStrategy::PrimaryKeyLookup: return "O(log N)";
    case ScanStrategy::FullScan: break;
    }
    return "O(N)";
}

// An Index strategy with a null index falls through to the full-scan texts instead of
// dereferencing it. A range scan that keeps the order on an index named ix gives "index ix (range
// scan, preserves ORDER BY)".
std::string TableAccess::BuildSummary(ScanStrategy strategy, const IndexDef* index, IndexAccessMode mode,
                                      bool preservesOrder, bool descending) {
    if (strategy == ScanStrategy::PrimaryKeyLookup) return "primary-key lookup";
    if (strategy == ScanStrategy::Index && index != nullptr) {
        std::string modeText;
        switch (mode) {
        case IndexAccessMode::UniqueLookup: modeText = "unique lookup"; break;
        case IndexAccessMode::PrefixScan: modeText = "prefix scan"; break;
        case IndexAccessMode::RangeScan: modeText = "range scan"; break;
        case IndexAccessMode::OrderedScan: modeText = descending ? "ordered scan (descending)" : "ordered scan"; break;
        default: modeText = "scan"; break;
        }
        return "index " + index->Name + " (" + modeText + (preservesOrder ? ", preserves ORDER BY)" : ")");
    }
    if (preservesOrder && descending) return "full scan in descending primary-key order";
    if (preservesOrder) return "full scan in primary-key order";
    return "full scan";
}

// ---- operator tree ----

namespace {
// Null both for an empty list and for a first child that is itself null, so the caller has one
// case to test.
const QueryPlanNode* FirstChild(const std::vector<QueryPlanNodePtr>& children) {
    return children.empty() ? nullptr : children.front().get();
}

// Sum of max(branch rows, 1), at least 1, saturating.
int32_t BranchRowSum(const std::vector<QueryPlanNodePtr>& branches) {
    // The sum runs in 64 bits so that large branches do not wrap before Saturate32 narrows it.
    // Branches of 0 and 40 rows plus a null one give 1 + 40 + 1 = 42.
    int64_t sum = 0;
    for (const auto& b : branches) sum += std::max<int64_t>(b ? b->EstimatedRows : 0, 1);
    return Saturate32(std::max<int64_t>(sum, 1));
}

// Fills just the fields left open, so a caller can set one text and keep the other defaults.
NodeTexts WithDefaults(NodeTexts texts, int32_t rows, std::optional<std::string> complexity,
                       std::optional<std::string> description) {
    if (texts.Rows <= 0) texts.Rows = rows;
    if (!texts.Complexity) texts.Complexity = std::move(complexity);
    if (!texts.Description) texts.Description = std::move(description);
    return texts;
}

// A null input reports 0 rows here and no complexity from ComplexityOf. WithDefaults passes both
// on, and the QueryPlanNode constructor then settles on 1 row and O(1).
int32_t RowsOf(const QueryPlanNodePtr& node) { return node ? node->EstimatedRows : 0; }
std::optional<std::string> ComplexityOf(const QueryPlanNodePtr& node) {
    return node ? std::optional<std::string>(node->Complexity) : std::nullopt;
}
} // namespace

QueryPlanNode::QueryPlanNode(QueryPlanNodeKind kind, std::vector<QueryPlanNodePtr> children, const NodeTexts& texts)
    : Kind(kind), Children(std::move(children)) {
    const QueryPlanNode* first = FirstChild(Children);
    // A second set of fallbacks for what the derived class left open: the first child's value,
    // then a fixed one.
    EstimatedRows = texts.Rows > 0 ? texts.Rows : (first ? first->EstimatedRows : 1);
    Complexity = texts.Complexity ? *texts.Complexity : (first ? first->Complexity : std::string("O(1)"));
    Description = texts.Description ? *texts.Description : std::string(QueryPlanNodeKindName(kind));
}

std::vector<const QueryPlanNode*> QueryPlanNode::DescendantsAndSelf() const {
    std::vector<const QueryPlanNode*> out;
    // An explicit stack takes the place of recursion. Children are pushed in reverse so that they
    // come off left to right: a join over A and B yields the join, A, B. The raw pointers are
    // valid only as long as the tree is.
    std::vector<const QueryPlanNode*> stack{this};
    while (!stack.empty()) {
        const QueryPlanNode* n = stack.back();
        stack.pop_back();
        out.push_back(n);
        for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
            if (*it) stack.push_back(it->get());
        }
    }
    return out;
}

// The node itself counts, so a root of the wanted kind gives true.
bool QueryPlanNode::Contains(QueryPlanNodeKind kind) const {
    for (const QueryPlanNode* n : DescendantsAndSelf()) {
        if (n->Kind == kind) return true;
    }
    return false;
}

// The base class is initialised before the member, so access is read here before it is moved. It
// must not be null.
TableAccessPlanNode::TableAccessPlanNode(TableAccessPtr access)
    : QueryPlanNode(QueryPlanNodeKind::Access, {},
                    NodeTexts{access->EstimatedRows, access->Complexity, access->Description}),
      Access(std::move(access)) {}

namespace {
NodeTexts JoinDefaults(const QueryPlanNodePtr& outer, const QueryPlanNodePtr& inner, JoinType type,
                       const JoinPlanPtr& plan, NodeTexts texts) {
    // A join plan supplies its own figures. Without one the row guess is the larger input, so 100
    // and 2500 rows give 2500.
    int32_t rows = plan ? plan->EstimatedRows : std::max(RowsOf(outer), RowsOf(inner));
    std::string name = querytext::Lower(JoinTypeName(type)) + " join";
    return WithDefaults(std::move(texts), rows, plan ? plan->Complexity : std::string("O(N * N)"),
                        plan ? plan->Description : name);
}
} // namespace

// The enum is written as vantorel::JoinType because the member of the same name hides it inside
// the class. The base reads joinPlan before the member takes it over.
JoinPlanNode::JoinPlanNode(QueryPlanNodePtr outer, QueryPlanNodePtr inner, vantorel::JoinType joinType,
                           QueryExprPtr condition, JoinPlanPtr joinPlan, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Join, {outer, inner}, JoinDefaults(outer, inner, joinType, joinPlan, texts)),
      Condition(std::move(condition)), JoinPlan(std::move(joinPlan)), JoinType(joinType) {}

// Filtering does not lower the estimate: the input's row count is carried over as it is.
FilterPlanNode::FilterPlanNode(QueryPlanNodePtr input, QueryExprPtr predicate, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Filter, {input},
                    WithDefaults(texts, RowsOf(input), ComplexityOf(input), "filter")),
      Predicate(std::move(predicate)) {}

// groupBy is tested in the base initialiser, which runs before the member takes it over. Without
// GROUP BY the result is one row; with it the input's count is used, since there cannot be more
// groups than rows.
AggregatePlanNode::AggregatePlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> groupBy,
                                     std::vector<QueryExprPtr> selectList, bool isStreaming, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Aggregate, {input},
                    WithDefaults(texts, groupBy.empty() ? 1 : RowsOf(input), ComplexityOf(input),
                                 groupBy.empty() ? "aggregate" : "group aggregate")),
      GroupBy(std::move(groupBy)), SelectList(std::move(selectList)), IsStreaming(isStreaming) {}

// AggregatePlanNode inherits its input's complexity, while this node states O(N) whatever its
// input states.
HashAggregatePlanNode::HashAggregatePlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> groupBy,
                                             std::vector<QueryExprPtr> selectList, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::HashAggregate, {input},
                    WithDefaults(texts, groupBy.empty() ? 1 : RowsOf(input), "O(N)", "hash aggregate")),
      GroupBy(std::move(groupBy)), SelectList(std::move(selectList)) {}

// The input's row count is the most that can remain once duplicates are gone, and it serves as the
// estimate.
DistinctPlanNode::DistinctPlanNode(QueryPlanNodePtr input, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Distinct, {input},
                    WithDefaults(texts, RowsOf(input), ComplexityOf(input), "distinct")) {}

HashDistinctPlanNode::HashDistinctPlanNode(QueryPlanNodePtr input, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::HashDistinct, {input}, WithDefaults(texts, RowsOf(input), "O(N)", "hash distinct")) {}

// branches is copied, not moved, because BranchRowSum reads it in the same argument list, where
// the order of evaluation is not fixed.
AppendPlanNode::AppendPlanNode(std::vector<QueryPlanNodePtr> branches, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Append, branches,
                    WithDefaults(texts, BranchRowSum(branches), "O(N)", "append union all")) {}

// Sorting keeps the row count, so the estimate passes through and just the complexity is new.
SortPlanNode::SortPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Sort, {input}, WithDefaults(texts, RowsOf(input), "O(N log N)", "sort")),
      OrderBy(std::move(orderBy)) {}

MultiPassSortPlanNode::MultiPassSortPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::MultiPassSort, {input},
                    WithDefaults(texts, RowsOf(input), "O(N * ceil(N/B))", "multi-pass bounded sort")),
      OrderBy(std::move(orderBy)) {}

// The estimate stays at the input's rows although a limit applies: limit is an expression and may
// be a parameter whose value is not known here. LimitPlanNode does the same.
TopKPlanNode::TopKPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, QueryExprPtr limit,
                           NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::TopK, {input},
                    WithDefaults(texts, RowsOf(input), "O(N * log K)", "top-k ordered limit")),
      OrderBy(std::move(orderBy)), Limit(std::move(limit)) {}

LimitPlanNode::LimitPlanNode(QueryPlanNodePtr input, QueryExprPtr limit, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Limit, {input}, WithDefaults(texts, RowsOf(input), ComplexityOf(input), "limit")),
      Limit(std::move(limit)) {}

// isStreaming picks the text here and later decides in DescribeRowBuffer whether this node counts
// as buffering.
RankingPlanNode::RankingPlanNode(QueryPlanNodePtr input, std::vector<OrderByItem> orderBy, bool isStreaming,
                                 NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Ranking, {input},
                    WithDefaults(texts, RowsOf(input), ComplexityOf(input),
                                 isStreaming ? "streaming ranking" : "ranking")),
      OrderBy(std::move(orderBy)), IsStreaming(isStreaming) {}

ProjectionPlanNode::ProjectionPlanNode(QueryPlanNodePtr input, std::vector<QueryExprPtr> selectList, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Projection, {input},
                    WithDefaults(texts, RowsOf(input), ComplexityOf(input), "projection")),
      SelectList(std::move(selectList)) {}

// Removing duplicates raises the stated cost from O(N) to O(N log N). The row estimate is the
// branch sum in both cases, so it does not allow for dropped duplicates.
UnionPlanNode::UnionPlanNode(std::vector<QueryPlanNodePtr> branches, bool deduplicates, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Union, branches,
                    WithDefaults(texts, BranchRowSum(branches), deduplicates ? "O(N log N)" : "O(N)",
                                 deduplicates ? "union" : "union all")),
      Deduplicates(deduplicates) {}

// The default description is the bare kind name, such as Update. With a null input the node ends
// up with 1 row and O(1).
WritePlanNode::WritePlanNode(QueryKind writeKind, QueryPlanNodePtr input, NodeTexts texts)
    : QueryPlanNode(QueryPlanNodeKind::Write, {input},
                    WithDefaults(texts, RowsOf(input), ComplexityOf(input), QueryKindName(writeKind))),
      WriteKind(writeKind) {}

// ---- QueryPlan ----

QueryPlan::QueryPlan(std::string queryName, QueryKind kind, QueryPlanNodePtr root,
                     std::vector<TableAccessPtr> accesses, std::vector<QueryParam> params, JoinPlanPtr joinPlan,
                     int32_t estimatedRows, std::optional<std::string> complexity,
                     std::optional<std::string> summary, std::shared_ptr<const ParsedSelectQuery> selectQuery,
                     std::shared_ptr<const ParsedUpsertQuery> upsertQuery,
                     std::shared_ptr<const ParsedInsertQuery> insertQuery,
                     std::shared_ptr<const ParsedUpdateQuery> updateQuery,
                     std::shared_ptr<const ParsedDeleteQuery> deleteQuery)
    : QueryName(std::move(queryName)), Kind(kind), Root(std::move(root)), Accesses(std::move(accesses)),
      Params(std::move(params)), JoinPlan(std::move(joinPlan)), EstimatedRows(estimatedRows),
      SelectQuery(std::move(selectQuery)), UpsertQuery(std::move(upsertQuery)), InsertQuery(std::move(insertQuery)),
      UpdateQuery(std::move(updateQuery)), DeleteQuery(std::move(deleteQuery)) {
    // Zero or less counts as not given. The root is asked first, then the first access, then 1 is
    // used; the join plan has no say in the row count.
    if (EstimatedRows <= 0) {
        if (Root && Root->EstimatedRows > 0) {
            EstimatedRows = Root->EstimatedRows;
        } else if (!Accesses.empty()) {
            EstimatedRows = Accesses.front()->EstimatedRows;
        } else {
            EstimatedRows = 1;
        }
    }
    // Complexity and summary follow the same order: given text, root, join plan, first access,
    // fixed value. A root ends the search, so the later steps serve plans built without an
    // operator tree.
    if (complexity) {
        Complexity = *complexity;
    } else if (Root) {
        Complexity = Root->Complexity;
    } else if (JoinPlan) {
        Complexity = JoinPlan->Complexity;
    } else if (!Accesses.empty()) {
        Complexity = Accesses.front()->Complexity;
    } else {
        Complexity = "O(1)";
    }
    if (summary) {
        Summary = *summary;
    } else if (Root) {
        Summary = Root->Description;
    } else if (JoinPlan) {
        Summary = JoinPlan->Description;
    } else if (!Accesses.empty()) {
        Summary = Accesses.front()->Description;
    } else {
        Summary = QueryKindName(Kind);
    }
}

// ---- row-buffer shape ----

const char* RowBufferShapeName(RowBufferShape shape) {
    // As with the node kinds, position equals enum value: 13 names for 0 to 12, and anything else
    // reads as None.
    static const char* names[] = {"None",           "TopK",           "HashJoin",         "MultiPassSort",
                                  "WindowMultiPass", "UnionOrdered",  "GroupByOrdered",   "UnionMultiPass",
                                  "GroupByMultiPass", "JoinGroupedAggregate", "SortedGroupedAggregate",
                                  "GroupedAggregate", "Materialized"};
    auto v = static_cast<int32_t>(shape);
    return v >= 0 && v <= 12 ? names[v] : "None";
}

// Searches inside operators, aliases and arguments, so SUM(x) + 1 and ABS(SUM(x)) both count.
// Names are compared in upper case, the form in which the parser stores them. A null expression,
// such as an absent HAVING, gives false.
bool ContainsAggregateCall(const QueryExprPtr& expr) {
    if (!expr) return false;
    if (auto f = expr->As<FunctionCallExpr>()) {
        if (f->Name == "COUNT" || f->Name == "SUM" || f->Name == "MIN" || f->Name == "MAX" || f->Name == "AVG") {
            return true;
        }
        for (const auto& a : f->Args) {
            if (!a->Is<StarExpr>() && ContainsAggregateCall(a)) return true;
        }
        return false;
    }
    if (auto a = expr->As<AliasExpr>()) return ContainsAggregateCall(a->Expr);
    if (auto b = expr->As<BinaryExpr>()) return ContainsAggregateCall(b->Left) || ContainsAggregateCall(b->Right);
    if (auto u = expr->As<UnaryExpr>()) return ContainsAggregateCall(u->Operand);
    return false;
}

// Aliases are peeled off first, then the call must be the item itself: RANK() AS r matches, RANK()
// + 1 does not.
bool IsWindowFunctionItem(const QueryExprPtr& expr) {
    QueryExprPtr e = expr;
    while (e && e->Is<AliasExpr>()) e = e->As<AliasExpr>()->Expr;
    auto f = e ? e->As<FunctionCallExpr>() : nullptr;
    return f && (f->Name == "ROW_NUMBER" || f->Name == "RANK");
}

namespace {
// Whether a sort's input already arrives in the requested order.
bool InputPreservesOrder(const QueryPlanNode* node) {
    if (auto a = node->As<TableAccessPlanNode>()) return a->Access->PreservesOrder;
    // A filter drops rows but keeps the order of the rest, so its input decides. Any operator
    // other than a filter or table access answers false.
    if (node->Kind == QueryPlanNodeKind::Filter && !node->Children.empty()) {
        return InputPreservesOrder(node->Children.front().get());
    }
    return false;
}
} // namespace

// Combines two sources: the parsed SELECT for what was asked and the plan for how it is carried
// out. For a write, or a plan without its parsed SELECT, the facts stay at their defaults with
// IsSelect false.
RowBufferFacts DescribeRowBuffer(const QueryPlan& plan) {
    RowBufferFacts f;
    const ParsedSelectQuery* s = plan.SelectQuery.get();
    f.IsSelect = plan.Kind == QueryKind::Select && s != nullptr;
    if (!f.IsSelect) return f;
    f.Multi = plan.Accesses.size() > 1;
    f.GroupByCount = static_cast<int32_t>(s->GroupBy.size());
    // For a UNION this counts the ordering of the whole chain, which ParseSelect has moved to the
    // first query.
    f.OrderByCount = static_cast<int32_t>(s->OrderBy.size());
    f.HasUnion = !s->Unions.empty();
    f.UnionDeduplicates = s->UnionDeduplicates;
    if (plan.Root) {
        f.HasTopK = plan.Root->Contains(QueryPlanNodeKind::TopK);
        f.HasMultiPassSort = plan.Root->Contains(QueryPlanNodeKind::MultiPassSort);
        f.HasAppend = plan.Root->Contains(QueryPlanNodeKind::Append);
    }
    f.HashJoin = plan.JoinPlan && plan.JoinPlan->Strategy == JoinStrategy::HashJoin;
    for (const auto& item : s->SelectList) f.HasWindow = f.HasWindow || IsWindowFunctionItem(item);
    bool G = f.GroupByCount > 0, O = f.OrderByCount > 0, U = f.HasUnion, W = f.HasWindow;
    // HAVING and ORDER BY are searched as well, since an aggregate may appear there and not in the
    // select list.
    bool anyAgg = ContainsAggregateCall(s->Having);
    for (const auto& item : s->SelectList) anyAgg = anyAgg || ContainsAggregateCall(item);
    for (const auto& o : s->OrderBy) anyAgg = anyAgg || ContainsAggregateCall(o.Expr);
    // Aggregates count only together with GROUP BY, so SELECT COUNT(*) FROM t has this flag false.
    f.HasAggregates = G && anyAgg;
    bool firstPreserves = !plan.Accesses.empty() && plan.Accesses.front()->PreservesOrder;
    // Applies to one table with a window function and ORDER BY, when the first access does not
    // deliver the order and the plan has no multi-pass sort. GROUP BY or UNION rules it out.
    f.WindowMultiPass = !f.HasMultiPassSort && !f.Multi && W && !firstPreserves && O && !G && !U;
    // A missing join plan is treated like a nested loop. A hash join is left out here and gets its
    // own shape in ClassifyRowBuffer.
    f.JoinAggregate = f.Multi && G && f.HasAggregates &&
                      (!plan.JoinPlan || plan.JoinPlan->Strategy == JoinStrategy::NestedLoop ||
                       plan.JoinPlan->Strategy == JoinStrategy::IndexNestedLoop);
    f.GroupedAggregate = (!f.Multi || f.JoinAggregate) && G && f.HasAggregates;
    // GROUP BY without aggregates splits on ORDER BY: without it this flag can be set, with it the
    // next one, so the two are never both true.
    f.GroupByMultiPass = !f.Multi && G && !f.HasAggregates && !O && !W;
    f.GroupByOrdered = !f.Multi && G && O && !U && !W && !f.HasAggregates;
    // Needs a UNION that removes duplicates and has no ORDER BY; an ORDER BY leads to UnionOrdered
    // instead. An Append node in the tree rules it out.
    f.UnionMultiPass = !f.Multi && U && f.UnionDeduplicates && !O && !G && !W && !f.HasAppend;
    // UNION ALL with ORDER BY takes the sorted UNION strategy as well; it
    // only keeps the duplicates.
    f.UnionOrdered = !f.Multi && U && O && !G && !W;

    if (plan.Root) {
        for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
            // TopK and MultiPassSort are not handled here because they have flags of their own
            // above.
            switch (n->Kind) {
            case QueryPlanNodeKind::Sort:
                // A sort whose input already arrives in order does not count as buffering. The
                // child is dereferenced without a test, so a Sort node must have a non-null input.
                if (!InputPreservesOrder(n->Children.front().get())) f.OtherBuffering = true;
                break;
            case QueryPlanNodeKind::Distinct:
            case QueryPlanNodeKind::HashDistinct:
            case QueryPlanNodeKind::Union:
            case QueryPlanNodeKind::HashAggregate: f.OtherBuffering = true; break;
            case QueryPlanNodeKind::Ranking:
                if (!n->As<RankingPlanNode>()->IsStreaming) f.OtherBuffering = true;
                break;
            default: break;
            }
        }
    }
    return f;
}

// The first match wins, so the order of the tests is part of the result: a plan with both a hash
// join and a TopK node is reported as TopK.
RowBufferShape ClassifyRowBuffer(const QueryPlan& plan) {
    RowBufferFacts f = DescribeRowBuffer(plan);
    if (!f.IsSelect) return RowBufferShape::None;
    if (f.HasTopK) return RowBufferShape::TopK;
    if (f.HashJoin) return RowBufferShape::HashJoin;
    if (f.HasMultiPassSort) return RowBufferShape::MultiPassSort;
    if (f.WindowMultiPass) return RowBufferShape::WindowMultiPass;
    if (f.UnionOrdered) return RowBufferShape::UnionOrdered;
    if (f.GroupByOrdered) return RowBufferShape::GroupByOrdered;
    if (f.UnionMultiPass) return RowBufferShape::UnionMultiPass;
    if (f.GroupByMultiPass) return RowBufferShape::GroupByMultiPass;
    if (f.GroupedAggregate) {
        // A grouped join keeps this shape even with ORDER BY, which leaves the sorted shape to a
        // single table.
        if (f.JoinAggregate) return RowBufferShape::JoinGroupedAggregate;
        if (f.OrderByCount > 0) return RowBufferShape::SortedGroupedAggregate;
        return RowBufferShape::GroupedAggregate;
    }
    // Reached when no named strategy fits, for example SELECT DISTINCT over one table with a
    // HashDistinct node.
    if (f.OtherBuffering) return RowBufferShape::Materialized;
    return RowBufferShape::None;
}

} // namespace vantorel
