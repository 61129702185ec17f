#pragma once
// The lock file <schema>.lock holds one SHA-256 chain value per active schema
// line, so that lines devices already rely on can only be appended to.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class AppendOnlyValidator {
public:
    using Digest = std::array<uint8_t, 32>;

    // Throws AppendOnlyViolationException when the schema is not an
    // append-only extension of what the lock file records.
    static void Validate(std::string_view schemaText, const std::filesystem::path& lockPath);
    // Rewrites the lock file (through a temporary file and a rename).
    static void UpdateLockFile(std::string_view schemaText, const std::filesystem::path& lockPath);
    // Hex form of the last chain value; 64 zeros when there are no active lines.
    static std::string ComputeFinalChecksum(std::string_view schemaText);

    static std::vector<std::string> ExtractActiveLines(std::string_view schemaText);
    // The same lines with their 1-based line numbers in the schema file.
    struct ActiveLine {
        std::string Text;
        int32_t Number = 0;
    };
    static std::vector<ActiveLine> ExtractNumberedActiveLines(std::string_view schemaText);
    static Digest ComputeNext(const Digest& previous, std::string_view line);
    // The stored values; empty when the file does not exist.
    static std::vector<std::string> ReadLockFile(const std::filesystem::path& lockPath);
    static std::string ToHex(const Digest& digest);
};

} // namespace vantorel
