#pragma once
// The runtime's fixed C lives in template files under src/runtime/, embedded
// into the generator at build time (cmake/EmbedTemplates.cmake). This loader
// is the one way an emitter turns such a file into output text.
//
// A template file is: an opening comment, a prelude that only serves to
// compile the file on its own (includes), the line "/* VTOR_TEMPLATE_BODY */",
// then the body that goes into the output. Holes in the body are identifiers
// VTOR_HOLE_<NAME> (upper case, digits, underscores); the emitter fills each
// from a name -> text map keyed by <NAME>. Filling is strict: a hole the map
// does not fill, a value no hole uses, and any VTOR_HOLE_ left in the result
// are errors (InvalidOperationError naming the template).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emit/CodeWriter.hpp"

namespace vantorel::RuntimeTemplate {

// One embedded file: its path below src/runtime/ and its whole text.
struct EmbeddedFile {
    const char* Path;
    const char* Text;
    size_t Size;
};

// Every embedded template file, sorted by path (written by the build).
std::span<const EmbeddedFile> EmbeddedFiles();

// Hole values: <NAME> (without the VTOR_HOLE_ prefix) and its text. A value
// may span lines; its lines after the first stand at column 0, so it carries
// its own indentation. One trailing line end of a value is dropped.
using Holes = std::vector<std::pair<std::string, std::string>>;

// The whole text of the template file at `path` (e.g. "block/cache.c").
std::string_view FileText(std::string_view path);

// Writes the filled body of the template at `path` through the writer, one
// line at a time; assertion lines get the anchor "<path>:<line>" of the
// template line they come from.
void Write(CodeWriter& writer, std::string_view path, const Holes& holes = {});

// The same as a string (CR LF line ends, like every writer text).
std::string Render(std::string_view path, const Holes& holes = {});

// Write over a given file text: the part the unit tests drive directly.
void WriteText(CodeWriter& writer, std::string_view path, std::string_view fileText, const Holes& holes);

} // namespace vantorel::RuntimeTemplate
