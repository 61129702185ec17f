#pragma once
// The differential query harness: named queries run through the generated C
// (on the simulated flash device) and through SQLite on the same rows, and
// their results compared. See README.md beside this file.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"

namespace vantorel::querydiff {

// One value of a row or a parameter. Text is the bytes as stored (a CHAR
// value may hold bytes after a NUL; they never matter to a query).
struct Value {
    enum class Kind { Null, Int, UInt, Real, Text, Blob };
    Kind K = Kind::Null;
    int64_t I = 0;
    uint64_t U = 0;
    double D = 0;
    std::string Bytes;

    static Value Null() { return {}; }
    static Value Int(int64_t v) { Value x; x.K = Kind::Int; x.I = v; return x; }
    static Value UInt(uint64_t v) { Value x; x.K = Kind::UInt; x.U = v; return x; }
    static Value Real(double v) { Value x; x.K = Kind::Real; x.D = v; return x; }
    static Value Text(std::string v) { Value x; x.K = Kind::Text; x.Bytes = std::move(v); return x; }
    static Value Blob(std::string v) { Value x; x.K = Kind::Blob; x.Bytes = std::move(v); return x; }
    std::string Describe() const;
};

using Row = std::vector<Value>; // one value per column, in declaration order

struct TableRows {
    std::string Table; // as named in the schema
    std::vector<Row> Rows;
};

// Parameter values of one run, by parameter name (without the @).
using ParamSet = std::map<std::string, Value>;

struct QueryCase {
    std::string Name;              // the query's name (unique in a batch)
    std::string Sql;               // in the schema's query language
    std::vector<ParamSet> Runs;    // one run each; none: one run without parameters
    std::string Plan;              // if set: the generator's plan line must contain it ("full scan", ...)
    bool ExpectError = false;      // every run must end in an error from next (integer overflow)
};

struct DiffOptions {
    // Generator options (geometry, --lock, ...); --yes --quiet -o are added.
    std::vector<std::string> Generator = {"--block-count", "2048", "--block-size", "4096", "--cache-size", "256k"};
    bool KeepFiles = false;        // leave the scratch directory (its path is in the report)
    std::vector<std::string> ExtraCFlags; // added to every C compile (e.g. -DVTOR_QUERY_Q_SORT_BUFFER=1)
};

struct QueryOutcome {
    enum class Result { Passed, Failed, Refused };
    std::string Name;
    std::string Sql;
    Result Outcome = Result::Passed;
    std::string Detail; // the refusal message, or what differed
};

struct DiffReport {
    int Ran = 0;      // queries that generated and ran (each with all its runs)
    int Passed = 0;
    int Failed = 0;
    int Refused = 0;  // refused at generation
    std::vector<QueryOutcome> Outcomes;
    std::string SetupError; // non-empty: the batch could not run at all
    std::string Directory;  // scratch directory when kept
    double GenerateSeconds = 0, CompileSeconds = 0, RunSeconds = 0; // wall time of each step
    // Every failure, with its query, for the test's message.
    std::string Failures(size_t max = 20) const;
    // The iterator sizes the generated code has (sizeof) and those --memory reports.
    std::map<std::string, int64_t> IterSizeof;
    std::map<std::string, int64_t> IterReported;
    // Write batches: the statements run on both sides, and those both refused.
    int Statements = 0;
    int StatementsRefused = 0;
    // Of those, refused by the generated side alone for a cascade deeper than
    // the runtime's bound, and undone on SQLite.
    int StatementsPastCascadeDepth = 0;
    std::vector<std::string> StepOutcomes; // "ok" or "refused", one per step compared
};

// Runs one batch: one schema (tables and indexes only), its rows, and the
// queries; one generation, one compile, one run of the generated driver.
DiffReport RunBatch(const std::string& schemaText, const std::vector<TableRows>& rows,
                    const std::vector<QueryCase>& queries, const DiffOptions& options = {});

// ---- write queries ----

// One statement of a write batch: a write query of the batch, its values.
struct WriteStep {
    std::string Query;
    ParamSet Params;
};

// Runs write queries (INSERT, UPSERT, UPDATE, DELETE) one statement per
// transaction, in the order of the steps, on the generated database and on
// SQLite holding the schema's constraints (NOT NULL, DEFAULT, the column
// types' bounds and RANGE, unique indexes, foreign keys with their ON DELETE
// actions). Both must carry out or both refuse each statement, and after
// each one every table must hold the same rows. Rows SQLite refuses to load
// are left out on both sides. A table that an INSERT fills without its
// primary key is SQLite's AUTOINCREMENT twin: give it no rows of its own.
// The first difference fails the query of its step and ends the batch.
DiffReport RunWriteBatch(const std::string& schemaText, const std::vector<TableRows>& rows,
                         const std::vector<QueryCase>& queries, const std::vector<WriteStep>& steps,
                         const DiffOptions& options = {});

// ---- rows and values for tests ----

using Rng = std::mt19937_64;

// A value of the column's type, drawn from edge values (the extremes of the
// type, zero, -1, empty and full-length text, text with bytes after a NUL,
// LIKE wildcards) and small values that repeat; NULL now and then when the
// column is nullable.
// The bounds of an integer type (0 for a type that is not an integer; BOOL is
// 0..1).
int64_t IntMin(TovelType t);
uint64_t IntMax(TovelType t);

Value RandomValue(const ColumnDef& column, Rng& rng, bool allowNull = true);

// Rows for every table of the schema: unique primary keys and unique index
// keys (NULL counts as a value there, as the generated indexes count it),
// duplicates elsewhere. The extreme values of every column appear.
std::vector<TableRows> RandomRows(const SchemaModel& model, Rng& rng, int rowsPerTable);

// The seed and count of a random run: the environment's VTOR_QUERY_SEED and
// VTOR_QUERY_COUNT when set, else the given defaults.
uint64_t SeedFromEnvironment(uint64_t fallback);
int CountFromEnvironment(int fallback);

} // namespace vantorel::querydiff
