#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "query_diff/QueryDiff.hpp"

using namespace vantorel;
using namespace vantorel::querydiff;

// Random write queries (INSERT with and without the key and with listed
// NULLs, UPSERT, UPDATE and DELETE over every access path, WHERE trees over
// nullable columns, SET values reading other columns) on random rows (NULLs,
// defaults, RANGE bounds, foreign keys with each ON DELETE action), one
// statement per transaction beside SQLite holding the same constraints; after
// every statement both carried it out or both refused it, and every table is
// equal (RunWriteBatch). A fixed seed in CI; VTOR_QUERY_SEED and
// VTOR_QUERY_COUNT (statements) choose others (see README.md).

#ifndef VANTOREL_QUERY_DIFF
TEST(QueryDiffWriteCompiledC, WritesMatchSqlite) {
    GTEST_SKIP() << "the generated-code tests are not part of this build";
}
#else
namespace {

// Owners is referenced with each ON DELETE action; a RESTRICT reference
// (Holds) is never removed by a cascade of the same statement, so that a
// refusal does not depend on the order rows are deleted in (SQLite's order
// follows its access, ours the primary key). Log takes only automatic keys.
const char* kSchema = R"(
CREATE TABLE Owners (
    Id UINT32 PRIMARY KEY,
    Tag CHAR[6] NOT NULL UNIQUE,
    Score INT16 RANGE(-500, 500),
    Flag BOOL DEFAULT TRUE,
    Note CHAR[4] DEFAULT "ab",
    Level UINT8 NOT NULL DEFAULT 3,
    Big INT64,
    Ratio DOUBLE
);
CREATE INDEX OwnersLevel ON Owners (Level, Score);
CREATE TABLE Items (
    Id INT32 PRIMARY KEY,
    OwnerC UINT32 REFERENCES Owners(Id) ON DELETE CASCADE,
    OwnerN UINT32 REFERENCES Owners(Id) ON DELETE SET NULL,
    Qty INT8 NOT NULL,
    Code UINT16,
    Name CHAR[5],
    Data VARBINARY(3)
);
CREATE INDEX ItemsQty ON Items (Qty);
CREATE UNIQUE INDEX ItemsCode ON Items (Code);
CREATE TABLE Holds (
    Id UINT16 PRIMARY KEY,
    Owner UINT32 NOT NULL REFERENCES Owners(Id) ON DELETE RESTRICT,
    Item INT32 REFERENCES Items(Id) ON DELETE SET NULL,
    Amount INT32 RANGE(0, 100000) DEFAULT 5
);
CREATE TABLE Nodes (
    Id UINT32 PRIMARY KEY,
    Up UINT32 REFERENCES Nodes(Id) ON DELETE CASCADE,
    V INT32 NOT NULL,
    W INT16 DEFAULT 7
);
CREATE INDEX NodesV ON Nodes (V);
CREATE TABLE Log (
    Id UINT32 PRIMARY KEY,
    Owner UINT32 REFERENCES Owners(Id) ON DELETE CASCADE,
    Text CHAR[6],
    N INT32 NOT NULL DEFAULT 0
);
)";

// Other key types (8 and 64 bits), a foreign key of a table to itself with
// SET NULL, a NOT NULL unique column, FLOAT and a DOUBLE with RANGE.
const char* kSchemaB = R"(
CREATE TABLE Zones (
    Id UINT8 PRIMARY KEY,
    Name CHAR[3] NOT NULL DEFAULT "z",
    Cap INT64 RANGE(-1000000, 1000000),
    Temp FLOAT,
    Live BOOL NOT NULL DEFAULT FALSE
);
CREATE UNIQUE INDEX ZonesName ON Zones (Name);
CREATE INDEX ZonesCap ON Zones (Cap);
CREATE TABLE Sensors (
    Id INT64 PRIMARY KEY,
    Zone UINT8 REFERENCES Zones(Id) ON DELETE SET NULL,
    Peer INT64 REFERENCES Sensors(Id) ON DELETE SET NULL,
    Level INT16 NOT NULL RANGE(0, 100),
    Label CHAR[8],
    Seen UINT32 DEFAULT 42
);
CREATE INDEX SensorsZone ON Sensors (Zone, Level);
CREATE INDEX SensorsLabel ON Sensors (Label);
CREATE TABLE Readings (
    Id UINT16 PRIMARY KEY,
    Sensor INT64 NOT NULL REFERENCES Sensors(Id) ON DELETE CASCADE,
    Value DOUBLE RANGE(-50, 150),
    Flag BOOL
);
CREATE INDEX ReadingsSensor ON Readings (Sensor);
)";

