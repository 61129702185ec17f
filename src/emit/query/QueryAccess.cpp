// Table access open and next: every access path the planner chooses (full
// scan either way, primary-key lookup, unique-index lookup, ordered, prefix
// and range index scans), and the raw index-tree step of the index scans.
#include "core/emit/CNameHelper.hpp"
#include "core/query/QueryPlannerDetail.hpp"
#include "core/query/QueryText.hpp"
#include <algorithm>
#include "emit/query/QueryEmitter.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

using Vars = QueryEmitter::AccessVars;

std::string TName(const TableAccess& a) { return CNameHelper::CName(a.Table->Name); }

std::string PkType(const TableAccess& a) { return TovelTypeExtensions::ToCTypeName(a.Table->PrimaryKey()->Type); }

bool IsIndexMode(const TableAccess& a, IndexAccessMode m) {
    return a.Strategy == ScanStrategy::Index && a.Index && a.Mode == m;
}

bool IsIndexScan(const TableAccess& a) {
    return IsIndexMode(a, IndexAccessMode::PrefixScan) || IsIndexMode(a, IndexAccessMode::RangeScan) ||
           IsIndexMode(a, IndexAccessMode::OrderedScan);
}

// The statement that ends the access: return, or set the done flag (and leave
// the step's own loop when inLoop).
std::string EndStatement(const Vars& v, bool inLoop) {
    if (v.Done.empty()) return "return VTOR_DONE;";
    return v.Done + " = true;" + std::string(inLoop ? " break;" : "");
}

void EmitOpenCheck(CodeWriter& w) {
    auto s = w.If("_open_st != VTOR_OK");
    w.Line("return _open_st;");
}

std::string RootRef(const TableAccess& a, const Vars& v) {
    return "&" + v.Txn + "->sb->index_roots[" + QueryEmitter::BuildIndexRootMacro(*a.Table, *a.Index) + "]";
}

std::string ReplicaCount(const TableAccess& a, const Vars& v) {
    return "vtor_sb_index_replica_count_(" + v.Txn + "->sb->schema_version, " +
           QueryEmitter::BuildIndexRootMacro(*a.Table, *a.Index) + ")";
}

std::string TreeArgs(const TableAccess& a, const Vars& v) {
    return RootRef(a, v) + ", " + ReplicaCount(a, v) + ",";
}

std::string TreeIds(const TableAccess& a) {
    const std::string root = QueryEmitter::BuildIndexRootMacro(*a.Table, *a.Index);
    return QueryEmitter::BuildIndexRootOffsetExpr(root) + ", " + QueryEmitter::BuildIndexOwnerMacro(*a.Table, *a.Index);
}

// Bytes of an entry's key and of its value (a unique index's entry holds
// the primary key as its value).
std::pair<int, int> EntryShape(const TableAccess& a) {
    const int k = QueryEmitter::GetSerializedKeySize(IndexEmitter::ResolveKeyColumns(*a.Table, *a.Index));
    const int p = TovelTypeExtensions::ByteSize(a.Table->PrimaryKey()->Type);
    return a.Index->IsUnique ? std::make_pair(k, p) : std::make_pair(k + p, 0);
}

// With a count (see EmitIndexCountOpen): the entries in the bounds counted in
// the leaves into _n, and `counted` run; where the leaves cannot count them,
// the scan opens as without.
void EmitCountAttempt(CodeWriter& w, const TableAccess& a, const Vars& v, const std::string& bounds,
                      const std::string& counted) {
    const auto [k, p] = EntryShape(a);
    w.Line("uint64_t _n = 0U;");
    w.Line("if (vtor_index_count_(" + v.Txn + ", " + TreeArgs(a, v) + " " + QueryEmitter::BuildIndexOwnerMacro(*a.Table, *a.Index) + ",");
    w.Line("    " + bounds + ", (uint8_t)" + std::to_string(k) + "U, (uint8_t)" + std::to_string(p) + "U, &_n))");
    w.OpenBlock();
    for (size_t at = 0; at <= counted.size();) {
        const size_t end = std::min(counted.find('\n', at), counted.size());
        w.Line(counted.substr(at, end - at));
        at = end + 1;
    }
    w.CloseBlock();
}

