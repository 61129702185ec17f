// Access-path selection: how one table of a query is read.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"

namespace vantorel {

using namespace planner_detail;

namespace {

using ConstraintSummary = QueryPlanner::ConstraintSummary;

// Tells whether a value can be computed before a row of this table is read, which a search key
// requires. For "o.UserId = u.Id" and the table o, the value u.Id passes if allowed holds u and
// fails if allowed is null.
bool ReferencesOnlyAllowedAliases(const QueryExprPtr& value, const std::string& key, const AliasMap& aliases,
                                  const NameSet* allowed) {
    NameSet referenced;
    QueryPlanner::CollectReferencedAliases(value, aliases, referenced);
    // A value that uses the table's own columns is refused even if allowed names the table, as its
    // row is not there yet.
    if (referenced.Contains(key)) return false;
    if (!allowed) return referenced.Size() == 0;
    for (const auto& name : referenced.Names()) {
        if (!allowed->Contains(name)) return false;
    }
    return true;
}

// Column holds the spelling used in the condition, which may differ in case from the table's. The
// maps it goes into ignore case.
struct ColumnValue {
    std::string Column;
    QueryExprPtr Value;
};

// Tries one direction. The column side has to be a bare column, so "a + 1 = 5" binds nothing.
std::optional<ColumnValue> TryResolveEqualityBindingSide(const QueryExprPtr& columnSide, const QueryExprPtr& valueSide,
                                                         const TableDef& table, const std::string& key,
                                                         const AliasMap& aliases, const NameSet* allowed) {
    auto ref = columnSide ? columnSide->As<ColumnRefExpr>() : nullptr;
    if (!ref || !QueryPlanner::MatchesTableColumn(*ref, table, key, aliases)) return std::nullopt;
    if (!ReferencesOnlyAllowedAliases(valueSide, key, aliases, allowed)) return std::nullopt;
    return ColumnValue{ref->Column, valueSide};
}

std::optional<ColumnValue> TryResolveComparisonBinding(const QueryExprPtr& expr, const char* op, const TableDef& table,
                                                       const std::string& key, const AliasMap& aliases,
                                                       const NameSet* allowed) {
    auto b = expr ? expr->As<BinaryExpr>() : nullptr;
    if (!b || !querytext::EqualsIgnoreCase(b->Op, op)) return std::nullopt;
    // Both directions are tried, so "5 = Id" binds like "Id = 5". For "a.X = b.Y" and the table b,
    // the left side belongs to another table, and the second attempt gives Y with the value a.X.
    if (auto r = TryResolveEqualityBindingSide(b->Left, b->Right, table, key, aliases, allowed)) return r;
    return TryResolveEqualityBindingSide(b->Right, b->Left, table, key, aliases, allowed);
}

// Reads one comparison as a bound on the requested side. For "5 < n" with lower set, greater is
// false, so the right side is taken as the column: n with the exclusive lower bound 5. The same
// call on "n < 5" finds no column on the right and gives nothing.
std::optional<AccessRangeBound> TryResolveBound(const QueryExprPtr& expr, bool lower, const TableDef& table,
                                                const std::string& key, const AliasMap& aliases,
                                                const NameSet* allowed) {
    auto b = expr ? expr->As<BinaryExpr>() : nullptr;
    if (!b) return std::nullopt;
    bool greater = b->Op == ">" || b->Op == ">=";
    bool less = b->Op == "<" || b->Op == "<=";
    if (!greater && !less) return std::nullopt;
    bool inclusive = b->Op == ">=" || b->Op == "<=";
    // column > v and v < column bound from below; column < v and v > column from above.
    bool columnLeft = lower ? greater : less;
    std::optional<ColumnValue> r = columnLeft
                                       ? TryResolveEqualityBindingSide(b->Left, b->Right, table, key, aliases, allowed)
                                       : TryResolveEqualityBindingSide(b->Right, b->Left, table, key, aliases, allowed);
    if (!r) return std::nullopt;
    return AccessRangeBound{r->Column, r->Value, inclusive};
}

// ---- value safety of range bounds ----
// A range scan starts or stops at the bound converted to the column's type.
// A bound that the conversion could move (a wider parameter, an out-of-range
// or fractional literal) might skip rows the filter would accept, so only
// values that the column type holds exactly become bounds.

// The values of an integer type, as a sign and magnitude range.
struct IntRange {
    uint64_t MaxNegative; // largest magnitude of a negative value (0: none)
    uint64_t MaxPositive;
};

// Nullopt marks a type that is no integer, which callers use as the test for it; Bool is among
// those. Keeping magnitudes unsigned lets one type hold the ends of both Int64 and UInt64.
std::optional<IntRange> IntegerRange(TovelType t) {
    switch (t) {
    case TovelType::UInt8: return IntRange{0, 255};
    case TovelType::Int8: return IntRange{128, 127};
    case TovelType::UInt16: return IntRange{0, 65535};
    case TovelType::Int16: return IntRange{32768, 32767};
    case TovelType::UInt32: return IntRange{0, 4294967295u};
    case TovelType::Int32: return IntRange{2147483648u, 2147483647u};
    case TovelType::UInt64: return IntRange{0, UINT64_MAX};
    case TovelType::Int64: return IntRange{uint64_t{1} << 63, (uint64_t{1} << 63) - 1};
    default: return std::nullopt;
    }
}

// UInt8 with 0 and 255 fits into Int16 with 32768 and 32767. Int8 does not fit into UInt16,
// because its negative magnitude 128 is above 0.
bool RangeFits(const IntRange& inner, const IntRange& outer) {
    return inner.MaxNegative <= outer.MaxNegative && inner.MaxPositive <= outer.MaxPositive;
}

// Whether every value of type `from` is a value of type `to`.
bool TypeFitsInto(TovelType from, int32_t fromLength, TovelType to, int32_t toLength) {
    if (from == TovelType::Char || to == TovelType::Char) {
        // Char goes only with char, and a length below 1 counts as 1. A char of 20 fits a column
        // of 50; the other way round the value could be too long for the column.
        return from == to && std::max(fromLength, 1) <= std::max(toLength, 1);
    }
    // Must come before the test for equal types: arrays and varbinary values are never bounds,
    // even when both types agree.
    if (fromLength > 0 || toLength > 0 || from == TovelType::VarBinary || to == TovelType::VarBinary) return false;
    if (from == to) return true;
    auto f = IntegerRange(from), t = IntegerRange(to);
    if (f && t) return RangeFits(*f, *t);
    if (from == TovelType::Float && to == TovelType::Double) return true;
    // A double holds integers exactly up to 2^53, so sizes up to 4 bytes fit and 8 bytes do not. A
    // float stops at 2^24, which leaves 2 bytes for the next line.
    if (f && to == TovelType::Double) return TovelTypeExtensions::ByteSize(from) <= 4;
    if (f && to == TovelType::Float) return TovelTypeExtensions::ByteSize(from) <= 2;
    if (from == TovelType::Bool && t) return true;
    return false;
}

// A decimal integer literal as sign and exact magnitude; none when the text
// is no such literal or its magnitude does not fit 64 bits.
struct IntegerLiteral {
    bool Negative = false;
    uint64_t Magnitude = 0;
};

std::optional<IntegerLiteral> ParseIntegerLiteral(const std::string& text) {
    size_t i = 0;
    IntegerLiteral v;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        v.Negative = text[i] == '-';
        ++i;
    }
    // Empty text or a lone sign has no digits and is no number.
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests for overflow before multiplying. With the magnitude at 1844674407370955161, a
        // digit 5 gives exactly the 64-bit maximum and passes, while for a digit 6 the limit drops
        // to 1844674407370955160 and the literal is refused.
        if (v.Magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
        v.Magnitude = v.Magnitude * 10 + digit;
    }
    return v;
}

// Whether the literal is exactly a value of the integer range.
bool LiteralInRange(const IntegerLiteral& v, const IntRange& range) {
    // For Int8, -128 is in range and 128 is not. A literal -0 has magnitude 0 and so fits the
    // unsigned types too.
    return v.Negative ? v.Magnitude <= range.MaxNegative : v.Magnitude <= range.MaxPositive;
}

// Handles parameters, columns and literals; other expressions, such as arithmetic, are refused.
// ExtractConstraints records no bound on a refusal, which gives up narrowing but loses no rows.
bool IsSafeBoundValue(const ColumnDef& column, const QueryExprPtr& value, const AliasMap& aliases) {
    if (auto p = value->As<QueryParamExpr>()) {
        return TypeFitsInto(p->Type, p->ArrayLength, column.Type, column.ArrayLength);
    }
    if (auto c = value->As<ColumnRefExpr>()) {
        // In a join the bound may be a column of another table, whose declared type then has to
        // fit just as a parameter's does.
        auto key = QueryPlanner::ResolveColumnTableKey(*c, aliases);
        const TableDefPtr* table = key ? aliases.Find(*key) : nullptr;
        const ColumnDef* other = table ? FindColumn(**table, c->Column) : nullptr;
        return other && TypeFitsInto(other->Type, other->ArrayLength, column.Type, column.ArrayLength);
    }
    auto lit = value->As<LiteralExpr>();
    if (!lit) return false;
    const std::string& text = lit->Text;
    // The 2 taken off is for the quotes: "abc" has 5 characters of text and 3 of content, which
    // fits a char column of length 3.
    if (column.Type == TovelType::Char && column.ArrayLength > 0) {
        return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
               static_cast<int64_t>(text.size()) - 2 <= column.ArrayLength;
    }
    // Char arrays were dealt with above, so what has a length here is another array or a
    // varbinary.
    if (column.ArrayLength > 0) return false;
    if (column.Type == TovelType::Bool) return text == "true" || text == "false" || text == "0" || text == "1";
    // The magnitude is checked as an integer, before any conversion: a
    // floating-point column holds every integer up to 2^24 (float) or 2^53
    // (double) exactly, and converting a larger one could move the bound.
    auto integer = ParseIntegerLiteral(text);
    // Returns for all integer types. On a UInt8 column 200 is a bound, while 300 and 1.5 are not.
    if (auto range = IntegerRange(column.Type)) return integer && LiteralInRange(*integer, *range);
    // A decimal literal such as 0.1 is refused for a float column, because rounding it to float
    // could move the bound.
    if (column.Type == TovelType::Float) return integer && integer->Magnitude <= (uint64_t{1} << 24);
    if (column.Type == TovelType::Double) {
        if (integer) return integer->Magnitude <= (uint64_t{1} << 53);
        // An integer literal beyond 64 bits is no exact bound either.
        const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        // Digits is the position after an optional sign. "18446744073709551616" is all digits but
        // failed to parse, so it is refused; "1.5" contains a point and goes on to the last test.
        if (text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos) return false;
        // A decimal literal converts to the same double in C and in SQL.
        return !text.empty() && text.front() != '"' && text != "null" && text != "true" && text != "false";
    }
    // A single char column ends here and gets no range bounds from literals.
    return false;
}

// Accepts null, so a failed FindColumn can be passed in directly. A single char without a length
// does not count.
bool IsCharArray(const ColumnDef* column) {
    return column && column->Type == TovelType::Char && column->ArrayLength > 0;
}

// ---- candidates ----

std::optional<std::vector<AccessBinding>> TryGetBindings(const std::vector<std::string>& columns,
                                                         const NameMap<QueryExprPtr>& map) {
    std::vector<AccessBinding> out;
    for (const auto& c : columns) {
        const QueryExprPtr* v = map.Find(c);
        // All or nothing: one column without an equality voids the whole result. An empty column
        // list gives an empty vector and not nullopt, which the range scan uses and the unique
        // lookup has to test for.
        if (!v) return std::nullopt;
        out.push_back(AccessBinding{c, *v, false});
    }
    return out;
}

int32_t CountBoundPrefixColumns(const std::vector<std::string>& columns, const NameMap<QueryExprPtr>& map) {
    int32_t n = 0;
    for (const auto& c : columns) {
        // Stops at the first gap, because an index can be searched by its leading columns only. On
        // (a, b, c) with a and c bound the answer is 1.
        if (!map.Contains(c)) break;
        ++n;
    }
    return n;
}

// Bound prefix of equalities and LIKE prefixes; a LIKE prefix ends it.
int32_t CountBoundPrefixColumns(const std::vector<std::string>& columns,
                                const NameMap<QueryPlanner::PrefixValue>& map) {
    int32_t n = 0;
    for (const auto& c : columns) {
        const QueryPlanner::PrefixValue* v = map.Find(c);
        if (!v) break;
        ++n;
        // The LIKE column is counted before the loop ends. On (a, b, c) with a = 1, b LIKE "x%"
        // and c = 2 the answer is 2, and c is left to the filter.
        if (v->IsLikePrefix) break;
    }
    return n;
}

bool IsColumnOf(const QueryExprPtr& expr, const TableDef& table, const std::string& key, const AliasMap& aliases,
                const std::string& column) {
    auto ref = expr ? expr->As<ColumnRefExpr>() : nullptr;
    return ref && QueryPlanner::MatchesTableColumn(*ref, table, key, aliases) && NameEquals(ref->Column, column);
}

// The result has three states: nullopt for no match, false for an ascending and true for a
// descending walk. Callers must test whether there is a value, not the value itself.
std::optional<bool> TryMatchOrderedAccess(const std::vector<OrderByItem>& orderBy, const TableDef& table,
                                          const std::string& key, const AliasMap& aliases,
                                          const std::vector<std::string>& keyColumns) {
    if (orderBy.empty() || keyColumns.empty() || orderBy.size() > keyColumns.size()) return std::nullopt;
    bool descending = orderBy.front().Descending;
    for (size_t i = 0; i < orderBy.size(); ++i) {
        if (!IsColumnOf(orderBy[i].Expr, table, key, aliases, keyColumns[i])) return std::nullopt;
        // One walk goes in one direction, so ORDER BY a, b DESC cannot be served by an index on
        // (a, b).
        if (orderBy[i].Descending != descending) return std::nullopt;
    }
    return descending;
}

// Compares ORDER BY with the index columns after the first p, which equalities hold constant. On
// (a, b, c) with a bound, p is 1 and ORDER BY b matches; ORDER BY a, b does not, since its first
// item is compared with b.
bool MatchesOrderBy(const std::vector<OrderByItem>& orderBy, const TableDef& table, const std::string& key,
                    const AliasMap& aliases, const std::vector<std::string>& indexColumns, int32_t p) {
    if (orderBy.empty() || indexColumns.empty() || p < 0 || static_cast<size_t>(p) >= indexColumns.size()) {
        return false;
    }
    if (orderBy.size() > indexColumns.size() - static_cast<size_t>(p)) return false;
    for (size_t i = 0; i < orderBy.size(); ++i) {
        // Descending items are refused, in line with the prefix and range candidates, which are
        // built as ascending scans.
        if (orderBy[i].Descending) return false;
        if (!IsColumnOf(orderBy[i].Expr, table, key, aliases, indexColumns[p + i])) return false;
    }
    return true;
}

// Restores the quoted form that literal text has, by which KindOf and IsSafeBoundValue recognize
// text.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

} // namespace

