/*
 * Renders the C header and source of the record encoding from templates without substitutions and
 * returns references to strings that live until exit.
 */
#include "emit/runtime/RecordEncodingEmitter.hpp"

#include "core/emit/RuntimeTemplate.hpp"

namespace vantorel {

const std::string& RecordEncodingEmitter::BuildHeader() {
    static const std::string text = RuntimeTemplate::Render("records/record_encoding.h");
    return text;
}

const std::string& RecordEncodingEmitter::BuildSource() {
    static const std::string text = RuntimeTemplate::Render("records/record_encoding.c");
    return text;
}

} // namespace vantorel
