/*
 * Turns SQL into plans or error messages for the planner tests, and turns plans into text that a
 * test can compare as one string. PlanQuery and PlanError each build a fresh model, append a query
 * named 'q' and run the planner, while the other helpers only read a finished plan. Shape gives
 * just the node kinds, Dump a flat listing with estimates, and PrintPlan an indented tree that
 * PrintNode puts together from the smaller text helpers.
 */
#pragma once
// Helpers for planner tests: build a model from schema text and plan queries.
#include <string>
#include <vector>

#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlanner.hpp"

namespace vantorel::testing {

// Planning errors are not caught and reach the calling test as exceptions. The schema should hold
// no QUERY statements of its own: plans come back in query order, so front() would then be the
// schema's first query and not 'q'.
inline QueryPlan PlanQuery(const std::string& schema, const std::string& sql) {
    SchemaModel model = SchemaModel::Build(schema);
    model.Queries.push_back(QueryDef{"q", sql, {}, QueryKind::Select, 0});
    // front() refers into a temporary vector; returning by value copies the plan out before that
    // vector is destroyed.
    return QueryPlanner::Plan(model).front();
}

// The message of the planning error, or "<no error>".
inline std::string PlanError(const std::string& schema, const std::string& sql, int32_t line = 0) {
    SchemaModel model = SchemaModel::Build(schema);
    // The kind is Select whatever the SQL says, and tests pass UPDATE, INSERT and DELETE texts
    // this way too.
    model.Queries.push_back(QueryDef{"q", sql, {}, QueryKind::Select, line});
    try {
        // The plans are dropped, as only the error matters. Building the model happens outside the
        // try, so an exception from a bad schema escapes to the test and is not mistaken for a
        // planning error.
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
    // The plan must have a root, which is not checked here.
    for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
        s += (s.empty() ? "" : ">") + std::string(QueryPlanNodeKindName(n->Kind));
    }
    return s;
}

inline std::string Bindings(const TableAccess& a) {
    std::string s;
    for (const auto& b : a.Bindings) {
        // An exact match is joined with = and a LIKE prefix with the word starts, so two bindings
        // read like a=1,b starts x.
        s += (s.empty() ? "" : ",") + b.Column + (b.IsLikePrefix ? " starts " : "=") + ExprText(b.Value);
    }
    return s;
}

// Everything a later stage reads of a plan, as text.
inline std::string Dump(const QueryPlan& p) {
    std::string s = p.QueryName + "|" + QueryKindName(p.Kind) + "|" + p.Summary + "|" + p.Complexity + "|" +
                    std::to_string(p.EstimatedRows) + "|" + std::to_string(p.SortBufferRows) + "\n";
    for (const auto& a : p.Accesses) {
        // Strategy and mode are written as their enum numbers, so reordering those enumerators
        // changes this text. A bound that is not set shows as a dash.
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

// The operator tree as indented text: each node with what an executor
// reads of it (ordering, limit, grouping, computed aggregates, join sides and
// keys, access paths with bindings and bounds).
inline std::string OrderText(const std::vector<OrderByItem>& items) {
    std::string s;
    for (const auto& o : items) {
        // ResultColumn counts from zero but is shown counting from one, so 0 prints as #1; a
        // negative value prints no number. Ascending order is left unmarked.
        s += (s.empty() ? "" : ", ") + (o.ResultColumn >= 0 ? "#" + std::to_string(o.ResultColumn + 1) + " " : "") +
             ExprText(o.Expr) + (o.Descending ? " DESC" : "");
    }
    return s;
}

inline std::string ListText(const std::vector<QueryExprPtr>& items) {
    std::string s;
    // An empty list gives an empty string, so an aggregate without grouping prints as by [].
    for (const auto& e : items) s += (s.empty() ? "" : ", ") + ExprText(e);
    return s;
}

inline std::string AccessText(const TableAccess& a) {
    std::string s = "Access " + a.Table->Name + " as " + a.ReferenceName() + ": " + a.Description;
    if (!a.Bindings.empty()) s += " [" + Bindings(a) + "]";
    // A bound printed without incl is exclusive.
    if (a.LowerBound) s += " from " + ExprText(a.LowerBound->Value) + (a.LowerBound->Inclusive ? " incl" : "");
    if (a.UpperBound) s += " to " + ExprText(a.UpperBound->Value) + (a.UpperBound->Inclusive ? " incl" : "");
    return s;
}

// Walks the tree in pre-order and appends one line per node to out. PrintPlan starts at depth 0,
// and each level down adds two spaces of indent.
inline void PrintNode(const QueryPlan& plan, const QueryPlanNode& n, int depth, std::string& out) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    if (auto a = n.As<TableAccessPlanNode>()) {
        line += AccessText(*a->Access);
    } else if (auto j = n.As<JoinPlanNode>()) {
        line += std::string("Join ") + JoinTypeName(j->JoinType) + " on " + ExprText(j->Condition);
        if (j->JoinPlan) {
            const JoinPlan& p = *j->JoinPlan;
            line += ": " + p.Description + " outer=" + std::to_string(p.OuterAccessIndex) +
                    " inner=" + std::to_string(p.InnerAccessIndex);
            // Keys are shown only if the join has an outer key column; a missing inner one prints
            // as a question mark.
            if (p.OuterColumn) line += " keys " + *p.OuterColumn + "=" + p.InnerColumn.value_or("?");
        }
    } else if (auto f = n.As<FilterPlanNode>()) {
        line += n.Description + " " + ExprText(f->Predicate);
    } else if (auto g = n.As<AggregatePlanNode>()) {
        line += n.Description + " by [" + ListText(g->GroupBy) + "] computes [" + ListText(g->Aggregates) + "]";
    } else if (auto h = n.As<HashAggregatePlanNode>()) {
        line += n.Description + " by [" + ListText(h->GroupBy) + "] computes [" + ListText(h->Aggregates) + "]";
    } else if (auto sort = n.As<SortPlanNode>()) {
        line += n.Description + ": " + OrderText(sort->OrderBy);
    } else if (auto m = n.As<MultiPassSortPlanNode>()) {
        line += n.Description + ": " + OrderText(m->OrderBy);
    } else if (auto t = n.As<TopKPlanNode>()) {
        line += n.Description + " " + ExprText(t->Limit) + ": " + OrderText(t->OrderBy);
    } else if (auto l = n.As<LimitPlanNode>()) {
        line += n.Description + " " + ExprText(l->Limit);
    } else if (auto p = n.As<ProjectionPlanNode>()) {
        line += "Projection " + ListText(p->SelectList);
    } else {
        // A node type without a branch above still gets a line, but only with its description, so
        // a new type needs its own branch to show its details.
        line += n.Description;
    }
    out += line + "\n";
    for (const auto& c : n.Children) PrintNode(plan, *c, depth + 1, out);
}

inline std::string PrintPlan(const QueryPlan& plan) {
    std::string out;
    // A plan without a root gives an empty string.
    if (plan.Root) PrintNode(plan, *plan.Root, 0, out);
    return out;
}

} // namespace vantorel::testing
