/*
 * Hands out header and source text by reference to function-local statics, so the references
 * outlive the call.
 */
#include "emit/BlockAddressingEmitter.hpp"

namespace vantorel {

const std::string& BlockAddressingEmitter::BuildHeader() {
    static const std::string text;
    return text;
}
const std::string& BlockAddressingEmitter::BuildSource() {
    static const std::string text;
    return text;
}

} // namespace vantorel
