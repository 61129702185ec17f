#pragma once
#include <string>
#include <string_view>

namespace vantorel::GeneratedText {

// Throws InvalidOperationError naming the first character above U+007F with
// its 1-based line and column.
void ValidateAscii(std::string_view content, std::string_view context);
// Validates, then writes the file whole (through a temporary file and a
// rename, so a reader never sees half a file).
void WriteAsciiFile(const std::string& path, std::string_view content);

} // namespace vantorel::GeneratedText
