#include "emit/runtime/Crc32cEmitter.hpp"

#include <cstdint>
#include <cstdio>

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78U;

uint32_t TableEntry(uint32_t index) {
    uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1U) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
    return value;
}

std::string BuildSourceText() {
    CodeWriter table;
    Crc32cEmitter::EmitCrcTable(table);
    return RuntimeTemplate::Render("records/crc32c.c", {{"CRC32C_TABLE", table.ToString()}});
}

} // namespace

void Crc32cEmitter::EmitCrcTable(CodeWriter& writer) {
    writer.Indent();
    for (uint32_t row = 0; row < 32; ++row) {
        std::string line;
        for (uint32_t col = 0; col < 8; ++col) {
            uint32_t index = row * 8 + col;
            char entry[16];
            std::snprintf(entry, sizeof entry, "0x%08XU", static_cast<unsigned>(TableEntry(index)));
            line += entry;
            if (index != 255) line += col == 7 ? "," : ", ";
        }
        writer.Line(line);
    }
    writer.Dedent();
}

const std::string& Crc32cEmitter::BuildHeader() {
    static const std::string text = RuntimeTemplate::Render("records/crc32c.h");
    return text;
}

const std::string& Crc32cEmitter::BuildSource() {
    static const std::string text = BuildSourceText();
    return text;
}

} // namespace vantorel
