/*
 * Checks a schema model against the rules that C code generation depends on, and stops at the
 * first broken one by throwing through Fail. Validate runs the per-table checks over the whole
 * table list first, then the checks that look across tables, and last the check for clashing names
 * in the generated C. Later checks lean on earlier ones: key sizes, for instance, are worked out
 * on the assumption that a primary key exists and that index columns resolve. The model is only
 * read, and the lookup maps point into it for no longer than one check.
 */
#include "core/schema/SchemaValidator.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/NumberText.hpp"

namespace vantorel {

namespace {

using InputText::Shown;

using TovelTypeExtensions::IsIntegral;
using TovelTypeExtensions::MemberName;

// Bound of any array length, CHAR(N) and varbinary(N); query parameters
// have the same bound.
constexpr int32_t kMaxArrayLength = 65535;

// Messages name the schema line of what they are about, as the parser's do.
[[noreturn]] void Fail(int32_t line, const std::string& message) {
    // A line of 0 or below counts as unknown and leaves the prefix out. Since Fail never returns,
    // callers go on to use what they have just checked without an else branch.
    throw SchemaValidationException(line > 0 ? "Line " + std::to_string(line) + ": " + message : message);
}

// Key under which names are compared without regard to case: Orders and ORDERS both become ORDERS
// and so count as one name.
std::string CaseKey(std::string_view name) { return Utf8::ToUpper(name); }

// Counts the flagged columns first, so that exactly one is known to exist when PrimaryKey() is
// dereferenced here and later in ValidateKeySizes.
void ValidatePrimaryKey(const TableDef& t) {
    int count = 0;
    for (const auto& c : t.Columns) count += c.IsPrimaryKey ? 1 : 0;
    if (count == 0) Fail(t.LineNumber, "Table '" + Shown(t.Name) + "' has no PRIMARY KEY column.");
    if (count > 1) {
        Fail(t.LineNumber, "Table '" + Shown(t.Name) + "' has " + std::to_string(count) + " PRIMARY KEY columns; exactly one is required.");
    }
    const ColumnDef& pk = *t.PrimaryKey();
    if (!IsIntegral(pk.Type)) {
        Fail(pk.LineNumber, "PRIMARY KEY column '" + Shown(pk.Name) + "' in table '" + Shown(t.Name) + "' must be an integral type.");
    }
    // Together with the type test above, this keeps the key a single integer, which the size
    // reckoning at kMaxTreeKeyBytes builds on.
    if (pk.ArrayLength > 0) {
        Fail(pk.LineNumber, "PRIMARY KEY column '" + Shown(pk.Name) + "' in table '" + Shown(t.Name) + "' must not be an array.");
    }
}

// The set refuses a key it already holds, so the later of two equal columns is the one reported.
// Once this has passed, a lookup by column name can stop at its first match.
void ValidateColumnNames(const TableDef& t) {
    std::unordered_set<std::string> seen;
    for (const auto& c : t.Columns) {
        if (!seen.insert(CaseKey(c.Name)).second) {
            Fail(c.LineNumber, "Table '" + Shown(t.Name) + "' has duplicate column name '" + Shown(c.Name) + "'.");
        }
    }
}

void ValidateRanges(const TableDef& t) {
    for (const auto& c : t.Columns) {
        if (!c.Min) continue;
        if (!IsIntegral(c.Type) && c.Type != TovelType::Float && c.Type != TovelType::Double) {
            Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) +
                 "': RANGE is only supported on numeric (integer and floating-point) types.");
        }
        // A missing Max is replaced by Min, which turns the test into Min < Min and makes it fail.
        // Equal bounds fail too: 5 to 5 is refused, 5 to 6 passes. The negated form also catches a
        // NaN bound, for which < is false.
        if (!(*c.Min < c.Max.value_or(*c.Min))) {
            Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "': RANGE min must be less than max.");
        }
    }
}

void ValidateReplicas(const TableDef& t) {
    if (t.Replicas < 1 || t.Replicas > 4) {
        Fail(t.ReplicasLineNumber, "Table '" + Shown(t.Name) + "' REPLICAS must be between 1 and 4, got " + std::to_string(t.Replicas) + ".");
    }
}

