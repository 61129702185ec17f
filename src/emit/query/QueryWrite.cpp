// Write queries, the part every kind shares: the function's head and header
// block, storing an evaluated value into a row column (its NULL bit, its
// type's range, bounded text and bytes), the initialisation of the columns
// an INSERT or UPSERT does not list, and the INSERT and UPSERT functions.
//
// A value that does not fit its column's C type is refused at run time with
// VTOR_ERR_PARAM, the table functions' RANGE error, before anything of the
// row is written; a computed NULL for a NOT NULL column with
// VTOR_ERR_CONSTRAINT. What can be decided from the query text alone (a NULL
// literal for a NOT NULL column, a text literal longer than its column, a
// value of a kind the column can never hold) is refused at generation.
#include <charconv>
#include <set>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel {

namespace {

bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

bool IsPlainArray(const ColumnDef& c) {
    return c.ArrayLength > 0 && c.Type != TovelType::Char && c.Type != TovelType::VarBinary;
}

std::string Member(const QueryEmitter::WriteTarget& t, const ColumnDef& c) {
    return t.Row + "." + CNameHelper::CName(c.Name);
}

std::string NullMacro(const QueryEmitter::WriteTarget& t, const ColumnDef& c, const std::string& op) {
    return "vtor_" + t.Table + "_" + op + "_null_" + CNameHelper::CName(c.Name) + "(&" + t.Row + ");";
}

[[noreturn]] void Refuse(const QueryEmitter::WriteTarget& t, const std::string& what) {
    throw QueryPlanException(t.QueryName, what);
}

// [lo, hi] of an integer column's C type, as C text; empty where the value's
// own type already bounds that side.
struct IntRange {
    std::string Lo, Hi;
};

IntRange SignedRange(TovelType type) {
    switch (type) {
    case TovelType::Int8: return {"INT64_C(-128)", "INT64_C(127)"};
    case TovelType::Int16: return {"INT64_C(-32768)", "INT64_C(32767)"};
    case TovelType::Int32: return {"INT64_C(-2147483648)", "INT64_C(2147483647)"};
    case TovelType::Int64: return {"INT64_MIN", "INT64_MAX"};
    case TovelType::UInt8: return {"INT64_C(0)", "INT64_C(255)"};
    case TovelType::UInt16: return {"INT64_C(0)", "INT64_C(65535)"};
    case TovelType::UInt32: return {"INT64_C(0)", "INT64_C(4294967295)"};
    case TovelType::UInt64: return {"INT64_C(0)", "INT64_MAX"};
    case TovelType::Bool: return {"INT64_C(0)", "INT64_C(1)"};
    default: return {};
    }
}

bool IsIntegerColumn(TovelType type) {
    return type != TovelType::Float && type != TovelType::Double && type != TovelType::Char &&
           type != TovelType::VarBinary;
}

// The test that a non-NULL value fits the column, as a C condition ("1"
// when it always does), and the C value to store.
struct Fit {
    std::string Decl;
    std::string Fits = "1";
    std::string Stored;
};

// The value is held in Q_v (declared by the caller with Fit.Decl), so that it
// is evaluated once.
Fit IntegerFit(const QueryEmitter::WriteTarget& t, const ColumnDef& c, const ExprValue& v, const QueryExpr& e) {
    const std::string ctype = TovelTypeExtensions::ToCTypeName(c.Type);
    Fit f;
    f.Stored = "(" + ctype + ")Q_v";
    if (v.Kind == ExprValueKind::UInt64) {
        f.Decl = "uint64_t Q_v = " + v.Value + ";";
        if (c.Type != TovelType::UInt64) f.Fits = "vtor_qw_u64_le(Q_v, (uint64_t)" + SignedRange(c.Type).Hi + ")";
        return f;
    }
    if (v.Kind != ExprValueKind::Int64 && v.Kind != ExprValueKind::Bool) {
        Refuse(t, "the value '" + e.ToString() + "' cannot be stored in the " +
                      Utf8::ToLower(TovelTypeExtensions::MemberName(c.Type)) + " column " + c.Name +
                      " (only integers are stored in integer columns).");
    }
    f.Decl = "int64_t Q_v = " + (v.CType == "int64_t" ? v.Value : "(int64_t)(" + v.Value + ")") + ";";
    if (c.Type != TovelType::Int64) {
        const IntRange r = SignedRange(c.Type);
        f.Fits = "vtor_qw_i64_in(Q_v, " + r.Lo + ", " + r.Hi + ")";
    }
    if (c.Type == TovelType::Bool) f.Stored = "Q_v != 0";
    return f;
}

Fit FloatingFit(const QueryEmitter::WriteTarget& t, const ColumnDef& c, const ExprValue& v, const QueryExpr& e) {
    if (v.Kind != ExprValueKind::Int64 && v.Kind != ExprValueKind::UInt64 && v.Kind != ExprValueKind::Double &&
        v.Kind != ExprValueKind::Bool) {
        Refuse(t, "the value '" + e.ToString() + "' cannot be stored in the floating column " + c.Name + ".");
    }
    Fit f;
    f.Decl = "double Q_v = " + (v.CType == "double" ? v.Value : "(double)(" + v.Value + ")") + ";";
    if (c.Type == TovelType::Float) {
        f.Fits = "vtor_qw_f64_fits_float(Q_v)";
        f.Stored = "(float)Q_v";
    } else {
        f.Stored = "Q_v";
    }
    return f;
}

// Text is copied up to its length into a cleared column; a longer text is
// out of the column's range.
void StoreText(CodeWriter& w, const QueryEmitter::WriteTarget& t, const ColumnDef& c, const ExprValue& v,
               const QueryExpr& e) {
    if (v.Kind != ExprValueKind::Text) Refuse(t, "the value '" + e.ToString() + "' is no text for the column " + c.Name + ".");
    if (v.IsLiteral && v.MaxLength > c.ArrayLength) {
        Refuse(t, "the text '" + e.ToString() + "' is longer than the column " + c.Name + " (" +
                      std::to_string(c.ArrayLength) + " bytes).");
    }
    const std::string m = Member(t, c);
    w.Line("size_t Q_len = " + v.Length + ";");
    if (v.MaxLength > c.ArrayLength) {
        auto s = w.If("Q_len > sizeof(" + m + ")");
        w.Line(t.Status + " = VTOR_ERR_PARAM;");
        w.Line("Q_len = 0U;");
    }
    w.Line("(void)memset(" + m + ", 0, sizeof(" + m + "));");
    auto s = w.If("Q_len > 0U");
    w.Line("(void)memcpy(" + m + ", " + v.Value + ", Q_len);");
}

// Bytes: the value's whole length must fit the column. A parameter's length
// is the caller's, before any cut to the parameter's declared size.
void StoreBytes(CodeWriter& w, const QueryEmitter::WriteTarget& t, const ColumnDef& c, const ExprValue& v,
                const QueryExpr& e) {
    if (v.Kind != ExprValueKind::Bytes) Refuse(t, "the value '" + e.ToString() + "' is no VARBINARY for the column " + c.Name + ".");
    const std::string m = Member(t, c);
    if (const auto* p = e.As<QueryParamExpr>()) {
        const std::string name = CNameHelper::CName(p->Name);
        const std::string cap = std::to_string(std::min(p->ArrayLength, c.ArrayLength)) + "U";
        w.Line("uint64_t Q_len = " + name + "_len;");
        auto s = w.If("Q_len > " + cap);
        w.Line(t.Status + " = VTOR_ERR_PARAM;");
        w.Line("Q_len = 0U;");
    } else {
        w.Line("uint64_t Q_len = (uint64_t)(" + v.Length + ");");
        if (v.MaxLength > c.ArrayLength) {
            auto s = w.If("Q_len > sizeof(" + m + ")");
            w.Line(t.Status + " = VTOR_ERR_PARAM;");
            w.Line("Q_len = 0U;");
        }
    }
    w.Line("(void)memset(" + m + ", 0, sizeof(" + m + "));");
    {
        auto s = w.If("Q_len > 0U");
        w.Line("(void)memcpy(" + m + ", " + v.Value + ", (size_t)Q_len);");
    }
    w.Line(m + "_len = Q_len;");
}

void StoreNull(CodeWriter& w, const QueryEmitter::WriteTarget& t, const ColumnDef& c) {
    const std::string m = Member(t, c);
    if (!IsNullable(c)) {
        w.Line(t.Status + " = VTOR_ERR_CONSTRAINT; /* NULL for a NOT NULL column */");
        return;
    }
    w.Line("(void)memset(&" + m + ", 0, sizeof(" + m + "));");
    if (c.Type == TovelType::VarBinary) w.Line(m + "_len = 0U;");
    w.Line(NullMacro(t, c, "set"));
}

void StoreValue(CodeWriter& w, const QueryEmitter::WriteTarget& t, const ColumnDef& c, const ExprValue& v,
                const QueryExpr& e) {
    if (c.Type == TovelType::Char) {
        StoreText(w, t, c, v, e);
    } else if (c.Type == TovelType::VarBinary) {
        StoreBytes(w, t, c, v, e);
    } else {
        const Fit f = IsIntegerColumn(c.Type) ? IntegerFit(t, c, v, e) : FloatingFit(t, c, v, e);
        w.Line(f.Decl);
        if (f.Fits == "1") {
            w.Line(Member(t, c) + " = " + f.Stored + ";");
        } else {
            {
                auto s = w.If(f.Fits);
                w.Line(Member(t, c) + " = " + f.Stored + ";");
            }
            auto s = w.Else();
            w.Line(t.Status + " = VTOR_ERR_PARAM; /* out of the column type's range */");
        }
    }
    if (IsNullable(c)) w.Line(NullMacro(t, c, "clear"));
}

// An integer DEFAULT as C text of its exact value (no constant C would read
// as too large for its type).
std::string IntegerDefault(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = text.substr(negative || (!text.empty() && text[0] == '+') ? 1 : 0);
    uint64_t magnitude = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (!negative) return "UINT64_C(" + std::to_string(magnitude) + ")";
    if (magnitude == (uint64_t{1} << 63)) return "INT64_MIN";
    return "INT64_C(-" + std::to_string(magnitude) + ")";
}

bool IsNullWord(const std::string& s) { return Utf8::EqualsIgnoreCase(s, "null"); }

// A DEFAULT into the row (the schema checked that it is a value of the
// column's type).
void EmitDefault(CodeWriter& w, const QueryEmitter::WriteTarget& t, const ColumnDef& c) {
    const std::string& text = *c.DefaultValue;
    const std::string m = Member(t, c);
    const std::string ctype = TovelTypeExtensions::ToCTypeName(c.Type);
    if (IsNullWord(text)) {
        w.Line(NullMacro(t, c, "set"));
        return;
    }
    if (c.Type == TovelType::VarBinary) Refuse(t, "the DEFAULT of the VARBINARY column " + c.Name + " is not supported.");
    if (c.Type == TovelType::Char) {
        const std::string q = QueryEmitter::QuoteCString(text);
        w.Line("(void)memset(" + m + ", 0, sizeof(" + m + "));");
        w.Line("(void)memcpy(" + m + ", " + q + ", sizeof(" + q + ") - 1U < sizeof(" + m + ") ? sizeof(" + q +
               ") - 1U : sizeof(" + m + "));");
        return;
    }
    std::string value = text;
    if (c.Type == TovelType::Bool) {
        value = Utf8::EqualsIgnoreCase(text, "true") || text == "1" ? "true" : "false";
    } else if (IsIntegerColumn(c.Type)) {
        value = IntegerDefault(text);
    }
    const std::string stored = "(" + ctype + ")(" + value + ")";
    if (IsPlainArray(c)) {
        const std::string i = "Q_i_" + CNameHelper::CName(c.Name);
        auto s = w.For("uint32_t " + i + " = 0U; " + i + " < " + std::to_string(c.ArrayLength) + "U; " + i + "++");
        w.Line(m + "[" + i + "] = " + stored + ";");
        return;
    }
    w.Line(m + " = " + stored + ";");
}

} // namespace

