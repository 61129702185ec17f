// Repair of the generated runtime: the queue of derived (index and
// foreign-key) trees to rebuild, the lookup and insert that fill it, and the
// rebuild that builds such a tree again from its table, the cutting of dead
// nodes out of a table's tree, the walk of the table trees, the scrub, the
// index verification and the phase machine that runs them. Their C is fixed
// text under src/runtime/repair/; only the rebuild functions of the schema's
// trees and the dispatch to them are written here (the verification's cases
// in RuntimeEmitterRepairVerify.cpp).
#include <string>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

std::string RootOffset(const std::string& array, const std::string& slotMacro) {
    return "(uint16_t)(offsetof(vtor_superblock_t, " + array + ") + (size_t)" + slotMacro +
           " * sizeof(vtor_block_ref_t))";
}

} // namespace

void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {
    RuntimeTemplate::Write(Writer, "repair/derived_queue.c");

    // One rebuild function per index and per reference column, in schema
    // order; the dispatch picks one by the tree's root slot offset.
    std::string prototypes;
    std::string cases;
    for (const TableDef& table : Tables) {
        const std::string T = CNameHelper::UpperName(table.Name);
        for (const IndexDef& index : table.Indexes) {
            const std::string fn = TableEmitter::IndexRebuildFnName(table, index);
            prototypes += "vtor_status_t " + fn + "(vtor_db_t *db, vtor_block_ref_t *out_root_ref);\n";
            cases += "case " + RootOffset("index_roots", "VTOR_IDX_" + T + "_" + CNameHelper::UpperName(index.Name)) +
                     ":\n    st = " + fn + "(db, &new_root);\n    break;\n";
        }
        for (const ColumnDef& column : table.Columns) {
            if (!column.ForeignKey) continue;
            const std::string fn = TableEmitter::FkRebuildFnName(table, column);
            prototypes += "vtor_status_t " + fn + "(vtor_db_t *db, vtor_block_ref_t *out_root_ref);\n";
            cases += "case " + RootOffset("fk_roots", "VTOR_FK_" + T + "_" + CNameHelper::UpperName(column.Name)) +
                     ":\n    st = " + fn + "(db, &new_root);\n    break;\n";
        }
    }
    std::string dispatch;
    if (cases.empty()) {
        dispatch = "st = VTOR_ERR_CORRUPT;";
    } else {
        // The hole stands one level deep in its function.
        const std::string in = "    ";
        dispatch = "switch (root_sb_offset)\n" + in + "{\n";
        size_t pos = 0;
        while (pos < cases.size()) {
            const size_t end = cases.find('\n', pos);
            dispatch += in + cases.substr(pos, end - pos) + "\n";
            pos = end + 1;
        }
        dispatch += in + "default:\n" + in + "    st = VTOR_ERR_CORRUPT;\n" + in + "    break;\n" + in + "}";
    }
    RuntimeTemplate::Write(Writer, "repair/derived_rebuild.c",
                           {{"REBUILD_PROTOTYPES", prototypes}, {"REBUILD_DISPATCH", dispatch}});
    RuntimeTemplate::Write(Writer, "repair/dead_nodes.c");
    RuntimeTemplate::Write(Writer, "repair/walk.c");
    RuntimeTemplate::Write(Writer, "repair/scrub.c");
    EmitIndexVerifyStep();
    RuntimeTemplate::Write(Writer, "repair/machine.c");
}

} // namespace vantorel
