/*
 * Generates the C text of a CRC-32C function and its 256-entry lookup table. The table is computed
 * here rather than stored, and written between two fixed pieces of source. Header and source text
 * are each built on the first request and then kept.
 */
#include "emit/Crc32cEmitter.hpp"

#include <cstdint>
#include <cstdio>

namespace vantorel {

namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78U;

uint32_t TableEntry(uint32_t index) {
    uint32_t value = index;
    // Each step drops the lowest bit and mixes in the polynomial if that bit was 1. Index 128
    // shifts down to 1 in seven steps, and the eighth gives 0x82F63B78.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1U) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
    return value;
}

std::string BuildHeaderText() {
    CodeWriter w;
    w.Lines(R"(#include <stdint.h>
#include <stddef.h>

/* CRC-32C (Castagnoli, reflected). Start with prev_crc 0; pass the result of
 * one call as prev_crc of the next to checksum data given in pieces. */
uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len);
)");
    w.Blank();
    return w.ToString();
}

std::string BuildSourceText() {
    CodeWriter w;
    w.Lines(R"(/* ---- CRC-32C ----------------------------------------------------------
 * Byte-at-a-time table lookup: 1 KiB of read-only data, no state, so any
 * thread may call it. */
static const uint32_t vtor_crc32c_table[256] =
{)");
    Crc32cEmitter::EmitCrcTable(w);
    // Inverting on entry undoes the inversion on return, which is what lets a result be passed
    // back in as prev_crc.
    w.Lines(R"(};

uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t crc = ~prev_crc;
    size_t i;
    for (i = 0U; i < len; ++i)
    {
        crc = vtor_crc32c_table[(crc ^ (uint32_t)p[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}
)");
    w.Blank();
    return w.ToString();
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
            // The very last entry gets no comma, and the end of a row gets one without a trailing
            // space.
            if (index != 255) line += col == 7 ? "," : ", ";
        }
        writer.Line(line);
    }
    writer.Dedent();
}

const std::string& Crc32cEmitter::BuildHeader() {
    static const std::string text = BuildHeaderText();
    return text;
}

const std::string& Crc32cEmitter::BuildSource() {
    static const std::string text = BuildSourceText();
    return text;
}

} // namespace vantorel
