#pragma once
// Random aggregate queries for the random query generator: a select list of
// aggregates (COUNT, SUM, AVG, MIN, MAX) and group keys, GROUP BY, HAVING,
// and ORDER BY the first key.
#include <string>

#include "query_diff/QueryDiff.hpp"

namespace vantorel::querydiff {

struct AggregateParts {
    std::string Select; // the select list
    std::string Tail;   // " GROUP BY ... HAVING ... ORDER BY ...", or empty
};

// SUM and AVG only over integer columns of up to 32 bits: their sums are
// exact in any order of addition, as SQLite's order within a group is its
// own.
AggregateParts RandomAggregateParts(const TableDef& table, Rng& rng);

} // namespace vantorel::querydiff
