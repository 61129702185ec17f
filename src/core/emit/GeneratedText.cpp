#include "core/emit/GeneratedText.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"

namespace vantorel::GeneratedText {

void ValidateAscii(std::string_view content, std::string_view context) {
    // Fast path: pure ASCII bytes need no decoding.
    bool ascii = true;
    for (char ch : content) {
        if (static_cast<unsigned char>(ch) > 0x7F) {
            ascii = false;
            break;
        }
    }
    if (ascii) return;
    std::u32string cps = Utf8::Decode(content);
    int64_t line = 1, column = 1;
    for (char32_t c : cps) {
        if (c > 0x7F) {
            char code[16];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            throw InvalidOperationError("Generated output '" + std::string(context) +
                                        "' contains non-ASCII character U+" + code + " at line " +
                                        std::to_string(line) + ", column " + std::to_string(column) + ".");
        }
        if (c == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

void WriteAsciiFile(const std::string& path, std::string_view content) {
    namespace fs = std::filesystem;
    ValidateAscii(content, fs::path(path).filename().string());
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw VantorelError("Cannot write '" + path + "'.");
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            throw VantorelError("Cannot write '" + path + "'.");
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw VantorelError("Cannot write '" + path + "'.");
    }
}

} // namespace vantorel::GeneratedText
