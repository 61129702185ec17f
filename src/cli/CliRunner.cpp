/*
 * Runs the command line from its arguments to an exit code, ending in generated C files, a printed
 * report or an error message. Run hands the arguments to ParseArguments, and RunParsed then reads
 * the schema text and passes it to RunOnSchema, which checks the text, builds the model, plans the
 * queries and either reports or emits. Nothing is emitted until the configuration, the budgets and
 * the caveats have been passed, and the lock file is updated only after the emit has succeeded.
 * Failures below Run travel as exceptions, which RunParsed rewrites with a place in the schema and
 * Run turns into exit code 1, or 2 for an append-only violation.
 */
#include "cli/CliRunner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include "core/budget/BudgetCalculators.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/query/CaveatAnalyzer.hpp"
#include "core/query/QueryPlanner.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/NumberText.hpp"
#include "core/schema/AppendOnlyValidator.hpp"
#include "emit/driver/CEmitter.hpp"
#include "emit/driver/EmitHistory.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

#ifndef VANTOREL_VERSION_TEXT
// An empty text is a valid setting: VersionText then answers "dev".
#define VANTOREL_VERSION_TEXT ""
#endif

namespace vantorel {

namespace {

namespace fs = std::filesystem;

// PrintUsage puts a line break before each entry, so the entries carry none themselves. The list
// is separate from kOptions: a new option has to be added to both, and --internal-asserts is
// accepted there without being listed here.
const char* const kUsage[] = {
    "Usage: vantorel <schema.vtor> [options]",
    "",
    "Options:",
    "  -o, --output <dir>                  Output directory (default: current directory)",
    "  --block-size <bytes[k|M]>           Flash block size, power of 2 (default: 16384)",
    "  --program-page-size <bytes>         NAND program-page size, power of 2 (default: 0 = byte-granular writes "
    "for RAM/FRAM/MRAM)",
    "  --cache-size <bytes[k|M]>           RAM cache size (default: 1048576)",
    "  --block-count <n>                   Total number of flash blocks (required)",
    "  --metadata-replicas <n>             Metadata replication factor (default: 3, max 4)",
    "  --lock <strategy>                   Writer-lock strategy:",
    "                                        mtx      \u2014 use mtx_t from <threads.h> (default)",
    "                                        pthread  \u2014 use pthread_mutex_t",
    "                                        spin     \u2014 CAS busy-wait spinlock (no OS dependency)",
    "                                        none     \u2014 return VTOR_ERR_BUSY immediately",
    "  --quiet                             Suppress all output except errors",
    "  --yes, -y                           Auto-accept caveats without prompting",
    "  --strict                            Abort with exit code 1 if any caveats are found",
    "  --stats                             Print storage estimates and exit (no files written)",
    "  --memory                            Print static RAM breakdown (per query, buffers, \u2026) and exit",
    "  --caveats                           Print performance caveats and exit",
    "  --max-stack <bytes[k|M]>            Max stack budget for the full call chain from any public",
    "                                        API entry point, computed for -O0 (default: 65536).",
    "                                        Each query's SORT_BUFFER is derived so its iterator fits",
    "                                        within this limit. Min: 256. Error if < 2 rows would fit.",
    "  --read-repair-attempts <n>          Repair write attempts per corrupted replica on read (default: 1; 0 = "
    "disabled)",
    "  --skip-lock-check                   Skip the .vtor.lock append-only check (last resort;",
    "                                        prefer appending corrective statements instead)",
    "  -h, --help                          Show this help",
    "  -v, --version                       Print version and exit",
};

// Each kind needs a case in the switch of ParseArguments. Two spellings of one option, such as -y
// and --yes, share a kind, so that switch never sees which one was typed.
enum class OptionKind {
    Output,
    BlockSize,
    ProgramPageSize,
    CacheSize,
    BlockCount,
    MetadataReplicas,
    Lock,
    ReadRepairAttempts,
    MaxStack,
    Quiet,
    Yes,
    Strict,
    Stats,
    Memory,
    Caveats,
    SkipLockCheck,
    InternalAsserts,
};

// TakesValue decides whether the parser consumes a value. With true a missing value is an error,
// with false a value attached by "=" is.
struct OptionEntry {
    const char* Name;
    OptionKind Kind;
    bool TakesValue;
};

// Searched from the top for an exact match, so option names are case-sensitive and cannot be
// abbreviated.
constexpr OptionEntry kOptions[] = {
    {"-o", OptionKind::Output, true},
    {"--output", OptionKind::Output, true},
    {"--block-size", OptionKind::BlockSize, true},
    {"--program-page-size", OptionKind::ProgramPageSize, true},
    {"--cache-size", OptionKind::CacheSize, true},
    {"--block-count", OptionKind::BlockCount, true},
    {"--metadata-replicas", OptionKind::MetadataReplicas, true},
    {"--lock", OptionKind::Lock, true},
    {"--read-repair-attempts", OptionKind::ReadRepairAttempts, true},
    {"--max-stack", OptionKind::MaxStack, true},
    {"--quiet", OptionKind::Quiet, false},
    {"--yes", OptionKind::Yes, false},
    {"-y", OptionKind::Yes, false},
    {"--strict", OptionKind::Strict, false},
    {"--stats", OptionKind::Stats, false},
    {"--memory", OptionKind::Memory, false},
    {"--caveats", OptionKind::Caveats, false},
    {"--skip-lock-check", OptionKind::SkipLockCheck, false},
    {"--internal-asserts", OptionKind::InternalAsserts, false},
};

// Holds the value to the 32-bit range and nothing narrower. Limits that belong to one option, such
// as the maximum replica count in the help text, are not applied here.
int32_t ParseInt32Option(const std::string& option, const std::string& value) {
    auto v = NumberText::ParseInt32(value);
    if (!v)
        throw ArgumentError("invalid value '" + InputText::Shown(value) + "' for " + option +
                            ": expected a whole number between -2147483648 and 2147483647.");
    return static_cast<int32_t>(*v);
}

// ParseByteSize does not know which option it serves, so its error is caught and thrown again with
// the name in front. For "--cache-size 3000M" the product 3145728000 passes the 32-bit limit, and
// the message becomes "invalid value for --cache-size: '3000M' is too large (at most 2147483647
// bytes)."
int32_t ParseSizeOption(const std::string& option, const std::string& value) {
    try {
        return CliRunner::ParseByteSize(value);
    } catch (const ArgumentError& e) {
        throw ArgumentError("invalid value for " + option + ": " + e.what());
    }
}

// Messages quote their input through InputText::Shown; this last pass keeps
// anything else that reaches the terminal free of control bytes.
void PrintError(std::ostream& err, std::string_view message) {
    err << "Error: " << InputText::Printable(message) << "\n";
}

// What keeps the path from being read as a schema file, or nothing.
std::optional<std::string> SchemaFileProblem(const std::string& path) {
    // The overload with an error code reports a failed lookup through ec instead of throwing. A
    // path that cannot be examined is therefore reported as "not found." too. This is an early
    // check by name for a clear message; ReadSchemaText checks again on the file it has opened.
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return "not found.";
    if (fs::is_directory(st)) return "is a directory; give the path of a .vtor file.";
    return std::nullopt;
}

} // namespace

std::string CliRunner::VersionText() {
    std::string_view v = VANTOREL_VERSION_TEXT;
    return v.empty() ? "dev" : std::string(v);
}

std::string CliRunner::TitleLine(std::string_view productName, std::string_view versionText) {
    return std::string(productName) + " \u2014 Embedded database code generator (" + std::string(versionText) + ")";
}

// The text is built whole and written in one go, then flushed. Each usage line is preceded by
// "\r\n", and the single "\n" at the end closes the last one.
void CliRunner::PrintUsage(std::ostream& out, std::string_view productName, std::string_view versionText,
                           bool withMigration) {
    std::string text(productName);
    text += withMigration ? " \u2014 Embedded database code generator with migration support ("
                          : " \u2014 Embedded database code generator (";
    text += versionText;
    text += ")";
    for (const char* line : kUsage) {
        text += "\r\n";
        text += line;
    }
    text += "\n";
    out << text << std::flush;
}

// The optional suffix picks a factor, the rest must parse as a 32-bit number, and the product is
// then checked in 64 bits. "64k" gives 64 * 1024 = 65536. "2047M" gives 2146435072 and fits, while
// "2048M" gives 2147483648, one more than the limit, and is refused. The range check covers both
// ends of 32 bits and does not rule out zero or negative sizes.
int32_t CliRunner::ParseByteSize(std::string_view text) {
    int64_t factor = 1;
    std::string_view digits = text;
    if (!text.empty()) {
        char last = text.back();
        if (last == 'm' || last == 'M') factor = 1048576;
        if (last == 'k' || last == 'K') factor = 1024;
        // A factor of 1 means no suffix was found, so the last character is a part of the number
        // and has to stay.
        if (factor != 1) digits.remove_suffix(1);
    }
    auto v = NumberText::ParseInt32(digits);
    if (!v)
        throw ArgumentError("'" + InputText::Shown(text) +
                            "' is not a size (a whole number, optionally followed by k or M, within 32 bits).");
    const int64_t product = *v * factor;  // |v| < 2^31, factor <= 2^20: no overflow
    if (product < INT32_MIN || product > INT32_MAX)
        throw ArgumentError("'" + InputText::Shown(text) + "' is too large (at most 2147483647 bytes).");
    return static_cast<int32_t>(product);
}

// Integer division drops the remainder, so the text rounds down: 1536 becomes "1 KB" and 2097151,
// one byte short of 2 MB, becomes "1 MB". Use it for messages, not for values that are read back.
std::string CliRunner::FormatBytes(int64_t n) {
    if (n >= 1073741824) return std::to_string(n / 1073741824) + " GB";
    if (n >= 1048576) return std::to_string(n / 1048576) + " MB";
    if (n >= 1024) return std::to_string(n / 1024) + " KB";
    return std::to_string(n) + " bytes";
}

// Copies the parsed options and the schema's identity into one configuration. The block count is a
// separate parameter because a report may run without one and then passes 1 in place of the parsed
// value.
GeneratorConfig CliRunner::MakeConfig(int64_t blockCount, const Arguments& a, const std::string& checksum,
                                      const SchemaModel& model, const std::string& schemaText,
                                      const Options& options) {
    GeneratorConfig c;
    c.BlockSize = a.BlockSize;
    c.ProgramPageSize = a.ProgramPageSize;
    c.CacheSize = a.CacheSize;
    c.MetadataReplicas = a.MetadataReplicas;
    c.LockStrategy = a.LockStrategy;
    c.InternalAsserts = a.InternalAsserts;
    c.ReadRepairAttempts = a.ReadRepairAttempts;
    c.MaxStack = a.MaxStack;
    c.BlockCount = blockCount;
    c.SchemaChecksum = checksum;
    c.SchemaVersion = model.Version;
    // The hook sees the finished configuration, and what it returns replaces the whole of it, not
    // single fields. An empty result keeps the configuration as built. RunOnSchema calls Validate
    // on the result, so the hook's values go through the same check.
    if (options.ConfigHook) {
        if (auto replaced = options.ConfigHook(c, schemaText)) c = std::move(*replaced);
    }
    return c;
}

// An empty result means the run ends here, and exitCode tells how: 0 after the help or version
// text, 1 after an error that has already been printed. Help and version are recognised only as
// the first argument; after a schema path they are unknown options. No arguments at all prints the
// usage and counts as success.
std::optional<CliRunner::Arguments> CliRunner::ParseArguments(const std::vector<std::string>& args,
                                                              const Options& options, Console& console,
                                                              int32_t& exitCode) {
    exitCode = 0;
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        PrintUsage(console.Out, options.ProductName, VersionText(), static_cast<bool>(options.MigrationHook));
        return std::nullopt;
    }
    if (args[0] == "-v" || args[0] == "--version") {
        console.Out << VersionText() << "\n" << std::flush;
        return std::nullopt;
    }
    // Set to failure in advance, so that each early return below reports 1 without setting it. The
    // last step before the successful return puts it back to 0.
    exitCode = 1;
    Arguments a;
    a.SchemaPath = args[0];
    // The path is checked before the options, so a wrong path is reported first even when an
    // option is wrong too.
    if (auto problem = SchemaFileProblem(a.SchemaPath)) {
        PrintError(console.Err, "schema file '" + InputText::Shown(a.SchemaPath) + "' " + *problem);
        return std::nullopt;
    }
    try {
        // Starts at 1 because argument 0 is the schema path. Options may come in any order, and
        // when one is repeated the last value stands, since each case simply assigns.
        for (size_t i = 1; i < args.size(); ++i) {
            // "--name=value" is the same as "--name value".
            std::string arg = args[i];
            std::optional<std::string> attached;
            // Splits at the first "=", so "--output=a=b" names the directory "a=b". Short options
            // are not split: "-o=gen" is looked up whole and ends as an unknown option.
            if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
                attached = arg.substr(eq + 1);
                arg.resize(eq);
            }
            const OptionEntry* entry = nullptr;
            for (const auto& o : kOptions) {
                if (arg == o.Name) {
                    entry = &o;
                    break;
                }
            }
            if (!entry) {
                PrintError(console.Err, "unknown option '" + InputText::Shown(args[i]) + "'. See --help.");
                return std::nullopt;
            }
            std::string value;
            if (entry->TakesValue) {
                // An attached value counts even when it is empty: "--output=" gives an empty
                // string and does not take the next argument.
                if (attached) {
                    value = *attached;
                } else {
                    if (i + 1 >= args.size())
                        throw ArgumentError("option '" + InputText::Shown(arg) + "' needs a value.");
                    // Steps past the consumed argument so that the loop does not read it as an
                    // option. It is taken whatever it looks like: "--output --quiet" makes
                    // "--quiet" the directory.
                    value = args[++i];
                }
            } else if (attached) {
                // Reached for "--quiet=1" and also for "--quiet=", because attached then holds an
                // empty string rather than nothing.
                throw ArgumentError("option '" + InputText::Shown(arg) + "' takes no value.");
            }
            switch (entry->Kind) {
            case OptionKind::Output:
                a.OutputDirectory = value;
                break;
            case OptionKind::BlockSize:
                a.BlockSize = ParseSizeOption(arg, value);
                break;
            case OptionKind::ProgramPageSize:
                a.ProgramPageSize = ParseSizeOption(arg, value);
                break;
            case OptionKind::CacheSize:
                a.CacheSize = ParseSizeOption(arg, value);
                break;
            case OptionKind::MaxStack:
                a.MaxStack = ParseSizeOption(arg, value);
                break;
            // This is a count, not a size, so it goes through the 64-bit parser directly and skips
            // the suffix handling of ParseByteSize.
            case OptionKind::BlockCount: {
                auto v = NumberText::ParseInt64(value);
                if (!v)
                    throw ArgumentError("invalid value '" + InputText::Shown(value) + "' for " + arg +
                                        ": expected a whole number that fits in 64 bits.");
                a.BlockCount = *v;
                break;
            }
            case OptionKind::MetadataReplicas:
                a.MetadataReplicas = ParseInt32Option(arg, value);
                break;
            case OptionKind::ReadRepairAttempts:
                a.ReadRepairAttempts = ParseInt32Option(arg, value);
                break;
            case OptionKind::Lock: {
                // Lower-cased first, so "--lock PTHREAD" works. The error message below therefore
                // quotes the lower-cased word, not the one typed.
                const std::string word = Utf8::ToLower(value);
                if (word == "none") {
                    a.LockStrategy = LockStrategy::None;
                } else if (word == "mtx") {
                    a.LockStrategy = LockStrategy::Mtx;
                } else if (word == "pthread") {
                    a.LockStrategy = LockStrategy::Pthread;
                } else if (word == "spin") {
                    a.LockStrategy = LockStrategy::Spin;
                } else {
                    PrintError(console.Err,
                               "unknown --lock strategy '" + InputText::Shown(word) + "'. Valid: mtx, pthread, spin, none.");
                    return std::nullopt;
                }
                break;
            }
            case OptionKind::Quiet:
                a.Quiet = true;
                break;
            case OptionKind::Yes:
                a.Yes = true;
                break;
            case OptionKind::Strict:
                a.Strict = true;
                break;
            case OptionKind::Stats:
                a.Stats = true;
                break;
            case OptionKind::Memory:
                a.Memory = true;
                break;
            case OptionKind::Caveats:
                a.Caveats = true;
                break;
            case OptionKind::SkipLockCheck:
                a.SkipLockCheck = true;
                break;
            case OptionKind::InternalAsserts:
                a.InternalAsserts = true;
                break;
            }
        }
    } catch (const ArgumentError& e) {
        PrintError(console.Err, e.what());
        return std::nullopt;
    }
    // Checked after the loop because a report option may follow anywhere on the line. Reports may
    // leave the count out; RunOnSchema then calculates with one block.
    if (a.BlockCount <= 0 && !a.ReportMode()) {
        PrintError(console.Err, "--block-count is required.");
        return std::nullopt;
    }
    // Printed only once all arguments are accepted, so neither an argument error nor the version
    // text has the title above it.
    if (!a.Quiet) console.Out << TitleLine(options.ProductName, VersionText()) << "\n";
    exitCode = 0;
    return a;
}

