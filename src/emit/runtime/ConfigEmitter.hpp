#pragma once
// The configuration header (every buffer size, capacity and limit of the
// generated runtime as a macro) and the constant slot tables at the head of
// vtor_records.c.
#include <functional>
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/driver/EmitHistory.hpp"

namespace vantorel {

// The parts of the runtime the generated tables and queries call that not
// every schema needs; a part left out is not compiled.
struct RuntimeParts {
    bool RangeScan = true;
    // Counts of index entries taken in the leaves (COUNT(*) over an index range).
    bool IndexCount = true;
    // Overflow chains: only where some stored entry can outgrow a leaf record.
    bool OverflowChains = true;
};

class ConfigEmitter {
public:
    // The header text; its VTOR_INTERNAL blocks belong to vtor_internal.h.
    // Runs the superblock fit checks first, so an oversized schema stops here.
    static std::string Emit(const GeneratorConfig& config, const std::vector<TableDef>& tables,
                            const EmitHistory& history, const RuntimeParts& parts = {});
    // The liveness, replica and per-version slot tables.
    static std::string EmitSource(const std::vector<TableDef>& tables, const EmitHistory& history);

    // One entry per version; each array has max(1, slots) entries, slot i
    // holding the replica count of its table (1 for a table no longer present).
    static std::vector<PerVersionReplicaCounts> BuildDefaultPerVersionReplicaCounts(
        const std::vector<TableDef>& tables, const std::vector<TableDef>& tableSlots,
        const std::vector<std::pair<std::string, IndexDef>>& indexSlots,
        const std::vector<std::pair<std::string, std::string>>& fkSlots, int32_t versionCount);

    static void EmitLivenessArray(CodeWriter& writer, const std::string& arrayName, const std::string& capacityMacro,
                                  int32_t count, const std::function<bool(int32_t)>& isLive);
    static void EmitReplicaByVersionArray(
        CodeWriter& writer, const std::string& arrayName, const std::string& versionMacro,
        const std::string& capacityMacro, const std::vector<PerVersionReplicaCounts>& perVersion, int32_t count,
        const std::function<const std::vector<int32_t>&(const PerVersionReplicaCounts&)>& select);
};

} // namespace vantorel
