// UPDATE and DELETE queries: find the rows through the planned access, keep
// those whose WHERE is TRUE (the SELECT meaning), and write each exactly once.
//
// A lookup (primary key or unique index) finds at most one row and writes it
// at once. Every other access is run in passes that never write under an
// open scan: a pass scans the access and keeps the smallest primary keys of
// the qualifying rows above the previous pass's last key, at most
// VTOR_QUERY_WRITE_BATCH of them; then each kept row is read again by its
// key and written; the next pass starts past the last key. An UPDATE never
// changes a primary key, so a row it has written (key at or below the
// boundary) is never met again, and a row it has not reached is still as the
// statement found it, whether the UPDATE moved other rows inside the scanned
// index or not. A row that a cascade of an earlier DELETE removed is gone
// when its key is read again, and is skipped. A scan in ascending key order
// ends its pass as soon as the batch is full.
//
// A range scan of an index whose entries the statement cannot move (no SET
// on its columns, no cascade that sets them NULL) needs no rescans: a pass
// takes the first qualifying rows in index order and stops at a full batch;
// the next pass opens the scan past the entry where it stopped. Every entry
// then is met once. Where nothing written earlier in the statement can
// change a row but remove it (an UPDATE; a DELETE without SET NULL
// cascades), the pass takes the keys from the index entries alone and the
// WHERE is tested on the row read to be written: each row is read once. An
// UPDATE through such a scan needs no passes at all: nothing it writes
// reaches the scanned index, so it writes each row as the open scan meets
// its entry.
//
// Every SET value reads the row as it was before the statement (a copy,
// Q_old): SET a = b, b = a swaps.
#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryEmitter.hpp"
#include "emit/tables/IndexEmitter.hpp"

