#pragma once
#include <string>

namespace vantorel {

// Payload codecs of the tree records (leaf insert, leaf delete, leaf insert
// with an overflow reference, internal pivot, overflow chunk) and their caps.
class RecordEncodingEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
};

} // namespace vantorel