// Splits at AND only, so an OR stays one piece and yields no constraint. The pieces share nodes
// with the condition, and a null condition gives an empty list.
std::vector<QueryExprPtr> QueryPlanner::SplitConjuncts(const QueryExprPtr& condition) {
    std::vector<QueryExprPtr> out;
    if (!condition) return out;
    std::vector<QueryExprPtr> stack{condition};
    while (!stack.empty()) {
        QueryExprPtr e = stack.back();
        stack.pop_back();
        auto b = e->As<BinaryExpr>();
        if (b && b->Op == "AND") {
            // The right side is pushed first so that the left is popped first. "a AND b AND c"
            // thus comes out in written order, which decides the constraint kept when a column has
            // several.
            stack.push_back(b->Right);
            stack.push_back(b->Left);
        } else {
            out.push_back(e);
        }
    }
    return out;
}

std::optional<std::string> QueryPlanner::ResolveColumnTableKey(const ColumnRefExpr& ref, const AliasMap& aliases) {
    if (ref.Table) {
        // Searches the entries itself because Find returns the table and not its key. The key
        // comes back in its registered spelling.
        for (const auto& e : aliases.Entries()) {
            if (NameEquals(e.first, *ref.Table)) return e.first;
        }
        return std::nullopt;
    }
    NameSet names;
    for (const auto& e : aliases.Entries()) {
        if (FindColumn(*e.second, ref.Column)) names.Add(e.first);
    }
    // An unqualified name resolves only if exactly one table has the column. None and several both
    // give nullopt, without telling the two apart.
    if (names.Size() == 1) return names.Names().front();
    return std::nullopt;
}

