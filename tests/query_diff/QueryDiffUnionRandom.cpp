#include "query_diff/QueryDiffUnionRandom.hpp"

#include <sstream>
#include <vector>

namespace vantorel::querydiff {

namespace {

// The result columns an ORDER BY of the chain may name.
std::vector<std::string> ResultNames(const std::string& items, const TableDef& table) {
    std::vector<std::string> names;
    if (items == "*") {
        for (const auto& c : table.Columns) names.push_back(c.Name);
        return names;
    }
    std::istringstream in(items);
    std::string name;
    while (std::getline(in, name, ',')) names.push_back(name.substr(name.find_first_not_of(' ')));
    return names;
}

const ColumnDef* FindColumn(const TableDef& table, const std::string& name) {
    for (const auto& c : table.Columns)
        if (c.Name == name) return &c;
    return nullptr;
}

// The first SELECT's items with now and then a column swapped for another
// that fits its result column (same type and length; NULL only where the
// first one can be NULL): the SELECTs then differ in their items.
std::string VariedItems(Rng& rng, const std::vector<std::string>& names, const TableDef& table) {
    std::string out;
    for (const auto& name : names) {
        std::string pick = name;
        const ColumnDef* c = FindColumn(table, name);
        if (c && rng() % 3 == 0) {
            std::vector<std::string> fits;
            for (const auto& o : table.Columns)
                if (o.Type == c->Type && o.ArrayLength == c->ArrayLength && (o.NotNull || !c->NotNull))
                    fits.push_back(o.Name);
            pick = fits[rng() % fits.size()];
        }
        out += (out.empty() ? "" : ", ") + pick;
    }
    return out;
}

} // namespace

std::string RandomUnionChain(Rng& rng, const std::string& first, const std::string& items, const TableDef& table,
                             const std::function<std::string()>& where) {
    const std::string link = rng() % 2 == 0 ? " UNION " : " UNION ALL ";
    const int more = 1 + static_cast<int>(rng() % 3);
    const std::vector<std::string> names = ResultNames(items, table);
    const bool vary = rng() % 2 == 0;
    std::string sql = first;
    for (int i = 0; i < more; ++i) {
        const std::string w = where();
        sql += link + "SELECT " + (vary ? VariedItems(rng, names, table) : items) + " FROM " + table.Name +
               (w.empty() ? "" : " WHERE " + w);
    }
    if (rng() % 2 == 0) {
        const int keys = 1 + static_cast<int>(rng() % 2);
        for (int k = 0; k < keys; ++k)
            sql += (k == 0 ? " ORDER BY " : ", ") + names[rng() % names.size()] + (rng() % 2 == 0 ? " DESC" : "");
    }
    return sql;
}

} // namespace vantorel::querydiff
