#pragma once
// The generation driver: the only code that writes output files. It asks
// every emitter for its text in a fixed order, routes header sections into
// the four headers, assembles the six sources and writes all ten files.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/driver/EmitHistory.hpp"

namespace vantorel {

class CEmitter {
public:
    // One output file: its name and complete text.
    struct OutputFile {
        std::string Name;
        std::string Text;
    };

    // Text buffers of one generation, filled by the routing operations.
    struct Buffers {
        std::string Head;
        std::string Public;
        std::string Detail;
        std::string Config;
        std::string InternalCore;
        std::string InternalCache;
        std::string InternalRuntime;
        std::string InternalTables;
        std::string InternalIndexes;
        std::string InternalQueries;
    };

    // Builds and ASCII-checks all ten texts, then writes them. With
    // migrations on, `history.Sizes` must be given (PerVersionUnionSizes).
    static void Emit(const SchemaModel& model, const GeneratorConfig& config, const std::string& outputDirectory,
                     bool migrationsEnabled = false, EmitHistory history = {});

    // The ten texts in write order, not yet written (Emit's first half).
    static std::vector<OutputFile> BuildFiles(const SchemaModel& model, const GeneratorConfig& config,
                                              bool migrationsEnabled, EmitHistory history);

    static std::vector<std::string> GetOutputFileNames(const SchemaModel& model);
    static std::string EmitRepairDeleteDispatch(const std::vector<TableDef>& tables);

    static void ValidateReservedNames(const std::vector<TableDef>& tables);
    static void ValidateMetadataFits(const std::vector<TableDef>& tables, const GeneratorConfig& config);
    static void ValidateVarBinarySizes(const std::vector<TableDef>& tables, const GeneratorConfig& config);

    static void Route(Buffers& b, std::string_view text, std::string& internal);
    static void RouteHead(Buffers& b, std::string_view text, std::string& internal);
    static void RouteDetail(Buffers& b, std::string_view text, std::string& internal);
    static void RouteConfig(Buffers& b, std::string_view text, std::string& internal);
    static void RouteAllInternal(Buffers& b, std::string_view text, std::string& internal);

    // The model of every schema version 1 .. Version, in order.
    static std::vector<SchemaModel> ReplayVersions(const std::string& schemaText);
    // Migration history of a schema text, replayed version by version.
    struct History {
        std::vector<TableDef> Tables;
        std::vector<std::pair<std::string, IndexDef>> Indexes;
        std::vector<std::pair<std::string, std::string>> ForeignKeys;
    };
    static History HistoryFromSchemaSource(const std::string& schemaText);
    static std::vector<PerVersionSize> PerVersionUnionSizes(const std::string& schemaText);
    static std::vector<vantorel::PerVersionReplicaCounts> PerVersionReplicaCounts(const std::string& schemaText);
    // The same over already replayed models, one per version in order.
    static History HistoryFromModels(const std::vector<SchemaModel>& versions);
    static std::vector<PerVersionSize> PerVersionUnionSizes(const std::vector<SchemaModel>& versions);
    static std::vector<vantorel::PerVersionReplicaCounts> PerVersionReplicaCounts(
        const std::vector<SchemaModel>& versions);

    // Writes every file through a temporary file in the directory, and only
    // then renames them all into place, so a failed write leaves the previous
    // output whole.
    static void WriteFiles(const std::string& outputDirectory, const std::vector<OutputFile>& files);
};

} // namespace vantorel