void EmitPrefixOpen(CodeWriter& w, const TableAccess& a, const Vars& v, const ExprContext& ctx,
                    const std::string& counted = "") {
    w.OpenBlock();
    w.Line("bool _fits = true;");
    const std::string len =
        QueryEmitter::EmitCompositeKeyBuild(w, *a.Table, a.Bindings, ctx, "_prefix_key", "_fits");
    w.Line(v.NoRows + " = !_fits;");
    {
        auto s = w.If("_fits");
        // A prefix is the range of keys that start with it at both ends.
        if (!counted.empty())
            EmitCountAttempt(w, a, v,
                             "_prefix_key, (uint8_t)" + len + ", true, true, _prefix_key, (uint8_t)" + len +
                                 ", true, true",
                             counted);
        const std::string open = v.Reopen ? "vtor_prefix_scan_reopen_(" : "vtor_prefix_scan_open(";
        w.Line("vtor_status_t _open_st = " + open + v.Txn + ", " + TreeArgs(a, v));
        w.Line("    " + TreeIds(a) + ", _prefix_key, (uint8_t)" + len + ", &" + v.Scan + ");");
        EmitOpenCheck(w);
    }
    w.CloseBlock();
}

// One bound of a range scan: the equality prefix and the bound's value as one key.
struct BoundArgs {
    std::string Key = "NULL", Len = "(uint8_t)0U", Inclusive = "false", Has = "false";
};

BoundArgs EmitRangeBound(CodeWriter& w, const TableAccess& a, const std::optional<AccessRangeBound>& bound,
                         const ExprContext& ctx, const std::string& array) {
    BoundArgs r;
    if (!bound) return r;
    std::vector<AccessBinding> bindings = a.Bindings;
    bindings.push_back(AccessBinding{bound->Column, bound->Value, false});
    const std::string len = QueryEmitter::EmitCompositeKeyBuild(w, *a.Table, bindings, ctx, array, "_fits");
    r.Key = array;
    r.Len = "(uint8_t)" + len;
    r.Inclusive = bound->Inclusive ? "true" : "false";
    r.Has = "true";
    return r;
}

void EmitRangeOpen(CodeWriter& w, const TableAccess& a, const Vars& v, const ExprContext& ctx,
                   const std::string& counted = "") {
    w.OpenBlock();
    w.Line("bool _fits = true;");
    const BoundArgs lo = EmitRangeBound(w, a, a.LowerBound, ctx, "_range_lower_key");
    const BoundArgs hi = EmitRangeBound(w, a, a.UpperBound, ctx, "_range_upper_key");
    w.Line(v.NoRows + " = !_fits;");
    {
        auto s = w.If("_fits");
        if (!counted.empty())
            EmitCountAttempt(w, a, v,
                             lo.Key + ", " + lo.Len + ", " + lo.Inclusive + ", " + lo.Has + ", " + hi.Key + ", " +
                                 hi.Len + ", " + hi.Inclusive + ", " + hi.Has,
                             counted);
        w.Line("vtor_status_t _open_st = vtor_range_scan_open(" + v.Txn + ", " + TreeArgs(a, v));
        w.Line("    " + TreeIds(a) + ", " + lo.Key + ", " + lo.Len + ", " + lo.Inclusive + ", " + lo.Has + ",");
        w.Line("    " + hi.Key + ", " + hi.Len + ", " + hi.Inclusive + ", " + hi.Has + ", &" + v.Scan + ");");
        EmitOpenCheck(w);
    }
    w.CloseBlock();
}

