/*
 * Turns query plans and the table model into advisory sentences about cost and risk. Analyze runs
 * the checks one after another on a shared output vector, so the order of its calls is the order
 * of the list. Each check reads its input, skips what falls outside its thresholds and appends
 * finished text, with no results passed between checks. The static query predicates classify a
 * SELECT for the ordering check, and FindCascadeChains feeds the cascade check. Names are compared
 * ignoring case throughout, while messages keep a spelling taken from the schema or plan.
 */
#include "core/query/CaveatAnalyzer.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "core/budget/RuntimeLayoutCalculator.hpp"
#include "core/emit/Utf8.hpp"
#include "core/query/QueryPlanner.hpp"

namespace vantorel {

namespace {

bool SameName(std::string_view a, std::string_view b) { return Utf8::EqualsIgnoreCase(a, b); }

bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

// An insertion-ordered map from a name (ignoring case) to a list of names.
struct NameGraph {
    std::vector<std::pair<std::string, std::vector<std::string>>> Entries;

    // Adds an empty list under the key if no entry matches, and keeps the spelling of the first
    // insertion. The returned reference points into Entries, so a later call that adds an entry
    // may invalidate it; finish with one list before asking for another.
    std::vector<std::string>& At(const std::string& key) {
        for (auto& e : Entries) {
            if (SameName(e.first, key)) return e.second;
        }
        Entries.emplace_back(key, std::vector<std::string>{});
        return Entries.back().second;
    }
    // Lookup without insertion: null means the name was never added, which lets a caller tell an
    // unknown table from one with an empty list. The pointer has the same lifetime limit as the
    // reference from At.
    const std::vector<std::string>* Find(std::string_view key) const {
        for (const auto& e : Entries) {
            if (SameName(e.first, key)) return &e.second;
        }
        return nullptr;
    }
};

std::string JoinPath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& n : path) text += (text.empty() ? "" : " -> ") + n;
    return text;
}

// ---- the eleven checks ----

void CheckFullScansOnLargeTables(const std::vector<QueryPlan>& plans, std::vector<std::string>& out) {
    for (const auto& plan : plans) {
        for (size_t i = 0; i < plan.Accesses.size(); ++i) {
            const TableAccess& a = *plan.Accesses[i];
            // The threshold is inclusive: a scan of 1000 expected rows is reported, one of 999 is
            // not.
            if (a.Strategy != ScanStrategy::FullScan || a.Table->ExpectedRows < 1000) continue;
            if (plan.JoinPlan) {
                const auto idx = static_cast<int64_t>(i);
                const JoinPlan& j = *plan.JoinPlan;
                // An index nested loop reads its outer side in full by design and probes the inner
                // one, so the outer scan is no caveat. A full scan on the inner side would still
                // be reported.
                if (j.Strategy == JoinStrategy::IndexNestedLoop && idx == j.OuterAccessIndex) continue;
                // A merge join walks both inputs from start to end, so neither side counts. Under
                // other join strategies, the plain nested loop included, full scans fall through
                // to the message.
                if (j.Strategy == JoinStrategy::MergeJoin && (idx == j.OuterAccessIndex || idx == j.InnerAccessIndex))
                    continue;
            }
            out.push_back("Query '" + plan.QueryName + "' performs a full scan on table '" + a.Table->Name + "' (" +
                          std::to_string(a.Table->ExpectedRows) +
                          " expected rows). Consider adding a WHERE clause or index.");
        }
    }
}

// Turns a join plan's index into an access, or null when it is negative or past the end, so that
// callers can skip a plan whose join sides are not in its access list. The pointer is borrowed
// from the plan.
const TableAccess* AccessAt(const QueryPlan& plan, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= plan.Accesses.size()) return nullptr;
    return plan.Accesses[static_cast<size_t>(index)].get();
}

