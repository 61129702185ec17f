#pragma once
// UNION and UNION ALL chains for the random query generator.
#include <functional>
#include <string>

#include "query_diff/QueryDiff.hpp"

namespace vantorel::querydiff {

// `first` (a SELECT with its WHERE, if any) followed by one to three more
// SELECTs of the same items from the same table, each with the WHERE that
// `where` draws (empty: none), all joined by UNION or all by UNION ALL.
std::string RandomUnionChain(Rng& rng, const std::string& first, const std::string& items, const std::string& table,
                             const std::function<std::string()>& where);

} // namespace vantorel::querydiff
