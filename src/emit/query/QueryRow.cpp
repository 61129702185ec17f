// The result row of a SELECT: one member per select item (a NULL flag beside
// each that can be NULL) and the statements that fill it from a table row.
#include <set>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Item = QueryEmitter::RowItem;
using Kind = QueryEmitter::RowItemKind;

// Matches the column name alone, ignoring case; for a join, JoinAccessOf has already used the
// qualifier to pick the table. The result points into table.Columns and ColumnItem stores its
// address, so the table must outlive the row items.
const ColumnDef& FindColumn(const QueryPlan& plan, const TableDef& table, const ColumnRefExpr& ref) {
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, ref.Column)) return c;
    throw QueryPlanException(plan.QueryName, "column '" + ref.ToString() + "' is not a column of table '" +
                                                 table.Name + "'.");
}

// Accepts a null expression and answers false. The name is compared exactly, so only the
// upper-case spellings match.
bool IsWindowCall(const QueryExprPtr& e) {
    auto f = e ? e->As<FunctionCallExpr>() : nullptr;
    return f && (f->Name == "ROW_NUMBER" || f->Name == "RANK");
}

// The C names a member occupies: itself, its length and its NULL flag.
std::vector<std::string> OccupiedNames(const Item& item) {
    // The flag name is claimed even when the item can't be NULL. After qty, an alias qty_is_null
    // in position 2 therefore becomes qty_is_null_2, whether or not qty has a flag.
    std::vector<std::string> names{item.Name, item.Name + "_is_null"};
    const bool bytes = (item.Kind == Kind::Column && item.Column->Type == TovelType::VarBinary) ||
                       (item.Kind == Kind::Expression && item.Value.Kind == ExprValueKind::Bytes);
    // Only byte values get a separate length member, and the two member emitters declare it under
    // this same name.
    if (bytes) names.push_back(item.Name + "_len");
    return names;
}

// Gives an item whose names clash with an earlier member the suffix _<pos>.
void AddUnique(std::vector<Item>& items, std::set<std::string>& used, Item item, size_t position) {
    // SELECT id, id gives the members id and id_2. Every occupied name is tested, because the
    // item's own name may be free while its flag or length name is taken. The suffix goes on the
    // base name, so the flag and the length follow it.
    for (const auto& n : OccupiedNames(item)) {
        if (used.count(n)) {
            item.Name += "_" + std::to_string(position);
            break;
        }
    }
    // The names are computed again here because a rename above changes all of them; what is
    // recorded must be the final spelling.
    for (const auto& n : OccupiedNames(item)) used.insert(n);
    items.push_back(std::move(item));
}

Item ColumnItem(const ColumnDef& c, std::string name) {
    Item i;
    i.Kind = Kind::Column;
    i.Name = std::move(name);
    i.Column = &c;
    // This is the table's own rule. JoinColumnItem replaces it, since an outer side can make a NOT
    // NULL column NULL.
    i.Nullable = !c.NotNull;
    return i;
}

Item ExpressionItem(const QueryPlan& plan, const QueryExprPtr& e, std::string name, const ExprContext& ctx) {
    Item i;
    i.Kind = Kind::Expression;
    i.Name = std::move(name);
    i.Expr = e;
    // The value is held as C text written against ctx and pasted into the fill code later, so the
    // row and parameter names in ctx must exist in the function where EmitRowFill writes.
    i.Value = QueryExpressions::EmitValue(*e, ctx);
    // The expression members and copies below have no array form, so an array has to be stopped
    // here.
    if (i.Value.Kind == ExprValueKind::Array)
        throw QueryPlanException(plan.QueryName, "the select item '" + e->ToString() +
                                                     "' gives an array, which only a plain column may.");
    // An empty IsNull and the literal "0" both mean the value can't be NULL; such an item gets
    // neither a flag member nor a branch in the fill code.
    i.Nullable = !i.Value.IsNull.empty() && i.Value.IsNull != "0";
    return i;
}