void CheckNestedLoopJoins(const std::vector<QueryPlan>& plans, std::vector<std::string>& out) {
    for (const auto& plan : plans) {
        if (!plan.JoinPlan || plan.JoinPlan->Strategy != JoinStrategy::NestedLoop) continue;
        const TableAccess* outer = AccessAt(plan, plan.JoinPlan->OuterAccessIndex);
        const TableAccess* inner = AccessAt(plan, plan.JoinPlan->InnerAccessIndex);
        if (!outer || !inner) continue;
        // Both sides get a floor so that an unknown size does not make the product zero. The outer
        // side uses the estimate after filtering, at least 1; the inner side uses the whole table,
        // because it may be rescanned per outer row, with 256 standing in when no row count is
        // given. With that default, 39 outer rows give 9984 and stay silent, while 40 give 10240
        // and are reported.
        const int64_t outerRows = std::max<int64_t>(outer->EstimatedRows, 1);
        const int64_t innerRows = inner->Table->ExpectedRows < 1 ? 256 : inner->Table->ExpectedRows;
        if (outerRows * innerRows < 10000) continue;
        out.push_back("Query '" + plan.QueryName + "' uses a nested-loop join (" + plan.JoinPlan->Description + ")." +
                      " Without an index probe on '" + inner->Table->Name + "', the generator may need to rescan" +
                      " up to " + std::to_string(innerRows) + " row(s) for each of " + std::to_string(outerRows) +
                      " outer row(s).");
    }
}

// Derives a few yes/no facts from each SELECT and matches them against a series of independent
// conditions. They are separate ifs, not an else chain, so one plan can add more than one
// sentence. A new case has to exclude its neighbours through the flags itself.
void CheckMaterializedOrdering(const std::vector<QueryPlan>& plans, std::vector<std::string>& out) {
    for (const auto& plan : plans) {
        if (plan.Kind != QueryKind::Select || !plan.SelectQuery || plan.Accesses.empty()) continue;
        const ParsedSelectQuery& s = *plan.SelectQuery;
        const std::string& q = plan.QueryName;
        const bool multi = plan.Accesses.size() > 1;
        const bool g = !s.GroupBy.empty(), o = !s.OrderBy.empty(), u = !s.Unions.empty();
        const bool d = s.IsDistinct, ud = s.UnionDeduplicates;
        const bool w = CaveatAnalyzer::HasWindowFunctions(s);
        const bool a = CaveatAnalyzer::HasGroupedAggregates(s);
        // Dereferences the first access, which is sound because plans without accesses were
        // skipped at the top of the loop.
        const bool streamable = CaveatAnalyzer::CanStreamWindowFunctions(s, *plan.Accesses.front(), multi);
        const bool multiPassSort = plan.Root && plan.Root->Contains(QueryPlanNodeKind::MultiPassSort);
        const std::string n = std::to_string(plan.SortBufferRows);

        if (multiPassSort)
            out.push_back("Query '" + q + "' uses multi-pass bounded sort (buffer " + n + " rows)." +
                          " Consider adding an index whose leading columns match the requested order to avoid "
                          "repeated full scans.");
        if (!multi && g && !o && !u && !d && !w)
            out.push_back("Query '" + q + "' uses multi-pass bounded GROUP BY (buffer " + n + " rows)." +
                          " Consider adding an index whose leading columns match the GROUP BY columns to avoid "
                          "repeated full scans.");
        // The flag a divides grouped queries with ORDER BY: without aggregates they match here,
        // with aggregates they match the sorted grouped aggregate case further down, so the two
        // cannot both fire for one plan.
        if (!multi && g && o && !u && !d && !w && !a)
            out.push_back("Query '" + q + "' uses two-phase multi-pass GROUP BY with ORDER BY (buffer " + n +
                          " rows per phase)." +
                          " Consider adding an index matching the GROUP BY columns to reduce inner-phase scan passes.");
        // This case and the next differ in o alone, so a deduplicating UNION gets at most one of
        // them. UNION ALL leaves ud false and matches neither, as no rows have to be remembered
        // across branches.
        if (!multi && u && ud && !o && !g && !d && !w)
            out.push_back("Query '" + q + "' uses multi-pass bounded UNION dedup (buffer " + n + " rows)." +
                          " UNION scans all branches on every pass. Consider UNION ALL if deduplication is not "
                          "required.");
        if (!multi && u && ud && o && !g && !d && !w)
            out.push_back("Query '" + q + "' uses two-phase multi-pass UNION dedup with ORDER BY (buffer " + n +
                          " rows per phase)." +
                          " UNION scans all branches on every inner pass. Consider UNION ALL if deduplication is not "
                          "required.");
        // A window function that can follow primary key order needs no buffer, hence the
        // streamable test. Without ORDER BY nothing is reported here.
        if (!multi && w && !streamable && o && !g && !u)
            out.push_back("Query '" + q + "' uses multi-pass bounded RANK/ROW_NUMBER (buffer " + n + " rows)." +
                          " Consider adding an index whose leading columns match the ORDER BY to enable streaming "
                          "window function evaluation.");
        if (!multi && g && !w && a && o)
            out.push_back("Query '" + q + "' uses two-phase multi-pass sorted grouped aggregate (buffer " + n +
                          " rows per phase)." +
                          " Consider adding an index matching the GROUP BY columns to reduce inner-phase scan passes.");
        if (!multi && g && !w && a && !o)
            out.push_back("Query '" + q + "' uses multi-pass bounded grouped aggregate (buffer " + n + " rows)." +
                          " Consider adding an index whose leading columns match the GROUP BY to avoid repeated full "
                          "scans.");
        // Covers joins that rerun the inner scan, including a plan with several accesses and no
        // join plan at all. Other strategies, such as a merge join, are left out because the
        // sentence about inner scans would not hold for them.
        if (multi && g && a && !w &&
            (!plan.JoinPlan || plan.JoinPlan->Strategy == JoinStrategy::NestedLoop ||
             plan.JoinPlan->Strategy == JoinStrategy::IndexNestedLoop))
            out.push_back("Query '" + q + "' uses multi-pass bounded join grouped aggregate (buffer " + n + " rows)." +
                          " Each inner scan re-runs for each outer row. Consider adding an index on the join key of "
                          "the inner table.");
    }
}

