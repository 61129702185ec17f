#pragma once
// Helpers of the emitter tests that search emitted text.
#include <cstddef>
#include <string>

namespace vantorel::testing {

// The text with carriage returns dropped, so that searches can use "\n".
inline std::string Lf(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// How many times what occurs in text, without overlaps.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

} // namespace vantorel::testing