void ValidateVarBinary(const TableDef& t) {
    for (const auto& c : t.Columns) {
        if (c.Type == TovelType::VarBinary && c.ForeignKey) {
            Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) +
                 "': REFERENCES (foreign key) is not supported on varbinary columns.");
        }
    }
}

// Array lengths come from 32-bit schema integers; the generated code sizes
// buffers from them, so they are bounded like query parameters.
void ValidateArrayLengths(const TableDef& t) {
    // The bound is inclusive: 65535 passes and 65536 fails. Running before ValidateRowSize, this
    // limits the lengths that go into the row sum.
    for (const auto& c : t.Columns) {
        if (c.ArrayLength > kMaxArrayLength) {
            Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "': array length " + std::to_string(c.ArrayLength) +
                 " exceeds the maximum of " + std::to_string(kMaxArrayLength) + ".");
        }
    }
}

void ValidateRowSize(const TableDef& t) {
    // Compared in 64 bits, because a 32-bit value could never exceed this limit. Columns that each
    // pass the length check can still add up to more than 2147483647 bytes.
    int64_t size = t.RowByteSize();
    if (size > std::numeric_limits<int32_t>::max()) {
        Fail(t.LineNumber, "Table '" + Shown(t.Name) + "': row size of " + std::to_string(size) + " bytes is too large (at most " +
             std::to_string(std::numeric_limits<int32_t>::max()) + " bytes).");
    }
}

bool IsNullWord(const std::string& v) { return Utf8::EqualsIgnoreCase(v, "NULL"); }

// Tells whether the text is an integer within the range of the type. The two 64-bit types rely on
// their own parsers, because the limits computed below by shifting would not fit int64_t for 64
// bits. Other types are parsed as int64_t and compared with limits derived from their byte size.
bool IntegerFits(TovelType type, const std::string& text) {
    switch (type) {
    case TovelType::UInt64: return NumberText::ParseUInt64(text).has_value();
    case TovelType::Int64: return NumberText::ParseInt64(text).has_value();
    default: break;
    }
    auto v = NumberText::ParseInt64(text);
    if (!v) return false;
    int bits = 8 * TovelTypeExtensions::ByteSize(type);
    if (TovelTypeExtensions::IsSignedInteger(type)) {
        // A one-byte type has bits = 8, which gives lo = -128 and hi = 127.
        int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
        return *v >= lo && *v <= hi;
    }
    // For one byte the top is (1 << 8) - 1 = 255, and for four bytes 4294967295, which int64_t
    // still holds. Text such as -1 parses but fails the lower limit.
    return *v >= 0 && *v <= (int64_t{1} << bits) - 1;
}

