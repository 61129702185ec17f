/*
 * Computes the CRC-32C lookup tables at generation time and splices them as C text into a source
 * template. BuildSourceText fills one writer with the plain table and another with the slice
 * tables; both go through EmitEntries, which takes the entry function as a pointer. The finished
 * header and source are kept in function-local statics.
 */
#include "emit/runtime/Crc32cEmitter.hpp"

#include <cstdint>
#include <cstdio>

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78U;

// Runs one byte through eight shift-and-xor steps, low bit first; index 128 shifts down to 1 in
// seven steps and the eighth yields 0x82F63B78.
uint32_t TableEntry(uint32_t index) {
    uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1U) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
    return value;
}

// Entry index of slice k: the table step taken k + 1 more times over a zero
// byte, so that slice k gives a byte's share of the state k + 1 bytes later.
uint32_t SliceEntry(uint32_t slice, uint32_t index) {
    uint32_t value = TableEntry(index);
    for (uint32_t k = 0; k <= slice; ++k) value = (value >> 8) ^ TableEntry(value & 0xFFU);
    return value;
}

void EmitEntries(CodeWriter& writer, uint32_t (*entry)(uint32_t, uint32_t), uint32_t slice) {
    for (uint32_t row = 0; row < 32; ++row) {
        std::string line;
        for (uint32_t col = 0; col < 8; ++col) {
            uint32_t index = row * 8 + col;
            char text[16];
            std::snprintf(text, sizeof text, "0x%08XU", static_cast<unsigned>(entry(slice, index)));
            line += text;
            // A row's last entry takes a comma without a trailing space, and entry 255 takes none
            // because it ends the list.
            if (index != 255) line += col == 7 ? "," : ", ";
        }
        writer.Line(line);
    }
}

// Ignores the slice number so that the plain table fits the function pointer of EmitEntries.
uint32_t PlainEntry(uint32_t, uint32_t index) { return TableEntry(index); }

std::string BuildSourceText() {
    CodeWriter table;
    CodeWriter slices;
    Crc32cEmitter::EmitCrcTable(table);
    Crc32cEmitter::EmitSliceTables(slices);
    return RuntimeTemplate::Render("records/crc32c.c",
                                   {{"CRC32C_TABLE", table.ToString()}, {"CRC32C_SLICES", slices.ToString()}});
}

} // namespace

void Crc32cEmitter::EmitCrcTable(CodeWriter& writer) {
    writer.Indent();
    EmitEntries(writer, PlainEntry, 0);
    writer.Dedent();
}

void Crc32cEmitter::EmitSliceTables(CodeWriter& writer) {
    for (uint32_t slice = 0; slice < 3; ++slice) {
        // Later passes close the previous group as they open their own, which leaves the last
        // brace to the line after the loop.
        writer.Line(slice == 0 ? "{" : "}, {");
        writer.Indent();
        EmitEntries(writer, SliceEntry, slice);
        writer.Dedent();
    }
    writer.Line("}");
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
