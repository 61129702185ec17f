#include "query_diff/QueryDiff.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <sys/wait.h>

#include "core/emit/CNameHelper.hpp"
#include "core/query/QueryParser.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/query/QueryEmitter.hpp"

namespace vantorel::querydiff {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- text helpers

std::string Hex(const std::string& bytes, bool stopAtNul) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (stopAtNul && c == 0) break;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its exit status (-1 when it could not run).
int Shell(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1) return -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0);
}

std::string FormatReal(double v) {
    if (v == 0.0) v = 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// ---------------------------------------------------------------- the schema

const TableDef* FindTable(const SchemaModel& model, const std::string& name) {
    for (const auto& t : model.Tables) {
        if (EqualsIgnoreCase(t.Name, name)) return &t;
    }
    return nullptr;
}

const ColumnDef* FindColumn(const TableDef& table, const std::string& name) {
    for (const auto& c : table.Columns) {
        if (EqualsIgnoreCase(c.Name, name)) return &c;
    }
    return nullptr;
}

bool IsReal(TovelType t) { return t == TovelType::Float || t == TovelType::Double; }
bool Nullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

// One value of a result row: the member(s) of vtor_query_<q>_row_t that
// hold it, and the table column it comes from (null for an expression).
struct OutputColumn {
    const ColumnDef* Column = nullptr;
    std::string Member;   // the value's member
    std::string NullFlag; // its "<m>_is_null" member, or empty
    bool Bytes = false;   // VARBINARY: <m>_len and <m>
};

// What the harness knows of one query after the generator accepted it.
struct QueryShape {
    const QueryCase* Case = nullptr;
    const QueryDef* Def = nullptr;
    const TableDef* Table = nullptr;
    std::vector<OutputColumn> Output; // the select list, * expanded
    std::vector<size_t> OrderKey;     // the ORDER BY items, as positions in Output
    // ORDER BY items that are not all in the select list: their SQL, added
    // to SQLite's select list (after Output) to know each row's place.
    std::vector<std::string> HiddenKeys;
    std::string WindowOrder;          // ORDER BY text for ROW_NUMBER()/RANK() OVER (...)
    std::vector<QueryParam> Params;   // in the order of the C parameters
    std::string LimitParam;           // the parameter LIMIT (or TOP) names, if any
    bool HasLimit = false;
    bool Write = false;      // INSERT, UPSERT, UPDATE or DELETE: no rows, a status
    std::string Unsupported; // why the harness cannot check this query (a failure)
};

// A write query: its table and parameters (the C function takes them in this order).
QueryShape DescribeWrite(const SchemaModel& model, const ParsedQuery& parsed, QueryShape shape) {
    std::visit(
        [&](const auto& q) {
            using T = std::decay_t<decltype(*q)>;
            if constexpr (!std::is_same_v<T, ParsedSelectQuery>) {
                shape.Table = FindTable(model, q->Table);
                shape.Params = q->ParamList();
            }
        },
        parsed);
    shape.Write = true;
    if (shape.Table == nullptr) shape.Unsupported = "the write query names an unknown table";
    return shape;
}

// The select list and ORDER BY of a single-table query.
QueryShape DescribeQuery(const SchemaModel& model, const QueryCase& qc, const QueryDef& def) {
    QueryShape shape;
    shape.Case = &qc;
    shape.Def = &def;
    ParsedQuery parsed = QueryParser::Parse(def.Name, def.Sql);
    const auto* select = std::get_if<std::shared_ptr<const ParsedSelectQuery>>(&parsed);
    if (select == nullptr) return DescribeWrite(model, parsed, shape);
    const ParsedSelectQuery& q = **select;
    shape.Params = q.ParamList();
    shape.Table = FindTable(model, q.FromTable);
    // A UNION's rows have the first SELECT's columns (every SELECT reads the same table).
    if (shape.Table == nullptr || q.Joins.size() > 1) {
        shape.Unsupported = "the harness reads single-table and two-table join results only";
        return shape;
    }
    // The tables by the name the query gives them, in FROM, JOIN order.
    std::vector<std::pair<std::string, const TableDef*>> tables{{q.FromAlias ? *q.FromAlias : q.FromTable, shape.Table}};
    for (const auto& j : q.Joins) {
        const TableDef* t = FindTable(model, j.Table);
        if (t == nullptr) {
            shape.Unsupported = "the join names an unknown table " + j.Table;
            return shape;
        }
        tables.emplace_back(j.Alias ? *j.Alias : j.Table, t);
    }
    auto columnOf = [&](const QueryExprPtr& e) -> const ColumnDef* {
        const QueryExpr* x = e.get();
        if (const auto* a = x->As<AliasExpr>()) x = a->Expr.get();
        const auto* c = x->As<ColumnRefExpr>();
        if (c == nullptr) return nullptr;
        for (const auto& [name, t] : tables) {
            if (c->Table && !EqualsIgnoreCase(*c->Table, name)) continue;
            if (const ColumnDef* col = FindColumn(*t, c->Column)) return col;
        }
        return nullptr;
    };
    // MIN and MAX give a value of their column (SQLite holds UINT64 values
    // above INT64_MAX as REAL); other aggregates are numbers of their own.
    auto valueColumnOf = [&](const QueryExprPtr& e) -> const ColumnDef* {
        const QueryExpr* x = e.get();
        if (const auto* a = x->As<AliasExpr>()) x = a->Expr.get();
        const auto* call = x->As<FunctionCallExpr>();
        if (call && (call->Name == "MIN" || call->Name == "MAX") && call->Args.size() == 1) {
            const ColumnDef* c = columnOf(call->Args.front());
            return c != nullptr && c->Type == TovelType::UInt64 ? c : nullptr;
        }
        return columnOf(e);
    };
    for (const auto& item : q.SelectList) {
        if (item->Is<StarExpr>()) {
            for (const auto& [name, t] : tables)
                for (const auto& c : t->Columns) shape.Output.push_back({&c, {}, {}, c.Type == TovelType::VarBinary});
            continue;
        }
        const ColumnDef* c = valueColumnOf(item);
        shape.Output.push_back({c, {}, {}, c != nullptr && c->Type == TovelType::VarBinary});
    }
    // The select item an ORDER BY item names: its alias, or its column.
    auto outputOf = [&](const QueryExprPtr& e) -> size_t {
        if (const auto* ref = e->As<ColumnRefExpr>(); ref && !ref->Table) {
            for (size_t i = 0; i < q.SelectList.size() && !q.SelectList[i]->Is<StarExpr>(); ++i) {
                const auto* a = q.SelectList[i]->As<AliasExpr>();
                if (a && EqualsIgnoreCase(a->Alias, ref->Column)) return i;
            }
        }
        const ColumnDef* c = columnOf(e);
        size_t at = 0;
        while (at < shape.Output.size() && (c == nullptr || shape.Output[at].Column != c)) ++at;
        return at;
    };
    std::string orderText;
    for (const auto& item : q.OrderBy) {
        const size_t at = outputOf(item.Expr);
        if (at == shape.Output.size()) shape.HiddenKeys.push_back(item.Expr->ToString());
        shape.OrderKey.push_back(at);
        orderText += (orderText.empty() ? "" : ", ") + item.Expr->ToString() + (item.Descending ? " DESC" : "");
    }
    if (!shape.HiddenKeys.empty()) {
        // Every key from SQLite's added columns, so that one order decides.
        shape.HiddenKeys.clear();
        // An alias is not a name SQLite's select list knows: its expression.
        auto keyText = [&](const QueryExprPtr& e) {
            if (const auto* ref = e->As<ColumnRefExpr>(); ref && !ref->Table) {
                for (const auto& item : q.SelectList) {
                    const auto* a = item->As<AliasExpr>();
                    if (a && EqualsIgnoreCase(a->Alias, ref->Column)) return a->Expr->ToString();
                }
            }
            return e->ToString();
        };
        for (size_t i = 0; i < q.OrderBy.size(); ++i) {
            shape.HiddenKeys.push_back(keyText(q.OrderBy[i].Expr));
            shape.OrderKey[i] = shape.Output.size() + i;
        }
    }
    shape.WindowOrder = orderText;
    shape.HasLimit = q.Limit != nullptr;
    if (shape.HasLimit && q.Limit->Is<QueryParamExpr>()) shape.LimitParam = q.Limit->As<QueryParamExpr>()->Name;
    return shape;
}

// The member names of vtor_query_<q>_row_t, in order, read from vtor.h.
std::vector<std::string> RowMembers(const std::string& header, const std::string& q) {
    std::vector<std::string> names;
    const auto end = header.find("} vtor_query_" + q + "_row_t;");
    if (end == std::string::npos) return names;
    const auto open = header.rfind('{', end);
    std::istringstream body(header.substr(open + 1, end - open - 1));
    std::string decl;
    while (std::getline(body, decl, ';')) {
        auto bracket = decl.find('[');
        if (bracket != std::string::npos) decl = decl.substr(0, bracket);
        while (!decl.empty() && std::isspace(static_cast<unsigned char>(decl.back()))) decl.pop_back();
        size_t start = decl.size();
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(decl[start - 1])) || decl[start - 1] == '_')) --start;
        if (start < decl.size() && decl.find("/*") == std::string::npos) names.push_back(decl.substr(start));
    }
    return names;
}

// Matches the select items with the members of the generated row: each
// item's value member (two for VARBINARY), then its NULL flag if it has one.
std::string BindMembers(QueryShape& shape, const std::string& header) {
    const std::string q = CNameHelper::CName(shape.Def->Name);
    const std::vector<std::string> members = RowMembers(header, q);
    size_t m = 0;
    for (auto& out : shape.Output) {
        if (out.Bytes) ++m; // <m>_len first
        if (m >= members.size()) return "vtor_query_" + q + "_row_t has fewer members than the select list";
        out.Member = members[m++];
        if (m < members.size() && members[m] == out.Member + "_is_null") out.NullFlag = members[m++];
    }
    // A join's row ends with a presence flag per side that can be missing.
    while (m < members.size() && members[m].size() > 8 && members[m].ends_with("_present")) ++m;
    if (m != members.size()) {
        std::string list;
        for (const auto& n : members) list += " " + n;
        return "vtor_query_" + q + "_row_t has more members than the select list (" +
               std::to_string(shape.Output.size()) + " items):" + list;
    }
    return {};
}

// ---------------------------------------------------------------- generation

struct Generated {
    std::map<std::string, std::string> Plans; // query name -> the plan line the generator prints
    bool Ok = false;
    std::string Error;
    std::string RefusedQuery; // the query the error names, when it names one
};

std::string VantorelCommand(const std::string& schemaPath, const std::vector<std::string>& options,
                            const std::string& extra) {
    std::string cmd = ShellQuote(VANTOREL_BINARY) + " " + ShellQuote(schemaPath);
    for (const auto& o : options) cmd += " " + ShellQuote(o);
    return cmd + " --yes " + extra;
}