// DEFAULT values reach generated C; each must be a value of its column's type.
void ValidateDefaults(const TableDef& t) {
    for (const auto& c : t.Columns) {
        if (!c.DefaultValue) continue;
        const std::string& v = *c.DefaultValue;
        const std::string where = "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "': ";
        // NULL is settled before the type checks, as it would fail to parse as a number or a
        // boolean. On a nullable column it is accepted and nothing further is tested.
        if (IsNullWord(v)) {
            if (c.NotNull) Fail(c.LineNumber, where + "DEFAULT NULL is not allowed on a NOT NULL column.");
            continue;
        }
        const std::string invalid = where + "DEFAULT '" + Shown(v) + "' is not a valid " + MemberName(c.Type) + " value.";
        if (IsIntegral(c.Type) || c.Type == TovelType::Float || c.Type == TovelType::Double) {
            // An integer default has to pass IntegerFits for its form and width; the double parsed
            // next serves the comparison with RANGE.
            if (IsIntegral(c.Type) && !IntegerFits(c.Type, v)) Fail(c.LineNumber, invalid);
            auto d = NumberText::ParseDouble(v);
            if (!d) Fail(c.LineNumber, invalid);
            // A number can be a valid double and still be too large for float: 1e39 is refused for
            // Float, whose largest finite value is about 3.4e38, but passes this test for Double.
            if (c.Type == TovelType::Float && std::fabs(*d) > std::numeric_limits<float>::max()) Fail(c.LineNumber, invalid);
            // Both bounds are inclusive: with a RANGE of 1 to 10, the defaults 1 and 10 pass and
            // 11 fails. ValidateRanges has already refused a Min without a larger Max.
            if (c.Min && c.Max && (*d < *c.Min || *d > *c.Max)) {
                Fail(c.LineNumber, where + "DEFAULT '" + Shown(v) + "' is outside the column's RANGE.");
            }
        } else if (c.Type == TovelType::Bool) {
            // The two words match in any letter case, but the digits are compared as text, so 01
            // is refused although its value is 1.
            if (!Utf8::EqualsIgnoreCase(v, "true") && !Utf8::EqualsIgnoreCase(v, "false") && v != "0" && v != "1") {
                Fail(c.LineNumber, invalid);
            }
        } else if (c.Type == TovelType::Char) {
            // size() counts bytes, not characters, so a letter that takes two bytes in UTF-8 uses
            // two of the column's places. A default that fills the column exactly is accepted,
            // which leaves no byte for a terminating zero.
            if (static_cast<int64_t>(v.size()) > c.ArrayLength) {
                Fail(c.LineNumber, where + "DEFAULT '" + Shown(v) + "' is longer than the column's " + std::to_string(c.ArrayLength) +
                     " bytes.");
            }
        }
    }
}

// Resolves each reference by name, ignoring case, and then compares the two columns. The map is
// filled from the whole model first, so a table may refer to itself or to one declared after it.
// The pointers in the map stay valid because the model is const and outlives the call.
void ValidateForeignKeys(const SchemaModel& model) {
    std::unordered_map<std::string, const TableDef*> byName;
    for (const auto& t : model.Tables) byName.emplace(CaseKey(t.Name), &t);
    for (const auto& t : model.Tables) {
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey) continue;
            const ForeignKeyDef& fk = *c.ForeignKey;
            auto it = byName.find(CaseKey(fk.RefTable));
            if (it == byName.end()) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "' references unknown table '" + Shown(fk.RefTable) + "'.");
            }
            const TableDef& ref = *it->second;
            const ColumnDef* rc = nullptr;
            for (const auto& col : ref.Columns) {
                if (Utf8::EqualsIgnoreCase(col.Name, fk.RefColumn)) {
                    rc = &col;
                    break;
                }
            }
            if (!rc) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "' references unknown column '" + Shown(fk.RefColumn) +
                     "' in '" + Shown(fk.RefTable) + "'.");
            }
            if (!rc->IsPrimaryKey) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "' must reference the PRIMARY KEY of '" + Shown(fk.RefTable) +
                     "'.");
            }
            if (c.Type != rc->Type) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' (" + MemberName(c.Type) + ") in '" + Shown(t.Name) +
                     "' type must match referenced column '" + Shown(rc->Name) + "' (" + MemberName(rc->Type) + ") in '" +
                     fk.RefTable + "'.");
            }
            // ValidatePrimaryKey has already refused an array as primary key, so this test in
            // effect keeps arrays out of the referencing side as well.
            if (c.ArrayLength != rc->ArrayLength) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "' array length (" + std::to_string(c.ArrayLength) +
                     ") must match referenced column '" + Shown(rc->Name) + "' in '" + Shown(fk.RefTable) + "' (" +
                     std::to_string(rc->ArrayLength) + ").");
            }
            // Deleting the referenced row would have to store NULL in this column, which NOT NULL
            // forbids.
            if (fk.OnDelete == OnDeleteAction::SetNull && c.NotNull) {
                Fail(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "' is NOT NULL but uses ON DELETE SET NULL.");
            }
        }
    }
}

