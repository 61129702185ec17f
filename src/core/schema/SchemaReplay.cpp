/*
 * Replays parsed schema statements in order and turns the outcome into a SchemaModel. Each
 * statement changes table and index states held in two registries local to one build; a QUERY goes
 * straight into the model. Before a table's columns change or the table is dropped, its current
 * form is stored in PastTables, so the model carries earlier shapes beside the final ones. After
 * the last statement the surviving tables are converted, the version is set and the validator runs
 * over the whole model. A rule broken during the replay throws with the statement's line, and the
 * half-built model is discarded.
 */
#include "core/schema/SchemaReplay.hpp"

#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/SchemaParser.hpp"
#include "core/schema/SchemaValidator.hpp"

namespace vantorel {

using InputText::Shown;

// Upper-casing gives names that differ only in case the same key, so "Users" and "USERS" collide.
// The spelling as written survives in the state's own Name.
template <class State>
std::string SlotRegistry<State>::Key(std::string_view name) {
    return Utf8::ToUpper(name);
}

// Key is defined in this file while the header's inline methods call it, so other sources link
// against these two instantiations. A registry for a further state type needs its own line here.
template class SlotRegistry<SchemaModel::MutableIndexState>;
template class SlotRegistry<SchemaModel::MutableTableState>;

namespace {
using TableState = SchemaModel::MutableTableState;
using IndexState = SchemaModel::MutableIndexState;

[[noreturn]] void Fail(int32_t line, const std::string& text) { throw SchemaParseException(line, text); }

// Returns a pointer into the vector, valid until a column is added or erased, or null when no name
// matches.
ColumnSpec* FindColumn(std::vector<ColumnSpec>& columns, std::string_view name) {
    for (auto& c : columns) {
        if (Utf8::EqualsIgnoreCase(c.Name, name)) return &c;
    }
    return nullptr;
}

// Classifies a query by its first blank-delimited word, in any case: "update\nUsers ..." yields
// the word "update" and so Update. Any other first word, and text with no word at all, counts as
// Select.
QueryKind KindOfQuery(const std::string& sql) {
    size_t i = 0;
    auto isBreak = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Leading white space: the SQL text is already trimmed, so the ASCII
    // blanks are all that can remain here.
    while (i < sql.size() && isBreak(sql[i])) ++i;
    size_t start = i;
    while (i < sql.size() && !isBreak(sql[i])) ++i;
    std::string word = Utf8::ToUpper(std::string_view(sql).substr(start, i - start));
    if (word == "INSERT") return QueryKind::Insert;
    if (word == "UPDATE") return QueryKind::Update;
    if (word == "DELETE") return QueryKind::Delete;
    if (word == "UPSERT") return QueryKind::Upsert;
    return QueryKind::Select;
}
} // namespace

// The stored copy takes the line of the ALTER statement in place of the line the parser put in the
// column, so later messages point at the statement that added it.
void TableState::AddColumn(const ColumnSpec& column, int32_t line) {
    if (FindColumn(Columns, column.Name)) {
        Fail(line, "Column '" + Shown(column.Name) + "' already exists in table '" + Shown(Name) + "'");
    }
    Columns.push_back(column);
    Columns.back().Line = line;
}

void TableState::DropColumn(std::string_view name, int32_t line) {
    for (auto it = Columns.begin(); it != Columns.end(); ++it) {
        if (!Utf8::EqualsIgnoreCase(it->Name, name)) continue;
        if (it->IsPrimaryKey) Fail(line, "Cannot drop PRIMARY KEY column '" + Shown(std::string(name)) + "'");
        // Erasing invalidates the iterator, so the method must return at once rather than continue
        // the loop.
        Columns.erase(it);
        return;
    }
    Fail(line, "Column '" + Shown(std::string(name)) + "' does not exist in table '" + Shown(Name) + "'");
}

// Applies a type change in place. Every check comes before the first write, so a refused change
// leaves the column as it was.
void TableState::AlterColumn(const AlterTableAlterColumnStatement& st, int32_t line) {
    const std::string& name = st.Column;
    ColumnSpec* old = FindColumn(Columns, name);
    if (!old) Fail(line, "Column '" + Shown(name) + "' does not exist in table '" + Shown(Name) + "'");
    if (old->IsPrimaryKey) Fail(line, "Cannot change type of PRIMARY KEY column '" + Shown(name) + "'");
    // True when exactly one side is varbinary; varbinary to varbinary passes and is then judged
    // for narrowing by its lengths.
    if ((old->Type == TovelType::VarBinary) != (st.NewType == TovelType::VarBinary)) {
        Fail(line, "Cannot change between varbinary and other column types for column '" + Shown(name) + "'");
    }
    // Bool on either side is refused, which includes Bool to Bool.
    if (old->Type == TovelType::Bool || st.NewType == TovelType::Bool) {
        Fail(line, "Bool column type changes are not supported for column '" + Shown(name) + "'");
    }
    bool narrowing = TovelTypeExtensions::IsNarrowingTo(old->Type, st.NewType, old->ArrayLength, st.ArrayLength);
    // The policy must be present exactly when the change narrows: a missing one fails here, a
    // superfluous one fails in the next check.
    if (narrowing && !st.NarrowPolicy) {
        Fail(line, "Type change for column '" + Shown(name) +
                       "' is a narrowing conversion \u2014 ON NARROW policy is required");
    }
    if (!narrowing && st.NarrowPolicy) {
        Fail(line, "Type change for column '" + Shown(name) +
                       "' is not a narrowing conversion \u2014 ON NARROW is not needed here");
    }
    // An absent policy never equals Null, so widening changes pass. Primary keys were refused
    // above, so NotNull alone decides whether the column can hold nulls.
    if (st.NarrowPolicy == NarrowingPolicy::Null && old->NotNull) {
        Fail(line, "ON NARROW NULL requires column '" + Shown(name) + "' to be nullable, but it is declared NOT NULL");
    }
    // Default, Min, Max, NOT NULL and the reference stay as they were; the new line makes later
    // messages point at this change.
    old->Type = st.NewType;
    old->ArrayLength = st.ArrayLength;
    old->Line = line;
}

// Converts the mutable state to its published form without changing it. The index registry must
// still hold this table's indexes, so call it before removing them.
TableDef TableState::ToTableDef(const IndexRegistry& indexes) const {
    TableDef t;
    t.Name = Name;
    t.ExpectedRows = ExpectedRows;
    t.Replicas = Replicas;
    t.LineNumber = Line;
    t.ReplicasLineNumber = ReplicasLine;
    for (const auto& spec : Columns) {
        ColumnDef c;
        c.LineNumber = spec.Line;
        c.Name = spec.Name;
        c.Type = spec.Type;
        c.ArrayLength = spec.ArrayLength;
        c.IsPrimaryKey = spec.IsPrimaryKey;
        // A primary key is published as NOT NULL even when the column did not say so.
        c.NotNull = spec.NotNull || spec.IsPrimaryKey;
        c.DefaultValue = spec.Default;
        c.Min = spec.Min;
        c.Max = spec.Max;
        // RefTable decides whether there is a foreign key; a reference without a column is passed
        // on with an empty column name.
        if (spec.RefTable) {
            c.ForeignKey = ForeignKeyDef{*spec.RefTable, spec.RefColumn.value_or(""), spec.OnDelete};
        }
        t.Columns.push_back(std::move(c));
    }
    // Explicit indexes come first, in registry position order, which can differ from creation
    // order once a freed position has been reused.
    indexes.ForEach([&](const IndexState& ix) {
        if (!Utf8::EqualsIgnoreCase(ix.Table, Name)) return;
        IndexDef d;
        d.Name = ix.Name;
        d.TableName = ix.Table;
        d.Columns = ix.Columns;
        d.Replicas = ix.Replicas;
        d.IsUnique = ix.IsUnique;
        d.ConflictPolicy = ix.ConflictPolicy;
        d.LineNumber = ix.Line;
        t.Indexes.push_back(std::move(d));
    });
    // A UNIQUE column gets a generated index: Email in table Users gives IX_Users_Email with one
    // replica. Primary key columns are passed over, and so is a column for which an index of that
    // name, or one on exactly that column, is already in the list.
    for (const auto& spec : Columns) {
        if (!spec.IsUnique || spec.IsPrimaryKey) continue;
        std::string name = "IX_" + Name + "_" + spec.Name;
        bool covered = false;
        for (const auto& ix : t.Indexes) {
            if (Utf8::EqualsIgnoreCase(ix.Name, name) ||
                (ix.Columns.size() == 1 && Utf8::EqualsIgnoreCase(ix.Columns[0], spec.Name))) {
                covered = true;
                break;
            }
        }
        if (covered) continue;
        IndexDef d;
        d.Name = name;
        d.TableName = Name;
        d.Columns = {spec.Name};
        d.Replicas = 1;
        d.IsUnique = true;
        d.ConflictPolicy = spec.ConflictPolicy;
        d.LineNumber = spec.Line;
        t.Indexes.push_back(std::move(d));
    }
    return t;
}

// The reference points into the registry's storage, and adding a table may move it, so use it
// within the current statement.
SchemaModel::MutableTableState& SchemaModel::GetTable(TableRegistry& registry, std::string_view name, int32_t line) {
    TableState* t = registry.Find(name);
    if (!t) Fail(line, "Table '" + Shown(std::string(name)) + "' does not exist");
    return *t;
}

SchemaModel SchemaModel::Build(std::string_view schemaText) {
    SchemaStatementList statements = SchemaParser::Parse(schemaText);
    return BuildFromStatements(statements, statements.size());
}

// Replays the first n statements, giving the schema as it stood at that point; an n beyond the end
// means all of them. Here n counts QUERY statements too, while Version does not.
SchemaModel SchemaModel::BuildFromStatements(const std::vector<std::shared_ptr<const SchemaStatement>>& statements,
                                             size_t n) {
    TableRegistry tables;
    IndexRegistry indexes;
    SchemaModel model;
    bool querySeen = false;
    int32_t version = 0;
    n = std::min(n, statements.size());

    for (size_t i = 0; i < n; ++i) {
        const SchemaStatement& s = *statements[i];
        const int32_t line = s.Line;
        if (s.Type() == StatementType::QueryDef) {
            querySeen = true;
        } else {
            if (querySeen) Fail(line, "QUERY definitions must appear at the end of the schema file.");
            // Each statement other than a QUERY raises the version, data statements included:
            // CREATE TABLE, INSERT, QUERY gives version 2.
            ++version;
        }
        switch (s.Type()) {
        case StatementType::CreateTable: {
            const auto& st = static_cast<const CreateTableStatement&>(s);
            if (tables.Contains(st.Name)) Fail(line, "Table '" + Shown(st.Name) + "' already exists");
            TableState state;
            state.Name = st.Name;
            state.Columns = st.Columns;
            state.ExpectedRows = st.ExpectedRows;
            state.Replicas = st.Replicas;
            state.Line = line;
            state.ReplicasLine = line;
            // The new table takes the position freed last, if there is one.
            tables.Add(st.Name, std::move(state));
            break;
        }
        case StatementType::AlterTableAddColumn: {
            const auto& st = static_cast<const AlterTableAddColumnStatement&>(s);
            auto& table = GetTable(tables, st.Table, line);
            // The snapshot must precede the change, or PastTables would show the new shape.
            model.PastTables.push_back(table.ToTableDef(indexes));
            table.AddColumn(st.Column, line);
            break;
        }
        case StatementType::AlterTableExpect: {
            const auto& st = static_cast<const AlterTableExpectStatement&>(s);
            GetTable(tables, st.Table, line).ExpectedRows = st.Value;
            break;
        }
        case StatementType::AlterTableReplicas: {
            const auto& st = static_cast<const AlterTableReplicasStatement&>(s);
            auto& table = GetTable(tables, st.Table, line);
            table.Replicas = st.Value;
            // Kept apart from the table's own line, so a message about replicas can point at this
            // statement.
            table.ReplicasLine = line;
            break;
        }
        case StatementType::DropTable: {
            const auto& st = static_cast<const DropTableStatement&>(s);
            // Both the table and its indexes must still be registered here for the snapshot to be
            // complete.
            if (const auto* dropped = tables.Find(st.Name)) model.PastTables.push_back(dropped->ToTableDef(indexes));
            if (!tables.Remove(st.Name)) Fail(line, "Table '" + Shown(st.Name) + "' does not exist");
            // Names are copied first because Remove destroys the state that ForEach is handing
            // out. Positions are freed in increasing order: with owned indexes at 0 and 2, the
            // next new index takes 2, then 0.
            std::vector<std::string> owned;
            indexes.ForEach([&](const IndexState& ix) {
                if (Utf8::EqualsIgnoreCase(ix.Table, st.Name)) owned.push_back(ix.Name);
            });
            for (const auto& name : owned) indexes.Remove(name);
            break;
        }
        case StatementType::DropColumn: {
            const auto& st = static_cast<const DropColumnStatement&>(s);
            bool used = false;
            // The registry holds explicit indexes alone. The one generated for a UNIQUE column is
            // not in it and does not block the drop.
            indexes.ForEach([&](const IndexState& ix) {
                if (!Utf8::EqualsIgnoreCase(ix.Table, st.Table)) return;
                for (const auto& c : ix.Columns) {
                    if (Utf8::EqualsIgnoreCase(c, st.Column)) used = true;
                }
            });
            if (used) Fail(line, "Cannot drop column '" + Shown(st.Column) + "' \u2014 it is used in an index");
            auto& table = GetTable(tables, st.Table, line);
            model.PastTables.push_back(table.ToTableDef(indexes));
            table.DropColumn(st.Column, line);
            break;
        }
        case StatementType::AlterTableAlterColumn: {
            const auto& st = static_cast<const AlterTableAlterColumnStatement&>(s);
            auto& table = GetTable(tables, st.Table, line);
            model.PastTables.push_back(table.ToTableDef(indexes));
            table.AlterColumn(st, line);
            break;
        }
        case StatementType::CreateIndex: {
            const auto& st = static_cast<const CreateIndexStatement&>(s);
            if (indexes.Contains(st.Name)) Fail(line, "Index '" + Shown(st.Name) + "' already exists");
            IndexState state;
            state.Name = st.Name;
            state.Table = st.Table;
            state.Columns = st.Columns;
            state.Replicas = st.Replicas;
            state.IsUnique = st.IsUnique;
            state.ConflictPolicy = st.ConflictPolicy;
            state.Line = line;
            indexes.Add(st.Name, std::move(state));
            break;
        }
        case StatementType::DropIndex: {
            const auto& st = static_cast<const DropIndexStatement&>(s);
            if (!indexes.Remove(st.Name)) Fail(line, "Index '" + Shown(st.Name) + "' does not exist");
            break;
        }
        case StatementType::QueryDef: {
            const auto& st = static_cast<const QueryDefStatement&>(s);
            QueryDef q;
            q.Name = st.Name;
            q.Sql = st.Sql;
            // The kind is worked out here because the parsed statement carries just the text.
            q.Kind = KindOfQuery(st.Sql);
            q.LineNumber = line;
            q.TokenLines = st.TokenLines;
            model.Queries.push_back(std::move(q));
            break;
        }
        // Data statements leave tables and indexes alone; their sole effect here is the version
        // step above.
        case StatementType::MigrationData:
            break;
        }
    }

    // Tables come out in position order: create Users and Orders, drop Users, create Items gives
    // Items, Orders.
    tables.ForEach([&](const TableState& t) { model.Tables.push_back(t.ToTableDef(indexes)); });
    model.Version = version;
    // Runs last, since a statement may be valid only in the light of later ones, and the validator
    // sees the finished model.
    SchemaValidator::Validate(model);
    return model;
}

} // namespace vantorel