bool QueryPlanner::MatchesTableColumn(const ColumnRefExpr& ref, const TableDef& table, const std::string& key,
                                      const AliasMap& aliases) {
    if (!FindColumn(table, ref.Column)) return false;
    auto resolved = ResolveColumnTableKey(ref, aliases);
    // Having the column is not enough: in a self-join both a.Id and b.Id are columns of the same
    // table, and the resolved key alone tells which reference is meant.
    return resolved && NameEquals(*resolved, key);
}

// Adds to out without clearing it, so several expressions can be gathered in one set.
void QueryPlanner::CollectReferencedAliases(const QueryExprPtr& expr, const AliasMap& aliases, NameSet& out) {
    if (!expr) return;
    if (auto c = expr->As<ColumnRefExpr>()) {
        // A column that does not resolve is skipped, and the value then looks as if it referred to
        // nothing. ValidateExpr has to run before, so that this cannot happen for a mistyped name.
        if (auto key = ResolveColumnTableKey(*c, aliases)) out.Add(*key);
    } else if (auto b = expr->As<BinaryExpr>()) {
        CollectReferencedAliases(b->Left, aliases, out);
        CollectReferencedAliases(b->Right, aliases, out);
    } else if (auto u = expr->As<UnaryExpr>()) {
        CollectReferencedAliases(u->Operand, aliases, out);
    } else if (auto f = expr->As<FunctionCallExpr>()) {
        for (const auto& a : f->Args) {
            if (!a->Is<StarExpr>()) CollectReferencedAliases(a, aliases, out);
        }
    } else if (auto a = expr->As<AliasExpr>()) {
        CollectReferencedAliases(a->Expr, aliases, out);
    }
}

