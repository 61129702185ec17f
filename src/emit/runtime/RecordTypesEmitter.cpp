/*
 * Renders the record types header from its template and returns the cached string.
 */
#include "emit/runtime/RecordTypesEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& RecordTypesEmitter::BuildHeader() {
    static const std::string text = RuntimeTemplate::Render("records/record_types.h");
    return text;
}

} // namespace vantorel
