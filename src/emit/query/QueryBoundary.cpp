// Keys of a sorted result: the one order every sorting strategy uses (the
// sorted buffer, the boundary between passes, rank ties, group changes), the
// boundary fields that carry a pass to the next, and the bounded sorted
// insert. Every comparison is one expression over the helpers of
// src/runtime/query/order.c, so a row is placed the same way wherever it is
// compared.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

// How a key column is held in the generated C, which decides how it is declared, copied and
// compared. Text, Bytes and Array are C arrays of ArrayLength elements, Bytes has a separate
// length beside it, and Scalar is a plain value that can be assigned.
enum class KeyKind { Scalar, Text, Bytes, Array };

// The order of the tests matters: a Char column with a length would also pass the general array
// test, so Text is picked first. Char with length 32 gives Text, Int32 with length 4 gives Array,
// and Char with length 0 falls through to Scalar.
KeyKind KindOf(const ColumnDef& c) {
    if (c.Type == TovelType::VarBinary) return KeyKind::Bytes;
    if (c.Type == TovelType::Char && c.ArrayLength > 0) return KeyKind::Text;
    if (c.ArrayLength > 0) return KeyKind::Array;
    return KeyKind::Scalar;
}

std::string N(const ColumnDef& c) { return std::to_string(c.ArrayLength) + "U"; }

std::string CType(const ColumnDef& c) { return TovelTypeExtensions::ToCTypeName(c.Type); }

// The run-time order of two scalar values of the column's type.
std::string ScalarOrder(TovelType t, const std::string& a, const std::string& b) {
    // Unsigned types and Bool go through uint64_t because a UInt64 above INT64_MAX would turn
    // negative in the signed helper. Float widens to double without loss. The operands are wrapped
    // in parentheses so that the cast covers the whole expression.
    switch (t) {
    case TovelType::Float:
    case TovelType::Double: return "vtor_q_ord_f64((double)(" + a + "), (double)(" + b + "))";
    case TovelType::UInt8:
    case TovelType::UInt16:
    case TovelType::UInt32:
    case TovelType::UInt64:
    case TovelType::Bool: return "vtor_q_ord_u64((uint64_t)(" + a + "), (uint64_t)(" + b + "))";
    default: return "vtor_q_ord_i64((int64_t)(" + a + "), (int64_t)(" + b + "))";
    }
}

// The arrays are passed to the helper without a cast, so the function has to match the element
// type exactly. An element type that is to be ordered as an array needs its own case here.
std::string ArrayOrderFunction(TovelType t) {
    switch (t) {
    case TovelType::Int8: return "vtor_q_ord_i8s";
    case TovelType::Int16: return "vtor_q_ord_i16s";
    case TovelType::Int32: return "vtor_q_ord_i32s";
    case TovelType::Int64: return "vtor_q_ord_i64s";
    case TovelType::UInt8: return "vtor_q_ord_u8s";
    case TovelType::UInt16: return "vtor_q_ord_u16s";
    case TovelType::UInt32: return "vtor_q_ord_u32s";
    case TovelType::UInt64: return "vtor_q_ord_u64s";
    case TovelType::Bool: return "vtor_q_ord_bools";
    case TovelType::Float: return "vtor_q_ord_f32s";
    case TovelType::Double: return "vtor_q_ord_f64s";
    default: return "";
    }
}

// Orders the values alone; KeyOrderExpr adds the null handling around it. Two Int32 arrays of
// length 4 named x and y give vtor_q_ord_i32s(x, y, 4U).
std::string ValueOrder(const ColumnDef& c, const QueryEmitter::KeyOperand& a, const QueryEmitter::KeyOperand& b) {
    switch (KindOf(c)) {
    case KeyKind::Text: return "vtor_q_ord_text(" + a.Value + ", " + b.Value + ", " + N(c) + ")";
    case KeyKind::Bytes:
        // The length is reached by adding _len to the operand's text, so a Bytes operand has to be
        // a plain member path such as (*a).tag, which gives (*a).tag_len.
        return "vtor_q_ord_bytes(" + a.Value + ", " + a.Value + "_len, " + b.Value + ", " + b.Value + "_len, " + N(c) +
               ")";
    case KeyKind::Array: return ArrayOrderFunction(c.Type) + "(" + a.Value + ", " + b.Value + ", " + N(c) + ")";
    case KeyKind::Scalar: break;
    }
    return ScalarOrder(c.Type, a.Value, b.Value);
}

// An empty IsNull means the column cannot be null, so the generated code gets the constant false
// in its place.
std::string NullText(const std::string& isNull) { return isNull.empty() ? "false" : "(" + isNull + ")"; }