std::string QueryPlanner::LikeNarrowingPrefix(const std::string& pattern, int32_t maxLength) {
    // LIKE compares case-sensitively, so every character before the first
    // wildcard matches only itself and narrows the scan.
    std::string prefix;
    for (char c : pattern) {
        if (c == '%' || c == '_' || c == '\0') break;
        // A prefix longer than the column could not be a key for it, so it is cut. The pattern
        // "ab_c%" gives "ab", or "a" if maxLength is 1, and "%x" gives the empty string.
        if (static_cast<int32_t>(prefix.size()) >= maxLength) break;
        prefix += c;
    }
    return prefix;
}

// Collects what the AND parts say about this table's columns. At most one equality is kept per
// column, and it displaces range bounds on that column whichever comes first.
QueryPlanner::ConstraintSummary QueryPlanner::ExtractConstraints(const TableDef& table, const std::string& key,
                                                                 const AliasMap& aliases,
                                                                 const QueryExprPtr& condition,
                                                                 const NameSet* allowed) {
    ConstraintSummary s;
    for (const auto& conjunct : SplitConjuncts(condition)) {
        if (auto eq = TryResolveComparisonBinding(conjunct, "=", table, key, aliases, allowed)) {
            s.EqualityColumns.Add(eq->Column);
            // Add keeps the first value, so for "a = 1 AND a = 2" the key is 1. The prefix map
            // below follows the same rule, which keeps the two in agreement.
            s.Equalities.Add(eq->Column, eq->Value);
            // Without the removal, "n > 3 AND n = 5" would count as an equality and a range, and
            // the row estimate would shrink twice for one column.
            s.LowerBounds.Remove(eq->Column);
            s.UpperBounds.Remove(eq->Column);
            s.RangeColumns.Remove(eq->Column);
            // An equality narrows at least as well as a LIKE prefix.
            PrefixValue* existing = s.PrefixEqualities.Find(eq->Column);
            if (!existing) {
                s.PrefixEqualities.Add(eq->Column, PrefixValue{eq->Value, false});
            } else if (existing->IsLikePrefix) {
                *existing = PrefixValue{eq->Value, false};
            }
            continue;
        }
        // column LIKE "literal pattern" on a char array: narrow by the
        // pattern's fixed leading characters, never by the pattern itself.
        if (auto b = conjunct->As<BinaryExpr>(); b && b->Op == "LIKE") {
            // The column has to stand on the left and a literal on the right. A parameter's
            // pattern is not known while planning, so it yields no prefix.
            auto ref = b->Left->As<ColumnRefExpr>();
            auto lit = b->Right->As<LiteralExpr>();
            if (ref && lit && MatchesTableColumn(*ref, table, key, aliases)) {
                const ColumnDef* column = FindColumn(table, ref->Column);
                const std::string& text = lit->Text;
                if (IsCharArray(column) && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
                    std::string prefix = LikeNarrowingPrefix(text.substr(1, text.size() - 2), column->ArrayLength);
                    if (!prefix.empty()) {
                        // If the column already has an equality, Add leaves it in place. The LIKE
                        // is not entered in EqualityColumns or RangeColumns, so it does not lower
                        // the general row estimate.
                        s.PrefixEqualities.Add(ref->Column,
                                               PrefixValue{std::make_shared<LiteralExpr>(Quote(prefix)), true});
                    }
                }
            }
            continue;
        }
        for (bool lower : {true, false}) {
            auto bound = TryResolveBound(conjunct, lower, table, key, aliases, allowed);
            if (!bound) continue;
            const ColumnDef* column = FindColumn(table, bound->Column);
            // Leaves the loop rather than trying the other side, because one comparison bounds
            // this table's column from one side at most.
            if (!column || !IsSafeBoundValue(*column, bound->Value, aliases)) break;
            auto& bounds = lower ? s.LowerBounds : s.UpperBounds;
            // The first bound on each side is kept. Of "n > 3 AND n > 7" that is 3, a wider scan
            // than needed but one that misses no matching row.
            if (!s.Equalities.Contains(bound->Column) && !bounds.Contains(bound->Column)) {
                bounds.Add(bound->Column, *bound);
                // A set, so "n > 3 AND n < 9" counts as one range in the estimate.
                s.RangeColumns.Add(bound->Column);
            }
            break;
        }
    }
    return s;
}

