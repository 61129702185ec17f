// Index-only reading: a single-table SELECT that reads nothing of its table
// beyond what the index entries it walks hold (the key columns and the
// primary key) takes each row from the entry instead of fetching it.
#include "core/query/QueryPlanner.hpp"
#include "core/query/QueryPlannerDetail.hpp"

namespace vantorel::planner_detail {

bool CollectColumns(const QueryExprPtr& expr, const TableDef& table, std::vector<const ColumnDef*>& out) {
    if (!expr) return true;
    if (auto c = expr->As<ColumnRefExpr>()) {
        if (const ColumnDef* column = FindColumn(table, c->Column)) out.push_back(column);
        return true;
    }
    if (auto b = expr->As<BinaryExpr>()) return CollectColumns(b->Left, table, out) && CollectColumns(b->Right, table, out);
    if (auto u = expr->As<UnaryExpr>()) return CollectColumns(u->Operand, table, out);
    if (auto a = expr->As<AliasExpr>()) return CollectColumns(a->Expr, table, out);
    if (auto f = expr->As<FunctionCallExpr>()) {
        for (const auto& arg : f->Args) {
            // COUNT(*) reads no column.
            if (!arg->Is<StarExpr>() && !CollectColumns(arg, table, out)) return false;
        }
        return true;
    }
    return !expr->Is<StarExpr>();
}

namespace {

bool CollectQueryColumns(const ParsedSelectQuery& query, const TableDef& table, std::vector<const ColumnDef*>& out) {
    bool ok = CollectColumns(query.Where, table, out) && CollectColumns(query.Having, table, out) &&
              CollectColumns(query.Limit, table, out);
    for (const auto& item : query.SelectList) ok = ok && CollectColumns(item, table, out);
    for (const auto& g : query.GroupBy) ok = ok && CollectColumns(g, table, out);
    for (const auto& o : query.OrderBy) ok = ok && CollectColumns(o.Expr, table, out);
    return ok;
}

// Key columns decode back to the row's value exactly, or (CHAR) to the same
// text. A floating column is left out: its key folds NaN into NULL.
bool DecodesFromKey(const ColumnDef& column) {
    return column.Type != TovelType::Float && column.Type != TovelType::Double && column.Type != TovelType::VarBinary;
}

bool IsHeldByEntry(const ColumnDef& column, const TableDef& table, const IndexDef& index) {
    if (column.IsPrimaryKey) return true;
    for (const auto& name : index.Columns) {
        if (NameEquals(name, column.Name)) return DecodesFromKey(column);
    }
    return false;
}

} // namespace

bool ReadsOnlyIndexEntry(const ParsedSelectQuery& query, const TableAccess& access) {
    const bool scan = access.Strategy == ScanStrategy::Index && access.Index &&
                      (access.Mode == IndexAccessMode::PrefixScan || access.Mode == IndexAccessMode::RangeScan ||
                       access.Mode == IndexAccessMode::OrderedScan);
    if (!scan || !query.Joins.empty() || !query.Unions.empty() || !access.Table->PrimaryKey()) return false;
    std::vector<const ColumnDef*> columns;
    if (!CollectQueryColumns(query, *access.Table, columns)) return false;
    for (const ColumnDef* column : columns) {
        if (!IsHeldByEntry(*column, *access.Table, *access.Index)) return false;
    }
    return true;
}

} // namespace vantorel::planner_detail