const char* const kAutoKeyTable = "Log";

bool IsText(const ColumnDef& c) { return c.Type == TovelType::Char; }
bool IsBytes(const ColumnDef& c) { return c.Type == TovelType::VarBinary; }
bool IsInt(const ColumnDef& c) { return TovelTypeExtensions::IsIntegral(c.Type) && c.Type != TovelType::Bool; }
bool Nullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

std::string TypeName(TovelType t, int32_t length) {
    static const char* names[] = {"uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64",
                                  "int64", "float", "double", "bool",  "char",  "varbinary"};
    std::string n = names[static_cast<int>(t)];
    if (t == TovelType::Char) n += "[" + std::to_string(length) + "]";
    if (t == TovelType::VarBinary) n += "(" + std::to_string(length) + ")";
    return n;
}

// A column's type bounds as the write generator uses them: the harness's
// integer bounds up to INT64_MAX, and no bound from the type for the others.
int64_t TypeMin(TovelType t) { return IntMin(t); }

int64_t TypeMax(TovelType t) {
    if (t == TovelType::Bool || IntMax(t) == 0) return INT64_MAX;
    return static_cast<int64_t>(std::min<uint64_t>(IntMax(t), INT64_MAX));
}

// The smallest and largest value the column admits.
std::pair<int64_t, int64_t> Bounds(const ColumnDef& c) {
    int64_t lo = TypeMin(c.Type), hi = TypeMax(c.Type);
    if (c.Min) lo = std::max(lo, static_cast<int64_t>(*c.Min));
    if (c.Max) hi = std::min(hi, static_cast<int64_t>(*c.Max));
    return {lo, hi};
}

const TableDef& TableNamed(const SchemaModel& model, const std::string& name) {
    for (const auto& t : model.Tables)
        if (t.Name == name) return t;
    return model.Tables.front();
}

size_t ColumnIndex(const TableDef& t, const std::string& name) {
    for (size_t i = 0; i < t.Columns.size(); ++i)
        if (t.Columns[i].Name == name) return i;
    return 0;
}

// Random rows that mostly keep the constraints: values inside RANGE (the
// edge values of the type fall outside it), references to rows of the
// parent table given before (or NULL). The harness leaves out what SQLite
// still refuses. The automatic-key table starts empty.
std::vector<TableRows> WriteRows(const SchemaModel& model, Rng& rng, int perTable) {
    std::vector<TableRows> rows = RandomRows(model, rng, perTable);
    std::map<std::string, std::vector<Value>> keys; // table -> keys given so far
    for (auto& tr : rows) {
        const TableDef& t = TableNamed(model, tr.Table);
        if (t.Name == kAutoKeyTable) tr.Rows.clear();
        const size_t key = ColumnIndex(t, t.PrimaryKey()->Name);
        for (auto& r : tr.Rows) {
            for (size_t i = 0; i < t.Columns.size(); ++i) {
                const ColumnDef& c = t.Columns[i];
                if (IsInt(c) && r[i].K == Value::Kind::Int && (c.Min || c.Max)) {
                    const auto [lo, hi] = Bounds(c);
                    r[i] = Value::Int(lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)));
                }
                if (r[i].K == Value::Kind::Real && ((c.Min && r[i].D < *c.Min) || (c.Max && r[i].D > *c.Max))) {
                    r[i] = Value::Real(c.Min ? *c.Min : *c.Max);
                }
                if (c.ForeignKey) {
                    const auto& parents = keys[c.ForeignKey->RefTable];
                    if ((Nullable(c) && rng() % 5 == 0) || parents.empty()) r[i] = Nullable(c) ? Value::Null() : Value::Int(1);
                    else r[i] = parents[rng() % parents.size()];
                }
            }
            keys[t.Name].push_back(r[key]);
        }
    }
    return rows;
}

