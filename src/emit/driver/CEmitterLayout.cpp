/*
 * Refuses a schema in which a varbinary table's largest packed row cannot fit the configured
 * device, and computes the block count to suggest in the error. Tables without varbinary columns
 * are not checked, and the first table that is too large throws.
 */
#include <cstdint>

#include "core/model/Errors.hpp"
#include "emit/driver/CEmitter.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

void CEmitter::ValidateVarBinarySizes(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    bool any = false;
    for (const auto& t : tables) any = any || t.HasVarBinary();
    if (!any) return;
    // Each figure feeds the next: block id width, then header size, then the largest value the
    // device can hold.
    const int64_t w = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(config).Bytes;
    const int64_t h = RuntimeLayoutCalculator::ComputeBlockHeaderSize(4, static_cast<int32_t>(w));
    const int64_t m = RuntimeLayoutCalculator::ComputeMaxValueBytes(config, static_cast<int32_t>(h));
    const int64_t l = config.LogicalBlockSize();
    for (const auto& t : tables) {
        if (!t.HasVarBinary()) continue;
        const int64_t s = t.RowByteSize();
        // A row of exactly the maximum size still passes.
        if (s <= m) continue;
        std::string columns;
        for (const auto& c : t.Columns) {
            if (c.Type != TovelType::VarBinary) continue;
            if (!columns.empty()) columns += ", ";
            columns += "varbinary(" + std::to_string(c.ArrayLength) + ") '" + c.Name + "'";
        }
        // The logical block always exceeds its header; guard anyway so that
        // no configuration can divide by zero here.
        const int64_t per = l - h > 0 ? l - h : 1;
        // Rounds up to whole logical blocks. With 1000 bytes too many and 496 usable bytes per
        // block, (1000 + 495) / 496 gives 3.
        const int64_t extra = (s - m + per - 1) / per;
        int64_t r = 0;
        // The limit is tested by subtraction, because signed overflow in the sum itself would be
        // undefined. With 100 logical blocks, 3 extra and 4 blocks per logical block, the message
        // suggests 412.
        const int64_t blocks = config.LogicalBlockCount() > INT64_MAX - extra ? INT64_MAX
                                                                              : config.LogicalBlockCount() + extra;
        // The builtin reports overflow instead of wrapping, and the suggestion is then capped at
        // INT64_MAX.
        if (__builtin_mul_overflow(static_cast<int64_t>(config.BlocksPerLogical()), blocks, &r)) r = INT64_MAX;
        throw SchemaValidationException(
            "Table '" + t.Name + "': maximum packed row size (" + std::to_string(s) + " bytes) exceeds " +
            "the device capacity (" + std::to_string(m) + " bytes from " + std::to_string(config.BlockCount) +
            " \u00d7 " + std::to_string(config.BlockSize) + "-byte blocks; oversize values spill into an overflow chain " +
            "that consumes additional blocks). " + "VarBinary column(s): " + columns + ". " +
            "Raise --block-count to \u2265 " + std::to_string(r) + ", or raise --block-size, " +
            "or reduce N in varbinary(N).");
    }
}

} // namespace vantorel