void ValidateIndexColumns(const SchemaModel& model) {
    for (const auto& t : model.Tables) {
        std::unordered_map<std::string, const ColumnDef*> columns;
        // Filled anew for each table, since an index may only name columns of its own table.
        // ValidateColumnNames has made the keys distinct, so emplace drops no column.
        for (const auto& c : t.Columns) columns.emplace(CaseKey(c.Name), &c);
        for (const auto& ix : t.Indexes) {
            for (const auto& name : ix.Columns) {
                auto it = columns.find(CaseKey(name));
                if (it == columns.end()) {
                    Fail(ix.LineNumber, "Index '" + Shown(ix.Name) + "' references unknown column '" + Shown(name) + "' in table '" + Shown(t.Name) +
                         "'.");
                }
                if (it->second->Type == TovelType::VarBinary) {
                    Fail(ix.LineNumber, "Index '" + Shown(ix.Name) + "' cannot index varbinary column '" + Shown(name) + "' in table '" + Shown(t.Name) +
                         "'.");
                }
            }
        }
    }
}

// Tree keys are at most this long (the tree's pivot size). A primary key
// (at most 8 bytes) and an FK tree key (reference plus primary key, at most
// 16) always fit; an index key is its columns' bytes plus a flag byte per
// nullable column, and a non-unique index appends the primary key.
constexpr int64_t kMaxTreeKeyBytes = 32;

// Has to run after ValidatePrimaryKey, because PrimaryKey() is dereferenced without a test, and
// after ValidateIndexColumns, because a name that matches no column would add nothing to the sum
// and make the key look smaller than it is.
void ValidateKeySizes(const SchemaModel& model) {
    for (const auto& t : model.Tables) {
        const int64_t pk = TovelTypeExtensions::ByteSize(t.PrimaryKey()->Type);
        for (const auto& ix : t.Indexes) {
            int64_t k = 0;
            for (const auto& name : ix.Columns) {
                for (const auto& c : t.Columns) {
                    if (Utf8::EqualsIgnoreCase(c.Name, name)) {
                        // A nullable 4-byte column adds 4 + 1 = 5 bytes.
                        k += c.ByteSize() + (c.NotNull ? 0 : 1);
                        break;
                    }
                }
            }
            // With k = 5 and an 8-byte primary key, a unique index needs 5 bytes and a non-unique
            // one 13. The limit is inclusive: a unique index on one 32-byte NOT NULL column just
            // fits, while the same column made nullable needs 33 and fails.
            const int64_t size = ix.IsUnique ? k : k + pk;
            if (size <= kMaxTreeKeyBytes) continue;
            std::string parts;
            // Only a non-unique index gets the breakdown, because its total includes primary key
            // bytes that the index's own column list does not explain.
            if (!ix.IsUnique) {
                parts = " (" + std::to_string(k) + " for its columns and " + std::to_string(pk) + " for the primary key)";
            }
            Fail(ix.LineNumber, "Index '" + Shown(ix.Name) + "' of table '" + Shown(t.Name) + "' needs a key of " + std::to_string(size) +
                 " bytes" + parts + "; tree keys are at most " + std::to_string(kMaxTreeKeyBytes) + " bytes.");
        }
    }
}

// Names that differ only in case count as duplicates, and the later query is the one reported.
void ValidateQueryNames(const SchemaModel& model) {
    std::unordered_set<std::string> seen;
    for (const auto& q : model.Queries) {
        if (!seen.insert(CaseKey(q.Name)).second) Fail(q.LineNumber, "Duplicate query name '" + Shown(q.Name) + "'.");
    }
}

// C keywords (C11 and C23, including the <stdbool.h> names the generated
// code uses) that a C name must not be.
bool IsCKeyword(const std::string& name) {
    // Built once, on the first call. The lookup is case-sensitive, as C is. Keywords that begin
    // with an underscore and a capital, such as _Bool, are not listed because IsReservedIdentifier
    // catches them.
    static const std::unordered_set<std::string> kKeywords = {
        "auto",     "break",     "case",          "char",         "const",    "continue", "default",
        "do",       "double",    "else",          "enum",         "extern",   "float",    "for",
        "goto",     "if",        "inline",        "int",          "long",     "register", "restrict",
        "return",   "short",     "signed",        "sizeof",       "static",   "struct",   "switch",
        "typedef",  "union",     "unsigned",      "void",         "volatile", "while",    "bool",
        "true",     "false",     "alignas",       "alignof",      "constexpr", "nullptr", "static_assert",
        "thread_local", "typeof", "typeof_unqual",
    };
    return kKeywords.count(name) != 0;
}

