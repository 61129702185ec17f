#pragma once
// The random generator's ORDER BY: one to three items over any columns
// (indexed or not, so most need a sort), each ascending or DESC; and the
// sort buffers of a batch, forced small now and then so that sorts run in
// many passes.
#include <string>
#include <vector>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "query_diff/QueryDiff.hpp"

namespace vantorel::querydiff {

inline std::string RandomOrderBy(const TableDef& table, Rng& rng) {
    const size_t items = 1 + rng() % 3;
    std::string text;
    for (size_t i = 0; i < items; ++i) {
        const ColumnDef& c = table.Columns[rng() % table.Columns.size()];
        text += (text.empty() ? "" : ", ") + c.Name + (rng() % 2 == 0 ? " DESC" : "");
    }
    return text;
}

// Every other batch runs its sorts with a buffer of 1, 2 or 3 rows.
inline DiffOptions RandomSortOptions(const std::vector<QueryCase>& cases, int batch) {
    DiffOptions options;
    if (batch % 2 == 0) return options;
    const std::string rows = std::to_string(1 + (batch / 2) % 3);
    for (const auto& c : cases)
        options.ExtraCFlags.push_back("-DVTOR_QUERY_" + Utf8::ToUpper(CNameHelper::CName(c.Name)) +
                                      "_SORT_BUFFER=" + rows);
    return options;
}

} // namespace vantorel::querydiff