void CheckCascadeWithoutIndex(const std::vector<TableDef>& tables, std::vector<std::string>& out) {
    for (const auto& t : tables) {
        // The row count tested is that of the table holding the foreign key, since that is the
        // table searched for dependents when a parent row is deleted. A small child table is cheap
        // to scan, so it is passed over whatever the size of the parent.
        if (t.ExpectedRows < 1000) continue;
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey || c.ForeignKey->OnDelete != OnDeleteAction::Cascade) continue;
            const bool covered = std::any_of(t.Indexes.begin(), t.Indexes.end(),
                                             [&](const IndexDef& ix) { return ContainsName(ix.Columns, c.Name); });
            if (covered) continue;
            out.push_back("Table '" + t.Name + "' has a CASCADE foreign key on column '" + c.Name + "'" +
                          " with no covering index. Deletes on '" + c.ForeignKey->RefTable + "'" +
                          " will require a full scan of '" + t.Name + "' (" + std::to_string(t.ExpectedRows) +
                          " expected rows).");
        }
    }
}

void CheckCascadeChains(const std::vector<TableDef>& tables, std::vector<std::string>& out) {
    for (const auto& chain : CaveatAnalyzer::FindCascadeChains(tables))
        out.push_back("Multi-level CASCADE chain detected: " + chain +
                      ". Deleting from the root table will cascade across multiple levels.");
}

// The limit comes from Analyze. A row of exactly that size still fits and is not reported.
void CheckRowSizeExceedsInline(const std::vector<TableDef>& tables, int64_t inlineLimit,
                               std::vector<std::string>& out) {
    for (const auto& t : tables) {
        if (t.RowByteSize() <= inlineLimit) continue;
        out.push_back("Table '" + t.Name + "' has large rows (" + std::to_string(t.RowByteSize()) + " bytes each)." +
                      " Storing and updating them requires extra I/O and storage space.");
    }
}

// Wants room for two blocks per tree, where every table counts as one tree plus one for each of
// its indexes. Three tables with two indexes among them make 5 trees and need 10 blocks; with
// 512-byte blocks a 4096-byte cache holds 8, so the sentence suggests 5 KB.
void CheckCacheSizing(const std::vector<TableDef>& tables, int32_t logicalBlockSize, int32_t cacheSize,
                      std::vector<std::string>& out) {
    // Guards the division below.
    if (logicalBlockSize <= 0) return;
    const int64_t cacheBlocks = cacheSize / logicalBlockSize;
    int64_t trees = 0;
    for (const auto& t : tables) trees += static_cast<int64_t>(t.Indexes.size()) + 1;
    const int64_t needed = 2 * trees;
    if (cacheBlocks >= needed) return;
    out.push_back("Cache (" + CaveatAnalyzer::FormatBytes(cacheSize) + ") may be too small for the schema" + " (" +
                  std::to_string(trees) + " tables and indexes). Consider at least" + " " +
                  CaveatAnalyzer::FormatBytes(needed * logicalBlockSize) + " to avoid write failures.");
}

