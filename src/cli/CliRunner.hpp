#pragma once
// The command-line face of the generator: option parsing, usage and version,
// the schema front end, report mode and generation mode with its caveats,
// confirmation prompt, generation and lock-file update.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Errors.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"

namespace vantorel {

class CliRunner {
public:
    // Built once by the entry point. The hooks are extension points for a host
    // that embeds the runner; the program itself leaves them unset.
    struct Options {
        std::string ProductName = "Vantorel";
        // Called at the end of MakeConfig; a returned configuration replaces the built one.
        std::function<std::optional<GeneratorConfig>(const GeneratorConfig& config, const std::string& schemaText)>
            ConfigHook;
        // Generation mode only: caveats that follow the runner's storage caveats.
        std::function<std::vector<std::string>(const std::string& schemaText, const GeneratorConfig& config,
                                               const SchemaModel& model)>
            ExtraCaveatsHook;
        // Generation mode only: switches the driver to migrations and runs after it.
        std::function<void(const std::string& schemaText, const std::string& outputDirectory)> MigrationHook;
    };

    // Where a run reads and writes; the entry point passes the process's
    // standard streams, tests pass string streams.
    struct Console {
        std::ostream& Out;
        std::ostream& Err;
        std::istream& In;
        bool InputRedirected;
    };

    // Run-local option values, with their defaults before parsing.
    struct Arguments {
        std::string SchemaPath;
        std::string OutputDirectory = ".";
        int32_t BlockSize = 16384;
        int32_t ProgramPageSize = 0;
        int32_t CacheSize = 1048576;
        int64_t BlockCount = 0;  // 0: not given
        int32_t MetadataReplicas = 3;
        vantorel::LockStrategy LockStrategy = vantorel::LockStrategy::Mtx;
        int32_t ReadRepairAttempts = 1;
        int32_t MaxStack = 65536;
        bool InternalAsserts = false;
        bool Quiet = false;
        bool Yes = false;
        bool Strict = false;
        bool Stats = false;
        bool Memory = false;
        bool Caveats = false;
        bool SkipLockCheck = false;

        bool ReportMode() const { return Stats || Memory || Caveats; }
    };

    // The whole run on the process's standard streams; returns the exit code.
    static int32_t Run(const std::vector<std::string>& arguments, const Options& options);
    static int32_t Run(const std::vector<std::string>& arguments, const Options& options, Console& console);

    // Usage, version, the schema-path check and the option loop. Returns the
    // values, or nothing with `exitCode` set when parsing ended the run.
    static std::optional<Arguments> ParseArguments(const std::vector<std::string>& arguments,
                                                   const Options& options, Console& console, int32_t& exitCode);

    static void PrintUsage(std::ostream& out, std::string_view productName, std::string_view versionText,
                           bool withMigration);
    static std::string TitleLine(std::string_view productName, std::string_view versionText);
    // The version recorded by the build, or "dev".
    static std::string VersionText();

    // "16k", "2M", "4096": a 32-bit size; throws ArgumentError when the text is
    // no number or the value does not fit.
    static int32_t ParseByteSize(std::string_view text);
    static std::string FormatBytes(int64_t bytes);

    static GeneratorConfig MakeConfig(int64_t blockCount, const Arguments& arguments, const std::string& checksum,
                                      const SchemaModel& model, const std::string& schemaText,
                                      const Options& options);

    // Reports (standard output); the first three print nothing when quiet.
    static void PrintStats(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                           const GeneratorConfig& config, bool quiet);
    static void PrintMemory(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                            const GeneratorConfig& config, bool quiet);
    static void PrintCaveats(std::ostream& out, const SchemaModel& model, const std::vector<QueryPlan>& plans,
                             const GeneratorConfig& config, bool quiet);
    static void PrintGenerationQuerySummary(std::ostream& out, const std::vector<QueryPlan>& plans);

    // The runner's own storage caveats (generation mode).
    static std::vector<std::string> StorageCaveats(const SchemaModel& model, const GeneratorConfig& config);

    // Larger schema files are refused before they are read.
    static constexpr size_t kMaxSchemaBytes = size_t{64} * 1024 * 1024;
    // Reads a schema file as UTF-8 text without a leading byte-order mark;
    // refuses anything but a regular file of at most kMaxSchemaBytes.
    static std::string ReadSchemaText(const std::string& path);

private:
    static int32_t RunParsed(const Arguments& args, const Options& options, Console& console);
    static int32_t RunOnSchema(const Arguments& args, const Options& options, Console& console,
                               const std::string& schemaText, std::optional<SchemaModel>& built);
    static std::string AtQueryLine(const std::string& message, const std::string& schemaPath,
                                   const SchemaModel& model);
    static std::string LocateInSchema(const VantorelError& e, const std::string& schemaPath,
                                      const std::optional<SchemaModel>& model);
};

} // namespace vantorel
