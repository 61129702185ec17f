#pragma once
// Random joins for the random query generator: the batch's table joined with
// itself under two aliases, by every join kind, on a random pair of columns
// (so that the planner meets indexed, unique, unindexed and nullable join
// columns), with a random WHERE over both sides and sometimes a LIMIT; every
// third one grouped with aggregates.
#include <string>
#include <vector>

#include "query_diff/QueryDiff.hpp"

namespace vantorel::querydiff {

class JoinQueryMaker {
public:
    JoinQueryMaker(const TableDef& table, Rng& rng) : t_(table), rng_(rng) {}

    QueryCase Make(const std::string& name) {
        static const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"};
        const std::string kind = kinds[rng_() % 5];
        QueryCase q;
        q.Name = name;
        q.Sql = "SELECT " + SelectList() + " FROM " + t_.Name + " a " + kind + " " + t_.Name + " b";
        if (kind != "CROSS JOIN") q.Sql += " ON " + OnCondition();
        std::string where = Chance(4) ? "" : Condition(Chance(2) ? 1 : 2);
        if (!where.empty()) q.Sql += " WHERE " + where;
        if (Chance(5)) q.Sql += " LIMIT " + std::to_string(static_cast<int>(rng_() % 9) - 1);
        return q;
    }

    // The same join grouped: keys from either side, aggregates over either
    // side (a missing side's columns NULL), sometimes HAVING and an ORDER BY
    // of the groups with LIMIT.
    QueryCase MakeAggregate(const std::string& name) {
        QueryCase q = Make(name);
        const size_t from = q.Sql.find(" FROM ");
        std::string tail = q.Sql.substr(from);
        const size_t limit = tail.find(" LIMIT ");
        if (limit != std::string::npos) tail.erase(limit);
        std::string keys, items;
        for (size_t i = 0, n = rng_() % 3; i < n; ++i) {
            const ColumnDef& c = AnyColumn();
            const std::string key = Side() + c.Name;
            if (!Orderable(c) || (", " + keys + ",").find(", " + key + ",") != std::string::npos) continue;
            keys += (keys.empty() ? "" : ", ") + key;
        }
        items = keys;
        for (size_t i = 0, n = 1 + rng_() % 3; i < n; ++i) items += (items.empty() ? "" : ", ") + Aggregate();
        q.Sql = "SELECT " + items + tail;
        if (!keys.empty()) q.Sql += " GROUP BY " + keys;
        if (Chance(3)) q.Sql += " HAVING COUNT(*) > " + std::to_string(rng_() % 3);
        if (!keys.empty() && Chance(3))
            q.Sql += " ORDER BY COUNT(*) DESC, " + keys + " LIMIT " + std::to_string(static_cast<int>(rng_() % 6) - 1);
        return q;
    }

private:
    bool Chance(unsigned n) { return rng_() % n == 0; }
    static bool Orderable(const ColumnDef& c) {
        return c.Type != TovelType::VarBinary && (c.ArrayLength == 0 || c.Type == TovelType::Char);
    }
    static bool SmallInteger(const ColumnDef& c) {
        switch (c.Type) {
        case TovelType::UInt8: case TovelType::Int8: case TovelType::UInt16: case TovelType::Int16:
        case TovelType::UInt32: case TovelType::Int32: case TovelType::Bool: return c.ArrayLength == 0;
        default: return false;
        }
    }
    std::string Aggregate() {
        const ColumnDef& c = AnyColumn();
        const std::string col = Side() + c.Name;
        switch (rng_() % 4) {
        case 0: return "COUNT(*)";
        case 1: return "COUNT(" + col + ")";
        case 2:
            if (SmallInteger(c)) return (Chance(2) ? "SUM(" : "AVG(") + col + ")";
            break;
        default:
            if (Orderable(c)) return (Chance(2) ? "MIN(" : "MAX(") + col + ")";
            break;
        }
        return "COUNT(*)";
    }
    std::string Side() { return Chance(2) ? "a." : "b."; }
    const ColumnDef& AnyColumn() { return t_.Columns[rng_() % t_.Columns.size()]; }
    static bool IsText(const ColumnDef& c) { return c.Type == TovelType::Char; }
    static bool Comparable(const ColumnDef& c) { return c.Type != TovelType::VarBinary; }

    std::string SelectList() {
        if (Chance(4)) return "*";
        std::string s;
        const int n = 1 + static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) s += (s.empty() ? "" : ", ") + Side() + AnyColumn().Name;
        return s;
    }

    // Mostly an equality of one column on both sides, or of two columns of
    // one class; now and then a range condition or a second conjunct.
    std::string OnCondition() {
        const ColumnDef& c = AnyColumn();
        std::string on;
        if (!Comparable(c) || Chance(3)) {
            const ColumnDef* o = Partner(c);
            on = o ? "b." + o->Name + " = a." + c.Name : "b." + t_.Columns[0].Name + " = a." + t_.Columns[0].Name;
        } else {
            on = "a." + c.Name + (Chance(5) ? " < " : " = ") + "b." + c.Name;
        }
        if (Chance(4)) on += " AND " + Leaf();
        return on;
    }

    const ColumnDef* Partner(const ColumnDef& c) {
        for (int tries = 0; tries < 8; ++tries) {
            const ColumnDef& o = AnyColumn();
            if (Comparable(o) && Comparable(c) && IsText(o) == IsText(c)) return &o;
        }
        return nullptr;
    }

    std::string Leaf() {
        const ColumnDef& c = AnyColumn();
        const std::string col = Side() + c.Name;
        if (!Comparable(c) || Chance(3)) return col + (Chance(2) ? " IS NULL" : " IS NOT NULL");
        if (const ColumnDef* o = Chance(2) ? Partner(c) : nullptr) return col + " <> " + Side() + o->Name;
        static const char* ops[] = {"=", "<>", "<", ">="};
        const Value v = RandomValue(c, rng_, false);
        std::string lit;
        if (v.K == Value::Kind::Int) lit = std::to_string(v.I);
        else if (v.K == Value::Kind::Text && v.Bytes.find('"') == std::string::npos)
            lit = "\"" + v.Bytes.substr(0, v.Bytes.find('\0')) + "\"";
        if (lit.empty()) return col + " IS NOT NULL";
        return col + " " + ops[rng_() % 4] + " " + lit;
    }

    std::string Condition(int depth) {
        if (depth == 0 || Chance(3)) return Leaf();
        return "(" + Condition(depth - 1) + (Chance(2) ? " AND " : " OR ") + Condition(depth - 1) + ")";
    }

    const TableDef& t_;
    Rng& rng_;
};

// Appends `count` random joins over the table to the batch.
inline void AddRandomJoins(std::vector<QueryCase>& cases, const TableDef& table, Rng& rng, int count,
                           const std::string& prefix) {
    JoinQueryMaker maker(table, rng);
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + "_j" + std::to_string(i);
        cases.push_back(i % 3 == 2 ? maker.MakeAggregate(name) : maker.Make(name));
    }
}

} // namespace vantorel::querydiff