void CheckSelfReferentialForeignKeys(const std::vector<TableDef>& tables, std::vector<std::string>& out) {
    for (const auto& t : tables) {
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey || !SameName(c.ForeignKey->RefTable, t.Name)) continue;
            out.push_back("Column '" + c.Name + "' in table '" + t.Name + "' is a self-referential foreign key" +
                          " (references '" + t.Name + "." + c.ForeignKey->RefColumn + "').");
        }
    }
}

// Depth-first search over the foreign-key graph. A reference to a table still on the current path
// closes a cycle; one to a table visited earlier but no longer on the path has been explored
// already and is ignored. Since no table is walked twice, the result has one sentence per closing
// reference found, not a listing of every possible cycle.
void CheckForeignKeyCycles(const std::vector<TableDef>& tables, std::vector<std::string>& out) {
    NameGraph refs;
    for (const auto& t : tables) {
        // The reference stays valid through the inner loop because nothing is added to refs until
        // the next table.
        auto& set = refs.At(t.Name);
        for (const auto& c : t.Columns) {
            // Self-references are left to CheckSelfReferentialForeignKeys; keeping them would
            // report the same column again as a cycle of one table.
            if (!c.ForeignKey || SameName(c.ForeignKey->RefTable, t.Name)) continue;
            // Two columns that reference the same table make one edge, so a cycle through them is
            // not repeated.
            if (!ContainsName(set, c.ForeignKey->RefTable)) set.push_back(c.ForeignKey->RefTable);
        }
    }
    std::vector<std::string> visited, onPath, path;
    // Depth is bounded by the number of tables: every name is walked once.
    std::function<void(const std::string&)> walk = [&](const std::string& name) {
        visited.push_back(name);
        onPath.push_back(name);
        path.push_back(name);
        // A referenced name that is not among the tables has no entry, so the walk simply ends
        // there.
        if (const auto* next = refs.Find(name)) {
            for (const auto& ref : *next) {
                if (!ContainsName(visited, ref)) {
                    walk(ref);
                } else if (ContainsName(onPath, ref)) {
                    // Cuts off the part of the path that leads into the cycle. With the path X, A,
                    // B, C and a reference from C to A, the slice is A, B, C; adding the reference
                    // again gives "A -> B -> C -> A". The search cannot miss, because path and
                    // onPath hold the same names.
                    auto from = std::find_if(path.begin(), path.end(),
                                             [&](const std::string& p) { return SameName(p, ref); });
                    std::vector<std::string> cycle(from, path.end());
                    cycle.push_back(ref);
                    out.push_back("Circular foreign-key dependency detected: " + JoinPath(cycle) +
                                  ". Deleting rows from tables in this cycle may fail with a constraint violation if "
                                  "no ordering exists that satisfies all referential constraints. Consider using ON "
                                  "DELETE SET NULL or restructuring the schema.");
                }
            }
        }
        // Leaves both lists as they were before the call. The name was pushed above and nested
        // walks remove only their own, so the iterator given to erase is valid.
        onPath.erase(std::find_if(onPath.begin(), onPath.end(), [&](const std::string& p) { return SameName(p, name); }));
        path.pop_back();
    };
    for (const auto& t : tables) {
        if (!ContainsName(visited, t.Name)) walk(t.Name);
    }
}

void CheckMaxStackSize(const std::vector<QueryPlan>& plans, int32_t maxStack, std::vector<std::string>& out) {
    for (const auto& plan : plans) {
        if (plan.Kind != QueryKind::Select || !plan.SelectQuery) continue;
        // Fewer than 1 row means there is no buffer to judge, and 16 or more is regarded as large
        // enough.
        if (plan.SortBufferRows < 1 || plan.SortBufferRows > 15) continue;
        // A top-K buffer that holds the whole literal limit is exact, not
        // squeezed: the query runs in one pass.
        if (ClassifyRowBuffer(plan) == RowBufferShape::TopK &&
            QueryPlanner::TryParseLimit(plan.SelectQuery->Limit) == plan.SortBufferRows) {
            continue;
        }
        out.push_back("Query '" + plan.QueryName + "' has a small sort buffer (" +
                      std::to_string(plan.SortBufferRows) + " rows) within the " + "--max-stack " +
                      std::to_string(maxStack) + " budget. This may cause significant performance degradation from " +
                      "excessive multi-pass rescans. Increase --max-stack or reduce the table's row size.");
    }
}

