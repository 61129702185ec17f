#include "query_diff/QueryDiffUnionRandom.hpp"

namespace vantorel::querydiff {

std::string RandomUnionChain(Rng& rng, const std::string& first, const std::string& items, const std::string& table,
                             const std::function<std::string()>& where) {
    const std::string link = rng() % 2 == 0 ? " UNION " : " UNION ALL ";
    const int more = 1 + static_cast<int>(rng() % 3);
    std::string sql = first;
    for (int i = 0; i < more; ++i) {
        const std::string w = where();
        sql += link + "SELECT " + items + " FROM " + table + (w.empty() ? "" : " WHERE " + w);
    }
    return sql;
}

} // namespace vantorel::querydiff
