// Join planning: the FROM clause of a SELECT as a list of accesses, the first
// join's plan and a left-deep tree of access and join nodes.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"

namespace vantorel {

using namespace planner_detail;
using querytext::Saturate32;

namespace {

using AccessChoice = QueryPlanner::AccessChoice;
using SelectSourcePlan = QueryPlanner::SelectSourcePlan;

// The INNER-join reordering keeps one state per subset of references; beyond
// this many references the written order is planned instead.
constexpr size_t kMaxReorderedReferences = 8;

// One join of the left-deep tree: the access it adds, the condition checked there, and the plan
// and type of the join. Steps run parallel to the access list but start one later, so step 0 holds
// access 1 and step i holds access i + 1. BuildJoinSourceRoot relies on that order.
struct JoinStepPlan {
    TableAccessPtr Access;
    QueryExprPtr Condition;
    JoinPlanPtr Plan;
    JoinType Type = JoinType::Inner;
};

// One table reference of the FROM clause. Key is the alias when there is one and the table name
// otherwise, so the two references of a self-join stay distinct as long as their keys differ.
struct JoinSourceRef {
    std::string Key;
    std::optional<std::string> Alias;
    TableDefPtr Table;
};

// FirstAccess is the FROM side and SecondAccess the joined side, whichever of them drives. The
// driving side is recorded in Plan's access indexes, not in the order of these fields.
struct JoinPlanningChoice {
    TableAccessPtr FirstAccess;
    TableAccessPtr SecondAccess;
    JoinPlanPtr Plan;
};

// Estimates of zero or below print as 1, matching the floor of one outer row that
// BuildPhysicalJoinPlan uses for its arithmetic.
std::string DescribeOuterRows(int32_t n) { return n <= 1 ? "1" : std::to_string(n); }

std::string LowerJoinName(JoinType type) { return querytext::Lower(JoinTypeName(type)); }

// A table without a positive expected row count is taken as 256 rows, so 10 outer rows over such a
// table are estimated at 2560 joined rows.
int32_t TableSize(const TableDef& table) { return table.ExpectedRows > 0 ? table.ExpectedRows : 256; }

// A null outer leaves the outer table and alias unset, because the rows joined so far belong to no
// single table. The inner access is dereferenced without a check and must be present.
void SetSides(JoinPlan& plan, const TableAccessPtr& outer, const TableAccessPtr& inner) {
    if (outer) {
        plan.OuterTable = outer->Table;
        plan.OuterAlias = outer->Alias;
    }
    plan.InnerTable = inner->Table;
    plan.InnerAlias = inner->Alias;
}

// Access 0 is the left (FROM) side and access 1 the right side; the join
// plan names which of them drives the join.
void OrientJoin(JoinPlan& plan, bool leftIsOuter, const std::string& lc, const std::string& rc,
                const TableAccessPtr& left, const TableAccessPtr& right) {
    // Indexes, columns and sides have to turn together. With leftIsOuter false the outer side is
    // access 1 with column rc, and the inner side is access 0 with column lc; a mix would pair a
    // column with the wrong table.
    plan.OuterAccessIndex = leftIsOuter ? 0 : 1;
    plan.OuterColumn = leftIsOuter ? lc : rc;
    plan.InnerAccessIndex = leftIsOuter ? 1 : 0;
    plan.InnerColumn = leftIsOuter ? rc : lc;
    if (leftIsOuter) {
        SetSides(plan, left, right);
    } else {
        SetSides(plan, right, left);
    }
}

// outer may be null: the outer side is the joined rows so far. innerIndex is
// the inner access's position in the plan's accesses.
JoinPlanPtr BuildPhysicalJoinPlan(int32_t outerRows, const TableAccessPtr& outer, const TableAccessPtr& inner,
                                  JoinType joinType, int32_t innerIndex = 1) {
    // The strategy follows from the inner access that was already chosen: a key lookup or index
    // probe gives an index nested loop, anything else a plain nested loop. The indexes set here
    // assume that access 0 drives; BuildJoinChoice overwrites them when it does not.
    auto plan = std::make_shared<JoinPlan>();
    plan->OuterAccessIndex = 0;
    plan->InnerAccessIndex = innerIndex;
    // Held in 64 bits so that the products below cannot wrap before Saturate32 narrows them. An
    // outer side of 100000 rows times 100000 inner rows is 10000000000, which is beyond int32.
    int64_t o = std::max(outerRows, 1);
    // Tested before the index case, so a FULL join stays a two-pass nested loop even when its
    // inner access is an index probe. Its estimate is the larger of the two inputs rather than a
    // product.
    if (joinType == JoinType::Full) {
        plan->Strategy = JoinStrategy::NestedLoop;
        plan->EstimatedRows = std::max<int32_t>(static_cast<int32_t>(o), inner->EstimatedRows);
        plan->Complexity = "O(N * N)";
        plan->Description = "full join via two-pass nested loop";
    } else if (inner->Strategy == ScanStrategy::PrimaryKeyLookup || inner->UsesIndexProbe()) {
        plan->Strategy = JoinStrategy::IndexNestedLoop;
        // Each outer row is taken to find at least one inner row: 100 outer rows with an inner
        // estimate of 3 give 300, and with an inner estimate of 0 they still give 100.
        plan->EstimatedRows = Saturate32(std::max<int64_t>(o, o * std::max(inner->EstimatedRows, 1)));
        plan->Complexity = "O(" + DescribeOuterRows(outerRows) + " * log N)";
        plan->Description = LowerJoinName(joinType) + " join via index nested loop";
    } else {
        plan->Strategy = JoinStrategy::NestedLoop;
        // Uses the whole table's size, not the inner access's own estimate, so a filter on the
        // inner table does not lower this number. 10 outer rows over a table of 500 expected rows
        // give 5000.
        plan->EstimatedRows = Saturate32(std::max<int64_t>(o, o * TableSize(*inner->Table)));
        plan->Complexity = "O(" + DescribeOuterRows(outerRows) + " * N)";
        plan->Description = LowerJoinName(joinType) + " join via nested loop";
    }
    SetSides(*plan, outer, inner);
    return plan;
}

// Builds the plan for two accesses given in FROM and JOIN order. outerIndex picks the driving one:
// 0 makes first the outer side and 1 makes second the outer side, while the returned accesses keep
// their positions.
JoinPlanningChoice BuildJoinChoice(const TableAccessPtr& first, const TableAccessPtr& second, int32_t outerIndex,
                                   int32_t innerIndex, int32_t outerRows, JoinType joinType) {
    const TableAccessPtr& outer = outerIndex == 0 ? first : second;
    const TableAccessPtr& inner = outerIndex == 0 ? second : first;
    // Works on a copy of the built plan, whose indexes are then set to the real orientation.
    // Without that step a join driven by access 1 would still name access 0 as its outer side.
    auto plan = std::make_shared<JoinPlan>(*BuildPhysicalJoinPlan(outerRows, outer, inner, joinType));
    plan->OuterAccessIndex = outerIndex;
    plan->InnerAccessIndex = innerIndex;
    if (joinType == JoinType::Full) plan->EstimatedRows = std::max(first->EstimatedRows, second->EstimatedRows);
    return {first, second, plan};
}

// Chooses an access for one side of a join, with no requested order and no limit. The set in
// allowed holds the references that are already read when this side is looked up; callers pass
// null where no such set applies.
AccessChoice Choose(const JoinSourceRef& ref, const AliasMap& aliases, const QueryExprPtr& condition,
                    const NameSet* allowed) {
    return QueryPlanner::ChooseAccessPath(ref.Table, ref.Alias, aliases, condition, {}, nullptr, allowed);
}

// Nested-loop cost: the outer side is paid for once and the inner side once per outer row. An
// outer cost of 10 with 50 rows and an inner cost of 2 gives 110. An empty outer estimate counts
// as one row, so the inner cost still weighs in.
double Weighted(const AccessChoice& outer, const AccessChoice& inner) {
    return outer.Cost + std::max(outer.Access->EstimatedRows, 1) * inner.Cost;
}

// The first JOIN clause. The side a LEFT, RIGHT or FULL join preserves keeps
// every row whatever ON says, so its access is chosen from WHERE alone; ON
// conjuncts narrow only the other side. A FULL join's second pass walks the
// joined table on its own, so that side is not probed with FROM columns.
JoinPlanningChoice PlanFirstJoin(const JoinSourceRef& left, const JoinSourceRef& right, JoinType joinType,
                                 const QueryExprPtr& on, const QueryExprPtr& where, const AliasMap& aliases) {
    // WHERE and ON together narrow a side that the join type does not preserve. The two name sets
    // below let one side's access use values from the other side when that other side drives.
    QueryExprPtr c = CombineConditions(where, on);
    NameSet leftOnly, rightOnly;
    leftOnly.Add(left.Key);
    rightOnly.Add(right.Key);
    switch (joinType) {
    case JoinType::Inner: {
        // Four accesses are needed to compare the two directions: each side read on its own as the
        // driver (la, ra) and each side looked up from the other (rp, lp). They are then paired as
        // la with rp, and ra with lp.
        AccessChoice la = Choose(left, aliases, c, nullptr), ra = Choose(right, aliases, c, nullptr);
        AccessChoice rp = Choose(right, aliases, c, &leftOnly), lp = Choose(left, aliases, c, &rightOnly);
        double leftOuter = Weighted(la, rp), rightOuter = Weighted(ra, lp);
        // The right side drives only when it is strictly cheaper. At equal cost, say 110 against
        // 110, the written order stays.
        if (!(rightOuter < leftOuter)) {
            return BuildJoinChoice(la.Access, rp.Access, 0, 1, la.Access->EstimatedRows, JoinType::Inner);
        }
        // The FROM access is still passed first although it is the inner side here. The indexes 1
        // and 0 carry the reversal, and BuildJoinSourceRoot swaps the nodes when it sees outer
        // index 1.
        return BuildJoinChoice(lp.Access, ra.Access, 1, 0, ra.Access->EstimatedRows, JoinType::Inner);
    }
    case JoinType::Left: {
        // The left side has to drive, since each of its rows must appear even without a match.
        // Choosing its access with ON included could drop rows that the join has to keep.
        AccessChoice la = Choose(left, aliases, where, nullptr), rp = Choose(right, aliases, c, &leftOnly);
        return BuildJoinChoice(la.Access, rp.Access, 0, 1, la.Access->EstimatedRows, JoinType::Left);
    }
    case JoinType::Right: {
        // Mirror image of LEFT: the right table drives from access index 1 and the FROM table is
        // looked up with the right table's columns. No cost is compared, because the join type
        // fixes the direction.
        AccessChoice ra = Choose(right, aliases, where, nullptr), lp = Choose(left, aliases, c, &rightOnly);
        return BuildJoinChoice(lp.Access, ra.Access, 1, 0, ra.Access->EstimatedRows, JoinType::Right);
    }
    case JoinType::Full: {
        AccessChoice la = Choose(left, aliases, where, nullptr), ra = Choose(right, aliases, where, nullptr);
        return BuildJoinChoice(la.Access, ra.Access, 0, 1, la.Access->EstimatedRows, JoinType::Full);
    }
    }
    return {};
}

// A left-deep tree whose join nodes hold (outer, inner) in the order the
// join runs: the side that drives, and supplies the values any lookup of
// the other side reads, comes first. Only the first step can be driven by
// its second access (a reordered INNER, a RIGHT or a merge or hash join);
// later steps are driven by the rows joined so far.
QueryPlanNodePtr BuildJoinSourceRoot(const TableAccessPtr& first, const std::vector<JoinStepPlan>& steps) {
    QueryPlanNodePtr node = std::make_shared<TableAccessPlanNode>(first);
    for (size_t i = 0; i < steps.size(); ++i) {
        const JoinStepPlan& step = steps[i];
        QueryPlanNodePtr inner = std::make_shared<TableAccessPlanNode>(step.Access);
        if (i == 0 && step.Plan && step.Plan->OuterAccessIndex == 1) std::swap(node, inner);
        NodeTexts texts;
        if (step.Plan) {
            texts = NodeTexts{step.Plan->EstimatedRows, step.Plan->Complexity, step.Plan->Description};
        } else {
            // Without a join plan there is no estimate to copy, so the larger input stands in for
            // the joined rows.
            texts.Rows = std::max(node->EstimatedRows, step.Access->EstimatedRows);
        }
        // The finished join becomes the outer input of the next one. An access A joined by steps B
        // and C ends as ((A, B), C), with the node of C's join as the root.
        node = std::make_shared<JoinPlanNode>(node, inner, step.Type, step.Condition, step.Plan, texts);
    }
    return node;
}

// Lists the references in written order, FROM first, so refs[i + 1] belongs to query.Joins[i].
// Each joined key must already be in the alias map, because the result of Find is dereferenced;
// PlanSelectState resolves all references before it gets here.
std::vector<JoinSourceRef> References(const ParsedSelectQuery& query, const AliasMap& aliases,
                                      const TableDefPtr& fromTable) {
    std::vector<JoinSourceRef> refs;
    refs.push_back({query.FromAlias ? *query.FromAlias : query.FromTable, query.FromAlias, fromTable});
    for (const auto& j : query.Joins) {
        std::string key = j.Alias ? *j.Alias : j.Table;
        refs.push_back({key, j.Alias, *aliases.Find(key)});
    }
    return refs;
}

// Collects the ON conditions that can be checked once candidate joins the set in joined. A
// condition over several references is ready at the step that brings in the last of them. With ON
// reading a, b and c and only a joined, neither b nor c makes it ready; with a and c joined, b
// does. Null means that no condition is ready.
QueryExprPtr BuildReadyJoinCondition(const std::vector<JoinClause>& joins, const std::string& candidate,
                                     const NameSet& joined, const AliasMap& aliases) {
    QueryExprPtr result;
    for (const auto& j : joins) {
        NameSet referenced;
        QueryPlanner::CollectReferencedAliases(j.Condition, aliases, referenced);
        std::string own = j.Alias ? *j.Alias : j.Table;
        bool ready = false;
        // A condition that reads no table, such as ON 1 = 1, has no last reference to wait for, so
        // it is attached when the table that wrote it is joined.
        if (NameEquals(own, candidate) && referenced.Size() == 0) {
            ready = true;
        } else if (referenced.Contains(candidate)) {
            ready = true;
            // One name that is neither the candidate nor joined already is enough to hold the
            // condition back, since its row would not be there yet.
            for (const auto& name : referenced.Names()) {
                if (!NameEquals(name, candidate) && !joined.Contains(name)) ready = false;
            }
        }
        if (ready) result = CombineConditions(result, j.Condition);
    }
    return result;
}

// A column belongs to a side when it resolves to that side's reference
// name in the query's scope. The underlying table name says nothing: in
// FROM p AS a JOIN p, the qualifier p names the second reference only.
bool MatchesJoinSide(const ColumnRefExpr& ref, const JoinSourceRef& side, const AliasMap& aliases) {
    auto key = QueryPlanner::ResolveColumnTableKey(ref, aliases);
    return key && NameEquals(*key, side.Key) && FindColumn(*side.Table, ref.Column) != nullptr;
}

// Accepts an ON that is exactly one equality between a column of each side. A conjunction has
// another operator at its root and gives no result, so keyed joins are not tried for it. The pair
// is returned as left column, then right column.
std::optional<std::pair<std::string, std::string>> TryExtractEquiJoinColumns(const QueryExprPtr& on,
                                                                             const JoinSourceRef& left,
                                                                             const JoinSourceRef& right,
                                                                             const AliasMap& aliases) {
    auto b = on ? on->As<BinaryExpr>() : nullptr;
    if (!b || b->Op != "=") return std::nullopt;
    auto l = b->Left->As<ColumnRefExpr>();
    auto r = b->Right->As<ColumnRefExpr>();
    if (!l || !r) return std::nullopt;
    if (MatchesJoinSide(*l, left, aliases) && MatchesJoinSide(*r, right, aliases)) {
        return std::make_pair(l->Column, r->Column);
    }
    // The same equality written the other way round: for ON b.y = a.x with a on the left, the pair
    // is still (x, y), so callers need not know how ON was spelled.
    if (MatchesJoinSide(*l, right, aliases) && MatchesJoinSide(*r, left, aliases)) {
        return std::make_pair(r->Column, l->Column);
    }
    return std::nullopt;
}

// A unique index counts only when it has a single column. Uniqueness over (a, b) allows many rows
// with the same a, so it says nothing about a alone.
bool IsUniqueJoinColumn(const TableDef& table, const std::string& column) {
    const ColumnDef* pk = table.PrimaryKey();
    if (pk && NameEquals(pk->Name, column)) return true;
    for (const auto& index : table.Indexes) {
        if (index.IsUnique && index.Columns.size() == 1 && NameEquals(index.Columns[0], column)) return true;
    }
    return false;
}

// Looser than the uniqueness test: an index helps a lookup when the column is its first one,
// unique or not. An index on (a, b) makes a probeable but not b.
bool IsProbeableJoinColumn(const TableDef& table, const std::string& column) {
    const ColumnDef* pk = table.PrimaryKey();
    if (pk && NameEquals(pk->Name, column)) return true;
    for (const auto& index : table.Indexes) {
        if (!index.Columns.empty() && NameEquals(index.Columns[0], column)) return true;
    }
    return false;
}

// A primary key column counts as NOT NULL even if its own flag is not set.
bool IsNotNullJoinColumn(const TableDef& table, const std::string& column) {
    const ColumnDef* c = FindColumn(table, column);
    const ColumnDef* pk = table.PrimaryKey();
    return (c && c->NotNull) || (pk && NameEquals(pk->Name, column));
}

// Merge and hash joins compare the two key columns directly; they are only
// used when both columns hold the same type, so that equal values have equal
// keys and key order is value order on both sides.
bool SameKeyType(const TableDef& lt, const std::string& lc, const TableDef& rt, const std::string& rc) {
    const ColumnDef* a = FindColumn(lt, lc);
    const ColumnDef* b = FindColumn(rt, rc);
    return a && b && a->Type == b->Type && a->ArrayLength == b->ArrayLength;
}

// The join columns of an INNER equi-join whose two key columns are NOT NULL
// and of one type: what merge and hash joins both need to match keys.
std::optional<std::pair<std::string, std::string>> TryKeyedInnerJoinColumns(const JoinClause& join,
                                                                           const JoinSourceRef& left,
                                                                           const JoinSourceRef& right,
                                                                           const AliasMap& aliases) {
    if (join.Type != JoinType::Inner) return std::nullopt;
    auto cols = TryExtractEquiJoinColumns(join.Condition, left, right, aliases);
    if (!cols) return std::nullopt;
    // Whichever way ON was written, lc belongs to the left table and rc to the right one, so each
    // column is checked against its own table definition.
    const auto& [lc, rc] = *cols;
    if (!IsNotNullJoinColumn(*left.Table, lc) || !IsNotNullJoinColumn(*right.Table, rc)) return std::nullopt;
    if (!SameKeyType(*left.Table, lc, *right.Table, rc)) return std::nullopt;
    return cols;
}

// Qualifies the column with the reference key, so that in a self-join the requested order names
// one side and not merely a column that both sides have.
QueryExprPtr OrderColumn(const JoinSourceRef& ref, const std::string& column) {
    return std::make_shared<ColumnRefExpr>(ref.Key, column);
}

std::optional<SelectSourcePlan> TryPlanSingleMergeJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                                             const JoinSourceRef& left, const JoinSourceRef& right,
                                                             const QueryExprPtr& combined) {
    const JoinClause& join = query.Joins.front();
    auto cols = TryKeyedInnerJoinColumns(join, left, right, aliases);
    if (!cols) return std::nullopt;
    const auto& [lc, rc] = *cols;
    bool lUnique = IsUniqueJoinColumn(*left.Table, lc), rUnique = IsUniqueJoinColumn(*right.Table, rc);
    // At least one side must have unique keys. That side becomes the inner one below, so an outer
    // row meets at most one inner row and repeated keys can occur only on the outer side.
    if (!lUnique && !rUnique) return std::nullopt;
    // Each side is asked for an access in the order of its own join column, with the same
    // direction on both. The merge depends on the two inputs advancing through the keys together.
    AccessChoice lo = QueryPlanner::ChooseAccessPath(left.Table, left.Alias, aliases, combined,
                                                     {OrderByItem{OrderColumn(left, lc), false}}, nullptr, nullptr);
    AccessChoice ro = QueryPlanner::ChooseAccessPath(right.Table, right.Alias, aliases, combined,
                                                     {OrderByItem{OrderColumn(right, rc), false}}, nullptr, nullptr);
    // If either access cannot deliver key order by itself the merge is given up; no sort is placed
    // under it.
    if (!lo.Access->PreservesOrder || !ro.Access->PreservesOrder) return std::nullopt;
    double mergeCost = lo.Cost + ro.Cost;
    AccessChoice la = Choose(left, aliases, combined, nullptr), ra = Choose(right, aliases, combined, nullptr);
    // The comparison uses each side's stand-alone access in both directions. A merge reads each
    // side once, so costs of 100 and 200 make 300, and it is kept as long as the cheaper nested
    // loop is not below that.
    double nestedCost = std::min(Weighted(la, ra), Weighted(ra, la));
    if (mergeCost > nestedCost) return std::nullopt;

    auto plan = std::make_shared<JoinPlan>();
    plan->Strategy = JoinStrategy::MergeJoin;
    // With a unique right key the left side drives, including when both keys are unique. Otherwise
    // the left key is the unique one, and the right side drives.
    OrientJoin(*plan, rUnique, lc, rc, lo.Access, ro.Access);
    plan->EstimatedRows = std::max({lo.Access->EstimatedRows, ro.Access->EstimatedRows, 1});
    plan->Complexity = "O(N + M)";
    plan->Description = "inner join via merge join";
    SelectSourcePlan source;
    source.Accesses = {lo.Access, ro.Access};
    source.JoinPlan = plan;
    source.SourceNode = BuildJoinSourceRoot(lo.Access, {JoinStepPlan{ro.Access, join.Condition, plan, JoinType::Inner}});
    source.Summary = plan->Description;
    return source;
}

std::optional<SelectSourcePlan> TryPlanSingleHashJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                                            const JoinSourceRef& left, const JoinSourceRef& right,
                                                            const QueryExprPtr& combined) {
    const JoinClause& join = query.Joins.front();
    auto cols = TryKeyedInnerJoinColumns(join, left, right, aliases);
    if (!cols) return std::nullopt;
    const auto& [lc, rc] = *cols;
    // When an index can look up either key this returns nothing, which leaves the join to the
    // nested-loop search in PlanInnerJoinSource, where that index can be considered.
    if (IsProbeableJoinColumn(*left.Table, lc) || IsProbeableJoinColumn(*right.Table, rc)) return std::nullopt;
    AccessChoice la = Choose(left, aliases, combined, nullptr), ra = Choose(right, aliases, combined, nullptr);
    auto plan = std::make_shared<JoinPlan>();
    plan->Strategy = JoinStrategy::HashJoin;
    // The side with fewer estimated rows becomes the inner one. With 1000 rows on the left and 100
    // on the right the left drives; with 100 on both the test is false and the right drives.
    OrientJoin(*plan, ra.Access->EstimatedRows < la.Access->EstimatedRows, lc, rc, la.Access, ra.Access);
    plan->EstimatedRows = std::max(std::max(la.Access->EstimatedRows, 1), std::max(ra.Access->EstimatedRows, 1));
    plan->Complexity = "O(N + M)";
    plan->Description = "inner join via hash join";
    SelectSourcePlan source;
    source.Accesses = {la.Access, ra.Access};
    source.JoinPlan = plan;
    source.SourceNode = BuildJoinSourceRoot(la.Access, {JoinStepPlan{ra.Access, join.Condition, plan, JoinType::Inner}});
    source.Summary = plan->Description;
    return source;
}

} // namespace