// Each equality divides by 8 and each range by 4, never going below 1. For 1000 rows with one of
// each, 1000 / 8 is 125 and 125 / 4 is 31. A row count of zero or less is taken as 1.
int32_t QueryPlanner::EstimateFilteredRows(int32_t rows, int32_t equalities, int32_t ranges) {
    int32_t v = rows > 0 ? rows : 1;
    for (int32_t i = 0; i < equalities; ++i) v = std::max(v / 8, 1);
    for (int32_t i = 0; i < ranges; ++i) v = std::max(v / 4, 1);
    return v;
}

namespace {

// The rows of the table behind a column reference, when that column holds
// each value at most once there (its primary key or a one-column unique
// index); nullopt otherwise.
std::optional<int32_t> UniqueColumnTableRows(const QueryExprPtr& value, const AliasMap& aliases) {
    auto ref = value ? value->As<ColumnRefExpr>() : nullptr;
    if (!ref) return std::nullopt;
    auto key = QueryPlanner::ResolveColumnTableKey(*ref, aliases);
    const TableDefPtr* table = key ? aliases.Find(*key) : nullptr;
    if (!table || !*table) return std::nullopt;
    const ColumnDef* pk = (*table)->PrimaryKey();
    bool unique = pk && NameEquals(pk->Name, ref->Column);
    for (const auto& index : (*table)->Indexes) {
        // An index on two columns does not qualify, even if unique, because each of its columns
        // may still repeat.
        if (index.IsUnique && index.Columns.size() == 1 && NameEquals(index.Columns[0], ref->Column)) unique = true;
    }
    if (!unique) return std::nullopt;
    return TableAccess::DefaultRowEstimate(**table);
}

// Rows an index prefix of equalities returns. An equality with a unique
// column of another table (a join probe) meets the rows of one of that
// table's values: this table's rows shared over that table's rows, as a
// foreign key spreads them. Any other equality keeps the fixed guess.
int32_t EstimatePrefixRows(int32_t rows, const std::vector<AccessBinding>& bindings, const AliasMap& aliases) {
    int32_t v = std::max(rows, 1);
    for (const auto& b : bindings) {
        std::optional<int32_t> partners = b.IsLikePrefix ? std::nullopt : UniqueColumnTableRows(b.Value, aliases);
        // For 10000 orders probed by the key of a table with 500 customers, the estimate is 10000
        // / 500 = 20 rows, where the fixed divisor would give 1250. The inner maximum guards
        // against dividing by zero.
        v = std::max(v / (partners ? std::max(*partners, 1) : 8), 1);
    }
    return v;
}

} // namespace