// One parameter: the column whose values it takes, and its own type (wider
// now and then, so that values outside the column reach the statement).
struct ParamSpec {
    std::string Name;
    const TableDef* Table = nullptr;
    const ColumnDef* Column = nullptr;
    TovelType Type = TovelType::Int32;
    int32_t Length = 0;
    bool Small = false;  // an addend or factor, not a column value
    bool NewKey = false; // the key of an INSERT: mostly one no row has
};

class WriteMaker {
public:
    WriteMaker(const SchemaModel& model, const std::vector<TableRows>& rows, Rng& rng) : model_(model), rng_(rng) {
        for (const auto& tr : rows) {
            const TableDef& t = TableNamed(model, tr.Table);
            for (const auto& r : tr.Rows)
                for (size_t i = 0; i < r.size(); ++i)
                    if (r[i].K != Value::Kind::Null) pool_[&t.Columns[i]].push_back(r[i]);
        }
    }

    QueryCase Make(const std::string& name) {
        params_.clear();
        const TableDef& t = model_.Tables[rng_() % model_.Tables.size()];
        const bool autoKey = t.Name == kAutoKeyTable;
        std::string sql;
        // More inserts than deletes: a delete may cascade and take many rows.
        switch (rng_() % 10) {
        case 0: case 1: case 2: case 3: sql = Insert(t, "INSERT INTO", !autoKey); break;
        case 4: sql = autoKey ? Insert(t, "INSERT INTO", false) : Insert(t, "UPSERT", true); break;
        case 5: case 6: case 7: sql = Update(t); break;
        default: sql = Delete(t); break;
        }
        specs_[name] = params_;
        return {name, sql, {}, {}, false};
    }

    // Values for every parameter of the query.
    ParamSet Values(const std::string& query) {
        ParamSet set;
        for (const auto& p : specs_[query]) set[p.Name] = Draw(p);
        return set;
    }

private:
    bool Chance(unsigned n) { return rng_() % n == 0; }

    std::string Param(const TableDef& t, const ColumnDef& c, bool widen = true) {
        ParamSpec p{"p" + std::to_string(params_.size() + 1), &t, &c, c.Type, c.ArrayLength};
        if (widen && Chance(4)) {
            if (IsInt(c) && c.Type != TovelType::Int64) p.Type = Chance(2) ? TovelType::Int64 : TovelType::Int32;
            if (IsText(c) || IsBytes(c)) p.Length = c.ArrayLength + 2;
        }
        params_.push_back(p);
        return "@" + p.Name + " " + TypeName(p.Type, p.Length);
    }

    std::string SmallParam(TovelType type) {
        ParamSpec p{"p" + std::to_string(params_.size() + 1), nullptr, nullptr, type, 0, true};
        params_.push_back(p);
        return "@" + p.Name + " " + TypeName(type, 0);
    }

    Value Draw(const ParamSpec& p) {
        if (p.Small) {
            if (Chance(8)) return Value::Int(p.Type == TovelType::Int64 ? INT64_MAX / 2 : 300);
            return Value::Int(static_cast<int64_t>(rng_() % 7) - 3);
        }
        const ColumnDef& c = *p.Column;
        const auto& pool = pool_[&c];
        Value v;
        if (c.IsPrimaryKey || c.ForeignKey) {
            // Keys of the first rows, or small keys that inserts bring back
            // (an INSERT mostly takes a small one): lookups, duplicates and
            // parents that exist, as well as ones that do not.
            const ColumnDef* key = &c;
            if (c.ForeignKey) {
                const TableDef& parent = TableNamed(model_, c.ForeignKey->RefTable);
                key = &parent.Columns[ColumnIndex(parent, parent.PrimaryKey()->Name)];
            }
            const auto& keys = pool_[key];
            auto& recent = recent_[key];
            const bool small = p.NewKey ? !Chance(4) : !Chance(3);
            v = small || keys.empty() ? Value::Int(1 + static_cast<int64_t>(rng_() % 100)) : keys[rng_() % keys.size()];
            // A reference mostly names a key an INSERT of a recent step gave.
            if (c.ForeignKey && !recent.empty() && !Chance(3)) v = recent[rng_() % recent.size()];
            if (p.NewKey) {
                recent.push_back(v);
                if (recent.size() > 16) recent.erase(recent.begin());
            }
        } else if (IsInt(c) && (p.Type != c.Type || c.Min || c.Max) && Chance(4)) {
            const auto [lo, hi] = Bounds(c);
            v = Value::Int(Chance(2) ? hi + 1 : lo - 1); // just outside
        } else if (!pool.empty() && Chance(2)) {
            v = pool[rng_() % pool.size()];
        } else {
            v = InRange(c, RandomValue(c, rng_, false));
        }
        if ((IsText(c) || IsBytes(c)) && p.Length > c.ArrayLength && Chance(3)) {
            v.Bytes = std::string(static_cast<size_t>(c.ArrayLength) + 1, 'q'); // longer than the column
        }
        return Fit(v, p);
    }