Generated Generate(const std::string& dir, const std::string& schemaText, const std::vector<std::string>& options) {
    Generated g;
    fs::remove_all(dir + "/gen");
    fs::create_directories(dir + "/gen/out");
    const std::string schemaPath = dir + "/gen/diff.vtor";
    WriteAll(schemaPath, schemaText);
    const std::string log = dir + "/gen/log.txt";
    int rc = Shell(VantorelCommand(schemaPath, options, "-o " + ShellQuote(dir + "/gen/out")) + " >" +
                   ShellQuote(log) + " 2>&1");
    if (rc == 0) {
        g.Ok = true;
        std::istringstream in(ReadAll(log));
        std::string line;
        while (std::getline(in, line)) {
            auto colon = line.find(": ");
            if (line.rfind("  - ", 0) == 0 && colon != std::string::npos) {
                g.Plans[Upper(line.substr(4, colon - 4))] = line.substr(colon + 2);
            }
        }
        return g;
    }
    g.Error = ReadAll(log);
    auto at = g.Error.find("Query '");
    if (at != std::string::npos) {
        auto end = g.Error.find('\'', at + 7);
        if (end != std::string::npos) g.RefusedQuery = g.Error.substr(at + 7, end - at - 7);
    }
    if (g.Error.empty()) g.Error = "vantorel exited with " + std::to_string(rc);
    return g;
}

// "  <Name> iter   <bytes>" lines of --memory.
std::map<std::string, int64_t> ReportedIterSizes(const std::string& dir, const std::vector<std::string>& options) {
    std::map<std::string, int64_t> sizes;
    const std::string out = dir + "/gen/memory.txt";
    if (Shell(VantorelCommand(dir + "/gen/diff.vtor", options, "--memory") + " >" + ShellQuote(out) + " 2>&1") != 0) {
        return sizes;
    }
    std::istringstream in(ReadAll(out));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, iter;
        int64_t bytes = 0;
        if (words >> name >> iter >> bytes && iter == "iter") sizes[name] = bytes;
    }
    return sizes;
}

// ---------------------------------------------------------------- the C glue

// How the generated prototypes take their arguments (read from vtor.h).
struct Prototypes {
    bool OpenIterFirst = false; // open(txn, iter, params) rather than open(txn, params, iter)
    bool NextTakesTxn = true;   // next(txn, iter, row) rather than next(iter, row)
};

Prototypes ReadPrototypes(const std::string& header, const std::string& q) {
    Prototypes p;
    auto open = header.find("vtor_query_" + q + "_open(");
    if (open != std::string::npos) {
        auto comma = header.find(',', open);
        auto iterType = header.find("vtor_query_" + q + "_iter_t", open);
        p.OpenIterFirst = iterType != std::string::npos && header.find(',', comma + 1) > iterType;
    }
    auto next = header.find("vtor_query_" + q + "_next(");
    if (next != std::string::npos) p.NextTakesTxn = header.compare(next + q.size() + 17, 10, "vtor_txn_t") == 0;
    return p;
}

std::string CType(TovelType t) { return TovelTypeExtensions::ToCTypeName(t); }

// The statement that stores field f[i] into member m of row r.
std::string StoreField(const ColumnDef& c, const std::string& member, int i) {
    const std::string f = "f[" + std::to_string(i) + "]";
    switch (c.Type) {
    case TovelType::Char:
        return "(void)qd_hex(" + f + ", (uint8_t *)r." + member + ", sizeof(r." + member + "));";
    case TovelType::VarBinary:
        return "r." + member + "_len = (uint64_t)qd_hex(" + f + ", r." + member + ", sizeof(r." + member +
               ")); if (r." + member + "_len > sizeof(r." + member + ")) { r." + member + "_len = sizeof(r." +
               member + "); }";
    case TovelType::Float:
    case TovelType::Double:
        return "r." + member + " = (" + CType(c.Type) + ")qd_real(" + f + ");";
    case TovelType::UInt64:
        return "r." + member + " = qd_uint(" + f + ");";
    case TovelType::Bool:
        return "r." + member + " = qd_int(" + f + ") != 0;";
    default:
        return "r." + member + " = (" + CType(c.Type) + ")qd_int(" + f + ");";
    }
}

void WriteInsert(std::ostream& o, const TableDef& t) {
    const std::string ct = CNameHelper::CName(t.Name);
    o << "static vtor_status_t qd_insert_" << ct << "(vtor_txn_t *txn, char **f, int nf)\n{\n";
    o << "    vtor_" << ct << "_row_t r;\n    memset(&r, 0, sizeof(r));\n";
    o << "    if (nf < " << t.Columns.size() << ")\n    {\n        return VTOR_ERR_PARAM;\n    }\n";
    for (size_t i = 0; i < t.Columns.size(); ++i) {
        const ColumnDef& c = t.Columns[i];
        const std::string m = CNameHelper::CName(c.Name);
        if (Nullable(c)) {
            o << "    if (qd_is_null(f[" << i << "]))\n    {\n        vtor_" << ct << "_set_null_" << m
              << "(&r);\n    }\n    else\n    {\n        " << StoreField(c, m, static_cast<int>(i)) << "\n    }\n";
        } else {
            o << "    " << StoreField(c, m, static_cast<int>(i)) << "\n";
        }
    }
    o << "    return vtor_" << ct << "_insert(txn, &r);\n}\n\n";
}

// The statement that prints one result value of the row variable "row";
// the value's C type picks the printer.
std::string PrintColumn(const OutputColumn& c) {
    const std::string m = "row." + c.Member;
    const std::string value = c.Bytes ? "qd_out_bytes(" + m + ", row." + c.Member + "_len);"
                                      : "QD_OUT(" + m + ");";
    if (c.NullFlag.empty()) return value;
    return "if (row." + c.NullFlag + ") { qd_out_null(); } else { " + value + " }";
}

// The argument text of one parameter read from field i; declarations and
// frees of its buffer go to decl and release.
std::string ParamArgument(const QueryParam& p, int i, std::ostream& decl, std::ostream& release) {
    const std::string f = "f[" + std::to_string(i) + "]";
    const std::string v = "p" + std::to_string(i);
    switch (p.Type) {
    case TovelType::Char:
        decl << "    char *" << v << " = qd_char_param(" << f << ", " << std::max(p.ArrayLength, 1) << ");\n";
        release << "    free(" << v << ");\n";
        return v;
    case TovelType::VarBinary:
        decl << "    uint64_t " << v << "_len = 0;\n    uint8_t *" << v << " = qd_bytes_param(" << f << ", &" << v
             << "_len);\n";
        release << "    free(" << v << ");\n";
        return v + ", " + v + "_len";
    case TovelType::Float:
    case TovelType::Double: return "(" + CType(p.Type) + ")qd_real(" + f + ")";
    case TovelType::UInt64: return "qd_uint(" + f + ")";
    case TovelType::Bool: return "qd_int(" + f + ") != 0";
    default: return "(" + CType(p.Type) + ")qd_int(" + f + ")";
    }
}

void WriteRunner(std::ostream& o, const QueryShape& s, const Prototypes& proto) {
    const std::string q = CNameHelper::CName(s.Def->Name);
    o << "static vtor_status_t qd_run_" << q << "(vtor_txn_t *txn, char **f, int nf)\n{\n";
    o << "    vtor_query_" << q << "_iter_t it;\n    vtor_query_" << q << "_row_t row;\n";
    o << "    if (nf < " << s.Params.size() << ")\n    {\n        return VTOR_ERR_PARAM;\n    }\n";
    std::ostringstream decl, release;
    std::string args;
    for (size_t i = 0; i < s.Params.size(); ++i) {
        args += ", " + ParamArgument(s.Params[i], static_cast<int>(i), decl, release);
    }
    o << decl.str();
    if (proto.OpenIterFirst) o << "    vtor_status_t st = vtor_query_" << q << "_open(txn, &it" << args << ");\n";
    else o << "    vtor_status_t st = vtor_query_" << q << "_open(txn" << args << ", &it);\n";
    // The parameters' buffers go before the first next: the iterator must hold its own copies.
    o << release.str();
    const std::string next =
        "vtor_query_" + q + "_next(" + std::string(proto.NextTakesTxn ? "txn, " : "") + "&it, &row)";
    o << "    if (st == VTOR_OK)\n    {\n        while ((st = " << next << ") == VTOR_OK)\n        {\n";
    o << "            qd_row_begin();\n";
    for (const auto& c : s.Output) o << "            " << PrintColumn(c) << "\n";
    o << "            qd_row_end();\n        }\n";
    o << "        qd_end(st, st == VTOR_DONE ? st : " << next << ");\n    }\n";
    o << "    else\n    {\n        qd_end(st, st);\n    }\n";
    o << "    (void)f;\n    return VTOR_OK;\n}\n\n";
}

// A write query's runner: the call, its status (the driver's transaction
// rolls back on an error).
void WriteWriteRunner(std::ostream& o, const QueryShape& s) {
    const std::string q = CNameHelper::CName(s.Def->Name);
    o << "static vtor_status_t qd_run_" << q << "(vtor_txn_t *txn, char **f, int nf)\n{\n";
    o << "    if (nf < " << s.Params.size() << ")\n    {\n        return VTOR_ERR_IO;\n    }\n";
    std::ostringstream decl, release;
    std::string args;
    for (size_t i = 0; i < s.Params.size(); ++i) {
        args += ", " + ParamArgument(s.Params[i], static_cast<int>(i), decl, release);
    }
    o << decl.str() << "    vtor_status_t st = vtor_query_" << q << "(txn" << args << ");\n" << release.str();
    o << "    (void)f;\n    return st;\n}\n\n";
}

std::string Glue(const SchemaModel& model, const std::vector<QueryShape>& shapes, const std::string& header) {
    std::ostringstream o;
    o << "/* Generated by the query-diff harness for one batch. */\n\n";
    for (const auto& t : model.Tables) WriteInsert(o, t);
    for (const auto& s : shapes) {
        if (s.Write) WriteWriteRunner(o, s);
        else WriteRunner(o, s, ReadPrototypes(header, CNameHelper::CName(s.Def->Name)));
    }
    o << "static const qd_table_t qd_tables[] = {\n";
    for (const auto& t : model.Tables) {
        o << "    {\"" << t.Name << "\", qd_insert_" << CNameHelper::CName(t.Name) << "},\n";
    }
    o << "};\n\nstatic const qd_query_t qd_queries[] = {\n";
    for (const auto& s : shapes) {
        const std::string q = CNameHelper::CName(s.Def->Name);
        const std::string size = s.Write ? "0" : "sizeof(vtor_query_" + q + "_iter_t)";
        o << "    {\"" << s.Def->Name << "\", " << size << ", qd_run_" << q << "},\n";
    }
    o << "};\n";
    return o.str();
}

// ---------------------------------------------------------------- compiling

// vtor_queries.c in pieces that compile side by side: its shared top (the
// helpers every query may call) and then a share of the queries each. A
// query's part starts with its private iterator struct. One piece when the
// file does not have that shape.
std::vector<std::string> SplitQueries(const std::string& dir, size_t pieces) {
    const std::string path = dir + "/gen/out/vtor_queries.c";
    const std::string text = ReadAll(path);
    // Lines (the generated files may end them with CR LF) and where each starts.
    std::vector<size_t> lineStart;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lineStart.push_back(at);
        lines.push_back(line);
        at = end + 1;
    }
    // A query's part starts at its private iterator struct, or at the first
    // of the query's own types just before it (a group slot type).
    std::vector<size_t> starts;
    // The line of the first such type, or lines.size() while there is none
    // (a plain index: gcc -O3 cannot follow an optional's engaged flag here).
    size_t ownTypes = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "typedef struct") continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j].rfind('}', 0) != 0) ++j;
        const std::string& close = j < lines.size() ? lines[j] : std::string();
        if (close.rfind("} vtor_query_", 0) != 0) continue;
        // A SELECT of a UNION ALL may have an iterator of its own, without
        // public functions: its part is the query's.
        const bool impl = close.size() > 13 && close.compare(close.size() - 13, 13, "_iter_impl_t;") == 0;
        if (impl && text.find(close.substr(2, close.size() - 15) + "_open(") == std::string::npos) continue;
        if (impl) {
            starts.push_back(lineStart[ownTypes < lines.size() ? ownTypes : i]);
            ownTypes = lines.size();
        } else if (ownTypes == lines.size()) {
            ownTypes = i;
        }
    }
    if (starts.size() < 2 * pieces) return {path};
    const std::string top = text.substr(0, starts[0]);
    starts.push_back(text.size());
    std::vector<std::string> files;
    const size_t queries = starts.size() - 1;
    for (size_t p = 0; p < pieces; ++p) {
        const size_t first = queries * p / pieces, last = queries * (p + 1) / pieces;
        const std::string file = dir + "/queries_" + std::to_string(p) + ".c";
        WriteAll(file, top + text.substr(starts[first], starts[last] - starts[first]));
        files.push_back(file);
    }
    return files;
}