void EmitScanOpen(CodeWriter& w, const std::string& call) {
    w.OpenBlock();
    w.Line("vtor_status_t _open_st = " + call + ";");
    EmitOpenCheck(w);
    w.CloseBlock();
}

// The key arguments of a lookup, declared and checked before it; a value that
// fits no key clears _fits.
std::string EmitLookupArgs(CodeWriter& w, const TableAccess& a, const ExprContext& ctx) {
    std::string args;
    for (size_t i = 0; i < a.Bindings.size(); ++i) {
        const ColumnDef& c = QueryEmitter::BindingColumn(*a.Table, a.Bindings[i].Column, ctx);
        const ExprValue value = QueryExpressions::EmitValue(*a.Bindings[i].Value, ctx);
        std::string arg = QueryEmitter::EmitKeyValue(w, c, value, "_lookup_" + std::to_string(i), "_fits", ctx);
        args += (args.empty() ? "" : ", ") + arg + (c.NotNull ? "" : ", false");
    }
    return args;
}

// Reads the row of primary key `key` into the row variable: found sets
// _found, a missing row leaves it clear, any other failure returns. With a
// cursor the read keeps where the row lies, for the write that follows.
void EmitRowRead(CodeWriter& w, const TableAccess& a, const Vars& v, const std::string& key) {
    if (v.Cursor.empty())
        w.Line("vtor_status_t st = vtor_" + TName(a) + "_get(" + v.Txn + ", " + key + ", &" + v.Row + ");");
    else
        w.Line("vtor_status_t st = vtor_" + TName(a) + "_get_for_write_(" + v.Txn + ", " + key + ", &" + v.Row +
               ", &" + v.Cursor + ");");
    {
        auto s = w.If("st == VTOR_OK");
        w.Line("_found = true;");
    }
    auto s = w.ElseIf("st != VTOR_ERR_NOT_FOUND");
    w.Line("return st;");
}

// A lookup yields at most one row per open: the flag armed by open is
// consumed by the first next.
void EmitLookupNext(CodeWriter& w, const TableAccess& a, const Vars& v, const ExprContext& ctx) {
    const bool unique = a.Strategy == ScanStrategy::Index;
    w.OpenBlock();
    w.Line("bool _found = false;");
    {
        auto pending = w.If(v.Pending);
        w.Line(v.Pending + " = false;");
        w.Line("bool _fits = true;");
        const std::string args = EmitLookupArgs(w, a, ctx);
        auto fits = w.If("_fits");
        if (!unique) {
            EmitRowRead(w, a, v, args);
        } else {
            w.Line(PkType(a) + " _pk;");
            w.Line("vtor_status_t _lst = " + IndexEmitter::IndexFileName(*a.Table, *a.Index) + "_lookup(" + v.Txn +
                   ", " + args + ", &_pk);");
            {
                auto s = w.If("_lst == VTOR_OK");
                EmitRowRead(w, a, v, "_pk");
            }
            auto s = w.ElseIf("_lst != VTOR_ERR_NOT_FOUND");
            w.Line("return _lst;");
        }
    }
    {
        auto s = w.If("!_found");
        w.Line(EndStatement(v, false));
    }
    if (!v.Done.empty()) {
        auto s = w.Else();
        w.Line(v.Done + " = false;");
    }
    w.CloseBlock();
}

void EmitFullScanNext(CodeWriter& w, const TableAccess& a, const Vars& v) {
    const bool inlined = TableEmitter::HasScanStep(*a.Table);
    const std::string step = !inlined ? "_scan_next(" : v.View.empty() ? "_scan_step_(" : "_scan_view_step_(";
    const std::string run = inlined ? v.Run + ", " : "";
    const std::string view = inlined && !v.View.empty() ? "&" + v.View + ", " : "";
    w.Line("vtor_status_t " + v.Status + " = vtor_" + TName(a) + step + v.Txn + ", &" + v.Scan + ", " + run + view +
           "&" + v.Row + ");");
    {
        auto s = w.If(v.Status + " == VTOR_DONE");
        w.Line(EndStatement(v, false));
    }
    auto s = w.ElseIf(v.Status + " != VTOR_OK");
    w.Line("return " + v.Status + ";");
}

