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

} // namespace

std::string RandomUnionChain(Rng& rng, const std::string& first, const std::string& items, const TableDef& table,
                             const std::function<std::string()>& where) {
    const std::string link = rng() % 2 == 0 ? " UNION " : " UNION ALL ";
    const int more = 1 + static_cast<int>(rng() % 3);
    std::string sql = first;
    for (int i = 0; i < more; ++i) {
        const std::string w = where();
        sql += link + "SELECT " + items + " FROM " + table.Name + (w.empty() ? "" : " WHERE " + w);
    }
    if (rng() % 2 == 0) {
        const std::vector<std::string> names = ResultNames(items, table);
        const int keys = 1 + static_cast<int>(rng() % 2);
        for (int k = 0; k < keys; ++k)
            sql += (k == 0 ? " ORDER BY " : ", ") + names[rng() % names.size()] + (rng() % 2 == 0 ? " DESC" : "");
    }
    return sql;
}

} // namespace vantorel::querydiff
