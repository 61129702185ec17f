/*
 * Runs pairs of SQL texts in an in-memory SQLite database and compares the rows they print.
 * CheckAgainstSqlite parses and plans one query, prints the parsed form through OriginalSql, and
 * prints the plan through Split, SelectSql and SourceSql; Run executes both texts and turns the
 * rows into strings. The printers share Sql, whose output depends on the global gQualifyFrom,
 * which is set around the rebuild and cleared right after it. The tables are declared twice, in
 * kSchema for the planner and in kSqliteData for SQLite, and the two must agree.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "core/query/QueryParser.hpp"
#include "core/query/QueryPlannerTestUtil.hpp"
#include "core/query/QueryText.hpp"

using namespace vantorel;
using namespace vantorel::testing;

// SQLite is the reference for what a query means. Each accepted query runs in
// SQLite as written, and again as rebuilt from its plan: the plan's ordering,
// limit, grouping, HAVING, join keys and access bindings and bounds (with
// literal values converted to the column's type as the generated C converts
// them). Both must return the same rows in the same order. Aggregates read
// above an aggregate node must be among the aggregates it computes.

namespace {

// Columns x, d and s of t have indexes and y has none, and p has one on a but not on b, so the
// queries can reach both index paths and scans. A column added here must also be added to
// kSqliteData, or the printed SQL will not prepare.
const std::string kSchema = "CREATE TABLE t (id uint32 PRIMARY KEY, x int32, y int32, s char[16], d double);\n"
                            "CREATE INDEX t_x ON t (x);\n"
                            "CREATE INDEX t_d ON t (d);\n"
                            "CREATE INDEX t_s ON t (s);\n"
                            "CREATE TABLE u (id uint32 PRIMARY KEY, x int32 NOT NULL, y int32);\n"
                            "CREATE TABLE p (id uint32 PRIMARY KEY, a uint32 NOT NULL, b uint32 NOT NULL);\n"
                            "CREATE INDEX p_a ON p (a);\n";

// The same tables in SQLite, with rows chosen so that x, y, id and d order
// the rows differently and a few values repeat or are NULL.
const char* kSqliteData = R"(
CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER, s TEXT, d REAL);
CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER NOT NULL, y INTEGER);
CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER NOT NULL);
INSERT INTO t VALUES (1, 3, -2, 'bravo', 2.5), (2, 1, 4, 'alpha', 9007199254740992.0), (3, 4, 1, 'charlie', -1.0),
  (4, 1, 0, 'bravo', 7.0), (5, NULL, 3, 'delta', 9007199254740992.0), (6, 2, -5, NULL, 0.5),
  (7, 4, 2, 'echo', NULL), (8, 0, 6, 'alpha', 3.25), (9, 3, -1, 'b%', 1e300), (10, 2, 5, 'foxtrot', -7.5);
INSERT INTO u VALUES (1, 4, 10), (2, 1, 20), (3, 3, NULL), (4, 9, 40), (5, 1, 50), (6, 2, 60);
INSERT INTO p VALUES (1, 2, 2), (2, 3, 1), (3, 1, 3), (4, 4, 4), (5, 2, 5), (6, 6, 2);
)";

// Owns the connection. The database lives in memory, so it starts out the same on each run and is
// gone once the connection closes.
struct Db {
    sqlite3* db = nullptr;
    Db() {
        sqlite3_open(":memory:", &db);
        char* err = nullptr;
        // The generated LIKE compares case-sensitively.
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA case_sensitive_like = ON;", nullptr, nullptr, &err), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, kSqliteData, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // The message is null when sqlite3_exec succeeds, and sqlite3_free accepts null.
        sqlite3_free(err);
    }
    ~Db() { sqlite3_close(db); }
};

// Ok turns true only when the statement ran to its end. Columns is known as soon as the text has
// been prepared, even if the result is empty.
struct Rows {
    bool Ok = false;
    std::string Error;
    int Columns = 0;
    std::vector<std::string> List;
};

// Parameters take fixed values: LIMIT parameters 4, text parameters 'b%',
// numbers 3.
Rows Run(sqlite3* db, const std::string& sql) {
    Rows r;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // When preparing fails, SQLite leaves the statement null, so there is nothing to finalize
        // before returning.
        r.Error = sqlite3_errmsg(db);
        return r;
    }
    for (int i = 1; i <= sqlite3_bind_parameter_count(st); ++i) {
        // SQLite returns a null name for a bare "?", which std::string cannot take. The texts run
        // here get their parameters from Sql, which prints each one as a colon and a name.
        std::string name = sqlite3_bind_parameter_name(st, i);
        if (name == ":n") {
            sqlite3_bind_int(st, i, 4);
        } else if (name.rfind(":txt", 0) == 0) {
            // SQLITE_STATIC tells SQLite not to copy the text, which is fine for a string literal
            // because it outlives the statement.
            sqlite3_bind_text(st, i, "b%", -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_int(st, i, 3);
        }
    }
    r.Columns = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < r.Columns; ++c) {
            const unsigned char* text = sqlite3_column_text(st, c);
            // The text pointer is valid only until the next step, so it is copied here. A null
            // pointer means SQL NULL and is printed as a word: id 5 with its missing x gives
            // "5|NULL".
            row += (c ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL"));
        }
        r.List.push_back(row);
    }
    // The loop ends on any code other than SQLITE_ROW, so a runtime error has to be told apart
    // from the normal end. The message is read before sqlite3_finalize, while it still belongs to
    // this statement.
    r.Ok = rc == SQLITE_DONE;
    if (!r.Ok) r.Error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return r;
}

// ---- SQL text of expressions ----

// When set, bare columns print qualified with the reference of the access
// that holds them, so that SQLite cannot read them as a select-list name.
const QueryPlan* gQualifyFrom = nullptr;

// Walks the expression tree and prints it for SQLite. Operators get parentheses at each level, so
// the text keeps the grouping of the tree and does not lean on SQLite's precedence. A null
// expression gives empty text.
std::string Sql(const QueryExprPtr& e) {
    if (!e) return "";
    if (auto c = e->As<ColumnRefExpr>()) {
        if (c->Table) return *c->Table + "." + c->Column;
        // The first access whose table has the column gives the qualifier. Take SELECT id, y AS x
        // FROM t ORDER BY x: SQLite sorts by y, so id 6 comes first. If a plan sorted by the
        // column x instead, a bare x would still be read as the AS name and hide the mistake; t.x
        // puts id 5, with its NULL, first.
        if (gQualifyFrom) {
            for (const auto& a : gQualifyFrom->Accesses) {
                for (const auto& col : a->Table->Columns) {
                    if (querytext::EqualsIgnoreCase(col.Name, c->Column)) return a->ReferenceName() + "." + c->Column;
                }
            }
        }
        return c->Column;
    }
    if (auto p = e->As<QueryParamExpr>()) {
        // The txt prefix carries the parameter's type into its name, which is all Run sees when it
        // picks a value: @q char[16] becomes :txtq and is bound as text, @p int32 becomes :p and
        // is bound as 3.
        return p->Type == TovelType::Char ? ":txt" + p->Name : ":" + p->Name;
    }
    if (auto l = e->As<LiteralExpr>()) {
        if (l->Text == "null") return "NULL";
        if (l->Text == "true") return "1";
        if (l->Text == "false") return "0";
        // String literals arrive in double quotes, which SQLite reads as identifiers first. The
        // outer quotes are cut off and single quotes inside are doubled, so "it's" becomes
        // 'it''s'.
        if (!l->Text.empty() && l->Text.front() == '"') {
            std::string body = l->Text.substr(1, l->Text.size() - 2), out = "'";
            for (char ch : body) out += ch == '\'' ? std::string("''") : std::string(1, ch);
            return out + "'";
        }
        return l->Text;
    }
    if (auto b = e->As<BinaryExpr>()) {
        // The null tests are binary nodes whose operator text is already complete, so the right
        // side is not printed.
        if (b->Op == "IS NULL" || b->Op == "IS NOT NULL") return "(" + Sql(b->Left) + " " + b->Op + ")";
        return "(" + Sql(b->Left) + " " + b->Op + " " + Sql(b->Right) + ")";
    }
    if (auto u = e->As<UnaryExpr>()) return "(" + u->Op + " " + Sql(u->Operand) + ")";
    if (auto f = e->As<FunctionCallExpr>()) {
        std::string s = f->Name + "(";
        for (size_t i = 0; i < f->Args.size(); ++i) s += (i ? ", " : "") + Sql(f->Args[i]);
        return s + ")";
    }
    if (auto a = e->As<AliasExpr>()) return Sql(a->Expr) + " AS " + a->Alias;
    // Whatever no branch above matches prints as a star. A new expression class therefore needs
    // its own branch, or it would silently turn into * in both texts.
    return "*";
}

std::string SqlList(const std::vector<QueryExprPtr>& list) {
    std::string s;
    for (const auto& e : list) s += (s.empty() ? "" : ", ") + Sql(e);
    return s;
}

std::string From(const std::string& table, const std::optional<std::string>& alias) {
    return table + (alias ? " AS " + *alias : "");
}

// The query as written, in SQLite's dialect.
std::string OriginalSql(const ParsedSelectQuery& q, bool withTail) {
    // ORDER BY and LIMIT are left out on purpose: the caller adds them through Tail, which needs
    // the column count of this text first.
    std::string s = std::string("SELECT ") + (q.IsDistinct ? "DISTINCT " : "") + SqlList(q.SelectList) + " FROM " +
                    From(q.FromTable, q.FromAlias);
    for (const auto& j : q.Joins) {
        // The text is picked by the numeric value of JoinType, so the entries must stay in the
        // enum's order. SourceSql has the same table.
        static const char* names[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN "};
        s += names[static_cast<int>(j.Type)] + From(j.Table, j.Alias) + " ON " + Sql(j.Condition);
    }
    if (q.Where) s += " WHERE " + Sql(q.Where);
    if (!q.GroupBy.empty()) s += " GROUP BY " + SqlList(q.GroupBy);
    if (q.Having) s += " HAVING " + Sql(q.Having);
    // One flag joins all branches, so a query is either wholly UNION or wholly UNION ALL. Each
    // branch is printed by a recursive call.
    for (const auto& b : q.Unions) s += std::string(q.UnionDeduplicates ? " UNION " : " UNION ALL ") + OriginalSql(*b, false);
    if (!withTail) return s;
    return s;
}

std::string OrderSql(const std::vector<OrderByItem>& items) {
    std::string s;
    for (const auto& o : items) {
        // ResultColumn counts from 0 and is negative when the item is an expression. SQL positions
        // count from 1, so a ResultColumn of 1 prints as 2.
        s += (s.empty() ? "" : ", ") + (o.ResultColumn >= 0 ? std::to_string(o.ResultColumn + 1) : Sql(o.Expr)) +
             (o.Descending ? " DESC" : "");
    }
    return s;
}

// ORDER BY with every result column appended, so that ties come out in one
// order in both runs.
std::string Tail(const std::string& order, int columns, const QueryExprPtr& limit) {
    // For the order "t.x", two columns and a limit of 4 this gives ORDER BY t.x, 1, 2 LIMIT 4. The
    // extra columns also matter for the limit: with ties at the cut, the two runs could otherwise
    // keep different rows. Without an order nothing is appended, and the caller compares in a way
    // that ignores order.
    std::string s;
    if (!order.empty()) {
        s += " ORDER BY " + order;
        for (int c = 1; c <= columns; ++c) s += ", " + std::to_string(c);
    }
    if (limit) s += " LIMIT " + Sql(limit);
    return s;
}

// ---- the query rebuilt from its plan ----

const ColumnDef* ColumnOf(const TableDef& t, const std::string& name) {
    for (const auto& c : t.Columns) {
        if (querytext::EqualsIgnoreCase(c.Name, name)) return &c;
    }
    return nullptr;
}

// A binding or bound value as the generated C holds it: a literal converted
// to the column's type.
std::string CValue(const TableDef& table, const std::string& column, const QueryExprPtr& value) {
    // For the double column d, 9007199254740993 has no exact double and becomes
    // 9007199254740992.0, the value held by ids 2 and 5. SQLite compares the written integer
    // exactly, so d < 9007199254740993 keeps both rows, while a strict bound made from the
    // converted value would lose them. Printing the converted value makes such a loss visible.
    // Parameters and quoted text pass through unchanged.
    const ColumnDef* c = ColumnOf(table, column);
    auto lit = value->As<LiteralExpr>();
    if (c && lit && (c->Type == TovelType::Double || c->Type == TovelType::Float) && !lit->Text.empty() &&
        lit->Text.front() != '"') {
        // A float column rounds to single precision first and is then widened, so the printed
        // value is the one a float variable would hold.
        double v = c->Type == TovelType::Float ? static_cast<double>(std::strtof(lit->Text.c_str(), nullptr))
                                               : std::strtod(lit->Text.c_str(), nullptr);
        char buf[64];
        // Seventeen significant digits are enough to read back the same double.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        std::string s = buf;
        // A whole number such as 2 prints without a point, and SQLite would take it as an integer;
        // 2.0 keeps it a floating-point value.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    return Sql(value);
}

std::string AccessConditions(const TableAccess& a) {
    // Joins the equality bindings and the range bounds with AND. The result is empty when the
    // access narrows nothing, which And understands as no condition. Names are qualified because
    // both sides of a join may have the same column.
    std::string s;
    auto add = [&](const std::string& c) { s += (s.empty() ? "" : " AND ") + c; };
    const std::string ref = a.ReferenceName() + ".";
    for (const auto& b : a.Bindings) {
        // A prefix binding is not an equality: LIKE "b%" also accepts 'bravo', which a test with =
        // would reject.
        if (!b.IsLikePrefix) add("(" + ref + b.Column + " = " + CValue(*a.Table, b.Column, b.Value) + ")");
    }
    if (a.LowerBound) {
        add("(" + ref + a.LowerBound->Column + (a.LowerBound->Inclusive ? " >= " : " > ") +
            CValue(*a.Table, a.LowerBound->Column, a.LowerBound->Value) + ")");
    }
    if (a.UpperBound) {
        add("(" + ref + a.UpperBound->Column + (a.UpperBound->Inclusive ? " <= " : " < ") +
            CValue(*a.Table, a.UpperBound->Column, a.UpperBound->Value) + ")");
    }
    return s;
}

// Conditions are kept apart from the FROM text because in an outer join it matters whether they
// stand in ON or in WHERE.
struct Rebuilt {
    std::string From;  // FROM clause body
    std::string Where; // conjuncts from accesses on preserved sides
};

// Empty text means no condition, so callers can combine parts without checking which of them
// exist.
std::string And(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return "(" + a + " AND " + b + ")";
}

// FROM text of a join tree, joins in the order the tree runs them. A join
// node's type is written for the sides as the query lists them; where the
// tree drives a step from the side written second the preserved side flips.
Rebuilt SourceSql(const QueryPlanNode& n) {
    // A single table is the end of the recursion: its access conditions start out as WHERE text,
    // and a join above may move them.
    if (auto a = n.As<TableAccessPlanNode>()) {
        return {From(a->Access->Table->Name, a->Access->Alias), AccessConditions(*a->Access)};
    }
    auto j = n.As<JoinPlanNode>();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty result returned.
    EXPECT_TRUE(j) << n.Description;
    if (!j) return {};
    // The tree is expected to be left-deep: the first child may be another join, the second must
    // be a table access.
    Rebuilt outer = SourceSql(*n.Children[0]);
    auto innerAccess = n.Children[1]->As<TableAccessPlanNode>();
    EXPECT_TRUE(innerAccess);
    const TableAccess& inner = *innerAccess->Access;
    // Only the lowest step, where both children are tables, can run from the table written second.
    // Then t LEFT JOIN u driven from u is printed as u RIGHT JOIN t, which still preserves t.
    // Inner and full joins are symmetric and need no change.
    const bool swapped = j->JoinPlan && j->JoinPlan->OuterAccessIndex == 1 && n.Children[0]->As<TableAccessPlanNode>();
    JoinType type = j->JoinType;
    if (swapped && type == JoinType::Left) type = JoinType::Right;
    else if (swapped && type == JoinType::Right) type = JoinType::Left;
    std::string on = Sql(j->Condition);
    // Printing the keys alone, not the whole condition, tests the plan: if the condition holds
    // more than this equality and no other node applies the rest, the rebuilt query returns too
    // many rows.
    if (j->JoinPlan && j->JoinPlan->OuterColumn && j->JoinPlan->InnerColumn) {
        // Merge and hash joins match on their key columns alone.
        auto outerAccess = n.Children[0]->As<TableAccessPlanNode>();
        EXPECT_TRUE(outerAccess);
        on = "(" + outerAccess->Access->ReferenceName() + "." + *j->JoinPlan->OuterColumn + " = " +
             inner.ReferenceName() + "." + *j->JoinPlan->InnerColumn + ")";
    }
    std::string innerConditions = AccessConditions(inner);
    Rebuilt r;
    r.Where = outer.Where;
    static const char* names[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN "};
    // Suppose u is looked up by u.id = t.x in a LEFT JOIN. In WHERE that test would remove id 5,
    // whose x is NULL, and id 8, whose x of 0 matches no u; inside ON both stay with NULLs.
    if (type == JoinType::Left || type == JoinType::Full) {
        on = And(on, innerConditions); // the null-extended side narrows inside ON
    } else {
        r.Where = And(r.Where, innerConditions);
    }
    if (type == JoinType::Right) {
        // The outer rows are the null-extended side: their narrowing moves into ON.
        on = And(on, outer.Where);
        r.Where.clear();
    }
    r.From = outer.From + names[static_cast<int>(type)] + From(inner.Table->Name, inner.Alias) + " ON " + on;
    return r;
}

// The plain pointers borrow from the plan, which must outlive this struct. Null or empty members
// mean that the plan has no such node, not that something went wrong.
struct Pieces {
    const ProjectionPlanNode* Projection = nullptr;
    std::vector<OrderByItem> Order;
    QueryExprPtr Limit;
    QueryExprPtr Having;
    const QueryPlanNode* Grouping = nullptr;
    std::vector<QueryExprPtr> GroupBy;
    std::vector<QueryExprPtr> Computed;
    bool Distinct = false;
    QueryExprPtr Where;
    const UnionPlanNode* Union = nullptr;
    const AppendPlanNode* Append = nullptr;
    const QueryPlanNode* Source = nullptr;
};

// Follows the first child from the root downwards and files each node under its clause. It stops
// at the first node that combines inputs or reads a table.
Pieces Split(const QueryPlanNode& root) {
    Pieces p;
    const QueryPlanNode* n = &root;
    while (n) {
        const QueryPlanNode* next = n->Children.empty() ? nullptr : n->Children.front().get();
        if (auto pr = n->As<ProjectionPlanNode>()) {
            p.Projection = pr;
        } else if (auto l = n->As<LimitPlanNode>()) {
            p.Limit = l->Limit;
        } else if (auto t = n->As<TopKPlanNode>()) {
            // TopK is a sort and a limit in one node, so it fills both members.
            p.Limit = t->Limit;
            p.Order = t->OrderBy;
        } else if (auto s = n->As<SortPlanNode>()) {
            // Grouping sorts are told apart from result sorts only by their description text, and
            // HAVING filters below in the same way. If the planner words either differently, the
            // clause ends up in the wrong place here.
            if (n->Description == "GROUP BY sort") {
                // the input order of grouping; the result order comes from above
            } else {
                p.Order = s->OrderBy;
            }
        } else if (auto m = n->As<MultiPassSortPlanNode>()) {
            p.Order = m->OrderBy;
        } else if (auto f = n->As<FilterPlanNode>()) {
            if (n->Description == "HAVING filter") {
                p.Having = f->Predicate;
            } else {
                p.Where = f->Predicate;
            }
        } else if (auto g = n->As<AggregatePlanNode>()) {
            p.Grouping = n;
            p.GroupBy = g->GroupBy;
            p.Computed = g->Aggregates;
        } else if (auto h = n->As<HashAggregatePlanNode>()) {
            p.Grouping = n;
            p.GroupBy = h->GroupBy;
            p.Computed = h->Aggregates;
        } else if (n->Kind == QueryPlanNodeKind::Distinct || n->Kind == QueryPlanNodeKind::HashDistinct) {
            p.Distinct = true;
        } else if (auto u = n->As<UnionPlanNode>()) {
            p.Union = u;
            // The walk stops because the branches are separate queries; RebuiltSql calls Split
            // again on each of them.
            return p;
        } else if (auto a = n->As<AppendPlanNode>()) {
            p.Append = a;
            return p;
        } else if (n->Kind == QueryPlanNodeKind::Ranking) {
            // window values are not rebuilt
        } else {
            // Joins and table accesses end up here, but so does any node kind without a branch
            // above. SourceSql then reports it as neither an access nor a join, so a new plan node
            // needs its own branch.
            p.Source = n;
            return p;
        }
        n = next;
    }
    return p;
}

// One SELECT (a whole query, or one branch of a UNION) from its subtree.
std::string SelectSql(const Pieces& p, const std::vector<QueryExprPtr>& selectList) {
    // The select list is a parameter because a union branch may have no Projection of its own.
    EXPECT_TRUE(p.Source);
    if (!p.Source) return "";
    Rebuilt src = SourceSql(*p.Source);
    // Access conditions are added to the filter even where they repeat it. A correct bound changes
    // nothing, as with x >= 2 AND x < 4; one that is too narrow removes rows and the comparison
    // fails.
    std::string where = And(p.Where ? Sql(p.Where) : "", src.Where);
    std::string s = std::string("SELECT ") + (p.Distinct ? "DISTINCT " : "") + SqlList(selectList) + " FROM " +
                    src.From;
    if (!where.empty()) s += " WHERE " + where;
    if (!p.GroupBy.empty()) s += " GROUP BY " + SqlList(p.GroupBy);
    if (p.Having) s += " HAVING " + Sql(p.Having);
    return s;
}

std::string RebuiltSql(const QueryPlan& plan) {
    Pieces top = Split(*plan.Root);
    EXPECT_TRUE(top.Projection);
    const auto& list = top.Projection->SelectList;
    // The cast gives both arms of the conditional a common type, since the two node classes are
    // only related through their base.
    const QueryPlanNode* combined = top.Union ? static_cast<const QueryPlanNode*>(top.Union) : top.Append;
    if (!combined) return SelectSql(top, list);
    std::string s;
    // An Append does not remove duplicates, so it prints as UNION ALL.
    const bool dedup = top.Union && top.Union->Deduplicates;
    for (size_t i = 0; i < combined->Children.size(); ++i) {
        Pieces branch = Split(*combined->Children[i]);
        // The first branch may rely on the Projection at the root, as in
        // Projection>Union>Access>Projection>Access, and then takes the root's list.
        const auto& branchList = branch.Projection ? branch.Projection->SelectList : list;
        s += (i ? (dedup ? " UNION " : " UNION ALL ") : "") + SelectSql(branch, branchList);
    }
    return s;
}

// Collects aggregates as text, so the reader and the computing node must spell a call alike to
// match. The walk stops at an aggregate and does not enter its arguments: from SUM(y) > 0 it takes
// the SUM call only.
void CollectAggregateTexts(const QueryExprPtr& e, std::set<std::string>& out) {
    if (!e) return;
    if (auto f = e->As<FunctionCallExpr>()) {
        if (f->Name == "COUNT" || f->Name == "SUM" || f->Name == "MIN" || f->Name == "MAX" || f->Name == "AVG") {
            out.insert(e->ToString());
            return;
        }
        for (const auto& a : f->Args) CollectAggregateTexts(a, out);
    } else if (auto b = e->As<BinaryExpr>()) {
        CollectAggregateTexts(b->Left, out);
        CollectAggregateTexts(b->Right, out);
    } else if (auto u = e->As<UnaryExpr>()) {
        CollectAggregateTexts(u->Operand, out);
    } else if (auto a = e->As<AliasExpr>()) {
        CollectAggregateTexts(a->Expr, out);
    }
}

// The order an access delivers, when it claims to deliver the query's.
std::optional<std::string> AccessOrderSql(const TableAccess& a, size_t items) {
    // No order can be tested if the access claims none or is a lookup; a primary-key lookup finds
    // at most one row anyway.
    if (!a.PreservesOrder || a.Strategy == ScanStrategy::PrimaryKeyLookup || a.UsesIndexLookup()) return std::nullopt;
    std::vector<std::string> keys;
    if (a.Strategy == ScanStrategy::FullScan) {
        // A full scan that claims an order delivers rows by primary key.
        keys = {a.Table->PrimaryKey()->Name};
    } else {
        // Columns fixed by a binding hold one value throughout the scan, so the visible order
        // starts after them: on an index over (a, b) with a bound, the first key is b. An ordered
        // scan starts at the first column.
        size_t skip = a.Mode == IndexAccessMode::OrderedScan ? 0 : a.Bindings.size();
        // Stops at the number of ORDER BY items. Further index columns would decide ties before
        // the result columns that Tail appends, and the two runs would differ without a real
        // fault.
        for (size_t i = skip; i < a.Index->Columns.size() && keys.size() < items; ++i) keys.push_back(a.Index->Columns[i]);
    }
    std::string s;
    for (const auto& k : keys) s += (s.empty() ? "" : ", ") + a.ReferenceName() + "." + k + (a.Descending ? " DESC" : "");
    return s;
}

// Takes the rows by value so that sorting leaves the caller's list alone. Duplicates stay, so a
// row returned twice still counts as a difference.
std::string SortedJoin(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
}

std::string Joined(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
}

void CheckAgainstSqlite(sqlite3* db, const std::string& sql) {
    SCOPED_TRACE(sql);
    ASSERT_EQ(PlanError(kSchema, sql), "<no error>");
    QueryPlan plan = PlanQuery(kSchema, sql);
    // The query is parsed separately from planning, so the reference text does not pass through
    // the plan. std::get throws if the text is not a SELECT.
    auto parsed = std::get<std::shared_ptr<const ParsedSelectQuery>>(QueryParser::Parse("q", sql));
    const ParsedSelectQuery& q = *parsed;

    // Limit present: every LIMIT is carried by a node of the plan.
    if (q.Limit) {
        bool carried = false;
        for (const QueryPlanNode* n : plan.Root->DescendantsAndSelf()) {
            // The limit may be a literal or a parameter, so the expressions are compared by their
            // text.
            if (auto l = n->As<LimitPlanNode>()) carried = carried || l->Limit->ToString() == q.Limit->ToString();
            if (auto t = n->As<TopKPlanNode>()) carried = carried || t->Limit->ToString() == q.Limit->ToString();
        }
        EXPECT_TRUE(carried) << PrintPlan(plan);
    }

    Pieces top = Split(*plan.Root);
    // Aggregates computed: whatever the projection, HAVING or ORDER BY read
    // above the aggregate node, the node computes.
    if (top.Grouping) {
        std::set<std::string> read, computed;
        for (const auto& e : top.Projection->SelectList) CollectAggregateTexts(e, read);
        CollectAggregateTexts(top.Having, read);
        for (const auto& o : top.Order) CollectAggregateTexts(o.Expr, read);
        for (const auto& e : top.Computed) computed.insert(e->ToString());
        // Only this direction is checked: an aggregate that is computed but not read above does no
        // harm.
        for (const auto& r : read) EXPECT_TRUE(computed.count(r)) << r << "\n" << PrintPlan(plan);
    }

    const std::string original = OriginalSql(q, true);
    // The first run has no ORDER BY or LIMIT. It shows that SQLite accepts the text and gives the
    // column count that Tail needs.
    Rows probe = Run(db, original);
    ASSERT_TRUE(probe.Ok) << original << ": " << probe.Error;
    const std::string written = original + Tail(OrderSql(q.OrderBy), probe.Columns, q.Limit);
    // Unions are left unqualified because their ORDER BY must refer to result columns. The pointer
    // is cleared once the rebuilt text is complete, since otherwise later texts would be qualified
    // too and it would outlive this plan.
    gQualifyFrom = q.Unions.empty() ? &plan : nullptr;
    const std::string rebuilt = RebuiltSql(plan) + Tail(OrderSql(top.Order), probe.Columns, top.Limit);
    gQualifyFrom = nullptr;
    Rows expected = Run(db, written), actual = Run(db, rebuilt);
    ASSERT_TRUE(expected.Ok) << written << ": " << expected.Error;
    ASSERT_TRUE(actual.Ok) << rebuilt << ": " << actual.Error << "\n" << PrintPlan(plan);
    // LIMIT without ORDER BY leaves open which rows are returned, so only their number can be
    // compared. Without either, the rows must match but their order is free.
    if (q.OrderBy.empty() && q.Limit) {
        EXPECT_EQ(actual.List.size(), expected.List.size()) << rebuilt << "\n" << PrintPlan(plan);
    } else if (q.OrderBy.empty()) {
        EXPECT_EQ(SortedJoin(actual.List), SortedJoin(expected.List)) << rebuilt << "\n" << PrintPlan(plan);
    } else {
        EXPECT_EQ(Joined(actual.List), Joined(expected.List)) << rebuilt << "\n" << PrintPlan(plan);
    }

    // Ordering source: an access that claims to deliver the ORDER BY must
    // give SQLite's order when its key order replaces the ORDER BY.
    if (!q.OrderBy.empty() && plan.Accesses.size() == 1 && q.Unions.empty() && q.GroupBy.empty() && !top.Grouping) {
        if (auto keys = AccessOrderSql(*plan.Accesses.front(), q.OrderBy.size())) {
            // Filters, grouping and limit stay as before; only the ORDER BY changes. For ORDER BY
            // x served by the index t_x the key is t.x, and the result must equal that of the
            // written query, ties included.
            const std::string byAccess = RebuiltSql(plan) + Tail(*keys, probe.Columns, top.Limit);
            Rows delivered = Run(db, byAccess);
            ASSERT_TRUE(delivered.Ok) << byAccess << ": " << delivered.Error;
            EXPECT_EQ(Joined(delivered.List), Joined(expected.List)) << byAccess << "\n" << PrintPlan(plan);
        }
    }
}

} // namespace

TEST(QuerySqliteDifferential, AcceptedQueriesMeanWhatSqliteMeans) {
    Db db;
    // A query listed here must be accepted by the planner. Window functions do not fit, because
    // Split skips their node. A numeric parameter named n is bound to 4 and other numeric ones to
    // 3, which suits @n as a limit.
    const char* queries[] = {
        // Ordering by AS names, columns, expressions and aggregates.
        "SELECT id, y AS x FROM t ORDER BY x",
        "SELECT id, y AS x FROM t ORDER BY x DESC LIMIT 3",
        "SELECT id AS x, x AS id FROM t ORDER BY id",
        "SELECT id, x FROM t ORDER BY x, id",
        "SELECT id FROM t ORDER BY x LIMIT 4",
        "SELECT id FROM t ORDER BY d DESC LIMIT 2",
        "SELECT TOP 3 id, s FROM t ORDER BY s",
        "SELECT id, x + y AS z FROM t ORDER BY z",
        "SELECT id FROM t ORDER BY id DESC",
        "SELECT x, COUNT(*) AS n FROM t GROUP BY x ORDER BY n DESC",
        "SELECT x AS k, COUNT(*) AS n FROM t GROUP BY k HAVING n > 1 ORDER BY k",
        "SELECT x FROM t GROUP BY x ORDER BY SUM(y)",
        "SELECT x FROM t GROUP BY x HAVING SUM(y) > 0",
        "SELECT x, MAX(d) FROM t WHERE id > 2 GROUP BY x ORDER BY MIN(y) DESC",
        "SELECT x + 1 AS k FROM t GROUP BY x ORDER BY k",
        "SELECT COUNT(*), SUM(x), MIN(s), MAX(d) FROM t",
        // Limits of every kind.
        "SELECT id FROM t WHERE x = @p int32 ORDER BY y DESC LIMIT @n uint8",
        "SELECT id FROM t ORDER BY y LIMIT 0",
        "SELECT id FROM t ORDER BY y LIMIT 300",
        "SELECT id FROM t LIMIT 3",
        "SELECT id FROM t WHERE x > 1 LIMIT @n uint16",
        // Access paths, bindings and bounds.
        "SELECT id FROM t WHERE x = 1",
        "SELECT id FROM t WHERE x >= 2 AND x < 4 ORDER BY x",
        "SELECT id FROM t WHERE id = @p uint32",
        "SELECT id FROM t WHERE d < 9007199254740993",
        "SELECT id FROM t WHERE d <= 9007199254740992",
        "SELECT id FROM t WHERE d >= 9007199254740993",
        "SELECT id FROM t WHERE d > 2 AND d < 8 ORDER BY d",
        "SELECT id FROM t WHERE s LIKE \"b%\"",
        "SELECT id FROM t WHERE s = @q char[16] OR x = 2",
        "SELECT id FROM t WHERE x BETWEEN 1 AND 3 ORDER BY id",
        "SELECT DISTINCT x FROM t",
        // Joins: sides by reference in scope, keys, order of evaluation.
        "SELECT a.id, p.id FROM p AS a JOIN p ON p.a = p.b",
        "SELECT a.id, p.id FROM p AS a JOIN p ON a.a = p.b",
        "SELECT a.id, b.id FROM p a JOIN p b ON a.id = b.a",
        "SELECT t.id, u.id FROM t u JOIN u t ON u.x = t.x",
        "SELECT t.id, u.id FROM t JOIN u ON u.x = t.x WHERE u.y > 15",
        "SELECT t.id, u.y FROM t LEFT JOIN u ON u.id = t.x",
        "SELECT t.id, u.id FROM t RIGHT JOIN u ON t.id = u.x",
        "SELECT t.id, u.id FROM t FULL JOIN u ON t.id = u.x",
        "SELECT t.id, u.id, p.id FROM t JOIN u ON u.id = t.x LEFT JOIN p ON p.id = u.x",
        "SELECT t.id, u.id, p.id FROM t JOIN u ON u.x = t.id JOIN p ON p.a = u.id WHERE p.b > 1",
        "SELECT t.x, COUNT(*) FROM t JOIN u ON u.x = t.x GROUP BY t.x ORDER BY t.x",
        "SELECT u.id, t.s FROM t JOIN u ON t.id = u.id ORDER BY t.s DESC LIMIT 3",
        // UNION: ORDER BY names a result column, by AS name first.
        "SELECT id, x AS y FROM t UNION SELECT y, x FROM t ORDER BY y",
        "SELECT id, x AS y FROM t UNION ALL SELECT y, x FROM t WHERE id > 5 ORDER BY y DESC LIMIT 4",
        "SELECT id, x FROM t UNION SELECT id, y FROM t WHERE y > 0 ORDER BY x",
        "SELECT id FROM t WHERE x = 1 UNION ALL SELECT id FROM t WHERE y < 0",
        "SELECT s FROM t UNION SELECT s FROM t WHERE id > 3 ORDER BY s LIMIT 5",
    };
    // The queries only read, so they can share one database. A failed ASSERT leaves just the call
    // for that query, and the loop goes on with the next.
    for (const char* sql : queries) CheckAgainstSqlite(db.db, sql);
}