namespace planner_detail {

// Plans a SELECT without joins. ORDER BY and LIMIT are handed to the access choice along with
// WHERE, and the access reports through PreservesOrder whether its rows already come in the
// requested order, which BuildSelectRoot reads later.
SelectSourcePlan PlanSingleTableSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                       const TableDefPtr& fromTable) {
    // The ORDER BY and LIMIT of a UNION apply to the combined rows, not to
    // the first SELECT's scan.
    const bool combined = !query.Unions.empty();
    AccessChoice choice = QueryPlanner::ChooseAccessPath(fromTable, query.FromAlias, aliases, query.Where,
                                                         combined ? std::vector<OrderByItem>{} : query.OrderBy,
                                                         combined ? nullptr : query.Limit, nullptr);
    TableAccessPtr access = choice.Access;
    if (!combined && ReadsOnlyIndexEntry(query, *access)) {
        // The flag goes on a copy, so the access held by the choice stays as it was. The copy must
        // then be used for both the access list and the plan node, or the two would disagree about
        // reading the row.
        auto own = std::make_shared<TableAccess>(*access);
        own->IndexOnly = true;
        access = own;
    }
    SelectSourcePlan source;
    source.Accesses = {access};
    source.SourceNode = std::make_shared<TableAccessPlanNode>(access);
    source.Summary = access->Description;
    return source;
}