// An aggregate call is named for its function and column (count_star,
// sum_qty); any other expression for its place in the select list.
std::string ExpressionName(const QueryExprPtr& e, size_t position) {
    const auto* call = e->As<FunctionCallExpr>();
    if (call == nullptr || !QueryEmitter::IsAggregateFunctionName(call->Name)) return "expr_" + std::to_string(position);
    const auto* ref = call->Args.empty() ? nullptr : call->Args.front()->As<ColumnRefExpr>();
    // An argument that isn't a plain column also ends in star, so SUM(a + b) is named sum_star,
    // and AddUnique separates it from another sum_star by position.
    return Utf8::ToLower(call->Name) + "_" + (ref ? CNameHelper::CName(ref->Column) : std::string("star"));
}

// Peels off the alias, then tries a plain column, a window call and a general expression, in that
// order. The order matters: a column keeps its declared type and array length only on the first
// path, and a window call has no value that ExpressionItem could copy. An alias replaces the
// derived name on all three paths.
Item BuildItem(const QueryPlan& plan, const TableDef& table, const QueryExprPtr& e, size_t position,
               const ExprContext& ctx) {
    std::optional<std::string> alias;
    QueryExprPtr inner = e;
    if (auto a = e->As<AliasExpr>()) {
        alias = CNameHelper::CName(a->Alias);
        inner = a->Expr;
    }
    if (auto ref = inner->As<ColumnRefExpr>()) {
        const ColumnDef& c = FindColumn(plan, table, *ref);
        // Without an alias the member takes the spelling of the table definition, not that of the
        // query, so the case used in the SELECT doesn't change the row type.
        return ColumnItem(c, alias ? *alias : CNameHelper::CName(c.Name));
    }
    if (IsWindowCall(inner)) {
        Item i;
        // No value text is stored: EmitRowFill copies the counter iter->_row_number, which the
        // generated step raises just before it fills the row.
        i.Kind = Kind::RowNumber;
        i.Name = alias ? *alias : Utf8::ToLower(inner->As<FunctionCallExpr>()->Name);
        return i;
    }
    return ExpressionItem(plan, inner, alias ? *alias : ExpressionName(inner, position), ctx);
}

std::string ExprCType(const ExprValue& v) {
    switch (v.Kind) {
    case ExprValueKind::Int64: return "int64_t";
    case ExprValueKind::UInt64: return "uint64_t";
    case ExprValueKind::Double: return "double";
    case ExprValueKind::Bool: return "bool";
    // Text and Bytes don't reach this: both callers branch on them first, and ExpressionItem has
    // refused Array.
    default: return "";
    }
}

// C has no zero-length arrays, so a value of maximum length 0 still gets one byte. The member's
// declaration and the bound of its copy both use this function and must go on doing so: 0 gives 1,
// 12 gives 12.
int Capacity(int n) { return n > 0 ? n : 1; }

void EmitColumnMember(CodeWriter& w, const Item& i) {
    const ColumnDef& c = *i.Column;
    const std::string ctype = TovelTypeExtensions::ToCTypeName(c.Type);
    if (c.Type == TovelType::VarBinary) {
        // The length says how many bytes of the array count, because the array itself always has
        // the column's full declared size.
        w.Line("uint64_t " + i.Name + "_len;");
        w.Line("uint8_t  " + i.Name + "[" + std::to_string(c.ArrayLength) + "];");
    } else if (c.ArrayLength > 0) {
        w.Line(ctype + " " + i.Name + "[" + std::to_string(c.ArrayLength) + "];");
    } else {
        w.Line(ctype + " " + i.Name + ";");
    }
}

