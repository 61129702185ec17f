/*
 * Each builder returns a reference to its own function-local static string, constructed once on
 * the first call.
 */
#include "emit/RecordFormatEmitter.hpp"

namespace vantorel {

const std::string& RecordFormatEmitter::BuildHeader() {
    static const std::string text;
    return text;
}
const std::string& RecordFormatEmitter::BuildSource() {
    static const std::string text;
    return text;
}

} // namespace vantorel