// ceil(a / b) for a >= 0, b > 0.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Estimates blocks from the expected row counts and compares them with what the device can hold.
// With 512-byte blocks, 384 bytes are usable; a 40-byte row takes 48, so 8 fit in a block and 1000
// rows need 125 leaves. Adding a twentieth gives 131 blocks, two indexes at half a table each
// bring it to 262, and two replicas make 524.
void CheckTotalStorageEstimate(const std::vector<TableDef>& tables, int32_t logicalBlockSize,
                               int64_t logicalBlockCount, std::vector<std::string>& out) {
    // With this count there is no meaningful capacity to compare against.
    if (logicalBlockCount == INT64_MAX) return;
    const int64_t usable = std::max<int64_t>(static_cast<int64_t>(logicalBlockSize) - 128, 64);
    int64_t total = 0;
    for (const auto& t : tables) {
        if (t.ExpectedRows <= 0) continue;
        const int64_t rowBytes = std::max<int64_t>(t.RowByteSize() + 8, 1);
        // A row larger than the usable space would give 0 here and then a division by zero, so it
        // is counted as one block per row.
        const int64_t perBlock = std::max<int64_t>(usable / rowBytes, 1);
        const int64_t leaves = CeilDiv(t.ExpectedRows, perBlock);
        // The extra twentieth is at least one block, so even a table with a single leaf counts as
        // two.
        const int64_t blocks = leaves + std::max<int64_t>(leaves / 20, 1);
        total += (blocks + blocks * static_cast<int64_t>(t.Indexes.size()) / 2) * t.Replicas;
    }
    // What writes may use: the device less the superblock ring and the reserve.
    GeneratorConfig device;
    device.BlockSize = logicalBlockSize;
    device.BlockCount = logicalBlockCount;
    const int64_t budget = StorageCalculator::UsableBlocks(tables, device);
    if (total <= budget) return;
    // Saturates at INT64_MAX instead of overflowing when the block count is too large to express
    // in bytes. The inner max keeps the divisor positive.
    auto bytes = [&](int64_t blocks) {
        return blocks > INT64_MAX / std::max<int64_t>(logicalBlockSize, 1) ? INT64_MAX : blocks * logicalBlockSize;
    };
    out.push_back("Estimated data size (~" + CaveatAnalyzer::FormatBytes(bytes(total)) + " from EXPECT hints)" +
                  " may exceed device capacity (~" + CaveatAnalyzer::FormatBytes(bytes(budget)) + " usable)." +
                  " The database could fill up before all expected rows are written. Consider increasing "
                  "--block-count or reducing EXPECT / REPLICAS.");
}

} // namespace

