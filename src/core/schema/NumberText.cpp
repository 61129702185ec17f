/*
 * Parses decimal numbers and trims white space, reporting bad numbers as nullopt instead of
 * throwing. The integer parsers share SignAndMagnitude and differ only in the range they accept,
 * with ParseInt32 narrowing the result of ParseInt64. ParseDouble checks the form of the text
 * itself before the C library converts it.
 */
#include "core/schema/NumberText.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/emit/Utf8.hpp"
#include "core/schema/UnicodeClasses.hpp"

namespace vantorel::NumberText {

namespace {
bool IsNumberSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimNumberSpace(std::string_view s) {
    while (!s.empty() && IsNumberSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsNumberSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Sign and magnitude of an integer text; nullopt when malformed or when the
// magnitude does not fit 64 bits.
std::optional<std::pair<bool, uint64_t>> SignAndMagnitude(std::string_view text) {
    std::string_view s = TrimNumberSpace(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // still fits (the result is UINT64_MAX), while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::make_pair(negative, value);
}
} // namespace

std::optional<int64_t> ParseInt64(std::string_view text) {
    auto sm = SignAndMagnitude(text);
    if (!sm) return std::nullopt;
    auto [negative, magnitude] = *sm;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 2^63 has no positive int64_t form, so this case cannot go through the
        // negation below.
        if (magnitude == static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
        return -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    auto v = ParseInt64(text);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
}

std::optional<uint64_t> ParseUInt64(std::string_view text) {
    auto sm = SignAndMagnitude(text);
    if (!sm) return std::nullopt;
    // "-0" is zero; any other negative value is out of range.
    if (sm->first && sm->second != 0) return std::nullopt;
    return sm->second;
}

std::optional<double> ParseDouble(std::string_view text) {
    std::string_view s = TrimNumberSpace(text);
    // Accept only [sign] digits [. digits] (or . digits): the forms the lexer
    // produces, without the hex, exponent and inf/nan forms of strtod.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "-"
    // fail.
    if (digits == 0 || i != s.size()) return std::nullopt;
    // Created once, on the first call, and kept for the life of the process; it fixes '.' as the
    // decimal point whatever locale the program has set.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    // strtod needs a terminating NUL, which a view does not promise.
    std::string copy(s);
    char* end = nullptr;
    double v = cLocale != static_cast<locale_t>(0) ? strtod_l(copy.c_str(), &end, cLocale)
                                                   : std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {
// Length of the white-space code point starting at s[i], or 0.
size_t WhiteSpaceAt(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a stray continuation byte gives 0 and so ends the trimming.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    std::u32string cp = Utf8::Decode(s.substr(i, n));
    return cp.size() == 1 && UnicodeClasses::IsWhiteSpace(cp[0]) ? n : 0;
}
} // namespace

// Works on the bytes so that text which is not valid UTF-8 passes unchanged.
std::string TrimWhiteSpace(std::string_view text) {
    std::string_view s = text;
    while (!s.empty()) {
        size_t n = WhiteSpaceAt(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to reach a lead byte.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = WhiteSpaceAt(s, start);
        // The code point must end exactly at the end of the text: for a blank followed by a stray
        // byte 80, start lands on the blank, but 1 byte does not cover both, so nothing is cut.
        if (n == 0 || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return std::string(s);
}

} // namespace vantorel::NumberText
