#pragma once
// The query planner: parses every named query, resolves it against the
// schema and chooses its plan (access paths, joins, SELECT strategy). Planning
// is deterministic: the same model always yields equal plans.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/query/ParsedQuery.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

// An insertion-ordered map with names compared ordinally ignoring case.
template <typename V> class NameMap {
public:
    const V* Find(std::string_view name) const;
    V* Find(std::string_view name);
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // Adds the entry unless the name is present; answers whether it added.
    bool Add(std::string name, V value);
    void Remove(std::string_view name);
    size_t Size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, V>>& Entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, V>> entries_;
};

// An insertion-ordered set of names compared ordinally ignoring case.
class NameSet {
public:
    bool Contains(std::string_view name) const;
    void Add(const std::string& name);
    void Remove(std::string_view name);
    size_t Size() const { return names_.size(); }
    const std::vector<std::string>& Names() const { return names_; }

private:
    std::vector<std::string> names_;
};

using TableMap = NameMap<TableDefPtr>;
// Reference name (alias, else the table name as written) to table.
using AliasMap = NameMap<TableDefPtr>;

class QueryPlanner {
public:
    // One plan per named query, in the model's query order. Throws
    // QueryParseException or QueryPlanException for the first failing query.
    static std::vector<QueryPlan> Plan(const SchemaModel& model);

    // The message without a leading "Query '<name>': ".
    static std::string StripQueryPrefix(const std::string& queryName, const std::string& message);

    static QueryPlan PlanSelect(const std::string& queryName, const std::shared_ptr<const ParsedSelectQuery>& query,
                                const TableMap& tables);
    static QueryPlan PlanUpsert(const std::string& queryName, const std::shared_ptr<const ParsedUpsertQuery>& query,
                                const TableMap& tables);
    static QueryPlan PlanInsert(const std::string& queryName, const std::shared_ptr<const ParsedInsertQuery>& query,
                                const TableMap& tables);
    static QueryPlan PlanUpdate(const std::string& queryName, const std::shared_ptr<const ParsedUpdateQuery>& query,
                                const TableMap& tables);
    static QueryPlan PlanDelete(const std::string& queryName, const std::shared_ptr<const ParsedDeleteQuery>& query,
                                const TableMap& tables);

    // ---- access paths ----

    // The constraints WHERE or join conditions put on one table's columns.
    struct PrefixValue {
        QueryExprPtr Value;
        bool IsLikePrefix = false; // Value is the literal prefix of a LIKE pattern
    };
    struct ConstraintSummary {
        NameMap<QueryExprPtr> Equalities;
        NameMap<PrefixValue> PrefixEqualities;
        NameMap<AccessRangeBound> LowerBounds;
        NameMap<AccessRangeBound> UpperBounds;
        NameSet EqualityColumns;
        NameSet RangeColumns;
    };
    struct AccessChoice {
        TableAccessPtr Access;
        double Cost = 0;
    };

    // allowed: reference names of other tables whose columns may appear in
    // binding values, or null. excludedIndexes: indexes that must not be
    // scanned (an UPDATE that changes their columns).
    static AccessChoice ChooseAccessPath(const TableDefPtr& table, const std::optional<std::string>& alias,
                                         const AliasMap& aliases, const QueryExprPtr& condition,
                                         const std::vector<OrderByItem>& orderBy, const QueryExprPtr& limit,
                                         const NameSet* allowed, const NameSet* excludedIndexes = nullptr);
    static ConstraintSummary ExtractConstraints(const TableDef& table, const std::string& key,
                                                const AliasMap& aliases, const QueryExprPtr& condition,
                                                const NameSet* allowed);
    static std::vector<QueryExprPtr> SplitConjuncts(const QueryExprPtr& condition);
    static std::optional<std::string> ResolveColumnTableKey(const ColumnRefExpr& ref, const AliasMap& aliases);
    static bool MatchesTableColumn(const ColumnRefExpr& ref, const TableDef& table, const std::string& key,
                                   const AliasMap& aliases);
    static void CollectReferencedAliases(const QueryExprPtr& expr, const AliasMap& aliases, NameSet& out);
    static int32_t EstimateFilteredRows(int32_t rows, int32_t equalities, int32_t ranges);
    static std::optional<int32_t> TryParseLimit(const QueryExprPtr& limit);
    static int32_t EstimateLimitRows(const QueryExprPtr& limit, int32_t rows);
    // The characters of a LIKE pattern that every match starts with and that
    // compare equal only to themselves; empty when nothing narrows.
    static std::string LikeNarrowingPrefix(const std::string& pattern, int32_t maxLength);

    // ---- joins ----

    struct SelectSourcePlan {
        std::vector<TableAccessPtr> Accesses;
        JoinPlanPtr JoinPlan;
        QueryPlanNodePtr SourceNode;
        std::string Summary;
    };

    // ---- SELECT ----

    struct SelectPlanningState {
        std::vector<TableAccessPtr> Accesses;
        JoinPlanPtr JoinPlan;
        QueryPlanNodePtr Root;
        int32_t EstimatedRows = 0;
        std::string Complexity;
        std::string Summary;
        // The query as planned: select-list names resolved in GROUP BY,
        // HAVING and ORDER BY, UNION ORDER BY items bound to result columns.
        std::shared_ptr<const ParsedSelectQuery> Query;
    };
    static SelectPlanningState PlanSelectState(const std::string& queryName, const ParsedSelectQuery& query,
                                               const TableMap& tables);
    static std::string BuildSelectSummary(const QueryPlanNode& node);
    static bool HasAggregateExpression(const QueryExprPtr& expr);
    static bool HasAggregateExpressions(const std::vector<QueryExprPtr>& list);
    static bool ContainsWindowFunction(const QueryExprPtr& expr);
    static bool HasWindowFunctions(const std::vector<QueryExprPtr>& list);
};

// ---- NameMap ----

bool NameEquals(std::string_view a, std::string_view b);

template <typename V> const V* NameMap<V>::Find(std::string_view name) const {
    for (const auto& e : entries_) {
        if (NameEquals(e.first, name)) return &e.second;
    }
    return nullptr;
}

template <typename V> V* NameMap<V>::Find(std::string_view name) {
    for (auto& e : entries_) {
        if (NameEquals(e.first, name)) return &e.second;
    }
    return nullptr;
}

template <typename V> bool NameMap<V>::Add(std::string name, V value) {
    if (Contains(name)) return false;
    entries_.emplace_back(std::move(name), std::move(value));
    return true;
}

template <typename V> void NameMap<V>::Remove(std::string_view name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (NameEquals(it->first, name)) {
            entries_.erase(it);
            return;
        }
    }
}

} // namespace vantorel
