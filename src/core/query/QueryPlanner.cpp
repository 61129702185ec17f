/*
 * Turns the queries of a schema model into execution plans. Plan maps table names to shared
 * definitions, then tokenizes, parses and dispatches each query to the planning method for its
 * statement kind. The write methods resolve the table and check names, then function calls, then
 * comparison kinds, before an access path is wrapped in plan nodes. Names must be checked first,
 * because the later steps treat an unresolved column as unknown and let it pass. Errors travel as
 * exceptions, and Plan rethrows them with a source line when the query has one.
 */
#include "core/query/QueryPlanner.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/model/Errors.hpp"
#include "core/query/QueryParser.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"
#include "core/schema/SchemaLexer.hpp"

namespace vantorel {

using querytext::EqualsIgnoreCase;

// The single rule for equal names, shared by NameSet, the NameMap templates and the column
// lookups. Changing it changes what counts as a duplicate table, alias or column.
bool NameEquals(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

bool NameSet::Contains(std::string_view name) const {
    for (const auto& n : names_) {
        if (NameEquals(n, name)) return true;
    }
    return false;
}

// The first spelling wins: after Add("Id"), Add("ID") changes nothing and Names() still holds
// "Id".
void NameSet::Add(const std::string& name) {
    if (!Contains(name)) names_.push_back(name);
}

void NameSet::Remove(std::string_view name) {
    for (auto it = names_.begin(); it != names_.end(); ++it) {
        if (NameEquals(*it, name)) {
            // Erasing invalidates the iterator, so the loop has to end here. Nothing is missed,
            // since Add never lets in two names that are equal.
            names_.erase(it);
            return;
        }
    }
}

namespace planner_detail {

// Never returns normally. Callers rely on this and dereference a looked-up pointer right after the
// null check that calls it.
void Fail(const std::string& queryName, const std::string& detail) { throw QueryPlanException(queryName, detail); }

// Returns the first match as a pointer into table.Columns, or null. The pointer is good only while
// that table definition lives.
const ColumnDef* FindColumn(const TableDef& table, std::string_view name) {
    for (const auto& c : table.Columns) {
        if (NameEquals(c.Name, name)) return &c;
    }
    return nullptr;
}

// Registers the table under its alias if it has one, else under the name as written. After "users
// u" the key is u, and "users" no longer works as a qualifier. Two references to one table without
// aliases collide on the same key and fail.
TableDefPtr ResolveTableRef(const std::string& queryName, const std::string& tableName,
                            const std::optional<std::string>& alias, const TableMap& tables, AliasMap& aliases) {
    const TableDefPtr* table = tables.Find(tableName);
    if (!table) Fail(queryName, "Unknown table '" + tableName + "'");
    std::string refName = alias ? *alias : tableName;
    if (!aliases.Add(refName, *table)) Fail(queryName, "Duplicate table reference or alias '" + refName + "'");
    return *table;
}

namespace {
// A qualified reference is looked up in the named table alone, an unqualified one in all
// registered tables.
void ValidateColumnRef(const std::string& queryName, const ColumnRefExpr& ref, const AliasMap& aliases) {
    if (ref.Table) {
        const TableDefPtr* table = aliases.Find(*ref.Table);
        if (!table) Fail(queryName, "Unknown table alias '" + *ref.Table + "'");
        if (!FindColumn(**table, ref.Column)) {
            Fail(queryName, "Column '" + ref.Column + "' not found in table '" + (*table)->Name + "'");
        }
        return;
    }
    // Counts every match rather than stopping at the first, because a second one makes the name
    // ambiguous. With a table joined to itself as a and b, each of its columns counts 2 and has to
    // be qualified.
    int found = 0;
    for (const auto& e : aliases.Entries()) {
        if (FindColumn(*e.second, ref.Column)) ++found;
    }
    if (found == 0) Fail(queryName, "Column '" + ref.Column + "' not found in any referenced table");
    if (found > 1) {
        Fail(queryName, "Ambiguous column '" + ref.Column + "' \xE2\x80\x94 qualify with table alias");
    }
}
} // namespace

// Walks the expression and checks the column references in it. A null expression passes, so
// callers can hand over an absent WHERE as it is. Node kinds without a branch here, such as
// literals and parameters, name no column and pass too.
void ValidateExpr(const std::string& queryName, const QueryExprPtr& expr, const AliasMap& aliases) {
    if (!expr) return;
    if (auto c = expr->As<ColumnRefExpr>()) {
        ValidateColumnRef(queryName, *c, aliases);
    } else if (auto b = expr->As<BinaryExpr>()) {
        // Tested before the operands are visited, so this is the message even if an operand also
        // names an unknown column.
        if (b->Op == "IN" || b->Op == "NOT IN") {
            Fail(queryName, b->Op + " is not supported by Vantorel query code generation.");
        }
        ValidateExpr(queryName, b->Left, aliases);
        ValidateExpr(queryName, b->Right, aliases);
    } else if (auto u = expr->As<UnaryExpr>()) {
        ValidateExpr(queryName, u->Operand, aliases);
    } else if (auto f = expr->As<FunctionCallExpr>()) {
        for (const auto& a : f->Args) {
            // A star names no column, so there is nothing to resolve. Whether the function may
            // take one is decided in CheckCalls.
            if (!a->Is<StarExpr>()) ValidateExpr(queryName, a, aliases);
        }
    } else if (auto a = expr->As<AliasExpr>()) {
        ValidateExpr(queryName, a->Expr, aliases);
    }
}

void ValidateExprList(const std::string& queryName, const std::vector<QueryExprPtr>& list, const AliasMap& aliases) {
    for (const auto& e : list) ValidateExpr(queryName, e, aliases);
}

// Null stands for "no condition", so it drops out, and two nulls give null. The operands are
// shared, not copied, and SplitConjuncts can take the AND apart again.
QueryExprPtr CombineConditions(const QueryExprPtr& a, const QueryExprPtr& b) {
    if (!a) return b;
    if (!b) return a;
    return std::make_shared<BinaryExpr>(a, "AND", b);
}

// The comparison is exact: a name in lower case is no aggregate here, and CheckCalls would refuse
// it as an unsupported function.
bool IsAggregateName(const std::string& name) {
    return name == "COUNT" || name == "SUM" || name == "MIN" || name == "MAX" || name == "AVG";
}

// KindOf tests these two names on its own, so a further window function has to be added there as
// well.
bool IsWindowName(const std::string& name) { return name == "ROW_NUMBER" || name == "RANK"; }

// Function calls the generated code evaluates the way SQL does. Anything else
// would be compiled to a constant, so it is refused here.
void CheckCalls(const std::string& queryName, const QueryExprPtr& expr, bool aggregatesAllowed,
                      const std::string& clause, bool insideAggregate) {
    if (!expr) return;
    if (auto f = expr->As<FunctionCallExpr>()) {
        // Refused wherever this walk meets one. A caller that accepts a window function as a whole
        // select item must therefore not pass that item here.
        if (IsWindowName(f->Name)) {
            Fail(queryName, "Window function '" + f->Name + "' must be a whole select item");
        }
        if (IsAggregateName(f->Name)) {
            if (!aggregatesAllowed) Fail(queryName, "Aggregate function '" + f->Name + "' is not allowed in " + clause);
            // The flag is set by the recursion below and handed down through other nodes, so
            // SUM(COALESCE(MAX(x), 0)) is caught at MAX although MAX is not a direct argument of
            // SUM.
            if (insideAggregate) Fail(queryName, "Aggregate functions cannot be nested");
            if (f->Args.size() != 1) Fail(queryName, "Aggregate function '" + f->Name + "' takes exactly one argument");
            // COUNT(*) gets past this test, and the recursive call then finds no branch for the
            // star and ends.
            if (f->Args[0]->Is<StarExpr>() && f->Name != "COUNT") {
                Fail(queryName, "'*' is only allowed as the argument of COUNT");
            }
            CheckCalls(queryName, f->Args[0], aggregatesAllowed, clause, true);
            return;
        }
        // The list of accepted functions ends here. Adding one means the code that evaluates calls
        // must know it too, as the comment above the function explains.
        if (f->Name != "COALESCE") Fail(queryName, "Function '" + f->Name + "' is not supported");
        if (f->Args.size() < 2) Fail(queryName, "Function 'COALESCE' takes at least two arguments");
        for (const auto& a : f->Args) {
            // Has to be tested before the recursion, which would let a star through without a
            // word.
            if (a->Is<StarExpr>()) Fail(queryName, "'*' is only allowed as the argument of COUNT");
            // The flag goes on unchanged, so both SUM(COALESCE(a, 0)) and, where aggregates are
            // allowed, COALESCE(SUM(a), 0) pass.
            CheckCalls(queryName, a, aggregatesAllowed, clause, insideAggregate);
        }
    } else if (auto b = expr->As<BinaryExpr>()) {
        CheckCalls(queryName, b->Left, aggregatesAllowed, clause, insideAggregate);
        CheckCalls(queryName, b->Right, aggregatesAllowed, clause, insideAggregate);
    } else if (auto u = expr->As<UnaryExpr>()) {
        CheckCalls(queryName, u->Operand, aggregatesAllowed, clause, insideAggregate);
    } else if (auto a = expr->As<AliasExpr>()) {
        CheckCalls(queryName, a->Expr, aggregatesAllowed, clause, insideAggregate);
    }
}


namespace {

// What a value is, as far as comparing it goes.
enum class ValueKind { Unknown, Null, Number, Text, Bool, Binary, Array };

// The order of the tests matters. Char and VarBinary come before the length test, because a char
// column of length 20 is one text and not an array of 20 values; an Int32 of length 4 is an Array.
ValueKind KindOfType(TovelType type, int32_t arrayLength) {
    if (type == TovelType::Char) return ValueKind::Text;
    if (type == TovelType::VarBinary) return ValueKind::Binary;
    if (arrayLength > 0) return ValueKind::Array;
    if (type == TovelType::Bool) return ValueKind::Bool;
    return ValueKind::Number;
}

// Derives the kind of a value from the shape of its expression. Unknown means "cannot tell", and
// CheckComparisonTypes then leaves the comparison alone.
ValueKind KindOf(const QueryExprPtr& e, const AliasMap& aliases) {
    if (!e) return ValueKind::Unknown;
    if (auto c = e->As<ColumnRefExpr>()) {
        // A missing or ambiguous column gives no key and ends as Unknown instead of an error;
        // reporting those is the task of ValidateExpr, which runs earlier.
        auto key = QueryPlanner::ResolveColumnTableKey(*c, aliases);
        const TableDefPtr* table = key ? aliases.Find(*key) : nullptr;
        const ColumnDef* column = table ? FindColumn(**table, c->Column) : nullptr;
        return column ? KindOfType(column->Type, column->ArrayLength) : ValueKind::Unknown;
    }
    if (auto p = e->As<QueryParamExpr>()) return KindOfType(p->Type, p->Type == TovelType::Char ? 0 : p->ArrayLength);
    if (auto l = e->As<LiteralExpr>()) {
        // Literals are told apart by their text alone. A leading double quote marks text, the
        // three lower-case words have their own kinds, and the rest, such as 42 or 1.5, counts as
        // a number.
        if (l->Text == "null") return ValueKind::Null;
        if (l->Text == "true" || l->Text == "false") return ValueKind::Bool;
        if (!l->Text.empty() && l->Text.front() == '"') return ValueKind::Text;
        return ValueKind::Number;
    }
    if (auto b = e->As<BinaryExpr>()) {
        const std::string& op = b->Op;
        // Arithmetic gives a number whatever its operands are. The remaining operators,
        // comparisons, LIKE, AND and OR among them, give a truth value.
        if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") return ValueKind::Number;
        return ValueKind::Bool;
    }
    // The operand plays no part. The comparison checks treat Bool and Number alike, so nothing
    // there depends on which of the two is returned.
    if (e->Is<UnaryExpr>()) return ValueKind::Bool;
    if (auto f = e->As<FunctionCallExpr>()) {
        if (f->Name == "COUNT" || f->Name == "SUM" || f->Name == "AVG") return ValueKind::Number;
        if (f->Name == "ROW_NUMBER" || f->Name == "RANK") return ValueKind::Number;
        // The calls left here, MIN, MAX and COALESCE, take the kind of their first argument that
        // has one. COALESCE(null, Name) skips the null and is Text if Name is a char column.
        for (const auto& a : f->Args) {
            ValueKind k = KindOf(a, aliases);
            if (k != ValueKind::Null && k != ValueKind::Unknown) return k;
        }
        return ValueKind::Unknown;
    }
    if (auto a = e->As<AliasExpr>()) return KindOf(a->Expr, aliases);
    return ValueKind::Unknown;
}

// LIKE and NOT LIKE are not listed, because their rule is stricter: CheckComparisonTypes wants
// text on both sides for them.
bool IsComparison(const std::string& op) {
    return op == "=" || op == "<>" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

bool IsScalar(ValueKind k) { return k == ValueKind::Number || k == ValueKind::Text || k == ValueKind::Bool; }

} // namespace

// SQL orders values of different kinds by kind, not by value (every number
// sorts before every text), and the generated C would compare bytes; either
// way the answer is not the one the comparison reads as, so such
// comparisons are refused.
void CheckComparisonTypes(const std::string& queryName, const QueryExprPtr& expr, const AliasMap& aliases) {
    if (!expr) return;
    if (auto b = expr->As<BinaryExpr>()) {
        // Operands come first, so a mismatch deep inside is reported before one around it. The
        // descent also has to precede the return below, or comparisons under AND and OR would go
        // unchecked.
        CheckComparisonTypes(queryName, b->Left, aliases);
        CheckComparisonTypes(queryName, b->Right, aliases);
        const bool like = b->Op == "LIKE" || b->Op == "NOT LIKE";
        if (!IsComparison(b->Op) && !like) return;
        ValueKind l = KindOf(b->Left, aliases), r = KindOf(b->Right, aliases);
        // A null or unknown side ends the check. This must stay ahead of the LIKE test, which
        // would otherwise refuse Name LIKE null for not being text.
        if (l == ValueKind::Unknown || r == ValueKind::Unknown || l == ValueKind::Null || r == ValueKind::Null) return;
        const std::string text = b->ToString();
        // Runs twice, with the sides swapped, so "ids = 5" and "5 = ids" both fail when ids is an
        // array. Two arrays pass, as the kind opposite is then Array as well.
        for (const auto& [array, other] : {std::pair{b->Left, r}, std::pair{b->Right, l}}) {
            if (KindOf(array, aliases) == ValueKind::Array && other != ValueKind::Array) {
                auto param = array->As<QueryParamExpr>();
                Fail(queryName, "Comparison " + text + " compares a single value with the array " +
                                    (param ? "parameter @" + param->Name
                                           : (array->Is<ColumnRefExpr>() ? "column " : "value ") + array->ToString()) +
                                    "; IN lists and array membership are not supported, write the alternatives with OR");
            }
        }
        // Arrays opposite a single value have already failed, so what is refused here is a number,
        // a truth value, a varbinary or a pair of arrays.
        if (like) {
            if (l != ValueKind::Text || r != ValueKind::Text) {
                Fail(queryName, b->Op + " needs text on both sides: " + text);
            }
            return;
        }
        // Text against a number or a truth value, in either order. A number against a truth value
        // is let through.
        const bool textNumber = (l == ValueKind::Text && (r == ValueKind::Number || r == ValueKind::Bool)) ||
                                (r == ValueKind::Text && (l == ValueKind::Number || l == ValueKind::Bool));
        if (textNumber) {
            Fail(queryName, "Comparison " + text +
                                " mixes text and a number; compare text with text and numbers with numbers");
        }
        // The inequality of the two tests is true when exactly one side is varbinary; two
        // varbinary values may be compared.
        if ((l == ValueKind::Binary) != (r == ValueKind::Binary) && (IsScalar(l) || IsScalar(r))) {
            Fail(queryName, "Comparison " + text + " mixes a varbinary value with a " +
                                (l == ValueKind::Text || r == ValueKind::Text ? "text" : "number") +
                                "; compare varbinary values with varbinary values");
        }
    } else if (auto u = expr->As<UnaryExpr>()) {
        CheckComparisonTypes(queryName, u->Operand, aliases);
    } else if (auto f = expr->As<FunctionCallExpr>()) {
        for (const auto& a : f->Args) CheckComparisonTypes(queryName, a, aliases);
    } else if (auto a = expr->As<AliasExpr>()) {
        CheckComparisonTypes(queryName, a->Expr, aliases);
    }
}

} // namespace planner_detail

using namespace planner_detail;

// Plan wraps a caught message in a new exception that names the query again, so the old prefix has
// to go first. "Query 'Q': Unknown table 'x'" becomes "Unknown table 'x'". A message that is
// shorter or starts differently comes back unchanged.
std::string QueryPlanner::StripQueryPrefix(const std::string& queryName, const std::string& message) {
    std::string prefix = "Query '" + queryName + "': ";
    if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
    return message;
}

namespace {

// Builds the tree from the inside out: table access, then a filter if there is a WHERE, then the
// write. INSERT and UPSERT pass null and get no filter.
QueryPlanNodePtr BuildWriteRoot(QueryKind kind, const TableAccessPtr& access, const QueryExprPtr& where) {
    QueryPlanNodePtr node = std::make_shared<TableAccessPlanNode>(access);
    if (where) {
        // The filter keeps the whole WHERE, including parts the access path already binds. It has
        // to, because a scan by range or LIKE prefix may return rows that fail other conditions.
        node = std::make_shared<FilterPlanNode>(node, where, NodeTexts{access->EstimatedRows, std::nullopt,
                                                                       std::string("WHERE filter")});
    }
    return std::make_shared<WritePlanNode>(
        kind, node, NodeTexts{access->EstimatedRows, access->Complexity, std::string(QueryKindName(kind))});
}

// Shared by INSERT and UPSERT; Q needs Table, Columns and Values. The word parameter appears in
// the count message alone.
template <typename Q>
std::pair<TableDefPtr, TableAccessPtr> PlanInsertShape(const std::string& queryName, const Q& query,
                                                      const TableMap& tables, const char* word) {
    const TableDefPtr* table = tables.Find(query.Table);
    if (!table) Fail(queryName, "Unknown table '" + query.Table + "'");
    for (const auto& column : query.Columns) {
        if (!FindColumn(**table, column)) {
            Fail(queryName, "Column '" + column + "' not found in table '" + (*table)->Name + "'");
        }
    }
    // Columns and values are matched by position, so three columns with two values would leave one
    // column without a value.
    if (query.Columns.size() != query.Values.size()) {
        Fail(queryName, std::string(word) + " column count (" + std::to_string(query.Columns.size()) +
                            ") does not match value count (" + std::to_string(query.Values.size()) + ")");
    }
    // Each listed column takes one value; a column listed twice has no
    // single value to take.
    for (size_t i = 0; i < query.Columns.size(); ++i) {
        // With j below i each pair is compared once. The columns (Id, ID) fail, and the message
        // gives ID, the later spelling.
        for (size_t j = 0; j < i; ++j) {
            if (NameEquals(query.Columns[i], query.Columns[j])) {
                Fail(queryName, "Column '" + query.Columns[i] + "' is listed more than once");
            }
        }
    }
    // Neither an index nor a binding is passed: nothing is searched for, and the access supplies
    // the table, row estimate, complexity and description used in the plan.
    auto access = std::make_shared<TableAccess>(*table, std::nullopt, ScanStrategy::PrimaryKeyLookup, nullptr,
                                                IndexAccessMode::None);
    return {*table, access};
}

} // namespace

QueryPlan QueryPlanner::PlanInsert(const std::string& queryName, const std::shared_ptr<const ParsedInsertQuery>& query,
                                   const TableMap& tables) {
    auto [table, access] = PlanInsertShape(queryName, *query, tables, "INSERT");
    auto root = BuildWriteRoot(QueryKind::Insert, access, nullptr);
    // The last five arguments are the parsed statements in the order SELECT, UPSERT, INSERT,
    // UPDATE, DELETE. The one for this kind is set and the others are null, as is the join plan
    // before the row estimate.
    return QueryPlan(queryName, QueryKind::Insert, root, {access}, query->ParamList(), nullptr, access->EstimatedRows,
                     access->Complexity, access->Description, nullptr, nullptr, query, nullptr, nullptr);
}

QueryPlan QueryPlanner::PlanUpsert(const std::string& queryName, const std::shared_ptr<const ParsedUpsertQuery>& query,
                                   const TableMap& tables) {
    auto [table, access] = PlanInsertShape(queryName, *query, tables, "UPSERT");
    auto root = BuildWriteRoot(QueryKind::Upsert, access, nullptr);
    return QueryPlan(queryName, QueryKind::Upsert, root, {access}, query->ParamList(), nullptr, access->EstimatedRows,
                     access->Complexity, access->Description, nullptr, query, nullptr, nullptr, nullptr);
}

QueryPlan QueryPlanner::PlanUpdate(const std::string& queryName, const std::shared_ptr<const ParsedUpdateQuery>& query,
                                   const TableMap& tables) {
    const TableDefPtr* found = tables.Find(query->Table);
    if (!found) Fail(queryName, "Unknown table '" + query->Table + "'");
    TableDefPtr table = *found;
    AliasMap aliases;
    // A write has one table, registered under the name as written, so WHERE may use a column alone
    // or qualified with that name.
    aliases.Add(query->Table, table);
    for (const auto& a : query->Assignments) {
        if (!FindColumn(*table, a.Column)) {
            Fail(queryName, "Column '" + a.Column + "' not found in table '" + table->Name + "'");
        }
        ValidateExpr(queryName, a.Value, aliases);
    }
    ValidateExpr(queryName, query->Where, aliases);

    // SQL evaluates every SET value and the WHERE against the row as it was:
    // the generated update reads its values from a copy of the old row, so
    // SET a = b, b = a swaps. A new primary key would take another row's
    // place, so it is refused.
    const ColumnDef* pk = table->PrimaryKey();
    // Serves two purposes: it refuses a second assignment to a column, and afterwards it tells
    // which indexes the update would change.
    NameSet assigned;
    for (const auto& a : query->Assignments) {
        CheckCalls(queryName, a.Value, false, "UPDATE SET", false);
        if (pk && NameEquals(a.Column, pk->Name)) {
            Fail(queryName, "UPDATE cannot assign the primary-key column '" + pk->Name + "'");
        }
        // Has to be asked before Add, which ignores a repeated name silently.
        if (assigned.Contains(a.Column)) Fail(queryName, "Column '" + a.Column + "' is assigned more than once");
        assigned.Add(a.Column);
    }
    CheckCalls(queryName, query->Where, false, "WHERE", false);
    for (const auto& a : query->Assignments) CheckComparisonTypes(queryName, a.Value, aliases);
    CheckComparisonTypes(queryName, query->Where, aliases);

    // An index whose key the update changes is not walked while updating.
    NameSet excluded;
    // One assigned column is enough: SET b = 1 excludes an index on (a, b). If such an index were
    // walked, SET n = n + 1 WHERE n > 5 could move a row ahead of the scan, which might then meet
    // it again.
    for (const auto& index : table->Indexes) {
        for (const auto& column : index.Columns) {
            if (assigned.Contains(column)) excluded.Add(index.Name);
        }
    }
    // No ORDER BY and no LIMIT are passed. With the allowed set null, a WHERE value can become a
    // key only if it refers to no column, as a parameter or literal does.
    AccessChoice choice = ChooseAccessPath(table, std::nullopt, aliases, query->Where, {}, nullptr, nullptr, &excluded);
    auto root = BuildWriteRoot(QueryKind::Update, choice.Access, query->Where);
    return QueryPlan(queryName, QueryKind::Update, root, {choice.Access}, query->ParamList(), nullptr,
                     choice.Access->EstimatedRows, choice.Access->Complexity, choice.Access->Description, nullptr,
                     nullptr, nullptr, query, nullptr);
}

// Makes the same checks in the same order as PlanUpdate, on WHERE alone. Nothing is assigned, so
// no index is excluded from the choice.
QueryPlan QueryPlanner::PlanDelete(const std::string& queryName, const std::shared_ptr<const ParsedDeleteQuery>& query,
                                   const TableMap& tables) {
    const TableDefPtr* found = tables.Find(query->Table);
    if (!found) Fail(queryName, "Unknown table '" + query->Table + "'");
    TableDefPtr table = *found;
    AliasMap aliases;
    aliases.Add(query->Table, table);
    ValidateExpr(queryName, query->Where, aliases);
    CheckCalls(queryName, query->Where, false, "WHERE", false);
    CheckComparisonTypes(queryName, query->Where, aliases);
    AccessChoice choice = ChooseAccessPath(table, std::nullopt, aliases, query->Where, {}, nullptr, nullptr);
    auto root = BuildWriteRoot(QueryKind::Delete, choice.Access, query->Where);
    return QueryPlan(queryName, QueryKind::Delete, root, {choice.Access}, query->ParamList(), nullptr,
                     choice.Access->EstimatedRows, choice.Access->Complexity, choice.Access->Description, nullptr,
                     nullptr, nullptr, nullptr, query);
}

QueryPlan QueryPlanner::PlanSelect(const std::string& queryName, const std::shared_ptr<const ParsedSelectQuery>& query,
                                   const TableMap& tables) {
    SelectPlanningState state = PlanSelectState(queryName, *query, tables);
    // The plan takes state.Query and not the query passed in, because planning resolves
    // select-list names in it. The parameter list still comes from the original.
    return QueryPlan(queryName, QueryKind::Select, state.Root, state.Accesses, query->ParamList(), state.JoinPlan,
                     state.EstimatedRows, state.Complexity, state.Summary, state.Query, nullptr, nullptr, nullptr,
                     nullptr);
}

std::vector<QueryPlan> QueryPlanner::Plan(const SchemaModel& model) {
    TableMap tables;
    // Each table is copied once into a shared definition. The index pointers that ChooseAccessPath
    // hands out point into these copies, not into the model. Add keeps the first of two tables
    // whose names differ only in case.
    for (const auto& t : model.Tables) tables.Add(t.Name, std::make_shared<const TableDef>(t));
    std::vector<QueryPlan> plans;
    plans.reserve(model.Queries.size());
    for (const auto& q : model.Queries) {
        ParsedQuery parsed;
        try {
            std::vector<Token> tokens = SchemaLexer::Tokenize(q.Sql);
            // The text is rebuilt from the schema's tokens, so its tokens are
            // those of the file unless the rebuild changed them.
            const bool mapped = tokens.size() == q.TokenLines.size() + 1;
            // The inner try is for parser errors, whose token index can be turned into a line;
            // tokenizer errors go straight to the outer handler. The tokens are moved away here,
            // so they had to be counted before.
            try {
                parsed = QueryParser::ParseTokens(q.Name, std::move(tokens));
            } catch (const QueryParseException& e) {
                // A query without a known line keeps its original exception.
                if (q.LineNumber <= 0) throw;
                int32_t line = q.LineNumber;
                // If the token counts differ or the error has no index, the line of the QUERY
                // statement stays. With 5 recorded lines, index 5 is the end token, and the
                // minimum with 4 picks the last real token's line.
                if (mapped && e.TokenIndex >= 0 && !q.TokenLines.empty()) {
                    // The end of the text stands on the line of its last token.
                    const auto index = std::min(static_cast<size_t>(e.TokenIndex), q.TokenLines.size() - 1);
                    line = q.TokenLines[index];
                }
                throw QueryParseException(line, q.Name, StripQueryPrefix(q.Name, e.what()));
            }
        } catch (const SchemaParseException& e) {
            if (q.LineNumber <= 0) throw QueryParseException(q.Name, e.what());
            // A line of the rebuilt one-line text says nothing: the QUERY
            // statement's line stands for it.
            std::string detail = e.what();
            const std::string inner = "Line " + std::to_string(e.Line) + ": ";
            if (e.Line > 0 && detail.compare(0, inner.size(), inner) == 0) detail.erase(0, inner.size());
            throw QueryParseException(q.LineNumber, q.Name, detail);
        }
        // Planning has its own try, so a planning error is not reported as a parse error.
        try {
            plans.push_back(std::visit(
                [&](const auto& stmt) -> QueryPlan {
                    using S = std::decay_t<decltype(*stmt)>;
                    // S is the statement type behind the shared pointer, without const. The
                    // branches must be chosen at compile time, because each planning method takes
                    // a different pointer type. The final else assumes a DELETE, so a new
                    // statement kind needs a branch before it.
                    if constexpr (std::is_same_v<S, ParsedSelectQuery>) {
                        return PlanSelect(q.Name, stmt, tables);
                    } else if constexpr (std::is_same_v<S, ParsedUpsertQuery>) {
                        return PlanUpsert(q.Name, stmt, tables);
                    } else if constexpr (std::is_same_v<S, ParsedInsertQuery>) {
                        return PlanInsert(q.Name, stmt, tables);
                    } else if constexpr (std::is_same_v<S, ParsedUpdateQuery>) {
                        return PlanUpdate(q.Name, stmt, tables);
                    } else {
                        return PlanDelete(q.Name, stmt, tables);
                    }
                },
                parsed));
        } catch (const QueryPlanException& e) {
            if (q.LineNumber <= 0) throw;
            throw QueryPlanException(q.LineNumber, q.Name, StripQueryPrefix(q.Name, e.what()));
        }
    }
    return plans;
}

} // namespace vantorel
