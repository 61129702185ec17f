/*
 * Each builder returns a reference to its own function-local static string, constructed once on
 * the first call.
 */
#include "emit/RecordEncodingEmitter.hpp"

namespace vantorel {

const std::string& RecordEncodingEmitter::BuildHeader() {
    static const std::string text;
    return text;
}
const std::string& RecordEncodingEmitter::BuildSource() {
    static const std::string text;
    return text;
}

} // namespace vantorel
