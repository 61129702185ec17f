#pragma once
// Replay state of the schema history: table and index states in registries
// whose freed positions are reused last-freed-first, so that a table created
// after a DROP TABLE takes the dropped table's slot.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/SchemaModel.hpp"
#include "core/schema/SchemaStatements.hpp"

namespace vantorel {

// Entries keyed by name, compared without regard to case (simple case
// mapping); enumeration visits the occupied positions in increasing order.
template <class State>
class SlotRegistry {
public:
    bool Contains(std::string_view name) const { return keys_.count(Key(name)) != 0; }

    State* Find(std::string_view name) {
        auto it = keys_.find(Key(name));
        return it == keys_.end() ? nullptr : &*slots_[it->second];
    }

    // The caller has checked that the name is free.
    State& Add(std::string_view name, State state) {
        size_t position;
        if (!freed_.empty()) {
            position = freed_.back();
            freed_.pop_back();
            slots_[position] = std::move(state);
        } else {
            position = slots_.size();
            slots_.push_back(std::move(state));
        }
        keys_[Key(name)] = position;
        return *slots_[position];
    }

    bool Remove(std::string_view name) {
        auto it = keys_.find(Key(name));
        if (it == keys_.end()) return false;
        slots_[it->second].reset();
        freed_.push_back(it->second);
        keys_.erase(it);
        return true;
    }

    template <class F>
    void ForEach(F&& f) const {
        for (const auto& slot : slots_) {
            if (slot) f(*slot);
        }
    }

private:
    static std::string Key(std::string_view name);

    std::vector<std::optional<State>> slots_;
    std::vector<size_t> freed_;
    std::unordered_map<std::string, size_t> keys_;
};

struct SchemaModel::MutableIndexState {
    std::string Name;
    std::string Table;
    std::vector<std::string> Columns;
    int32_t Replicas = 1;
    bool IsUnique = false;
    std::optional<MigrationConflictPolicy> ConflictPolicy;
    int32_t Line = 0;
};

using IndexRegistry = SlotRegistry<SchemaModel::MutableIndexState>;

struct SchemaModel::MutableTableState {
    std::string Name;
    std::vector<ColumnSpec> Columns;
    int32_t ExpectedRows = 0;
    int32_t Replicas = 2;
    int32_t Line = 0;
    int32_t ReplicasLine = 0;

    void AddColumn(const ColumnSpec& column, int32_t line);
    void DropColumn(std::string_view name, int32_t line);
    void AlterColumn(const AlterTableAlterColumnStatement& statement, int32_t line);
    TableDef ToTableDef(const IndexRegistry& indexes) const;
};

class SchemaModel::TableRegistry : public SlotRegistry<SchemaModel::MutableTableState> {};

} // namespace vantorel
