// The aggregate model of a SELECT: its group keys and its aggregate calls,
// the members that hold them in a group slot, the step that folds one row
// into a slot, and the values the finished group gives its expressions.
//
// What the generated C means (SQL's rules, as SQLite applies them):
// - COUNT(x), SUM, AVG, MIN and MAX skip NULL inputs; over no input COUNT is
//   0 and the others are NULL.
// - SUM of an integer column is int64_t; a sum outside it makes the group's
//   result an integer overflow error (VTOR_ERR_CONSTRAINT). SUM of a
//   floating column and every AVG are double, added in row order.
// - MIN and MAX compare as the expressions compare (numbers as numbers, CHAR
//   as text up to its NUL).
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

using Kind = QueryEmitter::AggregateKind;
using Field = QueryEmitter::AggregateField;

[[noreturn]] void Refuse(const QueryPlan& plan, const std::string& what) {
    throw QueryPlanException(plan.QueryName, what);
}

const ColumnDef* FindColumn(const TableDef& table, const ColumnRefExpr& ref) {
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, ref.Column)) return &c;
    return nullptr;
}

struct Resolved {
    const TableAccess* Access = nullptr;
    const ColumnDef* Column = nullptr; // null: no such column
};

// The column a reference names: of the one table, or over a join of the
// table its qualifier names (alias, or table name), else of the one table
// that holds it.
Resolved Resolve(const QueryPlan& plan, const ColumnRefExpr& ref) {
    if (plan.Accesses.size() == 1) return {plan.Accesses.front().get(), FindColumn(*plan.Accesses.front()->Table, ref)};
    Resolved found;
    for (const auto& a : plan.Accesses) {
        if (ref.Table && !Utf8::EqualsIgnoreCase(*ref.Table, a->ReferenceName())) continue;
        const ColumnDef* c = FindColumn(*a->Table, ref);
        if (!c) continue;
        if (found.Column) Refuse(plan, "the column " + ref.ToString() + " is ambiguous: qualify it with the table.");
        found = {a.get(), c};
    }
    return found;
}

bool IsReal(TovelType t) { return t == TovelType::Float || t == TovelType::Double; }

bool IsPlainArray(const ColumnDef& c) {
    return c.ArrayLength > 0 && c.Type != TovelType::Char && c.Type != TovelType::VarBinary;
}

Kind KindOf(const std::string& name) {
    if (name == "COUNT") return Kind::Count;
    if (name == "SUM") return Kind::Sum;
    if (name == "AVG") return Kind::Avg;
    if (name == "MIN") return Kind::Min;
    return Kind::Max;
}

// SUM and AVG add numbers; MIN and MAX order single values.
void CheckArgumentColumn(const QueryPlan& plan, const FunctionCallExpr& call, const ColumnDef& c) {
    const std::string what = call.Name + "(" + c.Name + ")";
    if (call.Name == "SUM" || call.Name == "AVG") {
        if (c.Type == TovelType::Char || c.Type == TovelType::VarBinary || c.ArrayLength > 0)
            Refuse(plan, what + " adds a column that holds no number (CHAR, VARBINARY or an array), which is not "
                             "supported.");
        if (call.Name == "SUM" && c.Type == TovelType::UInt64)
            Refuse(plan, what + " over a UINT64 column is not supported (its values above INT64_MAX have no "
                             "exact integer sum in SQL).");
    }
    if ((call.Name == "MIN" || call.Name == "MAX") && (IsPlainArray(c) || c.Type == TovelType::VarBinary))
        Refuse(plan, what + " over an array or VARBINARY column is not supported yet.");
}

Field BuildField(const QueryPlan& plan, const FunctionCallExpr& call, size_t index) {
    Field f;
    f.Index = index;
    f.Text = call.ToString();
    f.Kind = KindOf(call.Name);
    if (call.Args.size() > 1) Refuse(plan, call.Name + "() takes one argument");
    if (!call.Args.empty() && !call.Args.front()->Is<StarExpr>()) f.Arg = call.Args.front();
    if (!f.Arg && f.Kind != Kind::Count) Refuse(plan, call.Name + "(*) is not an aggregate of SQL");
    if (f.Arg && QueryEmitter::HasAggregateExpression(f.Arg))
        Refuse(plan, "the aggregate " + f.Text + " holds another aggregate, which is not supported.");
    if (f.Kind == Kind::Count) return f;
    const auto* ref = f.Arg->As<ColumnRefExpr>();
    f.Column = ref ? Resolve(plan, *ref).Column : nullptr;
    if (!f.Column) Refuse(plan, call.Name + " over '" + f.Arg->ToString() + "' is not supported (only over a column).");
    CheckArgumentColumn(plan, call, *f.Column);
    f.IntegerSum = f.Kind == Kind::Sum && !IsReal(f.Column->Type);
    return f;
}