// The result points into table.Columns, so it is valid only while that vector stays unchanged.
// ResolveSortKeys also relies on one column having one address.
const ColumnDef* FindTableColumn(const TableDef& table, const std::string& name) {
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, name)) return &c;
    return nullptr;
}

bool NamesFromTable(const ParsedSelectQuery& q, const std::string& name) {
    return Utf8::EqualsIgnoreCase(name, q.FromTable) || (q.FromAlias && Utf8::EqualsIgnoreCase(name, *q.FromAlias));
}

// The table column an ORDER BY item names: a column of the table, or an
// alias of the select list that stands for one.
const ColumnDef* OrderItemColumn(const ParsedSelectQuery& q, const TableDef& table, const QueryExprPtr& e) {
    auto ref = e ? e->As<ColumnRefExpr>() : nullptr;
    if (!ref) return nullptr;
    // A qualified name is looked up in the table only and does not fall back to the aliases of the
    // select list.
    if (ref->Table) return NamesFromTable(q, *ref->Table) ? FindTableColumn(table, ref->Column) : nullptr;
    // A table column wins over an alias of the same name: with SELECT b AS a, ORDER BY a sorts by
    // the table's column a if there is one, and by b otherwise.
    if (const ColumnDef* c = FindTableColumn(table, ref->Column)) return c;
    for (const auto& s : q.SelectList) {
        auto alias = s ? s->As<AliasExpr>() : nullptr;
        if (!alias || !Utf8::EqualsIgnoreCase(alias->Alias, ref->Column)) continue;
        auto inner = alias->Expr ? alias->Expr->As<ColumnRefExpr>() : nullptr;
        // The first alias that matches decides. If it stands for an expression or for a column of
        // another table, the search ends with null instead of trying later aliases.
        if (!inner || (inner->Table && !NamesFromTable(q, *inner->Table))) return nullptr;
        return FindTableColumn(table, inner->Column);
    }
    return nullptr;
}

} // namespace

// The row text has to be an expression for the row itself, not for a pointer to it, because it is
// followed by a dot and has its address taken; hence callers pass (*a). A NOT NULL column leaves
// IsNull empty, which drops the null handling in every expression built from the operand.
QueryEmitter::KeyOperand QueryEmitter::RowKeyOperand(const TableDef& table, const ColumnDef& column,
                                                     const std::string& row) {
    KeyOperand k;
    k.Value = row + "." + CNameHelper::CName(column.Name);
    if (!column.NotNull)
        k.IsNull = "vtor_" + CNameHelper::CName(table.Name) + "_is_null_" + CNameHelper::CName(column.Name) + "(&(" +
                   row + "))";
    return k;
}

// Builds the names that EmitBoundaryField declares, so the suffixes must stay the same in both.
// IsNull is a member here and can be assigned, while that of RowKeyOperand is a function call and
// can only be read.
QueryEmitter::KeyOperand QueryEmitter::FieldKeyOperand(const ColumnDef& column, const std::string& prefix,
                                                       const std::string& name) {
    KeyOperand k;
    k.Value = prefix + name;
    if (!column.NotNull) k.IsNull = prefix + name + "_is_null";
    return k;
}

// For the prefix b_ and a nullable Bytes column tag of length 16 this declares b_tag_len,
// b_tag[16] and b_tag_is_null. BoundarySizeExpr has to count the same members.
void QueryEmitter::EmitBoundaryField(CodeWriter& w, const std::string& prefix, const ColumnDef& column,
                                     const std::string& name) {
    const std::string f = prefix + name;
    switch (KindOf(column)) {
    case KeyKind::Bytes:
        w.Line("uint64_t " + f + "_len;");
        w.Line("uint8_t " + f + "[" + std::to_string(column.ArrayLength) + "];");
        break;
    case KeyKind::Text:
    case KeyKind::Array: w.Line(CType(column) + " " + f + "[" + std::to_string(column.ArrayLength) + "];"); break;
    case KeyKind::Scalar: w.Line(CType(column) + " " + f + ";"); break;
    }
    if (!column.NotNull) w.Line("bool " + f + "_is_null;");
}

// Leaves the element size to the C compiler and counts no padding between members. A nullable
// array of 4 elements of type T gives ((4U * sizeof(T)) + sizeof(bool)).
std::string QueryEmitter::BoundarySizeExpr(const ColumnDef& column) {
    std::string size;
    switch (KindOf(column)) {
    case KeyKind::Bytes: size = "(sizeof(uint64_t) + " + N(column) + ")"; break;
    case KeyKind::Text:
    case KeyKind::Array: size = "(" + N(column) + " * sizeof(" + CType(column) + "))"; break;
    case KeyKind::Scalar: size = "sizeof(" + CType(column) + ")"; break;
    }
    return column.NotNull ? size : "(" + size + " + sizeof(bool))";
}