    // Within the column's RANGE (the edge values of its type mostly are not).
    Value InRange(const ColumnDef& c, Value v) {
        if (!IsInt(c) || v.K != Value::Kind::Int || !(c.Min || c.Max)) return v;
        const auto [lo, hi] = Bounds(c);
        return v.I >= lo && v.I <= hi ? v : Value::Int(lo + static_cast<int64_t>(rng_() % static_cast<uint64_t>(hi - lo + 1)));
    }

    // The value as the parameter's type holds it (the C call takes that type).
    static Value Fit(Value v, const ParamSpec& p) {
        if (v.K != Value::Kind::Int) return v;
        if (p.Type == TovelType::Bool) return Value::Int(v.I != 0);
        if (p.Type == TovelType::Double) return Value::Real(static_cast<double>(v.I));
        return Value::Int(std::clamp(v.I, TypeMin(p.Type), TypeMax(p.Type)));
    }

    std::string Literal(const ColumnDef& c) {
        static const char* reals[] = {"0.5", "-2.25", "3.0", "0.0", "1000000.5"};
        if (c.Type == TovelType::Bool) return Chance(2) ? "TRUE" : "FALSE";
        const Value v = Chance(8) ? RandomValue(c, rng_, false) : InRange(c, RandomValue(c, rng_, false));
        switch (v.K) {
        case Value::Kind::Int: return std::to_string(v.I);
        case Value::Kind::Real: return reals[rng_() % 5];
        case Value::Kind::Text: {
            std::string s;
            for (char b : v.Bytes.substr(0, v.Bytes.find('\0')))
                if (b != '"' && static_cast<unsigned char>(b) < 0x80) s += b;
            return "\"" + s + "\"";
        }
        default: return {};
        }
    }

    // A value for column c of an INSERT or UPSERT: a parameter mostly, a
    // listed NULL or a literal now and then.
    std::string InsertValue(const TableDef& t, const ColumnDef& c) {
        if (Nullable(c) && Chance(5)) return "NULL";
        if (!c.ForeignKey && !c.IsPrimaryKey && !IsBytes(c) && Chance(5)) {
            const std::string lit = Literal(c);
            if (!lit.empty()) return lit;
        }
        const std::string p = Param(t, c);
        params_.back().NewKey = c.IsPrimaryKey;
        return p;
    }

    std::string Insert(const TableDef& t, const std::string& verb, bool withKey) {
        std::string cols, values;
        for (const auto& c : t.Columns) {
            // A unique column left out is NULL, which (as a value) only one row may hold.
            const bool must = c.IsPrimaryKey ? withKey : (c.NotNull && !c.DefaultValue) || InUniqueIndex(t, c);
            if (c.IsPrimaryKey && !withKey) continue;
            // a third of the optional columns left out, but one column listed
            if (!must && Chance(3) && (!cols.empty() || &c != &t.Columns.back())) continue;
            cols += (cols.empty() ? "" : ", ") + c.Name;
            values += (values.empty() ? "" : ", ") + InsertValue(t, c);
        }
        return verb + " " + t.Name + " (" + cols + ") VALUES (" + values + ")";
    }

