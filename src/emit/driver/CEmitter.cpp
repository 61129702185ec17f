/*
 * Turns a schema model and a configuration into the text of ten C files and puts them on disk.
 * Emit takes a process-wide lock, lets BuildFiles check the model and make the texts, and then
 * creates the directory and writes. BuildFiles pours each header text through the Route functions
 * into one Buffers value and joins its fields into the four headers at the end, while source
 * bodies are wrapped directly. Query bodies are made before the headers, because their text
 * decides which runtime parts the configuration gets.
 */
#include "emit/driver/CEmitter.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/budget/BudgetCalculators.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"
#include "core/emit/CNameHelper.hpp"
#include "core/emit/CodeWriter.hpp"
#include "core/emit/GeneratedText.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/runtime/BlockAddressingEmitter.hpp"
#include "emit/runtime/CacheEmitter.hpp"
#include "emit/runtime/ConfigEmitter.hpp"
#include "emit/runtime/Crc32cEmitter.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/runtime/HeaderEmitter.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/query/QueryEmitter.hpp"
#include "emit/runtime/RecordEncodingEmitter.hpp"
#include "emit/runtime/RecordFormatEmitter.hpp"
#include "emit/runtime/RecordTypesEmitter.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"
#include "emit/runtime/SuperblockRingEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

namespace fs = std::filesystem;

// One generation at a time per process: emitters share once-built texts and
// the output directory must not see two runs interleave.
std::mutex& GenerationLock() {
    // A function-local static is constructed on first use, and C++ makes that construction
    // thread-safe, so two threads that arrive together still share one mutex.
    static std::mutex lock;
    return lock;
}

// One include is enough for each source: vtor_internal.h includes vtor.h, which includes
// vtor_config.h and vtor_internal_types.h.
const std::vector<std::string> kInclude = {"vtor_internal.h"};

// Appends and never replaces, so text order follows call order. pub and detail may be the same
// string, as in RouteDetail; the public part of a text then comes before its detail part.
void AppendSections(std::string& pub, std::string& detail, std::string& internal, std::string_view text) {
    auto s = EmittedFile::SplitSections(text);
    pub += s.Public;
    detail += s.Detail;
    internal += s.Internal;
}

// A VTOR_DETAIL block has no target of its own here: its lines join the public text, without the
// marker and its closing #endif.
void AppendPublicAndInternal(std::string& pub, std::string& internal, std::string_view text) {
    auto s = EmittedFile::SplitPublicAndInternal(text);
    pub += s.Public;
    internal += s.Internal;
}

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// An existing directory is no error. The is_directory call runs only if create_directories set no
// error, so it cannot overwrite the first error's text.
void EnsureDirectory(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        throw VantorelError("cannot create output directory '" + dir + "': " +
                            (ec ? ec.message() : std::string("not a directory")) + ".");
}

} // namespace

void CEmitter::Route(Buffers& b, std::string_view text, std::string& internal) {
    AppendSections(b.Public, b.Detail, internal, text);
}
// Public text goes to Head, which vtor.h places ahead of its include of vtor_internal_types.h.
// Types that the detail text needs belong here, not in Route.
void CEmitter::RouteHead(Buffers& b, std::string_view text, std::string& internal) {
    AppendSections(b.Head, b.Detail, internal, text);
}
// Public and detail parts both land in vtor_internal_types.h, so vtor.h gets them only through its
// include.
void CEmitter::RouteDetail(Buffers& b, std::string_view text, std::string& internal) {
    AppendSections(b.Detail, b.Detail, internal, text);
}
// The public part lands in vtor_config.h, which the other three headers reach before any text of
// their own.
void CEmitter::RouteConfig(Buffers& b, std::string_view text, std::string& internal) {
    AppendPublicAndInternal(b.Config, internal, text);
}
// Both parts go to the internal buffer. The unused first parameter keeps the signature equal to
// that of the other Route functions.
void CEmitter::RouteAllInternal(Buffers&, std::string_view text, std::string& internal) {
    AppendPublicAndInternal(internal, internal, text);
}

// The names do not depend on the model. The list is kept by hand in the order of the add calls in
// BuildFiles, so a change to one needs the same change to the other.
std::vector<std::string> CEmitter::GetOutputFileNames(const SchemaModel&) {
    return {"vtor_config.h",   "vtor_internal_types.h", "vtor.h",         "vtor_internal.h", "vtor_records.c",
            "vtor_block.c",    "vtor_runtime.c",        "vtor_tables.c",  "vtor_indexes.c",  "vtor_queries.c"};
}

