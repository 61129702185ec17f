/*
 * Renders the C header and source of the record format from their templates; each text is cached
 * in its own function-local static.
 */
#include "emit/runtime/RecordFormatEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& RecordFormatEmitter::BuildHeader() {
    static const std::string text = RuntimeTemplate::Render("records/record_format.h");
    return text;
}

const std::string& RecordFormatEmitter::BuildSource() {
    static const std::string text = RuntimeTemplate::Render("records/record_format.c");
    return text;
}

} // namespace vantorel