    bool InUniqueIndex(const TableDef& t, const ColumnDef& c) {
        for (const auto& ix : t.Indexes)
            if (ix.IsUnique && std::find(ix.Columns.begin(), ix.Columns.end(), c.Name) != ix.Columns.end()) return true;
        return false;
    }

    // Another column of t of the same class as c (integers of any width
    // with integers: a value may not fit, or be NULL for a NOT NULL column),
    // or null.
    const ColumnDef* Partner(const TableDef& t, const ColumnDef& c) {
        for (int tries = 0; tries < 8; ++tries) {
            const ColumnDef& o = t.Columns[rng_() % t.Columns.size()];
            if (&o != &c && (IsInt(o) && IsInt(c) ? true : o.Type == c.Type)) return &o;
        }
        return nullptr;
    }

    // A SET value: it may read the row (the row as it was before the
    // statement). A unique column takes one value for every row, so that a
    // refusal does not depend on the order the rows are written in.
    std::string SetValue(const TableDef& t, const ColumnDef& c) {
        if (Nullable(c) && Chance(6)) return "NULL";
        if (InUniqueIndex(t, c) || Chance(3)) return Param(t, c);
        const ColumnDef* o = Partner(t, c);
        if (IsInt(c)) {
            switch (rng_() % 4) {
            case 0: return "(" + c.Name + " + " + SmallParam(TovelType::Int32) + ")";
            case 1: return "(" + c.Name + " * " + SmallParam(TovelType::Int64) + ")";
            case 2: if (o) return "(" + o->Name + " - 1)"; break;
            default: if (o) return "COALESCE(" + o->Name + ", " + Literal(c) + ")"; break;
            }
            return "(" + c.Name + " + 1)";
        }
        if (c.Type == TovelType::Double) return Chance(2) ? "(" + c.Name + " * 2.0)" : "COALESCE(" + c.Name + ", 1.5)";
        if (o && (IsText(c) || c.Type == TovelType::Bool)) return Chance(2) ? o->Name : "COALESCE(" + o->Name + ", " + Literal(c) + ")";
        return Param(t, c);
    }

    std::string Update(const TableDef& t) {
        std::string set;
        std::set<const ColumnDef*> taken;
        const int n = 1 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < n; ++i) {
            const ColumnDef& c = t.Columns[rng_() % t.Columns.size()];
            if (c.IsPrimaryKey || taken.count(&c)) continue;
            taken.insert(&c);
            set += (set.empty() ? "" : ", ") + c.Name + " = " + SetValue(t, c);
        }
        if (set.empty()) set = t.Columns.back().Name + " = " + SetValue(t, t.Columns.back());
        return "UPDATE " + t.Name + " SET " + set + Where(t);
    }

    std::string Delete(const TableDef& t) { return "DELETE FROM " + t.Name + Where(t); }

    // The access part (primary key, unique or plain index, equality or a
    // range, or none: a full scan), then a tree over any columns.
    std::string Where(const TableDef& t) {
        std::vector<const ColumnDef*> keyed{t.PrimaryKey()};
        for (const auto& ix : t.Indexes) keyed.push_back(&t.Columns[ColumnIndex(t, ix.Columns.front())]);
        std::string access;
        if (!Chance(8)) {
            const ColumnDef& c = *keyed[rng_() % keyed.size()];
            switch (rng_() % 3) {
            case 0: access = c.Name + " = " + Param(t, c, false); break;
            case 1: access = c.Name + " >= " + Param(t, c, false) + " AND " + c.Name + " <= " + Param(t, c, false); break;
            default: access = Nullable(c) && Chance(2) ? c.Name + " IS NULL" : c.Name + " > " + Param(t, c, false); break;
            }
        }
        const std::string tree = access.empty() || Chance(2) ? Tree(t, 0) : "";
        if (access.empty() && tree.empty()) return Chance(3) ? "" : " WHERE " + Leaf(t);
        if (tree.empty()) return " WHERE " + access;
        return " WHERE " + (access.empty() ? tree : access + " AND " + tree);
    }

    std::string Leaf(const TableDef& t) {
        static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
        const ColumnDef& c = t.Columns[rng_() % t.Columns.size()];
        if (IsBytes(c) || Chance(4)) return c.Name + (Chance(2) ? " IS NULL" : " IS NOT NULL");
        if (c.Type == TovelType::Bool && Chance(2)) return c.Name;
        if (const ColumnDef* o = Partner(t, c); o && Chance(4)) return c.Name + " " + ops[rng_() % 6] + " " + o->Name;
        if (Chance(5)) return c.Name + " BETWEEN " + Param(t, c, false) + " AND " + Param(t, c, false);
        const std::string lit = Chance(2) ? Literal(c) : "";
        return c.Name + " " + ops[rng_() % 6] + " " + (lit.empty() ? Param(t, c, false) : lit);
    }

    std::string Tree(const TableDef& t, int depth) {
        if (depth >= 2 || Chance(2)) return Leaf(t);
        switch (rng_() % 3) {
        case 0: return "NOT (" + Tree(t, depth + 1) + ")";
        case 1: return "(" + Tree(t, depth + 1) + " AND " + Tree(t, depth + 1) + ")";
        default: return "(" + Tree(t, depth + 1) + " OR " + Tree(t, depth + 1) + ")";
        }
    }

    const SchemaModel& model_;
    Rng& rng_;
    std::map<const ColumnDef*, std::vector<Value>> pool_;
    std::map<const ColumnDef*, std::vector<Value>> recent_; // keys the last inserts of a table were given
    std::vector<ParamSpec> params_;
    std::map<std::string, std::vector<ParamSpec>> specs_;
};