// ---------------------------------------------------------------- runtime objects

// The runtime's files hardly depend on a batch's queries: the generator
// writes them the same for the schema alone, the queries add their own
// declarations to two headers, and vtor_config.h switches on the features
// they use. Compiled with the sanitizers these files are most of a batch's
// compile time, so their objects are kept in the build tree, named by the
// hash of the compiler, its flags and the preprocessed file, and compiled
// from the schema alone's files with the batch's vtor_config.h: every batch
// of the same schema, configuration and features links the same objects.
const char* const kRuntimeFiles[] = {"vtor_records.c", "vtor_block.c", "vtor_runtime.c", "vtor_tables.c",
                                     "vtor_indexes.c"};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A line the queries may add to a header: anything but a directive, and of
// the directives only those about a query's own macros (VTOR_QUERY_<Q>_...).
bool QueryLine(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return true;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos) return false;
    const size_t wordEnd = line.find_first_of(" \t(", at);
    const std::string word = line.substr(at, wordEnd == std::string::npos ? std::string::npos : wordEnd - at);
    if (word == "endif" || word == "else" || word == "error") return true;
    if (word != "if" && word != "ifdef" && word != "ifndef" && word != "define" && word != "undef") return false;
    const size_t name = wordEnd == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", wordEnd);
    return name != std::string::npos && line.compare(name, 11, "VTOR_QUERY_") == 0;
}