// Reserved in every context: a leading underscore followed by an upper-case
// letter or another underscore.
bool IsReservedIdentifier(const std::string& name) {
    // __row and _Row are reserved, while _row is not. The size test comes first so that a lone
    // underscore is not read past its end.
    return name.size() >= 2 && name[0] == '_' && (name[1] == '_' || (name[1] >= 'A' && name[1] <= 'Z'));
}

// The caller passes the start of the sentence in what, for example a table or column with its
// schema name. The C name is shown beside it because the two can differ.
void CheckCName(int32_t line, const std::string& what, const std::string& cname) {
    if (IsCKeyword(cname)) Fail(line, what + " cannot be used: its C name '" + Shown(cname) + "' is a C keyword.");
    if (IsReservedIdentifier(cname)) {
        Fail(line, what + " cannot be used: its C name '" + Shown(cname) + "' is a reserved C identifier.");
    }
}

// Records each generated name once; a second owner of the same name fails.
class NameClaims {
public:
    explicit NameClaims(std::string kind) : kind_(std::move(kind)) {}
    void Claim(const std::string& name, const std::string& owner, int32_t line = 0) {
        // emplace leaves an existing entry untouched, so on a clash the iterator still yields the
        // first owner for the message. A clash means a different owner text under the same name.
        auto [it, inserted] = owners_.emplace(name, owner);
        if (!inserted && it->second != owner) {
            Fail(line, kind_ + " '" + Shown(name) + "' is used by both " + it->second + " and " + owner + ".");
        }
    }

private:
    std::string kind_;
    std::unordered_map<std::string, std::string> owners_;
};

