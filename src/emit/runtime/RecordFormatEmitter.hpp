#pragma once
#include <string>

namespace vantorel {

// The on-medium record: header, payload and a CRC-32C trailer bound to the
// record's place (database, owner, block generation, index, physical copy),
// with the functions that validate, count, find and append records in a
// block image.
class RecordFormatEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
};

} // namespace vantorel