// True when `batch` is `base` with one run of query lines inserted: every
// declaration the runtime's files saw in `base` means the same in `batch`.
bool OnlyQueryLinesAdded(const std::string& base, const std::string& batch) {
    const auto a = Lines(base), b = Lines(batch);
    if (b.size() < a.size()) return false;
    size_t head = 0;
    while (head < a.size() && a[head] == b[head]) ++head;
    size_t tail = 0;
    while (tail < a.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    if (head + tail != a.size()) return false;
    for (size_t i = head; i < b.size() - tail; ++i) {
        if (!QueryLine(b[i])) return false;
    }
    return true;
}

// Whether the batch in `dir`/gen/out may link the runtime objects of the
// schema alone, generated in `dir`/base/gen/out: the same files, the runtime's
// C the same to the byte, the headers the same but for query lines (and
// vtor_config.h, whose feature switches the runtime objects take from the
// batch). When it may, `dir`/rt holds the files they compile from.
bool RuntimeSharesBase(const std::string& dir) {
    const fs::path base = dir + "/base/gen/out", out = dir + "/gen/out";
    std::error_code ec;
    std::set<std::string> baseNames, outNames;
    for (const auto& e : fs::directory_iterator(base, ec)) baseNames.insert(e.path().filename().string());
    if (ec) return false;
    for (const auto& e : fs::directory_iterator(out, ec)) outNames.insert(e.path().filename().string());
    if (ec || baseNames != outNames) return false;
    for (const auto& name : baseNames) {
        if (name == "vtor_queries.c" || name == "vtor_config.h") continue;
        const std::string a = ReadAll((base / name).string()), b = ReadAll((out / name).string());
        if (a == b) continue;
        if (!name.ends_with(".h") || !OnlyQueryLinesAdded(a, b)) return false;
    }
    const fs::path rt = dir + "/rt";
    fs::remove_all(rt, ec);
    fs::copy(base, rt, ec);
    if (!ec) fs::copy_file(out / "vtor_config.h", rt / "vtor_config.h", fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// The directory of the kept runtime objects; objects no batch used for a day
// go when a test process first looks at it, so it does not grow without end.
std::string RuntimeObjectDir() {
    static const std::string dir = [] {
        const std::string d = VANTOREL_QUERY_DIFF_OBJECTS;
        std::error_code ec;
        fs::create_directories(d, ec);
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (const auto& e : fs::directory_iterator(d, ec)) {
            std::error_code ec2;
            if (fs::last_write_time(e.path(), ec2) < old && !ec2) fs::remove(e.path(), ec2);
        }
        return d;
    }();
    return dir;
}

// Shell lines that make `object` a copy of the kept object of the runtime
// file `name` in `rtDir` (compiling it on a miss, and keeping the result):
// the key is the hash of the compiler's version, `keyFlags` (the flags that
// act after preprocessing) and the file preprocessed with `flags`, compiled
// in its own directory so that no path of this batch enters it. A copy, not
// a link: another process may delete a kept object a day old at any time.
std::string RuntimeObjectScript(const std::string& rtDir, const std::string& name, const std::string& flags,
                                const std::string& keyFlags, const std::string& object) {
    const std::string cc = VANTOREL_C_COMPILER;
    const std::string kept = ShellQuote(RuntimeObjectDir()) + "/\"$key\"-" + name + ".o";
    const std::string obj = ShellQuote(object);
    std::string s = "(\n  set -e\n  cd " + ShellQuote(rtDir) + "\n";
    s += "  " + cc + " " + flags + " -E " + name + " -o ../" + name + ".i\n";
    s += "  key=$({ " + cc + " --version; echo " + ShellQuote(keyFlags) + "; cat ../" + name +
         ".i; } | sha256sum | cut -c1-32)\n";
    s += "  if cp " + kept + " " + obj + " 2>/dev/null; then touch " + kept + " 2>/dev/null || true; else\n";
    s += "    " + cc + " " + flags + " -c " + name + " -o " + obj + "\n";
    s += "    cp " + obj + " " + kept + ".$$.tmp && mv -f " + kept + ".$$.tmp " + kept + " || true\n  fi\n";
    s += ") &\npids=\"$pids $!\"\n";
    return s;
}

bool Compile(const std::string& dir, const std::vector<std::string>& extraFlags, bool shareRuntime,
             std::string& error) {
    const std::string out = dir + "/gen/out";
    const std::string runtime = VANTOREL_RUNTIME_TEST_DIR;
    std::string common = "-std=c11 -Wall -Wextra -Werror -O0 -ffunction-sections -fdata-sections";
    common += std::string(" ") + VANTOREL_C_SANITIZE_FLAGS;
    std::string keyFlags = common, extra;
    for (const auto& f : extraFlags) {
        extra += " " + ShellQuote(f);
        if (!f.starts_with("-D")) keyFlags += " " + ShellQuote(f);
    }
    const std::string flags = common + extra + " -I" + ShellQuote(out) + " -I" + ShellQuote(dir) + " -I" +
                              ShellQuote(runtime + "/flashsim");
    std::vector<std::string> sources = {dir + "/qd_driver.c"};
    std::vector<std::string> shared;
    for (const char* f : kRuntimeFiles) {
        if (shareRuntime) shared.push_back(f);
        else sources.push_back(out + "/" + f);
    }
    for (const auto& f : SplitQueries(dir, 4)) sources.push_back(f);
    // The objects compile side by side; the wait of each reports its failure.
    std::string script = "set -u\nfail=0\npids=''\n";
    for (size_t i = 0; i < sources.size(); ++i) {
        script += std::string(VANTOREL_C_COMPILER) + " " + flags + " -c " + ShellQuote(sources[i]) + " -o " +
                  ShellQuote(dir + "/o" + std::to_string(i) + ".o") + " &\npids=\"$pids $!\"\n";
    }
    for (size_t i = 0; i < shared.size(); ++i) {
        script += RuntimeObjectScript(dir + "/rt", shared[i], common + extra, keyFlags,
                                      dir + "/o" + std::to_string(sources.size() + i) + ".o");
    }
    script += "for p in $pids; do wait $p || fail=1; done\n[ $fail = 0 ] || exit 1\n";
    // The simulated device is the same in every batch: the build compiled it
    // once, with the same compiler and sanitizers.
    script += std::string(VANTOREL_C_COMPILER) + " " + VANTOREL_C_SANITIZE_FLAGS + " " + VANTOREL_C_LINK_FLAGS +
              " -Wl,--gc-sections " +
              ShellQuote(dir) + "/o*.o " + ShellQuote(VANTOREL_FLASHSIM_LIBRARY) + " -lm -lpthread -o " +
              ShellQuote(dir + "/driver") + "\n";
    WriteAll(dir + "/compile.sh", script);
    const std::string log = dir + "/compile.txt";
    if (Shell("rm -f " + ShellQuote(dir) + "/o*.o; sh " + ShellQuote(dir + "/compile.sh") + " >" + ShellQuote(log) +
              " 2>&1") != 0) {
        error = "the generated code or its glue does not compile:\n" + ReadAll(log);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the script

std::string ScriptField(const Value& v) {
    switch (v.K) {
    case Value::Kind::Null: return "N";
    case Value::Kind::Int: return "i" + std::to_string(v.I);
    case Value::Kind::UInt: return "u" + std::to_string(v.U);
    case Value::Kind::Real: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "f%a", v.D);
        return buf;
    }
    case Value::Kind::Text: return "t" + Hex(v.Bytes, false);
    case Value::Kind::Blob: return "x" + Hex(v.Bytes, false);
    }
    return "N";
}

// The driver script's rows: one line per row, "T", the table's place in the
// schema, then its fields.
void ScriptRows(std::ostringstream& script, const SchemaModel& model, const std::vector<TableRows>& rows) {
    for (const auto& tr : rows) {
        size_t index = 0;
        while (index < model.Tables.size() && !EqualsIgnoreCase(model.Tables[index].Name, tr.Table)) ++index;
        for (const auto& r : tr.Rows) {
            script << "T\t" << index;
            for (const auto& v : r) script << "\t" << ScriptField(v);
            script << "\n";
        }
    }
}

// ---------------------------------------------------------------- SQLite

std::string SqliteType(const ColumnDef& c) {
    if (c.Type == TovelType::Char) return "TEXT";
    if (c.Type == TovelType::VarBinary) return "BLOB";
    if (IsReal(c.Type)) return "REAL";
    return "INTEGER";
}

// Binds a value as SQLite sees the generated side's value: text up to its
// first NUL (and at most cap bytes), unsigned values above INT64_MAX as REAL.
void Bind(sqlite3_stmt* st, int at, const Value& v, int cap) {
    switch (v.K) {
    case Value::Kind::Null: sqlite3_bind_null(st, at); break;
    case Value::Kind::Int: sqlite3_bind_int64(st, at, v.I); break;
    case Value::Kind::UInt:
        if (v.U <= static_cast<uint64_t>(INT64_MAX)) sqlite3_bind_int64(st, at, static_cast<int64_t>(v.U));
        else sqlite3_bind_double(st, at, static_cast<double>(v.U));
        break;
    case Value::Kind::Real: sqlite3_bind_double(st, at, v.D); break;
    case Value::Kind::Text: {
        std::string s = v.Bytes.substr(0, v.Bytes.find('\0'));
        if (cap > 0 && s.size() > static_cast<size_t>(cap)) s.resize(static_cast<size_t>(cap));
        sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case Value::Kind::Blob: {
        std::string s = v.Bytes;
        if (cap > 0 && s.size() > static_cast<size_t>(cap)) s.resize(static_cast<size_t>(cap));
        sqlite3_bind_blob(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    }
}

std::string LoadSqlite(sqlite3* db, const SchemaModel& model, const std::vector<TableRows>& rows) {
    sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
    for (const auto& t : model.Tables) {
        std::string sql = "CREATE TABLE \"" + t.Name + "\" (";
        for (size_t i = 0; i < t.Columns.size(); ++i) {
            sql += (i ? ", \"" : "\"") + t.Columns[i].Name + "\" " + SqliteType(t.Columns[i]);
        }
        sql += ")";
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "?";
            sqlite3_free(err);
            return "SQLite: " + e;
        }
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& tr : rows) {
        const TableDef* t = FindTable(model, tr.Table);
        if (t == nullptr) return "rows for an unknown table " + tr.Table;
        std::string sql = "INSERT INTO \"" + t->Name + "\" VALUES (";
        for (size_t i = 0; i < t->Columns.size(); ++i) sql += i ? ", ?" : "?";
        sql += ")";
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        for (const auto& r : tr.Rows) {
            for (size_t i = 0; i < r.size(); ++i) {
                const ColumnDef& c = t->Columns[i];
                Bind(st, static_cast<int>(i) + 1, r[i], c.Type == TovelType::Char ? c.ArrayLength : 0);
            }
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return {};
}

// The query in SQLite's dialect: parameters as :name, double-quoted strings
// as single-quoted ones, TOP n as LIMIT n.
std::string ToSqlite(const std::string& sql) {
    std::string out, top;
    size_t i = 0, n = sql.size();
    auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto skipSpace = [&](size_t k) {
        while (k < n && std::isspace(static_cast<unsigned char>(sql[k]))) ++k;
        return k;
    };
    while (i < n) {
        char c = sql[i];
        if (c == '"') {
            size_t end = sql.find('"', i + 1);
            std::string body = sql.substr(i + 1, end - i - 1);
            out += '\'';
            for (char b : body) out += b == '\'' ? std::string("''") : std::string(1, b);
            out += '\'';
            i = end + 1;
        } else if (c == '@') {
            size_t k = i + 1;
            while (k < n && isIdent(sql[k])) ++k;
            out += ":" + sql.substr(i + 1, k - i - 1);
            k = skipSpace(k);
            size_t typeStart = k;
            while (k < n && isIdent(sql[k])) ++k;
            std::string type = Upper(sql.substr(typeStart, k - typeStart));
            size_t after = skipSpace(k);
            if (after < n && sql[after] == '[') k = sql.find(']', after) + 1;
            else if (type == "VARBINARY" && after < n && sql[after] == '(') k = sql.find(')', after) + 1;
            i = k;
        } else if (isIdent(c)) {
            size_t k = i;
            while (k < n && isIdent(sql[k])) ++k;
            std::string word = sql.substr(i, k - i);
            std::string upper = Upper(word);
            if (upper == "TOP" && top.empty()) {
                size_t a = skipSpace(k), b = a;
                if (b < n && sql[b] == '@') {
                    // a parameter: rewrite it through the same path
                    size_t e = b + 1;
                    while (e < n && isIdent(sql[e])) ++e;
                    top = ":" + sql.substr(b + 1, e - b - 1);
                    e = skipSpace(e);
                    while (e < n && isIdent(sql[e])) ++e;
                    b = e;
                } else {
                    while (b < n && (isIdent(sql[b]) || sql[b] == '-' || sql[b] == '+')) ++b;
                    top = sql.substr(a, b - a);
                }
                i = b;
                continue;
            }
            out += word;
            i = k;
        } else {
            out += c;
            ++i;
        }
    }
    if (!top.empty()) out += " LIMIT " + top;
    return out;
}

// One SQLite value in the canonical form of the driver, read as the column
// it comes from (an unsigned 64-bit column holds values above INT64_MAX as
// REAL).
std::string Canonical(sqlite3_stmt* st, int i, const ColumnDef* c) {
    int type = sqlite3_column_type(st, i);
    if (type == SQLITE_NULL) return "N";
    if (c != nullptr && c->Type == TovelType::UInt64 && type == SQLITE_FLOAT) {
        return "I" + std::to_string(static_cast<uint64_t>(sqlite3_column_double(st, i)));
    }
    if (c != nullptr && IsReal(c->Type)) return "F" + FormatReal(sqlite3_column_double(st, i));
    if (type == SQLITE_INTEGER) return "I" + std::to_string(sqlite3_column_int64(st, i));
    if (type == SQLITE_FLOAT) return "F" + FormatReal(sqlite3_column_double(st, i));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
    std::string bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    return (type == SQLITE_TEXT ? "T" : "B") + Hex(bytes, type == SQLITE_TEXT);
}

struct SqliteResult {
    std::string Error;
    std::vector<std::string> Rows; // canonical, as the driver prints them
};

// ROW_NUMBER() and RANK() in SQLite's words: over the query's ORDER BY.
std::string WithWindows(std::string sql, const std::string& order) {
    for (const std::string f : {"ROW_NUMBER()", "RANK()"}) {
        const std::string over = f + " OVER (ORDER BY " + ToSqlite(order) + ")";
        for (size_t at = Upper(sql).find(f); at != std::string::npos; at = Upper(sql).find(f, at + over.size()))
            sql.replace(at, f.size(), over);
    }
    return sql;
}

// The ORDER BY items the select list lacks, as added result columns.
std::string WithHiddenKeys(std::string sql, const std::vector<std::string>& keys) {
    if (keys.empty()) return sql;
    const auto from = Upper(sql).find(" FROM ");
    std::string list;
    for (const auto& k : keys) list += ", " + ToSqlite(k);
    return sql.insert(from, list);
}

SqliteResult RunSqlite(sqlite3* db, const QueryShape& s, const ParamSet& params, bool withoutLimit) {
    SqliteResult r;
    std::string sql = WithHiddenKeys(WithWindows(ToSqlite(s.Case->Sql), s.WindowOrder), s.HiddenKeys);
    if (withoutLimit) {
        // the rows a LIMIT chooses from: the same query without it
        auto at = Upper(sql).rfind(" LIMIT ");
        if (at != std::string::npos) sql = sql.substr(0, at);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        r.Error = "SQLite refused " + sql + ": " + sqlite3_errmsg(db);
        return r;
    }
    for (const auto& p : s.Params) {
        int at = sqlite3_bind_parameter_index(st, (":" + p.Name).c_str());
        auto v = params.find(p.Name);
        if (at == 0) continue;
        if (v == params.end()) {
            r.Error = "no value for parameter @" + p.Name;
            sqlite3_finalize(st);
            return r;
        }
        Value value = v->second;
        if (p.Name == s.LimitParam && value.K == Value::Kind::UInt && value.U > static_cast<uint64_t>(INT64_MAX)) {
            // SQLite's LIMIT takes a 64-bit signed integer: a larger one limits nothing either
            value = Value::Int(INT64_MAX);
        }
        Bind(st, at, value, p.Type == TovelType::Char || p.Type == TovelType::VarBinary ? p.ArrayLength : 0);
    }
    int rc;
    const int total = sqlite3_column_count(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row = "R";
        for (int i = 0; i < total; ++i) {
            const ColumnDef* c = static_cast<size_t>(i) < s.Output.size() ? s.Output[static_cast<size_t>(i)].Column
                                                                           : nullptr;
            row += "\t" + Canonical(st, i, c);
        }
        r.Rows.push_back(row);
    }
    if (rc != SQLITE_DONE) r.Error = std::string("SQLite: ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return r;
}

// ---------------------------------------------------------------- comparing

struct DriverRun {
    std::vector<std::string> Rows;
    std::string End;     // the status line
    std::string Sticky;  // an "X" line, if any
};

// The ORDER BY values of a printed row: its fields at the key positions.
std::string OrderKeyOf(const QueryShape& s, const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    std::string f;
    while (std::getline(in, f, '\t')) fields.push_back(f);
    std::string key;
    for (size_t at : s.OrderKey) key += "\t" + (at + 1 < fields.size() ? fields[at + 1] : std::string("?"));
    return key;
}

bool SubMultiset(std::vector<std::string> part, std::vector<std::string> whole) {
    std::sort(part.begin(), part.end());
    std::sort(whole.begin(), whole.end());
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

std::string Show(const std::vector<std::string>& rows) {
    std::string s;
    for (size_t i = 0; i < rows.size() && i < 12; ++i) s += "    " + rows[i] + "\n";
    if (rows.size() > 12) s += "    ... (" + std::to_string(rows.size()) + " rows)\n";
    return s;
}

// A SQLite row without the added ORDER BY columns.
std::string WithoutHiddenKeys(const QueryShape& s, const std::string& row) {
    size_t at = 0;
    for (size_t i = 0; i <= s.Output.size() && at != std::string::npos; ++i) at = row.find('\t', at + (i ? 1 : 0));
    return at == std::string::npos ? row : row.substr(0, at);
}

// The order check when SQLite alone knows each row's ORDER BY values: the
// generated rows at the positions of each run of equal values in SQLite's
// result must be the rows of that run (a LIMIT may cut the last run).
template <typename Mismatch>
std::string CompareByHiddenKeys(const QueryShape& s, const DriverRun& got, const SqliteResult& want,
                                const SqliteResult& all, bool limited, Mismatch mismatch) {
    for (size_t i = 0; i < want.Rows.size();) {
        size_t j = i;
        const std::string key = OrderKeyOf(s, want.Rows[i]);
        while (j < want.Rows.size() && OrderKeyOf(s, want.Rows[j]) == key) ++j;
        std::vector<std::string> a(got.Rows.begin() + i, got.Rows.begin() + j), b;
        if (limited && j == want.Rows.size()) {
            for (const auto& r : all.Rows)
                if (OrderKeyOf(s, r) == key) b.push_back(WithoutHiddenKeys(s, r));
            if (!SubMultiset(a, b)) return mismatch("rows of the last run differ (or are out of order)");
        } else {
            for (size_t k = i; k < j; ++k) b.push_back(WithoutHiddenKeys(s, want.Rows[k]));
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if (a != b) return mismatch("rows out of order, or differ, at rows " + std::to_string(i) + ".." + std::to_string(j - 1));
        }
        i = j;
    }
    return {};
}

// Empty when the generated rows are a correct answer; else what differs.
// Rows are compared in order where ORDER BY fixes it (runs of equal order
// keys compared as multisets), as multisets otherwise; a LIMIT may cut a run
// of ties (or, without ORDER BY, the whole result) anywhere, so the rows of
// the cut run only have to be among SQLite's rows of that run.
std::string Compare(const QueryShape& s, const DriverRun& got, const SqliteResult& want, const SqliteResult& all) {
    if (!got.Sticky.empty()) return "an error was not sticky: " + got.Sticky;
    if (s.Case->ExpectError) {
        // The rows before the error must be rows of the result.
        if (got.End == "E 1" || got.End == "E 0") return "expected an error from next, got " + got.End.substr(2);
        return SubMultiset(got.Rows, all.Rows) ? "" : "rows before the error are not rows of the result";
    }
    if (got.End != "E 1") return "next ended with status " + got.End.substr(2) + " (VTOR_DONE is 1)";
    auto mismatch = [&](const std::string& what) {
        return what + "\n  generated:\n" + Show(got.Rows) + "  SQLite:\n" + Show(want.Rows);
    };
    if (got.Rows.size() != want.Rows.size()) return mismatch("row counts differ");
    const bool limited = s.HasLimit && all.Rows.size() > want.Rows.size();
    if (s.OrderKey.empty()) {
        if (limited) return SubMultiset(got.Rows, all.Rows) ? "" : mismatch("rows not in the result");
        std::vector<std::string> a = got.Rows, b = want.Rows;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b ? "" : mismatch("rows differ");
    }
    if (!s.HiddenKeys.empty()) return CompareByHiddenKeys(s, got, want, all, limited, mismatch);
    for (size_t i = 0; i < got.Rows.size(); ++i) {
        if (OrderKeyOf(s, got.Rows[i]) != OrderKeyOf(s, want.Rows[i])) return mismatch("order differs at row " + std::to_string(i));
    }
    for (size_t i = 0; i < got.Rows.size();) {
        size_t j = i;
        while (j < got.Rows.size() && OrderKeyOf(s, got.Rows[j]) == OrderKeyOf(s, got.Rows[i])) ++j;
        std::vector<std::string> a(got.Rows.begin() + i, got.Rows.begin() + j);
        std::vector<std::string> b(want.Rows.begin() + i, want.Rows.begin() + j);
        if (limited && j == got.Rows.size()) {
            b.clear();
            for (const auto& r : all.Rows) {
                if (OrderKeyOf(s, r) == OrderKeyOf(s, a[0])) b.push_back(r);
            }
            if (!SubMultiset(a, b)) return mismatch("rows of the last run differ");
        } else {
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if (a != b) return mismatch("rows differ among equal ORDER BY keys");
        }
        i = j;
    }
    return {};
}

std::map<int, std::vector<DriverRun>> ParseDriverOutput(const std::string& text) {
    std::map<int, std::vector<DriverRun>> runs;
    std::istringstream in(text);
    std::string line;
    DriverRun* current = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("Q ", 0) == 0) {
            auto& list = runs[std::stoi(line.substr(2))];
            list.emplace_back();
            current = &list.back();
        } else if (current != nullptr && line.rfind("R", 0) == 0) {
            current->Rows.push_back(line);
        } else if (current != nullptr && line.rfind("X ", 0) == 0) {
            current->Sticky = line;
        } else if (current != nullptr && line.rfind("E ", 0) == 0) {
            current->End = line;
            current = nullptr;
        }
    }
    return runs;
}

std::string ParamsText(const QueryShape& s, const ParamSet& params) {
    std::string t;
    for (const auto& p : s.Params) {
        auto v = params.find(p.Name);
        t += " @" + p.Name + "=" + (v == params.end() ? "?" : v->second.Describe());
    }
    return t;
}

// ---------------------------------------------------------------- one batch

std::string BatchSchema(const std::string& schemaText, const std::vector<const QueryCase*>& queries) {
    std::string text = schemaText + "\n";
    for (const auto* q : queries) text += "QUERY " + q->Name + " " + q->Sql + ";\n";
    return text;
}

// The message with which the generator's own code refuses the query alone
// (empty when it takes it): a quick look in this process, so that a batch
// is not generated again for every refusal.
std::string RefusalOf(const std::string& schemaText, const QueryCase& q) {
    try {
        const SchemaModel model = SchemaModel::Build(BatchSchema(schemaText, {&q}));
        for (const auto& plan : QueryPlanner::Plan(model)) {
            (void)QueryEmitter::EmitHeader(plan, &model);
            (void)QueryEmitter::EmitSource(plan, &model);
        }
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
    return {};
}

// Generates the accepted queries, dropping each one the generator refuses
// (an outcome "refused" with the generator's message) until it succeeds.
bool GenerateAccepted(const std::string& dir, const std::string& schemaText, const DiffOptions& options,
                      std::vector<const QueryCase*>& accepted, std::map<std::string, std::string>& plans,
                      DiffReport& report, std::string& error) {
    for (auto it = accepted.begin(); it != accepted.end();) {
        std::string why = RefusalOf(schemaText, **it);
        if (why.empty()) {
            ++it;
            continue;
        }
        report.Outcomes.push_back({(*it)->Name, (*it)->Sql, QueryOutcome::Result::Refused, why});
        it = accepted.erase(it);
    }
    for (;;) {
        Generated g = Generate(dir, BatchSchema(schemaText, accepted), options.Generator);
        plans = g.Plans;
        if (g.Ok) return true;
        auto it = std::find_if(accepted.begin(), accepted.end(),
                               [&](const QueryCase* q) { return EqualsIgnoreCase(q->Name, g.RefusedQuery); });
        if (it == accepted.end()) {
            error = "generation failed without naming a query of the batch:\n" + g.Error;
            return false;
        }
        std::string message = g.Error;
        auto at = message.find("Query '");
        if (at != std::string::npos) message = message.substr(message.rfind('\n', at) + 1);
        report.Outcomes.push_back({(*it)->Name, (*it)->Sql, QueryOutcome::Result::Refused, message});
        accepted.erase(it);
    }
}

// The shapes of the accepted queries, matched with their generated row
// types, and the driver's sources written beside them.
bool DescribeAccepted(const SchemaModel& model, const std::vector<const QueryCase*>& accepted,
                      const std::string& dir, std::vector<QueryShape>& shapes, std::string& error) {
    shapes.clear();
    for (const auto* qc : accepted) {
        auto def = std::find_if(model.Queries.begin(), model.Queries.end(),
                                [&](const QueryDef& d) { return EqualsIgnoreCase(d.Name, qc->Name); });
        QueryShape s = DescribeQuery(model, *qc, *def);
        if (!s.Unsupported.empty()) {
            error = "Query " + qc->Name + ": " + s.Unsupported;
            return false;
        }
        shapes.push_back(s);
    }
    const std::string header = ReadAll(dir + "/gen/out/vtor.h");
    for (auto& s : shapes) {
        if (s.Write) continue;
        std::string why = BindMembers(s, header);
        if (!why.empty()) {
            error = "Query " + s.Def->Name + ": " + why;
            return false;
        }
    }
    std::error_code ec;
    fs::copy_file(std::string(VANTOREL_SOURCE_DIR) + "/tests/query_diff/qd_driver.c", dir + "/qd_driver.c",
                  fs::copy_options::overwrite_existing, ec);
    WriteAll(dir + "/qd_glue.h", Glue(model, shapes, header));
    return true;
}

// The queries whose generated functions (vtor_query_<q>_...) a compiler's
// messages name.
std::vector<const QueryCase*> QueriesNamedIn(const std::string& log, const std::vector<const QueryCase*>& accepted) {
    std::vector<const QueryCase*> named;
    for (const auto* q : accepted) {
        if (log.find("vtor_query_" + CNameHelper::CName(q->Name) + "_") != std::string::npos) named.push_back(q);
    }
    return named;
}

// The compiler's lines about one query, and the line after each.
std::string ErrorsOf(const std::string& log, const std::string& name) {
    const std::string tag = "vtor_query_" + CNameHelper::CName(name) + "_";
    std::istringstream in(log);
    std::string line, out;
    int take = 0;
    while (std::getline(in, line) && out.size() < 1500) {
        if (line.find(tag) != std::string::npos) take = 3;
        if (take > 0) {
            out += "    " + line + "\n";
            --take;
        }
    }
    return out;
}


void Finish(DiffReport& report) {
    for (const auto& o : report.Outcomes) {
        if (o.Outcome == QueryOutcome::Result::Refused) ++report.Refused;
        else {
            ++report.Ran;
            if (o.Outcome == QueryOutcome::Result::Passed) ++report.Passed;
            else ++report.Failed;
        }
    }
}

// The scratch directory of one batch, removed at the end unless kept.
struct ScratchDir {
    std::string Dir;
    bool Keep = false;
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        if (!Keep && !Dir.empty()) fs::remove_all(Dir, ec);
    }
    bool Make(const DiffOptions& options, DiffReport& report) {
        std::string tmpl = (fs::temp_directory_path() / "vantorel-qdiff-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            report.SetupError = "mkdtemp failed";
            return false;
        }
        Dir = tmpl;
        Keep = options.KeepFiles || std::getenv("VTOR_QUERY_KEEP") != nullptr;
        if (Keep) report.Directory = Dir;
        return true;
    }
};

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A batch generated and compiled: the queries the generator took.
struct PreparedBatch {
    std::vector<const QueryCase*> Accepted;
    std::map<std::string, std::string> Plans;
    SchemaModel Model;
    std::vector<QueryShape> Shapes;
};

// Generates and compiles; a query the generator refuses leaves the batch and
// counts as refused, one whose C does not compile counts as failed. False
// when nothing is left to run (the report says why, or is finished).
bool PrepareBatch(const std::string& dir, const std::string& schemaText, const std::vector<QueryCase>& queries,
                  const DiffOptions& options, DiffReport& report, PreparedBatch& batch) {
    for (const auto& q : queries) batch.Accepted.push_back(&q);
    auto& accepted = batch.Accepted;
    // The schema alone, for the runtime objects every batch of it shares.
    const bool haveBase = Generate(dir + "/base", BatchSchema(schemaText, {}), options.Generator).Ok;
    for (int attempt = 0;; ++attempt) {
        std::string error;
        auto t0 = Clock::now();
        const bool generated = GenerateAccepted(dir, schemaText, options, accepted, batch.Plans, report, error);
        report.GenerateSeconds += SecondsSince(t0);
        if (!generated) {
            report.SetupError = error;
            return false;
        }
        if (accepted.empty()) {
            Finish(report);
            return false;
        }
        batch.Model = SchemaModel::Build(BatchSchema(schemaText, accepted));
        if (!DescribeAccepted(batch.Model, accepted, dir, batch.Shapes, error)) {
            report.SetupError = error;
            return false;
        }
        t0 = Clock::now();
        const bool compiled = Compile(dir, options.ExtraCFlags, haveBase && RuntimeSharesBase(dir), error);
        report.CompileSeconds += SecondsSince(t0);
        if (compiled) return true;
        auto broken = QueriesNamedIn(error, accepted);
        if (broken.empty() || attempt == 8) {
            report.SetupError = error.substr(0, 6000);
            return false;
        }
        for (const auto* q : broken) {
            report.Outcomes.push_back({q->Name, q->Sql, QueryOutcome::Result::Failed,
                                       "the generated C does not compile:\n" + ErrorsOf(error, q->Name)});
            accepted.erase(std::find(accepted.begin(), accepted.end(), q));
        }
    }
}

} // namespace

std::string Value::Describe() const {
    switch (K) {
    case Kind::Null: return "NULL";
    case Kind::Int: return std::to_string(I);
    case Kind::UInt: return std::to_string(U);
    case Kind::Real: return FormatReal(D);
    case Kind::Text: return "'" + Hex(Bytes, false) + "'h";
    case Kind::Blob: return "x'" + Hex(Bytes, false) + "'";
    }
    return "?";
}

std::string DiffReport::Failures(size_t max) const {
    std::string s = SetupError.empty() ? "" : SetupError + "\n";
    size_t shown = 0;
    for (const auto& o : Outcomes) {
        if (o.Outcome != QueryOutcome::Result::Failed) continue;
        if (shown++ == max) {
            s += "... and more\n";
            break;
        }
        s += "Query " + o.Name + ": " + o.Sql + "\n  " + o.Detail + "\n";
    }
    return s;
}

DiffReport RunBatch(const std::string& schemaText, const std::vector<TableRows>& rows,
                    const std::vector<QueryCase>& queries, const DiffOptions& options) {
    DiffReport report;
    ScratchDir scratch;
    if (!scratch.Make(options, report)) return report;
    const std::string dir = scratch.Dir;
    PreparedBatch batch;
    if (!PrepareBatch(dir, schemaText, queries, options, report, batch)) return report;
    const SchemaModel& model = batch.Model;
    const std::vector<QueryShape>& shapes = batch.Shapes;
    auto& plans = batch.Plans;
    auto seconds = SecondsSince;

    // The script: the rows, the iterator sizes, every run of every query.
    std::ostringstream script;
    ScriptRows(script, model, rows);
    script << "C\nS\n";
    for (size_t qi = 0; qi < shapes.size(); ++qi) {
        std::vector<ParamSet> runs = shapes[qi].Case->Runs;
        if (runs.empty()) runs.emplace_back();
        for (const auto& ps : runs) {
            script << "Q\t" << qi;
            for (const auto& p : shapes[qi].Params) {
                auto v = ps.find(p.Name);
                script << "\t" << (v == ps.end() ? std::string("N") : ScriptField(v->second));
            }
            script << "\n";
        }
    }
    WriteAll(dir + "/script.txt", script.str());
    const auto runStart = Clock::now();
    const int rc = Shell(ShellQuote(dir + "/driver") + " <" + ShellQuote(dir + "/script.txt") + " >" +
                         ShellQuote(dir + "/output.txt") + " 2>" + ShellQuote(dir + "/stderr.txt"));
    report.RunSeconds = seconds(runStart);
    const std::string output = ReadAll(dir + "/output.txt");
    if (rc != 0) {
        report.SetupError = "the driver failed (" + std::to_string(rc) + "):\n" + output.substr(0, 3000) + "\n" +
                            ReadAll(dir + "/stderr.txt").substr(0, 6000);
        // the queries that ran before it failed are still judged below
    }
    {
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("S ", 0) != 0) continue;
            std::istringstream w(line.substr(2));
            std::string name;
            int64_t size = 0;
            if (w >> name >> size) report.IterSizeof[name] = size;
        }
    }
    report.IterReported = ReportedIterSizes(dir, options.Generator);

    // SQLite on the same rows, and the comparison of every run.
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    std::string loadError = LoadSqlite(db, model, rows);
    if (!loadError.empty()) {
        sqlite3_close(db);
        report.SetupError = loadError;
        return report;
    }
    auto runs = ParseDriverOutput(output);
    for (size_t qi = 0; qi < shapes.size(); ++qi) {
        const QueryShape& s = shapes[qi];
        QueryOutcome outcome{s.Case->Name, s.Case->Sql, QueryOutcome::Result::Passed, {}};
        std::vector<ParamSet> sets = s.Case->Runs;
        if (sets.empty()) sets.emplace_back();
        const auto& got = runs[static_cast<int>(qi)];
        const std::string plan = plans[Upper(s.Case->Name)];
        if (!s.Case->Plan.empty() && plan.find(s.Case->Plan) == std::string::npos) {
            outcome.Outcome = QueryOutcome::Result::Failed;
            outcome.Detail = "planned as '" + plan + "', expected '" + s.Case->Plan + "'";
        }
        for (size_t ri = 0; ri < sets.size() && outcome.Outcome == QueryOutcome::Result::Passed; ++ri) {
            std::string why;
            if (ri >= got.size() || got[ri].End.empty()) {
                why = "the driver did not finish this run";
            } else {
                SqliteResult want = RunSqlite(db, s, sets[ri], false);
                SqliteResult all = s.HasLimit ? RunSqlite(db, s, sets[ri], true) : want;
                if (s.Case->ExpectError && !all.Error.empty()) all.Error.clear(); // SQLite may fail as well
                // An expected error may be SQLite's too: SUM's "integer overflow".
                const bool sameError = s.Case->ExpectError && want.Error.find("integer overflow") != std::string::npos;
                why = !want.Error.empty() && !sameError ? want.Error : Compare(s, got[ri], want, all);
            }
            if (!why.empty()) {
                outcome.Outcome = QueryOutcome::Result::Failed;
                outcome.Detail = "run" + ParamsText(s, sets[ri]) + ": " + why;
            }
        }
        report.Outcomes.push_back(outcome);
    }
    sqlite3_close(db);
    Finish(report);
    return report;
}

// ---------------------------------------------------------------- values

int64_t IntMin(TovelType t) {
    switch (t) {
    case TovelType::Int8: return INT8_MIN;
    case TovelType::Int16: return INT16_MIN;
    case TovelType::Int32: return INT32_MIN;
    case TovelType::Int64: return INT64_MIN;
    default: return 0;
    }
}

uint64_t IntMax(TovelType t) {
    switch (t) {
    case TovelType::Int8: return INT8_MAX;
    case TovelType::UInt8: return UINT8_MAX;
    case TovelType::Int16: return INT16_MAX;
    case TovelType::UInt16: return UINT16_MAX;
    case TovelType::Int32: return INT32_MAX;
    case TovelType::UInt32: return UINT32_MAX;
    case TovelType::Int64: return INT64_MAX;
    case TovelType::UInt64: return UINT64_MAX;
    case TovelType::Bool: return 1;
    default: return 0;
    }
}

namespace {

// The edge values of a column's type, in the order rows take them first.
std::vector<Value> EdgeValues(const ColumnDef& c) {
    std::vector<Value> v;
    const TovelType t = c.Type;
    if (t == TovelType::Bool) return {Value::Int(0), Value::Int(1)};
    if (t == TovelType::UInt64) {
        // SQLite holds values above INT64_MAX as REAL: only those a double
        // holds exactly can be compared exactly (UINT64_MAX is not one).
        for (uint64_t x : {uint64_t{0}, uint64_t{1}, uint64_t{INT64_MAX}, uint64_t{1} << 63,
                           UINT64_MAX - 2047, uint64_t{2}, uint64_t{7}}) {
            v.push_back(Value::UInt(x));
        }
        return v;
    }
    if (TovelTypeExtensions::IsIntegral(t)) {
        const int64_t lo = IntMin(t);
        const int64_t hi = static_cast<int64_t>(IntMax(t));
        for (int64_t x : {lo, hi, lo + 1, hi - 1, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{7}}) v.push_back(Value::Int(x));
        if (lo < 0) {
            for (int64_t x : {int64_t{-1}, int64_t{-2}, int64_t{-7}}) v.push_back(Value::Int(x));
        }
        return v;
    }
    if (t == TovelType::Float) {
        for (float x : {0.0f, 1.0f, -1.0f, 2.5f, -2.5f, 0.1f, 3.0e38f, -3.0e38f, 7.0f, 1e-30f}) v.push_back(Value::Real(x));
        return v;
    }
    if (t == TovelType::Double) {
        for (double x : {0.0, 1.0, -1.0, 2.5, -2.5, 0.1, 1e300, -1e300, 7.0, 9223372036854775808.0, -1e-300}) {
            v.push_back(Value::Real(x));
        }
        return v;
    }
    const size_t n = static_cast<size_t>(std::max(c.ArrayLength, 1));
    auto fit = [&](std::string s) {
        if (s.size() > n) s.resize(n);
        return s;
    };
    if (t == TovelType::Char) {
        const std::string full(n, 'z');
        for (const std::string& s : {std::string(), full, std::string("a"), std::string("ab"), std::string("ab\0c", 4),
                                     std::string("ab\0d", 4), std::string("a%b"), std::string("a_b"), std::string("A"),
                                     std::string("b"), std::string("ba"), std::string("abc"), std::string("%"),
                                     std::string("\xc3\xa9t\xc3\xa9")}) {
            v.push_back(Value::Text(fit(s)));
        }
        return v;
    }
    for (const std::string& s : {std::string(), std::string(n, '\xff'), std::string("\0", 1), std::string("\x01\x02"),
                                 std::string("ab")}) {
        v.push_back(Value::Blob(fit(s)));
    }
    return v;
}

std::string UniqueKey(const Value& v) {
    if (v.K == Value::Kind::Text) return "T" + Hex(v.Bytes, true);
    return v.Describe() + "/" + std::to_string(static_cast<int>(v.K));
}

} // namespace

Value RandomValue(const ColumnDef& c, Rng& rng, bool allowNull) {
    if (allowNull && Nullable(c) && rng() % 7 == 0) return Value::Null();
    const unsigned pick = static_cast<unsigned>(rng() % 10);
    if (pick < 3) {
        // Built only when one is taken: most values are not edges.
        const std::vector<Value> edges = EdgeValues(c);
        return edges[rng() % edges.size()];
    }
    const TovelType t = c.Type;
    if (t == TovelType::Bool) return Value::Int(static_cast<int64_t>(rng() % 2));
    if (TovelTypeExtensions::IsIntegral(t)) {
        const bool isSigned = TovelTypeExtensions::IsSignedInteger(t);
        if (pick < 8) {
            // small values repeat: duplicates and ties
            int64_t x = static_cast<int64_t>(rng() % 21) - (isSigned ? 10 : 0);
            if (!isSigned) x = x % 21;
            return t == TovelType::UInt64 ? Value::UInt(static_cast<uint64_t>(x)) : Value::Int(x);
        }
        if (t == TovelType::UInt64) return Value::UInt(rng() >> 11); // exact in a double
        const uint64_t span = IntMax(t) - static_cast<uint64_t>(IntMin(t));
        const uint64_t r = span == UINT64_MAX ? rng() : rng() % (span + 1);
        return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(IntMin(t)) + r));
    }
    if (IsReal(t)) {
        double x = static_cast<double>(static_cast<int64_t>(rng() % 41) - 20) / 4.0;
        if (pick >= 8) x = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1024.0;
        return Value::Real(t == TovelType::Float ? static_cast<double>(static_cast<float>(x)) : x);
    }
    const size_t n = static_cast<size_t>(std::max(c.ArrayLength, 1));
    const char* alphabet = t == TovelType::Char ? "aabbc%_A" : "\x00\x01\x61\xff";
    const size_t letters = t == TovelType::Char ? 8 : 4;
    std::string s;
    const size_t len = rng() % (std::min<size_t>(n, 6) + 1);
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % letters];
    return t == TovelType::Char ? Value::Text(s) : Value::Blob(s);
}

std::vector<TableRows> RandomRows(const SchemaModel& model, Rng& rng, int rowsPerTable) {
    std::vector<TableRows> all;
    for (const auto& t : model.Tables) {
        TableRows tr{t.Name, {}};
        // The column sets that must stay unique: the key and each unique index.
        std::vector<std::vector<size_t>> uniqueSets;
        for (size_t i = 0; i < t.Columns.size(); ++i) {
            if (t.Columns[i].IsPrimaryKey) uniqueSets.push_back({i});
        }
        for (const auto& ix : t.Indexes) {
            if (!ix.IsUnique) continue;
            std::vector<size_t> cols;
            for (const auto& name : ix.Columns) {
                for (size_t i = 0; i < t.Columns.size(); ++i) {
                    if (EqualsIgnoreCase(t.Columns[i].Name, name)) cols.push_back(i);
                }
            }
            uniqueSets.push_back(cols);
        }
        std::vector<std::set<std::string>> seen(uniqueSets.size());
        // Each column's edge values, built once for all its rows.
        std::vector<std::vector<Value>> edges;
        for (const auto& c : t.Columns) edges.push_back(EdgeValues(c));
        for (int r = 0, tries = 0; r < rowsPerTable && tries < rowsPerTable * 50; ++tries) {
            Row row;
            for (size_t i = 0; i < t.Columns.size(); ++i) {
                // the first rows walk through the edge values of every column
                const bool useEdge = static_cast<size_t>(r) < edges[i].size() && tries == r;
                row.push_back(useEdge ? edges[i][static_cast<size_t>(r)] : RandomValue(t.Columns[i], rng));
            }
            // A primary key of 0 asks the generated insert for an automatic key.
            for (size_t i = 0; i < t.Columns.size(); ++i) {
                auto zero = [](const Value& v) {
                    return (v.K == Value::Kind::Int && v.I == 0) || (v.K == Value::Kind::UInt && v.U == 0);
                };
                while (t.Columns[i].IsPrimaryKey && zero(row[i])) row[i] = RandomValue(t.Columns[i], rng, false);
            }
            std::vector<std::string> keys;
            bool clash = false;
            for (size_t u = 0; u < uniqueSets.size(); ++u) {
                std::string key;
                for (size_t i : uniqueSets[u]) key += UniqueKey(row[i]) + "|";
                clash = clash || seen[u].count(key) > 0;
                keys.push_back(key);
            }
            if (clash) continue;
            for (size_t u = 0; u < uniqueSets.size(); ++u) seen[u].insert(keys[u]);
            tr.Rows.push_back(row);
            ++r;
            tries = r - 1;
        }
        all.push_back(std::move(tr));
    }
    return all;
}

uint64_t SeedFromEnvironment(uint64_t fallback) {
    const char* s = std::getenv("VTOR_QUERY_SEED");
    return s != nullptr && *s != '\0' ? std::strtoull(s, nullptr, 0) : fallback;
}

int CountFromEnvironment(int fallback) {
    const char* s = std::getenv("VTOR_QUERY_COUNT");
    return s != nullptr && *s != '\0' ? std::atoi(s) : fallback;
}

// ---------------------------------------------------------------- write queries

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A DEFAULT of the schema as an SQLite literal.
std::string SqliteDefault(const ColumnDef& c) {
    const std::string& v = *c.DefaultValue;
    if (EqualsIgnoreCase(v, "NULL")) return "NULL";
    if (c.Type == TovelType::Char) {
        std::string out = "'";
        for (char b : v) out += b == '\'' ? std::string("''") : std::string(1, b);
        return out + "'";
    }
    if (EqualsIgnoreCase(v, "TRUE")) return "1";
    if (EqualsIgnoreCase(v, "FALSE")) return "0";
    return v;
}

// What a column admits, as an SQLite CHECK: the type's bounds and RANGE for
// numbers (an integer overflow in SQLite gives a REAL, which fails it), the
// length of text and bytes.
std::string SqliteCheck(const ColumnDef& c) {
    const std::string q = Quoted(c.Name);
    std::string test;
    if (c.Type == TovelType::Bool) {
        test = q + " IN (0, 1)";
    } else if (c.Type == TovelType::UInt64) {
        test = q + " >= 0";
    } else if (TovelTypeExtensions::IsIntegral(c.Type)) {
        int64_t lo = IntMin(c.Type);
        int64_t hi = static_cast<int64_t>(IntMax(c.Type));
        if (c.Min) lo = std::max(lo, static_cast<int64_t>(std::ceil(*c.Min)));
        if (c.Max) hi = std::min(hi, static_cast<int64_t>(std::floor(*c.Max)));
        test = "typeof(" + q + ") = 'integer' AND " + q + " BETWEEN " + std::to_string(lo) + " AND " +
               std::to_string(hi);
    } else if (IsReal(c.Type)) {
        if (c.Min) test = q + " >= " + FormatReal(*c.Min);
        if (c.Max) test += (test.empty() ? "" : " AND ") + q + " <= " + FormatReal(*c.Max);
    } else if (c.Type == TovelType::Char) {
        test = "length(CAST(" + q + " AS BLOB)) <= " + std::to_string(c.ArrayLength);
    } else if (c.Type == TovelType::VarBinary) {
        test = "length(" + q + ") <= " + std::to_string(c.ArrayLength);
    }
    return test.empty() ? "" : " CHECK (" + q + " IS NULL OR (" + test + "))";
}

const char* SqliteAction(OnDeleteAction a) {
    switch (a) {
    case OnDeleteAction::Cascade: return "CASCADE";
    case OnDeleteAction::SetNull: return "SET NULL";
    case OnDeleteAction::Restrict: break;
    }
    return "RESTRICT";
}

// The schema's tables with their constraints. A unique index treats NULL as
// a value here, as the generated indexes do: SQLite's is built on
// (c IS NULL, ifnull(c, 0)) for each nullable column.
std::vector<std::string> ConstrainedSchema(const SchemaModel& model, const std::set<std::string>& autoKeyTables) {
    std::vector<std::string> sql{"PRAGMA foreign_keys = ON", "PRAGMA case_sensitive_like = ON"};
    for (const auto& t : model.Tables) {
        std::string create = "CREATE TABLE " + Quoted(t.Name) + " (";
        for (size_t i = 0; i < t.Columns.size(); ++i) {
            const ColumnDef& c = t.Columns[i];
            create += (i ? ", " : "") + Quoted(c.Name) + " ";
            const bool rowid = c.IsPrimaryKey && TovelTypeExtensions::IsIntegral(c.Type) && c.Type != TovelType::UInt64;
            if (rowid) create += "INTEGER PRIMARY KEY" + std::string(autoKeyTables.count(Upper(t.Name)) ? " AUTOINCREMENT" : "");
            else create += SqliteType(c) + (c.IsPrimaryKey ? " PRIMARY KEY" : "");
            if (c.NotNull || c.IsPrimaryKey) create += " NOT NULL";
            if (c.DefaultValue) create += " DEFAULT " + SqliteDefault(c);
            create += SqliteCheck(c);
            if (c.ForeignKey) {
                create += " REFERENCES " + Quoted(c.ForeignKey->RefTable) + "(" + Quoted(c.ForeignKey->RefColumn) +
                          ") ON DELETE " + SqliteAction(c.ForeignKey->OnDelete);
            }
        }
        sql.push_back(create + ")");
        for (const auto& ix : t.Indexes) {
            if (!ix.IsUnique) continue;
            std::string cols;
            for (const auto& name : ix.Columns) {
                const ColumnDef* c = FindColumn(t, name);
                const std::string q = Quoted(name);
                cols += (cols.empty() ? "" : ", ") +
                        (c != nullptr && Nullable(*c) ? "(" + q + " IS NULL), ifnull(" + q + ", 0)" : q);
            }
            sql.push_back("CREATE UNIQUE INDEX " + Quoted("qd_" + ix.Name) + " ON " + Quoted(t.Name) + " (" + cols + ")");
        }
    }
    return sql;
}

// The tables whose rows an INSERT of the batch leaves to the automatic key.
std::set<std::string> AutoKeyTables(const SchemaModel& model, const std::vector<QueryCase>& queries) {
    std::set<std::string> tables;
    for (const auto& q : queries) {
        try {
            ParsedQuery parsed = QueryParser::Parse(q.Name, q.Sql);
            const auto* ins = std::get_if<std::shared_ptr<const ParsedInsertQuery>>(&parsed);
            if (ins == nullptr) continue;
            const TableDef* t = FindTable(model, (*ins)->Table);
            const ColumnDef* key = t != nullptr ? t->PrimaryKey() : nullptr;
            const bool listed = key != nullptr && std::any_of((*ins)->Columns.begin(), (*ins)->Columns.end(),
                                                               [&](const std::string& c) { return EqualsIgnoreCase(c, key->Name); });
            if (key != nullptr && !listed) tables.insert(Upper(t->Name));
        } catch (const std::exception&) {
            // the generator refuses it, and says why
        }
    }
    return tables;
}

// Loads the rows one by one; the rows SQLite takes, in the same order.
std::vector<TableRows> LoadConstrained(sqlite3* db, const SchemaModel& model, const std::vector<TableRows>& rows,
                                       std::string& error) {
    std::vector<TableRows> kept;
    for (const auto& tr : rows) {
        const TableDef* t = FindTable(model, tr.Table);
        if (t == nullptr) {
            error = "rows for an unknown table " + tr.Table;
            return kept;
        }
        std::string sql = "INSERT INTO " + Quoted(t->Name) + " VALUES (";
        for (size_t i = 0; i < t->Columns.size(); ++i) sql += i ? ", ?" : "?";
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, (sql + ")").c_str(), -1, &st, nullptr);
        TableRows mine{tr.Table, {}};
        for (const auto& r : tr.Rows) {
            for (size_t i = 0; i < r.size(); ++i) {
                const ColumnDef& c = t->Columns[i];
                Bind(st, static_cast<int>(i) + 1, r[i], c.Type == TovelType::Char ? c.ArrayLength : 0);
            }
            if (sqlite3_step(st) == SQLITE_DONE) mine.Rows.push_back(r);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        kept.push_back(std::move(mine));
    }
    return kept;
}

// A write query in SQLite's words: UPSERT as INSERT ... ON CONFLICT of the
// primary key replacing every other column (unlisted ones take their
// defaults, as in the generated upsert).
std::string WriteSqlite(const QueryShape& s) {
    std::string sql = ToSqlite(s.Case->Sql);
    size_t at = 0;
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    if (!EqualsIgnoreCase(sql.substr(at, 6), "UPSERT")) return sql;
    sql = "INSERT INTO" + sql.substr(at + 6);
    std::string set;
    for (const auto& c : s.Table->Columns) {
        if (!c.IsPrimaryKey) set += (set.empty() ? "" : ", ") + Quoted(c.Name) + " = excluded." + Quoted(c.Name);
    }
    return sql + " ON CONFLICT(" + Quoted(s.Table->PrimaryKey()->Name) + ") DO UPDATE SET " + set;
}

// "ok", "refused" (a constraint failed) or SQLite's error.
std::string RunSqliteWrite(sqlite3* db, const QueryShape& s, const ParamSet& params) {
    const std::string sql = WriteSqlite(s);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return "SQLite refused " + sql + ": " + sqlite3_errmsg(db);
    }
    for (const auto& p : s.Params) {
        const int at = sqlite3_bind_parameter_index(st, (":" + p.Name).c_str());
        auto v = params.find(p.Name);
        if (at == 0) continue;
        if (v == params.end()) {
            sqlite3_finalize(st);
            return "no value for parameter @" + p.Name;
        }
        Bind(st, at, v->second, p.Type == TovelType::Char || p.Type == TovelType::VarBinary ? p.ArrayLength : 0);
    }
    const int rc = sqlite3_step(st);
    const std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return "ok";
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return "refused";
    return "SQLite: " + message;
}

