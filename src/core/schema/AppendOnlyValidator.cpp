#include "core/schema/AppendOnlyValidator.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "core/emit/GeneratedText.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/NumberText.hpp"
#include "core/schema/SchemaParser.hpp"

namespace vantorel {

namespace {

// Where the chain ends: the line of the first QUERY statement as the parser
// finds it, and whether an earlier statement ends on that same line. Such a
// line stays in the chain, or an edit to that statement would escape it. A
// text that does not parse is not cut at all: its chain is then a superset of
// the real one, so no stored prefix is reported falsely, and the parse error
// itself is reported when the model is built.
struct ChainEnd {
    int32_t QueryLine = 0;  // 0: no QUERY statement
    bool LineShared = false;
};

ChainEnd FindChainEnd(std::string_view text) {
    try {
        int32_t lastEnd = 0;
        for (const auto& st : SchemaParser::Parse(text)) {
            if (st->Type() == StatementType::QueryDef) return {st->Line, lastEnd == st->Line};
            lastEnd = st->EndLine;
        }
    } catch (const SchemaParseException&) {
    }
    return {};
}

std::vector<AppendOnlyValidator::Digest> Chain(std::string_view text) {
    std::vector<AppendOnlyValidator::Digest> chain;
    AppendOnlyValidator::Digest h{};
    for (const auto& line : AppendOnlyValidator::ExtractActiveLines(text)) {
        h = AppendOnlyValidator::ComputeNext(h, line);
        chain.push_back(h);
    }
    return chain;
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}


// Reads through the descriptor so that a directory or an I/O error in the
// middle is reported instead of reading as an empty lock file.
std::string ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot read lock file", path);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            ThrowErrno("cannot read lock file", path);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}


bool IsChecksumText(const std::string& value) {
    if (value.size() != 64) return false;
    for (char c : value)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::vector<std::string> AppendOnlyValidator::ExtractActiveLines(std::string_view schemaText) {
    std::vector<std::string> lines;
    for (auto& line : ExtractNumberedActiveLines(schemaText)) lines.push_back(std::move(line.Text));
    return lines;
}

std::vector<AppendOnlyValidator::ActiveLine> AppendOnlyValidator::ExtractNumberedActiveLines(
    std::string_view schemaText) {
    const ChainEnd chainEnd = FindChainEnd(schemaText);
    const int32_t stopLine = chainEnd.QueryLine + (chainEnd.LineShared ? 1 : 0);
    std::vector<ActiveLine> lines;
    int32_t lineNo = 0;
    size_t start = 0;
    while (start <= schemaText.size()) {
        size_t end = schemaText.find('\n', start);
        if (end == std::string_view::npos) end = schemaText.size();
        ++lineNo;
        if (stopLine > 0 && lineNo >= stopLine) break;
        std::string_view piece = schemaText.substr(start, end - start);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        std::string trimmed = NumberText::TrimWhiteSpace(piece);
        if (!trimmed.empty() && trimmed.rfind("--", 0) != 0) lines.push_back({std::move(trimmed), lineNo});
        start = end + 1;
    }
    return lines;
}

AppendOnlyValidator::Digest AppendOnlyValidator::ComputeNext(const Digest& previous, std::string_view line) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Digest out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), previous.data(), previous.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), line.data(), line.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return out;
}

std::string AppendOnlyValidator::ToHex(const Digest& digest) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : digest) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

std::vector<std::string> AppendOnlyValidator::ReadLockFile(const std::filesystem::path& lockPath) {
    std::vector<std::string> values;
    std::error_code ec;
    if (!std::filesystem::exists(lockPath, ec)) {
        if (ec) throw std::filesystem::filesystem_error("cannot read lock file", lockPath, ec);
        return values;
    }
    std::string text = ReadWholeFile(lockPath);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string value = NumberText::TrimWhiteSpace(std::string_view(text).substr(start, end - start));
        if (!value.empty()) values.push_back(std::move(value));
        start = end + 1;
    }
    return values;
}

void AppendOnlyValidator::Validate(std::string_view schemaText, const std::filesystem::path& lockPath) {
    const std::vector<std::string> stored = ReadLockFile(lockPath);
    const std::string lockName = InputText::Shown(lockPath.filename().string());
    // A value that is no checksum at all is damage to the lock file, not an
    // edit of the schema; saying "modified" would send the user to the wrong file.
    for (size_t i = 0; i < stored.size(); ++i) {
        if (!IsChecksumText(stored[i]))
            throw VantorelError("the lock file '" + lockName + "' is damaged: its value " + std::to_string(i + 1) +
                                " is not a checksum. Restore it from version control.");
    }
    const std::vector<ActiveLine> lines = ExtractNumberedActiveLines(schemaText);
    // Lost lines are reported first, at the first missing line.
    if (stored.size() > lines.size()) {
        const int32_t after = lines.empty() ? 1 : lines.back().Number + 1;
        throw AppendOnlyViolationException(
            static_cast<int32_t>(lines.size() + 1), after,
            "Line " + std::to_string(after) + ": the schema ends before the " + std::to_string(stored.size()) +
                " lines that '" + lockName +
                "' recorded. The schema is append-only: restore the removed lines and append changes as new "
                "statements.",
            InputText::Shown(stored[lines.size()]), "");
    }
    Digest h{};
    for (size_t i = 0; i < stored.size(); ++i) {
        h = ComputeNext(h, lines[i].Text);
        const std::string actual = ToHex(h);
        if (!Utf8::EqualsIgnoreCase(stored[i], actual)) {
            const int32_t at = lines[i].Number;
            throw AppendOnlyViolationException(
                static_cast<int32_t>(i + 1), at,
                "Line " + std::to_string(at) + ": this line is not what '" + lockName +
                    "' recorded (a change of spacing inside a line counts too). The schema is append-only: "
                    "restore the line and append a statement for the change.",
                InputText::Shown(stored[i]), actual);
        }
    }
}

void AppendOnlyValidator::UpdateLockFile(std::string_view schemaText, const std::filesystem::path& lockPath) {
    std::string content;
    for (const auto& h : Chain(schemaText)) content += ToHex(h) + "\r\n";

    // Written beside the target under a fresh, exclusively created name and
    // renamed over it, so that an interrupted run leaves either the old or the
    // new lock file, never a torn one, and nothing planted beside it is followed.
    if (GeneratedText::HoldsExactly(lockPath.string(), content)) return;
    GeneratedText::ReplaceFile(lockPath.string(), content, true);
}

std::string AppendOnlyValidator::ComputeFinalChecksum(std::string_view schemaText) {
    const std::vector<Digest> chain = Chain(schemaText);
    return ToHex(chain.empty() ? Digest{} : chain.back());
}

} // namespace vantorel