// Returns the schema without a byte order mark and as UTF-8, or throws VantorelError with a
// message that names the file. The size limit is checked twice: on the reported size before
// reading and on the bytes that really arrive.
std::string CliRunner::ReadSchemaText(const std::string& path) {
    const std::string shown = "schema file '" + InputText::Shown(path) + "'";
    // Opened without blocking so that a FIFO is refused instead of waiting
    // for a writer; the checks run on the opened file, not on the name.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw VantorelError("cannot read " + shown + ": " + std::strerror(errno) + ".");
    // Closes the descriptor on every way out, including the throws below. It is created after the
    // check for a negative fd, so it never closes a descriptor that was not opened.
    struct FdCloser {
        int Fd;
        ~FdCloser() { ::close(Fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw VantorelError("cannot read " + shown + ": " + std::strerror(errno) + ".");
    // Must come before the size is used, since st_size describes the content only for regular
    // files. Directories, FIFOs and devices end here.
    if (!S_ISREG(st.st_mode)) throw VantorelError(shown + " is not a regular file.");
    const std::string tooLarge = shown + " is larger than " + std::to_string(kMaxSchemaBytes / 1048576) + " MiB.";
    if (st.st_size > static_cast<off_t>(kMaxSchemaBytes)) throw VantorelError(tooLarge);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted or not-yet-ready read has consumed nothing, so the same read is
            // simply tried again.
            if (errno == EINTR || errno == EAGAIN) continue;
            throw VantorelError("cannot read " + shown + ": " + std::strerror(errno) + ".");
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (text.size() + static_cast<size_t>(n) > kMaxSchemaBytes) throw VantorelError(tooLarge);
        text.append(buf, static_cast<size_t>(n));
    }
    // Removes a UTF-8 byte order mark, which would otherwise stand in front of the first
    // statement. On a text shorter than three bytes the comparison just fails.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Bytes that are not UTF-8 read as U+FFFD, as a UTF-8 text reader does.
    for (unsigned char c : text) {
        if (c >= 0x80) {
            // Decoding and encoding the whole text replaces the invalid bytes, and a pure ASCII
            // file never gets here. The break is required, not just quicker: the assignment
            // replaces the string that the loop is walking over, so its iterators are no longer
            // valid.
            text = Utf8::Encode(Utf8::Decode(text));
            break;
        }
    }
    return text;
}

std::vector<std::string> CliRunner::StorageCaveats(const SchemaModel& model, const GeneratorConfig& config) {
    std::vector<std::string> caveats;
    const int64_t l = config.LogicalBlockSize();
    const int64_t n = config.LogicalBlockCount();
    const int64_t r = StorageCalculator::ReservedBlocksFor(model.Tables, config);
    // 16 logical blocks hold the superblock ring.
    const int64_t u = n - 16 - r;
    // Compares the blocks left for data with the reserved ones. With n = 256, r = 40 leaves u =
    // 200 and no caveat; r = 130 leaves 110, fewer than are reserved, which is "very tight"; r =
    // 240 leaves 0, which is critical. The first test must come first, because a negative u would
    // also satisfy the second.
    if (u <= 0) {
        caveats.push_back(
            "CRITICAL: device has no usable space \u2014 after metadata and crash-safety overhead, zero bytes remain "
            "for data. Increase --block-count.");
    } else if (u < r) {
        caveats.push_back("Storage is very tight: only " + FormatBytes(u * l) +
                          " usable. Consider increasing --block-count.");
    }
    // The division gives the number of logical blocks the cache can hold. A 1048576-byte cache
    // over 512-byte logical blocks gives exactly 2048 and passes; over 256-byte ones it gives 4096
    // and is reported.
    if (config.CacheSize / l > 2048) {
        caveats.push_back("Cache is large (" + FormatBytes(config.CacheSize) +
                          "): cache lookup scales linearly with cache size, which may be slow on embedded targets. "
                          "Consider reducing --cache-size or increasing --block-size.");
    }
    return caveats;
}

// "Line N: ..." becomes "<schema>:N[:column]: ...", as compilers point at
// a place; a query refused without a line points at its QUERY statement.
std::string CliRunner::LocateInSchema(const VantorelError& e, const std::string& schemaPath,
                                      const std::optional<SchemaModel>& model) {
    std::string text = e.what();
    int32_t line = 0;
    const std::string prefix = "Line ";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        const size_t colon = text.find(": ", prefix.size());
        auto n = colon == std::string::npos ? std::nullopt
                                            : NumberText::ParseInt32(text.substr(prefix.size(), colon - prefix.size()));
        if (n && *n > 0) {
            line = *n;
            text.erase(0, colon + 2);
        }
    }
    std::string queryName;
    // The base class has no query name, so the two exception types that carry one are tried in
    // turn. For other errors the name stays empty and the lookup below is skipped.
    if (auto q = dynamic_cast<const QueryPlanException*>(&e)) queryName = q->QueryName;
    if (auto q = dynamic_cast<const QueryParseException*>(&e)) queryName = q->QueryName;
    // A line given in the message wins over the line of the query. The model is empty when the
    // error arose before or while it was built, and then there is nothing to look up.
    if (line == 0 && !queryName.empty() && model) {
        for (const auto& q : model->Queries)
            if (q.Name == queryName) line = q.LineNumber;
    }
    // Without a line the message goes out unchanged, without the schema path.
    if (line <= 0) return text;
    int32_t column = 0;
    if (auto p = dynamic_cast<const SchemaParseException*>(&e)) column = p->Column;
    return schemaPath + ":" + std::to_string(line) + (column > 0 ? ":" + std::to_string(column) : "") + ": " + text;
}

// A message about one query ("Query '<name>' ...") points at its QUERY line.
std::string CliRunner::AtQueryLine(const std::string& message, const std::string& schemaPath,
                                   const SchemaModel& model) {
    for (const auto& q : model.Queries) {
        // The closing quote belongs to the prefix, so a message about 'Top10' is not matched to a
        // query named 'Top'.
        const std::string prefix = "Query '" + q.Name + "'";
        if (q.LineNumber > 0 && message.compare(0, prefix.size(), prefix) == 0)
            return schemaPath + ":" + std::to_string(q.LineNumber) + ": " + message;
    }
    return message;
}

// The schema is read outside the try block: a read error already names the file and has no line to
// point at.
int32_t CliRunner::RunParsed(const Arguments& a, const Options& options, Console& console) {
    const std::string schemaText = ReadSchemaText(a.SchemaPath);
    // Declared outside the try block so that the handlers can still use the model that RunOnSchema
    // built before it failed.
    std::optional<SchemaModel> model;
    try {
        return RunOnSchema(a, options, console, schemaText, model);
    } catch (const AppendOnlyViolationException& e) {
        // Thrown again as the same type, because Run gives this type its own exit code. This
        // handler has to stay above the one for VantorelError, which would take it as well and
        // turn it into an ordinary error with exit code 1.
        throw AppendOnlyViolationException(LocateInSchema(e, a.SchemaPath, model));
    } catch (const VantorelError& e) {
        throw VantorelError(LocateInSchema(e, a.SchemaPath, model));
    }
}

// Checks the schema, then either prints the requested reports or goes through budgets, caveats,
// emit and lock file in that order. Returns 1 for refusals it has printed itself; other failures
// leave as exceptions.
int32_t CliRunner::RunOnSchema(const Arguments& a, const Options& options, Console& console,
                               const std::string& schemaText, std::optional<SchemaModel>& built) {
    const std::string lockPath = a.SchemaPath + ".lock";
    if (!a.SkipLockCheck) {
        AppendOnlyValidator::Validate(schemaText, lockPath);
    } else {
        console.Err << "WARNING: --skip-lock-check bypasses the append-only checksum chain.\n"
                    << "         All devices must be migrated to code generated from this schema.\n"
                    << "         Use this only as a last resort \u2014 prefer appending corrective statements.\n"
                    << "\n";
    }
    // Built into the caller's optional, so later errors can be placed at their QUERY line. If
    // Build throws, the optional stays empty.
    const SchemaModel& model = built.emplace(SchemaModel::Build(schemaText));
    const std::string checksum = AppendOnlyValidator::ComputeFinalChecksum(schemaText);

    if (a.ReportMode()) {
        // A missing or non-positive count becomes 1, which gives the configuration a count to
        // calculate with.
        const GeneratorConfig config =
            MakeConfig(a.BlockCount > 1 ? a.BlockCount : 1, a, checksum, model, schemaText, options);
        // Sizes are held to the same rules as in generation, so a report never
        // describes a device that could not be generated for.
        config.Validate();
        if (a.BlockCount > 0) StorageCalculator::CheckRoomForFirstRows(model.Tables, config);
        std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
        (void)SortBufferCalculator::ComputeAllSortBuffers(plans, config.MaxStack);
        // The three reports are independent, so several can be asked for in one run and appear in
        // this order. The return below keeps a report run from emitting files or touching the lock
        // file.
        if (a.Stats) PrintStats(console.Out, model, plans, config, a.Quiet);
        if (a.Memory) PrintMemory(console.Out, model, plans, config, a.Quiet);
        if (a.Caveats) PrintCaveats(console.Out, model, plans, config, a.Quiet);
        console.Out << std::flush;
        return 0;
    }

    const GeneratorConfig config = MakeConfig(a.BlockCount, a, checksum, model, schemaText, options);
    config.Validate();
    // Before the caveats: a device that cannot store a row is an error, not a caveat.
    StorageCalculator::CheckRoomForFirstRows(model.Tables, config);
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    const std::vector<std::string> sortErrors = SortBufferCalculator::ComputeAllSortBuffers(plans, config.MaxStack);
    if (!sortErrors.empty()) {
        // All sort-buffer errors are printed before the run stops, so one run shows every query
        // that has to change.
        for (const auto& e : sortErrors) PrintError(console.Err, AtQueryLine(e, a.SchemaPath, model));
        return 1;
    }
    if (auto message = StackUsageComputer::CheckBudget(config, model.Tables)) {
        PrintError(console.Err, *message);
        return 1;
    }

    // The list grows in a fixed order: queries first, then storage, then what the hook adds. It is
    // completed before the strict check and the prompt, so both cover all three sources.
    std::vector<std::string> caveats =
        CaveatAnalyzer::Analyze(model, plans, config.LogicalBlockSize(), config.CacheSize,
                                config.LogicalBlockCount(), config.MaxStack);
    for (auto& c : StorageCaveats(model, config)) caveats.push_back(std::move(c));
    if (options.ExtraCaveatsHook) {
        for (auto& c : options.ExtraCaveatsHook(schemaText, config, model)) caveats.push_back(std::move(c));
    }
    if (!caveats.empty()) {
        console.Out << std::flush;  // the title stays above the list on a shared terminal
        if (!a.Quiet) {
            console.Err << "Performance caveats (" << caveats.size() << "):\n";
            for (const auto& c : caveats) console.Err << "  - " << c << "\n";
        }
        // Tested before --yes, so --strict wins when both are given. --quiet hides the list above
        // but neither this error nor the question below.
        if (a.Strict) {
            PrintError(console.Err, "caveats found and --strict is set. Aborting.");
            return 1;
        }
        if (!a.Yes) {
            // Without a terminal nobody can answer, so the run is refused instead of reading an
            // answer from a pipe or file.
            if (console.InputRedirected) {
                PrintError(console.Err,
                           "caveats found and stdin is not a terminal. Pass --yes to proceed or --strict to abort.");
                return 1;
            }
            console.Err << "Continue with code generation? [y/N]: " << std::flush;
            std::string answer;
            // End of input leaves an empty answer, which counts as no. Only a single "y" or "Y",
            // with white space around it ignored, continues; "yes" aborts.
            if (!std::getline(console.In, answer)) answer.clear();
            const std::string t = NumberText::TrimWhiteSpace(answer);
            if (t != "y" && t != "Y") {
                console.Err << "Aborted.\n";
                return 1;
            }
        }
    }

    // With a migration hook the emitter also receives what it needs about earlier schema versions,
    // obtained by replaying the schema text. The hook runs after Emit, when the output directory
    // has been filled, and an exception from it skips the lock update below.
    if (options.MigrationHook) {
        EmitHistory history;
        const std::vector<SchemaModel> versions = CEmitter::ReplayVersions(schemaText);
        CEmitter::History h = CEmitter::HistoryFromModels(versions);
        history.Tables = std::move(h.Tables);
        history.Indexes = std::move(h.Indexes);
        history.ForeignKeys = std::move(h.ForeignKeys);
        history.Sizes = CEmitter::PerVersionUnionSizes(versions);
        history.ReplicaCounts = CEmitter::PerVersionReplicaCounts(versions);
        CEmitter::Emit(model, config, a.OutputDirectory, true, std::move(history));
        options.MigrationHook(schemaText, a.OutputDirectory);
    } else {
        CEmitter::Emit(model, config, a.OutputDirectory, false);
    }
    // Left until emit and migration have succeeded. If either throws, the lock still describes the
    // last accepted schema, and the corrected text is checked against that. The update also
    // happens after --skip-lock-check, so the next run is checked against this text.
    AppendOnlyValidator::UpdateLockFile(schemaText, lockPath);

    if (a.Quiet) return 0;
    PrintGenerationQuerySummary(console.Out, plans);
    console.Out << "Generated " << CEmitter::GetOutputFileNames(model).size() << " files in '" << a.OutputDirectory
                << "'.\n";
    // Shows the first 16 characters as a short form for the eye; the configuration holds the full
    // checksum.
    console.Out << "Schema version " << model.Version << ", checksum " << checksum.substr(0, 16) << "\u2026\n"
                << std::flush;
    return 0;
}

// The outer boundary for exceptions: each one becomes a message and an exit code. The order of the
// handlers matters, since the first match wins and std::exception would also take the two more
// specific types above it. All but the first fall through to the final return of 1.
int32_t CliRunner::Run(const std::vector<std::string>& arguments, const Options& options, Console& console) {
    try {
        int32_t exitCode = 0;
        auto parsed = ParseArguments(arguments, options, console, exitCode);
        if (!parsed) return exitCode;
        return RunParsed(*parsed, options, console);
    } catch (const AppendOnlyViolationException& e) {
        PrintError(console.Err, e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        PrintError(console.Err, "out of memory.");
    } catch (const std::exception& e) {
        PrintError(console.Err, e.what());
    } catch (...) {
        PrintError(console.Err, "unexpected failure.");
    }
    return 1;
}

// Binds the process streams and treats input that is not a terminal as redirected, which makes
// RunOnSchema refuse to prompt. The other overload takes its Console from the caller and so can
// run on any streams.
int32_t CliRunner::Run(const std::vector<std::string>& arguments, const Options& options) {
    Console console{std::cout, std::cerr, std::cin, isatty(STDIN_FILENO) == 0};
    int32_t code = Run(arguments, options, console);
    std::cout.flush();
    return code;
}

} // namespace vantorel