// The dump query of each table: every row, compared as a multiset.
std::vector<QueryCase> WithDumps(const SchemaModel& model, const std::vector<QueryCase>& queries) {
    std::vector<QueryCase> all;
    for (size_t i = 0; i < model.Tables.size(); ++i) {
        all.push_back({"QdDump" + std::to_string(i), "SELECT * FROM " + model.Tables[i].Name, {}, {}, false});
    }
    all.insert(all.end(), queries.begin(), queries.end());
    return all;
}

std::string WriteScript(const SchemaModel& model, const std::vector<TableRows>& rows,
                        const std::vector<QueryShape>& shapes, const std::vector<size_t>& stepShapes,
                        const std::vector<WriteStep>& steps, const std::vector<size_t>& dumps) {
    std::ostringstream script;
    ScriptRows(script, model, rows);
    script << "C\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        if (stepShapes[i] == shapes.size()) continue;
        script << "W\t" << stepShapes[i];
        for (const auto& p : shapes[stepShapes[i]].Params) {
            auto v = steps[i].Params.find(p.Name);
            script << "\t" << (v == steps[i].Params.end() ? std::string("N") : ScriptField(v->second));
        }
        script << "\n";
        for (size_t d : dumps) script << "Q\t" << d << "\n";
    }
    return script.str();
}