// Every aggregate call of an expression, depth first, each text once.
void CollectAggregates(const QueryPlan& plan, const QueryExprPtr& e, std::vector<Field>& fields) {
    if (!e) return;
    if (auto a = e->As<AliasExpr>()) return CollectAggregates(plan, a->Expr, fields);
    if (auto b = e->As<BinaryExpr>()) {
        CollectAggregates(plan, b->Left, fields);
        return CollectAggregates(plan, b->Right, fields);
    }
    if (auto u = e->As<UnaryExpr>()) return CollectAggregates(plan, u->Operand, fields);
    auto call = e->As<FunctionCallExpr>();
    if (!call) return;
    if (!QueryEmitter::IsAggregateFunctionName(call->Name)) {
        for (const auto& arg : call->Args) CollectAggregates(plan, arg, fields);
        return;
    }
    const std::string text = call->ToString();
    for (const auto& f : fields)
        if (Utf8::EqualsIgnoreCase(f.Text, text)) return;
    fields.push_back(BuildField(plan, *call, fields.size()));
}

// A column outside every aggregate must be a group key: its value is the
// group's.
void CheckBareColumns(const QueryPlan& plan, const QueryExprPtr& e, const QueryEmitter::AggregateModel& keys,
                      const std::string& clause) {
    if (!e) return;
    if (auto a = e->As<AliasExpr>()) return CheckBareColumns(plan, a->Expr, keys, clause);
    if (auto b = e->As<BinaryExpr>()) {
        CheckBareColumns(plan, b->Left, keys, clause);
        return CheckBareColumns(plan, b->Right, keys, clause);
    }
    if (auto u = e->As<UnaryExpr>()) return CheckBareColumns(plan, u->Operand, keys, clause);
    if (auto call = e->As<FunctionCallExpr>()) {
        if (QueryEmitter::IsAggregateFunctionName(call->Name)) return;
        for (const auto& arg : call->Args) CheckBareColumns(plan, arg, keys, clause);
        return;
    }
    if (e->Is<StarExpr>()) Refuse(plan, "SELECT * with aggregates or GROUP BY is not supported.");
    auto ref = e->As<ColumnRefExpr>();
    if (!ref) return;
    const Resolved c = Resolve(plan, *ref);
    for (size_t i = 0; i < keys.Keys.size(); ++i)
        if (keys.Keys[i] == c.Column && keys.KeyAccesses[i] == c.Access) return;
    Refuse(plan, "the column " + ref->ToString() + " in " + clause + " is neither in GROUP BY nor inside an "
                 "aggregate (its value would be that of an arbitrary row), which is not supported.");
}

void BuildKeys(const QueryPlan& plan, QueryEmitter::AggregateModel& m) {
    for (const auto& g : plan.SelectQuery->GroupBy) {
        auto ref = g->As<ColumnRefExpr>();
        const Resolved r = ref ? Resolve(plan, *ref) : Resolved{};
        const ColumnDef* c = r.Column;
        if (!c) Refuse(plan, "GROUP BY " + g->ToString() + " is not supported (only columns of the table).");
        if (IsPlainArray(*c) || c->Type == TovelType::VarBinary)
            Refuse(plan, "GROUP BY " + g->ToString() + " over an array or VARBINARY column is not supported yet.");
        m.Keys.push_back(c);
        m.KeyAccesses.push_back(r.Access);
    }
}

std::string Member(const Field& f, const std::string& suffix = "") {
    return "_a" + std::to_string(f.Index) + suffix;
}

