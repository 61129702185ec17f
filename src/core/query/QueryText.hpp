#pragma once
// Culture-independent text helpers of the query compiler: names compare
// ordinally ignoring ASCII letter case, numbers parse in invariant form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::querytext {

std::string Upper(std::string_view text);
std::string Lower(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A 32-bit signed integer with optional surrounding white space and sign;
// none when the text is not such a number or is out of range.
std::optional<int32_t> TryParseInt32(std::string_view text);

// An int64 value clamped into the int32 range; estimates saturate instead
// of wrapping.
int32_t Saturate32(int64_t value);

} // namespace vantorel::querytext
