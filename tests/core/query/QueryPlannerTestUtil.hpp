#pragma once
// Helpers for planner tests: build a model from schema text and plan queries.
#include <string>
#include <vector>

#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlanner.hpp"

namespace vantorel::testing {

inline QueryPlan PlanQuery(const std::string& schema, const std::string& sql) {
    SchemaModel model = SchemaModel::Build(schema);
    model.Queries.push_back(QueryDef{"q", sql, {}, QueryKind::Select, 0});
    return QueryPlanner::Plan(model).front();
}

// The message of the planning error, or "<no error>".
inline std::string PlanError(const std::string& schema, const std::string& sql, int32_t line = 0) {
    SchemaModel model = SchemaModel::Build(schema);
    model.Queries.push_back(QueryDef{"q", sql, {}, QueryKind::Select, line});
    try {
        QueryPlanner::Plan(model);
    } catch (const QueryParseException& e) {
        return e.what();
    } catch (const QueryPlanException& e) {
        return e.what();
    }
    return "<no error>";
}

// Node kinds of the tree in pre-order, e.g. "Projection>Filter>Access".
inline std::string Shape(const QueryPlan& plan) {
    std::string s;
    for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
        s += (s.empty() ? "" : ">") + std::string(QueryPlanNodeKindName(n->Kind));
    }
    return s;
}

inline std::string Bindings(const TableAccess& a) {
    std::string s;
    for (const auto& b : a.Bindings) {
        s += (s.empty() ? "" : ",") + b.Column + (b.IsLikePrefix ? " starts " : "=") + ExprText(b.Value);
    }
    return s;
}

// Everything a later stage reads of a plan, as text.
inline std::string Dump(const QueryPlan& p) {
    std::string s = p.QueryName + "|" + QueryKindName(p.Kind) + "|" + p.Summary + "|" + p.Complexity + "|" +
                    std::to_string(p.EstimatedRows) + "|" + std::to_string(p.SortBufferRows) + "\n";
    for (const auto& a : p.Accesses) {
        s += "  access " + a->Table->Name + " as " + a->ReferenceName() + " " +
             std::to_string(static_cast<int>(a->Strategy)) + "/" + std::to_string(static_cast<int>(a->Mode)) + " [" +
             Bindings(*a) + "] lo=" + (a->LowerBound ? ExprText(a->LowerBound->Value) : "-") +
             " hi=" + (a->UpperBound ? ExprText(a->UpperBound->Value) : "-") + " desc=" +
             std::to_string(a->Descending) + " rows=" + std::to_string(a->EstimatedRows) + " " + a->Description + "\n";
    }
    if (p.JoinPlan) {
        s += "  join " + std::to_string(static_cast<int>(p.JoinPlan->Strategy)) + " " +
             std::to_string(p.JoinPlan->OuterAccessIndex) + "/" + std::to_string(p.JoinPlan->InnerAccessIndex) + " " +
             p.JoinPlan->Description + "\n";
    }
    for (const QueryPlanNode* n : p.Root->DescendantsAndSelf()) {
        s += "  node " + std::string(QueryPlanNodeKindName(n->Kind)) + " " + n->Description + " " + n->Complexity +
             " " + std::to_string(n->EstimatedRows) + "\n";
    }
    return s;
}

} // namespace vantorel::testing