// Generates one C function that maps a table id to that table's own repair delete function.
std::string CEmitter::EmitRepairDeleteDispatch(const std::vector<TableDef>& tables) {
    CodeWriter w;
    w.OpenBlock(
        "vtor_status_t vtor_repair_delete_row_(vtor_db_t *db, vtor_table_id_t table_id, const uint8_t *key, "
        "uint8_t klen)");
    w.Line("vtor_status_t st;");
    {
        // The returned object lives just as long as the C block it opens, so lines meant for that
        // block must stay inside these braces.
        auto s = w.If("db == NULL || key == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        auto s = w.Switch("table_id");
        // The case label is the table's index in the model, the same number EmitSource finds as
        // its slot. Two tables give case 0U and case 1U, so reordering the model changes which id
        // reaches which table.
        for (size_t i = 0; i < tables.size(); ++i) {
            w.Line("case " + std::to_string(i) + "U:");
            w.Indent();
            w.Line("st = vtor_" + CNameHelper::CName(tables[i].Name) + "_repair_delete_by_key_(db, key, klen);");
            w.Line("break;");
            w.Dedent();
        }
        // The default branch sets st too, so the final return never reads an unset variable, and
        // an id past the last table reports VTOR_ERR_PARAM.
        w.Line("default:");
        w.Indent();
        w.Line("st = VTOR_ERR_PARAM;");
        w.Line("break;");
        w.Dedent();
    }
    w.Line("return st;");
    w.CloseBlock();
    w.Blank();
    return w.ToString();
}

// Compares the C name, not the raw name, and ignores case, so a C name of CONFIG is refused just
// like config. The first clash throws.
void CEmitter::ValidateReservedNames(const std::vector<TableDef>& tables) {
    static const char* const kReserved[] = {"config", "runtime", "crc32c", "types"};
    for (const auto& t : tables) {
        const std::string cname = CNameHelper::CName(t.Name);
        for (const char* r : kReserved) {
            if (Utf8::EqualsIgnoreCase(cname, r))
                throw InvalidOperationError("Table name '" + t.Name + "' is reserved: it would generate 'vtor_" +
                                            cname + ".h' " + "which conflicts with a system-generated file.");
        }
    }
}

void CEmitter::ValidateMetadataFits(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    // More than the superblock ring: room for a row in every table.
    StorageCalculator::CheckRoomForFirstRows(tables, config);
}

// The history is taken by value because missing sizes are filled in below; the caller's own copy
// stays as it was.
std::vector<CEmitter::OutputFile> CEmitter::BuildFiles(const SchemaModel& model, const GeneratorConfig& config,
                                                       bool migrationsEnabled, EmitHistory history) {
    const auto& tables = model.Tables;

    if (!history.Sizes) {
        // With migrations on, sizes may differ from version to version, which the current model
        // alone cannot tell, so they are demanded instead of derived.
        if (migrationsEnabled)
            throw ArgumentError("Per-version sizes are required when migrations are enabled; compute them with "
                                "CEmitter::PerVersionUnionSizes.",
                                "perVersionSizes");
        PerVersionSize size;
        int64_t indexes = 0, fks = 0;
        for (const auto& t : tables) {
            indexes += static_cast<int64_t>(t.Indexes.size());
            for (const auto& c : t.Columns)
                if (c.ForeignKey) ++fks;
        }
        // A history list that was passed in wins over the model's own count, so slots of tables or
        // indexes that are no longer in the model still count.
        size.Tables = static_cast<int32_t>(history.Tables ? history.Tables->size() : tables.size());
        size.Indexes = static_cast<int32_t>(history.Indexes ? static_cast<int64_t>(history.Indexes->size()) : indexes);
        size.ForeignKeys =
            static_cast<int32_t>(history.ForeignKeys ? static_cast<int64_t>(history.ForeignKeys->size()) : fks);
        // Without migrations every version gets the same size. A model with 3 tables, 2 indexes
        // and 1 foreign-key column at schema version 4 yields four entries of 3, 2, 1. The max
        // keeps one entry even for version 0.
        history.Sizes = std::vector<PerVersionSize>(static_cast<size_t>(std::max(config.SchemaVersion, 1)), size);
    }

    // These checks throw, so they run before any text is made.
    ValidateReservedNames(tables);
    ValidateMetadataFits(tables, config);
    ValidateVarBinarySizes(tables, config);

    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    (void)SortBufferCalculator::ComputeAllSortBuffers(plans, config.MaxStack);
    std::string queriesBody = QueryEmitter::EmitSourcePrelude(plans);
    // A schema without queries gets no scan steps. Otherwise every table gets one, ahead of the
    // query bodies in the same file.
    if (!plans.empty())
        for (const auto& t : tables) queriesBody += TableEmitter::EmitScanStep(t);
    for (const auto& p : plans) queriesBody += QueryEmitter::EmitSource(p, &model);
    // Only the named queries open range scans and count index entries.
    RuntimeParts parts;
    // The flags come from a search for the literal call text, opening parenthesis included. An
    // emitter that wrote the call with a space before the parenthesis would leave its flag off.
    // The flags must be set before ConfigEmitter::Emit runs below.
    parts.RangeScan = queriesBody.find("vtor_range_scan_open(") != std::string::npos;
    parts.IndexCount = queriesBody.find("vtor_index_count_(") != std::string::npos;
    parts.OverflowChains = RuntimeLayoutCalculator::EntriesMayOverflow(model, config);

    // Within a buffer the text keeps the order of these calls, so moving a call changes what the C
    // compiler sees first in that header.
    Buffers b;
    RouteHead(b, HeaderEmitter::EmitTypesHeader(tables), b.InternalCore);
    RouteConfig(b, ConfigEmitter::Emit(config, tables, history, parts), b.InternalCore);
    RouteAllInternal(b, Crc32cEmitter::BuildHeader(), b.InternalCore);
    RouteHead(b, BlockAddressingEmitter::BuildHeader(), b.InternalCore);
    RouteConfig(b, RecordFormatEmitter::BuildHeader(), b.InternalCore);
    RouteAllInternal(b, RecordTypesEmitter::BuildHeader(), b.InternalCore);
    RouteAllInternal(b, RecordEncodingEmitter::BuildHeader(), b.InternalCore);
    {
        // RouteConfig takes plain text, so the macros are written to a throwaway writer first.
        // Their public part ends up in vtor_config.h.
        CodeWriter macros;
        RuntimeEmitter::EmitLockMacros(macros);
        RouteConfig(b, macros.ToString(), b.InternalCore);
    }
    RouteDetail(b, CacheEmitter::BuildHeader(), b.InternalCache);
    RouteDetail(b, SuperblockRingEmitter::BuildHeader(), b.InternalCache);
    {
        // The runtime header is the same with and without migrations.
        RuntimeEmitter runtime(tables, config, false);
        Route(b, runtime.EmitHeaderInternal(), b.InternalRuntime);
    }
    RouteAllInternal(b, IndexEmitter::BuildKeyCodecHeader(), b.InternalRuntime);
    for (const auto& t : tables) Route(b, TableEmitter::EmitHeader(t), b.InternalTables);
    for (const auto& t : tables)
        for (const auto& i : t.Indexes) Route(b, IndexEmitter::EmitHeader(t, i), b.InternalIndexes);
    for (const auto& p : plans) Route(b, QueryEmitter::EmitHeader(p, &model), b.InternalQueries);

    // Added after the last Route call, so the include stands behind all other public text of
    // vtor.h.
    if (migrationsEnabled) b.Public += "\n#include \"vtor_migration.h\"\n";

    std::vector<OutputFile> files;
    // The ASCII check has to come before push_back, which moves both the name and the text away.
    auto add = [&](std::string name, std::string text) {
        GeneratedText::ValidateAscii(text, name);
        files.push_back({std::move(name), std::move(text)});
    };
    add("vtor_config.h", EmittedFile::WrapHeader("vtor_config.h", "VTOR_CONFIG_H", b.Config));
    add("vtor_internal_types.h", EmittedFile::WrapHeader("vtor_internal_types.h", "VTOR_INTERNAL_TYPES_H",
                                                         "#include \"vtor_config.h\"\n\n" + b.Detail));
    // The order inside vtor.h matters: configuration, then Head, then the detail types, then
    // Public. Detail text can thus use what Head declares, and public text can use both.
    add("vtor.h", EmittedFile::WrapHeader("vtor.h", "VTOR_H",
                                          "#include \"vtor_config.h\"\n\n" + b.Head +
                                              "\n#include \"vtor_internal_types.h\"\n\n" + b.Public));
    // Core comes first and queries last, so each group can refer to declarations of the groups
    // before it.
    add("vtor_internal.h",
        EmittedFile::WrapHeader("vtor_internal.h", "VTOR_INTERNAL_H",
                                "#include \"vtor.h\"\n\n" + b.InternalCore + b.InternalCache + b.InternalRuntime +
                                    b.InternalTables + b.InternalIndexes + b.InternalQueries));

    add("vtor_records.c",
        EmittedFile::WrapSource("vtor_records.c",
                                ConfigEmitter::EmitSource(tables, history) + Crc32cEmitter::BuildSource() +
                                    BlockAddressingEmitter::BuildSource() + RecordFormatEmitter::BuildSource() +
                                    RecordEncodingEmitter::BuildSource(),
                                kInclude));
    add("vtor_block.c",
        EmittedFile::WrapSource("vtor_block.c", CacheEmitter::BuildSource() + SuperblockRingEmitter::BuildSource(),
                                kInclude));
    {
        // A second emitter is needed because the source depends on the migration switch, while the
        // header above was built with the switch off.
        RuntimeEmitter runtime(tables, config, migrationsEnabled);
        add("vtor_runtime.c", EmittedFile::WrapSourceWithInternal("vtor_runtime.c", runtime.EmitSourceInternal(),
                                                                  kInclude));
    }
    {
        std::string body;
        // Table bodies follow model order, and the dispatcher that calls into every table comes
        // after them.
        for (const auto& t : tables) body += TableEmitter::EmitSource(t, tables);
        body += EmitRepairDeleteDispatch(tables);
        add("vtor_tables.c", EmittedFile::WrapSourceWithInternal("vtor_tables.c", body, kInclude));
    }
    {
        std::string body;
        for (const auto& t : tables)
            for (const auto& i : t.Indexes) body += IndexEmitter::EmitSource(t, i);
        add("vtor_indexes.c", EmittedFile::WrapSourceWithInternal("vtor_indexes.c", body, kInclude));
    }
    {
        add("vtor_queries.c", EmittedFile::WrapSourceWithInternal("vtor_queries.c", queriesBody, kInclude));
    }
    return files;
}

// The directory must exist already, as the temporaries are written beside their targets. The
// passes run in a fixed order: refuse bad targets, find changed files, write temporaries, rename.
void CEmitter::WriteFiles(const std::string& outputDirectory, const std::vector<OutputFile>& files) {
    std::vector<std::string> temps;
    // An empty entry is a temporary that was already renamed, so there is nothing left to delete
    // for it.
    auto cleanup = [&] {
        for (const auto& t : temps)
            if (!t.empty()) std::remove(t.c_str());
    };
    // A target that is not a plain file would only fail at its rename, after
    // earlier files were already replaced; refuse it before touching anything.
    for (const auto& f : files) {
        const std::string path = Join(outputDirectory, f.Name);
        std::error_code ec;
        // symlink_status does not follow links, so a symbolic link is refused even if it points to
        // a regular file. A missing target passes.
        auto st = fs::symlink_status(path, ec);
        if (!ec && fs::exists(st) && !fs::is_regular_file(st))
            throw VantorelError("cannot write '" + path + "': it exists and is not a regular file.");
    }
    // Every file is complete on the device before the first rename, so a
    // failure or a power cut leaves the earlier output or the new one per file,
    // never a torn file.
    // A file that already holds its text keeps its bytes and its
    // modification time, so a build recompiles only what changed.
    std::vector<const OutputFile*> changed;
    // Keeps pointers into files, which stay valid because that vector is not changed here. If
    // nothing changed, both loops below do nothing.
    for (const auto& f : files)
        if (!GeneratedText::HoldsExactly(Join(outputDirectory, f.Name), f.Text)) changed.push_back(&f);
    try {
        // temps[i] belongs to changed[i]; the rename loop relies on this pairing. If the third of
        // five writes fails, the two earlier temporaries are removed and no target has been
        // touched.
        for (const auto* f : changed) {
            temps.push_back(GeneratedText::WriteTemporaryBeside(Join(outputDirectory, f->Name), f->Text, true));
        }
        // The last argument is true only for the final file: with three changed files it is false,
        // false, true.
        for (size_t i = 0; i < changed.size(); ++i) {
            GeneratedText::ReplaceWithTemporary(temps[i], Join(outputDirectory, changed[i]->Name),
                                                i + 1 == changed.size());
            // Cleared only after the rename succeeded. If a later rename throws, cleanup then
            // removes just the temporaries still waiting, and targets replaced so far keep their
            // new text.
            temps[i].clear();
        }
    } catch (...) {
        cleanup();
        throw;
    }
}

void CEmitter::Emit(const SchemaModel& model, const GeneratorConfig& config, const std::string& outputDirectory,
                    bool migrationsEnabled, EmitHistory history) {
    // Held until Emit returns or throws, so it covers building and writing alike. BuildFiles and
    // WriteFiles do not take it when called directly.
    std::lock_guard<std::mutex> guard(GenerationLock());
    // Every check and every text comes first: a run that fails them leaves no
    // trace, not even an empty output directory.
    auto files = BuildFiles(model, config, migrationsEnabled, std::move(history));
    EnsureDirectory(outputDirectory);
    WriteFiles(outputDirectory, files);
}

} // namespace vantorel