// The runtime refuses a delete whose ON DELETE CASCADE chain would go more
// than this many levels below the row the statement deletes (the default of
// VTOR_CASCADE_MAX_DEPTH, which the driver does not override); SQLite has no
// such bound, so the harness allows that refusal where the chain is deeper.
constexpr int kCascadeMaxDepth = 8;

// Temporary triggers that log every row SQLite deletes, cascades included:
// its table and key, and for each CASCADE foreign key the parent it names.
// Empty when no table cascades (nothing to log).
std::vector<std::string> CascadeLogSql(const SchemaModel& model) {
    bool cascades = false;
    for (const auto& t : model.Tables) {
        for (const auto& c : t.Columns) cascades = cascades || (c.ForeignKey && c.ForeignKey->OnDelete == OnDeleteAction::Cascade);
    }
    if (!cascades) return {};
    std::vector<std::string> sql = {"CREATE TEMP TABLE qd_deleted (tbl TEXT, k, up_tbl TEXT, up_k)"};
    for (size_t i = 0; i < model.Tables.size(); ++i) {
        const TableDef& t = model.Tables[i];
        if (t.PrimaryKey() == nullptr) continue;
        const std::string key = "OLD." + Quoted(t.PrimaryKey()->Name);
        std::string body = "INSERT INTO qd_deleted VALUES ('" + t.Name + "', " + key + ", NULL, NULL);";
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey || c.ForeignKey->OnDelete != OnDeleteAction::Cascade) continue;
            body += " INSERT INTO qd_deleted VALUES ('" + t.Name + "', " + key + ", '" + c.ForeignKey->RefTable +
                    "', OLD." + Quoted(c.Name) + ");";
        }
        sql.push_back("CREATE TEMP TRIGGER qd_log_" + std::to_string(i) + " BEFORE DELETE ON main." + Quoted(t.Name) +
                      " BEGIN " + body + " END");
    }
    return sql;
}

