#pragma once
// The validated schema of one run. Built once by the history replay, checked
// by the validator, then only read by the emitters, the planner and reports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

enum class TovelType : int32_t {
    UInt8 = 0,
    Int8 = 1,
    UInt16 = 2,
    Int16 = 3,
    UInt32 = 4,
    Int32 = 5,
    UInt64 = 6,
    Int64 = 7,
    Float = 8,
    Double = 9,
    Bool = 10,
    Char = 11,
    VarBinary = 12,
};

namespace TovelTypeExtensions {
// C type of one element; throws ArgumentError("type") outside 0..12.
std::string ToCTypeName(TovelType type);
// Bytes per element; throws ArgumentError("type") outside 0..12.
int32_t ByteSize(TovelType type);
bool IsIntegral(TovelType type);
bool IsSignedInteger(TovelType type);
// Whether altering a column from (from, fromLen) to (to, toLen) can lose values.
bool IsNarrowingTo(TovelType from, TovelType to, int32_t fromLen, int32_t toLen);
// Member name ("UInt8", ...) for diagnostics.
std::string MemberName(TovelType type);
} // namespace TovelTypeExtensions

enum class OnDeleteAction : int32_t { Restrict = 0, Cascade = 1, SetNull = 2 };

enum class MigrationConflictPolicy : int32_t { RemoveDuplicates = 0, RemoveAllDuplicates = 1 };

enum class QueryKind : int32_t { Select = 0, Upsert = 1, Insert = 2, Update = 3, Delete = 4 };

struct ForeignKeyDef {
    std::string RefTable;
    std::string RefColumn;
    OnDeleteAction OnDelete = OnDeleteAction::Restrict;
};

struct ColumnDef {
    std::string Name;
    TovelType Type = TovelType::UInt8;
    int32_t ArrayLength = 0;
    bool IsPrimaryKey = false;
    bool NotNull = false;
    std::optional<std::string> DefaultValue;
    std::optional<double> Min;
    std::optional<double> Max;
    std::optional<ForeignKeyDef> ForeignKey;
    int32_t LineNumber = 0; // schema line that defined (or last changed) it; 0 when unknown

    // VarBinary: ArrayLength + 8; array: element size x length; else one element.
    // 64-bit so that no column size can wrap.
    int64_t ByteSize() const;
    std::string ToString() const;
};

struct IndexDef {
    std::string Name;
    std::string TableName;
    std::vector<std::string> Columns;
    int32_t Replicas = 1;
    bool IsUnique = false;
    std::optional<MigrationConflictPolicy> ConflictPolicy;
    int32_t LineNumber = 0; // schema line of its CREATE INDEX (or its UNIQUE column); 0 when unknown

    std::string ToString() const;
};

struct TableDef {
    std::string Name;
    std::vector<ColumnDef> Columns;
    std::vector<IndexDef> Indexes;
    int32_t ExpectedRows = 0;
    int32_t Replicas = 2;
    int32_t LineNumber = 0;         // schema line of its CREATE TABLE; 0 when unknown
    int32_t ReplicasLineNumber = 0; // schema line that set Replicas last

    // First primary-key column in column order, or nullptr.
    const ColumnDef* PrimaryKey() const;
    // Presence bits of nullable columns in whole bytes plus every column's bytes.
    int64_t RowByteSize() const;
    bool HasVarBinary() const;
    std::string ToString() const;
};

struct QueryParam {
    std::string Name;
    TovelType Type = TovelType::UInt8;
    int32_t ArrayLength = 0;
};

struct QueryDef {
    std::string Name;
    std::string Sql;
    std::vector<QueryParam> Params;
    QueryKind Kind = QueryKind::Select;
    int32_t LineNumber = 0;
    // The schema file line of each token of Sql (empty when not from a file).
    std::vector<int32_t> TokenLines{};

    std::string ToString() const;
};

struct SchemaStatement;

struct SchemaModel {
    std::vector<TableDef> Tables;
    std::vector<QueryDef> Queries;
    int32_t Version = 0;
    // Each table as it stood before a statement changed its columns or
    // dropped it: rows an earlier version wrote keep that version's layout,
    // so bounds on stored rows cover these as well as Tables.
    std::vector<TableDef> PastTables;

    // Replay state; defined with the replay in core/schema.
    struct MutableTableState;
    struct MutableIndexState;
    class TableRegistry;

    // Parses the schema text and replays every statement, then validates.
    static SchemaModel Build(std::string_view schemaText);
    // Replays statements [0, n) (n is clamped to the list) and validates:
    // the model of schema version n when the list holds no QUERY before n.
    static SchemaModel BuildFromStatements(const std::vector<std::shared_ptr<const SchemaStatement>>& statements,
                                           size_t n);
    // The table state of that name; "Line N: Table 'x' does not exist" otherwise.
    static MutableTableState& GetTable(TableRegistry& registry, std::string_view name, int32_t line);
};

} // namespace vantorel