// The declaration of a column's value under the member name `name`, as the
// table row holds it.
void EmitValueMember(CodeWriter& w, const ColumnDef& c, const std::string& name) {
    const std::string ctype = TovelTypeExtensions::ToCTypeName(c.Type);
    if (c.Type == TovelType::VarBinary) {
        w.Line("uint64_t " + name + "_len;");
        w.Line("uint8_t " + name + "[" + std::to_string(c.ArrayLength) + "];");
    } else if (c.ArrayLength > 0) {
        w.Line(ctype + " " + name + "[" + std::to_string(c.ArrayLength) + "];");
    } else {
        w.Line(ctype + " " + name + ";");
    }
}

// The kept MIN or MAX value lives in a one-member struct named like the
// column, so the expression writer reads it as it reads the row's member.
ExprContext KeptValueContext(const ExprContext& rowCtx, const std::string& holder) {
    ExprContext c = rowCtx;
    for (auto& rv : c.RowVars) rv.second = holder;
    c.Presence.clear(); // a kept value is never NULL: _valid says whether there is one
    return c;
}

ExprValue KeptValue(const Field& f, const ExprContext& rowCtx, const std::string& slot) {
    ExprValue v = QueryExpressions::EmitValue(*f.Arg, KeptValueContext(rowCtx, slot + "->" + Member(f, "_v")));
    v.IsNull = "(!" + slot + "->" + Member(f, "_valid") + ")";
    return v;
}

ExprValue Number(ExprValueKind kind, const std::string& value, const std::string& isNull) {
    ExprValue v;
    v.Kind = kind;
    v.CType = kind == ExprValueKind::Double ? "double" : "int64_t";
    v.Type = kind == ExprValueKind::Double ? TovelType::Double : TovelType::Int64;
    v.Value = value;
    v.IsNull = isNull;
    return v;
}

// The value a finished group gives the call.
ExprValue ResultValue(const Field& f, const ExprContext& rowCtx, const std::string& slot) {
    const std::string m = slot + "->" + Member(f);
    switch (f.Kind) {
    case Kind::Count: {
        ExprValue v = Number(ExprValueKind::Int64, m, "0");
        v.NonNegative = true;
        return v;
    }
    case Kind::Sum:
        if (f.IntegerSum) return Number(ExprValueKind::Int64, m, "(!" + m + "_any)");
        return Number(ExprValueKind::Double, m + "_f", "(!" + m + "_any || vtor_q_nan(" + m + "_f))");
    case Kind::Avg: {
        const std::string avg = "(" + m + "_f / (double)" + m + "_n)";
        return Number(ExprValueKind::Double, avg, "(" + m + "_n == 0 || vtor_q_nan(" + avg + "))");
    }
    case Kind::Min:
    case Kind::Max: return KeptValue(f, rowCtx, slot);
    }
    return {};
}

// MIN and MAX: a value that is not NULL replaces the kept one when none is
// kept yet or when it sorts before (MIN) or after (MAX) it.
void EmitKeepExtreme(CodeWriter& w, const Field& f, const ExprContext& rowCtx, const std::string& slot) {
    const ExprValue cand = QueryExpressions::EmitValue(*f.Arg, rowCtx);
    ExprContext cmp = rowCtx;
    cmp.Substitutes.emplace_back("VTOR_CAND()", cand);
    cmp.Substitutes.emplace_back("VTOR_KEPT()", KeptValue(f, rowCtx, slot));
    auto call = [](const char* n) { return std::make_shared<FunctionCallExpr>(n, std::vector<QueryExprPtr>{}); };
    const BinaryExpr better(call("VTOR_CAND"), f.Kind == Kind::Min ? "<" : ">", call("VTOR_KEPT"));
    const std::string valid = slot + "->" + Member(f, "_valid");
    const std::string dst = slot + "->" + Member(f, "_v") + "." + CNameHelper::CName(f.Column->Name);
    auto s = w.If(cand.IsNull == "0" ? "1" : "!(" + cand.IsNull + ")");
    auto t = w.If("!" + valid + " || " + QueryExpressions::EmitTruth(better, cmp));
    if (f.Column->Type == TovelType::VarBinary) w.Line(dst + "_len = " + cand.Length + ";");
    if (f.Column->ArrayLength > 0 || f.Column->Type == TovelType::VarBinary)
        w.Line("(void)memcpy(" + dst + ", " + cand.Value + ", sizeof(" + dst + "));");
    else
        w.Line(dst + " = " + cand.Value + ";");
    w.Line(valid + " = true;");
}