// The longest chain of cascades among the rows the last statement deleted
// (logged since qd_deleted was emptied): a row whose parent was deleted too
// lies one level below it. An upper bound of the depth the runtime reaches,
// whichever of the rows it deleted first.
int DeepestCascade(sqlite3* db) {
    using Row = std::pair<std::string, std::string>;
    std::set<Row> deleted;
    std::multimap<Row, Row> parents;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT tbl, CAST(k AS TEXT), up_tbl, CAST(up_k AS TEXT) FROM qd_deleted", -1, &st,
                           nullptr) != SQLITE_OK) {
        return 0;
    }
    auto text = [&](int col) {
        const unsigned char* v = sqlite3_column_text(st, col);
        return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        const Row row{text(0), text(1)};
        deleted.insert(row);
        if (sqlite3_column_type(st, 2) != SQLITE_NULL && sqlite3_column_type(st, 3) != SQLITE_NULL) {
            parents.emplace(row, Row{text(2), text(3)});
        }
    }
    sqlite3_finalize(st);
    std::map<Row, int> depth;
    std::function<int(const Row&)> depthOf = [&](const Row& r) {
        auto known = depth.find(r);
        if (known != depth.end()) return known->second;
        depth[r] = 0; // a cycle ends here
        int d = 0;
        for (auto [p, end] = parents.equal_range(r); p != end; ++p) {
            if (deleted.count(p->second)) d = std::max(d, depthOf(p->second) + 1);
        }
        return depth[r] = d;
    };
    int deepest = 0;
    for (const auto& r : deleted) deepest = std::max(deepest, depthOf(r));
    return deepest;
}