// Names that would be equal in generated C: functions, types and struct
// members use the C names, macros the upper-case names.
void ValidateCNames(const SchemaModel& model) {
    using CNameHelper::CName;
    using CNameHelper::UpperName;
    // Index names are global in the schema, so their C names must be too.
    NameClaims tables("C name"), indexNames("C name"), indexes("C name"), queries("C name");
    // Tables, indexes and queries are claimed in separate sets: a table and a query may share a C
    // name, two differently named tables may not.
    for (const auto& t : model.Tables) {
        std::string tc = CName(t.Name);
        CheckCName(t.LineNumber, "Table '" + Shown(t.Name) + "'", tc);
        tables.Claim(tc, "table '" + Shown(t.Name) + "'", t.LineNumber);
    }
    for (const auto& t : model.Tables) {
        // Members of the generated row structure: one per column, a length
        // field beside each varbinary column, and the null bits.
        NameClaims columns("C name");
        bool anyNullable = false;
        for (const auto& c : t.Columns) anyNullable = anyNullable || !c.NotNull;
        // Claimed ahead of the columns, so that a column with this C name is the one that fails
        // and its line is reported. In a table without nullable columns the name stays free.
        if (anyNullable) columns.Claim("_null_bits", "the null bits of table '" + Shown(t.Name) + "'");
        for (const auto& c : t.Columns) {
            std::string cc = CName(c.Name);
            CheckCName(c.LineNumber, "Column '" + Shown(c.Name) + "' in '" + Shown(t.Name) + "'", cc);
            columns.Claim(cc, "column '" + Shown(c.Name) + "' of table '" + Shown(t.Name) + "'", c.LineNumber);
            if (c.Type == TovelType::VarBinary) {
                // A varbinary column with the C name data also takes data_len, so another column
                // called data_len would define the same member twice.
                columns.Claim(cc + "_len", "the length field of column '" + Shown(c.Name) + "' of table '" + Shown(t.Name) + "'",
                              c.LineNumber);
            }
        }
    }
    for (const auto& t : model.Tables) {
        for (const auto& ix : t.Indexes) {
            std::string owner = "index '" + Shown(ix.Name) + "' of table '" + Shown(t.Name) + "'";
            std::string lower = Utf8::ToLower(ix.Name);
            CheckCName(ix.LineNumber, "Index '" + Shown(ix.Name) + "'", lower);
            indexNames.Claim(CName(ix.Name), owner, ix.LineNumber);
            // Joining with an underscore can make different pairs equal: a_b with c and a with b_c
            // both give a_b_c. The claim on the index name alone does not see this, so the joined
            // name is claimed too.
            indexes.Claim(CName(t.Name) + "_" + lower, owner, ix.LineNumber);
        }
    }
    for (const auto& q : model.Queries) {
        std::string qc = CName(q.Name);
        CheckCName(q.LineNumber, "Query '" + Shown(q.Name) + "'", qc);
        queries.Claim(qc, "query '" + Shown(q.Name) + "'", q.LineNumber);
    }

    // C macros share one namespace, so tables, indexes, foreign keys and queries go into a single
    // set. These claims pass no line, and their messages therefore start without one.
    NameClaims macros("Generated macro name");
    for (const auto& t : model.Tables) {
        std::string T = UpperName(t.Name), owner = "table '" + Shown(t.Name) + "'";
        for (const char* suffix : {"_ID", "_ROW_SIZE", "_MIN_PACKED_SIZE", "_REPLICAS", "_LIVE", "_EXPECT"}) {
            macros.Claim("VTOR_TABLE_" + T + suffix, owner);
        }
        macros.Claim("VTOR_OWNER_TABLE_" + T, owner);
    }
    for (const auto& t : model.Tables) {
        std::string T = UpperName(t.Name);
        for (const auto& ix : t.Indexes) {
            std::string I = UpperName(ix.Name), owner = "index '" + Shown(ix.Name) + "' of table '" + Shown(t.Name) + "'";
            macros.Claim("VTOR_IDX_" + T + "_" + I, owner);
            macros.Claim("VTOR_OWNER_INDEX_" + T + "_" + I, owner);
            // The suffixed form can meet the plain form of another index: in one table, X and
            // X_LIVE both lead to a macro ending in _X_LIVE.
            macros.Claim("VTOR_IDX_" + T + "_" + I + "_LIVE", owner);
        }
        for (const auto& c : t.Columns) {
            if (!c.ForeignKey) continue;
            std::string C = UpperName(c.Name), owner = "foreign key column '" + Shown(c.Name) + "' of table '" + Shown(t.Name) + "'";
            // Joined names can meet here as well: table A_B with column C and table A with column
            // B_C both give VTOR_FK_A_B_C.
            macros.Claim("VTOR_FK_" + T + "_" + C, owner);
            macros.Claim("VTOR_OWNER_FK_" + T + "_" + C, owner);
            macros.Claim("VTOR_FK_" + T + "_" + C + "_LIVE", owner);
        }
    }
    for (const auto& q : model.Queries) {
        std::string Q = UpperName(CName(q.Name)), owner = "query '" + Shown(q.Name) + "'";
        // The empty suffix claims the bare macro of the query, so a query Q_SORT_BUFFER clashes
        // with the sort buffer macro of a query Q.
        for (const char* suffix : {"", "_SORT_BUFFER", "_ITER_SIZE"}) macros.Claim("VTOR_QUERY_" + Q + suffix, owner);
    }
}

} // namespace

// The order of calls matters. The pass over the tables finishes before the cross-table checks, so
// these can follow a reference to any table and find its primary key already checked. Within the
// pass, ValidateRanges precedes ValidateDefaults, which compares defaults with the bounds.
void SchemaValidator::Validate(const SchemaModel& model) {
    for (const auto& t : model.Tables) {
        ValidatePrimaryKey(t);
        ValidateColumnNames(t);
        ValidateRanges(t);
        ValidateReplicas(t);
        ValidateVarBinary(t);
        ValidateArrayLengths(t);
        ValidateRowSize(t);
        ValidateDefaults(t);
    }
    ValidateForeignKeys(model);
    ValidateIndexColumns(model);
    ValidateKeySizes(model);
    ValidateQueryNames(model);
    ValidateCNames(model);
}

} // namespace vantorel
