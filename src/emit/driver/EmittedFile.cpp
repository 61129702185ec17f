/*
 * Sorts emitted header text into public, detail and internal parts, and wraps finished bodies into
 * complete C files. Split does the sorting in one pass: it tracks which VTOR block is open and how
 * deeply conditionals are nested in it, and asks a callback for the string that takes each line.
 * The two section methods differ only in that callback. The wrap methods add the banner, the
 * include guard or include lines, and a final newline where the body lacks one.
 */
#include "emit/driver/EmittedFile.hpp"

#include "core/emit/CodeWriter.hpp"

namespace vantorel {

namespace {

std::string_view TrimStart(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\v' ||
                            s[i] == '\f'))
        ++i;
    return s.substr(i);
}

// substr clamps the length, so a line shorter than the prefix compares unequal and does not throw.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Text that ends in a newline yields one last empty line: "a\nb\n" gives a, b and an empty view.
// The views point into text, which must outlive them.
std::vector<std::string_view> SplitLines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (true) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

// Drops a carriage return only directly before a newline; a lone one is kept.
std::string NormalizeNewlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

enum class Block { None, Detail, Internal };

// Walks the lines once; `sink` picks the buffer for public/detail/internal.
template <typename Sink>
void Split(std::string_view text, Sink&& sink) {
    // Must stay a named local, since the line views below point into it.
    const std::string normalized = NormalizeNewlines(text);
    const auto lines = SplitLines(normalized);
    Block block = Block::None;
    int depth = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The last line gets no newline, so text comes back with the same ending it had.
        const bool last = i + 1 == lines.size();
        // Trimmed only for recognising directives; append writes the full line with its
        // indentation.
        const std::string_view t = TrimStart(line);
        auto append = [&](Block target) {
            std::string& out = sink(target);
            out += line;
            if (!last) out += '\n';
        };
        if (block == Block::None) {
            // The marker line is dropped, not copied. Outside a VTOR block other conditionals are
            // ordinary text, so depth is counted only once a block is open.
            if (StartsWith(t, "#ifdef VTOR_DETAIL")) {
                block = Block::Detail;
                depth = 1;
            } else if (StartsWith(t, "#ifdef VTOR_INTERNAL")) {
                block = Block::Internal;
                depth = 1;
            } else {
                append(Block::None);
            }
            continue;
        }
        // The prefix also matches #ifdef and #ifndef, so every nested conditional raises the
        // depth.
        if (StartsWith(t, "#if")) {
            ++depth;
            append(block);
        } else if (StartsWith(t, "#endif")) {
            // Only the #endif that closes the marker is dropped. The marker sets depth 1 and a
            // nested #ifdef makes it 2; its #endif brings back 1 and is copied, and the next one
            // reaches 0 and ends the block.
            if (--depth == 0) {
                block = Block::None;
            } else {
                append(block);
            }
        } else {
            append(block);
        }
    }
}

std::string Banner(std::string_view fileName) {
    CodeWriter w;
    w.FileHeader(fileName);
    return w.ToString();
}

} // namespace

EmittedFile::Sections EmittedFile::SplitSections(std::string_view text) {
    Sections s;
    // The explicit reference return type makes lines append to the section itself; a plain auto
    // return would hand back a copy.
    Split(text, [&](Block b) -> std::string& {
        switch (b) {
        case Block::Detail:
            return s.Detail;
        case Block::Internal:
            return s.Internal;
        default:
            return s.Public;
        }
    });
    return s;
}

EmittedFile::PublicAndInternal EmittedFile::SplitPublicAndInternal(std::string_view text) {
    PublicAndInternal s;
    Split(text, [&](Block b) -> std::string& { return b == Block::Internal ? s.Internal : s.Public; });
    return s;
}

std::string EmittedFile::WrapHeader(std::string_view fileName, std::string_view guard, std::string_view body) {
    std::string out = Banner(fileName);
    out += "#ifndef ";
    out += guard;
    out += "\r\n#define ";
    out += guard;
    out += "\r\n\r\n";
    // C++ callers link against the C definitions by their C names.
    out += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
    out += body;
    // Keeps the next directive on its own line. The empty test comes first because back() on an
    // empty view is undefined.
    if (body.empty() || body.back() != '\n') out += '\n';
    out += "\n#ifdef __cplusplus\n}\n#endif\n\n";
    out += "#endif /* ";
    out += guard;
    out += " */\n";
    return out;
}

std::string EmittedFile::WrapSource(std::string_view fileName, std::string_view body,
                                    const std::vector<std::string>& includes) {
    std::string out = Banner(fileName);
    for (const auto& name : includes) out += "#include \"" + name + "\"\r\n";
    out += "\r\n";
    out += body;
    if (body.empty() || body.back() != '\n') out += '\n';
    return out;
}

std::string EmittedFile::WrapSourceWithInternal(std::string_view fileName, std::string_view body,
                                                const std::vector<std::string>& includes) {
    // Only this exact text with a bare newline is removed.
    static constexpr std::string_view kDefine = "#define VTOR_INTERNAL\n";
    std::string cleaned;
    cleaned.reserve(body.size());
    size_t pos = 0;
    // Copies the stretches between the matches, so the define is removed wherever it occurs in a
    // body joined from several pieces. Each round moves past a whole match, so the loop ends.
    while (pos < body.size()) {
        size_t hit = body.find(kDefine, pos);
        if (hit == std::string_view::npos) {
            cleaned += body.substr(pos);
            break;
        }
        cleaned += body.substr(pos, hit - pos);
        pos = hit + kDefine.size();
    }
    return WrapSource(fileName, cleaned, includes);
}

} // namespace vantorel