void ExecOrThrow(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("SQLite: " + why + " in " + sql);
    }
}

// Runs one write step on SQLite (see RunSqliteWrite). With logged deletes,
// a statement the generated side refused where SQLite deleted a cascade
// deeper than the runtime's bound is undone on SQLite and counts as refused
// by both.
std::string RunSqliteStep(sqlite3* db, const QueryShape& s, const ParamSet& params, bool logDeletes,
                          const std::string& outcome, DiffReport& report) {
    if (!logDeletes) return RunSqliteWrite(db, s, params);
    ExecOrThrow(db, "DELETE FROM qd_deleted");
    ExecOrThrow(db, "SAVEPOINT qd_step");
    std::string theirs = RunSqliteWrite(db, s, params);
    if (theirs == "ok" && outcome == "refused" && DeepestCascade(db) > kCascadeMaxDepth) {
        ExecOrThrow(db, "ROLLBACK TO qd_step");
        ++report.StatementsPastCascadeDepth;
        theirs = "refused";
    }
    ExecOrThrow(db, "RELEASE qd_step");
    return theirs;
}

} // namespace

DiffReport RunWriteBatch(const std::string& schemaText, const std::vector<TableRows>& rows,
                         const std::vector<QueryCase>& queries, const std::vector<WriteStep>& steps,
                         const DiffOptions& options) {
    DiffReport report;
    const SchemaModel tables = SchemaModel::Build(schemaText);
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    struct CloseDb {
        sqlite3* Db;
        ~CloseDb() { sqlite3_close(Db); }
    } closeDb{db};
    const std::vector<std::string> cascadeLog = CascadeLogSql(tables);
    std::vector<std::string> setup = ConstrainedSchema(tables, AutoKeyTables(tables, queries));
    setup.insert(setup.end(), cascadeLog.begin(), cascadeLog.end());
    for (const auto& sql : setup) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            report.SetupError = "SQLite: " + std::string(err ? err : "?") + " in " + sql;
            sqlite3_free(err);
            return report;
        }
    }
    const std::vector<TableRows> kept = LoadConstrained(db, tables, rows, report.SetupError);
    if (!report.SetupError.empty()) return report;

    ScratchDir scratch;
    if (!scratch.Make(options, report)) return report;
    const std::vector<QueryCase> all = WithDumps(tables, queries);
    PreparedBatch batch;
    if (!PrepareBatch(scratch.Dir, schemaText, all, options, report, batch)) return report;
    const std::vector<QueryShape>& shapes = batch.Shapes;
    std::vector<size_t> dumps;
    for (size_t t = 0; t < tables.Tables.size(); ++t) {
        const std::string name = "QdDump" + std::to_string(t);
        auto at = std::find_if(shapes.begin(), shapes.end(), [&](const QueryShape& s) { return s.Case->Name == name; });
        if (at == shapes.end()) {
            report.SetupError = "the generator refused " + name;
            return report;
        }
        dumps.push_back(static_cast<size_t>(at - shapes.begin()));
    }
    // Each step's query among the accepted ones (shapes.size(): refused).
    std::vector<size_t> stepShapes;
    for (const auto& step : steps) {
        size_t at = 0;
        while (at < shapes.size() && !EqualsIgnoreCase(shapes[at].Case->Name, step.Query)) ++at;
        stepShapes.push_back(at);
    }
    WriteAll(scratch.Dir + "/script.txt", WriteScript(batch.Model, kept, shapes, stepShapes, steps, dumps));
    const auto runStart = Clock::now();
    const int rc = Shell(ShellQuote(scratch.Dir + "/driver") + " <" + ShellQuote(scratch.Dir + "/script.txt") + " >" +
                         ShellQuote(scratch.Dir + "/output.txt") + " 2>" + ShellQuote(scratch.Dir + "/stderr.txt"));
    report.RunSeconds = SecondsSince(runStart);
    const std::string output = ReadAll(scratch.Dir + "/output.txt");
    if (rc != 0) {
        report.SetupError = "the driver failed (" + std::to_string(rc) + "):\n" + output.substr(0, 3000) + "\n" +
                            ReadAll(scratch.Dir + "/stderr.txt").substr(0, 6000);
    }

    // The steps in order on SQLite, each compared at once; the first
    // difference ends the comparison (the two databases differ from there on).
    auto runs = ParseDriverOutput(output);
    std::map<size_t, size_t> taken; // runs of each query judged so far
    std::map<size_t, std::string> failures;
    for (size_t i = 0; i < steps.size() && failures.empty(); ++i) {
        const size_t qi = stepShapes[i];
        if (qi == shapes.size()) continue;
        const QueryShape& s = shapes[qi];
        const auto& mine = runs[static_cast<int>(qi)];
        const std::string where = "step " + std::to_string(i) + ParamsText(s, steps[i].Params) + ": ";
        const size_t k = taken[qi]++;
        if (k >= mine.size() || mine[k].End.empty()) {
            failures[qi] = where + "the driver did not finish this statement";
            break;
        }
        const std::string& end = mine[k].End;
        const std::string outcome = end.substr(end.rfind(' ') + 1);
        std::string theirs = RunSqliteStep(db, s, steps[i].Params, !cascadeLog.empty(), outcome, report);
        ++report.Statements;
        report.StepOutcomes.push_back(outcome);
        if (theirs != "ok" && theirs != "refused") {
            failures[qi] = where + theirs;
        } else if (outcome != theirs) {
            failures[qi] = where + "the generated side ended with " + end.substr(2) + ", SQLite: " + theirs;
        } else if (theirs == "refused") {
            ++report.StatementsRefused;
        }
        for (size_t t = 0; t < dumps.size() && failures.empty(); ++t) {
            const QueryShape& d = shapes[dumps[t]];
            const size_t n = taken[dumps[t]]++;
            const auto& got = runs[static_cast<int>(dumps[t])];
            if (n >= got.size()) {
                failures[qi] = where + "the driver did not read table " + d.Table->Name;
                break;
            }
            const SqliteResult want = RunSqlite(db, d, {}, false);
            const std::string why = want.Error.empty() ? Compare(d, got[n], want, want) : want.Error;
            if (!why.empty()) failures[qi] = where + "(" + theirs + ") then table " + d.Table->Name + ": " + why;
        }
    }
    for (size_t qi = 0; qi < shapes.size(); ++qi) {
        const QueryShape& s = shapes[qi];
        if (!s.Write) continue;
        const std::string plan = batch.Plans[Upper(s.Case->Name)];
        if (!s.Case->Plan.empty() && plan.find(s.Case->Plan) == std::string::npos && !failures.count(qi)) {
            failures[qi] = "planned as '" + plan + "', expected '" + s.Case->Plan + "'";
        }
        auto f = failures.find(qi);
        report.Outcomes.push_back({s.Case->Name, s.Case->Sql,
                                   f == failures.end() ? QueryOutcome::Result::Passed : QueryOutcome::Result::Failed,
                                   f == failures.end() ? std::string() : f->second});
    }
    Finish(report);
    return report;
}

} // namespace vantorel::querydiff
