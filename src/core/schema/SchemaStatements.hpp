/*
 * Carries the parser's output to the replay as plain data. Each record derives from
 * SchemaStatement and reports its kind through Type(), which the replay switches on before casting
 * to the matching struct. The list shares ownership of const records, so one parsed list can be
 * replayed several times, up to different points. Names are kept as text and resolved during the
 * replay.
 */
#pragma once
// The statement records of a schema file, one per statement, in file order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"

namespace vantorel {

// The replay demands a policy when a type change narrows, refuses one when it does not, and
// refuses Null on a NOT NULL column.
enum class NarrowingPolicy : int32_t { Clamp = 0, Wrap = 1, Null = 2 };

enum class ForeignKeyMissingPolicy : int32_t { Fail = 0, Skip = 1, Null = 2 };

// One column clause as written.
struct ColumnSpec {
    // Spelling as written; the replay compares column names without regard to case.
    std::string Name;
    TovelType Type = TovelType::UInt8;
    int32_t ArrayLength = 0;
    bool IsPrimaryKey = false;
    // As declared. A primary key may leave this false, and the replay adds the constraint when it
    // builds the table definition.
    bool NotNull = false;
    std::optional<std::string> Default;
    std::optional<double> Min;
    std::optional<double> Max;
    // Set when the column references another table; RefColumn and OnDelete have no effect without
    // it.
    std::optional<std::string> RefTable;
    std::optional<std::string> RefColumn;
    OnDeleteAction OnDelete = OnDeleteAction::Restrict;
    // The replay turns this into a one-column unique index that carries ConflictPolicy, unless the
    // column is the primary key or already has an index.
    bool IsUnique = false;
    std::optional<MigrationConflictPolicy> ConflictPolicy;
    int32_t Line = 0; // where the column was defined (or last changed), for messages
};

// Each value belongs to one record struct below. A new kind needs a value, a struct returning it
// and a case in the replay's switch.
enum class StatementType : int32_t {
    CreateTable,
    CreateIndex,
    AlterTableAddColumn,
    AlterTableAlterColumn,
    DropColumn,
    AlterTableExpect,
    AlterTableReplicas,
    DropTable,
    DropIndex,
    QueryDef,
    MigrationData,
};

// The virtual destructor lets records of any kind be destroyed through the base.
struct SchemaStatement {
    explicit SchemaStatement(int32_t line) : Line(line) {}
    virtual ~SchemaStatement() = default;
    virtual StatementType Type() const = 0;
    // Quoted in the replay's error messages and copied into the definitions it builds.
    int32_t Line;
    // Line of the statement's last token (its semicolon when it has one).
    int32_t EndLine = 0;
};

using SchemaStatementList = std::vector<std::shared_ptr<const SchemaStatement>>;

struct CreateTableStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::CreateTable; }
    std::string Name;
    std::vector<ColumnSpec> Columns;
    int32_t ExpectedRows = 0;
    // Tables start from two replicas, while an index starts from one.
    int32_t Replicas = 2;
};

struct CreateIndexStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::CreateIndex; }
    std::string Name;
    std::string Table;
    std::vector<std::string> Columns;
    bool IsUnique = false;
    int32_t Replicas = 1;
    std::optional<MigrationConflictPolicy> ConflictPolicy;
};

// The replay overwrites Column.Line with this statement's own line.
struct AlterTableAddColumnStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::AlterTableAddColumn; }
    std::string Table;
    ColumnSpec Column;
};

struct AlterTableAlterColumnStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::AlterTableAlterColumn; }
    std::string Table;
    std::string Column;
    TovelType NewType = TovelType::UInt8;
    int32_t ArrayLength = 0;
    // Empty when the statement has no ON NARROW clause, which the replay accepts for changes that
    // do not narrow.
    std::optional<NarrowingPolicy> NarrowPolicy;
};

struct DropColumnStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::DropColumn; }
    std::string Table;
    // The replay refuses the drop when an explicit index uses this column or when it is the
    // primary key.
    std::string Column;
};

struct AlterTableExpectStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::AlterTableExpect; }
    std::string Table;
    int32_t Value = 0;
};

struct AlterTableReplicasStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::AlterTableReplicas; }
    std::string Table;
    int32_t Value = 0;
};

// Dropping a table also removes its indexes, so no DROP INDEX is needed for them.
struct DropTableStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::DropTable; }
    std::string Name;
};

struct DropIndexStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::DropIndex; }
    std::string Name;
};

struct QueryDefStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::QueryDef; }
    std::string Name;
    // The first word of this text decides the query's kind during the replay.
    std::string Sql;
    // The schema file line of each token of Sql, in order.
    std::vector<int32_t> TokenLines;
};

// A top-level INSERT, UPDATE or DELETE, kept as text.
struct MigrationDataStatement final : SchemaStatement {
    using SchemaStatement::SchemaStatement;
    StatementType Type() const override { return StatementType::MigrationData; }
    QueryKind Kind = QueryKind::Insert;
    std::string Sql;
    // Empty when the statement names no policy.
    std::optional<ForeignKeyMissingPolicy> MissingPolicy;
};

} // namespace vantorel
