#pragma once
#include <string>

namespace vantorel {

// The record type codes: byte 0 of every record on the medium.
class RecordTypesEmitter {
public:
    // Record types header text (schema-independent, built once).
    static const std::string& BuildHeader();
};

} // namespace vantorel