std::string TreeNext(const TableAccess& a) {
    if (a.Mode == IndexAccessMode::PrefixScan) return "vtor_prefix_scan_next";
    if (a.Mode == IndexAccessMode::RangeScan) return "vtor_range_scan_next";
    return "vtor_raw_scan_next";
}

// An index-only access takes its row from the entry: the key columns and the
// primary key are decoded into a cleared row (the query reads no other
// column), and no row is fetched.
void EmitRowFromEntry(CodeWriter& w, const TableAccess& a, const Vars& v, const std::string& pk) {
    const TableDef& table = *a.Table;
    w.Line("(void)memset(&" + v.Row + ", 0, sizeof(" + v.Row + "));");
    int o = 0;
    for (const ColumnDef* c : IndexEmitter::ResolveKeyColumns(table, *a.Index)) {
        const std::string member = v.Row + "." + CNameHelper::CName(c->Name);
        const std::string target = (c->ArrayLength == 0 ? "&" : "") + member;
        if (c->NotNull) {
            w.Line(IndexEmitter::GetStatement(*c, target, "_raw_key + " + std::to_string(o)));
        } else {
            // Flag byte 0 is NULL; the value bytes after it are then zero.
            {
                auto s = w.If("_raw_key[" + std::to_string(o) + "] == 0U");
                w.Line("vtor_" + TName(a) + "_set_null_" + CNameHelper::CName(c->Name) + "(&" + v.Row + ");");
            }
            auto s = w.Else();
            w.Line(IndexEmitter::GetStatement(*c, target, "_raw_key + " + std::to_string(o + 1)));
        }
        o += IndexEmitter::GetSerializedByteCount(*c);
    }
    w.Line(v.Row + "." + CNameHelper::CName(table.PrimaryKey()->Name) + " = " + pk + ";");
}

// Index entries whose row is gone are skipped; the loop ends with a row, at
// the end of the scan, or with a return.
void EmitIndexScanNext(CodeWriter& w, const TableAccess& a, const Vars& v) {
    std::optional<CodeWriter::BlockScope> rows;
    if (QueryEmitter::AccessNeedsNoRowsFlag(a)) {
        {
            auto s = w.If(v.NoRows);
            w.Line(EndStatement(v, false));
        }
        rows.emplace(w.Else());
    }
    w.Line(PkType(a) + " _pk;");
    auto loop = w.For(";;");
    QueryEmitter::EmitIndexEntryStep(w, a, v, TreeNext(a), "_pk");
    if (a.IndexOnly) {
        EmitRowFromEntry(w, a, v, "_pk");
    } else {
        // Entries in key order mostly name rows of a few leaves: the scan
        // keeps the leaf of the last row read, for the next get to try.
        w.Line("vtor_status_t st = vtor_" + TName(a) + "_get_near_(" + v.Txn + ", _pk, &" + v.Row + ", &" + v.Scan +
               "._raw._row_hint);");
        {
            auto s = w.If("st == VTOR_ERR_NOT_FOUND");
            w.Line("continue;");
        }
        auto s = w.If("st != VTOR_OK");
        w.Line("return st;");
    }
    if (!v.Done.empty()) w.Line(v.Done + " = false;");
    w.Line("break;");
}

// ---- counts in the leaves ----
// An index count equals the rows the access's WHERE keeps only where every
// entry the scan returns passes that WHERE: each condition is one of the
// access's own bindings or bounds, on an integer column (its key bytes order
// and equal as its values do), with a parameter or integer literal as its
// value. A NULL key sorts below every value (its flag byte is 0): an
// equality's key never holds one, and a range holds none where it has a
// lower bound.