void EmitExpressionMember(CodeWriter& w, const Item& i) {
    const ExprValue& v = i.Value;
    if (v.Kind == ExprValueKind::Text) {
        // There is no extra byte for a terminator: a text of the full maximum length fills the
        // member and has no NUL after it. Shorter texts are followed by the zeros of the memset in
        // EmitRowFill.
        w.Line("char " + i.Name + "[" + std::to_string(Capacity(v.MaxLength)) + "];");
    } else if (v.Kind == ExprValueKind::Bytes) {
        w.Line("uint64_t " + i.Name + "_len;");
        w.Line("uint8_t  " + i.Name + "[" + std::to_string(Capacity(v.MaxLength)) + "];");
    } else {
        w.Line(ExprCType(v) + " " + i.Name + ";");
    }
}

void EmitColumnCopy(CodeWriter& w, const Item& i, const std::string& row) {
    const ColumnDef& c = *i.Column;
    // The source member is named for the column, whatever alias or suffix the result member has.
    const std::string src = row + "." + CNameHelper::CName(c.Name);
    // The length is copied on its own, while the memcpy below takes the whole array, as C can't
    // assign arrays. Its size is that of the destination, which EmitColumnMember declared from the
    // same ArrayLength.
    if (c.Type == TovelType::VarBinary) w.Line("out_row->" + i.Name + "_len = " + src + "_len;");
    if (c.Type == TovelType::VarBinary || c.ArrayLength > 0)
        w.Line("(void)memcpy(out_row->" + i.Name + ", " + src + ", sizeof(out_row->" + i.Name + "));");
    else
        w.Line("out_row->" + i.Name + " = " + src + ";");
}

void EmitExpressionCopy(CodeWriter& w, const Item& i) {
    const ExprValue& v = i.Value;
    if (v.Kind != ExprValueKind::Text && v.Kind != ExprValueKind::Bytes) {
        // The cast uses the type the member was declared with, so the stored value and the member
        // agree whatever C type the expression has.
        w.Line("out_row->" + i.Name + " = (" + ExprCType(v) + ")(" + v.Value + ");");
        return;
    }
    // Bounded by the member: the value's length never decides how much is read alone.
    const std::string cap = std::to_string(Capacity(v.MaxLength)) + "U";
    // The braces give each item its own _n, so several text or byte items can be filled in one
    // function.
    w.OpenBlock();
    w.Line("uint64_t _n = (uint64_t)(" + v.Length + ");");
    // With a maximum length of 10, a computed length of 14 is cut to 10 and a length of 4 stays 4.
    w.Line("if (_n > " + cap + ") _n = " + cap + ";");
    // The length stored is the one after the cut, so a reader of the row never gets a length
    // beyond the member.
    if (v.Kind == ExprValueKind::Bytes) w.Line("out_row->" + i.Name + "_len = _n;");
    w.Line("(void)memcpy(out_row->" + i.Name + ", " + v.Value + ", (size_t)_n);");
    w.CloseBlock();
}

} // namespace

std::vector<QueryEmitter::RowItem> QueryEmitter::BuildRowItems(const QueryPlan& plan, const ExprContext& ctx) {
    // A join builds its own context with one row variable per access, so only the schema is taken
    // from ctx.
    if (plan.Accesses.size() > 1) return BuildJoinRowItems(plan, ctx.Schema);
    const TableDef& table = *plan.Accesses.front()->Table;
    std::vector<Item> items;
    std::set<std::string> used;
    size_t position = 0;
    for (const auto& e : plan.SelectQuery->SelectList) {
        ++position;
        // All columns of a star share the star's position: in SELECT id, * the star's id becomes
        // id_2, and the columns that clash with nothing keep their names.
        if (e->Is<StarExpr>()) {
            for (const auto& c : table.Columns) AddUnique(items, used, ColumnItem(c, CNameHelper::CName(c.Name)), position);
            continue;
        }
        AddUnique(items, used, BuildItem(plan, table, e, position, ctx), position);
    }
    return items;
}

