#pragma once
#include <string>

namespace vantorel {

// Block references (replicas plus tag, with their packed little-endian form),
// the logical-to-physical block scatter and the bad-block bitmap test.
class BlockAddressingEmitter {
public:
    // Schema-independent texts, built once per process on first use.
    static const std::string& BuildHeader();
    static const std::string& BuildSource();
};

} // namespace vantorel
