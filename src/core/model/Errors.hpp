#pragma once
// Error kinds of the generator. Each carries the complete message shown to
// the user; the command-line runner prefixes "Error: " and picks the exit code.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantorel {

// Base of every error the runner reports as "Error: <message>", exit 1.
class VantorelError : public std::runtime_error {
public:
    explicit VantorelError(const std::string& message) : std::runtime_error(message) {}
};

// An argument error; when it names a parameter, the shown message is the text,
// a blank and "(Parameter 'name')".
class ArgumentError : public VantorelError {
public:
    explicit ArgumentError(const std::string& message) : VantorelError(message) {}
    ArgumentError(const std::string& message, const std::string& param)
        : VantorelError(message + " (Parameter '" + param + "')") {}
};

// A broken configuration rule (GeneratorConfig::Validate).
class ConfigError : public ArgumentError {
public:
    explicit ConfigError(const std::string& message) : ArgumentError(message) {}
};

// Layout errors of the front end and the calculators (an argument-error kind).
class GenerationLayoutException : public ArgumentError {
public:
    explicit GenerationLayoutException(const std::string& message) : ArgumentError(message) {}
};

// An invalid-operation error (reserved names, non-ASCII output).
class InvalidOperationError : public VantorelError {
public:
    explicit InvalidOperationError(const std::string& message) : VantorelError(message) {}
};

// A schema syntax or replay error: "Line N: <text>", with N kept as Line.
class SchemaParseException : public VantorelError {
public:
    explicit SchemaParseException(const std::string& message) : VantorelError(message) {}
    SchemaParseException(int32_t line, const std::string& text)
        : VantorelError("Line " + std::to_string(line) + ": " + text), Line(line) {}
    SchemaParseException(int32_t line, int32_t column, const std::string& text)
        : VantorelError("Line " + std::to_string(line) + ": " + text), Line(line), Column(column) {}
    int32_t Line = 0;
    int32_t Column = 0; // 1-based; 0 when unknown
};

class SchemaValidationException : public VantorelError {
public:
    explicit SchemaValidationException(const std::string& message) : VantorelError(message) {}
};

// The schema file was edited instead of appended to: exit 2.
class AppendOnlyViolationException : public VantorelError {
public:
    explicit AppendOnlyViolationException(const std::string& message) : VantorelError(message) {}
    // Line: first disagreeing active line; Expected: the stored value as read;
    // Actual: the computed value, empty when the schema lost active lines.
    AppendOnlyViolationException(int32_t line, const std::string& expected, const std::string& actual)
        : VantorelError("Schema append-only violation at active line " + std::to_string(line) +
                        ": expected checksum " + expected + ", got " + actual + "."),
          Line(line), Expected(expected), Actual(actual) {}
    // The message names the schema file line (FileLine) that differs from
    // what the lock file recorded, and what to do about it.
    AppendOnlyViolationException(int32_t line, int32_t fileLine, const std::string& message,
                                 const std::string& expected, const std::string& actual)
        : VantorelError(message), Line(line), FileLine(fileLine), Expected(expected), Actual(actual) {}
    int32_t Line = 0;
    int32_t FileLine = 0;
    std::string Expected;
    std::string Actual;
};

// Query errors read "Query '<name>': <detail>" and keep the query's name;
// with the schema file line of what failed, "Line <n>: Query '<name>': ...".
class QueryParseException : public VantorelError {
public:
    explicit QueryParseException(const std::string& message) : VantorelError(message) {}
    QueryParseException(const std::string& queryName, const std::string& detail)
        : VantorelError("Query '" + queryName + "': " + detail), QueryName(queryName) {}
    QueryParseException(int32_t line, const std::string& queryName, const std::string& detail)
        : VantorelError("Line " + std::to_string(line) + ": Query '" + queryName + "': " + detail),
          QueryName(queryName) {}
    std::string QueryName;
    // Index of the query token at which parsing failed; -1 when unknown.
    int64_t TokenIndex = -1;
};

class QueryPlanException : public VantorelError {
public:
    explicit QueryPlanException(const std::string& message) : VantorelError(message) {}
    QueryPlanException(const std::string& queryName, const std::string& detail)
        : VantorelError("Query '" + queryName + "': " + detail), QueryName(queryName) {}
    QueryPlanException(int32_t line, const std::string& queryName, const std::string& detail)
        : VantorelError("Line " + std::to_string(line) + ": Query '" + queryName + "': " + detail),
          QueryName(queryName) {}
    std::string QueryName;
};

} // namespace vantorel
