/*
 * Fills the holes of embedded C templates and writes the result through a CodeWriter. Write finds
 * a template by path and hands its text to WriteText, which walks the lines after the body marker
 * and replaces each hole with its value; Render does the same into a fresh writer and returns the
 * text. Line numbers travel with the lines so that TemplateLine can name the template line.
 * Template and values must match both ways: a missing, repeated or unused value throws
 * InvalidOperationError.
 */
#include "core/emit/RuntimeTemplate.hpp"

#include <algorithm>
#include <set>

#include "core/model/Errors.hpp"

namespace vantorel::RuntimeTemplate {

namespace {

constexpr std::string_view kHolePrefix = "VTOR_HOLE_";
constexpr std::string_view kBodyMarker = "/* VTOR_TEMPLATE_BODY */";

bool IsIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Lower-case letters are left out on purpose: WriteText uses the difference from IsIdentChar to
// reject a name such as VTOR_HOLE_SIZEx.
bool IsHoleNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

[[noreturn]] void Fail(std::string_view path, const std::string& message) {
    throw InvalidOperationError("Runtime template '" + std::string(path) + "': " + message);
}

// Text is a view into the template text, which must outlive the line.
struct Line {
    std::string_view Text;
    int32_t Number;
};

// The body lines (after the marker line) with their line numbers in the file.
std::vector<Line> BodyLines(std::string_view path, std::string_view text) {
    std::vector<Line> lines;
    bool inBody = false;
    int32_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        ++number;
        if (inBody) {
            // The number counts from the top of the file, marker and preceding lines included, so
            // it matches what an editor shows.
            lines.push_back({line, number});
        } else if (line == kBodyMarker) {
            inBody = true;
        }
        // When the text ends in LF, start now equals its size and no empty last line is added.
        start = end + 1;
    }
    if (!inBody) Fail(path, "has no line \"" + std::string(kBodyMarker) + "\" that starts its body.");
    return lines;
}

// Splits a value at its line ends (LF or CR LF); one trailing line end adds
// no empty last piece.
std::vector<std::string_view> ValueLines(std::string_view value) {
    std::vector<std::string_view> pieces;
    if (!value.empty() && value.back() == '\n') {
        value.remove_suffix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    }
    size_t start = 0;
    // Runs at least once, so even an empty value yields one empty piece and the caller may take
    // front() unchecked. "a\r\nb\n" yields "a" and "b".
    while (true) {
        size_t end = value.find('\n', start);
        std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                      : end - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

void WriteOne(CodeWriter& writer, std::string_view text, std::string_view path, int32_t number) {
    if (text.empty()) {
        writer.Blank();
    } else if (text.find("/* emit: ") != std::string_view::npos) {
        writer.Line(text, "", 0); // a filled value that carries its own anchor
    } else {
        writer.TemplateLine(text, path, number);
    }
}

} // namespace

std::string_view FileText(std::string_view path) {
    for (const auto& f : EmbeddedFiles()) {
        if (path == f.Path) return {f.Text, f.Size};
    }
    throw InvalidOperationError("Runtime template '" + std::string(path) +
                                "' does not exist: no such file below src/runtime/ was embedded.");
}

void WriteText(CodeWriter& writer, std::string_view path, std::string_view fileText, const Holes& holes) {
    std::set<std::string, std::less<>> used;
    // Without this check valueOf would silently use the first of two values.
    for (size_t i = 0; i < holes.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (holes[j].first == holes[i].first) Fail(path, "hole VTOR_HOLE_" + holes[i].first + " given twice.");
    }
    auto valueOf = [&](std::string_view name) -> const std::string& {
        for (const auto& [key, value] : holes)
            if (key == name) return value;
        Fail(path, "hole VTOR_HOLE_" + std::string(name) + " has no value.");
    };

    // Lines are written as they are filled; on an error nothing of the
    // writer's text is used, since the exception ends the generation.
    for (const Line& line : BodyLines(path, fileText)) {
        std::string current;
        const std::string_view text = line.Text;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t hit = text.find(kHolePrefix, pos);
            if (hit == std::string_view::npos) {
                current.append(text.substr(pos));
                break;
            }
            // Rejects a prefix found in the middle of a longer word, such as MY_VTOR_HOLE_A.
            if (hit > 0 && IsIdentChar(text[hit - 1])) {
                Fail(path, "line " + std::to_string(line.Number) + " has VTOR_HOLE_ inside an identifier.");
            }
            size_t end = hit + kHolePrefix.size();
            while (end < text.size() && IsHoleNameChar(text[end])) ++end;
            // The name runs as far as hole characters go, so an empty name or one that stops at a
            // lower-case letter fails here. Two holes with nothing between them read as a single
            // name.
            if (end == hit + kHolePrefix.size() || (end < text.size() && IsIdentChar(text[end]))) {
                Fail(path, "line " + std::to_string(line.Number) +
                               " has a malformed hole (a hole is VTOR_HOLE_ and an upper-case name).");
            }
            const std::string_view name = text.substr(hit + kHolePrefix.size(), end - hit - kHolePrefix.size());
            const std::string& value = valueOf(name);
            // Values are not scanned again, because pos moves past the hole, so a hole inside a
            // value would never be filled.
            if (value.find(kHolePrefix) != std::string::npos)
                Fail(path, "value for VTOR_HOLE_" + std::string(name) + " contains VTOR_HOLE_, which would stay in the output.");
            used.insert(std::string(name));
            current.append(text.substr(pos, hit - pos));
            const auto pieces = ValueLines(value);
            current.append(pieces.front());
            // Each piece but the last ends an output line; the last stays in current and is joined
            // by the rest of the template line. "x = VTOR_HOLE_A;" with the value "1 +\n2" writes
            // "x = 1 +" and then "2;". Both carry the number of the same template line.
            for (size_t k = 1; k < pieces.size(); ++k) {
                WriteOne(writer, current, path, line.Number);
                current.assign(pieces[k]);
            }
            pos = end;
        }
        WriteOne(writer, current, path, line.Number);
    }
    // Known only after the whole body has been walked, so the writer already holds the text when
    // this throws.
    for (const auto& [key, value] : holes) {
        if (!used.contains(key)) Fail(path, "value for VTOR_HOLE_" + key + " is given but the template has no such hole.");
    }
}

void Write(CodeWriter& writer, std::string_view path, const Holes& holes) {
    WriteText(writer, path, FileText(path), holes);
}

std::string Render(std::string_view path, const Holes& holes) {
    CodeWriter w;
    Write(w, path, holes);
    return w.ToString();
}

} // namespace vantorel::RuntimeTemplate