bool IsIntegerColumn(const ColumnDef& c, bool nullable) {
    switch (c.Type) {
    case TovelType::UInt8:
    case TovelType::Int8:
    case TovelType::UInt16:
    case TovelType::Int16:
    case TovelType::UInt32:
    case TovelType::Int32:
    case TovelType::UInt64:
    case TovelType::Int64: return c.ArrayLength == 0 && (nullable || c.NotNull || c.IsPrimaryKey);
    default: return false;
    }
}

bool IsIntegerValue(const QueryExprPtr& e) {
    if (auto p = e->As<QueryParamExpr>()) {
        return p->ArrayLength == 0 && p->Type != TovelType::Float && p->Type != TovelType::Double &&
               p->Type != TovelType::Bool && p->Type != TovelType::Char && p->Type != TovelType::VarBinary;
    }
    auto l = e->As<LiteralExpr>();
    if (!l) return false;
    const std::string& t = l->Text;
    size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    return i < t.size() && t.size() - i <= 18 && t.find_first_not_of("0123456789", i) == std::string::npos;
}

void CollectConjuncts(const QueryExprPtr& e, std::vector<const BinaryExpr*>& out, bool& other) {
    auto b = e ? e->As<BinaryExpr>() : nullptr;
    if (!b) {
        other = true;
        return;
    }
    if (querytext::EqualsIgnoreCase(b->Op, "AND")) {
        CollectConjuncts(b->Left, out, other);
        CollectConjuncts(b->Right, out, other);
        return;
    }
    out.push_back(b);
}

bool NamesColumn(const QueryExprPtr& e, const std::string& column) {
    auto r = e ? e->As<ColumnRefExpr>() : nullptr;
    return r && querytext::EqualsIgnoreCase(r->Column, column);
}

// Whether condition b is `column op value` (either way round) for the given
// value node, with op one of ops as written with the column on the left.
bool IsCondition(const BinaryExpr& b, const std::string& column, const QueryExprPtr& value,
                 const std::vector<std::string>& ops, const std::vector<std::string>& mirrored) {
    if (NamesColumn(b.Left, column) && b.Right.get() == value.get())
        return std::find(ops.begin(), ops.end(), b.Op) != ops.end();
    if (NamesColumn(b.Right, column) && b.Left.get() == value.get())
        return std::find(mirrored.begin(), mirrored.end(), b.Op) != mirrored.end();
    return false;
}

} // namespace

std::optional<std::string> QueryEmitter::GetAccessIteratorType(const TableAccess& access) {
    if (AccessNeedsLookupPending(access)) return std::nullopt;
    if (IsIndexMode(access, IndexAccessMode::OrderedScan))
        return IndexEmitter::IndexFileName(*access.Table, *access.Index) + "_iter_t";
    if (IsIndexMode(access, IndexAccessMode::PrefixScan)) return std::string("vtor_prefix_iter_t");
    if (IsIndexMode(access, IndexAccessMode::RangeScan)) return std::string("vtor_range_iter_t");
    return "vtor_" + TName(access) + "_iter_t";
}

bool QueryEmitter::AccessNeedsLookupPending(const TableAccess& access) {
    return access.Strategy == ScanStrategy::PrimaryKeyLookup || IsIndexMode(access, IndexAccessMode::UniqueLookup);
}

bool QueryEmitter::AccessReadsLeafRuns(const TableAccess& access) {
    return !AccessNeedsLookupPending(access) && !IsIndexScan(access) && TableEmitter::HasScanStep(*access.Table);
}

std::vector<const ColumnDef*> QueryEmitter::BuildViewFilterColumns(const TableAccess& access, const QueryExprPtr& filter) {
    std::vector<const ColumnDef*> read;
    if (!filter || !AccessReadsLeafRuns(access) ||
        !planner_detail::CollectColumns(filter, *access.Table, read))
        return {};
    std::vector<const ColumnDef*> columns;
    for (const auto& c : access.Table->Columns) {
        if (std::find(read.begin(), read.end(), &c) != read.end()) columns.push_back(&c);
    }
    // A filter over every column gains nothing from reading them first.
    if (columns.size() == access.Table->Columns.size()) return {};
    return columns;
}

