/*
 * Converts between UTF-8 bytes and code points, and classifies or case-maps single code points.
 * The string-level operations decode first and then work on code points; those that return text
 * encode it again, so malformed input bytes come back as U+FFFD. ASCII is settled by plain range
 * checks, and everything else goes through one shared locale handle.
 */
#include "core/emit/Utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace vantorel::Utf8 {

namespace {
// glibc's C.UTF-8 locale carries the Unicode simple case mappings and does
// not depend on the user's environment, which makes it invariant for us.
locale_t UnicodeLocale() {
    // Created on first use and kept for the life of the process. If creation fails, the null
    // handle stays: for characters beyond ASCII the tests then answer false and the mappings
    // return their input.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}
} // namespace

std::u32string Decode(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            n = 4;
        } else {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text gives up only its lead byte: a final E2 82
        // yields two U+FFFD, the second from the stray 82.
        if (i + n > text.size()) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out += U'\uFFFD';
            // Moves one byte, not n, so the byte that broke the sequence is read again: C3 41
            // becomes U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out += cp;
        i += n;
    }
    return out;
}

std::string Encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string Encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) out += Encode(c);
    return out;
}

size_t Length(std::string_view text) { return Decode(text).size(); }

bool IsUpper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    locale_t loc = UnicodeLocale();
    return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), loc);
}

bool IsLower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    locale_t loc = UnicodeLocale();
    return loc != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(c), loc);
}

bool IsLetter(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    locale_t loc = UnicodeLocale();
    return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(c), loc);
}

char32_t ToLowerInvariant(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    locale_t loc = UnicodeLocale();
    if (loc == static_cast<locale_t>(0)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

char32_t ToUpperInvariant(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    locale_t loc = UnicodeLocale();
    if (loc == static_cast<locale_t>(0)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    std::u32string x = Decode(a), y = Decode(b);
    // Simple case mapping turns one code point into exactly one, so texts of different lengths
    // can't match. The count is of code points, not bytes, because two cases of a letter may
    // differ in encoded size.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        // Testing plain equality first spares equal characters the locale lookup.
        if (x[i] != y[i] && ToUpperInvariant(x[i]) != ToUpperInvariant(y[i])) return false;
    }
    return true;
}

std::string ToUpper(std::string_view text) {
    std::u32string cps = Decode(text);
    for (auto& c : cps) c = ToUpperInvariant(c);
    return Encode(cps);
}

std::string ToLower(std::string_view text) {
    std::u32string cps = Decode(text);
    for (auto& c : cps) c = ToLowerInvariant(c);
    return Encode(cps);
}

} // namespace vantorel::Utf8