void EmitFold(CodeWriter& w, const Field& f, const ExprContext& rowCtx, const std::string& slot) {
    const std::string m = slot + "->" + Member(f);
    if (f.Kind == Kind::Count && !f.Arg) {
        w.Line(m + "++;");
        return;
    }
    if (f.Kind == Kind::Min || f.Kind == Kind::Max) return EmitKeepExtreme(w, f, rowCtx, slot);
    const ExprValue v = QueryExpressions::EmitValue(*f.Arg, rowCtx);
    auto s = w.If(v.IsNull == "0" ? "1" : "!(" + v.IsNull + ")");
    if (f.Kind == Kind::Count) {
        w.Line(m + "++;");
    } else if (f.IntegerSum) {
        // The overflow is the group's: reported when the group is finished,
        // as SQL reports it for the group's SUM.
        w.Line("vtor_status_t _ost = VTOR_OK;");
        w.Line(m + " = vtor_q_add_i64(" + m + ", (int64_t)(" + v.Value + "), &_ost);");
        w.Line("if (_ost != VTOR_OK) " + m + "_ovf = true;");
        w.Line(m + "_any = true;");
    } else {
        w.Line(m + "_f += (double)(" + v.Value + ");");
        w.Line(f.Kind == Kind::Avg ? m + "_n++;" : m + "_any = true;");
    }
}

// ORDER BY n, where n is the alias of a select item: that item's expression
// (a column of the table of that name comes second, as SQLite has it).
QueryExprPtr ResolveOrderAlias(const ParsedSelectQuery& q, const QueryExprPtr& e) {
    auto ref = e->As<ColumnRefExpr>();
    if (!ref || ref->Table) return e;
    for (const auto& item : q.SelectList)
        if (auto a = item->As<AliasExpr>(); a && Utf8::EqualsIgnoreCase(a->Alias, ref->Column)) return a->Expr;
    return e;
}

} // namespace

bool QueryEmitter::RunsAsAggregate(const QueryPlan& plan) {
    if (plan.Kind != QueryKind::Select || !plan.SelectQuery || plan.Accesses.size() != 1) return false;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (!q.Joins.empty() || !q.Unions.empty() || HasWindowFunctions(q)) return false;
    bool aggregates = HasAggregateExpression(q.SelectList) || HasAggregateExpression(q.Having);
    for (const auto& o : q.OrderBy) aggregates = aggregates || HasAggregateExpression(o.Expr);
    // GROUP BY without aggregates in any ORDER BY is the sort's (without
    // HAVING, which the sort does not carry out).
    if (!aggregates && !q.OrderBy.empty() && !q.Having && ComputeShape(plan).SortedGroupBy) return false;
    return !q.GroupBy.empty() || aggregates;
}

void QueryEmitter::RefuseAggregateShape(const QueryPlan& plan) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    if (q.IsDistinct) Refuse(plan, "SELECT DISTINCT with aggregates or GROUP BY is not supported yet.");
    if (q.Where && HasAggregateExpression(q.Where))
        Refuse(plan, "an aggregate in WHERE is not SQL (HAVING filters groups).");
    const ExprContext ctx = BuildAggregateRowContext(plan, nullptr);
    const AggregateModel m = BuildAggregateModel(plan, ctx);
    for (const auto& e : q.SelectList) CheckBareColumns(plan, e, m, "the select list");
    CheckBareColumns(plan, q.Having, m, "HAVING");
    for (const auto& o : q.OrderBy) CheckBareColumns(plan, ResolveOrderAlias(q, o.Expr), m, "ORDER BY");
    for (const auto& e : m.OrderExprs) {
        auto call = e->As<FunctionCallExpr>();
        if (!e->Is<ColumnRefExpr>() && !(call && IsAggregateFunctionName(call->Name)))
            Refuse(plan, "ORDER BY " + e->ToString() + " over groups (only a GROUP BY column, an aggregate, or the "
                         "alias of one) is not supported yet.");
    }
    // Every expression must be writable over a finished group.
    (void)BuildAggregateRowItems(plan, nullptr);
    if (q.Having) (void)QueryExpressions::EmitTruth(*q.Having, BuildAggregateResultContext(m, ctx, "_g"));
}

