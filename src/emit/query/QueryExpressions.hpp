#pragma once
// C for the expressions of named queries: WHERE conditions under SQL's
// three-valued logic, values (select items, LIMIT, key bindings), and the
// query parameters. The fixed run-time C these expressions call (value
// comparisons, checked arithmetic, LIKE, parameter copies) lives in
// src/runtime/query/ and reaches vtor_queries.c through EmitRuntimeHelpers;
// this class only composes calls to it.
//
// What the generated C means:
// - A comparison, LIKE or arithmetic with a NULL operand is NULL (unknown);
//   NOT, AND and OR combine unknowns as SQL does; IS NULL is never unknown.
//   A floating value that is NaN counts as NULL.
// - Numbers compare as numbers across signed, unsigned and floating types;
//   CHAR as text (its bytes up to the first NUL or its length); VARBINARY by
//   bytes, then length; other arrays only with = and <>, element by element.
// - Integer arithmetic is 64-bit signed; a result outside int64_t sets the
//   context's status variable to VTOR_ERR_CONSTRAINT (the evaluation goes on
//   and yields 0, the caller checks the status after it). Division and
//   remainder by zero are NULL. Floating arithmetic where an operand is
//   floating; the remainder of floating operands is taken of their integer
//   parts.
//
// Constructs outside this are refused with a QueryPlanException
// ("Query '<name>': <what>").
#include <string>
#include <utility>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/ParsedQuery.hpp"
#include "core/query/QueryExpr.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

// The C type class of an evaluated value.
enum class ExprValueKind { Int64, UInt64, Double, Bool, Text, Bytes, Array };

struct ExprValue {
    ExprValueKind Kind = ExprValueKind::Int64;
    std::string CType;  // C type of Value (e.g. "int64_t", "double", "const char *")
    // C expression of the value; meaningful only where IsNull is zero (it is
    // safe to evaluate anyway: it never reads out of bounds nor raises a
    // status for a NULL operand).
    std::string Value;
    std::string IsNull; // C expression, nonzero when the value is NULL ("0" when never NULL)
    // Text/Bytes/Array: C expression of the length (bytes up to NUL or N for
    // CHAR, elements for other arrays); else empty.
    std::string Length;
    int MaxLength = 0; // Text/Bytes/Array: the declared maximum
    // Array: the element type; a column or parameter: its declared type;
    // computed values: Int64 or Double.
    TovelType Type = TovelType::Int64;
    bool IsLiteral = false;     // a constant written in the query (Text: MaxLength is its length)
    bool IsNullLiteral = false; // the literal NULL
    bool NonNegative = false;   // Int64: never below 0 (unsigned columns, literals >= 0)
    bool FitsDouble = false;    // Int64: every value converts to double exactly
    // Text: every byte after the text up to MaxLength is zero (a CHAR
    // parameter the iterator holds), so the MaxLength bytes are its key.
    bool Padded = false;
};

// Where an expression is evaluated: which C variable holds each table's row.
struct ExprContext {
    // Table name or alias (compared ignoring case) -> C expression of the row
    // variable ("outer", "iter->row", ...); the key "" names the row of
    // unqualified columns.
    std::vector<std::pair<std::string, std::string>> RowVars;
    // "iter->" where parameters live in the iterator, "" for function parameters.
    std::string ParamPrefix;
    // The iterator's CHAR parameters were copied by EmitCopyParamsToIter,
    // which zeroes the bytes after each text.
    bool ParamsPadded = false;
    // The plan's accesses (FROM first), or null.
    const std::vector<TableAccessPtr>* Accesses = nullptr;
    const SchemaModel* Schema = nullptr;
    std::string QueryName; // for error messages
    // A vtor_status_t lvalue the evaluation sets on a run-time error (integer
    // overflow); the caller declares it VTOR_OK and checks it after.
    std::string StatusVar = "_xst";
    // Calls that stand for an evaluated value (the aggregates of a finished
    // group): the call's text (compared ignoring case) -> its value.
    std::vector<std::pair<std::string, ExprValue>> Substitutes;
    // Joins: table name or alias -> C expression that is true when that side
    // has a row. A side without one (the missing side of an outer join) reads
    // as NULL in every column, NOT NULL columns included.
    std::vector<std::pair<std::string, std::string>> Presence;
};

class QueryExpressions {
public:
    // C expression (int) that is nonzero exactly when the condition is TRUE
    // under SQL three-valued logic. WHERE keeps a row iff this is nonzero.
    static std::string EmitTruth(const QueryExpr& e, const ExprContext& ctx);
    // A value (select-list item, LIMIT, key binding, SET value).
    static ExprValue EmitValue(const QueryExpr& e, const ExprContext& ctx);

    // Parameters: the C parameter list of the open/write function
    // ("uint32_t id, const char *email", in query order, no leading comma).
    // CHAR[N] is "const char *p" (read up to N bytes or its NUL), VARBINARY(N)
    // "const uint8_t *p, uint64_t p_len" (cut to N), other types one value of
    // their type (an array length on them is not used).
    static std::string BuildParamList(const std::vector<QueryParam>& params);
    // The iterator members that hold them (inside the private iterator struct).
    static void EmitParamMembers(CodeWriter& w, const std::vector<QueryParam>& params);
    // In open: "iter->p = p;" (CHAR: bounded copy). `iterVar` is the
    // iterator pointer's name ("iter").
    static void EmitCopyParamsToIter(CodeWriter& w, const std::vector<QueryParam>& params,
                                     const std::string& iterVar = "iter");

    // Whether the plan's expressions use LIKE.
    static bool NeedsLike(const QueryPlan& plan);
    // The run-time helpers (static inline; unused ones cost no code), written
    // once near the top of vtor_queries.c when it holds any query.
    static void EmitRuntimeHelpers(CodeWriter& w, bool withLike);
};

} // namespace vantorel