std::string QueryEmitter::QuoteCString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '?': out += "\\?"; break; // no trigraphs
        default: out += static_cast<char>(ch); break;
        }
    }
    return out + "\"";
}

const ColumnDef& QueryEmitter::WriteColumn(const WriteTarget& t, const TableDef& table, const std::string& name) {
    for (const auto& c : table.Columns)
        if (Utf8::EqualsIgnoreCase(c.Name, name)) return c;
    Refuse(t, "table '" + table.Name + "' has no column '" + name + "'.");
}

void QueryEmitter::EmitColumnStore(CodeWriter& w, const WriteTarget& t, const ColumnDef& column, const QueryExpr& value,
                                   const ExprContext& ctx) {
    if (IsPlainArray(column)) Refuse(t, "assigning to the array column " + column.Name + " is not supported.");
    const ExprValue v = QueryExpressions::EmitValue(value, ctx);
    w.OpenBlock();
    if (v.IsNullLiteral) {
        if (!IsNullable(column)) Refuse(t, "NULL for the NOT NULL column " + column.Name + ".");
        StoreNull(w, t, column);
    } else if (v.IsNull == "0") {
        StoreValue(w, t, column, v, value);
    } else {
        {
            auto s = w.If(v.IsNull);
            StoreNull(w, t, column);
        }
        auto s = w.Else();
        StoreValue(w, t, column, v, value);
    }
    w.CloseBlock();
}