// Declares the members in select list order. EmitRowFill must be given the same items, because it
// assigns the members by the names and kinds used here.
void QueryEmitter::EmitRowType(CodeWriter& w, const std::string& q, const std::vector<RowItem>& items) {
    auto s = w.TypedefStruct("vtor_query_" + q + "_row_t");
    for (const auto& i : items) {
        if (i.Kind == RowItemKind::Column) EmitColumnMember(w, i);
        else if (i.Kind == RowItemKind::Expression) EmitExpressionMember(w, i);
        else if (i.Kind == RowItemKind::Presence) w.Line("bool " + i.Name + ";");
        else w.Line("int64_t " + i.Name + ";");
        // EmitRowFill writes this flag only for items with Nullable set, so the two conditions
        // have to stay the same.
        if (i.Nullable) w.Line("bool " + i.Name + "_is_null;");
    }
}

void QueryEmitter::EmitRowFill(CodeWriter& w, const TableDef& table, const std::string& row,
                               const std::vector<RowItem>& items) {
    const std::string t = CNameHelper::CName(table.Name);
    // NULL values and unused bytes read as zero.
    w.Line("(void)memset(out_row, 0, sizeof(*out_row));");
    for (const auto& i : items) {
        if (i.Kind == RowItemKind::RowNumber) {
            w.Line("out_row->" + i.Name + " = iter->_row_number;");
            continue;
        }
        // For a presence item Test holds the condition that the side was found; for a join's
        // column the same field holds its NULL test. This case must therefore come before the NULL
        // handling below.
        if (i.Kind == RowItemKind::Presence) {
            w.Line("out_row->" + i.Name + " = " + i.Test + ";");
            continue;
        }
        // A join's column names its own row variable; the items of a single table leave it empty
        // and use the caller's row.
        const std::string& src = i.Row.empty() ? row : i.Row;
        // Stays empty for an item that can't be NULL, which is then copied without a branch. A
        // join's column brings its test along, a plain column calls the table's generated
        // function, such as vtor_orders_is_null_qty(&(outer)), and an expression uses the test
        // made with its value.
        std::string isNull;
        if (i.Nullable && i.Kind == RowItemKind::Column && !i.Test.empty())
            isNull = i.Test;
        else if (i.Nullable && i.Kind == RowItemKind::Column)
            isNull = "vtor_" + t + "_is_null_" + CNameHelper::CName(i.Column->Name) + "(&(" + src + "))";
        else if (i.Nullable)
            isNull = i.Value.IsNull;
        auto copy = [&] { i.Kind == RowItemKind::Column ? EmitColumnCopy(w, i, src) : EmitExpressionCopy(w, i); };
        if (isNull.empty()) {
            copy();
            continue;
        }
        {
            // A NULL item sets only its flag; its value keeps the zeros of the memset.
            auto s = w.If(isNull);
            w.Line("out_row->" + i.Name + "_is_null = true;");
        }
        // The value is evaluated only when it isn't NULL, and the flag is already false from the
        // memset.
        auto s = w.Else();
        copy();
    }
}