// Each refusal on its own (duplicate key, duplicate unique value, RANGE,
// text too long, missing parent, type range, computed NULL for NOT NULL,
// overflow, RESTRICT, a multi-row UPDATE failing part way), and the writes
// that must be exact: automatic keys never handed out twice, the swap, an
// UPDATE of an index column through a range scan of that index, a cascade
// that removes rows the scan has not reached, SET NULL, UPSERT replacing
// the row with defaults, listed NULLs, a WHERE that folds to FALSE.
TEST(QueryDiffWriteCompiledC, EachRefusalAndExactWrite) {
    using V = Value;
    const std::vector<TableRows> rows = {
        {"Owners",
         {{V::Int(1), V::Text("a"), V::Int(10), V::Int(1), V::Text("n"), V::Int(3), V::Int(INT64_MAX), V::Real(0.5)},
          {V::Int(2), V::Text("b"), V::Null(), V::Null(), V::Null(), V::Int(3), V::Null(), V::Null()},
          {V::Int(3), V::Text("c"), V::Int(-500), V::Int(0), V::Text("x"), V::Int(5), V::Int(-1), V::Real(2.0)}}},
        {"Items",
         {{V::Int(1), V::Int(1), V::Int(2), V::Int(5), V::Int(10), V::Text("i1"), V::Blob("\x01")},
          {V::Int(2), V::Int(1), V::Int(1), V::Int(-3), V::Int(11), V::Null(), V::Null()},
          {V::Int(3), V::Int(3), V::Null(), V::Int(127), V::Null(), V::Text("z"), V::Null()}}},
        {"Holds", {{V::Int(1), V::Int(3), V::Int(1), V::Int(5)}}},
        {"Nodes",
         {{V::Int(1), V::Null(), V::Int(1), V::Int(7)},
          {V::Int(2), V::Int(1), V::Int(2), V::Int(7)},
          {V::Int(3), V::Int(2), V::Int(3), V::Int(7)},
          {V::Int(4), V::Null(), V::Int(10), V::Int(7)}}},
    };
    auto W = [](const char* name, const char* sql, const char* plan = "") {
        QueryCase q;
        q.Name = name;
        q.Sql = sql;
        q.Plan = plan;
        return q;
    };
    const std::vector<QueryCase> cases = {
        W("InsOwner", "INSERT INTO Owners (Id, Tag, Score) VALUES (@id uint32, @tag char[8], @s int32)"),
        W("InsItem", "INSERT INTO Items (Id, OwnerC, Qty, Code) VALUES (@id int32, @o uint32, @q int32, @code uint16)"),
        W("LogAdd", "INSERT INTO Log (Owner, Text) VALUES (@o uint32, NULL)"),
        W("LogDel", "DELETE FROM Log WHERE Id = @id uint32"),
        W("QtyFromCode", "UPDATE Items SET Qty = (Code - 1) WHERE Id = @id int32"),
        W("BigInc", "UPDATE Owners SET Big = (Big + 1) WHERE Id = @id uint32"),
        W("Swap", "UPDATE Owners SET Score = Level, Level = (COALESCE(Score, 7)) WHERE Id = @id uint32"),
        W("Bump", "UPDATE Owners SET Level = (Level + 1) WHERE Level >= @lo uint8 AND Level <= @hi uint8"),
        W("ScaleQty", "UPDATE Items SET Qty = (Qty * @k int64) WHERE Qty > @lo int8"),
        W("DelOwner", "DELETE FROM Owners WHERE Id = @id uint32"),
        W("DelOwnerLevel", "DELETE FROM Owners WHERE Level = @lv uint8", "index prefix scan"),
        W("DelNodes", "DELETE FROM Nodes WHERE V <= @v int32", "index range scan"),
        W("Folded", "DELETE FROM Nodes WHERE W > @w int16 AND NOT (Id IS NOT NULL)"),
        W("UpsOwner", "UPSERT Owners (Id, Tag) VALUES (@id uint32, @tag char[6])"),
        W("InsNulls", "INSERT INTO Owners (Id, Tag, Score, Note) VALUES (@id uint32, @tag char[6], NULL, NULL)"),
    };
    struct Step {
        const char* Query;
        ParamSet Params;
        const char* Expect;
    };
    const std::vector<Step> table = {
        {"InsOwner", {{"id", V::Int(4)}, {"tag", V::Text("d")}, {"s", V::Int(0)}}, "ok"},
        {"InsOwner", {{"id", V::Int(4)}, {"tag", V::Text("e")}, {"s", V::Int(0)}}, "refused"},       // key
        {"InsOwner", {{"id", V::Int(5)}, {"tag", V::Text("a")}, {"s", V::Int(0)}}, "refused"},       // unique
        {"InsOwner", {{"id", V::Int(6)}, {"tag", V::Text("f")}, {"s", V::Int(501)}}, "refused"},     // RANGE
        {"InsOwner", {{"id", V::Int(7)}, {"tag", V::Text("toolong")}, {"s", V::Int(0)}}, "refused"}, // length
        {"InsItem", {{"id", V::Int(9)}, {"o", V::Int(99)}, {"q", V::Int(1)}, {"code", V::Int(20)}}, "refused"},
        {"InsItem", {{"id", V::Int(9)}, {"o", V::Int(1)}, {"q", V::Int(128)}, {"code", V::Int(20)}}, "refused"},
        {"InsItem", {{"id", V::Int(9)}, {"o", V::Int(1)}, {"q", V::Int(1)}, {"code", V::Int(10)}}, "refused"},
        {"InsItem", {{"id", V::Int(9)}, {"o", V::Int(1)}, {"q", V::Int(1)}, {"code", V::Int(21)}}, "ok"},
        {"LogAdd", {{"o", V::Int(1)}}, "ok"},
        {"LogAdd", {{"o", V::Int(2)}}, "ok"},
        {"LogDel", {{"id", V::Int(2)}}, "ok"},
        {"LogAdd", {{"o", V::Int(3)}}, "ok"}, // key 3, not 2 again
        {"QtyFromCode", {{"id", V::Int(3)}}, "refused"}, // NULL for NOT NULL
        {"QtyFromCode", {{"id", V::Int(1)}}, "ok"},
        {"BigInc", {{"id", V::Int(1)}}, "refused"}, // INT64 overflow
        {"BigInc", {{"id", V::Int(3)}}, "ok"},
        {"Swap", {{"id", V::Int(2)}}, "ok"},
        {"Bump", {{"lo", V::Int(3)}, {"hi", V::Int(7)}}, "ok"},
        {"ScaleQty", {{"k", V::Int(100)}, {"lo", V::Int(0)}}, "refused"}, // part way: out of INT8
        {"DelOwner", {{"id", V::Int(3)}}, "refused"},                     // RESTRICT
        {"DelOwnerLevel", {{"lv", V::Int(4)}}, "ok"},                     // cascade, SET NULL
        {"DelNodes", {{"v", V::Int(1)}}, "ok"},                           // cascade past the scan
        {"Folded", {{"w", V::Int(0)}}, "ok"},
        {"UpsOwner", {{"id", V::Int(2)}, {"tag", V::Text("bb")}}, "ok"},
        {"UpsOwner", {{"id", V::Int(8)}, {"tag", V::Text("c")}}, "refused"},
        {"InsNulls", {{"id", V::Int(10)}, {"tag", V::Text("n")}}, "ok"},
    };
    std::vector<WriteStep> steps;
    std::vector<std::string> expect;
    for (const auto& s : table) {
        steps.push_back({s.Query, s.Params});
        expect.push_back(s.Expect);
    }
    const DiffReport r = RunWriteBatch(kSchema, rows, cases, steps);
    ASSERT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << r.Failures();
    EXPECT_EQ(r.Refused, 0);
    EXPECT_EQ(r.StepOutcomes, expect);
}