// Plans the joins in the order they are written. It serves queries with an outer join, where
// reordering could change the result, and is also the fallback of PlanInnerJoinSource.
SelectSourcePlan PlanSequentialJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                          const TableDefPtr& fromTable) {
    std::vector<JoinSourceRef> refs = References(query, aliases, fromTable);
    const JoinClause& firstJoin = query.Joins.front();
    JoinPlanningChoice first = PlanFirstJoin(refs[0], refs[1], firstJoin.Type, firstJoin.Condition, query.Where, aliases);
    std::vector<TableAccessPtr> accesses{first.FirstAccess, first.SecondAccess};
    std::vector<JoinStepPlan> steps{{first.SecondAccess, firstJoin.Condition, first.Plan, firstJoin.Type}};
    for (size_t i = 1; i < query.Joins.size(); ++i) {
        const JoinClause& j = query.Joins[i];
        const JoinSourceRef& ref = refs[i + 1];
        // A preserved side is never narrowed by its ON condition.
        bool preserved = j.Type == JoinType::Right || j.Type == JoinType::Full;
        QueryExprPtr c = preserved ? query.Where : CombineConditions(query.Where, j.Condition);
        AccessChoice choice = Choose(ref, aliases, c, nullptr);
        accesses.push_back(choice.Access);
        // The estimate of one step is the outer row count of the next, so estimates compound along
        // the chain: a first join of 200 rows and an index lookup finding 3 rows each gives 600
        // for the second.
        int32_t outerRows = std::max(steps.back().Plan->EstimatedRows, 1);
        // The access was pushed just above, so its index is the list's size minus one, which is 2
        // for the second join. The null outer marks the rows joined so far as the driving side.
        steps.push_back({choice.Access, j.Condition,
                         BuildPhysicalJoinPlan(outerRows, nullptr, choice.Access, j.Type,
                                               static_cast<int32_t>(accesses.size()) - 1),
                         j.Type});
    }
    SelectSourcePlan source;
    source.Accesses = accesses;
    source.JoinPlan = first.Plan;
    source.SourceNode = BuildJoinSourceRoot(accesses.front(), steps);
    source.Summary = steps.back().Plan ? steps.back().Plan->Description : first.Plan->Description;
    return source;
}