namespace {

// A join's column: read from its own access's row; NULL when its side is
// missing, NOT NULL columns included.
Item JoinColumnItem(const TableAccess& access, const ColumnDef& c, std::string name, const ExprContext& ctx) {
    Item i = ColumnItem(c, std::move(name));
    ColumnRefExpr ref(access.ReferenceName(), c.Name);
    const ExprValue v = QueryExpressions::EmitValue(ref, ctx);
    // When no row variable has the access's name, Row stays empty and EmitRowFill falls back to
    // the row it was given.
    for (const auto& [table, row] : ctx.RowVars)
        if (Utf8::EqualsIgnoreCase(table, access.ReferenceName())) i.Row = row;
    // Replaces what ColumnItem took from the table definition, as the emitted value also knows
    // whether the access can be missing.
    i.Nullable = !v.IsNull.empty() && v.IsNull != "0";
    i.Test = i.Nullable ? v.IsNull : "";
    return i;
}

const TableAccess& JoinAccessOf(const QueryPlan& plan, const ColumnRefExpr& ref) {
    const TableAccess* found = nullptr;
    for (const auto& a : plan.Accesses) {
        // In a self-join of t as a and b, a bare id matches both accesses and is refused as
        // ambiguous, while b.id matches only the second. A qualifier is compared with the access's
        // reference name.
        const bool named = !ref.Table || Utf8::EqualsIgnoreCase(*ref.Table, a->ReferenceName());
        bool has = false;
        for (const auto& c : a->Table->Columns) has = has || Utf8::EqualsIgnoreCase(c.Name, ref.Column);
        if (!named || !has) continue;
        if (found)
            throw QueryPlanException(plan.QueryName, "column '" + ref.Column + "' is ambiguous: qualify it with the "
                                                                                 "table.");
        found = a.get();
    }
    if (!found) throw QueryPlanException(plan.QueryName, "column '" + ref.ToString() + "' is not a column of the join.");
    return *found;
}

// The accesses in the order the query names their tables (FROM, then JOIN).
std::vector<const TableAccess*> QueryOrder(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    const std::string from = q.FromAlias ? *q.FromAlias : q.FromTable;
    std::vector<const TableAccess*> order;
    // The planner may read the tables in another order than the query lists them, but a star must
    // list the FROM table's columns first. Accesses b, a with FROM a become a, b; the others keep
    // their order among themselves.
    for (const auto& a : plan.Accesses)
        if (Utf8::EqualsIgnoreCase(a->ReferenceName(), from)) order.insert(order.begin(), a.get());
        else order.push_back(a.get());
    return order;
}

} // namespace

std::vector<QueryEmitter::RowItem> QueryEmitter::BuildJoinRowItems(const QueryPlan& plan, const SchemaModel* schema,
                                                                   const ExprContext* groups) {
    // A caller that passes groups has the select items evaluated in its own context; otherwise a
    // join context is built here.
    const ExprContext ctx = groups ? *groups : BuildJoinContext(plan, schema, true);
    std::vector<Item> items;
    std::set<std::string> used;
    size_t position = 0;
    for (const auto& e : plan.SelectQuery->SelectList) {
        ++position;
        if (e->Is<StarExpr>()) {
            for (const TableAccess* a : QueryOrder(plan))
                for (const auto& c : a->Table->Columns)
                    AddUnique(items, used, JoinColumnItem(*a, c, CNameHelper::CName(c.Name), ctx), position);
            continue;
        }
        std::optional<std::string> alias;
        QueryExprPtr inner = e;
        if (auto a = e->As<AliasExpr>()) {
            alias = CNameHelper::CName(a->Alias);
            inner = a->Expr;
        }
        if (IsWindowCall(inner))
            throw QueryPlanException(plan.QueryName, "ROW_NUMBER() or RANK() over a join is not supported yet.");
        if (auto ref = inner->As<ColumnRefExpr>()) {
            const TableAccess& a = JoinAccessOf(plan, *ref);
            // This can't fail, since JoinAccessOf returns only an access whose table has the
            // column.
            const ColumnDef& c = FindColumn(plan, *a.Table, *ref);
            AddUnique(items, used, JoinColumnItem(a, c, alias ? *alias : CNameHelper::CName(c.Name), ctx), position);
            continue;
        }
        // Unlike BuildItem, this names an aggregate without an alias by its place, like any other
        // expression.
        AddUnique(items, used, ExpressionItem(plan, inner, alias ? *alias : "expr_" + std::to_string(position), ctx),
                  position);
    }
    // A group row tells no side's presence: its keys say NULL.
    for (const auto& [table, present] : groups ? std::vector<std::pair<std::string, std::string>>{} : ctx.Presence) {
        Item i;
        i.Kind = Kind::Presence;
        // The presence of a table Orders is reported in orders_present, so the caller can tell a
        // missing side from a row whose columns are NULL.
        i.Name = CNameHelper::CName(Utf8::ToLower(table)) + "_present";
        i.Test = present;
        // Positions go on after the select list: with three select items the first presence member
        // has position 4, so its suffix differs from theirs.
        AddUnique(items, used, std::move(i), ++position);
    }
    return items;
}

} // namespace vantorel
