#pragma once
#include <string>

#include "core/emit/CodeWriter.hpp"

namespace vantorel {

// CRC-32C (Castagnoli) of the generated runtime: one table-driven function
// that checksums every record, the in-memory superblock and join-key hashes.
class Crc32cEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
    // The 256 entries of the lookup table, eight per line, one level in.
    static void EmitCrcTable(CodeWriter& writer);
    // The three tables that take four bytes in one step (each the table
    // step of the one before over a zero byte), as the braced rows of a
    // [3][256] array.
    static void EmitSliceTables(CodeWriter& writer);
};

} // namespace vantorel
