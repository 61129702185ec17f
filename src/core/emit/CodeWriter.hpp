#pragma once
// The text builder every emitter writes C through: four-space indentation,
// CR LF line ends, braces on their own lines, and the diagnostic anchor that
// ties each generated assertion to the emitter line that wrote it.
#include <cstdint>
#include <initializer_list>
#include "core/emit/SourceLocation.hpp"
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class CodeWriter {
public:
    // Closes its block (with the suffix) when it goes out of scope.
    class [[nodiscard]] BlockScope {
    public:
        BlockScope(CodeWriter* writer, std::string suffix) : writer_(writer), suffix_(std::move(suffix)) {}
        BlockScope(const BlockScope&) = delete;
        BlockScope& operator=(const BlockScope&) = delete;
        BlockScope(BlockScope&& other) noexcept : writer_(other.writer_), suffix_(std::move(other.suffix_)) {
            other.writer_ = nullptr;
        }
        BlockScope& operator=(BlockScope&&) = delete;
        ~BlockScope() {
            if (writer_) writer_->CloseBlock(suffix_);
        }

    private:
        CodeWriter* writer_;
        std::string suffix_;
    };

    CodeWriter() = default;

    // One line at the current indentation; an assertion line gets the anchor
    // naming the emitting source file's base name and line.
    void Line(std::string_view text, SourceLocation loc = SourceLocation::current());
    void Line(std::string_view text, std::string_view sourceFile, int32_t sourceLine);
    // The same with the anchor's file name written as given (a runtime
    // template's path below src/runtime/, such as "block/cache.c").
    void TemplateLine(std::string_view text, std::string_view sourceFile, int32_t sourceLine);
    // Several lines at once (a raw-string template): split at LF, each written
    // through Line with the same source location. A trailing LF adds no line.
    void Lines(std::string_view text, SourceLocation loc = SourceLocation::current());
    void Blank();
    void DocComment(std::initializer_list<std::string_view> lines,
                    SourceLocation loc = SourceLocation::current());
    void DocComment(const std::vector<std::string>& lines,
                    SourceLocation loc = SourceLocation::current());

    void OpenBlock(std::string_view header = "", SourceLocation loc = SourceLocation::current());
    void CloseBlock(std::string_view suffix = "", SourceLocation loc = SourceLocation::current());

    BlockScope If(std::string_view condition, SourceLocation loc = SourceLocation::current());
    BlockScope ElseIf(std::string_view condition, SourceLocation loc = SourceLocation::current());
    BlockScope Else(SourceLocation loc = SourceLocation::current());
    BlockScope For(std::string_view header, SourceLocation loc = SourceLocation::current());
    BlockScope While(std::string_view condition, SourceLocation loc = SourceLocation::current());
    BlockScope Switch(std::string_view expression, SourceLocation loc = SourceLocation::current());
    BlockScope TypedefStruct(std::string_view typeName,
                             SourceLocation loc = SourceLocation::current());
    BlockScope TypedefEnum(std::string_view typeName, SourceLocation loc = SourceLocation::current());

    void FileHeader(std::string_view fileName);

    // Raise or lower the indentation by one level directly (never below 0).
    void Indent() { ++level_; }
    void Dedent() {
        if (level_ > 0) --level_;
    }
    int32_t Level() const { return level_; }

    const std::string& ToString() const { return text_; }

    static bool IsDiagnosticAnchor(std::string_view text);

private:
    BlockScope Open(std::string header, std::string suffix, SourceLocation loc);

    std::string text_;
    int32_t level_ = 0;
};

} // namespace vantorel
