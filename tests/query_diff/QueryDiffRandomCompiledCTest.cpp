/*
 * Each shard runs batches of random queries on one of two schemas, and RunBatch compares them over
 * one set of random rows. QueryMaker writes the single-table queries: Make draws the WHERE tree
 * first, then the select list and the clauses after it, and last the values of the parameters
 * recorded on the way in params_. Random joins and sort options are added to the batch before it
 * runs. A setup error or a failed query fails the test, while refusals are only tallied. One
 * generator per shard feeds rows and queries, so an added draw changes everything after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "query_diff/QueryDiff.hpp"
#include "query_diff/QueryDiffRandomAggregate.hpp"
#include "query_diff/QueryDiffRandomSort.hpp"
#include "query_diff/QueryDiffUnionRandom.hpp"
#include "query_diff/QueryDiffRandomJoin.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Random queries over the supported grammar (WHERE trees of comparisons, IS
// NULL, BETWEEN, LIKE, arithmetic, NOT, AND, OR over random columns,
// literals and parameters; ORDER BY an indexed column; UNION and UNION ALL
// of such SELECTs; LIMIT; aggregates with GROUP BY and HAVING, and UNION ALL of
// two such grouped SELECTs (QueryDiffRandomAggregate.hpp)
// on random rows, each run through the
// generated iterator and through SQLite. A fixed
// seed in CI; VTOR_QUERY_SEED and VTOR_QUERY_COUNT choose others (see
// README.md). A query the generator refuses counts as refused.

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffRandomCompiledC, QueriesMatchSqlite) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

const char* kSchemas[] = {
    R"(
CREATE TABLE items (
    id INT32 PRIMARY KEY,
    u8 UINT8, i8 INT8, u16 UINT16 NOT NULL, i16 INT16, u32 UINT32, i32 INT32, u64 UINT64, i64 INT64,
    f32 FLOAT, f64 DOUBLE, flag BOOL, name CHAR[8], code CHAR[3] NOT NULL,
    k UINT32 NOT NULL, grp INT16 NOT NULL
);
CREATE INDEX items_i32 ON items (i32);
CREATE UNIQUE INDEX items_k ON items (k);
CREATE INDEX items_name ON items (name);
CREATE INDEX items_grp_u16 ON items (grp, u16);
CREATE INDEX items_f64 ON items (f64);
)",
    R"(
CREATE TABLE ev (
    id UINT64 PRIMARY KEY, at INT64 NOT NULL, kind CHAR[4], level UINT8 NOT NULL, v DOUBLE,
    ok BOOL NOT NULL, tag CHAR[2], n INT16
);
CREATE INDEX ev_at ON ev (at);
CREATE INDEX ev_kind_level ON ev (kind, level);
CREATE UNIQUE INDEX ev_tag ON ev (tag);
CREATE INDEX ev_u ON ev (n);
)"};

std::string TypeName(const ColumnDef& c) {
    // Indexed by the enumerator's value, so a new or moved TovelType needs the same change here.
    static const char* names[] = {"uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64",
                                  "int64", "float", "double", "bool",  "char",  "varbinary"};
    std::string n = names[static_cast<int>(c.Type)];
    if (c.Type == TovelType::Char) n += "[" + std::to_string(c.ArrayLength) + "]";
    return n;
}

bool IsText(const ColumnDef& c) { return c.Type == TovelType::Char; }
// Leaves Bool out, unlike IsSmallInteger in the aggregate generator: this one guards the
// arithmetic in Leaf, that one SUM and AVG.
bool IsSmallInt(const ColumnDef& c) {
    switch (c.Type) {
    case TovelType::UInt8: case TovelType::Int8: case TovelType::UInt16: case TovelType::Int16:
    case TovelType::UInt32: case TovelType::Int32: return true;
    default: return false;
    }
}

// A value as a literal of the query language, or empty when it has none.
std::string Literal(const Value& v) {
    switch (v.K) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return std::to_string(v.I);
    case Value::Kind::UInt: return std::to_string(v.U);
    case Value::Kind::Real: {
        char buf[64];
        // Seventeen significant digits are enough to read the same double back.
        std::snprintf(buf, sizeof buf, "%.17g", v.D);
        std::string s = buf;
        // The n catches both "nan" and "inf".
        if (s.find_first_of("eEn") != std::string::npos) return {}; // no exponent in the grammar
        return s;
    }
    case Value::Kind::Text: {
        // Text ends at its first zero byte; without one, find gives npos and substr keeps
        // everything.
        std::string s = v.Bytes.substr(0, v.Bytes.find('\0'));
        // A quote inside would end the literal early. Empty text still yields two quotes, so
        // callers can tell it from a refusal.
        if (s.find('"') != std::string::npos) return {};
        return "\"" + s + "\"";
    }
    case Value::Kind::Blob: return {};
    }
    return {};
}

// Reused for a whole batch. It keeps a reference to the table and pointers to its columns, so the
// table must outlive it.
class QueryMaker {
public:
    QueryMaker(const TableDef& table, Rng& rng) : t_(table), rng_(rng) {}

    QueryCase Make(const std::string& name) {
        params_.clear();
        QueryCase q;
        q.Name = name;
        std::string where = Tree(0);
        const AggregateParts agg = Chance(4) ? RandomAggregateParts(t_, rng_) : AggregateParts{};
        // Aggregate queries are left out because their tail may already hold an ORDER BY.
        const bool ordered = agg.Select.empty() && Chance(4);
        std::string select = agg.Select.empty() ? "*" : agg.Select;
        if (agg.Select.empty() && !ordered && Chance(3)) {
            select.clear();
            for (const auto& c : t_.Columns) {
                if (Chance(2)) select += (select.empty() ? "" : ", ") + c.Name;
            }
            // Each column had an even chance, so none may have been picked; the list must not be
            // empty.
            if (select.empty()) select = t_.Columns[0].Name;
        }
        q.Sql = "SELECT " + select + " FROM " + t_.Name;
        if (!where.empty()) q.Sql += " WHERE " + where;
        q.Sql += agg.Tail;
        // A UNION ALL of grouped SELECTs: the same groups over another WHERE.
        if (!agg.Select.empty() && agg.Tail.find(" ORDER BY ") == std::string::npos && Chance(4)) {
            // This tree goes on numbering where the first stopped: after p1 and p2 its first
            // parameter is p3, so the two halves never share a name.
            const std::string other = Tree(0);
            q.Sql += " UNION ALL SELECT " + agg.Select + " FROM " + t_.Name + (other.empty() ? "" : " WHERE " + other) +
                     agg.Tail;
        }
        if (!ordered && agg.Select.empty() && Chance(5))
            q.Sql = RandomUnionChain(rng_, q.Sql, select, t_, [&] { return Tree(0); });
        if (ordered) q.Sql += " ORDER BY " + (Chance(2) ? OrderColumn() + (Chance(2) ? " DESC" : "") : RandomOrderBy(t_, rng_));
        if (Chance(4)) {
            if (Chance(2)) {
                // Gives -2 to 9, so zero and negative limits are covered too.
                q.Sql += " LIMIT " + std::to_string(static_cast<int64_t>(rng_() % 12) - 2);
            } else {
                const std::string p = NewParam();
                q.Sql += " LIMIT @" + p + " int64";
                // Kept apart from params_ because it has no column to draw a value from.
                limitParam_ = p;
            }
        }
        // The same text runs twice with newly drawn values; without parameters both sets are
        // empty.
        for (int run = 0; run < 2; ++run) {
            ParamSet set;
            for (const auto& [p, col] : params_) set[p] = RandomValue(*col, rng_, false);
            if (!limitParam_.empty()) set[limitParam_] = Value::Int(static_cast<int64_t>(rng_() % 14) - 3);
            q.Runs.push_back(set);
        }
        // A name left here would make the next query start at p2 and receive a value for a LIMIT
        // it may not have.
        limitParam_.clear();
        return q;
    }

private:
    bool Chance(unsigned n) { return rng_() % n == 0; }
    const ColumnDef& AnyColumn() { return t_.Columns[rng_() % t_.Columns.size()]; }

    // The primary key or the first column of an index: the orders an access path can deliver.
    std::string OrderColumn() {
        std::vector<std::string> names;
        for (const auto& c : t_.Columns) {
            if (c.IsPrimaryKey) names.push_back(c.Name);
        }
        for (const auto& ix : t_.Indexes) names.push_back(ix.Columns[0]);
        // The table needs a primary key or an index, or this divides by zero.
        return names[rng_() % names.size()];
    }

    // The number comes from what is already recorded, so a caller must store the name before
    // asking for another, or it gets the same one twice.
    std::string NewParam() { return "p" + std::to_string(params_.size() + (limitParam_.empty() ? 0 : 1) + 1); }

    // A literal or a parameter of the column's type (parameters sometimes wider).
    std::string Operand(const ColumnDef& c) {
        if (Chance(2)) {
            std::string p = NewParam();
            params_.push_back({p, &c});
            return "@" + p + " " + TypeName(c);
        }
        // Literal returns nothing for an exponent, a quote or a blob, so other values are tried
        // before the fixed fallback.
        for (int tries = 0; tries < 8; ++tries) {
            std::string lit = Literal(RandomValue(c, rng_, false));
            if (!lit.empty()) return lit;
        }
        return IsText(c) ? "\"a\"" : "1";
    }

    // A column of the same class (numbers with numbers, text with text).
    const ColumnDef* Partner(const ColumnDef& c) {
        for (int tries = 0; tries < 8; ++tries) {
            const ColumnDef& o = AnyColumn();
            if (IsText(o) == IsText(c)) return &o;
        }
        return nullptr;
    }

    // A case that does not suit the drawn column breaks out to the comparison at the end, so there
    // is a condition whatever the draw.
    std::string Leaf() {
        static const char* ops[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
        const ColumnDef& c = AnyColumn();
        switch (rng_() % 8) {
        case 0: return c.Name + (Chance(2) ? " IS NULL" : " IS NOT NULL");
        // The bounds are drawn independently, so the lower may exceed the upper and the range be
        // empty.
        case 1: return c.Name + (Chance(3) ? " NOT" : "") + " BETWEEN " + Operand(c) + " AND " + Operand(c);
        case 2:
            if (IsText(c)) return c.Name + (Chance(3) ? " NOT" : "") + " LIKE " + Pattern(c);
            break;
        case 3:
            if (const ColumnDef* o = Partner(c)) return c.Name + " " + ops[rng_() % 7] + " " + o->Name;
            break;
        case 4:
            if (IsSmallInt(c)) {
                static const char* arith[] = {"+", "-", "*", "/", "%"};
                // The right operand runs from -3 to 3, so division and remainder by zero occur,
                // for which SQLite yields NULL. The result is compared with -10 to 10.
                return "(" + c.Name + " " + arith[rng_() % 5] + " " + std::to_string(static_cast<int>(rng_() % 7) - 3) +
                       ") " + ops[rng_() % 7] + " " + std::to_string(static_cast<int>(rng_() % 21) - 10);
            }
            break;
        case 5:
            if (c.Type == TovelType::Bool) return c.Name;
            break;
        default: break;
        }
        return c.Name + " " + ops[rng_() % 7] + " " + Operand(c);
    }

    std::string Pattern(const ColumnDef& c) {
        if (Chance(3)) {
            std::string p = NewParam();
            params_.push_back({p, &c});
            return "@" + p + " " + TypeName(c);
        }
        static const char* letters = "ab%_%_Az";
        std::string s;
        // Up to one character longer than the column: CHAR[3] gives lengths 0 to 4. Half of the
        // letters are wildcards.
        const size_t len = rng_() % (static_cast<size_t>(c.ArrayLength) + 2);
        for (size_t i = 0; i < len; ++i) s += letters[rng_() % 8];
        return "\"" + s + "\"";
    }

    // Only the root may come back empty, meaning no WHERE, so NOT, AND and OR always get an
    // operand. Depth 3 forces a leaf, which limits a tree to eight of them.
    std::string Tree(int depth) {
        if (depth == 0 && Chance(8)) return {};
        if (depth >= 3 || Chance(3)) return Leaf();
        switch (rng_() % 3) {
        case 0: return "NOT (" + Tree(depth + 1) + ")";
        case 1: return "(" + Tree(depth + 1) + " AND " + Tree(depth + 1) + ")";
        default: return "(" + Tree(depth + 1) + " OR " + Tree(depth + 1) + ")";
        }
    }

    const TableDef& t_;
    Rng& rng_;
    std::vector<std::pair<std::string, const ColumnDef*>> params_;
    std::string limitParam_;
};

class QueryDiffRandomCompiledC : public ::testing::TestWithParam<int> {};

constexpr int kShards = 8;
constexpr int kBatch = 250;

TEST_P(QueryDiffRandomCompiledC, RandomQueriesMatchSqlite) {
    const uint64_t seed = SeedFromEnvironment(20261215) + static_cast<uint64_t>(GetParam()) * 7919U;
    const int total = CountFromEnvironment(2000);
    // The first shards take the remainder: of 2003 queries, shards 0 to 2 run 251 and the others
    // 250.
    const int mine = total / kShards + (GetParam() < total % kShards ? 1 : 0);
    std::printf("seed %llu (VTOR_QUERY_SEED), %d queries in this shard\n",
                static_cast<unsigned long long>(seed), mine);
    Rng rng(seed);
    int ran = 0, passed = 0, refused = 0;
    for (int done = 0, batch = 0; done < mine; ++batch) {
        // Neighbouring shards start on different schemas, so both are covered even when each shard
        // has a single batch.
        const std::string schema = kSchemas[(static_cast<size_t>(GetParam()) + static_cast<size_t>(batch)) % 2];
        const SchemaModel model = SchemaModel::Build(schema);
        const auto rows = RandomRows(model, rng, 150 + static_cast<int>(rng() % 100));
        QueryMaker maker(model.Tables[0], rng);
        std::vector<QueryCase> cases;
        for (int i = 0; i < kBatch && done < mine; ++i, ++done) {
            cases.push_back(maker.Make("r" + std::to_string(batch) + "_" + std::to_string(i)));
        }
        // Joins come on top of the shard's count: a full batch of 250 gains 31, and one below
        // eight gains none.
        AddRandomJoins(cases, model.Tables[0], rng, static_cast<int>(cases.size()) / 8, "r" + std::to_string(batch));
        // Follows the joins so that it is given the complete batch. Shard plus batch also picks
        // the schema by its remainder by 2 and the lock by its remainder by 4, so each schema
        // meets both lock settings.
        DiffOptions options = RandomSortOptions(cases, GetParam() + batch);
        // Half the batches without a lock: scans read rows in place in the
        // leaves only there.
        if ((GetParam() + batch) % 4 >= 2) options.Generator.insert(options.Generator.end(), {"--lock", "none"});
        const DiffReport r = RunBatch(schema, rows, cases, options);
        std::printf("batch %d: ran %d, passed %d, refused %d; generate %.1f s, compile %.1f s, run %.1f s\n", batch,
                    r.Ran, r.Passed, r.Refused, r.GenerateSeconds, r.CompileSeconds, r.RunSeconds);
        std::fflush(stdout); // a shard stopped by its time limit still shows how far it came
        if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
        ran += r.Ran;
        passed += r.Passed;
        refused += r.Refused;
        // Ends the shard, whereas the check for failed queries below lets later batches run.
        ASSERT_TRUE(r.SetupError.empty()) << r.SetupError;
        EXPECT_EQ(r.Failed, 0) << "seed " << seed << ", batch " << batch << ":\n" << r.Failures(10);
        std::map<std::string, int> reasons;
        for (const auto& o : r.Outcomes) {
            if (o.Outcome != QueryOutcome::Result::Refused) continue;
            std::string why = o.Detail.substr(0, o.Detail.find('\n'));
            // Drops everything up to the quoted name's end and cuts the rest to 60 characters, so
            // that refusals differing only in that name are counted together.
            auto colon = why.find("': ");
            reasons[colon == std::string::npos ? why : why.substr(colon + 3, 60)]++;
        }
        for (const auto& [why, n] : reasons) std::printf("  refused %d: %s\n", n, why.c_str());
    }
    std::printf("random queries: ran %d, passed %d, refused %d\n", ran, passed, refused);
}

// The upper end is exclusive, giving shards 0 to 7, as the split of the total expects.
INSTANTIATE_TEST_SUITE_P(Shards, QueryDiffRandomCompiledC, ::testing::Range(0, kShards));

} // namespace
#endif