namespace {

// The columns a filter reads (and the NULL flags where one is nullable), from
// the view into a row of their own that only they fill.
void EmitViewFilterColumns(CodeWriter& w, const TableAccess& a, const Vars& v, const std::string& filterRow,
                           const std::vector<const ColumnDef*>& columns) {
    const std::string rowType = "vtor_" + TName(a) + "_row_t";
    w.Line(rowType + " " + filterRow + ";");
    auto field = [&](const std::string& member) {
        w.Line("vtor_row_view_field_(&" + v.View + ", &" + filterRow + "." + member + ", offsetof(" + rowType + ", " +
               member + "), sizeof(" + filterRow + "." + member + "), &" + v.Row + ", sizeof(" + v.Row + "));");
    };
    bool nullable = false;
    for (const ColumnDef* c : columns) {
        field(CNameHelper::CName(c->Name));
        nullable = nullable || (!c->NotNull && !c->IsPrimaryKey);
    }
    if (nullable) field("_null_bits");
}

} // namespace

void QueryEmitter::EmitFilteredAccessNext(CodeWriter& w, const TableAccess& access, AccessVars v,
                                          const ExprContext& ctx, const QueryExprPtr& filter) {
    const std::vector<const ColumnDef*> viewed = BuildViewFilterColumns(access, filter);
    if (!viewed.empty()) {
        v.View = "_view";
        // Set where the step returns a row; cleared for a compiler that
        // cannot see that the other paths leave the loop.
        w.Line("vtor_row_view_t " + v.View + " = {NULL, 0U};");
    }
    EmitSelectAccessNext(w, access, v, ctx);
    if (!v.Done.empty()) {
        auto s = w.If(v.Done);
        w.Line("break;");
    }
    if (!filter) return;
    ExprContext filterCtx = ctx;
    if (!viewed.empty()) {
        EmitViewFilterColumns(w, access, v, "_filter", viewed);
        for (auto& row : filterCtx.RowVars) row.second = "_filter";
    }
    w.Line("int _keep = " + QueryExpressions::EmitTruth(*filter, filterCtx) + ";");
    {
        auto s = w.If(ctx.StatusVar + " != VTOR_OK");
        w.Line("return " + ctx.StatusVar + ";");
    }
    {
        auto s = w.If("!_keep");
        w.Line("continue;");
    }
    if (!viewed.empty())
        w.Line("vtor_row_view_decode_(&" + v.View + ", &" + v.Row + ", sizeof(" + v.Row + "));");
}

bool QueryEmitter::AccessNeedsNoRowsFlag(const TableAccess& access) {
    return IsIndexMode(access, IndexAccessMode::PrefixScan) || IsIndexMode(access, IndexAccessMode::RangeScan);
}

std::string QueryEmitter::BuildIndexRootMacro(const TableDef& table, const IndexDef& index) {
    return "VTOR_IDX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
}

std::string QueryEmitter::BuildIndexOwnerMacro(const TableDef& table, const IndexDef& index) {
    return "VTOR_OWNER_INDEX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
}

std::string QueryEmitter::BuildIndexRootOffsetExpr(const std::string& rootMacro) {
    return IndexEmitter::IndexRootOffsetExpr(rootMacro);
}