void QueryEmitter::EmitUnlistedColumns(CodeWriter& w, const WriteTarget& t, const TableDef& table,
                                       const std::vector<std::string>& listed, bool keyMayBeOmitted) {
    auto isListed = [&](const ColumnDef& c) {
        for (const auto& n : listed)
            if (Utf8::EqualsIgnoreCase(n, c.Name)) return true;
        return false;
    };
    for (const auto& c : table.Columns) {
        if (isListed(c)) continue;
        if (c.IsPrimaryKey) {
            if (!keyMayBeOmitted) Refuse(t, "an UPSERT must list the primary key " + c.Name + " (it could only ever fail).");
            continue;
        }
        if (c.DefaultValue) {
            EmitDefault(w, t, c);
        } else if (c.NotNull) {
            Refuse(t, "the NOT NULL column " + c.Name + " has no DEFAULT and is not listed (the query could only ever fail).");
        } else {
            w.Line(NullMacro(t, c, "set"));
        }
    }
}

// A NULL pointer given for a CHAR or VARBINARY parameter reads as the empty
// value: the expressions read parameters straight from the caller's pointer.
// A VARBINARY longer than its declared size is out of its range (a write
// never stores a value cut short).
void QueryEmitter::EmitWriteParamGuards(CodeWriter& w, const std::vector<QueryParam>& params) {
    for (const auto& p : params) {
        const std::string name = CNameHelper::CName(p.Name);
        if (p.Type == TovelType::VarBinary) {
            {
                auto s = w.If(name + " == NULL");
                w.Line(name + " = (const uint8_t *)\"\";");
                w.Line(name + "_len = 0U;");
            }
            auto s = w.If(name + "_len > " + std::to_string(p.ArrayLength) + "U");
            w.Line("return VTOR_ERR_PARAM;");
        } else if (p.Type == TovelType::Char && p.ArrayLength > 0) {
            auto s = w.If(name + " == NULL");
            w.Line(name + " = \"\";");
        } else {
            // A WHERE that folds to a constant reads none of its parameters.
            w.Line("(void)" + name + ";");
        }
    }
}

