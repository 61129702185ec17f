/*
 * Replays a schema text version by version and works out which table, index and foreign-key slots
 * existed up to each version. ReplayVersions builds one model per version, and the other methods
 * walk these models in order, giving each new name the next free slot. A slot is never given back,
 * so a dropped table keeps its place and later ones do not shift. Each text overload replays the
 * whole schema, so a caller that needs several results can replay once and use the model
 * overloads.
 */
#include <algorithm>
#include <map>

#include "core/emit/Utf8.hpp"
#include "core/schema/SchemaParser.hpp"
#include "emit/driver/CEmitter.hpp"

namespace vantorel {

namespace {

// History keys compare without regard to case.
std::string TableKey(const std::string& table) { return Utf8::ToUpper(table); }
// The table name is part of the key because two tables may each have an index or column of the
// same name. Users and Email give USERS::EMAIL.
std::string PairKey(const std::string& table, const std::string& name) {
    return Utf8::ToUpper(table) + "::" + Utf8::ToUpper(name);
}

// Slots in order of first appearance, keyed ignoring case.
class SlotList {
public:
    // The slot of the key, and whether it was new.
    std::pair<size_t, bool> Add(const std::string& key) {
        // The current size is read before the insertion, so the first key gets 0 and the second 1.
        // A known key leaves the map as it is and returns its old slot with false.
        auto [it, added] = slots_.emplace(key, slots_.size());
        return {it->second, added};
    }
    // Throws std::out_of_range for an unknown key, so every key must have been added first.
    size_t Slot(const std::string& key) const { return slots_.at(key); }
    size_t Size() const { return slots_.size(); }

private:
    // The map is sorted by key; slot order lives only in the values.
    std::map<std::string, size_t> slots_;
};

// Three separate numberings, each starting at 0, so an index and a foreign-key column with equal
// keys do not collide.
struct Slots {
    SlotList Tables, Indexes, ForeignKeys;
};

// Walks one version's tables, indexes and foreign-key columns in model order.
template <typename OnTable, typename OnIndex, typename OnFk>
void Walk(const SchemaModel& m, OnTable&& onTable, OnIndex&& onIndex, OnFk&& onFk) {
    for (const auto& t : m.Tables) {
        onTable(t);
        for (const auto& i : t.Indexes) onIndex(t, i);
        for (const auto& c : t.Columns)
            if (c.ForeignKey) onFk(t, c);
    }
}

// Adds one version's tables, indexes and foreign-key columns to the slots.
void AddVersion(Slots& s, const SchemaModel& m) {
    Walk(
        m, [&](const TableDef& t) { s.Tables.Add(TableKey(t.Name)); },
        [&](const TableDef& t, const IndexDef& i) { s.Indexes.Add(PairKey(t.Name, i.Name)); },
        [&](const TableDef& t, const ColumnDef& c) { s.ForeignKeys.Add(PairKey(t.Name, c.Name)); });
}

} // namespace

// An entry is pushed only when its key is new, so its position in the list equals its slot. The
// definition from the first version that has the name is kept; later changes to it are not picked
// up.
CEmitter::History CEmitter::HistoryFromModels(const std::vector<SchemaModel>& versions) {
    History h;
    Slots s;
    for (const auto& m : versions) {
        Walk(
            m,
            [&](const TableDef& t) {
                if (s.Tables.Add(TableKey(t.Name)).second) h.Tables.push_back(t);
            },
            [&](const TableDef& t, const IndexDef& i) {
                if (s.Indexes.Add(PairKey(t.Name, i.Name)).second) h.Indexes.emplace_back(t.Name, i);
            },
            [&](const TableDef& t, const ColumnDef& c) {
                if (s.ForeignKeys.Add(PairKey(t.Name, c.Name)).second) h.ForeignKeys.emplace_back(t.Name, c.Name);
            });
    }
    return h;
}

// The counts are running totals and never shrink. If version 1 has table A, version 2 adds B and
// version 3 drops A, the table counts are 1, 2, 2.
std::vector<PerVersionSize> CEmitter::PerVersionUnionSizes(const std::vector<SchemaModel>& versions) {
    std::vector<PerVersionSize> sizes;
    Slots s;
    for (const auto& m : versions) {
        AddVersion(s, m);
        sizes.push_back({static_cast<int32_t>(s.Tables.Size()), static_cast<int32_t>(s.Indexes.Size()),
                         static_cast<int32_t>(s.ForeignKeys.Size())});
    }
    return sizes;
}

std::vector<vantorel::PerVersionReplicaCounts> CEmitter::PerVersionReplicaCounts(
    const std::vector<SchemaModel>& versions) {
    // A first pass over all versions fixes the final number of slots, because every version's
    // lists must have that full length, even for tables that appear later.
    Slots s;
    for (const auto& m : versions) {
        AddVersion(s, m);
    }
    std::vector<vantorel::PerVersionReplicaCounts> counts;
    for (const auto& m : versions) {
        vantorel::PerVersionReplicaCounts v;
        // A slot that a version does not have keeps the count 1. With A at 3 replicas from version
        // 1 and B at 2 from version 2, the table lists are 3, 1 and then 3, 2.
        v.Tables.assign(s.Tables.Size(), 1);
        v.Indexes.assign(s.Indexes.Size(), 1);
        v.ForeignKeys.assign(s.ForeignKeys.Size(), 1);
        // Index and foreign-key trees are stored with their table's replica count.
        Walk(
            m, [&](const TableDef& t) { v.Tables[s.Tables.Slot(TableKey(t.Name))] = t.Replicas; },
            [&](const TableDef& t, const IndexDef& i) {
                v.Indexes[s.Indexes.Slot(PairKey(t.Name, i.Name))] = t.Replicas;
            },
            [&](const TableDef& t, const ColumnDef& c) {
                v.ForeignKeys[s.ForeignKeys.Slot(PairKey(t.Name, c.Name))] = t.Replicas;
            });
        counts.push_back(std::move(v));
    }
    return counts;
}

std::vector<SchemaModel> CEmitter::ReplayVersions(const std::string& schemaText) {
    // The whole text is built once just to learn its last version. A version below 1 gives an
    // empty result.
    const int32_t finalVersion = SchemaModel::Build(schemaText).Version;
    std::vector<SchemaModel> versions;
    for (int32_t v = 1; v <= finalVersion; ++v) {
        // A fresh parse per version: the replay shares no state between them.
        const SchemaStatementList statements = SchemaParser::Parse(schemaText);
        // Version v is made from the first v statements, so each statement counts as one version
        // step. The min keeps the count within the list.
        versions.push_back(
            SchemaModel::BuildFromStatements(statements, std::min(statements.size(), static_cast<size_t>(v))));
    }
    return versions;
}

CEmitter::History CEmitter::HistoryFromSchemaSource(const std::string& schemaText) {
    return HistoryFromModels(ReplayVersions(schemaText));
}

std::vector<PerVersionSize> CEmitter::PerVersionUnionSizes(const std::string& schemaText) {
    return PerVersionUnionSizes(ReplayVersions(schemaText));
}

std::vector<vantorel::PerVersionReplicaCounts> CEmitter::PerVersionReplicaCounts(const std::string& schemaText) {
    return PerVersionReplicaCounts(ReplayVersions(schemaText));
}

} // namespace vantorel
