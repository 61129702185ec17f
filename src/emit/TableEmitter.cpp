/*
 * Builds the C source text for one table. EmitSource first works out everything the steps have in
 * common, namely the table's slot, its C names and its key type, and then hands these to one step
 * method after another. The steps share a single CodeWriter by reference, so the order of the
 * calls is the order of the text. A table without a primary key yields an empty string, which
 * callers can append without a check.
 */
#include "emit/TableEmitter.hpp"

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"

namespace vantorel {

std::string TableEmitter::EmitHeader(const TableDef&) { return ""; }

std::string TableEmitter::EmitSource(const TableDef& table, const std::vector<TableDef>& tables) {
    const ColumnDef* pkCol = table.PrimaryKey();
    if (!pkCol) return "";
    // The slot is the table's position in the list: the third table gets 2. The address test
    // settles it when the caller passes an element of the list itself, and the name test covers a
    // copy. The list must contain the table, since the slot stays 0 without a match.
    size_t slot = 0;
    for (size_t i = 0; i < tables.size(); ++i)
        if (&tables[i] == &table || Utf8::EqualsIgnoreCase(tables[i].Name, table.Name)) {
            slot = i;
            break;
        }
    const std::string t = CNameHelper::CName(table.Name);
    const std::string rowType = "vtor_" + t + "_row_t";
    const std::string pktype = TovelTypeExtensions::ToCTypeName(pkCol->Type);
    const std::string pk = CNameHelper::CName(pkCol->Name);
    // Built from the upper-cased table name rather than the C name: users gives
    // VTOR_TABLE_USERS_REPLICAS.
    const std::string replicasMacro = "VTOR_TABLE_" + Utf8::ToUpper(table.Name) + "_REPLICAS";

    CodeWriter w;
    w.Line("#include <string.h>");
    w.Blank();
    // Only a table with a varbinary column runs these two steps, and they come ahead of insert and
    // get in the text.
    if (table.HasVarBinary()) {
        EmitPackFunction(w, table, t, rowType);
        EmitUnpackFunction(w, table, t, rowType);
    }
    EmitInsert(w, table, t, rowType, pktype, pk, slot, replicasMacro, tables);
    EmitGet(w, table, t, rowType, pktype, pk, slot);
    EmitWriteAutoWrapper(w, t, rowType, "insert");
    EmitGetAutoWrapper(w, t, rowType, pktype);
    EmitScan(w, table, t, rowType, pktype, pk, slot);
    return w.ToString();
}

void TableEmitter::EmitInsert(CodeWriter&, const TableDef&, const std::string&, const std::string&,
                              const std::string&, const std::string&, size_t, const std::string&,
                              const std::vector<TableDef>&) {}
void TableEmitter::EmitRangeChecks(CodeWriter&, const TableDef&) {}
void TableEmitter::EmitFkLookups(CodeWriter&, const TableDef&, const std::string&) {}
std::string TableEmitter::FormatDoubleLiteral(double, TovelType) { return ""; }
std::string TableEmitter::PkKeyEncMacro(TovelType) { return ""; }
std::string TableEmitter::PkKeyDecMacro(TovelType) { return ""; }
void TableEmitter::EmitGet(CodeWriter&, const TableDef&, const std::string&, const std::string&, const std::string&,
                           const std::string&, size_t) {}
void TableEmitter::EmitWriteAutoWrapper(CodeWriter&, const std::string&, const std::string&, const std::string&) {}
void TableEmitter::EmitGetAutoWrapper(CodeWriter&, const std::string&, const std::string&, const std::string&) {}
void TableEmitter::EmitDeleteAutoWrapper(CodeWriter&, const std::string&, const std::string&) {}
void TableEmitter::EmitAutoTxnTrampoline(CodeWriter&, const std::string&, const std::string&, const std::string&) {}
void TableEmitter::EmitAutoTxnCall(CodeWriter&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool) {}

} // namespace vantorel