// The destination has to be a boundary field and the source an operand of the same column, so that
// both have a null flag or neither has.
void QueryEmitter::EmitBoundaryAssign(CodeWriter& w, const ColumnDef& column, const KeyOperand& dst,
                                      const KeyOperand& src) {
    switch (KindOf(column)) {
    case KeyKind::Bytes:
        // Never more than the field holds, whatever the length says.
        w.Line(dst.Value + "_len = (uint64_t)vtor_q_bytes_len(" + src.Value + "_len, " + N(column) + ");");
        // Copies by the destination's length, which the line before has just limited, so the two
        // lines cannot change places. Bytes of the field past that length keep their old content.
        w.Line("(void)memcpy(" + dst.Value + ", " + src.Value + ", (size_t)" + dst.Value + "_len);");
        break;
    case KeyKind::Text:
    case KeyKind::Array:
        // The sizeof gives the full array only because the destination is a declared array member;
        // with a pointer it would give the pointer's size.
        w.Line("(void)memcpy(" + dst.Value + ", " + src.Value + ", sizeof(" + dst.Value + "));");
        break;
    case KeyKind::Scalar: w.Line(dst.Value + " = " + src.Value + ";"); break;
    }
    // The flag is written for every row, also when it is false, so that a null from an earlier row
    // does not stay behind.
    if (!dst.IsNull.empty()) w.Line(dst.IsNull + " = " + NullText(src.IsNull) + ";");
}

// If either side can be null, both null tests are passed on, with false for the side that has
// none. The minus sign covers the null handling too, so a descending key reverses the place of
// nulls along with the values.
std::string QueryEmitter::KeyOrderExpr(const ColumnDef& column, const KeyOperand& a, const KeyOperand& b,
                                       bool descending) {
    std::string order = ValueOrder(column, a, b);
    if (!a.IsNull.empty() || !b.IsNull.empty())
        order = "vtor_q_ord_null(" + NullText(a.IsNull) + ", " + NullText(b.IsNull) + ", " + order + ")";
    return descending ? "-" + order : order;
}

// Built on the order itself, so two keys differ exactly when sorting would tell them apart. The
// direction has no effect on a test against zero.
std::string QueryEmitter::KeyNotEqualExpr(const ColumnDef& column, const KeyOperand& a, const KeyOperand& b) {
    return "(" + KeyOrderExpr(column, a, b, false) + " != 0)";
}

// Writes a lexicographic comparison: the first step assigns the result, and each later one runs
// only while the result is still 0. With no steps it writes nothing, so the caller has to set the
// result to 0 beforehand.
void QueryEmitter::EmitOrderSteps(CodeWriter& w, const std::vector<OrderStep>& steps, const std::string& result) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const OrderStep& s = steps[i];
        const std::string expr = KeyOrderExpr(*s.Column, s.A, s.B, s.Descending);
        if (i == 0) {
            w.Line(result + " = " + expr + ";");
            continue;
        }
        // No explicit call closes this block; it ends with b, which therefore has to live until
        // the inner line is written.
        auto b = w.If(result + " == 0");
        w.Line(result + " = " + expr + ";");
    }
}

// The keys point into the table's columns, so the table has to outlive them. The plan must have a
// SelectQuery, as it is dereferenced without a test.
std::vector<QueryEmitter::SortKey> QueryEmitter::ResolveSortKeys(const QueryPlan& plan, const TableDef& table) {
    const ParsedSelectQuery& q = *plan.SelectQuery;
    std::vector<SortKey> keys;
    for (const auto& o : q.OrderBy) {
        const ColumnDef* c = OrderItemColumn(q, table, o.Expr);
        if (!c)
            throw QueryPlanException(plan.QueryName, "ORDER BY " + o.Expr->ToString() +
                                                         " is an expression, and ordering by an expression that "
                                                         "needs a sort is not supported yet.");
        // Comparing addresses also catches a column named once directly and once through an alias.
        // ORDER BY a DESC, a keeps only a DESC. Keeping both would make EmitBoundaryFields declare
        // the same member twice.
        bool repeated = false;
        for (const auto& k : keys) repeated = repeated || k.Column == c;
        // A column already ordered by never decides again.
        if (!repeated) keys.push_back({c, o.Descending});
    }
    return keys;
}