// For INNER joins a row must satisfy every ON and WHERE condition wherever it is checked, so all
// of them are pooled in c for choosing accesses. A single join tries merge, then hash; what
// remains goes to a search over subsets of the references.
SelectSourcePlan PlanInnerJoinSource(const ParsedSelectQuery& query, const AliasMap& aliases,
                                     const TableDefPtr& fromTable) {
    QueryExprPtr c = query.Where;
    for (const auto& j : query.Joins) c = CombineConditions(c, j.Condition);
    std::vector<JoinSourceRef> refs = References(query, aliases, fromTable);

    if (query.Joins.size() == 1) {
        // Aggregates fold the merge join's rows like any other's. A hash
        // join's batch and the groups' slots would share one buffer size, so
        // an aggregate over that join runs as a nested loop instead.
        std::vector<QueryExprPtr> orderBy;
        for (const auto& o : query.OrderBy) orderBy.push_back(o.Expr);
        const bool aggregates = !query.GroupBy.empty() || query.Having ||
                                QueryPlanner::HasAggregateExpressions(query.SelectList) ||
                                QueryPlanner::HasAggregateExpressions(orderBy);
        if (auto merge = TryPlanSingleMergeJoinSource(query, aliases, refs[0], refs[1], c)) return *merge;
        if (!aggregates)
            if (auto hash = TryPlanSingleHashJoinSource(query, aliases, refs[0], refs[1], c)) return *hash;
    }
    // The search visits each subset of the references, which is 255 for 8 of them and doubles with
    // every further one, hence the cut-off.
    if (refs.size() > kMaxReorderedReferences) return PlanSequentialJoinSource(query, aliases, fromTable);

    // The best left-deep plan found for one set of references. Bit i of Mask stands for refs[i],
    // Aliases holds the same set by name, and Steps has one entry fewer than Accesses because the
    // first access joins nothing.
    struct InnerJoinState {
        std::vector<TableAccessPtr> Accesses;
        std::vector<JoinStepPlan> Steps;
        NameSet Aliases;
        double Cost = 0;
        uint32_t Mask = 0;
        int32_t Rows = 0;
    };
    std::map<uint32_t, InnerJoinState> states;
    const size_t n = refs.size();
    for (size_t i = 0; i < n; ++i) {
        // Seeds the search with each reference as a possible driver, read on its own.
        AccessChoice choice = Choose(refs[i], aliases, c, nullptr);
        InnerJoinState s;
        s.Accesses = {choice.Access};
        s.Aliases.Add(refs[i].Key);
        s.Cost = choice.Cost;
        s.Mask = 1U << i;
        s.Rows = choice.Access->EstimatedRows;
        states[s.Mask] = s;
    }
    const uint32_t full = (1U << n) - 1U;
    // Adding a reference sets a bit and makes the mask larger, so each smaller set is final before
    // it is extended. For three references, 011 is reached from 001 and 010, both visited earlier.
    for (uint32_t m = 1; m <= full; ++m) {
        auto it = states.find(m);
        if (it == states.end()) continue;
        const InnerJoinState s = it->second; // copy: the map may grow below
        for (size_t j = 0; j < n; ++j) {
            if (m & (1U << j)) continue;
            QueryExprPtr cond = BuildReadyJoinCondition(query.Joins, refs[j].Key, s.Aliases, aliases);
            // Without a ready condition the extension would be a cross product, so it is not
            // considered. A set that cannot be built through conditions has no state and is passed
            // over.
            if (!cond) continue;
            AccessChoice choice = Choose(refs[j], aliases, c, &s.Aliases);
            int32_t outerRows = std::max(s.Rows, 1);
            // Only the first step has a single table as its outer side. Later steps pass null,
            // meaning the joined rows.
            const TableAccessPtr outer = s.Steps.empty() ? s.Accesses.front() : nullptr;
            // The inner index is the access count before the push, so it equals the position that
            // the new access is about to take.
            JoinPlanPtr plan = BuildPhysicalJoinPlan(outerRows, outer, choice.Access, JoinType::Inner,
                                                     static_cast<int32_t>(s.Accesses.size()));
            InnerJoinState next = s;
            next.Accesses.push_back(choice.Access);
            next.Steps.push_back({choice.Access, cond, plan, JoinType::Inner});
            next.Aliases.Add(refs[j].Key);
            // The same rule as Weighted, with the joined rows as the outer side: a state costing
            // 110 with 50 rows, extended by an access of cost 2, comes to 210.
            next.Cost = s.Cost + outerRows * choice.Cost;
            next.Mask = m | (1U << j);
            next.Rows = plan->EstimatedRows;
            auto found = states.find(next.Mask);
            if (found == states.end()) {
                states.emplace(next.Mask, std::move(next));
            } else if (next.Cost < found->second.Cost ||
                       (std::fabs(next.Cost - found->second.Cost) < 0.0001 && next.Rows < found->second.Rows)) {
                found->second = std::move(next);
            }
        }
    }
    auto done = states.find(full);
    // No sequence of ready conditions connected all references, so the written order is planned
    // instead.
    if (done == states.end() || done->second.Steps.empty()) return PlanSequentialJoinSource(query, aliases, fromTable);
    const InnerJoinState& s = done->second;
    SelectSourcePlan source;
    // Accesses are in the chosen join order, which may differ from the written one. The indexes
    // inside the join plans refer to this list, so it must not be sorted back.
    source.Accesses = s.Accesses;
    source.JoinPlan = s.Steps.front().Plan;
    source.SourceNode = BuildJoinSourceRoot(s.Accesses.front(), s.Steps);
    source.Summary = s.Steps.back().Plan ? s.Steps.back().Plan->Description : s.Accesses.front()->Description;
    return source;
}

} // namespace planner_detail

} // namespace vantorel
