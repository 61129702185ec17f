/*
 * Rewrites text so that control bytes and broken encodings in it show up as \xNN escapes. Shown
 * treats a quoted fragment byte by byte, while Printable walks a whole message and keeps a
 * multi-byte sequence only when Utf8SequenceLength accepts it. Both write through AppendEscaped,
 * and since Shown yields plain ASCII, its output passes through Printable without being escaped
 * twice.
 */
#include "core/schema/InputText.hpp"

#include <cstdint>

namespace vantorel::InputText {

namespace {

void AppendEscaped(std::string& out, unsigned char b) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8SequenceLength(std::string_view s) {
    // Needs a non-empty s; Printable calls it only while bytes remain.
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string Shown(std::string_view text) {
    const bool cut = text.size() > kMaxShownBytes;
    // The limit counts input bytes: 80 control bytes still grow to 320 characters plus the dots.
    if (cut) text = text.substr(0, kMaxShownBytes);
    std::string out;
    out.reserve(text.size() + 3);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (IsControl(b) || b >= 0x80) {
            AppendEscaped(out, b);
        } else {
            out += ch;
        }
    }
    if (cut) out += "...";
    return out;
}

std::string Printable(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    size_t i = 0;
    while (i < message.size()) {
        const auto b = static_cast<unsigned char>(message[i]);
        if (b < 0x80) {
            if (IsControl(b)) {
                AppendEscaped(out, b);
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        size_t n = Utf8SequenceLength(message.substr(i));
        // U+0080..U+009F are terminal controls too.
        if (n == 2 && b == 0xC2 && static_cast<unsigned char>(message[i + 1]) < 0xA0) n = 0;
        if (n == 0) {
            // Only one byte is consumed, so the scan recovers at the next: E2 41 gives \xE2 and
            // then A.
            AppendEscaped(out, b);
            ++i;
        } else {
            out.append(message.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace vantorel::InputText