// Gives a value only for a positive integer literal. A parameter, a zero or a number beyond 32
// bits gives nullopt, and EstimateLimitRows then treats the limit as present but unknown.
std::optional<int32_t> QueryPlanner::TryParseLimit(const QueryExprPtr& limit) {
    auto lit = limit ? limit->As<LiteralExpr>() : nullptr;
    if (!lit) return std::nullopt;
    auto v = querytext::TryParseInt32(lit->Text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

int32_t QueryPlanner::EstimateLimitRows(const QueryExprPtr& limit, int32_t rows) {
    // A known limit is returned even if it exceeds rows; limitCost caps the result at the table
    // size.
    if (auto v = TryParseLimit(limit)) return *v;
    if (!limit) return std::max(rows, 1);
    // An unknown limit is taken as an eighth of the rows: 800 rows give 100, and 4 rows give 1.
    return std::min(std::max(rows, 1), std::max(rows / 8, 1));
}

// Builds a costed candidate for each usable way to read the table and returns the cheapest. The
// full scan is added unconditionally, so the list is never empty. Candidates carry pointers to the
// table's indexes, which therefore must not move while the access is in use.
QueryPlanner::AccessChoice QueryPlanner::ChooseAccessPath(const TableDefPtr& tablePtr,
                                                          const std::optional<std::string>& alias,
                                                          const AliasMap& aliases, const QueryExprPtr& condition,
                                                          const std::vector<OrderByItem>& orderBy,
                                                          const QueryExprPtr& limit, const NameSet* allowed,
                                                          const NameSet* excludedIndexes) {
    const TableDef& table = *tablePtr;
    const int32_t T = TableAccess::DefaultRowEstimate(table);
    // Must be the name under which the table is registered in aliases, as column references are
    // resolved to that name and compared with this one.
    const std::string key = alias ? *alias : table.Name;
    ConstraintSummary c = ExtractConstraints(table, key, aliases, condition, allowed);
    const ColumnDef* pk = table.PrimaryKey();
    // Without a value, ORDER BY does not follow the primary key; otherwise the value is the
    // direction, true for descending. The full scan counts as ordered in the first sense and takes
    // its direction from the second.
    std::optional<bool> pkOrdered;
    if (pk) pkOrdered = TryMatchOrderedAccess(orderBy, table, key, aliases, {pk->Name});
    const int32_t F = EstimateFilteredRows(T, static_cast<int32_t>(c.EqualityColumns.Size()),
                                           static_cast<int32_t>(c.RangeColumns.Size()));
    auto excluded = [&](const IndexDef& index) { return excludedIndexes && excludedIndexes->Contains(index.Name); };
    // Prices an ordered scan that can stop early, as twice the expected result rows, at most the
    // table size, times the factor. LIMIT 10 on 1000 rows gives 20, and with factor 1.25 a cost of
    // 25.
    auto limitCost = [&](int32_t rows, double factor) {
        double l = std::max(2.0 * EstimateLimitRows(limit, rows), 1.0);
        return std::min(static_cast<double>(T), l) * factor;
    };

    std::vector<AccessChoice> candidates;
    {
        double cost = T;
        // Adds the price of sorting unless the key order already serves. With T at 1024 and F at
        // 128 that is 10 * 128 = 1280, for a total of 2304. Raising T to 2 keeps the logarithm at
        // 1 or more.
        if (!orderBy.empty() && !pkOrdered) cost += std::max(4.0, std::log2(std::max(T, 2)) * F);
        candidates.push_back({std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::FullScan, nullptr,
                                                            IndexAccessMode::None, std::vector<AccessBinding>{},
                                                            std::nullopt, std::nullopt, pkOrdered.value_or(false), F,
                                                            T, pkOrdered.has_value(), std::string("O(N)"),
                                                            std::nullopt),
                              cost});
    }
    if (pk) {
        // Needs an equality on the key itself; a range on it produces no lookup. At most one row
        // can match, hence the estimate of 1.
        if (const QueryExprPtr* v = c.Equalities.Find(pk->Name)) {
            candidates.push_back(
                {std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::PrimaryKeyLookup, nullptr,
                                               IndexAccessMode::None, std::vector<AccessBinding>{{pk->Name, *v, false}},
                                               std::nullopt, std::nullopt, false, 1, 1, true, std::string("O(log N)"),
                                               "primary-key lookup on " + pk->Name),
                 1.0});
        }
    }
    // The excluded indexes are not skipped here. With all columns of a unique index bound, the
    // lookup finds at most one row, so there is no walk that an update could disturb.
    for (const auto& index : table.Indexes) {
        if (!index.IsUnique) continue;
        auto bindings = TryGetBindings(index.Columns, c.Equalities);
        // An index without columns would come back with an empty binding list, which must not pass
        // for a complete key.
        if (!bindings || index.Columns.empty()) continue;
        candidates.push_back({std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::Index, &index,
                                                            IndexAccessMode::UniqueLookup, *bindings, std::nullopt,
                                                            std::nullopt, false, 1, 1, true, std::string("O(log N)"),
                                                            "unique index lookup via " + index.Name),
                              2.0});
    }
    for (const auto& index : table.Indexes) {
        if (excluded(index)) continue;
        // Counts over equalities and LIKE prefixes together. This is why at most the last binding
        // can be a LIKE prefix, and why Find below returns no null for the first n columns.
        int32_t n = CountBoundPrefixColumns(index.Columns, c.PrefixEqualities);
        if (n == 0) continue;
        std::vector<AccessBinding> bindings;
        for (int32_t i = 0; i < n; ++i) {
            const PrefixValue* v = c.PrefixEqualities.Find(index.Columns[i]);
            bindings.push_back(AccessBinding{index.Columns[i], v->Value, v->IsLikePrefix});
        }
        // Rows under a LIKE prefix vary in that column, so the columns after
        // it are not in order.
        bool likeNarrowed = bindings.back().IsLikePrefix;
        // If allowed is given, values may come from other tables, and no order is claimed for the
        // result.
        bool ordered = !allowed && !likeNarrowed && MatchesOrderBy(orderBy, table, key, aliases, index.Columns, n);
        int32_t R = EstimatePrefixRows(T, bindings, aliases);
        // The constant keeps tiny tables on the full scan. With one equality and no ORDER BY, 4
        // rows cost 4 in full against 1 + 4 = 5 here; at 5 rows both cost 5, and the tie goes to
        // the index.
        double cost = R + 4.0;
        // If the index delivers the order, a LIMIT can end the scan early. With R at 125 and LIMIT
        // 1 in a large table, the cost falls from 129 to 2 * 1.2 = 2.4.
        if (ordered) cost = std::min(cost, limitCost(R, 1.2));
        std::string description = "index prefix scan via " + index.Name + (ordered ? " (preserves ORDER BY)" : "");
        candidates.push_back({std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::Index, &index,
                                                            IndexAccessMode::PrefixScan, bindings, std::nullopt,
                                                            std::nullopt, false, R, T, ordered,
                                                            std::string("O(log N + K)"), description),
                              cost});
    }
    for (const auto& index : table.Indexes) {
        if (excluded(index)) continue;
        int32_t n = CountBoundPrefixColumns(index.Columns, c.Equalities);
        // If equalities bind the whole index, no column is left for a range.
        if (static_cast<size_t>(n) >= index.Columns.size()) continue;
        // The range has to be on the column right after the bound ones. On (a, b), "a = 1 AND b >
        // 5" gives n = 1 and next = b, with 5 as the lower bound and the upper end open.
        const std::string& next = index.Columns[n];
        const AccessRangeBound* lower = c.LowerBounds.Find(next);
        const AccessRangeBound* upper = c.UpperBounds.Find(next);
        if (!lower && !upper) continue;
        std::vector<std::string> prefix(index.Columns.begin(), index.Columns.begin() + n);
        auto bindings = TryGetBindings(prefix, c.Equalities);
        if (!bindings) continue;
        // Unlike under a LIKE prefix, order may be claimed here: with the first n columns
        // constant, the rows run in order of the range column, so ORDER BY may start with it.
        bool ordered = !allowed && MatchesOrderBy(orderBy, table, key, aliases, index.Columns, n);
        // Bounds on one side or both count as one range. 1000 rows with one equality give 31, and
        // so a cost of 35.
        int32_t R = EstimateFilteredRows(T, n, 1);
        double cost = R + 4.0;
        if (ordered) cost = std::min(cost, limitCost(R, 1.25));
        candidates.push_back(
            {std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::Index, &index, IndexAccessMode::RangeScan,
                                           *bindings, lower ? std::optional<AccessRangeBound>(*lower) : std::nullopt,
                                           upper ? std::optional<AccessRangeBound>(*upper) : std::nullopt, false, R, T,
                                           ordered, std::string("O(log N + K)"), "index range scan via " + index.Name),
             cost});
    }
    // Walks an entire index just for its order, with no binding, so ORDER BY must start at the
    // first index column. Both directions are possible here.
    if (!allowed && !orderBy.empty()) {
        for (const auto& index : table.Indexes) {
            if (excluded(index)) continue;
            auto d = TryMatchOrderedAccess(orderBy, table, key, aliases, index.Columns);
            if (!d) continue;
            // Even without a LIMIT this can beat sorting. For 1000 unfiltered rows it costs 1000 *
            // 1.25 = 1250, against about 10966 for the full scan with its sort.
            candidates.push_back({std::make_shared<TableAccess>(tablePtr, alias, ScanStrategy::Index, &index,
                                                                IndexAccessMode::OrderedScan,
                                                                std::vector<AccessBinding>{}, std::nullopt,
                                                                std::nullopt, *d, F, T, true, std::string("O(N)"),
                                                                std::nullopt),
                                  limitCost(F, 1.25)});
        }
    }
    // The stable sort keeps candidates of equal cost in the order they were added, so the same
    // input always yields the same choice.
    std::stable_sort(candidates.begin(), candidates.end(), [](const AccessChoice& a, const AccessChoice& b) {
        if (a.Cost != b.Cost) return a.Cost < b.Cost;
        bool aFull = a.Access->Strategy == ScanStrategy::FullScan;
        bool bFull = b.Access->Strategy == ScanStrategy::FullScan;
        // On equal cost anything beats the full scan. For a table estimated at one row, the scan
        // and the primary-key lookup both cost 1, and the lookup is taken although it was added
        // later.
        return !aFull && bFull;
    });
    return candidates.front();
}

} // namespace vantorel
