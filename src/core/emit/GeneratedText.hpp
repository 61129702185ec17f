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

// Writes `content` to a new file beside `path` and returns the new file's
// path. The file is created exclusively under a fresh name, so nothing that
// already sits in the directory (a planted symlink, a stale temporary) is
// opened, followed or truncated. With `sync` the data reaches the device
// before this returns. On failure nothing is left behind.
std::string WriteTemporaryBeside(const std::string& path, std::string_view content, bool sync);
// Renames a file made by WriteTemporaryBeside over `path` (a symlink at
// `path` is replaced, not followed) and, with `sync`, makes the rename
// durable. On failure the temporary is removed.
void ReplaceWithTemporary(const std::string& temporary, const std::string& path, bool sync);
// Both steps: `path` ends up holding exactly `content`, or is left as it was.
void ReplaceFile(const std::string& path, std::string_view content, bool sync);
// Whether `path` is a regular file (not a symlink) that already holds exactly
// `content`: a run that changes nothing leaves such a file untouched, so that
// build systems see no new modification time.
bool HoldsExactly(const std::string& path, std::string_view content);

} // namespace vantorel::GeneratedText
