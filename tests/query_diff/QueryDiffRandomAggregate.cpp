/*
 * Draws the select list and the GROUP BY, HAVING and ORDER BY tail of one aggregate query from a
 * table's columns. RandomAggregateParts makes a Maker for each call, and Make settles the group
 * keys first, because the select list and the whole tail are built from them. The random choices
 * advance the caller's generator, which Maker holds by reference.
 */
#include "query_diff/QueryDiffRandomAggregate.hpp"

#include <vector>

namespace vantorel::querydiff {

namespace {

bool IsSmallInteger(const ColumnDef& c) {
    switch (c.Type) {
    case TovelType::UInt8: case TovelType::Int8: case TovelType::UInt16: case TovelType::Int16:
    case TovelType::UInt32: case TovelType::Int32: case TovelType::Bool: return c.ArrayLength == 0;
    default: return false;
    }
}

// CHAR[8] can be a group key or go into MIN and MAX, while an array of INT32 cannot.
bool Orderable(const ColumnDef& c) { return c.Type != TovelType::VarBinary && (c.ArrayLength == 0 || c.Type == TovelType::Char); }

class Maker {
public:
    Maker(const TableDef& t, Rng& rng) : t_(t), rng_(rng) {}

    AggregateParts Make() {
        AggregateParts p;
        std::vector<const ColumnDef*> keys;
        // An upper bound from 0 to 2: an unsuitable or repeated column is dropped, not redrawn.
        // With no key left there is no GROUP BY and the aggregates cover all rows.
        const size_t nKeys = rng_() % 3;
        for (size_t i = 0; i < nKeys; ++i) {
            const ColumnDef& c = Any();
            bool again = !Orderable(c);
            for (const ColumnDef* k : keys) again = again || k == &c;
            if (!again) keys.push_back(&c);
        }
        std::string group;
        for (const ColumnDef* k : keys) {
            Add(p.Select, k->Name);
            Add(group, k->Name);
        }
        const size_t nAggs = 1 + rng_() % 3;
        for (size_t i = 0; i < nAggs; ++i) Add(p.Select, Aggregate() + (Chance(4) ? " AS a" + std::to_string(i) : ""));
        if (!group.empty()) p.Tail += " GROUP BY " + group;
        if (Chance(3)) p.Tail += " HAVING " + Having(keys);
        if (!keys.empty() && Chance(3)) p.Tail += " ORDER BY " + keys.front()->Name;
        return p;
    }

private:
    bool Chance(unsigned n) { return rng_() % n == 0; }
    const ColumnDef& Any() { return t_.Columns[rng_() % t_.Columns.size()]; }
    static void Add(std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; }

    // Redraws column and kind while they do not fit, up to eight times, then falls back to
    // COUNT(*), which needs no column.
    std::string Aggregate() {
        for (int tries = 0; tries < 8; ++tries) {
            const ColumnDef& c = Any();
            switch (rng_() % 5) {
            case 0: return "COUNT(*)";
            case 1: return "COUNT(" + c.Name + ")";
            case 2:
                if (IsSmallInteger(c)) return (Chance(2) ? "SUM(" : "AVG(") + c.Name + ")";
                break;
            default:
                if (Orderable(c)) return (Chance(2) ? "MIN(" : "MAX(") + c.Name + ")";
                break;
            }
        }
        return "COUNT(*)";
    }

    std::string Having(const std::vector<const ColumnDef*>& keys) {
        const int n = static_cast<int>(rng_() % 5);
        switch (rng_() % 5) {
        case 0: return "COUNT(*) > " + std::to_string(n);
        case 1: return Aggregate() + " IS NULL";
        case 2: return "COALESCE(" + Aggregate() + ", 0) <> 0";
        case 3:
            if (!keys.empty() && keys.front()->Type != TovelType::Char) return keys.front()->Name + " IS NOT NULL OR COUNT(*) = 1";
            break;
        default: break;
        }
        // With n = 0 this holds for every group; with n = 4 it keeps groups of four or more rows.
        return "NOT (COUNT(*) < " + std::to_string(n) + ")";
    }

    const TableDef& t_;
    Rng& rng_;
};

} // namespace

AggregateParts RandomAggregateParts(const TableDef& table, Rng& rng) { return Maker(table, rng).Make(); }

} // namespace vantorel::querydiff