std::string QueryEmitter::WriteFunctionHead(const QueryPlan& plan) {
    const std::string params = QueryExpressions::BuildParamList(plan.Params);
    return "vtor_status_t vtor_query_" + QueryCName(plan) + "(vtor_txn_t *txn" + (params.empty() ? "" : ", " + params) +
           ")";
}

void QueryEmitter::EmitWriteHeader(CodeWriter& w, const QueryPlan& plan) {
    std::vector<std::string> doc{"@brief Run the write query '" + plan.QueryName + "' inside the caller's write transaction.",
                                 "@param txn The write transaction (VTOR_ERR_PARAM when NULL).",
                                 "@return VTOR_OK, or the first error: the table function's status (VTOR_ERR_DUPLICATE,",
                                 "        VTOR_ERR_PARAM for a value outside its column's RANGE or type or a missing",
                                 "        parent row, VTOR_ERR_CONSTRAINT for NULL in a NOT NULL column, ...), or an",
                                 "        error of reading the rows (VTOR_ERR_CORRUPT_NEEDS_REPAIR: the rows found may be",
                                 "        incomplete). A CHAR or VARBINARY parameter given as NULL reads as empty."};
    if (plan.Kind == QueryKind::Update || plan.Kind == QueryKind::Delete) {
        doc.push_back("        A statement that changes several rows and fails part way leaves the rows it already");
        doc.push_back("        changed in the transaction: roll the transaction back (return the error from the");
        doc.push_back("        transaction's callback) to undo the whole statement.");
    } else {
        doc.push_back("        A value the row cannot take is refused before anything is written.");
    }
    w.DocComment(doc);
    w.Line(WriteFunctionHead(plan) + ";");
    w.Blank();
}