void QueryEmitter::EmitSelectAccessOpen(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                        const ExprContext& ctx) {
    if (AccessNeedsLookupPending(access)) {
        w.Line(v.Pending + " = true;");
    } else if (IsIndexMode(access, IndexAccessMode::RangeScan)) {
        EmitRangeOpen(w, access, v, ctx);
    } else if (IsIndexMode(access, IndexAccessMode::PrefixScan)) {
        EmitPrefixOpen(w, access, v, ctx);
    } else if (IsIndexMode(access, IndexAccessMode::OrderedScan)) {
        const std::string ix = IndexEmitter::IndexFileName(*access.Table, *access.Index);
        EmitScanOpen(w, ix + (access.Descending ? "_scan_desc_open(" : "_scan_open(") + v.Txn + ", &" + v.Scan + ")");
    } else {
        const std::string t = TName(access);
        EmitScanOpen(w, "vtor_" + t + (access.Descending ? "_scan_desc_open(" : "_scan_open(") + v.Txn + ", &" +
                            v.Scan + ")");
    }
}

void QueryEmitter::EmitSelectAccessNext(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                        const ExprContext& ctx) {
    if (AccessNeedsLookupPending(access)) EmitLookupNext(w, access, v, ctx);
    else if (IsIndexScan(access)) EmitIndexScanNext(w, access, v);
    else EmitFullScanNext(w, access, v);
}

void QueryEmitter::EmitIndexEntryStep(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                      const std::string& treeNext, const std::string& pk) {
    const TableDef& table = *access.Table;
    const int k = GetSerializedKeySize(IndexEmitter::ResolveKeyColumns(table, *access.Index));
    const int p = TovelTypeExtensions::ByteSize(table.PrimaryKey()->Type);
    const bool unique = access.Index->IsUnique;
    const int keyBytes = unique ? k : k + p;
    const std::string raw = v.Scan + "._raw";
    const std::string iterArg = treeNext == "vtor_raw_scan_next" ? "&" + raw : "&" + v.Scan;
    w.Line("uint8_t _raw_key[" + std::to_string(keyBytes > 0 ? keyBytes : 1) + "U];");
    if (unique) w.Line("uint8_t _raw_val[" + std::to_string(p) + "U];");
    w.Line("uint32_t _kl = 0U, _vl = 0U;");
    w.Line("vtor_status_t _scan_st = " + treeNext + "(" + v.Txn + ", " + iterArg +
           ", _raw_key, (uint32_t)sizeof(_raw_key), &_kl,");
    w.Line(unique ? "    _raw_val, (uint32_t)sizeof(_raw_val), &_vl);" : "    NULL, 0U, &_vl);");
    {
        auto s = w.If("_scan_st == VTOR_DONE");
        w.Line(EndStatement(v, true));
    }
    {
        auto s = w.If("_scan_st != VTOR_OK");
        w.Line("return _scan_st;");
    }
    {
        // An entry of another shape is never read: the index is rebuilt from
        // its table and the answer so far is reported incomplete, as an error.
        auto s = w.If("_kl != " + std::to_string(keyBytes) + "U || _vl != " +
                      (unique ? std::to_string(p) + "U" : std::string("0U")));
        w.Line("vtor_enqueue_derived_rebuild_(" + v.Txn + "->db, " + raw + "._root_sb_offset);");
        w.Line("vtor_corruption_report_(" + v.Txn + "->db, VTOR_CORRUPTION_PARTIAL_RESULT, VTOR_TABLE_NONE, " + raw +
               "._root, 0U);");
        w.Line("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;");
    }
    if (!v.LastKey.empty()) w.Line("(void)memcpy(" + v.LastKey + ", _raw_key, sizeof(_raw_key));");
    if (unique)
        w.Line("(void)memcpy(&" + pk + ", _raw_val, sizeof(" + pk + "));");
    else
        w.Line(pk + " = vtor_ikey_get_" + IndexEmitter::CodecName(table.PrimaryKey()->Type) + "_(_raw_key + " +
               std::to_string(k) + ");");
}