class QueryDiffWriteCompiledC : public ::testing::TestWithParam<int> {};

constexpr int kShards = 2;
constexpr int kQueries = 48;

TEST_P(QueryDiffWriteCompiledC, RandomWritesMatchSqlite) {
    const uint64_t seed = SeedFromEnvironment(20261216) + static_cast<uint64_t>(GetParam()) * 7919U;
    const int total = CountFromEnvironment(3000);
    const int mine = total / kShards + (GetParam() < total % kShards ? 1 : 0);
    std::printf("seed %llu (VTOR_QUERY_SEED), %d statements in this shard\n", static_cast<unsigned long long>(seed), mine);
    Rng rng(seed);
    // The second shard: the other schema, written in passes of three rows
    // (many passes per multi-row statement).
    const char* schema = GetParam() % 2 == 0 ? kSchema : kSchemaB;
    const SchemaModel model = SchemaModel::Build(schema);
    const auto rows = WriteRows(model, rng, 40 + static_cast<int>(rng() % 30));
    WriteMaker maker(model, rows, rng);
    std::vector<QueryCase> cases;
    for (int i = 0; i < kQueries; ++i) cases.push_back(maker.Make("w" + std::to_string(i)));
    std::vector<WriteStep> steps;
    for (int i = 0; i < mine; ++i) {
        const std::string& q = cases[rng() % cases.size()].Name;
        steps.push_back({q, maker.Values(q)});
    }
    DiffOptions options;
    if (GetParam() % 2 == 1) options.ExtraCFlags.push_back("-DVTOR_QUERY_WRITE_BATCH=3U");
    const DiffReport r = RunWriteBatch(schema, rows, cases, steps, options);
    std::printf("write queries: ran %d, passed %d, refused %d; statements %d, %d refused by both "
                "(%d past the cascade depth); generate %.1f s, compile %.1f s, run %.1f s\n",
                r.Ran, r.Passed, r.Refused, r.Statements, r.StatementsRefused, r.StatementsPastCascadeDepth,
                r.GenerateSeconds, r.CompileSeconds, r.RunSeconds);
    if (!r.Directory.empty()) std::printf("files kept in %s\n", r.Directory.c_str());
    for (const auto& o : r.Outcomes) {
        if (o.Outcome == QueryOutcome::Result::Refused)
            std::printf("  refused %s: %s\n    %s\n", o.Name.c_str(), o.Detail.substr(0, o.Detail.find('\n')).c_str(),
                        o.Sql.c_str());
    }
    ASSERT_TRUE(r.SetupError.empty()) << r.SetupError;
    EXPECT_EQ(r.Failed, 0) << "seed " << seed << ":\n" << r.Failures(10);
    // Both outcomes must have been exercised (in a run long enough to tell).
    if (r.Statements >= 200) {
        EXPECT_GT(r.StatementsRefused, r.Statements / 20);
        EXPECT_GT(r.Statements - r.StatementsRefused, r.Statements / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, QueryDiffWriteCompiledC, ::testing::Range(0, kShards));

} // namespace
#endif