QueryEmitter::AggregateModel QueryEmitter::BuildAggregateModel(const QueryPlan& plan, const ExprContext& rowCtx) {
    (void)rowCtx;
    const ParsedSelectQuery& q = *plan.SelectQuery;
    AggregateModel m;
    m.Grouped = !q.GroupBy.empty();
    BuildKeys(plan, m);
    for (const auto& e : q.SelectList) CollectAggregates(plan, e, m.Fields);
    CollectAggregates(plan, q.Having, m.Fields);
    for (const auto& o : q.OrderBy) CollectAggregates(plan, o.Expr, m.Fields);
    // Groups come out in the order of their keys (GROUP BY order, NULL
    // first); one row needs no order.
    bool keyOrder = q.OrderBy.size() <= m.Keys.size();
    for (size_t i = 0; keyOrder && i < q.OrderBy.size(); ++i) {
        auto ref = q.OrderBy[i].Expr->As<ColumnRefExpr>();
        const Resolved r = ref ? Resolve(plan, *ref) : Resolved{};
        keyOrder = !q.OrderBy[i].Descending && r.Column == m.Keys[i] && r.Access == m.KeyAccesses[i];
    }
    m.SortedGroups = m.Grouped && !keyOrder;
    if (m.SortedGroups)
        for (const auto& o : q.OrderBy) m.OrderExprs.push_back(ResolveOrderAlias(q, o.Expr));
    return m;
}

ExprContext QueryEmitter::BuildAggregateResultContext(const AggregateModel& m, const ExprContext& rowCtx,
                                                      const std::string& slot) {
    ExprContext c = rowCtx;
    // A join's rows (and presence flags) in iter->_j are kept in the group's
    // key row under the same member names.
    const std::string join = "iter->_j.";
    auto kept = [&](const std::string& var) {
        return var.rfind(join, 0) == 0 ? slot + "->_row." + var.substr(join.size()) : slot + "->_row";
    };
    for (auto& rv : c.RowVars) rv.second = kept(rv.second);
    for (auto& p : c.Presence) p.second = kept(p.second);
    for (const auto& f : m.Fields) c.Substitutes.emplace_back(f.Text, ResultValue(f, rowCtx, slot));
    return c;
}

std::vector<QueryEmitter::RowItem> QueryEmitter::BuildAggregateRowItems(const QueryPlan& plan,
                                                                        const SchemaModel* schema) {
    const ExprContext rowCtx = BuildAggregateRowContext(plan, schema);
    const AggregateModel m = BuildAggregateModel(plan, rowCtx);
    const ExprContext result = BuildAggregateResultContext(m, rowCtx, "_g");
    if (plan.Accesses.size() > 1) return BuildJoinRowItems(plan, schema, &result);
    return BuildRowItems(plan, result);
}

void QueryEmitter::EmitAggregateSlotMembers(CodeWriter& w, const AggregateModel& m) {
    for (const auto& f : m.Fields) {
        switch (f.Kind) {
        case Kind::Count: w.Line("int64_t " + Member(f) + ";"); break;
        case Kind::Sum:
            if (f.IntegerSum) w.Line("int64_t " + Member(f) + ";");
            else w.Line("double " + Member(f) + "_f;");
            w.Line("bool " + Member(f) + "_any;");
            if (f.IntegerSum) w.Line("bool " + Member(f) + "_ovf;");
            break;
        case Kind::Avg:
            w.Line("double " + Member(f) + "_f;");
            w.Line("int64_t " + Member(f) + "_n;");
            break;
        case Kind::Min:
        case Kind::Max: {
            w.OpenBlock("struct");
            EmitValueMember(w, *f.Column, CNameHelper::CName(f.Column->Name));
            w.CloseBlock(" " + Member(f, "_v") + ";");
            w.Line("bool " + Member(f, "_valid") + ";");
            break;
        }
        }
    }
}

void QueryEmitter::EmitAggregateAccumulate(CodeWriter& w, const AggregateModel& m, const ExprContext& rowCtx,
                                           const std::string& slot) {
    for (const auto& f : m.Fields) EmitFold(w, f, rowCtx, slot);
}

} // namespace vantorel