namespace vantorel {

namespace {

// The bytes a range bound holds in every configuration (the tree's smallest
// pivot).
constexpr int kSmallestRangeBound = 32;

struct RowsQuery {
    const QueryPlan& Plan;
    const TableAccess& Access;
    const TableDef& Table;
    QueryEmitter::WriteTarget Target;
    std::string Pk, PkType;
    bool Update;
    const QueryExprPtr& Where;
};

bool ReadsColumns(const QueryExprPtr& e) {
    if (!e) return false;
    if (e->Is<ColumnRefExpr>()) return true;
    if (auto a = e->As<AliasExpr>()) return ReadsColumns(a->Expr);
    if (auto b = e->As<BinaryExpr>()) return ReadsColumns(b->Left) || ReadsColumns(b->Right);
    if (auto u = e->As<UnaryExpr>()) return ReadsColumns(u->Operand);
    if (auto f = e->As<FunctionCallExpr>()) {
        for (const auto& arg : f->Args)
            if (ReadsColumns(arg)) return true;
    }
    return false;
}

bool SetReadsColumns(const RowsQuery& q) {
    if (!q.Update) return false;
    for (const auto& s : q.Plan.UpdateQuery->Assignments)
        if (ReadsColumns(s.Value)) return true;
    return false;
}

ExprContext RowContext(const RowsQuery& q, const std::string& row, const SchemaModel* schema,
                       const std::string& status) {
    ExprContext ctx;
    const std::string& name = q.Update ? q.Plan.UpdateQuery->Table : q.Plan.DeleteQuery->Table;
    ctx.RowVars.emplace_back(name, row);
    ctx.RowVars.emplace_back("", row);
    ctx.Accesses = &q.Plan.Accesses;
    ctx.Schema = schema;
    ctx.QueryName = q.Plan.QueryName;
    ctx.StatusVar = status;
    return ctx;
}

// Refusals that the query text decides: SET on the primary key (the row
// would take another row's place), SET on a column the table lacks.
void CheckAssignments(const RowsQuery& q) {
    for (const auto& s : q.Plan.UpdateQuery->Assignments) {
        const ColumnDef& c = QueryEmitter::WriteColumn(q.Target, q.Table, s.Column);
        if (c.IsPrimaryKey) {
            throw QueryPlanException(q.Plan.QueryName, "SET " + c.Name +
                                                           " changes the primary key, which an UPDATE query cannot "
                                                           "do; delete the row and insert it under the new key.");
        }
    }
}

// The WHERE test on Q_row: continue (or return) unless TRUE; an evaluation
// error (integer overflow) ends the statement with it.
void EmitWhere(CodeWriter& w, const RowsQuery& q, const ExprContext& ctx, const std::string& reject) {
    if (!q.Where) return;
    w.Line("int Q_keep = " + QueryExpressions::EmitTruth(*q.Where, ctx) + ";");
    {
        auto s = w.If("Q_xst != VTOR_OK");
        w.Line("return Q_xst;");
    }
    auto s = w.If("!Q_keep");
    w.Line(reject);
}

// The write of the row in Q_row; its status in Q_st. The row was read by
// vtor_<t>_get_for_write_ into Q_row with where it lies in Q_at, and the
// write hands both on (an UPDATE's stored row is Q_old, else a copy Q_read).
void EmitWrite(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    const std::string& t = q.Target.Table;
    if (!q.Update) {
        w.Line("Q_st = vtor_" + t + "_delete_read_(txn, &Q_row, &Q_at);");
        return;
    }
    const bool copy = SetReadsColumns(q);
    w.Line("const vtor_" + t + "_row_t " + (copy ? "Q_old" : "Q_read") + " = Q_row;");
    const ExprContext ctx = RowContext(q, copy ? "Q_old" : "Q_row", schema, "Q_vst");
    w.Line("vtor_status_t Q_vst = VTOR_OK; /* an integer overflow in a value */");
    for (const auto& s : q.Plan.UpdateQuery->Assignments)
        QueryEmitter::EmitColumnStore(w, q.Target, QueryEmitter::WriteColumn(q.Target, q.Table, s.Column), *s.Value, ctx);
    {
        auto s = w.If("Q_vst != VTOR_OK");
        w.Line("Q_st = VTOR_ERR_PARAM; /* a computed value out of range */");
    }
    auto s = w.If("Q_st == VTOR_OK");
    w.Line("Q_st = vtor_" + t + "_update_read_(txn, &Q_row, &" + (copy ? "Q_old" : "Q_read") + ", &Q_at);");
}

void EmitLookupBody(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    QueryEmitter::AccessVars v;
    v.Pending = "Q_pending";
    v.Row = "Q_row";
    v.Done = "Q_done";
    const ExprContext ctx = RowContext(q, "Q_row", schema, "Q_xst");
    w.Line("bool Q_pending = true;");
    w.Line("bool Q_done = false;");
    // The read keeps where the row lies: the write goes there without
    // reading the row again.
    v.Cursor = "Q_at";
    w.Line("vtor_betree_cursor_t Q_at;");
    w.Line("Q_at.valid = false;");
    QueryEmitter::EmitSelectAccessNext(w, q.Access, v, ctx);
    {
        auto s = w.If("Q_done");
        w.Line("return VTOR_OK;");
    }
    EmitWhere(w, q, ctx, "return VTOR_OK;");
    EmitWrite(w, q, schema);
    w.Line("return Q_st;");
}

bool AscendingByKey(const TableAccess& a) { return a.Strategy == ScanStrategy::FullScan && !a.Descending; }

void EmitPassLoop(CodeWriter& w, const RowsQuery& q, const QueryEmitter::AccessVars& v, const ExprContext& ctx);

// One pass: the smallest qualifying keys above the boundary into Q_batch,
// sorted; Q_more when a qualifying row was left out.
void EmitPass(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    QueryEmitter::AccessVars v;
    v.Scan = "Q_scan";
    v.NoRows = "Q_no_rows";
    v.Row = "Q_row";
    v.Done = "Q_done";
    const ExprContext ctx = RowContext(q, "Q_row", schema, "Q_xst");
    w.OpenBlock();
    w.Line(*QueryEmitter::GetAccessIteratorType(q.Access) + " Q_scan;");
    if (QueryEmitter::AccessNeedsNoRowsFlag(q.Access)) w.Line("bool Q_no_rows = false;");
    QueryEmitter::EmitSelectAccessOpen(w, q.Access, v, ctx);
    EmitPassLoop(w, q, v, ctx);
    w.CloseBlock();
}

void EmitPassLoop(CodeWriter& w, const RowsQuery& q, const QueryEmitter::AccessVars& v, const ExprContext& ctx) {
    auto loop = w.For(";;");
    w.Line("vtor_" + q.Target.Table + "_row_t Q_row;");
    w.Line("bool Q_done = false;");
    QueryEmitter::EmitSelectAccessNext(w, q.Access, v, ctx);
    {
        auto s = w.If("Q_done");
        w.Line("break;");
    }
    const std::string key = "Q_row." + q.Pk;
    {
        auto s = w.If("Q_has_boundary && " + key + " <= Q_boundary");
        w.Line("continue;");
    }
    EmitWhere(w, q, ctx, "continue;");
    {
        auto full = w.If("Q_n == VTOR_QUERY_WRITE_BATCH");
        w.Line("Q_more = true;");
        {
            auto s = w.If(key + " > Q_batch[Q_n - 1U]");
            w.Line(AscendingByKey(q.Access) ? "break; /* keys ascend: nothing smaller follows */" : "continue;");
        }
        w.Line("Q_n--; /* the largest kept key makes room */");
    }
    w.OpenBlock();
    w.Line("uint32_t Q_i = Q_n;");
    {
        auto s = w.While("Q_i > 0U && Q_batch[Q_i - 1U] > " + key);
        w.Line("Q_batch[Q_i] = Q_batch[Q_i - 1U];");
        w.Line("Q_i--;");
    }
    w.Line("Q_batch[Q_i] = " + key + ";");
    w.Line("Q_n++;");
    w.CloseBlock();
}

bool NamesColumn(const std::vector<std::string>& names, const std::string& column) {
    for (const auto& n : names)
        if (Utf8::EqualsIgnoreCase(n, column)) return true;
    return false;
}

// Whether the statement can change the key of any entry of the scanned
// index: an UPDATE that sets one of its columns, a DELETE whose cascades may
// set one of them NULL (in this table, directly or through other tables).
bool MovesIndexEntries(const RowsQuery& q) {
    const std::vector<std::string>& columns = q.Access.Index->Columns;
    if (q.Update) {
        for (const auto& s : q.Plan.UpdateQuery->Assignments)
            if (NamesColumn(columns, s.Column)) return true;
        return false;
    }
    for (const auto& c : q.Table.Columns)
        if (c.ForeignKey && c.ForeignKey->OnDelete == OnDeleteAction::SetNull && NamesColumn(columns, c.Name))
            return true;
    return false;
}

// The bytes of one entry key of the scanned index when passes may resume
// past an entry: a range scan of a non-unique index (every entry key unique:
// its columns and the primary key) that the statement leaves in place, whose
// entry key fits a range bound; 0 otherwise (the passes then rescan).
int ResumeKeyBytes(const RowsQuery& q) {
    const TableAccess& a = q.Access;
    if (a.Strategy != ScanStrategy::Index || !a.Index || a.Mode != IndexAccessMode::RangeScan || a.Index->IsUnique)
        return 0;
    if (MovesIndexEntries(q)) return 0;
    const int bytes = QueryEmitter::GetSerializedKeySize(IndexEmitter::ResolveKeyColumns(q.Table, *a.Index)) +
                      TovelTypeExtensions::ByteSize(q.Table.PrimaryKey()->Type);
    return bytes <= kSmallestRangeBound ? bytes : 0;
}

// Whether the WHERE of a resumed pass can wait until the row is written:
// nothing the statement wrote before can have changed the row, except a
// cascade that removed it (then it is skipped). An UPDATE writes each row
// once and cascades nothing; a DELETE qualifies when no column of its table
// is set NULL by a cascade.
bool WhereWhenWritten(const RowsQuery& q) {
    if (q.Update) return true;
    for (const auto& c : q.Table.Columns)
        if (c.ForeignKey && c.ForeignKey->OnDelete == OnDeleteAction::SetNull) return false;
    return true;
}

// The second kind of pass, for a range scan of a non-unique index whose
// entries the statement leaves in place (ResumeKeyBytes): the first keys in
// scan order, the pass stopping at a full batch with the entry it stopped at
// in Q_resume, where the next pass starts. With WhereWhenWritten the pass
// takes the keys from the index entries alone and the WHERE is tested when
// the row is read to be written; otherwise each row is read and tested here.
void EmitResumedPass(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    QueryEmitter::AccessVars v;
    v.Scan = "Q_scan";
    v.NoRows = "Q_no_rows";
    v.Row = "Q_row";
    v.Done = "Q_done";
    v.LastKey = "Q_resume";
    const ExprContext ctx = RowContext(q, "Q_row", schema, "Q_xst");
    const bool late = WhereWhenWritten(q);
    w.OpenBlock();
    w.Line(*QueryEmitter::GetAccessIteratorType(q.Access) + " Q_scan;");
    w.Line("bool Q_no_rows = false;");
    w.Line("bool Q_done = false;");
    QueryEmitter::EmitSelectAccessOpen(w, q.Access, v, ctx);
    {
        auto s = w.If("Q_has_resume && !Q_no_rows");
        w.Line("vtor_qw_range_resume_after(&Q_scan, Q_resume, (uint8_t)sizeof(Q_resume));");
    }
    {
        auto loop = w.While("!Q_no_rows && !Q_done");
        if (late) {
            w.Line(q.PkType + " _pk;");
            QueryEmitter::EmitIndexEntryStep(w, q.Access, v, "vtor_range_scan_next", "_pk");
            w.Line("Q_batch[Q_n++] = _pk;");
        } else {
            w.Line("vtor_" + q.Target.Table + "_row_t Q_row;");
            QueryEmitter::EmitSelectAccessNext(w, q.Access, v, ctx);
            {
                auto s = w.If("Q_done");
                w.Line("break;");
            }
            EmitWhere(w, q, ctx, "continue;");
            w.Line("Q_batch[Q_n++] = Q_row." + q.Pk + ";");
        }
        auto full = w.If("Q_n == VTOR_QUERY_WRITE_BATCH");
        w.Line("Q_has_resume = true; /* Q_resume holds this row's entry */");
        w.Line("Q_more = true;");
        w.Line("break;");
    }
    w.CloseBlock();
}

// The read and write of the row whose primary key is key, inside the loop
// over the rows; with lateWhere the WHERE is tested on the row read here.
void EmitRowWrite(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema, const std::string& key,
                  bool lateWhere) {
    w.Line("vtor_" + q.Target.Table + "_row_t Q_row;");
    w.Line("vtor_status_t Q_st = vtor_" + q.Target.Table + "_get_for_write_(txn, " + key + ", &Q_row, &Q_at);");
    {
        auto s = w.If("Q_st == VTOR_ERR_NOT_FOUND");
        w.Line("continue; /* removed by a cascade of this statement */");
    }
    {
        auto s = w.If("Q_st != VTOR_OK");
        w.Line("return Q_st;");
    }
    if (lateWhere) EmitWhere(w, q, RowContext(q, "Q_row", schema, "Q_xst"), "continue;");
    EmitWrite(w, q, schema);
    auto s = w.If("Q_st != VTOR_OK");
    w.Line("return Q_st; /* the rows written so far stay in the transaction */");
}

// An UPDATE through a range scan of an index it leaves in place
// (ResumeKeyBytes) writes each row as the scan meets its entry: the writes
// reach the table's tree and other indexes, never the scanned one, so the
// open scan's entries and the place it keeps stay as they were, and each
// entry is met once. No passes, no batch of keys, no scan opened again.
void EmitStreamBody(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    QueryEmitter::AccessVars v;
    v.Scan = "Q_scan";
    v.NoRows = "Q_no_rows";
    v.Done = "Q_done";
    w.Line("vtor_betree_cursor_t Q_at;");
    w.Line("Q_at.valid = false;");
    w.Line(*QueryEmitter::GetAccessIteratorType(q.Access) + " Q_scan;");
    w.Line("bool Q_no_rows = false;");
    w.Line("bool Q_done = false;");
    QueryEmitter::EmitSelectAccessOpen(w, q.Access, v, RowContext(q, "Q_row", schema, "Q_xst"));
    {
        auto loop = w.While("!Q_no_rows && !Q_done");
        w.Line(q.PkType + " _pk;");
        w.OpenBlock();
        QueryEmitter::EmitIndexEntryStep(w, q.Access, v, "vtor_range_scan_next", "_pk");
        w.CloseBlock();
        EmitRowWrite(w, q, schema, "_pk", true);
    }
    w.Line("return VTOR_OK;");
}

void EmitScanBody(CodeWriter& w, const RowsQuery& q, const SchemaModel* schema) {
    const int resumeBytes = ResumeKeyBytes(q);
    if (resumeBytes > 0 && q.Update) {
        EmitStreamBody(w, q, schema);
        return;
    }
    w.Line(q.PkType + " Q_batch[VTOR_QUERY_WRITE_BATCH];");
    // The read of each row keeps where the row lies: the write goes there
    // without reading the row again, and the next row's read starts there.
    w.Line("vtor_betree_cursor_t Q_at;");
    w.Line("Q_at.valid = false;");
    if (resumeBytes > 0) {
        w.Line("uint8_t Q_resume[" + std::to_string(resumeBytes) + "U];");
        w.Line("bool Q_has_resume = false;");
    } else {
        w.Line(q.PkType + " Q_boundary = 0;");
        w.Line("bool Q_has_boundary = false;");
    }
    auto passes = w.For(";;");
    w.Line("uint32_t Q_n = 0U;");
    w.Line("bool Q_more = false;");
    if (resumeBytes > 0) EmitResumedPass(w, q, schema);
    else EmitPass(w, q, schema);
    {
        auto rows = w.For("uint32_t Q_k = 0U; Q_k < Q_n; Q_k++");
        EmitRowWrite(w, q, schema, "Q_batch[Q_k]", resumeBytes > 0 && WhereWhenWritten(q));
    }
    {
        auto s = w.If("!Q_more");
        w.Line("return VTOR_OK;");
    }
    if (resumeBytes == 0) {
        w.Line("Q_boundary = Q_batch[Q_n - 1U];");
        w.Line("Q_has_boundary = true;");
    }
}

} // namespace

void QueryEmitter::EmitRowsWriteSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema) {
    const bool update = plan.Kind == QueryKind::Update;
    const TableAccess& access = *plan.Accesses.front();
    const TableDef& table = *access.Table;
    const ColumnDef& pk = *table.PrimaryKey();
    RowsQuery q{plan,
                access,
                table,
                WriteTarget{plan.QueryName, CNameHelper::CName(table.Name), "Q_row", "Q_st"},
                CNameHelper::CName(pk.Name),
                TovelTypeExtensions::ToCTypeName(pk.Type),
                update,
                update ? plan.UpdateQuery->Where : plan.DeleteQuery->Where};
    if (plan.Accesses.size() != 1) throw QueryPlanException(plan.QueryName, "a write query reads one table only.");
    if (update) CheckAssignments(q);
    w.OpenBlock(WriteFunctionHead(plan));
    w.Line("vtor_status_t Q_xst = VTOR_OK; /* an integer overflow in WHERE */");
    w.Line("(void)Q_xst;");
    {
        auto s = w.If("txn == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    EmitWriteParamGuards(w, plan.Params);
    if (AccessNeedsLookupPending(access)) {
        w.Line("vtor_" + q.Target.Table + "_row_t Q_row;");
        w.Line("vtor_status_t Q_st = VTOR_OK;");
        EmitLookupBody(w, q, schema);
    } else {
        EmitScanBody(w, q, schema);
    }
    w.CloseBlock();
    w.Blank();
}

} // namespace vantorel
