#pragma once
// The call site of a code-writer call. std::source_location where the
// standard library has it; otherwise (clang 14 with libstdc++ 12, which hides
// the header from that compiler) the same two fields from the compiler's
// builtins, which also take the caller's position as default arguments.
#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace vantorel {
using SourceLocation = std::source_location;
}
#else
namespace vantorel {
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation l;
        l.file_ = file;
        l.line_ = line;
        return l;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
} // namespace vantorel
#endif