// Builds a parent-to-child graph from the CASCADE foreign keys, then walks it from every parent in
// order of first appearance. If B cascades from A, C from B and D from C, starting at A yields "A
// -> B -> C" and "A -> B -> C -> D", and starting at B yields "B -> C -> D". Partial chains are
// thus listed beside the longer ones.
std::vector<std::string> CaveatAnalyzer::FindCascadeChains(const std::vector<TableDef>& tables) {
    // Tables become numbered nodes (names compared ignoring case); a node's
    // key spelling is that of its first appearance as a parent.
    std::unordered_map<std::string, size_t> ids;
    std::vector<std::string> keyNames;
    std::vector<std::vector<std::pair<size_t, std::string>>> children; // child node and its spelling
    std::vector<size_t> keyOrder;
    auto node = [&](const std::string& name) {
        // The next free index is offered as the id, and emplace leaves an existing entry alone.
        // keyNames and children grow together, so one id is valid in both.
        auto [it, added] = ids.emplace(Utf8::ToLower(name), keyNames.size());
        if (added) {
            keyNames.push_back(name);
            children.emplace_back();
        }
        return it->second;
    };
    std::vector<bool> isKey;
    for (const auto& t : tables) {
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey || c.ForeignKey->OnDelete != OnDeleteAction::Cascade) continue;
            const size_t parent = node(c.ForeignKey->RefTable);
            const size_t child = node(t.Name);
            // Must follow both node calls, since either may have added a node; indexing isKey
            // before the resize would run past its end.
            if (isKey.size() < keyNames.size()) isKey.resize(keyNames.size(), false);
            if (!isKey[parent]) {
                // A key keeps the spelling it was first inserted with as a key.
                isKey[parent] = true;
                keyNames[parent] = c.ForeignKey->RefTable;
                keyOrder.push_back(parent);
            }
            // Taken after both ids are known, because adding a node can reallocate children and
            // leave this reference dangling.
            auto& list = children[parent];
            // Several CASCADE columns from one table to the same parent give a single edge; a
            // duplicate edge would produce the same chain text twice.
            if (std::none_of(list.begin(), list.end(), [&](const auto& e) { return e.first == child; }))
                list.emplace_back(child, t.Name);
        }
    }
    std::vector<std::string> chains;
    std::vector<size_t> path;
    std::vector<std::string> names;
    std::vector<bool> onPath(keyNames.size(), false);
    // Every simple path is a chain; a dense graph has very many of them, so
    // the walk stops after a fixed number of steps rather than run for hours.
    size_t steps = 0;
    constexpr size_t kMaxSteps = 100000;
    // A table already on the path is not followed again: a CASCADE cycle ends
    // the chain there (the cycle itself is reported by the foreign-key checks).
    // Paths are distinct node sequences, so each chain text comes up once.
    std::function<void()> walk = [&]() {
        // The loop binds to the child list before path grows, and children is not modified during
        // the walk, so the recursion cannot disturb the iteration.
        for (const auto& [child, spelling] : children[path.back()]) {
            // The step count is shared by all starting tables. Children already on the path are
            // rejected first and cost no step. Once the limit is passed nothing more is entered,
            // the recursion unwinds normally, and the chains gathered so far are returned.
            if (onPath[child] || ++steps > kMaxSteps) continue;
            path.push_back(child);
            names.push_back(spelling);
            onPath[child] = true;
            // Two tables are an ordinary CASCADE, so recording starts at three. Each longer prefix
            // is stored before the walk goes deeper, which puts a chain ahead of its extensions.
            if (path.size() > 2) chains.push_back(JoinPath(names));
            walk();
            onPath[child] = false;
            names.pop_back();
            path.pop_back();
        }
    };
    for (size_t key : keyOrder) {
        // Starts over with the root alone. path, names and onPath must describe the same tables at
        // every step, and the walk undoes its own additions before returning.
        path.assign(1, key);
        names.assign(1, keyNames[key]);
        onPath[key] = true;
        walk();
        onPath[key] = false;
    }
    return chains;
}

std::vector<std::string> CaveatAnalyzer::Analyze(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                                                 int32_t logicalBlockSize, int32_t cacheSize,
                                                 int64_t logicalBlockCount, int32_t maxStack) {
    std::vector<std::string> out;
    // Space left for a row after the block header and a further 48 bytes. With 512-byte blocks and
    // a device of up to 65535 blocks the header takes 40, which leaves 424.
    const int64_t inlineLimit =
        static_cast<int64_t>(logicalBlockSize) - (ComputeSerializedBlockHeaderSize(logicalBlockCount) + 48);
    CheckFullScansOnLargeTables(plans, out);
    CheckNestedLoopJoins(plans, out);
    CheckMaterializedOrdering(plans, out);
    CheckCascadeWithoutIndex(model.Tables, out);
    CheckCascadeChains(model.Tables, out);
    CheckRowSizeExceedsInline(model.Tables, inlineLimit, out);
    // A cache size of zero or less skips the sizing check altogether.
    if (cacheSize > 0) CheckCacheSizing(model.Tables, logicalBlockSize, cacheSize, out);
    CheckSelfReferentialForeignKeys(model.Tables, out);
    CheckForeignKeyCycles(model.Tables, out);
    CheckMaxStackSize(plans, maxStack, out);
    CheckTotalStorageEstimate(model.Tables, logicalBlockSize, logicalBlockCount, out);
    return out;
}

// Lays the fields out one by one after an 8-byte start, aligning each to its own size, then rounds
// the total up to 8. The first two fields depend on the block count, yet widths 2 and 4 both end
// at 40 because the following 8-byte field absorbs the difference as padding; width 8 ends at 48.
// The order of the calls matters, since it decides the padding.
int32_t CaveatAnalyzer::ComputeSerializedBlockHeaderSize(int64_t logicalBlockCount) {
    const int32_t width = logicalBlockCount <= 65535 ? 2 : logicalBlockCount <= 4294967295LL ? 4 : 8;
    int32_t offset = 8;
    auto field = [&](int32_t size) {
        offset = (offset + size - 1) / size * size + size;
    };
    field(width);
    field(width);
    field(8);
    field(4);
    field(4);
    field(4);
    field(1);
    field(1);
    field(2);
    return (offset + 7) / 8 * 8;
}

