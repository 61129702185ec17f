/*
 * Returns a reference to one function-local static string, constructed on first call.
 */
#include "emit/RecordsEmitter.hpp"

namespace vantorel {

const std::string& RecordsEmitter::BuildHeader() {
    static const std::string text;
    return text;
}

} // namespace vantorel