// Writes a comparator over untyped pointers, so it can be passed to helpers that know only a row's
// size. With the primary key as last step, ties between different rows are broken; without it,
// rows with equal sort keys return 0.
void QueryEmitter::EmitRowOrderFunction(CodeWriter& w, const std::string& name, const TableDef& table,
                                        const std::vector<SortKey>& keys, bool withPrimaryKey) {
    const std::string row = "vtor_" + CNameHelper::CName(table.Name) + "_row_t";
    w.OpenBlock("static int " + name + "(const void *a_, const void *b_)");
    w.Line("const " + row + " *a = (const " + row + " *)a_;");
    w.Line("const " + row + " *b = (const " + row + " *)b_;");
    w.Line("int c = 0;");
    std::vector<OrderStep> steps;
    for (const auto& k : keys)
        steps.push_back({k.Column, k.Descending, RowKeyOperand(table, *k.Column, "(*a)"),
                         RowKeyOperand(table, *k.Column, "(*b)")});
    const ColumnDef* pk = table.PrimaryKey();
    if (withPrimaryKey && pk)
        steps.push_back({pk, false, RowKeyOperand(table, *pk, "(*a)"), RowKeyOperand(table, *pk, "(*b)")});
    EmitOrderSteps(w, steps, "c");
    // Without any step nothing else would use a and b, and the C compiler could warn about unused
    // variables.
    w.Line("(void)a;");
    w.Line("(void)b;");
    w.Line("return c;");
    w.CloseBlock();
    w.Blank();
}

std::string QueryEmitter::BoundaryFieldName(const ColumnDef& column) { return CNameHelper::CName(column.Name); }

// The primary key has the fixed name pk and is stored even when it is also a sort key: ordering by
// a key column id gives the fields id, pk and valid.
void QueryEmitter::EmitBoundaryFields(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                      const std::vector<SortKey>& keys) {
    for (const auto& k : keys) EmitBoundaryField(w, prefix, *k.Column, BoundaryFieldName(*k.Column));
    if (const ColumnDef* pk = table.PrimaryKey()) EmitBoundaryField(w, prefix, *pk, "pk");
    w.Line("bool " + prefix + "valid;");
}

// Has to follow EmitBoundaryFields member by member; the last term stands for the valid flag.
std::vector<std::string> QueryEmitter::BoundaryFieldsSizeTerms(const TableDef& table,
                                                               const std::vector<SortKey>& keys) {
    std::vector<std::string> terms;
    for (const auto& k : keys) terms.push_back(BoundarySizeExpr(*k.Column));
    if (const ColumnDef* pk = table.PrimaryKey()) terms.push_back(BoundarySizeExpr(*pk));
    terms.push_back("sizeof(bool)");
    return terms;
}

// The prefix is the whole path to the fields, such as iter->b_, while EmitBoundaryFields takes
// only the start of the member names. This sets valid but does not clear it anywhere.
void QueryEmitter::EmitBoundaryAssignment(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                          const std::vector<SortKey>& keys, const std::string& row) {
    for (const auto& k : keys)
        EmitBoundaryAssign(w, *k.Column, FieldKeyOperand(*k.Column, prefix, BoundaryFieldName(*k.Column)),
                           RowKeyOperand(table, *k.Column, row));
    if (const ColumnDef* pk = table.PrimaryKey())
        EmitBoundaryAssign(w, *pk, FieldKeyOperand(*pk, prefix, "pk"), RowKeyOperand(table, *pk, row));
    w.Line(prefix + "valid = true;");
}

// The row is the left operand and the boundary the right one, matching a and b in
// EmitRowOrderFunction, so the sign means the same in both. The written code declares the result
// variable, so its name must be free in that scope, and it does not look at the valid flag.
void QueryEmitter::EmitBoundaryOrder(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                     const std::vector<SortKey>& keys, const std::string& row,
                                     const std::string& result, bool withPrimaryKey) {
    std::vector<OrderStep> steps;
    for (const auto& k : keys)
        steps.push_back({k.Column, k.Descending, RowKeyOperand(table, *k.Column, row),
                         FieldKeyOperand(*k.Column, prefix, BoundaryFieldName(*k.Column))});
    const ColumnDef* pk = table.PrimaryKey();
    if (withPrimaryKey && pk) steps.push_back({pk, false, RowKeyOperand(table, *pk, row), FieldKeyOperand(*pk, prefix, "pk")});
    w.Line("int " + result + " = 0;");
    EmitOrderSteps(w, steps, result);
}

// The count and the candidate are passed by address, so both have to be variables or members. The
// rows need their real element type, because the row size is taken from rows[0].
void QueryEmitter::EmitSortedInsert(CodeWriter& w, const std::string& rows, const std::string& count,
                                    const std::string& capacity, const std::string& candidate,
                                    const std::string& orderFunction) {
    w.Line("vtor_q_sorted_insert(" + rows + ", &" + count + ", " + capacity + ", sizeof(" + rows + "[0]), &" +
           candidate + ", " + orderFunction + ");");
}

} // namespace vantorel