// Picks the largest unit that gives at least 1 and drops the remainder: 1536 becomes "1 KB" and
// 1048575 becomes "1023 KB".
std::string CaveatAnalyzer::FormatBytes(int64_t n) {
    if (n >= 1073741824) return std::to_string(n / 1073741824) + " GB";
    if (n >= 1048576) return std::to_string(n / 1048576) + " MB";
    if (n >= 1024) return std::to_string(n / 1024) + " KB";
    return std::to_string(n) + " bytes";
}

// Searches the tree through call arguments, aliases and operators, so an aggregate inside another
// call or an arithmetic expression is found. Names are compared exactly, which relies on
// FunctionCallExpr holding them in upper case. Null and leaf nodes give false, so optional clauses
// can be passed unchecked.
bool CaveatAnalyzer::ContainsAggregateFunction(const QueryExprPtr& e) {
    if (!e) return false;
    if (auto f = e->As<FunctionCallExpr>()) {
        if (f->Name == "COUNT" || f->Name == "SUM" || f->Name == "MIN" || f->Name == "MAX" || f->Name == "AVG")
            return true;
        return std::any_of(f->Args.begin(), f->Args.end(), [](const QueryExprPtr& a) { return ContainsAggregateFunction(a); });
    }
    if (auto a = e->As<AliasExpr>()) return ContainsAggregateFunction(a->Expr);
    if (auto b = e->As<BinaryExpr>()) return ContainsAggregateFunction(b->Left) || ContainsAggregateFunction(b->Right);
    if (auto u = e->As<UnaryExpr>()) return ContainsAggregateFunction(u->Operand);
    return false;
}

// Checks the select list and HAVING, not whether GROUP BY is present; callers test that
// separately.
bool CaveatAnalyzer::HasGroupedAggregates(const ParsedSelectQuery& s) {
    return std::any_of(s.SelectList.begin(), s.SelectList.end(),
                       [](const QueryExprPtr& e) { return ContainsAggregateFunction(e); }) ||
           ContainsAggregateFunction(s.Having);
}

// Looks through aliases but not into operators or arguments, so it recognises a window function
// that forms a whole select item.
bool CaveatAnalyzer::ContainsWindowFunction(const QueryExprPtr& e) {
    if (!e) return false;
    if (auto a = e->As<AliasExpr>()) return ContainsWindowFunction(a->Expr);
    auto f = e->As<FunctionCallExpr>();
    return f && (f->Name == "RANK" || f->Name == "ROW_NUMBER");
}

bool CaveatAnalyzer::HasWindowFunctions(const ParsedSelectQuery& s) {
    return std::any_of(s.SelectList.begin(), s.SelectList.end(),
                       [](const QueryExprPtr& e) { return ContainsWindowFunction(e); });
}

// True when reading one table in ascending primary key order already delivers rows in the
// requested order, so ranks can be assigned on the fly. Anything that regroups, merges or
// deduplicates rows rules this out, as does a second or descending sort item.
bool CaveatAnalyzer::CanStreamWindowFunctions(const ParsedSelectQuery& s, const TableAccess& first, bool multi) {
    if (multi || !HasWindowFunctions(s) || s.IsDistinct || !s.Unions.empty() || !s.GroupBy.empty()) return false;
    if (s.OrderBy.size() != 1 || s.OrderBy.front().Descending) return false;
    const ColumnDef* pk = first.Table->PrimaryKey();
    if (!pk) return false;
    auto ref = s.OrderBy.front().Expr ? s.OrderBy.front().Expr->As<ColumnRefExpr>() : nullptr;
    if (!ref || !SameName(ref->Column, pk->Name)) return false;
    // An unqualified column can only belong to the one table here. A qualifier must match the
    // alias or the table name: with FROM users u, both u.id and users.id are accepted.
    if (!ref->Table) return true;
    const std::string& fromName = s.FromAlias ? *s.FromAlias : s.FromTable;
    return SameName(*ref->Table, fromName) || SameName(*ref->Table, s.FromTable);
}

} // namespace vantorel
