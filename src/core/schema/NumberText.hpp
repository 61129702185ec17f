#pragma once
// Culture-independent number parsing and white-space trimming for schema text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::NumberText {

// Decimal integer with optional surrounding white space (tab, LF, VT, FF, CR,
// blank) and an optional leading sign; ASCII digits only; nullopt on overflow.
std::optional<int32_t> ParseInt32(std::string_view text);
std::optional<int64_t> ParseInt64(std::string_view text);
std::optional<uint64_t> ParseUInt64(std::string_view text);
// Decimal number with an optional fraction, invariant '.'; nullopt when it is
// malformed or too large to be finite.
std::optional<double> ParseDouble(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string TrimWhiteSpace(std::string_view text);

} // namespace vantorel::NumberText
