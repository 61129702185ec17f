#pragma once
// UNION and UNION ALL chains for the random query generator.
#include <functional>
#include <string>

#include "query_diff/QueryDiff.hpp"

namespace vantorel::querydiff {

// `first` (a SELECT of `items` from `table`, with its WHERE, if any)
// followed by one to three more SELECTs of the same items (in half of the
// chains with columns swapped for others that fit the result column), each
// with the WHERE that `where` draws (empty: none), all joined by UNION or
// all by UNION ALL; now and then ORDER BY one or two of the result columns.
std::string RandomUnionChain(Rng& rng, const std::string& first, const std::string& items, const TableDef& table,
                             const std::function<std::string()>& where);

} // namespace vantorel::querydiff