namespace {

// Whether a key equality on column c with `value` holds exactly where the
// key bytes are equal: an integer column against an integer parameter or
// literal (see IsIntegerColumn), or, with text, a CHAR column against a CHAR
// parameter or a string literal (its key holds the text up to its first NUL,
// zero-padded, and a longer value builds no key).
bool IsExactKeyEquality(const ColumnDef& c, const QueryExprPtr& value, bool text) {
    if (IsIntegerValue(value) && IsIntegerColumn(c, true)) return true;
    if (!text || c.Type != TovelType::Char) return false;
    if (auto p = value->As<QueryParamExpr>()) return p->Type == TovelType::Char;
    auto l = value->As<LiteralExpr>();
    return l && l->Text.size() >= 2 && l->Text.front() == '"' && l->Text.back() == '"';
}

// Whether `where` is exactly the access's own conditions: each conjunct one
// of its bindings (an exact key equality) or bounds (integer), each taken
// once. A NULL key sorts below every value (its flag byte is 0): an
// equality's key never holds one, and a range holds none where it has a
// lower bound.
bool WhereIsAccessConditions(const TableAccess& access, const QueryExprPtr& where, const ExprContext& ctx, bool text) {
    const bool range = IsIndexMode(access, IndexAccessMode::RangeScan);
    std::vector<const BinaryExpr*> conds;
    bool other = false;
    CollectConjuncts(where, conds, other);
    if (other) return false;
    std::vector<bool> used(conds.size(), false);
    const bool nullableBound = access.LowerBound.has_value();
    auto find = [&](const std::string& column, const QueryExprPtr& value, const std::vector<std::string>& ops,
                    const std::vector<std::string>& mirrored) {
        for (size_t i = 0; i < conds.size(); ++i) {
            if (!used[i] && IsCondition(*conds[i], column, value, ops, mirrored)) {
                used[i] = true;
                return true;
            }
        }
        return false;
    };
    auto bound = [&](const AccessRangeBound& b, bool lower) {
        const std::string eq = b.Inclusive ? "=" : "";
        return b.Value && IsIntegerValue(b.Value) &&
               IsIntegerColumn(QueryEmitter::BindingColumn(*access.Table, b.Column, ctx), nullableBound) &&
               find(b.Column, b.Value, {(lower ? ">" : "<") + eq}, {(lower ? "<" : ">") + eq});
    };
    for (const auto& b : access.Bindings) {
        if (b.IsLikePrefix || !b.Value ||
            !IsExactKeyEquality(QueryEmitter::BindingColumn(*access.Table, b.Column, ctx), b.Value, text) ||
            !find(b.Column, b.Value, {"="}, {"="}))
            return false;
    }
    if (range && access.LowerBound && !bound(*access.LowerBound, true)) return false;
    if (range && access.UpperBound && !bound(*access.UpperBound, false)) return false;
    return std::all_of(used.begin(), used.end(), [](bool u) { return u; });
}

} // namespace

bool QueryEmitter::AccessCountsInLeaves(const TableAccess& access, const QueryExprPtr& where, const ExprContext& ctx) {
    const bool prefix = IsIndexMode(access, IndexAccessMode::PrefixScan);
    const bool range = IsIndexMode(access, IndexAccessMode::RangeScan);
    if ((!prefix && !range) || !access.IndexOnly || !where) return false;
    // A range bound after an equality prefix stops the scan only when both
    // bounds hold the prefix; with one, the filter ends it.
    if (range && !access.Bindings.empty() && (!access.LowerBound || !access.UpperBound)) return false;
    if (prefix && access.Bindings.empty()) return false;
    return WhereIsAccessConditions(access, where, ctx, false);
}

bool QueryEmitter::AccessDecidesWhere(const TableAccess& access, const QueryExprPtr& where, const ExprContext& ctx) {
    return where && AccessNeedsLookupPending(access) && !access.Bindings.empty() &&
           WhereIsAccessConditions(access, where, ctx, true);
}

void QueryEmitter::EmitIndexCountOpen(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                      const ExprContext& ctx, const std::string& counted) {
    if (IsIndexMode(access, IndexAccessMode::RangeScan)) EmitRangeOpen(w, access, v, ctx, counted);
    else EmitPrefixOpen(w, access, v, ctx, counted);
}

} // namespace vantorel
