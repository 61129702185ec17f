/*
 * Generates the C text of one table's data functions: prototypes with their doc comments from
 * EmitHeader, definitions from EmitSource. Both return an empty string for a table without a
 * primary key. EmitSource finds the table's position in the table list, which becomes the index of
 * its root and key counter in the superblock, and then passes one CodeWriter through a fixed
 * series of emitters. Their order matters, since the C text calls static helpers that must stand
 * above their callers. Two levels of code are mixed here: C++ conditions decide what is generated,
 * while the quoted text runs later in the generated program. Names such as _enc_pk, effective and
 * L_next_id are a contract between the emitters that declare them and those that use them.
 */
#include "emit/tables/TableEmitter.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"

namespace vantorel {

namespace {

// A primary key counts as not nullable even when NotNull is unset. Emitters rely on this to decide
// whether the C text may call the vtor_<t>_is_null_<c> test for the column.
bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

// Separates the key types that have automatic keys from the rest: with an unsigned key 0 asks for
// the next free number, with a signed key 0 is an ordinary value.
bool IsUnsignedKey(TovelType type) {
    return type == TovelType::UInt8 || type == TovelType::UInt16 || type == TovelType::UInt32 ||
           type == TovelType::UInt64;
}

std::string Upper(const std::string& name) { return Utf8::ToUpper(name); }

// The cast belongs to the emitted text, so lengths reach the runtime as uint32_t instead of
// size_t.
std::string Sizeof(const std::string& expr) { return "(uint32_t)sizeof(" + expr + ")"; }

// The largest value of an unsigned key type, as a C constant.
std::string UnsignedMaxMacro(TovelType type) {
    // The default branch stands for UInt64. The only caller asks after IsUnsignedKey has said yes,
    // so signed types do not arrive here.
    switch (type) {
    case TovelType::UInt8: return "UINT8_MAX";
    case TovelType::UInt16: return "UINT16_MAX";
    case TovelType::UInt32: return "UINT32_MAX";
    default: return "UINT64_MAX";
    }
}

// ---- Integer RANGE bounds ---------------------------------------------------
// An integer column is compared with integer bounds: a fractional bound is
// rounded inwards (x >= 1.5 holds exactly when x >= 2), and a bound at or
// beyond the type's own limit needs no test. No value passes through double.

struct IntRange {
    // Both limits are inclusive. 128 bits hold the extremes of int64_t and uint64_t in one signed
    // type, with room for the one step beyond that ClampedInteger returns.
    __int128 Min;
    __int128 Max;
};

// Throws for anything but an integer type, so RangeFailure has to deal with Float and Double
// columns before it calls this.
IntRange TypeRange(TovelType type) {
    switch (type) {
    case TovelType::UInt8: return {0, 255};
    case TovelType::Int8: return {-128, 127};
    case TovelType::UInt16: return {0, 65535};
    case TovelType::Int16: return {-32768, 32767};
    case TovelType::UInt32: return {0, 4294967295LL};
    case TovelType::Int32: return {-2147483648LL, 2147483647LL};
    case TovelType::UInt64: return {0, static_cast<__int128>(std::numeric_limits<uint64_t>::max())};
    case TovelType::Int64:
        return {static_cast<__int128>(std::numeric_limits<int64_t>::min()),
                static_cast<__int128>(std::numeric_limits<int64_t>::max())};
    default: throw ArgumentError("not an integer column type", "type");
    }
}

// The integer a double bound stands for, clamped to one step beyond the
// type's range on either side (so "beyond" stays recognisable).
__int128 ClampedInteger(double v, const IntRange& r) {
    // NaN has to be caught first: it makes both comparisons below false, and converting it to an
    // integer is undefined.
    if (std::isnan(v)) return r.Max + 1;
    // Every Min is zero or a negative power of two, so its double is exact. For Int8, a bound of
    // -128 gives -128, while -129 and -1e300 both give -129.
    if (v <= static_cast<double>(r.Min)) return v < static_cast<double>(r.Min) ? r.Min - 1 : r.Min;
    // The sum is the first value past the type, also for 64 bits: the double of UINT64_MAX is
    // already 2^64, and adding 1 leaves it there. A bound of 2^64 is therefore caught here, while
    // the largest double below it still fits the type.
    if (v >= static_cast<double>(r.Max) + 1.0) return r.Max + 1;
    // The callers pass results of ceil and floor, so nothing is cut off, and the tests above keep
    // the value within the type's range.
    return static_cast<__int128>(v);
}

// The standard library has no to_string for __int128, so the decimal digits are produced by hand.
std::string Int128Text(__int128 v) {
    // The loop below writes no digit for zero, which would leave an empty constant in the C text.
    if (v == 0) return "0";
    bool neg = v < 0;
    // Adding 1 before the negation and again after it avoids overflow for the most negative
    // 128-bit number. For -128 this computes 127, then 128.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    while (u > 0) {
        // Digits come out lowest first, hence the insertion at the front: 128 yields 8, then 28,
        // then 128.
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

// The constant has to suit the column's C type: the 64-bit macros give it the full width, and the
// U suffix keeps a comparison with a uint32_t unsigned. Int32 takes the default too and gets plain
// digits.
std::string IntLiteral(__int128 v, TovelType type) {
    const std::string digits = Int128Text(v);
    switch (type) {
    case TovelType::UInt64: return "UINT64_C(" + digits + ")";
    case TovelType::Int64: return "INT64_C(" + digits + ")";
    case TovelType::UInt32: return digits + "U";
    default: return digits; // 8 and 16 bits: compared as int after promotion
    }
}

// The failing condition of one RANGE test on the value expression, or
// nothing when no value of the type can fail it; "1" when every value fails.
std::optional<std::string> RangeFailure(const ColumnDef& c, const std::string& value) {
    // Both optionals are read without a test, so a caller must have made sure that the column has
    // both bounds, as EmitRangeChecks does.
    const double min = *c.Min;
    const double max = *c.Max;
    if (c.Type == TovelType::Float || c.Type == TovelType::Double) {
        // A float column is compared in double against the exact bound, as an
        // SQL engine compares the stored value with the constant.
        const std::string v = c.Type == TovelType::Float ? "(double)" + value : value;
        // The bounds are formatted as Double even for a Float column: an f suffix would round the
        // bound to float before the comparison. A bound that is not finite makes
        // FormatDoubleLiteral throw.
        return v + " < " + TableEmitter::FormatDoubleLiteral(min, TovelType::Double) + " || " + v + " > " +
               TableEmitter::FormatDoubleLiteral(max, TovelType::Double);
    }
    const IntRange r = TypeRange(c.Type);
    // Rounding inwards keeps the set of accepted integers unchanged: a range of 1.5 to 9.5 on a
    // UInt8 becomes lo 2 and hi 9, and the result is "v < 2 || v > 9" for a value expression v.
    const __int128 lo = ClampedInteger(std::ceil(min), r);
    const __int128 hi = ClampedInteger(std::floor(max), r);
    // Three ways to accept no value at all. On a UInt8, a minimum of 300 clamps to 256 and lies
    // above the type, a maximum of -1 lies below it, and 1.2 to 1.8 rounds to lo 2 and hi 1.
    if (lo > r.Max || hi < r.Min || lo > hi) return std::string("1");
    std::string cond;
    // A bound at the type's limit is left out, as its comparison could not be true. On a UInt8, 0
    // to 100 leaves only "v > 100", and 0 to 255 leaves nothing, which the caller sees as nullopt.
    if (lo > r.Min) cond = value + " < " + IntLiteral(lo, c.Type);
    if (hi < r.Max) cond += (cond.empty() ? "" : " || ") + value + " > " + IntLiteral(hi, c.Type);
    if (cond.empty()) return std::nullopt;
    return cond;
}

// The helpers all tables' functions share, written once into vtor_tables.c.
const char* const kSharedTemplate = "table/writer.c";
const char* const kCascadeTemplate = "table/cascade.c";
// Written only when some table has a foreign key, unlike the two templates above, which go into
// every output that has functions for its first table.
const char* const kCascadeFkTemplate = "table/cascade_fk.c";

// An anonymous block: "{" now, "}" when it goes out of scope.
class AnonBlock {
public:
    // The emitted braces give helper variables such as _fk_row a scope of their own, so the same
    // names can be declared again for the next column. C++ destroys locals in reverse order, so an
    // If or For scope created after this object closes before it and the braces nest correctly.
    explicit AnonBlock(CodeWriter& w) : w_(w) { w_.OpenBlock(); }
    // A copy would close the same block a second time and unbalance the braces.
    AnonBlock(const AnonBlock&) = delete;
    AnonBlock& operator=(const AnonBlock&) = delete;
    ~AnonBlock() { w_.CloseBlock(); }

private:
    // Held by reference: the writer must outlive the block.
    CodeWriter& w_;
};

} // namespace

// ---- Header -------------------------------------------------------------------

std::string TableEmitter::EmitHeader(const TableDef& table) {
    // A table without a primary key gets no text here and none from EmitSource, so declarations
    // and definitions stay in step.
    const ColumnDef* pkCol = table.PrimaryKey();
    if (!pkCol) return "";
    const std::string t = CNameHelper::CName(table.Name);
    const std::string rowType = "vtor_" + t + "_row_t";
    const std::string pktype = TovelTypeExtensions::ToCTypeName(pkCol->Type);
    const std::string& name = table.Name;
    const bool unsignedKey = IsUnsignedKey(pkCol->Type);

    bool hasUnique = false, hasDerived = false;
    // A single unique index is enough to change what the documentation says about
    // VTOR_ERR_DUPLICATE.
    for (const auto& index : table.Indexes) hasUnique = hasUnique || index.IsUnique;
    // Any index or any foreign-key column gives the table a tree besides its primary one, and so
    // the extra corruption status in the documentation.
    hasDerived = !table.Indexes.empty();
    for (const auto& c : table.Columns) hasDerived = hasDerived || c.ForeignKey.has_value();
    std::vector<std::string> insertDoc = {
        "@brief Insert a row into '" + name + "'.",
        "@param txn Transaction context.",
        unsignedKey ? "@param row Pointer to the row to insert (primary key must be non-zero, or 0 for "
                      "auto-increment)."
                    : "@param row Pointer to the row to insert. All primary key values (including 0) are "
                      "valid.",
        "@return VTOR_OK on success."};
    if (hasUnique) {
        insertDoc.push_back("        VTOR_ERR_DUPLICATE if the primary key already exists, or if a unique index "
                            "already holds the row's key.");
        insertDoc.push_back("          Unlike SQL, NULL counts as a value here: two rows whose key columns are "
                            "NULL in the same");
        insertDoc.push_back("          places and equal elsewhere have the same key. A refused row leaves no "
                            "trace.");
    } else {
        insertDoc.push_back("        VTOR_ERR_DUPLICATE if the primary key already exists.");
    }
    insertDoc.push_back("        VTOR_ERR_PARAM if a value lies outside its RANGE or is longer than its VARBINARY column,");
    insertDoc.push_back("          or if an FK column references a non-existent parent row");
    insertDoc.push_back("          (only if this table has REFERENCES columns).");
    // Running out of automatic keys is mentioned only for unsigned keys, because EmitInsert
    // generates the counter for those alone.
    insertDoc.push_back(unsignedKey ? "        VTOR_ERR_FULL if the data region has no free blocks for the new "
                                      "record, or no automatic key is left."
                                    : "        VTOR_ERR_FULL if the data region has no free blocks for the new record.");
    if (hasDerived) {
        insertDoc.push_back("        VTOR_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree of the table "
                            "is damaged: the");
        insertDoc.push_back("          tree is queued for rebuild (vtor_repair_step, vtor_repair_full). Part of "
                            "the row may be");
        insertDoc.push_back("          written: end the write transaction with this status, which rolls it "
                            "back.");
    }
    CodeWriter w;
    w.DocComment(insertDoc);
    w.Line("vtor_status_t vtor_" + t + "_insert(vtor_txn_t *txn, const " + rowType + " *row);");
    w.Blank();
    w.DocComment({"@brief Retrieve a row from '" + name + "' by primary key.",
                  "@param txn     Transaction context.",
                  "@param id      Primary key to look up.",
                  "@param out_row Receives the row data on success.",
                  "@return VTOR_OK on success.",
                  "        VTOR_ERR_NOT_FOUND if the key is absent.",
                  "        VTOR_ERR_CORRUPT_NEEDS_REPAIR if the lookup encountered a damaged",
                  "          secondary tree; retry after any successful write or call vtor_repair_full."});
    w.Line("vtor_status_t vtor_" + t + "_get(vtor_txn_t *txn, " + pktype + " id, " + rowType + " *out_row);");
    w.Blank();
    w.DocComment({"@brief Insert a row into '" + name + "' (auto-transaction).",
                  "@param db  Database handle.",
                  "@param row Pointer to the row to insert.",
                  "@return Same as vtor_" + t + "_insert plus VTOR_ERR_BUSY if the writer lock is held",
                  "        by another thread, plus any non-OK status the runtime surfaces during",
                  "        commit (see vtor_transaction_write)."});
    w.Line("vtor_status_t vtor_" + t + "_insert_auto(vtor_db_t *db, const " + rowType + " *row);");
    w.Blank();
    w.DocComment({"@brief Retrieve a row from '" + name + "' by primary key (auto-transaction).",
                  "@param db      Database handle.",
                  "@param id      Primary key to look up.",
                  "@param out_row Receives the row data on success.",
                  "@return Same as vtor_" + t + "_get; auto-transactions on the read path do not surface",
                  "        BUSY (read transactions never block on the writer lock)."});
    w.Line("vtor_status_t vtor_" + t + "_get_auto(vtor_db_t *db, " + pktype + " id, " + rowType + " *out_row);");
    w.Blank();
    w.DocComment({"@brief Replace every column of the row of '" + name + "' whose primary key row names.",
                  "@param txn Transaction context.",
                  "@param row The new row; its primary key names the row and is never changed.",
                  "@return VTOR_OK on success.",
                  "        VTOR_ERR_NOT_FOUND if no row has this key (or the stored row is damaged, which is",
                  "          reported through the corruption callback).",
                  "        VTOR_ERR_PARAM if a value lies outside its RANGE or is longer than its VARBINARY column,",
                  "          or if an FK column references a non-existent parent row.",
                  "        VTOR_ERR_DUPLICATE if a unique index already holds the new values for another row",
                  "          (NULL counts as a value: two NULL keys are equal).",
                  "        VTOR_ERR_FULL if the data region has no free blocks."});
    w.Line("vtor_status_t vtor_" + t + "_update(vtor_txn_t *txn, const " + rowType + " *row);");
    w.Blank();
    w.DocComment({"@brief Delete the row of '" + name + "' with this primary key, and carry out the ON DELETE",
                  "       action of every column that references it.",
                  "@param txn Transaction context.",
                  "@param id  Primary key of the row.",
                  "@return VTOR_OK on success.",
                  "        VTOR_ERR_NOT_FOUND if no row has this key (or the stored row is damaged, or a CASCADE",
                  "          met a row that failed to delete in the same way).",
                  "        VTOR_ERR_PARAM if an ON DELETE RESTRICT column still references the row.",
                  "        VTOR_ERR_CONSTRAINT if ON DELETE CASCADE would delete rows more than",
                  "          VTOR_CASCADE_MAX_DEPTH levels below this one (default 8; define it when compiling",
                  "          vtor_tables.c to change it). Each level costs one frame of the child's delete.",
                  "        VTOR_ERR_DUPLICATE if an ON DELETE SET NULL update collides in a unique index.",
                  "        VTOR_ERR_CORRUPT_NEEDS_REPAIR if a foreign-key tree the actions read is damaged.",
                  "        A failed delete inside the caller's transaction leaves what it already changed until",
                  "        that transaction rolls back."});
    w.Line("vtor_status_t vtor_" + t + "_delete(vtor_txn_t *txn, " + pktype + " id);");
    w.Blank();
    w.DocComment({"@brief Insert a row into '" + name + "', or replace the row stored under its primary key.",
                  "@param txn Transaction context.",
                  "@param row The row; its primary key is stored as given, 0 included.",
                  "@return VTOR_OK on success.",
                  "        VTOR_ERR_PARAM if a value lies outside its RANGE or is longer than its VARBINARY column,",
                  "          or if an FK column references a non-existent parent row.",
                  "        VTOR_ERR_DUPLICATE if a unique index already holds the row's values for another row.",
                  "        Any error reading the stored row other than its absence is returned; a stored row",
                  "        that cannot be decoded is reported through the corruption callback and replaced.",
                  "        VTOR_ERR_FULL if the data region has no free blocks."});
    w.Line("vtor_status_t vtor_" + t + "_upsert(vtor_txn_t *txn, const " + rowType + " *row);");
    w.Blank();
    // Update and upsert share one signature, so one loop serves both. Delete takes a key instead
    // of a row and gets its own declaration below.
    for (const char* op : {"update", "upsert"}) {
        w.DocComment({"@brief vtor_" + t + "_" + op + " in a write transaction of its own (auto-transaction).",
                      "@return Same as vtor_" + t + "_" + op + " plus VTOR_ERR_BUSY if the writer lock is held",
                      "        by another thread, plus any non-OK status the runtime surfaces during",
                      "        commit (see vtor_transaction_write)."});
        w.Line("vtor_status_t vtor_" + t + "_" + op + "_auto(vtor_db_t *db, const " + rowType + " *row);");
        w.Blank();
    }
    w.DocComment({"@brief vtor_" + t + "_delete in a write transaction of its own (auto-transaction).",
                  "@return Same as vtor_" + t + "_delete plus VTOR_ERR_BUSY if the writer lock is held",
                  "        by another thread, plus any non-OK status the runtime surfaces during",
                  "        commit (see vtor_transaction_write)."});
    w.Line("vtor_status_t vtor_" + t + "_delete_auto(vtor_db_t *db, " + pktype + " id);");
    w.Blank();
    w.Line("#ifdef VTOR_INTERNAL");
    w.Line("vtor_status_t vtor_" + t + "_repair_delete_by_key_(vtor_db_t *db, const uint8_t *key, uint8_t klen);");
    // The struct has to be declared ahead of the prototype: a struct tag first seen inside a
    // parameter list is local to that prototype, and its type would not match the one used in the
    // definition.
    w.Line("struct vtor_del_frame_;");
    w.Line("vtor_status_t vtor_" + t + "_delete_in_(vtor_txn_t *txn, " + pktype +
           " id, const struct vtor_del_frame_ *up);");
    w.Line("vtor_status_t vtor_" + t + "_get_for_write_(vtor_txn_t *txn, " + pktype + " id, " + rowType +
           " *out, vtor_betree_cursor_t *at);");
    w.Line("vtor_status_t vtor_" + t + "_get_near_(vtor_txn_t *txn, " + pktype + " id, " + rowType +
           " *out_row, vtor_leaf_hint_t *hint);");
    w.Line("vtor_status_t vtor_" + t + "_update_read_(vtor_txn_t *txn, const " + rowType + " *row, const " + rowType +
           " *stored, const vtor_betree_cursor_t *at);");
    w.Line("vtor_status_t vtor_" + t + "_delete_read_(vtor_txn_t *txn, const " + rowType +
           " *stored, const vtor_betree_cursor_t *at);");
    w.Line("#endif /* VTOR_INTERNAL */");
    w.Blank();
    w.Line("#ifdef VTOR_DETAIL");
    {
        // The C++ scope around these two lines ends the typedef when s is destroyed, so its
        // closing brace comes out before the #endif.
        auto s = w.TypedefStruct("vtor_" + t + "_iter_t");
        w.Line("vtor_raw_iter_t _raw;");
    }
    w.Line("#endif /* VTOR_DETAIL */");
    w.Blank();
    w.Line("vtor_status_t vtor_" + t + "_scan_open(vtor_txn_t *txn, vtor_" + t + "_iter_t *iter);");
    w.Line("vtor_status_t vtor_" + t + "_scan_desc_open(vtor_txn_t *txn, vtor_" + t + "_iter_t *iter);");
    w.Line("vtor_status_t vtor_" + t + "_scan_next(vtor_txn_t *txn, vtor_" + t + "_iter_t *iter, " + rowType +
           " *out_row);");
    w.Blank();
    EmitDerivedRebuildDeclarations(w, table);
    return w.ToString();
}

// ---- Source -------------------------------------------------------------------

std::string TableEmitter::EmitSource(const TableDef& table, const std::vector<TableDef>& tables) {
    const ColumnDef* pkCol = table.PrimaryKey();
    if (!pkCol) return "";
    // The list size means "not found yet". Both loops stop at the first match, and the second does
    // nothing if the first succeeded.
    size_t slot = tables.size();
    for (size_t i = 0; i < tables.size() && slot == tables.size(); ++i)
        if (&tables[i] == &table) slot = i;
    // Falls back to the name, ignoring letter case, for a caller that passes a copy of the table
    // instead of the list's own element.
    for (size_t i = 0; i < tables.size() && slot == tables.size(); ++i)
        if (Utf8::EqualsIgnoreCase(tables[i].Name, table.Name)) slot = i;
    // The slot goes into the generated code as a fixed array index, so a table that cannot be
    // placed has to stop the generation here.
    if (slot == tables.size()) throw ArgumentError("table '" + table.Name + "' is not in the table list", "tables");

    const std::string t = CNameHelper::CName(table.Name);
    const std::string rowType = "vtor_" + t + "_row_t";
    const std::string pktype = TovelTypeExtensions::ToCTypeName(pkCol->Type);
    const std::string pk = CNameHelper::CName(pkCol->Name);
    // The macro prefix is built from the upper-cased table name: a table named orders gives
    // VTOR_TABLE_ORDERS_REPLICAS.
    const std::string replicasMacro = "VTOR_TABLE_" + Upper(table.Name) + "_REPLICAS";

    CodeWriter w;
    w.Line("#include <string.h>");
    w.Blank();
    // Helpers every table's functions share are written once, ahead of the
    // first table's functions.
    if (slot == 0) {
        // Keyed to position 0, so the first table in the list must have a primary key, or the
        // early return above skips the shared helpers, and its text must precede that of the other
        // tables.
        RuntimeTemplate::Write(w, kSharedTemplate);
        RuntimeTemplate::Write(w, kCascadeTemplate);
        bool references = false;
        // Looks at every table, not only the first, because the helpers are written once for all
        // of them.
        for (const auto& other : tables)
            for (const auto& c : other.Columns) references = references || c.ForeignKey.has_value();
        if (references) RuntimeTemplate::Write(w, kCascadeFkTemplate);
    }
    // The emitted insert calls the pack function and the emitted get calls the unpack function, so
    // both must stand above them. Tables without a VARBINARY column store the row structure
    // directly and need neither.
    if (table.HasVarBinary()) {
        EmitPackFunction(w, table, t, rowType);
        EmitUnpackFunction(w, table, t, rowType);
    }
    EmitStoredRowRead(w, table, t, rowType, pktype, pk, slot, replicasMacro);
    EmitInsert(w, table, t, rowType, pktype, pk, slot, replicasMacro, tables);
    EmitGet(w, table, t, rowType, pktype, pk, slot);
    EmitUpdate(w, table, t, rowType, pktype, pk, slot, replicasMacro, tables);
    EmitDelete(w, table, t, rowType, pktype, pk, slot, replicasMacro, tables);
    EmitUpsert(w, table, t, rowType, pktype, pk, slot, replicasMacro, tables);
    EmitWriteAutoWrapper(w, t, rowType, "insert");
    EmitGetAutoWrapper(w, t, rowType, pktype);
    EmitWriteAutoWrapper(w, t, rowType, "update");
    // The other wrappers carry a row, or a key and an output row, and share EmitOneCallWrapper.
    // Delete has an emitter of its own, which also needs the table, its slot and its replica
    // macro.
    EmitDeleteAutoWrapper(w, table, t, pktype, slot, replicasMacro);
    EmitWriteAutoWrapper(w, t, rowType, "upsert");
    EmitScan(w, table, t, rowType, pktype, pk, slot);
    EmitDerivedRebuilds(w, table, t, rowType, pk);
    return w.ToString();
}

// ---- Key codec macros ---------------------------------------------------------

std::string TableEmitter::PkKeyEncMacro(TovelType type) {
    // A type that cannot be a key is refused while generating, instead of producing C that names a
    // macro for it.
    switch (type) {
    case TovelType::UInt8: return "VTOR_KEY_ENC_U8";
    case TovelType::Int8: return "VTOR_KEY_ENC_I8";
    case TovelType::UInt16: return "VTOR_KEY_ENC_U16";
    case TovelType::Int16: return "VTOR_KEY_ENC_I16";
    case TovelType::UInt32: return "VTOR_KEY_ENC_U32";
    case TovelType::Int32: return "VTOR_KEY_ENC_I32";
    case TovelType::UInt64: return "VTOR_KEY_ENC_U64";
    case TovelType::Int64: return "VTOR_KEY_ENC_I64";
    default: throw ArgumentError("a primary key is an integer column", "type");
    }
}

// Counterpart of PkKeyEncMacro. The two switches must cover the same types, since a key written
// through one macro is read back through the other.
std::string TableEmitter::PkKeyDecMacro(TovelType type) {
    switch (type) {
    case TovelType::UInt8: return "VTOR_KEY_DEC_U8";
    case TovelType::Int8: return "VTOR_KEY_DEC_I8";
    case TovelType::UInt16: return "VTOR_KEY_DEC_U16";
    case TovelType::Int16: return "VTOR_KEY_DEC_I16";
    case TovelType::UInt32: return "VTOR_KEY_DEC_U32";
    case TovelType::Int32: return "VTOR_KEY_DEC_I32";
    case TovelType::UInt64: return "VTOR_KEY_DEC_U64";
    case TovelType::Int64: return "VTOR_KEY_DEC_I64";
    default: throw ArgumentError("a primary key is an integer column", "type");
    }
}

// ---- RANGE bounds ------------------------------------------------------------

std::string TableEmitter::FormatDoubleLiteral(double value, TovelType type) {
    // Infinity and NaN would be printed as "inf" and "nan", which are not C constants.
    if (!std::isfinite(value))
        throw ArgumentError("a RANGE bound must be a finite number", "value");
    char buf[64];
    // Without a format or precision, to_chars gives the shortest text that reads back as the same
    // double, independent of the locale. That takes far less than 64 characters, so the error code
    // is not examined.
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    std::string text(buf, res.ptr);
    for (char& ch : text)
        if (ch == 'e') ch = 'E';
    // Without a dot or an exponent the text would be an int constant, and "100f" is not valid C.
    // So 100 becomes "100.0", and "100.0f" for Float, while 1e+30 becomes "1E+30" and needs no
    // ".0".
    if (text.find_first_of(".Ee") == std::string::npos) text += ".0";
    if (type == TovelType::Float) text += "f";
    return text;
}

void TableEmitter::EmitRangeChecks(CodeWriter& w, const TableDef& table) {
    // A value longer than its column would be stored cut short: refused, as
    // any value its column cannot hold. A NULL value's length is not read.
    for (const auto& c : table.Columns) {
        if (c.Type != TovelType::VarBinary) continue;
        const std::string name = CNameHelper::CName(c.Name);
        // The limit is the declared length itself: a column of 16 bytes gives "row->name_len >
        // 16U", so exactly 16 bytes still pass.
        std::string cond = "row->" + name + "_len > " + std::to_string(c.ArrayLength) + "U";
        if (IsNullable(c))
            cond = "!vtor_" + CNameHelper::CName(table.Name) + "_is_null_" + name + "(row) && " + cond;
        // The scope object writes the closing brace when it is destroyed at the end of the loop
        // pass. It needs a name: an unnamed temporary would close the block before the return line
        // is written.
        auto i = w.If(cond);
        w.Line("return VTOR_ERR_PARAM;");
    }
    for (const auto& c : table.Columns) {
        if (!c.Min || !c.Max) continue;
        const std::string name = CNameHelper::CName(c.Name);
        if (c.ArrayLength > 0) {
            // Every element of an array column lies within the bounds.
            auto cond = RangeFailure(c, "row->" + name + "[_i]");
            // Decided before any block is opened, so bounds that cover the whole type leave no
            // empty loop in the C text.
            if (!cond) continue;
            // Each array column declares its own _i. The block keeps these declarations apart and
            // lets them follow earlier statements in C dialects that want declarations first.
            AnonBlock b(w);
            w.Line("uint32_t _i;");
            auto f = w.For("_i = 0U; _i < " + std::to_string(c.ArrayLength) + "U; _i++");
            auto i = w.If(*cond);
            w.Line("return VTOR_ERR_PARAM;");
            continue;
        }
        auto cond = RangeFailure(c, "row->" + name);
        if (!cond) continue;
        auto i = w.If(*cond);
        w.Line("return VTOR_ERR_PARAM;");
    }
}

void TableEmitter::EmitFkLookups(CodeWriter& w, const TableDef& table, const std::string& t, bool keyIsFinal) {
    // Emits one lookup of the parent row for each foreign-key column, ahead of any write.
    // keyIsFinal tells whether row already holds the key that will be stored. If it is false, key
    // 0 of an unsigned type may still be replaced, and self references of such a row are left to
    // EmitSelfFkLookupsAfterAutoKey.
    const ColumnDef* pkCol = table.PrimaryKey();
    for (const auto& c : table.Columns) {
        if (!c.ForeignKey) continue;
        const std::string name = CNameHelper::CName(c.Name);
        const std::string parent = CNameHelper::CName(c.ForeignKey->RefTable);
        AnonBlock b(w);
        w.Line("vtor_" + parent + "_row_t _fk_row;");
        w.Line("vtor_status_t _fk_st;");
        std::string cond;
        // A NULL reference names no parent, so the lookup is skipped for it.
        if (IsNullable(c)) cond = "!vtor_" + t + "_is_null_" + name + "(row)";
        if (pkCol && Utf8::EqualsIgnoreCase(c.ForeignKey->RefTable, table.Name)) {
            // A row may reference itself, as in SQL: its own key names a row
            // that exists once it is written.
            // (Key 0 of an insert asks for an automatic key, which is not
            // known yet: that test comes once the key is chosen.)
            const std::string pkName = CNameHelper::CName(pkCol->Name);
            // For a nullable column boss in a table emp with unsigned key id, before the key is
            // final, the finished condition reads "!vtor_emp_is_null_boss(row) && !(row->boss ==
            // row->id || row->id == 0U)". The parentheses added below keep both comparisons under
            // the negation.
            std::string self = "row->" + name + " == row->" + pkName;
            if (!keyIsFinal && IsUnsignedKey(pkCol->Type)) self += " || row->" + pkName + " == 0U";
            cond += (cond.empty() ? "" : " && ") + std::string("!(") + self + ")";
        }
        // The scope is optional because a NOT NULL reference to another table is looked up
        // unconditionally. It is declared after b, so its brace closes first.
        std::optional<CodeWriter::BlockScope> guard;
        if (!cond.empty()) guard.emplace(w.If(cond));
        w.Line("_fk_st = vtor_" + parent + "_get(txn, row->" + name + ", &_fk_row);");
        {
            // A missing parent is an error in the row that was passed in and becomes
            // VTOR_ERR_PARAM. Any other failure of the lookup is handed on unchanged, so a damaged
            // tree is not mistaken for a bad reference.
            auto i = w.If("_fk_st == VTOR_ERR_NOT_FOUND");
            w.Line("return VTOR_ERR_PARAM;");
        }
        {
            auto i = w.If("_fk_st != VTOR_OK");
            w.Line("return _fk_st;");
        }
    }
}

void TableEmitter::EmitSelfFkLookupsAfterAutoKey(CodeWriter& w, const TableDef& table, const std::string& t,
                                                  const std::string& beforeReturn) {
    // Completes EmitFkLookups for rows whose key was chosen automatically. The table must have a
    // primary key, since the pointer is used without a test, and the emitted code expects
    // effective to hold the chosen key already.
    const std::string pk = CNameHelper::CName(table.PrimaryKey()->Name);
    for (const auto& c : table.Columns) {
        if (!c.ForeignKey || !Utf8::EqualsIgnoreCase(c.ForeignKey->RefTable, table.Name)) continue;
        const std::string name = CNameHelper::CName(c.Name);
        // The caller's row still shows 0 and so tells that the key was automatic, while effective
        // carries the real one. If key 7 was chosen, a reference to 7 is the row itself and
        // passes, and a reference to 5 is looked up.
        std::string cond = "row->" + pk + " == 0U && effective." + name + " != effective." + pk;
        if (IsNullable(c)) cond += " && !vtor_" + t + "_is_null_" + name + "(row)";
        AnonBlock b(w);
        w.Line("vtor_" + t + "_row_t _fk_row;");
        w.Line("vtor_status_t _fk_st;");
        auto g = w.If(cond);
        w.Line("_fk_st = vtor_" + t + "_get(txn, effective." + name + ", &_fk_row);");
        {
            // One branch handles every failure, so the beforeReturn statement, which puts the key
            // counter back, runs for a missing parent and for a read error alike.
            auto i = w.If("_fk_st != VTOR_OK");
            if (!beforeReturn.empty()) w.Line(beforeReturn);
            w.Line("return _fk_st == VTOR_ERR_NOT_FOUND ? VTOR_ERR_PARAM : _fk_st;");
        }
    }
}

// ---- Insert --------------------------------------------------------------------

void TableEmitter::EmitInsert(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                              const std::string& pktype, const std::string& pk, size_t slot,
                              const std::string& replicasMacro, const std::vector<TableDef>&) {
    // The emitted insert has one of two shapes. Without later checks, the write itself detects a
    // duplicate key. When a unique index or a self reference must be checked against an automatic
    // key, a free key is first found by probing, then the checks run, and the write comes last.
    const ColumnDef& pkCol = *table.PrimaryKey();
    const std::string T = Upper(table.Name);
    const std::string owner = "VTOR_OWNER_TABLE_" + T;
    const std::string s = std::to_string(slot);
    const std::string root = "&db->superblock.table_roots[" + s + "]";
    const std::string counter = "db->superblock.table_next_id[" + s + "]";
    const std::string enc = PkKeyEncMacro(pkCol.Type);
    const bool packed = table.HasVarBinary();

    // The body is a separate static function because it has two callers: the public insert, when
    // it is already inside a write transaction, and the trampoline that runs it in a new one.
    w.OpenBlock("static vtor_status_t vtor_" + t + "_insert_impl_(vtor_txn_t *txn, const " + rowType + " *row)");
    w.Line("vtor_db_t *db = txn->db;");
    w.Line(rowType + " effective;");
    bool restoreCounter = false;
    for (const auto& index : table.Indexes) restoreCounter = restoreCounter || index.IsUnique;
    for (const auto& c : table.Columns)
        restoreCounter = restoreCounter || (c.ForeignKey && Utf8::EqualsIgnoreCase(c.ForeignKey->RefTable, table.Name));
    // The counter needs restoring only if a check can refuse the row after an automatic key was
    // taken, that is with a unique index or a self reference. Signed keys have no counter to
    // restore.
    restoreCounter = restoreCounter && IsUnsignedKey(pkCol.Type);
    // The primary tree refuses a present key itself (one descent for the
    // duplicate test and the write). Only an automatic key that checks run
    // on before the write is probed first: the probe finds the free key.
    const bool probeAutoKey = restoreCounter;
    // These variables are declared only where the probe uses them, so other tables' functions have
    // no unused locals.
    if (probeAutoKey) {
        w.Line(rowType + " _dup_row;");
        w.Line("uint32_t _dup_len = 0U;");
    }
    w.Line(pktype + " _enc_pk;");
    if (probeAutoKey) w.Line("vtor_status_t _pk_chk;");
    w.Line("vtor_status_t st;");
    if (packed) {
        w.Line("uint8_t _pack_buf[sizeof(" + rowType + ")];");
        w.Line("uint32_t _pack_len;");
    }
    if (restoreCounter) w.Line("uint64_t L_next_id;");
    // Where each unique probe found its key: the entry is written there.
    EmitUniqueIndexCursors(w, table, "L_uq_at_");
    // Range checks come first because they need only the row itself. Up to the end of the
    // foreign-key lookups nothing has been changed, so these returns need no undoing.
    EmitRangeChecks(w, table);
    EmitFkLookups(w, table, t);
    // The snapshot is taken before the loop below can advance the counter. A refusal writes it
    // back, so the number is handed out again.
    if (restoreCounter) w.Line("L_next_id = " + counter + ";");
    // The stored copy is built member by member on zeroed memory: bytes that
    // no column owns (padding) are stored as zero, so equal rows are equal
    // bytes whatever the caller's structure held there.
    w.Line("memset(&effective, 0, sizeof(effective));");
    {
        size_t nullable = 0;
        for (const auto& c : table.Columns)
            if (IsNullable(c)) ++nullable;
        if (nullable > 0) w.Line("memcpy(effective._null_bits, row->_null_bits, sizeof(effective._null_bits));");
    }
    for (const auto& c : table.Columns) {
        const std::string name = CNameHelper::CName(c.Name);
        if (c.Type == TovelType::VarBinary)
            w.Line("memcpy(&effective." + name + "_len, &row->" + name + "_len, sizeof(effective." + name +
                   "_len));");
        // Taking the address and the size of the member lets one line serve scalars and arrays:
        // for an array, both cover all of its elements.
        w.Line("memcpy(&effective." + name + ", &row->" + name + ", sizeof(effective." + name + "));");
    }
    // Only the returned status of this lookup matters: VTOR_ERR_NOT_FOUND means that the key is
    // free. _dup_row merely gives the lookup somewhere to put a row it finds.
    const std::string probe = "vtor_betree_lookup(txn, " + root + ", " + replicasMacro + ", &_enc_pk, " +
                              Sizeof("_enc_pk") + ", &_dup_row, " + Sizeof("_dup_row") + ", &_dup_len, " + owner +
                              ")";
    // The write: refused with VTOR_ERR_DUPLICATE, writing nothing, when the
    // key is present.
    auto write = [&]() {
        // Packing is part of the write and not done once beforehand, because effective gets a new
        // key on each pass of the automatic-key loop and the packed bytes must contain it.
        if (packed) {
            w.Line("_pack_len = vtor_" + t + "_pack_row_(&effective, _pack_buf);");
            w.Line("st = vtor_betree_insert_if_absent_(txn, " + root + ", &_enc_pk, " + Sizeof("_enc_pk") +
                   ", _pack_buf, _pack_len, " + root + ", " + replicasMacro + ", " + owner + ");");
        } else {
            w.Line("st = vtor_betree_insert_if_absent_(txn, " + root + ", &_enc_pk, " + Sizeof("_enc_pk") +
                   ", &effective, " + Sizeof("effective") + ", " + root + ", " + replicasMacro + ", " + owner + ");");
        }
    };
    if (IsUnsignedKey(pkCol.Type)) {
        // Key 0 asks for the next automatic key. The counter only moves
        // forward and skips keys that explicit inserts already took; past the
        // key type's largest value no key is left.
        {
            // Suppose the counter is 4 and an explicit insert already took key 5. The first pass
            // moves the counter to 5 and finds it taken, the second moves it to 6, which is free,
            // and the loop ends.
            auto i = w.If("effective." + pk + " == 0U");
            auto f = w.For(";;");
            {
                // Tested before the increment, so the cast to the key type below cannot wrap round
                // to 0. With a UInt8 key, a counter of 255 means that 255 was already handed out
                // or tried.
                auto full = w.If(counter + " >= (uint64_t)" + UnsignedMaxMacro(pkCol.Type));
                w.Line("return VTOR_ERR_FULL;");
            }
            w.Line(counter + "++;");
            w.Line("effective." + pk + " = (" + pktype + ")" + counter + ";");
            w.Line("_enc_pk = " + enc + "(effective." + pk + ");");
            if (probeAutoKey) {
                w.Line("_pk_chk = " + probe + ";");
                {
                    auto i2 = w.If("_pk_chk == VTOR_ERR_NOT_FOUND");
                    w.Line("break;");
                }
                {
                    auto i2 = w.If("_pk_chk != VTOR_OK");
                    w.Line("return _pk_chk;");
                }
            } else {
                write();
                {
                    // Only a taken key repeats the loop. Success and every other error leave it,
                    // and the test of st after the if and else tells them apart.
                    auto i2 = w.If("st != VTOR_ERR_DUPLICATE");
                    w.Line("break;");
                }
            }
        }
        // An explicit key is used as given and does not move the counter. The automatic loop steps
        // over it when it gets there.
        auto e = w.Else();
        w.Line("_enc_pk = " + enc + "(effective." + pk + ");");
        // With a probe, the write waits until the remaining checks have passed, for explicit keys
        // as well.
        if (!probeAutoKey) write();
    } else {
        // A signed key takes 0 like any other value, so no automatic branch is generated.
        w.Line("_enc_pk = " + enc + "(effective." + pk + ");");
    }
    // Emits nothing unless a column refers to its own table. Signed keys need no second look,
    // because EmitFkLookups already tested their self references against the key that will be
    // stored.
    if (probeAutoKey) EmitSelfFkLookupsAfterAutoKey(w, table, t, counter + " = L_next_id;");
    // Unique-index probes of `effective`, before anything is written; a
    // refused row gives its automatic key back, so it leaves no trace.
    EmitUniqueIndexChecks(w, table, "effective", pk, false, "",
                          restoreCounter ? counter + " = L_next_id;" : std::string(), "L_uq_at_");
    // This is the write for the cases that did not write above, so each path through the function
    // has one write site. Where the write was done earlier, the table has no unique index, and the
    // checks just above it had nothing to test.
    if (probeAutoKey || !IsUnsignedKey(pkCol.Type)) write();
    {
        // Also covers the writes made inside the key branches. Index and foreign-key entries
        // follow only after the primary row is stored, so a refused key leaves none behind.
        auto i = w.If("st != VTOR_OK");
        w.Line("return st;");
    }
    // The row's entries in its secondary indexes and foreign-key trees.
    EmitIndexInserts(w, table, t, "effective", pk, "", "", "L_uq_at_");
    EmitFkReverseInserts(w, table, t, "effective", pk);
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();

    // Has to stand between the two functions: the trampoline calls the static body above, and the
    // public insert below passes the trampoline's address.
    EmitAutoTxnTrampoline(w, t, "insert", rowType);

    w.OpenBlock("vtor_status_t vtor_" + t + "_insert(vtor_txn_t *txn, const " + rowType + " *row)");
    {
        // The static body uses txn->db without a test, so the pointers are checked here before
        // either path is taken.
        auto i = w.If("txn == NULL || txn->db == NULL || row == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    {
        // A transaction that is already the writer runs the body directly, so the row becomes part
        // of the caller's transaction. Any other one falls through to a write transaction opened
        // for this row alone.
        auto i = w.If("vtor_table_txn_is_writer_(txn)");
        w.Line("return vtor_" + t + "_insert_impl_(txn, row);");
    }
    EmitAutoTxnCall(w, t, "insert", rowType, "row");
    w.CloseBlock();
    w.Blank();
}

// ---- Get -----------------------------------------------------------------------

void TableEmitter::EmitGet(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                           const std::string& pktype, const std::string& pk, size_t slot) {
    const ColumnDef& pkCol = *table.PrimaryKey();
    const std::string T = Upper(table.Name);
    const std::string s = std::to_string(slot);
    // Reads go through the transaction's own superblock pointer, while insert works on the one in
    // the database handle.
    const std::string root = "&txn->sb->table_roots[" + s + "]";
    const std::string lookupTail = ", VTOR_TABLE_" + T + "_REPLICAS, &_enc_pk, " + Sizeof("_enc_pk") + ", ";
    const std::string owner = "VTOR_OWNER_TABLE_" + T;
    const std::string report = "vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, (vtor_table_id_t)VTOR_TABLE_" +
                               T + "_ID, txn->sb->table_roots[" + s + "].replicas[0], 0U);";

    // The body takes a leaf hint: a scan that reads the rows its index
    // entries name passes its own, and the public get none.
    w.OpenBlock("vtor_status_t vtor_" + t + "_get_near_(vtor_txn_t *txn, " + pktype + " id, " + rowType +
                " *out_row, vtor_leaf_hint_t *hint)");
    w.Line("vtor_db_t *db;");
    w.Line(pktype + " _enc_pk;");
    w.Line("uint32_t out_len = 0U;");
    w.Line("vtor_status_t st;");
    // A packed row cannot be read straight into the caller's structure. It goes into this buffer
    // first and is then unpacked into out_row.
    if (table.HasVarBinary()) w.Line("uint8_t _raw[sizeof(" + rowType + ")];");
    {
        auto i = w.If("txn == NULL || txn->db == NULL || txn->sb == NULL || out_row == NULL");
        w.Line("return VTOR_ERR_PARAM;");
    }
    w.Line("db = txn->db;");
    w.Line("_enc_pk = " + PkKeyEncMacro(pkCol.Type) + "(id);");
    if (!table.HasVarBinary()) {
        w.Line("st = vtor_betree_lookup_near_(txn, " + root + lookupTail + "out_row, " + Sizeof("*out_row") +
               ", &out_len, " + owner + ", hint);");
        {
            // A get that finds no row leaves a zero row, not what the
            // lookup may have left in the buffer.
            auto i = w.If("st != VTOR_OK");
            w.Line("memset(out_row, 0, sizeof(*out_row));");
            w.Line("return st;");
        }
        // A stored row is exactly one row structure; one that does not reach
        // past its key member, is longer than the structure or names another
        // key is damage, never a row.
        {
            // The order of the tests matters: the key member may be compared only once the length
            // shows that the stored bytes reach past it. With a 4-byte key at offset 8, fewer than
            // 12 bytes is damage, whatever the key member holds.
            auto i = w.If("out_len < offsetof(" + rowType + ", " + pk + ") + sizeof(" + pktype + ") || out_len > " +
                          Sizeof("*out_row") + " || out_row->" + pk + " != id");
            // Damage is reported through the corruption callback, and the caller is told that the
            // row does not exist.
            w.Line(report);
            w.Line("return VTOR_ERR_NOT_FOUND;");
        }
        // A shorter stored row leaves the members it does not reach zero.
        auto i = w.If("out_len < " + Sizeof("*out_row"));
        // If the structure has 48 bytes and 40 were stored, the last 8 are cleared, so the caller
        // does not see what its buffer held before.
        w.Line("memset((uint8_t *)out_row + out_len, 0, sizeof(*out_row) - out_len);");
    } else {
        w.Line("st = vtor_betree_lookup_near_(txn, " + root + lookupTail + "_raw, " + Sizeof("_raw") + ", &out_len, " +
               owner + ", hint);");
        // The parts run from left to right: the length must reach the packed minimum before the
        // bytes are unpacked, and the key in out_row means something only after unpacking
        // succeeded. A failed lookup skips all of this and its status is returned below.
        auto i = w.If("st == VTOR_OK && (out_len < VTOR_TABLE_" + T + "_MIN_PACKED_SIZE || !vtor_" + t +
                      "_unpack_row_(_raw, out_len, out_row) || out_row->" + pk + " != id)");
        w.Line(report);
        w.Line("return VTOR_ERR_NOT_FOUND;");
    }
    w.Line("return st;");
    w.CloseBlock();
    w.Blank();
    w.OpenBlock("vtor_status_t vtor_" + t + "_get(vtor_txn_t *txn, " + pktype + " id, " + rowType + " *out_row)");
    w.Line("return vtor_" + t + "_get_near_(txn, id, out_row, NULL);");
    w.CloseBlock();
    w.Blank();
}

// ---- Auto-transaction wrappers ---------------------------------------------------

void TableEmitter::EmitOneCallWrapper(CodeWriter& w, const std::string& t, const std::string& op,
                                      const std::vector<OneCallArg>& args, bool write) {
    // Transaction callbacks receive a single void pointer, so the arguments travel in a generated
    // context struct: the wrapper fills it, and the callback takes it apart and calls the plain
    // function.
    const std::string ctxType = "vtor_" + t + "_" + op + "_auto_ctx_t";
    std::string fields, decls, callArgs, nullCheck = "db == NULL";
    // The order of args must be the parameter order of the plain function after txn. The loop
    // builds the public parameters and the callback's arguments together, so those two cannot
    // drift apart.
    for (const OneCallArg& a : args) {
        fields += a.Decl + "; ";
        decls += ", " + a.Decl;
        callArgs += ", ctx->" + a.Name;
        // Set only for pointers. A scalar such as the key id must leave it false, as comparing it
        // with NULL makes no sense and would refuse key 0.
        if (a.MustNotBeNull) nullCheck += " || " + a.Name + " == NULL";
    }
    w.Line("typedef struct { " + fields + "} " + ctxType + ";");
    w.Blank();
    w.OpenBlock("static vtor_status_t vtor_" + t + "_" + op + "_auto_cb_(vtor_txn_t *txn, void *user_ctx)");
    w.Line("const " + ctxType + " *ctx = (const " + ctxType + " *)user_ctx;");
    w.Line("return vtor_" + t + "_" + op + "(txn" + callArgs + ");");
    w.CloseBlock();
    w.Blank();
    w.OpenBlock("vtor_status_t vtor_" + t + "_" + op + "_auto(vtor_db_t *db" + decls + ")");
    w.Line(ctxType + " ctx;");
    {
        auto i = w.If(nullCheck);
        w.Line("return VTOR_ERR_PARAM;");
    }
    for (const OneCallArg& a : args) w.Line("ctx." + a.Name + " = " + a.Name + ";");
    // The flag selects the kind of transaction and has to match what the plain function does: get
    // runs in a read transaction, the row-taking operations in a write transaction.
    w.Line(std::string("return ") + (write ? "vtor_transaction_write" : "vtor_transaction_read") + "(db, vtor_" + t +
           "_" + op + "_auto_cb_, &ctx);");
    w.CloseBlock();
    w.Blank();
}

void TableEmitter::EmitWriteAutoWrapper(CodeWriter& w, const std::string& t, const std::string& rowType,
                                        const std::string& op) {
    EmitOneCallWrapper(w, t, op, {{"const " + rowType + " *row", "row", true}}, true);
}

void TableEmitter::EmitGetAutoWrapper(CodeWriter& w, const std::string& t, const std::string& rowType,
                                      const std::string& pktype) {
    // For a uint32_t key the context struct becomes "uint32_t id; vtor_<t>_row_t *out_row;", and
    // only db and out_row are tested for NULL.
    EmitOneCallWrapper(w, t, "get", {{pktype + " id", "id", false}, {rowType + " *out_row", "out_row", true}}, false);
}

// ---- Write-transaction fallback ------------------------------------------------

void TableEmitter::EmitAutoTxnTrampoline(CodeWriter& w, const std::string& t, const std::string& op,
                                         const std::string& rowType) {
    // EmitAutoTxnCall builds the same type and function names from t and op, so a change to either
    // pattern has to be made in both places.
    const std::string ctxType = "vtor_" + t + "_" + op + "_atx_t_";
    w.Line("typedef struct { const " + rowType + " *row; vtor_status_t result; } " + ctxType + ";");
    w.Blank();
    w.OpenBlock("static vtor_status_t vtor_" + t + "_" + op + "_atx_(vtor_txn_t *txn, void *ctx)");
    w.Line(ctxType + " *ac = (" + ctxType + " *)ctx;");
    // The status takes two routes: it is returned to the transaction runner, and it is kept in the
    // context, where EmitAutoTxnCall reads it after the transaction.
    w.Line("ac->result = vtor_" + t + "_" + op + "_impl_(txn, ac->row);");
    w.Line("return ac->result;");
    w.CloseBlock();
    w.Blank();
}

void TableEmitter::EmitAutoTxnCall(CodeWriter& w, const std::string& t, const std::string& op,
                                   const std::string& rowType, const std::string& argExpr, bool) {
    (void)rowType;
    const std::string ctxType = "vtor_" + t + "_" + op + "_atx_t_";
    // The public function has statements before this point, so the block gives the two
    // declarations a place at the start of a scope.
    AnonBlock b(w);
    w.Line(ctxType + " _atx;");
    w.Line("vtor_status_t txr;");
    w.Line("_atx.row = " + argExpr + ";");
    // Given a value beforehand, so the field is defined even if the transaction ends without
    // calling the trampoline.
    w.Line("_atx.result = VTOR_OK;");
    w.Line("txr = vtor_transaction_write(txn->db, vtor_" + t + "_" + op + "_atx_, &_atx);");
    {
        // The operation's own status counts only when the transaction as a whole succeeded.
        // Otherwise the runner's status is returned, for example when the commit failed after the
        // body had reported VTOR_OK.
        auto i = w.If("txr == VTOR_OK");
        w.Line("return _atx.result;");
    }
    w.Line("return txr;");
}

} // namespace vantorel
