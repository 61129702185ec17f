#pragma once
// UTF-8 decoding and invariant (culture-independent) simple case mapping.
// Schema names may hold any Unicode letters; generated output is checked to
// be ASCII later, so only the mapping has to be exact, not exhaustive.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::Utf8 {

// Invalid sequences decode to U+FFFD, one per offending byte.
std::u32string Decode(std::string_view text);
std::string Encode(std::u32string_view cps);
std::string Encode(char32_t cp);
// Number of code points (for padding and truncation of report texts).
size_t Length(std::string_view text);

bool IsUpper(char32_t c);
bool IsLower(char32_t c);
bool IsLetter(char32_t c);
char32_t ToLowerInvariant(char32_t c);
char32_t ToUpperInvariant(char32_t c);
// Ordinal comparison ignoring case (simple case mapping of both sides).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

} // namespace vantorel::Utf8
