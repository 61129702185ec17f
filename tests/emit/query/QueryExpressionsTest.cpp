/*
 * Pins the exact C text that the query emitter produces for conditions, values, parameters and
 * refusals. A fragment of SQL is put into a whole SELECT, planned against one shared schema, and
 * the planned tree goes to the emitter with a context taken from the same plan. Refusals come back
 * as VantorelError, and the helper for conditions turns them into strings, so accepted and refused
 * input share one kind of table. Expectations are compared as text, so a changed space or
 * parenthesis in the emitter fails a case even when the C means the same. The emitted C is only
 * compared here, not compiled or run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/query/QueryExpressions.hpp"

using namespace vantorel;

// The C text of query conditions and values: one case per operator and type
// class, SQL's three-valued logic, and the refusals with their messages.

namespace {

// Nullable and NOT NULL columns stand side by side because they emit differently: I32 gets a guard
// such as vtor_t_is_null_i32(&outer), while N gets none. U repeats Id and Name from T but alone
// has Other, which the name resolution test needs for its ambiguous and unambiguous cases.
const char* const kSchema = R"(
CREATE TABLE T (
    Id UINT32 PRIMARY KEY,
    I8 INT8, U8 UINT8, I32 INT32, U32 UINT32, I64 INT64, U64 UINT64,
    F FLOAT, D DOUBLE, B BOOL,
    Name CHAR[8], Code CHAR[4] NOT NULL, Blob VARBINARY(16), Blob2 VARBINARY(4) NOT NULL,
    Arr INT32[4] NOT NULL, Arr2 INT32[4] NOT NULL, Arr3 INT16[4] NOT NULL,
    FArr FLOAT[2] NOT NULL, FArr2 FLOAT[2] NOT NULL,
    N INT64 NOT NULL, M INT64 NOT NULL, ND DOUBLE NOT NULL, NU UINT32 NOT NULL
);
CREATE TABLE U (Id UINT32 PRIMARY KEY, Name CHAR[8], Other INT32);
)";

// Builds a fresh model on each call, so queries do not pile up between cases. The query's name "q"
// shows up in the refusals as "Query 'q'". Errors from planning are passed on to the caller.
QueryPlan Plan(const std::string& sql) {
    SchemaModel model = SchemaModel::Build(kSchema);
    model.Queries.push_back(QueryDef{"q", sql, {}, QueryKind::Select, 0});
    return QueryPlanner::Plan(model).front();
}

// The context keeps a pointer to the plan's Accesses and not a copy, so the plan must be a named
// object that outlives the context. Passing a temporary plan would leave that pointer dangling.
ExprContext ContextOf(const QueryPlan& plan) {
    ExprContext ctx;
    // A single entry with an empty table name makes columns print as outer.x. The join test
    // replaces this list with one entry per table.
    ctx.RowVars = {{"", "outer"}};
    // Put in front of a parameter's name, so @p reads as iter->p, the member that
    // EmitCopyParamsToIter fills.
    ctx.ParamPrefix = "iter->";
    ctx.Accesses = &plan.Accesses;
    ctx.QueryName = plan.QueryName;
    return ctx;
}

// The WHERE condition of "SELECT Id FROM T WHERE <where>" as C, or the
// refusal's message.
std::string Where(const std::string& where, const std::string& from = "T") {
    // Planning and emitting sit in the same try, so a case need not know which of the two refuses
    // it. An exception of another type is not caught and fails the test.
    try {
        QueryPlan plan = Plan("SELECT Id FROM " + from + " WHERE " + where);
        return QueryExpressions::EmitTruth(*plan.SelectQuery->Where, ContextOf(plan));
    } catch (const VantorelError& e) {
        return std::string("error: ") + e.what();
    }
}

// The first select item of "SELECT <item> FROM T" as a value.
ExprValue Item(const std::string& item) {
    // Nothing is caught here, so a refusal ends the calling test with an exception instead of
    // becoming a value to compare.
    QueryPlan plan = Plan("SELECT " + item + " FROM T");
    return QueryExpressions::EmitValue(*plan.SelectQuery->SelectList.front(), ContextOf(plan));
}

// The SQL after WHERE, and what Where must return for it: either C text or a message that starts
// with "error: ".
struct Case {
    std::string where;
    std::string c;
};

void ExpectAll(const std::vector<Case>& cases) {
    // EXPECT_EQ lets the remaining cases run after a mismatch. The SQL is added to the output
    // because every case fails at the same source line and could not be told apart otherwise.
    for (const auto& c : cases) EXPECT_EQ(Where(c.where), c.c) << "WHERE " << c.where;
}

} // namespace

// A plain C comparison of int64 with uint64 converts the signed side, so -1 would become
// 18446744073709551615. The mixed helper takes the signed operand first whatever the SQL order,
// which is why U64 > N turns into 0 > cmp(n, u64). With U64 = 5 and N = -1 the helper gives a
// negative result, and 0 > negative is true.
TEST(QueryExpressions, ComparisonsOfNumbersCompareValues) {
    // INT64_MIN has to be spelled by name, since C reads 9223372036854775808 before the minus sign
    // and that does not fit int64_t. A uint32 may be cast to double because every value fits
    // exactly. A 64-bit integer may not: 9007199254740993 would round to 9007199254740992 and
    // equal the wrong double, so it goes through a helper.
    ExpectAll({
        // NOT NULL integers of either signedness read as int64_t.
        {"N = M", "(outer.n == outer.m)"},
        {"N <> M", "(outer.n != outer.m)"},
        {"N != 5", "(vtor_q_i64(outer.n) != INT64_C(5))"},
        {"NU < N", "((int64_t)(outer.nu) < outer.n)"},
        {"N >= -9223372036854775808", "(vtor_q_i64(outer.n) >= INT64_MIN)"},
        // A nullable column: unknown (neither true nor false) when NULL.
        {"I32 <= 7", "(!vtor_t_is_null_i32(&outer) && (vtor_q_i64(outer.i32) <= INT64_C(7)))"},
        {"I8 > U8", "((!vtor_t_is_null_i8(&outer) && !vtor_t_is_null_u8(&outer)) && "
                    "((int64_t)(outer.i8) > (int64_t)(outer.u8)))"},
        // uint64 against a signed value that may be negative: by value.
        {"U64 > N", "(!vtor_t_is_null_u64(&outer) && (0 > vtor_q_cmp_i64_u64(outer.n, outer.u64)))"},
        {"N < U64", "(!vtor_t_is_null_u64(&outer) && (vtor_q_cmp_i64_u64(outer.n, outer.u64) < 0))"},
        // ... against one that cannot be negative: as unsigned.
        {"U64 = NU", "(!vtor_t_is_null_u64(&outer) && (outer.u64 == (uint64_t)(outer.nu)))"},
        {"U64 = 18446744073709551615", "(!vtor_t_is_null_u64(&outer) && (vtor_q_cmp_u64(outer.u64, UINT64_C(18446744073709551615)) == 0))"},
        // Floating: a NaN has no value and counts as NULL.
        {"ND = 2.5", "(!vtor_q_nan(outer.nd) && (outer.nd == 2.5))"},
        {"F < 1.5", "(!(vtor_t_is_null_f(&outer) || vtor_q_nan(outer.f)) && ((double)(outer.f) < 1.5))"},
        // A 64-bit integer against a double: exactly, through the helper.
        {"N = ND", "(!vtor_q_nan(outer.nd) && (vtor_q_cmp_i64_f64(outer.n, outer.nd) == 0))"},
        {"ND < N", "(!vtor_q_nan(outer.nd) && (0 < vtor_q_cmp_i64_f64(outer.n, outer.nd)))"},
        {"NU = ND", "(!vtor_q_nan(outer.nd) && ((double)(outer.nu) == outer.nd))"},
        {"U64 > ND", "((!vtor_t_is_null_u64(&outer) && !vtor_q_nan(outer.nd)) && "
                     "(vtor_q_cmp_u64_f64(outer.u64, outer.nd) > 0))"},
        {"3 = 3.0", "((double)(INT64_C(3)) == 3.0)"},
        {"N = -0.5", "(vtor_q_cmp_i64_f64(outer.n, (-0.5)) == 0)"},
        // Booleans compare as 0 and 1.
        {"B = TRUE", "(!vtor_t_is_null_b(&outer) && (vtor_q_i64(outer.b) == (int64_t)(1)))"},
    });
}

// Each side brings its own length, with the limit taken from its own declaration: @p CHAR[6]
// passes 6U even beside a CHAR[4] column. A literal's length is a constant worked out while
// emitting. Binary values read a companion member such as blob_len, again together with the
// declared width. A text of the full width, "abcd" in CHAR[4], is accepted.
TEST(QueryExpressions, TextAndBytesCompareByContent) {
    ExpectAll({
        {"Code = \"ab\"", "(vtor_q_cmp_mem(outer.code, vtor_q_text_len(outer.code, 4U), \"ab\", 2U) == 0)"},
        {"Name < Code", "(!vtor_t_is_null_name(&outer) && (vtor_q_cmp_mem(outer.name, vtor_q_text_len(outer.name, "
                        "8U), outer.code, vtor_q_text_len(outer.code, 4U)) < 0))"},
        {"Code = \"abcd\"", "(vtor_q_cmp_mem(outer.code, vtor_q_text_len(outer.code, 4U), \"abcd\", 4U) == 0)"},
        {"Blob2 >= Blob", "(!vtor_t_is_null_blob(&outer) && (vtor_q_cmp_mem(outer.blob2, "
                          "vtor_q_bytes_len(outer.blob2_len, 4U), outer.blob, vtor_q_bytes_len(outer.blob_len, "
                          "16U)) >= 0))"},
        {"Code = @p CHAR[6]",
         "(vtor_q_cmp_mem(outer.code, vtor_q_text_len(outer.code, 4U), iter->p, vtor_q_text_len(iter->p, 6U)) == 0)"},
        {"Blob2 = @v VARBINARY(3)", "(vtor_q_cmp_mem(outer.blob2, vtor_q_bytes_len(outer.blob2_len, 4U), iter->v, "
                                    "vtor_q_bytes_len(iter->v_len, 3U)) == 0)"},
    });
}

TEST(QueryExpressions, StringLiteralsAreEscapedForC) {
    // The SQL text here is a\b?c, five bytes, and 5U counts those bytes and not the escaped
    // spelling. The question mark is escaped because two in a row can start a trigraph in C.
    EXPECT_EQ(Where("Name = \"a\\b?c\""),
              "(!vtor_t_is_null_name(&outer) && (vtor_q_cmp_mem(outer.name, vtor_q_text_len(outer.name, 8U), "
              "\"a\\\\b\\?c\", 5U) == 0))");
    // Non-ASCII bytes as octal escapes; the length counts bytes.
    EXPECT_EQ(Where("Code = \"\xc3\xa9\""),
              "(vtor_q_cmp_mem(outer.code, vtor_q_text_len(outer.code, 4U), \"\\303\\251\", 2U) == 0)");
}

// Integer arrays compare by their bytes, and sizeof gives the full size only because the row
// member is a real array and not a pointer. Floats need a helper with an element count: 0.0 and
// -0.0 are equal but differ in their bytes. Inequality is the same text with "!" in front, which
// is enough as these columns are NOT NULL.
TEST(QueryExpressions, ArraysCompareOnlyForEquality) {
    ExpectAll({
        {"Arr = Arr2", "(memcmp(outer.arr, outer.arr2, sizeof(outer.arr)) == 0)"},
        {"Arr <> Arr2", "!(memcmp(outer.arr, outer.arr2, sizeof(outer.arr)) == 0)"},
        {"FArr = FArr2", "vtor_q_eq_f32s(outer.farr, outer.farr2, 2U)"},
        {"Arr < Arr2", "error: Query 'q': 'Arr' (array int32[4]) can only be compared with = or <>"},
        {"Arr = Arr3", "error: Query 'q': cannot compare 'Arr' (array int32[4]) with 'Arr3' (array int16[4]): "
                       "arrays compare only with arrays of the same type and length"},
        {"Arr = 1", "error: Query 'q': Comparison (Arr = 1) compares a single value with the array column Arr; IN "
                    "lists and array membership are not supported, write the alternatives with OR"},
    });
}

// A condition has two C forms, one for "is true" and one for "is false", and NOT picks the other
// form instead of negating the whole text. With I32 NULL, !(guard && eq) would give 1 and accept
// the row, while the emitted guard && !eq gives 0. Nested NOTs switch back and forth, so two of
// them give the first form again.
TEST(QueryExpressions, NullFollowsThreeValuedLogic) {
    // The guard and the bare comparison are kept apart so the cases show that "!" lands on the
    // comparison and leaves the guard alone.
    const std::string x = "!vtor_t_is_null_i32(&outer)";
    const std::string eq = "(vtor_q_i64(outer.i32) == INT64_C(5))";
    // Constant parts are folded: both forms of a comparison with NULL are 0, and OR drops a 0
    // operand, so NOT (N <> NULL) OR N = 1 leaves only the test of N. Parameters have no null
    // state, hence 0 for @p IS NULL. N / M can be NULL although both columns are NOT NULL, because
    // a zero divisor counts as NULL.
    ExpectAll({
        // NOT of a comparison is the comparison's FALSE: never true on NULL.
        {"NOT (I32 = 5)", "(" + x + " && !" + eq + ")"},
        {"NOT NOT (I32 = 5)", "(" + x + " && " + eq + ")"},
        // AND is true when both are; NOT (a AND b) is true when either is false.
        {"I32 = 5 AND N = 1", "((" + x + " && " + eq + ") && (vtor_q_i64(outer.n) == INT64_C(1)))"},
        {"NOT (I32 = 5 AND N = 1)", "((" + x + " && !" + eq + ") || !(vtor_q_i64(outer.n) == INT64_C(1)))"},
        // OR is true when either is; NOT (a OR b) needs both false.
        {"I32 = 5 OR N = 1", "((" + x + " && " + eq + ") || (vtor_q_i64(outer.n) == INT64_C(1)))"},
        {"NOT (I32 = 5 OR N = 1)", "((" + x + " && !" + eq + ") && !(vtor_q_i64(outer.n) == INT64_C(1)))"},
        // Comparisons with the NULL literal are never true, nor false.
        {"I32 = NULL", "0"},
        {"NOT (I32 = NULL)", "0"},
        {"NOT (N <> NULL) OR N = 1", "(vtor_q_i64(outer.n) == INT64_C(1))"},
        {"Name = NULL", "0"},
        // IS NULL is never unknown.
        {"I32 IS NULL", "vtor_t_is_null_i32(&outer)"},
        {"I32 IS NOT NULL", "!vtor_t_is_null_i32(&outer)"},
        {"NOT (I32 IS NULL)", "!vtor_t_is_null_i32(&outer)"},
        {"N IS NULL", "0"},
        {"N IS NOT NULL", "1"},
        {"D IS NULL", "(vtor_t_is_null_d(&outer) || vtor_q_nan(outer.d))"},
        {"NULL IS NULL", "1"},
        {"@p INT32 IS NULL", "0"},
        {"I32 + N IS NULL", "vtor_t_is_null_i32(&outer)"},
        {"N / M IS NULL", "(vtor_q_i64(outer.m) == 0)"},
        // A number as a condition is true when not zero.
        {"I32", "(" + x + " && ((outer.i32) != 0))"},
        {"NOT I32", "(" + x + " && !((outer.i32) != 0))"},
        {"TRUE", "((1) != 0)"},
        {"NULL", "0"},
        {"NOT NULL", "0"},
    });
}

TEST(QueryExpressions, BetweenIsBothBoundsOverTheSameValue) {
    const std::string x = "!vtor_t_is_null_i32(&outer)";
    // The tested operand is emitted twice, once per bound, each time with its own guard. Both
    // bounds are inclusive.
    EXPECT_EQ(Where("I32 BETWEEN 2 AND 3"), "((" + x + " && (vtor_q_i64(outer.i32) >= INT64_C(2))) && (" + x +
                                                " && (vtor_q_i64(outer.i32) <= INT64_C(3))))");
    // The false form joins the two false comparisons with OR. For I32 = 5 the lower part !(5 >= 2)
    // is 0 and the upper part !(5 <= 3) is 1, so the row passes; for NULL both guards are 0 and it
    // does not.
    EXPECT_EQ(Where("NOT (I32 BETWEEN 2 AND 3)"), "((" + x + " && !(vtor_q_i64(outer.i32) >= INT64_C(2))) || (" + x +
                                                      " && !(vtor_q_i64(outer.i32) <= INT64_C(3))))");
    // Integer bounds are cast to double to match the column, and the NaN test takes the place of
    // the null guard.
    EXPECT_EQ(Where("ND BETWEEN 2 AND 3"),
              "((!vtor_q_nan(outer.nd) && (outer.nd >= (double)(INT64_C(2)))) && (!vtor_q_nan(outer.nd) && "
              "(outer.nd <= (double)(INT64_C(3)))))");
}

// The matcher takes the pattern first and the column second, the reverse of the SQL order, each
// followed by its length. NOT LIKE negates only the match, so a NULL Name stays outside both LIKE
// and NOT LIKE. The check on literal length that equality applies is not made for patterns: seven
// characters are accepted against CHAR[4].
TEST(QueryExpressions, LikeMatchesWithinBothLengths) {
    ExpectAll({
        {"Code LIKE \"a%\"", "vtor_like_match(\"a%\", 2U, outer.code, vtor_q_text_len(outer.code, 4U))"},
        {"Code NOT LIKE \"a%\"", "!vtor_like_match(\"a%\", 2U, outer.code, vtor_q_text_len(outer.code, 4U))"},
        {"Name LIKE @p CHAR[4]", "(!vtor_t_is_null_name(&outer) && vtor_like_match(iter->p, vtor_q_text_len(iter->p, "
                                 "4U), outer.name, vtor_q_text_len(outer.name, 8U)))"},
        {"NOT (Name LIKE \"%x\")", "(!vtor_t_is_null_name(&outer) && !vtor_like_match(\"%x\", 2U, outer.name, "
                                   "vtor_q_text_len(outer.name, 8U)))"},
        {"Name LIKE NULL", "0"},
        // A pattern may be longer than the column: it can hold any number of %.
        {"Code LIKE \"%%%%%%a\"", "vtor_like_match(\"%%%%%%a\", 7U, outer.code, vtor_q_text_len(outer.code, 4U))"},
        {"N LIKE \"1%\"", "error: Query 'q': LIKE needs text on both sides: (N LIKE \"1%\")"},
        {"Code NOT LIKE 5", "error: Query 'q': NOT LIKE needs text on both sides: (Code NOT LIKE 5)"},
    });
}

// The zero test on the divisor acts as a null guard and stands before &&, so the division is not
// evaluated for zero; N / 0 = 1 compiles to a condition that is 0. Division still takes the
// status, since INT64_MIN / -1 is one above the int64 range. The remainder cannot leave the range,
// and its helper takes no status. Narrower integers such as NU are widened to int64_t first.
TEST(QueryExpressions, IntegerArithmeticIsCheckedAndDivisionByZeroIsNull) {
    ExpectAll({
        {"N + M > 0", "(vtor_q_i64(vtor_q_add_i64(outer.n, outer.m, &_xst)) > INT64_C(0))"},
        {"N - 1 > 0", "(vtor_q_i64(vtor_q_sub_i64(outer.n, INT64_C(1), &_xst)) > INT64_C(0))"},
        {"N * NU > 0", "(vtor_q_i64(vtor_q_mul_i64(outer.n, (int64_t)(outer.nu), &_xst)) > INT64_C(0))"},
        {"N / M = 2", "(!(vtor_q_i64(outer.m) == 0) && (vtor_q_i64(vtor_q_div_i64(outer.n, outer.m, &_xst)) == INT64_C(2)))"},
        {"N % M = 2", "(!(vtor_q_i64(outer.m) == 0) && (vtor_q_i64(vtor_q_mod_i64(outer.n, outer.m)) == INT64_C(2)))"},
        {"N / 0 = 1", "(!(INT64_C(0) == 0) && (vtor_q_i64(vtor_q_div_i64(outer.n, INT64_C(0), &_xst)) == INT64_C(1)))"},
        // A NULL operand: the call is skipped, so its stored bytes raise nothing.
        {"I32 + 1 = 2", "(!vtor_t_is_null_i32(&outer) && (vtor_q_i64((vtor_t_is_null_i32(&outer) ? INT64_C(0) : "
                        "vtor_q_add_i64((int64_t)(outer.i32), INT64_C(1), &_xst))) == INT64_C(2)))"},
        {"N + NULL = 1", "0"},
        {"U64 + 1 = 2", "error: Query 'q': 'U64' (uint64) cannot take part in arithmetic: values above "
                        "9223372036854775807 do not fit the signed 64-bit arithmetic of queries"},
        {"N + 9223372036854775808 = 2",
         "error: Query 'q': '9223372036854775808' (number) cannot take part in arithmetic: values above "
         "9223372036854775807 do not fit the signed 64-bit arithmetic of queries"},
        {"Code + 1 = 2", "error: Query 'q': 'Code' (char[4]) cannot take part in arithmetic ('+')"},
    });
}

// A sum is tested for NaN as well as its operands, because infinity plus minus infinity is NaN
// though neither operand is. In N / 2.0 the cast comes before the division, so N = 3 gives 1.5 and
// not 1. For ND = 5.7, ND % 2 takes 5 % 2 = 1 and casts it back to double for the comparison.
TEST(QueryExpressions, FloatingArithmeticWhereEitherOperandIsFloating) {
    ExpectAll({
        {"ND + N > 1", "(!(vtor_q_nan(outer.nd) || vtor_q_nan((outer.nd + (double)(outer.n)))) && "
                       "((outer.nd + (double)(outer.n)) > (double)(INT64_C(1))))"},
        {"N / 2.0 = 1.5", "(!((2.0 == 0.0) || vtor_q_nan(vtor_q_div_f64((double)(outer.n), 2.0))) && "
                          "(vtor_q_div_f64((double)(outer.n), 2.0) == 1.5))"},
        // The remainder works on integer parts; a zero integer divisor is NULL.
        {"ND % 2 = 1", "(!(vtor_q_nan(outer.nd) || (INT64_C(2) == 0)) && ((double)vtor_q_mod_i64("
                       "vtor_q_f64_to_i64(outer.nd), INT64_C(2)) == (double)(INT64_C(1))))"},
    });
}

// The result is NULL only if every argument is, so a literal at the end removes the guard
// altogether. Text needs two choices under the same condition, one for the pointer and one for the
// length: a NULL Name yields "x" together with 1U. If the conditions differed, the length could
// belong to the other argument. Mixed types are refused even under IS NULL, where only the null
// state is asked for.
TEST(QueryExpressions, CoalesceTakesTheFirstValueThatIsNotNull) {
    ExpectAll({
        {"COALESCE(I32, 0) = 1",
         "(vtor_q_i64((vtor_t_is_null_i32(&outer) ? INT64_C(0) : (int64_t)(outer.i32))) == INT64_C(1))"},
        {"COALESCE(I32, I8) = 1", "(!(vtor_t_is_null_i32(&outer) && vtor_t_is_null_i8(&outer)) && "
                                  "(vtor_q_i64((vtor_t_is_null_i32(&outer) ? (int64_t)(outer.i8) : "
                                  "(int64_t)(outer.i32))) == INT64_C(1)))"},
        {"COALESCE(Name, \"x\") = \"x\"",
         "(vtor_q_cmp_mem((vtor_t_is_null_name(&outer) ? \"x\" : outer.name), (vtor_t_is_null_name(&outer) ? 1U : "
         "vtor_q_text_len(outer.name, 8U)), \"x\", 1U) == 0)"},
        {"COALESCE(I32, 0.5) = 1", "((vtor_t_is_null_i32(&outer) ? 0.5 : (double)(outer.i32)) == (double)(INT64_C(1)))"},
        {"COALESCE(U64, I32) = 1", "error: Query 'q': COALESCE mixes uint64 values with signed or floating values"},
        {"COALESCE(D, N) = 1", "error: Query 'q': COALESCE mixes 'N' (int64) with floating values; a 64-bit integer "
                               "does not convert to them exactly"},
        {"COALESCE(Name, Blob) IS NULL", "error: Query 'q': COALESCE mixes 'Name' (char[8]) and 'Blob' (varbinary(16))"},
        {"COALESCE(Arr, Arr2) = Arr", "error: Query 'q': 'Arr' (array int32[4]) cannot be an argument of COALESCE"},
        // The planner refuses these first.
        {"COALESCE(I32) = 1", "error: Query 'q': Function 'COALESCE' takes at least two arguments"},
        {"UPPER(Name) = \"A\"", "error: Query 'q': Function 'UPPER' is not supported"},
    });
}

// Messages are compared whole, including the expression as it is printed back, such as (Blob = 5),
// so rewording one means changing its case here. The length check works with the literal on either
// side and against a parameter's width too. The last number is above 18446744073709551615, the
// largest uint64.
TEST(QueryExpressions, RefusalsNameTheQueryAndTheConstruct) {
    ExpectAll({
        {"Blob = 5", "error: Query 'q': Comparison (Blob = 5) mixes a varbinary value with a number; compare "
                     "varbinary values with varbinary values"},
        {"Name = 5", "error: Query 'q': Comparison (Name = 5) mixes text and a number; compare text with text and "
                     "numbers with numbers"},
        {"Code = \"abcde\"", "error: Query 'q': the text \"abcde\" is longer than 'Code' (char[4]) can hold"},
        {"\"abcdefghi\" = @p CHAR[8]", "error: Query 'q': the text \"abcdefghi\" is longer than '@p' (char[8]) can "
                                       "hold"},
        {"Name", "error: Query 'q': 'Name' (char[8]) cannot be used as a condition; compare it with a value"},
        {"N = 99999999999999999999", "error: Query 'q': the number 99999999999999999999 is out of range or not "
                                     "written in ASCII digits"},
    });
}

// Conditions are built by hand and handed straight to the emitter, so its own name lookup is what
// answers and the planner has no chance to refuse them first.
TEST(QueryExpressions, UnqualifiedColumnsResolveToTheOneTableThatHoldsThem) {
    SchemaModel model = SchemaModel::Build(kSchema);
    model.Queries.push_back(QueryDef{"j", "SELECT T.Id FROM T JOIN U ON U.Id = T.Id", {}, QueryKind::Select, 0});
    QueryPlan plan = QueryPlanner::Plan(model).front();
    ExprContext ctx = ContextOf(plan);
    // Two named entries replace the unnamed one. The key "u" differs in case from table U on
    // purpose of the lookup, which ignores case: Other still resolves to inner.
    ctx.RowVars = {{"T", "outer"}, {"u", "inner"}};
    // An empty table means the column is unqualified. The right side is fixed at 1, so the results
    // differ only through the column.
    auto where = [&](std::optional<std::string> table, const std::string& column) {
        auto e = std::make_shared<BinaryExpr>(std::make_shared<ColumnRefExpr>(table, column), "=",
                                              std::make_shared<LiteralExpr>("1"));
        try {
            return QueryExpressions::EmitTruth(*e, ctx);
        } catch (const VantorelError& err) {
            return std::string("error: ") + err.what();
        }
    };
    // The null test takes its name from the table that holds the column, vtor_u_, and the address
    // of that table's row variable.
    EXPECT_EQ(where(std::nullopt, "Other"), "(!vtor_u_is_null_other(&inner) && (vtor_q_i64(inner.other) == INT64_C(1)))");
    // Lower-case n finds column N of T, and the output uses the member's name whatever the SQL
    // spelling.
    EXPECT_EQ(where(std::nullopt, "n"), "(vtor_q_i64(outer.n) == INT64_C(1))");
    EXPECT_EQ(where("t", "N"), "(vtor_q_i64(outer.n) == INT64_C(1))");
    EXPECT_EQ(where(std::nullopt, "Name"), "error: Query 'j': column 'Name' is ambiguous: both 'T' and 'U' have it; "
                                           "qualify it with the table");
    EXPECT_EQ(where(std::nullopt, "Nope"), "error: Query 'j': no table of the query has a column 'Nope'");
    // An unknown table and an unknown column in a known table give different messages.
    EXPECT_EQ(where("V", "Id"), "error: Query 'j': 'V' in 'V.Id' names no table of the query");
    EXPECT_EQ(where("U", "Nope"), "error: Query 'j': table 'U' has no column 'Nope'");
}

// The parts of a value are C expressions held as strings, except for the kind and MaxLength, which
// is the declared width as a number. An IsNull of "0" means the value cannot be NULL.
TEST(QueryExpressions, ValuesCarryTheirKindNullAndLength) {
    ExprValue name = Item("Name");
    EXPECT_EQ(name.Kind, ExprValueKind::Text);
    EXPECT_EQ(name.Value, "outer.name");
    EXPECT_EQ(name.IsNull, "vtor_t_is_null_name(&outer)");
    EXPECT_EQ(name.Length, "vtor_q_text_len(outer.name, 8U)");
    EXPECT_EQ(name.MaxLength, 8);

    ExprValue sum = Item("N + 1 AS s");
    EXPECT_EQ(sum.Kind, ExprValueKind::Int64);
    EXPECT_EQ(sum.CType, "int64_t");
    EXPECT_EQ(sum.Value, "vtor_q_add_i64(outer.n, INT64_C(1), &_xst)");
    // Overflow is reported through the status argument and does not make the sum NULL, so two
    // operands that cannot be NULL leave "0".
    EXPECT_EQ(sum.IsNull, "0");

    QueryPlan plan = Plan("SELECT Id FROM T");
    auto eq = std::make_shared<BinaryExpr>(std::make_shared<ColumnRefExpr>(std::nullopt, "I32"), "=",
                                           std::make_shared<LiteralExpr>("1"));
    ExprValue cmp = QueryExpressions::EmitValue(*eq, ContextOf(plan));
    EXPECT_EQ(cmp.Kind, ExprValueKind::Bool);
    // A comparison used as a value is NULL when it is neither true nor false. For a NULL I32 both
    // inner forms are 0, both negations are 1, and the result is NULL; for I32 = 1 the first form
    // is 1, so it is known.
    EXPECT_EQ(cmp.IsNull, "(!(!vtor_t_is_null_i32(&outer) && (vtor_q_i64(outer.i32) == INT64_C(1))) && "
                          "!(!vtor_t_is_null_i32(&outer) && !(vtor_q_i64(outer.i32) == INT64_C(1))))");

    ExprValue u = Item("U64");
    EXPECT_EQ(u.Kind, ExprValueKind::UInt64);
    EXPECT_EQ(Item("D").Kind, ExprValueKind::Double);
    EXPECT_EQ(Item("Blob").Length, "vtor_q_bytes_len(outer.blob_len, 16U)");
    EXPECT_EQ(Item("Arr").Kind, ExprValueKind::Array);
}

TEST(QueryExpressions, TheStatusVariableIsTheCallersLvalue) {
    QueryPlan plan = Plan("SELECT Id FROM T WHERE N * 2 > 0");
    ExprContext ctx = ContextOf(plan);
    // The text is placed right after "&", so it must name something with an address. C reads
    // &iter->status as the address of the member. When it is left unset, the other tests show
    // &_xst.
    ctx.StatusVar = "iter->status";
    EXPECT_EQ(QueryExpressions::EmitTruth(*plan.SelectQuery->Where, ctx),
              "(vtor_q_i64(vtor_q_mul_i64(outer.n, INT64_C(2), &iter->status)) > INT64_C(0))");
}

TEST(QueryExpressions, ParametersBecomeCParametersStorageAndCopies) {
    // The three emitters get the same list because their output has to fit together: names must
    // agree between the C parameters, the iterator's members and the copies. MinAge becomes
    // min_age in all three, and VARBINARY adds a second item, data_len. CHAR of length 1 is still
    // text, passed by pointer, and a count on a number, as in ids, has no effect.
    const std::vector<QueryParam> params = {
        {"MinAge", TovelType::UInt32, 0},  {"name", TovelType::Char, 8}, {"c", TovelType::Char, 1},
        {"data", TovelType::VarBinary, 16}, {"ids", TovelType::UInt32, 4}, {"ratio", TovelType::Double, 0},
    };
    EXPECT_EQ(QueryExpressions::BuildParamList(params),
              "uint32_t min_age, const char *name, const char *c, const uint8_t *data, uint64_t data_len, "
              "uint32_t ids, double ratio");
    // No parameters give an empty string and not "void", so the caller has to complete the
    // signature.
    EXPECT_EQ(QueryExpressions::BuildParamList({}), "");

    CodeWriter members;
    QueryExpressions::EmitParamMembers(members, params);
    // A text member has exactly the declared width, with no extra byte for a terminator, which is
    // why reads pass the width to vtor_q_text_len. Lines end in CRLF, which the expected text must
    // match.
    EXPECT_EQ(members.ToString(), "uint32_t min_age;\r\nchar name[8];\r\nchar c[1];\r\nuint8_t  data[16];\r\n"
                                  "uint64_t data_len;\r\nuint32_t ids;\r\ndouble ratio;\r\n");

    CodeWriter copies;
    QueryExpressions::EmitCopyParamsToIter(copies, params);
    // Numbers are assigned, while text and bytes are copied through helpers that get the member's
    // width. The address of data_len is passed so that the helper can store the length beside the
    // bytes.
    EXPECT_EQ(copies.ToString(), "iter->min_age = min_age;\r\nvtor_q_copy_text(iter->name, name, 8U);\r\n"
                                 "vtor_q_copy_text(iter->c, c, 1U);\r\n"
                                 "vtor_q_copy_bytes(iter->data, &iter->data_len, data, data_len, 16U);\r\n"
                                 "iter->ids = ids;\r\niter->ratio = ratio;\r\n");
}

// The search must go below NOT and OR and into the later arms of a UNION ALL. A percent sign in an
// ordinary equality does not count, because the operator decides and not the text.
TEST(QueryExpressions, LikeIsFoundWhereverTheQueryEvaluatesIt) {
    EXPECT_TRUE(QueryExpressions::NeedsLike(Plan("SELECT Id FROM T WHERE NOT (N = 1 OR Name LIKE \"a%\")")));
    EXPECT_TRUE(QueryExpressions::NeedsLike(
        Plan("SELECT Id FROM T UNION ALL SELECT Id FROM T WHERE Name LIKE \"a%\"")));
    EXPECT_FALSE(QueryExpressions::NeedsLike(Plan("SELECT Id FROM T WHERE Name = \"a%\"")));
}
