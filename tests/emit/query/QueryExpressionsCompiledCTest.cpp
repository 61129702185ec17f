/*
 * Checks the C text that the query expression writer produces for WHERE conditions by running it
 * next to SQLite. The shared rows are written out twice, as assignments in a generated C program
 * and as INSERT statements for an in-memory database. The program is compiled with warnings as
 * errors and sanitizers, run through a pipe, and its printed row ids are parsed and compared with
 * the ids SQLite selects. One test covers conditions made of columns and literals, the other
 * covers parameters over several sets of values. Conditions, emitted expressions and output lines
 * are matched by position alone, so their order must survive each stage.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/query/QueryExpressions.hpp"
#include "emit/runtime/HeaderEmitter.hpp"

using namespace vantorel;

// Query conditions compiled into C and run over rows with NULLs, the ends of
// every integer type, NaN, -0.0, text that differs only after a NUL and
// multi-byte characters; each condition must keep exactly the rows SQLite
// keeps (with case-sensitive LIKE). Integer overflow, which SQLite turns
// into a floating result, must instead report VTOR_ERR_CONSTRAINT on exactly
// the rows where it happens.

namespace {

// The column list is repeated by hand in kSqliteTable, Row, Rows(), CFill() and SqlInsert(), so a
// new column has to be added to each of them. CFill() writes the lower-case C member names itself,
// for example I8 as i8 and Blob as blob with blob_len.
const char* const kSchema = R"(
CREATE TABLE T (
    Id UINT32 PRIMARY KEY,
    I8 INT8, U8 UINT8, I32 INT32, U32 UINT32, I64 INT64, U64 UINT64,
    F FLOAT, D DOUBLE, B BOOL, Name CHAR[6], Code CHAR[3] NOT NULL, Blob VARBINARY(4),
    N INT64 NOT NULL, ND DOUBLE NOT NULL
);
)";

// SqlInsert() gives its values without naming columns, so this column order is the order it must
// write them in. U64 is a signed 64-bit INTEGER here, which is why the U64 values in Rows() stop
// at 9223372036854775807.
const char* const kSqliteTable =
    "CREATE TABLE T (Id INTEGER PRIMARY KEY, I8 INTEGER, U8 INTEGER, I32 INTEGER, U32 INTEGER, I64 INTEGER, "
    "U64 INTEGER, F REAL, D REAL, B INTEGER, Name TEXT, Code TEXT, Blob BLOB, N INTEGER, ND REAL);";

// An empty optional stands for SQL NULL. Code, N and ND are plain values because the schema
// declares those columns NOT NULL.
struct Row {
    uint32_t Id;
    std::optional<int64_t> I8, U8, I32, U32, I64;
    std::optional<uint64_t> U64;
    std::optional<double> F, D;
    std::optional<bool> B;
    std::optional<std::string> Name; // raw bytes, NUL padded to 6 in C
    std::string Code;                // raw bytes, NUL padded to 3 in C
    std::optional<std::string> Blob;
    int64_t N;
    double ND;
};

// SqlValue() writes this as NULL, while CDouble() keeps it a real NaN in the C row. The two sides
// agree only if the generated expressions treat a NaN column as NULL, also in ND, which is
// declared NOT NULL.
const double kNaN = std::nan("");

// OverflowConditions() names these rows by Id, so changing N, I64 or U32 here can change the
// errors expected there. Row 8 pairs N = 9007199254740993 with ND = 9007199254740992.0: converting
// N to double rounds it to the value of ND, so a comparison done in double would wrongly find them
// equal.
std::vector<Row> Rows() {
    using std::nullopt;
    // The explicit lengths keep the bytes after the first NUL, which construction from a plain
    // literal would drop. Both fill their column completely (6 and 3 bytes), so the bytes behind
    // the NUL really are in the C row and must be ignored by comparisons.
    const std::string nulInName("ab\0zz\0", 6), nulInCode("a\0z", 3);
    // In row 8 the Name literal is split before its last c because c is a hex digit and would
    // otherwise be read as part of the \xa9 escape.
    return {
        {1, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, "abc", nullopt,
         0, 0.0},
        {2, -128, 255, INT32_MIN, UINT32_MAX, INT64_MIN, 0, -1.5, -0.0, false, "", "", "", -1, -0.0},
        {3, 127, 0, INT32_MAX, 0, INT64_MAX, uint64_t{INT64_MAX}, 2.5, 2.5, true, "abcdef", "ab",
         std::string("\x01\x02", 2), INT64_MAX, 2.5},
        {4, 0, 1, 3, 3, 3, 3, 3.0, 3.0, true, nulInName, nulInCode, std::string("\xff", 1), 3, 3.0},
        {5, -1, 2, -3, 2, 9007199254740993, 9007199254740993, kNaN, 9007199254740992.0, false, "abc", "abc",
         std::string("\x01\x02\x03\x04", 4), INT64_MIN, -2.5},
        {6, 2, 128, 2, 2, -9007199254740993, 2, 2.0, kNaN, nullopt, "\xc3\xa9", "a%c", nullopt, 2, kNaN},
        {7, nullopt, 3, -2, nullopt, 2, nullopt, -0.0, 2.0, true, "ABC", "a_c", std::string(), -3, 2.0},
        {8, 5, nullopt, nullopt, 7, nullopt, 9223372036854775807, 1e30, -1e300, false, "a\xc3\xa9" "c", "xyz",
         nullopt, 9007199254740993, 9007199254740992.0},
    };
}

// ---- the same rows in C and in SQLite ----

std::string CDouble(double v) {
    // NAN is the macro from math.h, which the generated program includes; printf's own spelling of
    // a NaN would not compile as a constant.
    if (std::isnan(v)) return "NAN";
    char buf[64];
    // Hexadecimal floating notation is exact, so the compiled program gets the same double, with
    // no decimal rounding. The sign of -0.0 is kept too.
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

std::string CBytes(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        // An octal escape takes at most three digits, so padding to three stops a following digit
        // from joining it: byte 1 followed by the character 2 becomes \001\062. Iterating as
        // unsigned char keeps 0xff at \377 instead of a sign-extended number.
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
    }
    return out + "\"";
}

// The member name serves both as the struct field and as the suffix of the generated null setter.
// The text is ignored for NULL, so callers may pass an empty string then. A present value clears
// no null mark; that relies on the memset at the start of fill() leaving the column non-NULL.
template <typename T> void Assign(std::ostream& o, const char* member, const std::optional<T>& v,
                                  const std::string& text) {
    if (v) {
        o << "    r->" << member << " = " << text << ";\n";
    } else {
        o << "    vtor_t_set_null_" << member << "(r);\n";
    }
}

// Writes the C function fill(), which zeroes the whole array first. The zero bytes supply the NUL
// padding of name and code, because the copies below move just the bytes given: "ab" in code
// leaves a third byte of 0, while "abc" fills it and has no terminator.
std::string CFill(const std::vector<Row>& rows) {
    std::ostringstream o;
    o << "static void fill(vtor_t_row_t *all)\n{\n    vtor_t_row_t *r;\n    memset(all, 0, sizeof(vtor_t_row_t) * "
      << rows.size() << ");\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        o << "    r = &all[" << i << "];\n    r->id = " << row.Id << "U;\n";
        auto i64 = [](const std::optional<int64_t>& v) {
            // INT64_MIN needs the macro, since C has no negative literals: 9223372036854775808
            // would be read first, does not fit int64_t, and only then be negated.
            return v ? (*v == INT64_MIN ? std::string("INT64_MIN") : "INT64_C(" + std::to_string(*v) + ")") : "";
        };
        Assign(o, "i8", row.I8, i64(row.I8));
        Assign(o, "u8", row.U8, i64(row.U8));
        Assign(o, "i32", row.I32, i64(row.I32));
        Assign(o, "u32", row.U32, i64(row.U32));
        Assign(o, "i64", row.I64, i64(row.I64));
        Assign(o, "u64", row.U64, row.U64 ? "UINT64_C(" + std::to_string(*row.U64) + ")" : "");
        Assign(o, "f", row.F, row.F ? "(float)" + CDouble(*row.F) : "");
        Assign(o, "d", row.D, row.D ? CDouble(*row.D) : "");
        Assign(o, "b", row.B, row.B ? (*row.B ? "true" : "false") : "");
        if (row.Name) {
            o << "    memcpy(r->name, " << CBytes(*row.Name) << ", " << row.Name->size() << "U);\n";
        } else {
            o << "    vtor_t_set_null_name(r);\n";
        }
        o << "    memcpy(r->code, " << CBytes(row.Code) << ", " << row.Code.size() << "U);\n";
        if (row.Blob) {
            o << "    memcpy(r->blob, " << CBytes(*row.Blob) << ", " << row.Blob->size() << "U);\n";
            // The length is stored apart from the bytes, so an empty blob (length 0) differs from
            // NULL, and zero padding behind a short blob is not part of its value.
            o << "    r->blob_len = " << row.Blob->size() << "U;\n";
        } else {
            o << "    vtor_t_set_null_blob(r);\n";
        }
        o << "    r->n = " << i64(row.N) << ";\n    r->nd = " << CDouble(row.ND) << ";\n";
    }
    o << "}\n";
    return o.str();
}

// SQLite has no NaN (it stores NULL) and reads text to its first NUL.
std::string SqlValue(const std::optional<double>& v) {
    if (!v || std::isnan(*v)) return "NULL";
    char buf[64];
    // Seventeen significant digits are enough for SQLite to read back the same double.
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    std::string s = buf;
    // A bare whole number would be an integer literal in SQL, so 3 becomes 3.0 and -0 becomes
    // -0.0, while 1e+30 is already floating and stays as it is.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string SqlText(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    // When there is no NUL, find() returns npos and substr() keeps the whole string. The Name
    // bytes of row 4 become 'ab', so the C side has to stop at the NUL as well to match.
    std::string s = v->substr(0, v->find('\0')), out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Unlike text, a blob keeps its NUL bytes and full length. An empty one becomes X'', a zero-length
// value that is not NULL.
std::string SqlBlob(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "X'";
    char buf[4];
    for (unsigned char c : *v) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out + "'";
}

template <typename T> std::string SqlInt(const std::optional<T>& v) {
    return v ? std::to_string(*v) : std::string("NULL");
}

std::string SqlInsert(const Row& r) {
    std::optional<int64_t> b;
    // The bool is turned into 0 or 1 because B is an INTEGER column in the SQLite table.
    if (r.B) b = *r.B ? 1 : 0;
    return "INSERT INTO T VALUES (" + std::to_string(r.Id) + ", " + SqlInt(r.I8) + ", " + SqlInt(r.U8) + ", " +
           SqlInt(r.I32) + ", " + SqlInt(r.U32) + ", " + SqlInt(r.I64) + ", " + SqlInt(r.U64) + ", " +
           SqlValue(r.F) + ", " + SqlValue(r.D) + ", " + SqlInt(b) + ", " + SqlText(r.Name) + ", " +
           SqlText(std::optional<std::string>(r.Code)) + ", " + SqlBlob(r.Blob) + ", " + std::to_string(r.N) +
           ", " + SqlValue(std::optional<double>(r.ND)) + ");";
}

// Our string literals are double-quoted; SQLite's single-quoted.
std::string ToSqlite(const std::string& where) {
    // Each double quote toggles inString, so condition text must not hold an escaped double quote
    // inside a literal. A single quote inside a literal is doubled, as SQL needs; outside one it
    // passes through unchanged.
    std::string out;
    bool inString = false;
    for (char c : where) {
        if (c == '"') {
            out += '\'';
            inString = !inString;
        } else if (c == '\'' && inString) {
            out += "''";
        } else {
            out += c;
        }
    }
    return out;
}

// A WHERE clause drops rows where it is false and rows where it is NULL alike, so the set holds
// the rows where the condition is true. A statement that SQLite refuses also gives an empty set,
// and the caller must look at error to tell the two apart.
std::set<uint32_t> SqliteRows(sqlite3* db, const std::string& where, std::string& error) {
    std::set<uint32_t> ids;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT Id FROM T WHERE " + ToSqlite(where);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return ids;
    }
    while (sqlite3_step(st) == SQLITE_ROW) ids.insert(static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    return ids;
}

// ---- the conditions ----

std::vector<std::string> Conditions() {
    std::vector<std::string> out;
    const std::vector<std::string> numbers = {"I8", "U8", "I32", "U32", "I64", "U64", "F", "D", "B", "N", "ND"};
    // The values sit at the ends of the integer types and around 2^53, where double stops holding
    // each integer. 18446744073709551615 is beyond SQLite's signed integers, so SQLite reads it as
    // a floating number, and the C comparison must still give the same answer.
    const std::vector<std::string> literals = {
        "0",   "-1",  "1",   "2",    "3",          "2.5",         "-2.5",        "3.0",
        "-0.0", "127", "255", "-128", "2147483647", "-2147483648", "4294967295", "9223372036854775807",
        "-9223372036854775808", "9007199254740993", "9007199254740992.0", "18446744073709551615", "NULL", "TRUE"};
    for (const auto& a : numbers) {
        for (const auto& lit : literals) {
            for (const char* op : {"=", "<", ">="}) out.push_back(a + " " + op + " " + lit);
            // Negation separates false from NULL: for row 1, where I8 is NULL, I8 = 0 is NULL and
            // so is its NOT, so the row must be dropped. Code that reduced NULL to false too early
            // would keep it.
            out.push_back("NOT (" + a + " = " + lit + ")");
        }
        for (const auto& b : numbers) {
            for (const char* op : {"=", "<"}) out.push_back(a + " " + op + " " + b);
        }
    }
    for (const char* col : {"Name", "Code"}) {
        for (const char* lit : {"\"\"", "\"a\"", "\"ab\"", "\"abc\"", "\"abd\"", "\"b\"", "\"\xc3\xa9\""}) {
            for (const char* op : {"=", "<>", "<", ">="}) out.push_back(std::string(col) + " " + op + " " + lit);
            out.push_back(std::string("NOT (") + col + " = " + lit + ")");
        }
        // An underscore matches one character, not one byte. Name in row 6 is a single two-byte
        // character, so the pattern "_" must keep that row and "__" must not. "A%" depends on
        // case-sensitive matching: among the names it fits "ABC" in row 7 and not "abc".
        for (const char* pattern : {"\"\"", "\"%\"", "\"a%\"", "\"%c\"", "\"a_c\"", "\"%b%\"", "\"_\"", "\"__\"",
                                    "\"a%%c\"", "\"%\xc3\xa9\"", "\"_b_\"", "\"abc\"", "\"A%\"", "\"a_%\"",
                                    "\"%_\"", "\"ab\"", "\"a\"", "\"%z\"", "\"a_\xc3\xa9%\""}) {
            out.push_back(std::string(col) + " LIKE " + pattern);
            out.push_back(std::string(col) + " NOT LIKE " + pattern);
            out.push_back(std::string("NOT (") + col + " LIKE " + pattern + ")");
        }
    }
    // Name and Code have different declared sizes, so equality must depend on the text and not on
    // the padding: in row 5 "abc" ends with a NUL in Name but fills Code completely, and the two
    // are equal.
    out.insert(out.end(), {"Name = Code", "Name < Code", "Code >= Name", "Blob IS NULL", "Blob IS NOT NULL",
                           "Blob = Blob", "Name IS NULL", "NOT (Name IS NULL)"});
    // Between them these give true, false and NULL over the rows, so the pairs test three-valued
    // logic. In row 8, I32 > 0 is NULL and B is false: their AND is false, so its NOT keeps the
    // row, while their OR is NULL, so its NOT drops it.
    const std::vector<std::string> base = {"I32 > 0", "D < 3", "Name = \"abc\"", "B", "U8 = 255", "I8 IS NULL"};
    for (const auto& a : base) {
        out.push_back("NOT (" + a + ")");
        for (const auto& b : base) {
            out.push_back("(" + a + ") AND (" + b + ")");
            out.push_back("(" + a + ") OR (" + b + ")");
            out.push_back("NOT ((" + a + ") AND (" + b + "))");
            out.push_back("NOT ((" + a + ") OR (" + b + "))");
        }
    }
    // Arithmetic must follow SQLite, not C. In row 5, U32 + I32 is 2 - 3 = -1, so >= 0 must fail,
    // although 32-bit unsigned addition would wrap to 4294967295. Division or remainder by zero is
    // NULL, and ND % 0.5 is as well, since SQLite takes both operands of % as integers. N % -1 is
    // 0 even for INT64_MIN, where the plain C operation overflows.
    out.insert(out.end(), {
        "I32 + 1 > 0", "I32 - I8 < 0", "I32 * 2 = 6", "I32 / 2 = 1", "I32 % 2 = 1", "I32 % -2 = -1", "N / I32 > 0",
        "N % I32 = 0", "I8 / 0 IS NULL", "I8 % 0 IS NULL", "D / 0 IS NULL", "D / 0.0 IS NOT NULL", "D + 1 > 3",
        "D * 2 = 5", "D % 2 = 0", "ND % 2 = 1", "ND % 0.5 IS NULL", "ND % -1 = 0", "I32 / 2.0 > 1", "F + D > 0",
        "D - D = 0", "D * 0 = 0", "COALESCE(I32, 0) = 0", "COALESCE(D, I32, 7) = 7", "COALESCE(Name, \"zz\") = \"zz\"",
        "COALESCE(I8, U8) > 0", "COALESCE(I8, 2.5) > 1", "I32 BETWEEN -3 AND 3", "NOT (I32 BETWEEN -3 AND 3)",
        "D BETWEEN 2 AND 3", "U64 BETWEEN 0 AND 9007199254740993", "N BETWEEN ND AND 3", "I8", "NOT I8", "D", "ND",
        "NOT ND", "N + 0 = N", "N - N = 0", "I64 % -1 = 0", "N % -1 = 0", "U32 + I32 >= 0", "U8 * I8 < 0",
        "(U32 - 1) / 2 = 1", "I32 + NULL IS NULL",
        // Only values a result needs are computed: N + 1 is never NULL.
        "(N + 1) IS NULL", "(I32 = 3) = TRUE", "(I8 IS NULL) = (D IS NULL)",
    });
    return out;
}

// Random condition trees over nullable columns, NULL and edge literals:
// NOT, AND, OR, IS NULL, comparisons and LIKE at the leaves, arithmetic only
// over columns of at most 32 bits and small literals, so that no result can
// leave int64_t. The seed is fixed.
class RandomConditions {
public:
    // The seed must not be zero: the shifts and exclusive ors in Next() would then return zero for
    // good.
    explicit RandomConditions(uint64_t seed) : state_(seed) {}

    std::string Condition(int depth) {
        // The first three cases are leaves. At depth 0 the choice is limited to them, and the
        // other cases recurse with depth - 1, so the tree ends; Condition(3) has at most three
        // levels of nesting above a leaf.
        const uint64_t pick = Next() % (depth > 0 ? 7U : 3U);
        switch (pick) {
        case 0: return Comparison();
        case 1: return Like();
        case 2: return Pick(kNullable) + (Next() % 2 ? " IS NULL" : " IS NOT NULL");
        case 3: return "NOT (" + Condition(depth - 1) + ")";
        case 4: return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
        case 5: return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
        default: return "(" + Condition(depth - 1) + ") IS NULL";
        }
    }

private:
    static constexpr const char* kNullable[] = {"I8", "U8", "I32", "U32", "I64", "U64", "F", "D", "B", "Name"};
    static constexpr const char* kSmall[] = {"I8", "U8", "I32", "U32", "B"};
    static constexpr const char* kNumbers[] = {"I8", "U8", "I32", "U32", "I64", "U64", "F", "D", "N", "ND", "B"};
    // These stand alone as an operand of a comparison or as a BETWEEN bound. Arithmetic and
    // COALESCE draw from kSmallLiterals instead, so the large values here do not enter a
    // calculation.
    static constexpr const char* kLiterals[] = {"0", "1", "-1", "2", "3", "2.5", "-0.0", "NULL", "127", "-128",
                                                "4294967295", "9007199254740993", "18446744073709551615"};
    static constexpr const char* kSmallLiterals[] = {"0", "1", "-1", "2", "3", "-3", "7", "2.5", "0.5", "NULL"};
    static constexpr const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    static constexpr const char* kArith[] = {"+", "-", "*", "/", "%"};
    static constexpr const char* kTexts[] = {"Name", "Code", "\"\"", "\"ab\"", "\"abc\"", "\"b\"", "NULL"};
    // A column as pattern brings wildcards that are known only at run time: Code holds "a%c" in
    // row 6 and "a_c" in row 7. Forms the planner or writer does not accept are dropped later by
    // AcceptedRandomConditions().
    static constexpr const char* kPatterns[] = {"\"%\"", "\"a%\"", "\"_b%\"", "\"%c\"", "\"a_c\"", "\"__\"",
                                                "\"%\xc3\xa9\"", "\"\"", "NULL", "Code", "Name"};

    uint64_t Next() {
        // An xorshift step: the state is updated in place and is also the result, so a sequence
        // depends on nothing but the seed and the number of calls. One more or one fewer draw in
        // the functions below changes the conditions that follow.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // N is deduced from the array, so the index stays in range when a list grows or shrinks.
    template <size_t N> std::string Pick(const char* const (&list)[N]) { return list[Next() % N]; }

    std::string Term() {
        // Two thirds of the terms are a bare column or literal. Of the remaining third, one
        // quarter is COALESCE and the rest is arithmetic, that is one twelfth and one quarter of
        // the terms.
        if (Next() % 3 != 0) return Next() % 2 ? Pick(kNumbers) : Pick(kLiterals);
        if (Next() % 4 == 0) return "COALESCE(" + Pick(kSmall) + ", " + Pick(kSmallLiterals) + ")";
        return "(" + Pick(kSmall) + " " + Pick(kArith) + " " + (Next() % 2 ? Pick(kSmall) : Pick(kSmallLiterals)) +
               ")";
    }
    std::string Comparison() {
        // A quarter of the comparisons are between texts. Of the others one in six is a BETWEEN,
        // so one eighth overall, and the remaining five eighths compare two terms.
        if (Next() % 4 == 0) return Pick(kTexts) + " " + Pick(kOps) + " " + Pick(kTexts);
        if (Next() % 6 == 0) return Pick(kNumbers) + " BETWEEN " + Pick(kLiterals) + " AND " + Pick(kLiterals);
        return Term() + " " + Pick(kOps) + " " + Term();
    }
    std::string Like() {
        return std::string(Next() % 2 ? "Name" : "Code") + (Next() % 2 ? " LIKE " : " NOT LIKE ") + Pick(kPatterns);
    }

    uint64_t state_;
};

// Conditions that overflow 64-bit integers on some rows: those rows must
// report the error, the others must agree with SQLite.
std::map<std::string, std::set<uint32_t>> OverflowConditions() {
    // The ids follow from the values in Rows(). N is INT64_MAX in row 3 and INT64_MIN in row 5, so
    // N + 1 overflows in 3, N - 1 and N / -1 in 5. N * N also fails in row 8, where
    // 9007199254740993 squared is far beyond 64 bits, though N * 2 still fits there. The test
    // looks conditions up by their exact text.
    return {
        {"N + 1 > 0", {3}},
        {"N - 1 < 0", {5}},
        {"N * 2 > 0", {3, 5}},
        {"I64 - 1 < 0", {2}},
        {"N / -1 > 0", {5}},
        {"U32 * U32 > 0", {2}},
        {"N * N > 0", {3, 5, 8}},
        {"(N - 1) / 2 = 1", {5}},
        {"NOT (I64 + I64 = 0)", {2, 3}},
    };
}

// Parallel vectors: Truths[i] is the C expression for Conditions[i]. The index also becomes the
// name of the function c<i> and the number of its output line.
struct Emitted {
    std::vector<std::string> Conditions;
    std::vector<std::string> Truths;
};

// Puts the conditions into one model as queries q0, q1 and so on, and relies on the plans coming
// back in that order. Nothing is caught here, so a refused condition ends the test with an
// exception instead of dropping out and shifting the later indexes. The prefix is what the emitted
// text puts before a parameter, as in "iter->".
Emitted EmitAll(const std::vector<std::string>& conditions, const std::string& paramPrefix = "") {
    SchemaModel model = SchemaModel::Build(kSchema);
    for (size_t i = 0; i < conditions.size(); ++i) {
        model.Queries.push_back(QueryDef{"q" + std::to_string(i), "SELECT Id FROM T WHERE " + conditions[i], {},
                                         QueryKind::Select, 0});
    }
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    Emitted out;
    for (size_t i = 0; i < plans.size(); ++i) {
        ExprContext ctx;
        // The expressions refer to the row as outer, which is the local variable that each
        // generated c<i> function declares. The name has to be the same in both places.
        ctx.RowVars = {{"", "outer"}};
        // This points into plans, which therefore must outlive the use of ctx.
        ctx.Accesses = &plans[i].Accesses;
        ctx.QueryName = plans[i].QueryName;
        ctx.ParamPrefix = paramPrefix;
        out.Conditions.push_back(conditions[i]);
        out.Truths.push_back(QueryExpressions::EmitTruth(*plans[i].SelectQuery->Where, ctx));
    }
    return out;
}

// The random conditions the planner and the expression writer accept.
std::vector<std::string> AcceptedRandomConditions(size_t count, size_t& refused) {
    // With a fixed seed a failing condition comes up again on the next run.
    RandomConditions gen(UINT64_C(0x5DEECE66D));
    std::vector<std::string> out;
    refused = 0;
    while (out.size() < count) {
        const std::string cond = gen.Condition(3);
        SchemaModel model = SchemaModel::Build(kSchema);
        // Each candidate gets a model of its own, so a refusal concerns that condition alone.
        model.Queries.push_back(QueryDef{"r", "SELECT Id FROM T WHERE " + cond, {}, QueryKind::Select, 0});
        try {
            std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
            ExprContext ctx;
            ctx.RowVars = {{"", "outer"}};
            ctx.Accesses = &plans[0].Accesses;
            ctx.QueryName = "r";
            // The text is thrown away; the call is made to find out whether the writer throws.
            // EmitAll() later emits the accepted conditions again.
            QueryExpressions::EmitTruth(*plans[0].SelectQuery->Where, ctx);
            out.push_back(cond);
        } catch (const VantorelError&) {
            ++refused;
        }
    }
    return out;
}

std::string Program(const Emitted& e, const std::vector<Row>& rows) {
    CodeWriter helpers;
    QueryExpressions::EmitRuntimeHelpers(helpers, true);
    CodeWriter rowType;
    HeaderEmitter::EmitTableRowType(rowType, SchemaModel::Build(kSchema).Tables.front());
    std::ostringstream o;
    // The program defines vtor_status_t, its two values and VTOR_UNUSED itself, before the emitted
    // helpers and row type, because C needs names declared ahead of their use.
    o << "#include <math.h>\n#include <stdbool.h>\n#include <stddef.h>\n#include <stdint.h>\n#include <stdio.h>\n"
         "#include <string.h>\n"
         "typedef enum { VTOR_OK = 0, VTOR_ERR_CONSTRAINT = -9 } vtor_status_t;\n"
         "#define VTOR_UNUSED __attribute__((unused))\n";
    o << helpers.ToString() << rowType.ToString() << CFill(rows);
    for (size_t i = 0; i < e.Truths.size(); ++i) {
        // Each expression is wrapped in a function that supplies the names it may use: outer for
        // the row and _xst for the status, which starts as VTOR_OK and is handed back through st.
        // The conditional reduces the result to 1 or 0. The cast of outer to void avoids an
        // unused-variable warning, an error under -Werror, for conditions that read no column.
        o << "static int c" << i << "(const vtor_t_row_t *row, vtor_status_t *st)\n{\n"
          << "    vtor_t_row_t outer = *row;\n    vtor_status_t _xst = VTOR_OK;\n    int t;\n    (void)outer;\n"
          << "    t = (" << e.Truths[i] << ") ? 1 : 0;\n    *st = _xst;\n    return t;\n}\n";
    }
    o << "typedef int (*cond_fn)(const vtor_t_row_t *, vtor_status_t *);\n"
      << "static const cond_fn conds[] = {";
    for (size_t i = 0; i < e.Truths.size(); ++i) o << (i ? ", " : "") << "c" << i;
    // Prints one line per condition even when no row is kept, so that lines can be counted. A row
    // with an error is printed as E and its id, and its truth value is then ignored.
    o << "};\nint main(void)\n{\n    static vtor_t_row_t rows[" << rows.size() << "];\n    size_t c, r;\n"
      << "    fill(rows);\n    for (c = 0; c < sizeof(conds) / sizeof(conds[0]); c++)\n    {\n"
      << "        printf(\"%u:\", (unsigned)c);\n        for (r = 0; r < " << rows.size() << "; r++)\n        {\n"
      << "            vtor_status_t st = VTOR_OK;\n            int t = conds[c](&rows[r], &st);\n"
      << "            if (st != VTOR_OK) printf(\" E%u\", (unsigned)rows[r].id);\n"
      << "            else if (t) printf(\" %u\", (unsigned)rows[r].id);\n        }\n"
      << "        printf(\"\\n\");\n    }\n    return 0;\n}\n";
    return o.str();
}

// The pipe carries standard output alone, so the callers add 2>&1 to get diagnostics as well.
// After a normal run status is what pclose() returns, which is 0 just when the command exited with
// 0; if no pipe can be opened it is -1.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

// One line per condition: "k: 1 3 E5" -> kept rows and rows with an error.
struct Outcome {
    std::set<uint32_t> Kept;
    std::set<uint32_t> Errors;
};

std::vector<Outcome> ParseOutput(const std::string& text) {
    std::vector<Outcome> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The number before the colon is skipped, since the position of the line identifies the
        // condition. In the parameter program that number starts again at 0 for each set of
        // values.
        std::istringstream words(line.substr(line.find(':') + 1));
        Outcome o;
        std::string w;
        while (words >> w) {
            if (w[0] == 'E') {
                o.Errors.insert(static_cast<uint32_t>(std::stoul(w.substr(1))));
            } else {
                o.Kept.insert(static_cast<uint32_t>(std::stoul(w)));
            }
        }
        out.push_back(o);
    }
    return out;
}

std::string Ids(const std::set<uint32_t>& ids) {
    std::string s;
    for (uint32_t id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return "{" + s + "}";
}

} // namespace

TEST(QueryExpressionsCompiledC, ConditionsKeepTheRowsSqliteKeeps) {
    const std::vector<Row> rows = Rows();
    std::vector<std::string> conditions = Conditions();
    const auto overflow = OverflowConditions();
    // Appended behind the fixed conditions and ahead of the random ones. From here on the vector
    // must keep its order, because outcomes and emitted texts are indexed like it.
    for (const auto& [cond, ids] : overflow) conditions.push_back(cond);
    size_t refused = 0;
    for (const auto& cond : AcceptedRandomConditions(600, refused)) conditions.push_back(cond);
    std::printf("%zu conditions, of them 600 random (%zu random ones refused)\n", conditions.size(), refused);
    const Emitted emitted = EmitAll(conditions);

    // mkdtemp() replaces the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/vtor_query_expr_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/conditions";
    {
        FILE* f = std::fopen((base + ".c").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string program = Program(emitted, rows);
        std::fwrite(program.data(), 1, program.size(), f);
        // Closing flushes the text to disk before the compiler opens the file.
        std::fclose(f);
    }
    int status = 0;
    // With -fno-sanitize-recover=all a sanitizer report ends the program with a failing status,
    // which the check after the run catches. Signed overflow or a read past a buffer therefore
    // fails the test even if the printed rows would have been right.
    const std::string compile = RunCommand("cc -std=c11 -Wall -Wextra -Werror -O1 -fsanitize=address,undefined "
                                           "-fno-sanitize-recover=all -o '" + base + "' '" + base + ".c' 2>&1",
                                           status);
    ASSERT_EQ(status, 0) << compile;
    // clang warns about other comparisons than gcc does: it must accept the text too.
    const std::string clang = RunCommand("command -v clang >/dev/null 2>&1 || exit 0; clang -std=c11 -Wall -Wextra "
                                         "-Werror -fsyntax-only '" + base + ".c' 2>&1",
                                         status);
    ASSERT_EQ(status, 0) << clang;
    const std::string output = RunCommand("'" + base + "' 2>&1", status);
    ASSERT_EQ(status, 0) << output;
    std::vector<Outcome> outcomes = ParseOutput(output);
    // Output lines and conditions are paired by index below, so a missing or extra line must stop
    // the test here.
    ASSERT_EQ(outcomes.size(), conditions.size()) << output;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string setup = std::string("PRAGMA case_sensitive_like = ON;") + kSqliteTable;
    for (const auto& r : rows) setup += SqlInsert(r);
    ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

    int mismatches = 0;
    for (size_t i = 0; i < conditions.size() && mismatches < 20; ++i) {
        std::string error;
        std::set<uint32_t> expected = SqliteRows(db, conditions[i], error);
        ASSERT_TRUE(error.empty()) << conditions[i] << ": " << error;
        const Outcome& got = outcomes[i];
        auto it = overflow.find(conditions[i]);
        const std::set<uint32_t> expectedErrors = it == overflow.end() ? std::set<uint32_t>{} : it->second;
        // SQLite carries on with a floating result, so it may still select an overflowing row: for
        // N + 1 > 0 it keeps row 3. The C program reports an error there instead of a truth value,
        // so the id is taken out of the expected rows.
        for (uint32_t id : expectedErrors) expected.erase(id);
        if (got.Kept != expected || got.Errors != expectedErrors) {
            ++mismatches;
            ADD_FAILURE() << "WHERE " << conditions[i] << "\n  rows " << Ids(got.Kept) << " errors "
                          << Ids(got.Errors) << "\n  SQLite " << Ids(expected) << " errors expected "
                          << Ids(expectedErrors) << "\n  C: " << emitted.Truths[i];
        }
    }
    sqlite3_close(db);
    // After a mismatch the directory is left in place, so that the C source and the program can be
    // looked at and run again.
    if (mismatches == 0) std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// ---- parameters ----

namespace {

struct ParamDecl {
    const char* Name;
    const char* Type; // as written after @name
};

// WithParams() and AllParams() follow this table, but ParamSet, Bind() and the locals in
// ParamProgram() name the parameters themselves. The sizes 4, 5 and 3 are repeated in Bind() and
// must change together with these.
const ParamDecl kParams[] = {{"s", "CHAR[4]"}, {"p", "CHAR[5]"}, {"i", "INT32"},    {"u", "UINT64"},
                             {"d", "DOUBLE"},  {"b", "VARBINARY(3)"}, {"f", "BOOL"}};

// Three sets of values: texts shorter than their declared length (read to
// their NUL), filling it without a NUL, and empty; a VARBINARY longer than
// its capacity (cut to it).
struct ParamSet {
    std::string S, P; // the caller's bytes (no NUL added when full)
    int32_t I;
    uint64_t U;
    double D;
    std::string B;
    bool F;
};

std::vector<ParamSet> ParamSets() {
    return {
        {std::string("ab\0", 3), std::string("a%\0", 3), -3, 3, 2.5, std::string("\x01\x02", 2), true},
        {"abcd", "%_%_c", 2, 9007199254740993, -0.0, "", false},
        {std::string("\0", 1), std::string("_\0", 2), 0, 0, 1e300, std::string("\x01\x02\x03\x04", 4), true},
    };
}

// "{s}" -> "@s CHAR[4]" for the generator, ":s" for SQLite.
std::string WithParams(std::string text, bool forSqlite) {
    for (const auto& p : kParams) {
        const std::string key = std::string("{") + p.Name + "}";
        const std::string value = forSqlite ? std::string(":") + p.Name : std::string("@") + p.Name + " " + p.Type;
        // The search goes on behind the inserted text, so a replacement is not scanned again. "{i}
        // - I32 < 0" becomes "@i INT32 - I32 < 0" for the generator and ":i - I32 < 0" for SQLite.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

std::vector<QueryParam> AllParams() {
    // Plans a single query that mentions each entry of kParams, so that one parameter struct can
    // serve all the conditions. IS NULL is used merely to name them; the query is not run.
    SchemaModel model = SchemaModel::Build(kSchema);
    std::string where;
    for (const auto& p : kParams) where += std::string(where.empty() ? "" : " AND ") + "{" + p.Name + "} IS NULL";
    model.Queries.push_back(QueryDef{"all", "SELECT Id FROM T WHERE " + WithParams(where, false), {},
                                     QueryKind::Select, 0});
    return QueryPlanner::Plan(model).front().Params;
}

std::string ParamProgram(const Emitted& e, const std::vector<Row>& rows) {
    const std::vector<QueryParam> params = AllParams();
    const std::vector<ParamSet> sets = ParamSets();
    CodeWriter helpers, rowType, members, copies;
    QueryExpressions::EmitRuntimeHelpers(helpers, true);
    HeaderEmitter::EmitTableRowType(rowType, SchemaModel::Build(kSchema).Tables.front());
    members.Indent();
    QueryExpressions::EmitParamMembers(members, params);
    copies.Indent();
    // The emitted statements copy from variables named after the parameters into iter. That is why
    // open_params() below declares s, p, b, b_len, i, u, d and f before this text is placed.
    QueryExpressions::EmitCopyParamsToIter(copies, params, "iter");
    std::ostringstream o;
    o << "#include <math.h>\n#include <stdbool.h>\n#include <stddef.h>\n#include <stdint.h>\n#include <stdio.h>\n"
         "#include <string.h>\n"
         "typedef enum { VTOR_OK = 0, VTOR_ERR_CONSTRAINT = -9 } vtor_status_t;\n"
         "#define VTOR_UNUSED __attribute__((unused))\n";
    o << helpers.ToString() << rowType.ToString() << CFill(rows);
    o << "typedef struct\n{\n" << members.ToString() << "} params_t;\n";
    // Each caller buffer is exactly as long as its bytes, so a read past it is caught.
    for (size_t k = 0; k < sets.size(); ++k) {
        o << "static const char s" << k << "[" << sets[k].S.size() << "] = " << CBytes(sets[k].S) << ";\n";
        o << "static const char p" << k << "[" << sets[k].P.size() << "] = " << CBytes(sets[k].P) << ";\n";
        // Standard C has no arrays of length zero, so an empty value gets one dummy byte; b_len is
        // still 0 for it.
        o << "static const uint8_t b" << k << "[" << std::max<size_t>(sets[k].B.size(), 1) << "] = "
          << (sets[k].B.empty() ? std::string("{0}") : CBytes(sets[k].B)) << ";\n";
    }
    o << "static void open_params(params_t *iter, int set)\n{\n";
    // The three buffers are written out by name here and in the next two lines, unlike the values
    // made by pick, so a fourth ParamSet needs these lines extended.
    o << "    const char *s = set == 0 ? s0 : set == 1 ? s1 : s2;\n";
    o << "    const char *p = set == 0 ? p0 : set == 1 ? p1 : p2;\n";
    o << "    const uint8_t *b = set == 0 ? b0 : set == 1 ? b1 : b2;\n";
    auto pick = [&](auto field) {
        std::string t;
        for (size_t k = 0; k < sets.size(); ++k) t += (k + 1 < sets.size() ? "set == " + std::to_string(k) + " ? " : "") + field(sets[k]) + (k + 1 < sets.size() ? " : " : "");
        return t;
    };
    o << "    uint64_t b_len = " << pick([](const ParamSet& x) { return std::to_string(x.B.size()) + "U"; }) << ";\n";
    o << "    int32_t i = " << pick([](const ParamSet& x) { return std::to_string(x.I); }) << ";\n";
    o << "    uint64_t u = " << pick([](const ParamSet& x) { return "UINT64_C(" + std::to_string(x.U) + ")"; }) << ";\n";
    o << "    double d = " << pick([](const ParamSet& x) { return CDouble(x.D); }) << ";\n";
    o << "    bool f = " << pick([](const ParamSet& x) { return std::string(x.F ? "true" : "false"); }) << ";\n";
    o << copies.ToString() << "}\n";
    for (size_t i = 0; i < e.Truths.size(); ++i) {
        o << "static int c" << i << "(const vtor_t_row_t *row, const params_t *iter, vtor_status_t *st)\n{\n"
          << "    vtor_t_row_t outer = *row;\n    vtor_status_t _xst = VTOR_OK;\n    int t;\n    (void)outer;\n"
          << "    (void)iter;\n    t = (" << e.Truths[i] << ") ? 1 : 0;\n    *st = _xst;\n    return t;\n}\n";
    }
    o << "typedef int (*cond_fn)(const vtor_t_row_t *, const params_t *, vtor_status_t *);\n"
      << "static const cond_fn conds[] = {";
    for (size_t i = 0; i < e.Truths.size(); ++i) o << (i ? ", " : "") << "c" << i;
    // The loop over sets is the outer one, so line number set * conditions + c belongs to
    // condition c under that set, which is how the test finds it. The struct is filled with 0x5A
    // before open_params(), so a member that is left unset holds neither zero nor the value from
    // the previous set.
    o << "};\nint main(void)\n{\n    static vtor_t_row_t rows[" << rows.size() << "];\n    params_t it;\n"
      << "    size_t c, r;\n    int set;\n    fill(rows);\n    for (set = 0; set < " << sets.size() << "; set++)\n"
      << "    {\n        memset(&it, 0x5A, sizeof(it));\n        open_params(&it, set);\n"
      << "        for (c = 0; c < sizeof(conds) / sizeof(conds[0]); c++)\n        {\n"
      << "            printf(\"%u:\", (unsigned)c);\n            for (r = 0; r < " << rows.size() << "; r++)\n"
      << "            {\n                vtor_status_t st = VTOR_OK;\n"
      << "                int t = conds[c](&rows[r], &it, &st);\n"
      << "                if (st != VTOR_OK) printf(\" E%u\", (unsigned)rows[r].id);\n"
      << "                else if (t) printf(\" %u\", (unsigned)rows[r].id);\n            }\n"
      << "            printf(\"\\n\");\n        }\n    }\n    return 0;\n}\n";
    return o.str();
}

// SQLite reads the parameters as the generated code stores them: text up to
// its NUL or declared length, VARBINARY cut to its capacity.
void Bind(sqlite3_stmt* st, const ParamSet& set) {
    // SQLite numbers parameters from 1 and reports their names with the colon. A name used twice
    // in a statement, as in "COALESCE(Name, {s}) = {s}", is one parameter and is bound once.
    for (int k = 1; k <= sqlite3_bind_parameter_count(st); ++k) {
        const std::string name = sqlite3_bind_parameter_name(st, k);
        auto text = [](const std::string& bytes, size_t n) {
            // The length limit comes first, then the cut at the NUL. "abcd" with n = 4 has no NUL
            // and stays whole, while "ab" followed by a NUL becomes two characters.
            const std::string cut = bytes.substr(0, std::min(bytes.size(), n));
            return cut.substr(0, cut.find('\0'));
        };
        if (name == ":s") {
            const std::string t = text(set.S, 4);
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because t is gone
            // before the statement is stepped.
            sqlite3_bind_text(st, k, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        } else if (name == ":p") {
            const std::string t = text(set.P, 5);
            sqlite3_bind_text(st, k, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        } else if (name == ":i") {
            sqlite3_bind_int64(st, k, set.I);
        } else if (name == ":u") {
            // SQLite has no unsigned 64-bit integer. The cast keeps the value because those in
            // ParamSets() are below INT64_MAX.
            sqlite3_bind_int64(st, k, static_cast<sqlite3_int64>(set.U));
        } else if (name == ":d") {
            sqlite3_bind_double(st, k, set.D);
        } else if (name == ":b") {
            // The third set's four bytes become 01 02 03. For the empty value data() is still a
            // valid pointer, so a zero-length blob is bound and not NULL.
            const std::string cut = set.B.substr(0, std::min<size_t>(set.B.size(), 3));
            sqlite3_bind_blob(st, k, cut.data(), static_cast<int>(cut.size()), SQLITE_TRANSIENT);
        } else if (name == ":f") {
            sqlite3_bind_int(st, k, set.F ? 1 : 0);
        }
    }
}

} // namespace

TEST(QueryExpressionsCompiledC, ParametersCompareAsTheirValues) {
    // None of these may report an error, so 32-bit operands must be widened: in row 2 with i = -3,
    // I32 * {i} is 6442450944, which is positive and must keep the row, though it does not fit 32
    // bits.
    const std::vector<std::string> templates = {
        "Name = {s}", "Code = {s}", "Name < {s}", "Code >= {s}", "{s} = \"ab\"", "{s} = \"\"", "Name LIKE {p}",
        "Code LIKE {p}", "Code NOT LIKE {p}", "{s} LIKE {p}", "NOT (Name LIKE {p})", "I32 = {i}", "I32 > {i}",
        "N < {i}", "U64 = {u}", "U64 > {u}", "I64 >= {u}", "N = {u}", "D = {d}", "D < {d}", "ND >= {d}", "F < {d}",
        "I32 < {d}", "Blob = {b}", "Blob < {b}", "Blob >= {b}", "B = {f}", "{f}", "NOT {f}", "({f}) AND I32 > 0",
        "I32 + {i} = 0", "I32 * {i} > 0", "I32 / {i} = -1", "I32 % {i} = 0", "D / {d} > 0", "{i} - I32 < 0",
        "COALESCE(Name, {s}) = {s}", "COALESCE(I32, {i}) = {i}", "{i} IS NULL", "{s} IS NOT NULL",
        "I32 BETWEEN {i} AND {u}",
    };
    std::vector<std::string> ours, sqlite;
    for (const auto& t : templates) {
        ours.push_back(WithParams(t, false));
        sqlite.push_back(WithParams(t, true));
    }
    const std::vector<Row> rows = Rows();
    // The prefix must match the pointer parameter named iter in the functions that ParamProgram()
    // writes.
    const Emitted emitted = EmitAll(ours, "iter->");

    char dir[] = "/tmp/vtor_query_params_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/params";
    {
        FILE* f = std::fopen((base + ".c").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string program = ParamProgram(emitted, rows);
        std::fwrite(program.data(), 1, program.size(), f);
        std::fclose(f);
    }
    int status = 0;
    const std::string compile = RunCommand("cc -std=c11 -Wall -Wextra -Werror -O1 -fsanitize=address,undefined "
                                           "-fno-sanitize-recover=all -o '" + base + "' '" + base + ".c' 2>&1",
                                           status);
    ASSERT_EQ(status, 0) << compile;
    const std::string output = RunCommand("'" + base + "' 2>&1", status);
    ASSERT_EQ(status, 0) << output;
    const std::vector<Outcome> outcomes = ParseOutput(output);
    const std::vector<ParamSet> sets = ParamSets();
    // There is one line for each pair of set and condition, so the count is the product of the
    // two.
    ASSERT_EQ(outcomes.size(), templates.size() * sets.size()) << output;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string setup = std::string("PRAGMA case_sensitive_like = ON;") + kSqliteTable;
    for (const auto& r : rows) setup += SqlInsert(r);
    ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int mismatches = 0;
    for (size_t set = 0; set < sets.size(); ++set) {
        for (size_t c = 0; c < templates.size() && mismatches < 20; ++c) {
            sqlite3_stmt* st = nullptr;
            const std::string sql = "SELECT Id FROM T WHERE " + ToSqlite(sqlite[c]);
            // The statement is prepared and bound anew for each set, so no binding carries over
            // from the one before.
            ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            Bind(st, sets[set]);
            std::set<uint32_t> expected;
            while (sqlite3_step(st) == SQLITE_ROW) expected.insert(static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
            sqlite3_finalize(st);
            const Outcome& got = outcomes[set * templates.size() + c];
            if (got.Kept != expected || !got.Errors.empty()) {
                ++mismatches;
                ADD_FAILURE() << "set " << set << ": WHERE " << ours[c] << "\n  rows " << Ids(got.Kept) << " errors "
                              << Ids(got.Errors) << "\n  SQLite " << Ids(expected) << "\n  C: " << emitted.Truths[c];
            }
        }
    }
    sqlite3_close(db);
    if (mismatches == 0) std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