void QueryEmitter::EmitInsertSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const bool upsert = plan.Kind == QueryKind::Upsert;
    const auto& columns = upsert ? plan.UpsertQuery->Columns : plan.InsertQuery->Columns;
    const auto& values = upsert ? plan.UpsertQuery->Values : plan.InsertQuery->Values;
    const TableDef& table = *plan.Accesses.front()->Table;
    WriteTarget t{plan.QueryName, CNameHelper::CName(table.Name), "Q_row", "Q_st"};
    if (columns.size() != values.size()) Refuse(t, "the column list and VALUES differ in length.");
    std::set<const ColumnDef*> seen;
    for (const auto& name : columns)
        if (!seen.insert(&WriteColumn(t, table, name)).second) Refuse(t, "the column " + name + " is listed twice.");
    // VALUES read no row: a column name among them is refused by the
    // expression writer, which finds no table to read it from.
    ExprContext ctx;
    ctx.QueryName = plan.QueryName;
    ctx.Schema = schema;
    ctx.StatusVar = "Q_xst";
    w.OpenBlock(WriteFunctionHead(plan));
    w.Line("vtor_" + t.Table + "_row_t Q_row;");
    w.Line("vtor_status_t Q_st = VTOR_OK;");
    w.Line("vtor_status_t Q_xst = VTOR_OK; /* an integer overflow in a value */");
    {
        auto s = w.If("txn == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    EmitWriteParamGuards(w, plan.Params);
    w.Line("(void)memset(&Q_row, 0, sizeof(Q_row));");
    EmitUnlistedColumns(w, t, table, columns, !upsert);
    for (size_t i = 0; i < columns.size(); ++i) EmitColumnStore(w, t, WriteColumn(t, table, columns[i]), *values[i], ctx);
    {
        auto s = w.If("Q_xst != VTOR_OK");
        w.Line("return VTOR_ERR_PARAM; /* a computed value out of range */");
    }
    {
        auto s = w.If("Q_st != VTOR_OK");
        w.Line("return Q_st;");
    }
    w.Line("return vtor_" + t.Table + (upsert ? "_upsert" : "_insert") + "(txn, &Q_row);");
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
