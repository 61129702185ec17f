/*
 * Generates the C code of one secondary index: a point lookup, two scan openers and a scan step,
 * plus their declarations. Key columns are resolved from the schema and laid end to end in a
 * fixed-width byte key. A unique index stores the primary key as the entry's value, while a
 * non-unique one appends it to the key and leaves the value empty; most branches here follow from
 * that. EmitHeader and EmitSource build their signatures with the same helpers, so declarations
 * and definitions agree.
 */
#include "emit/tables/IndexEmitter.hpp"

#include <set>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"

namespace vantorel {

namespace {

using TovelTypeExtensions::ToCTypeName;

std::string Dec(int64_t v) { return std::to_string(v); }
// The suffix makes the literal unsigned in the generated C, to match the uint32_t lengths it is
// compared with.
std::string DecU(int64_t v) { return std::to_string(v) + "U"; }

// dest + offset, written without "+ 0".
std::string At(const std::string& array, int offset) {
    return offset == 0 ? array : array + " + " + Dec(offset);
}

// The result of PrimaryKey() is dereferenced unchecked here and in PkSize, so the table must have
// a primary key.
std::string PkType(const TableDef& table) { return ToCTypeName(table.PrimaryKey()->Type); }

int PkSize(const TableDef& table) { return TovelTypeExtensions::ByteSize(table.PrimaryKey()->Type); }

// The names a key column gives the parameters of the lookup (<c>,
// <c>_is_null) and of the scan step (out_<c>, out_<c>_is_null). Where two
// parameters of one function would share a name (a column named "pk" beside
// out_pk, "txn", or "a_is_null" beside a nullable "a"), every key column of
// the index takes the prefix "P_" and its NULL flags the suffix "_Null":
// column C names are lower case, so these names are all distinct.
bool KeyParamsClash(const std::vector<const ColumnDef*>& cols) {
    // Each set holds the distinct names and nl and ns count the names put in; a set smaller than
    // its count means two were equal. A NOT NULL column "pk" adds "out_pk" to scan a second time,
    // so scan stays at 3 names while ns becomes 4.
    std::set<std::string> lookup = {"txn", "out_pk"}, scan = {"txn", "iter", "out_pk"};
    size_t nl = lookup.size(), ns = scan.size();
    for (const ColumnDef* c : cols) {
        const std::string n = CNameHelper::CName(c->Name);
        lookup.insert(n);
        scan.insert("out_" + n);
        nl++, ns++;
        if (!c->NotNull) {
            lookup.insert(n + "_is_null");
            scan.insert("out_" + n + "_is_null");
            nl++, ns++;
        }
    }
    return lookup.size() != nl || scan.size() != ns;
}

// The prefix depends on the whole column list, not on this column alone, so callers must pass the
// full key of the index. With a partial list, the signature and the body could choose different
// names.
std::string KeyParam(const ColumnDef& c, const std::vector<const ColumnDef*>& cols) {
    return (KeyParamsClash(cols) ? "P_" : "") + CNameHelper::CName(c.Name);
}

std::string KeyOutParam(const ColumnDef& c, const std::vector<const ColumnDef*>& cols) {
    return (KeyParamsClash(cols) ? "P_out_" : "out_") + CNameHelper::CName(c.Name);
}

// The NULL flag parameter that goes with a value parameter name.
std::string NullFlag(const std::string& param, const std::vector<const ColumnDef*>& cols) {
    return param + (KeyParamsClash(cols) ? "_Null" : "_is_null");
}

std::string SlotMacro(const TableDef& table, const IndexDef& index) {
    return "VTOR_IDX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
}

std::string OwnerMacro(const TableDef& table, const IndexDef& index) {
    return "VTOR_OWNER_INDEX_" + CNameHelper::UpperName(table.Name) + "_" + CNameHelper::UpperName(index.Name);
}

// The expression reads txn->sb, so it can only be placed in a generated function that has a
// parameter called txn.
std::string ReplicaExpr(const std::string& slot) {
    return "vtor_sb_index_replica_count_(txn->sb->schema_version, " + slot + ")";
}

std::string LookupSignature(const TableDef& table, const IndexDef& index) {
    return "vtor_status_t " + IndexEmitter::IndexFileName(table, index) + "_lookup(vtor_txn_t *txn, " +
           IndexEmitter::BuildKeyParams(table, index) + ", " + PkType(table) + " *out_pk)";
}

std::string ScanOpenSignature(const TableDef& table, const IndexDef& index, bool desc) {
    const std::string f = IndexEmitter::IndexFileName(table, index);
    return "vtor_status_t " + f + (desc ? "_scan_desc_open" : "_scan_open") + "(vtor_txn_t *txn, " + f +
           "_iter_t *iter)";
}

std::string ScanNextSignature(const TableDef& table, const IndexDef& index) {
    const std::string f = IndexEmitter::IndexFileName(table, index);
    return "vtor_status_t " + f + "_scan_next(vtor_txn_t *txn, " + f + "_iter_t *iter, " +
           IndexEmitter::BuildKeyOutParams(table, index) + ", " + PkType(table) + " *out_pk)";
}

// A malformed entry is never handed out: the application hears of the
// incomplete answer.
void EmitPartialResult(CodeWriter& w, const std::string& blockId) {
    w.Line("vtor_corruption_report_(txn->db, VTOR_CORRUPTION_PARTIAL_RESULT, VTOR_TABLE_NONE, " + blockId + ", 0U);");
}

// A malformed entry also queues the index for rebuild from its table.
void EmitMalformed(CodeWriter& w, const std::string& rootOffset, const std::string& blockId) {
    // The root offset identifies the tree to rebuild, and the block id goes only into the
    // corruption report.
    w.Line("vtor_enqueue_derived_rebuild_(txn->db, " + rootOffset + ");");
    EmitPartialResult(w, blockId);
}

// A node of the index that cannot be read, or is damaged, is never an absent
// key or the end of a scan: the index is queued for rebuild from its table
// and the read fails, so nothing that relies on absence can pass.
void EmitUnreadableIsAnError(CodeWriter& w, const std::string& rootOffset) {
    // This check has to be emitted straight after the call that sets L_st, ahead of the general
    // status checks, which would otherwise return the raw code and leave the index out of the
    // rebuild queue.
    auto s = w.If("L_st == VTOR_ERR_CORRUPT || L_st == VTOR_ERR_IO");
    w.Line("vtor_enqueue_derived_rebuild_(txn->db, " + rootOffset + ");");
    w.Line("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;");
}

// Writes the function that maps a full key value to a primary key. Both kinds of index build the
// key from the parameters in the same way. A non-unique index then searches for the first entry
// with that prefix and decodes the primary key from the end of the found key; a unique index
// searches for the exact key and receives the primary key as the value.
void EmitLookup(CodeWriter& w, const TableDef& table, const IndexDef& index) {
    const auto cols = IndexEmitter::ResolveKeyColumns(table, index);
    const int k = IndexEmitter::GetSerializedKeySize(cols);
    const std::string slot = SlotMacro(table, index);
    const std::string root = "&txn->sb->index_roots[" + slot + "]";
    const std::string offset = IndexEmitter::IndexRootOffsetExpr(slot);
    w.OpenBlock(LookupSignature(table, index));
    std::string keyPtr, keyLen;
    if (!index.IsUnique) {
        // Room for one whole entry key. With a nullable uint16 column (1 + 2 bytes) and a uint32
        // primary key, k is 3, the buffer has 7 bytes and the primary key starts at L_raw_key + 3.
        w.Line("uint8_t L_raw_key[" + Dec(k + PkSize(table)) + "];");
        w.Line("uint32_t L_kl = 0U, L_vl = 0U;");
    } else {
        w.Line("uint32_t L_vl = 0U;");
    }
    w.Line("vtor_status_t L_st;");
    // Emits the declaration and filling of L_key, and sets keyPtr and keyLen, which the calls
    // below splice in; it must therefore run before either of them is written.
    IndexEmitter::EmitKeyBuild(w, cols, keyPtr, keyLen);
    if (!index.IsUnique) {
        // The entries of one key value differ in their primary-key suffix;
        // the first in key order has the smallest primary key. One descent
        // finds it, with no iterator: nothing the writer or another reader
        // uses is touched. The arguments are right by construction, so the
        // unchecked entry is called.
        w.Line("L_st = vtor_prefix_first_unchecked_(txn, " + root + ", " + ReplicaExpr(slot) + ", " + OwnerMacro(table, index) + ",");
        // The prefix length passes through a uint8_t cast, so the key columns together may take at
        // most 255 bytes.
        w.Line("    " + keyPtr + ", (uint8_t)" + keyLen + ", L_raw_key, (uint32_t)sizeof(L_raw_key), &L_kl, NULL, 0U, &L_vl);");
        EmitUnreadableIsAnError(w, offset);
        {
            // The search ran out without an entry for this key value, which for a lookup simply
            // means that no row has it.
            auto s = w.If("L_st == VTOR_DONE");
            w.Line("return VTOR_ERR_NOT_FOUND;");
        }
        {
            auto s = w.If("L_st != VTOR_OK");
            w.Line("return L_st;");
        }
        {
            // Every entry of a non-unique index has the same key length and no value, so any other
            // length marks a malformed entry. The test comes before the decode below, which reads
            // the primary key at a fixed position.
            auto s = w.If("L_kl != " + DecU(k + PkSize(table)) + " || L_vl != 0U");
            EmitMalformed(w, offset, "txn->sb->index_roots[" + slot + "].replicas[0]");
            // A damaged entry is never "no such row": the caller must not act on absence.
            w.Line("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;");
        }
        // The suffix is in key encoding, so it needs the codec; a plain copy would give the
        // encoded bytes.
        w.Line("*out_pk = vtor_ikey_get_" + IndexEmitter::CodecName(table.PrimaryKey()->Type) + "_(" +
               At("L_raw_key", k) + ");");
        w.Line("return VTOR_OK;");
    } else {
        // A damaged or unreadable node queues the index for rebuild and is
        // an error, never an absent key. A reader's snapshot goes straight
        // down the index; the writer's lookup goes through the descent that
        // also leads its next write of the key.
        {
            // The transaction's superblock pointer tells the two apart: a writer works on the
            // superblock inside the database handle, a reader on another one.
            auto s = w.If("txn->sb != &txn->db->superblock");
            w.Line("L_st = vtor_betree_lookup(txn, " + root + ", " + ReplicaExpr(slot) + ", " + keyPtr + ", " + keyLen +
                   ",");
            w.Line("    out_pk, (uint32_t)sizeof(*out_pk), &L_vl, " + OwnerMacro(table, index) + ");");
        }
        {
            auto s = w.Else();
            w.Line("L_st = vtor_derived_lookup_with_rebuild(txn, " + offset + ", " + ReplicaExpr(slot) + ",");
            w.Line("    " + keyPtr + ", " + keyLen + ", out_pk, (uint32_t)sizeof(*out_pk), &L_vl, " +
                   OwnerMacro(table, index) + ");");
        }
        // Stands after both branches, so the two ways down the index share one treatment of
        // damage.
        EmitUnreadableIsAnError(w, offset);
        {
            auto s = w.If("L_st != VTOR_OK");
            w.Line("return L_st;");
        }
        {
            // The value was read straight into out_pk before its length is checked here, so the
            // caller may use *out_pk only when the function returns VTOR_OK.
            auto s = w.If("L_vl != (uint32_t)sizeof(*out_pk)");
            EmitMalformed(w, offset, "txn->sb->index_roots[" + slot + "].replicas[0]");
            // A damaged entry is never "no such row": the caller must not act on absence.
            w.Line("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;");
        }
        w.Line("return VTOR_OK;");
    }
    w.CloseBlock();
    w.Blank();
}

// The direction only changes the function name and the raw open call. Both openers fill the same
// iterator type, and one step function serves them both.
void EmitScanOpen(CodeWriter& w, const TableDef& table, const IndexDef& index, bool desc) {
    const std::string slot = SlotMacro(table, index);
    const std::string offset = IndexEmitter::IndexRootOffsetExpr(slot);
    w.OpenBlock(ScanOpenSignature(table, index, desc));
    w.Line(std::string("vtor_status_t L_st = ") + (desc ? "vtor_raw_scan_open_desc" : "vtor_raw_scan_open") +
           "(txn, &txn->sb->index_roots[" + slot + "], " + ReplicaExpr(slot) + ",");
    // The root offset is handed over at open time because the step function takes it from the
    // iterator when it has to queue a rebuild.
    w.Line("    " + offset + ", " + OwnerMacro(table, index) + ", &iter->_raw);");
    EmitUnreadableIsAnError(w, offset);
    w.Line("return L_st;");
    w.CloseBlock();
    w.Blank();
}

// Writes the step that returns the next entry as separate column values and a primary key. It
// reads the raw entry into local buffers, checks its lengths, and only then decodes into the
// caller's pointers.
void EmitScanNext(CodeWriter& w, const TableDef& table, const IndexDef& index) {
    const auto cols = IndexEmitter::ResolveKeyColumns(table, index);
    const int k = IndexEmitter::GetSerializedKeySize(cols);
    const int p = PkSize(table);
    // Expected key length: a unique index has the columns alone, a non-unique one also the primary
    // key. With k = 3 and p = 4 that is 3 or 7.
    const int kl = index.IsUnique ? k : k + p;
    w.OpenBlock(ScanNextSignature(table, index));
    // Standard C has no arrays of length zero, so the buffer gets at least one byte.
    w.Line("uint8_t L_raw_key[" + Dec(kl < 1 ? 1 : kl) + "];");
    if (index.IsUnique) w.Line("uint8_t L_raw_val[" + Dec(p) + "];");
    w.Line("uint32_t L_kl = 0U, L_vl = 0U;");
    if (index.IsUnique) {
        w.Line("vtor_status_t L_st = vtor_raw_scan_next(txn, &iter->_raw, L_raw_key, (uint32_t)sizeof(L_raw_key), &L_kl,");
        w.Line("    L_raw_val, (uint32_t)sizeof(L_raw_val), &L_vl);");
    } else {
        // Entries of a non-unique index carry no value, so no value buffer is passed; L_vl still
        // reports the length for the check below.
        w.Line("vtor_status_t L_st = vtor_raw_scan_next(txn, &iter->_raw, L_raw_key, (uint32_t)sizeof(L_raw_key), &L_kl,");
        w.Line("    NULL, 0U, &L_vl);");
    }
    EmitUnreadableIsAnError(w, "iter->_raw._root_sb_offset");
    {
        // The normal end of the scan, VTOR_DONE, also leaves here, before any output parameter is
        // written.
        auto s = w.If("L_st != VTOR_OK");
        w.Line("return L_st;");
    }
    {
        auto s = w.If("L_kl != " + DecU(kl) + " || L_vl != " + (index.IsUnique ? "(uint32_t)sizeof(*out_pk)" : "0U"));
        EmitMalformed(w, "iter->_raw._root_sb_offset", "iter->_raw._root");
        w.Line("return VTOR_DONE;");
    }
    IndexEmitter::EmitKeyDecode(w, cols, "L_raw_key", 0);
    if (index.IsUnique) {
        // The value of a unique index holds the primary key in its in-memory form, so it is
        // copied, not decoded. The lookup relies on the same form when it reads the value directly
        // into out_pk.
        w.Line("memcpy(out_pk, L_raw_val, sizeof(*out_pk));");
    } else {
        w.Line("*out_pk = vtor_ikey_get_" + IndexEmitter::CodecName(table.PrimaryKey()->Type) + "_(" +
               At("L_raw_key", k) + ");");
    }
    w.Line("return VTOR_OK;");
    w.CloseBlock();
    w.Blank();
}

} // namespace

// The returned text becomes part of a function name such as vtor_ikey_put_u32_, so each name must
// match a function of the key codec.
std::string IndexEmitter::CodecName(TovelType type) {
    switch (type) {
    case TovelType::UInt8: return "u8";
    case TovelType::Int8: return "i8";
    case TovelType::UInt16: return "u16";
    case TovelType::Int16: return "i16";
    case TovelType::UInt32: return "u32";
    case TovelType::Int32: return "i32";
    case TovelType::UInt64: return "u64";
    case TovelType::Int64: return "i64";
    case TovelType::Float: return "f32";
    case TovelType::Double: return "f64";
    case TovelType::Bool: return "bool";
    case TovelType::Char: return "chars";
    // Leaves the switch for the throw below, so a varbinary key column stops generation instead of
    // producing C that calls a codec with no name.
    case TovelType::VarBinary: break;
    }
    throw InvalidOperationError("A varbinary column cannot be part of an index key.");
}

// Arrays are left out on purpose of the result: only a single float or double gets the NaN test
// when a key is built.
bool IndexEmitter::IsFloating(const ColumnDef& column) {
    return column.ArrayLength == 0 && (column.Type == TovelType::Float || column.Type == TovelType::Double);
}

// Builds one C statement that encodes a value at dest. A uint32 column gives
// vtor_ikey_put_u32_(dest, value); and a uint16 array of 4 gives vtor_ikey_put_u16s_(dest, value,
// 4U);, where the added "s" selects the array form.
std::string IndexEmitter::PutStatement(const ColumnDef& column, const std::string& dest, const std::string& value) {
    const std::string codec = CodecName(column.Type);
    if (column.Type == TovelType::Char) {
        // A single char is text of one byte.
        if (column.ArrayLength == 0) return "vtor_ikey_put_chars_(" + dest + ", &" + value + ", 1U);";
        return "vtor_ikey_put_chars_(" + dest + ", " + value + ", " + DecU(column.ArrayLength) + ");";
    }
    if (column.ArrayLength == 0) return "vtor_ikey_put_" + codec + "_(" + dest + ", " + value + ");";
    return "vtor_ikey_put_" + codec + "s_(" + dest + ", " + value + ", " + DecU(column.ArrayLength) + ");";
}

// The inverse of PutStatement. The target must be a pointer: a single number is assigned through
// it, while char and array values are written by the codec function itself.
std::string IndexEmitter::GetStatement(const ColumnDef& column, const std::string& target, const std::string& src) {
    const std::string codec = CodecName(column.Type);
    if (column.Type == TovelType::Char) {
        return "vtor_ikey_get_chars_(" + target + ", " + src + ", " + DecU(column.ArrayLength == 0 ? 1 : column.ArrayLength) +
               ");";
    }
    if (column.ArrayLength == 0) return "*" + target + " = vtor_ikey_get_" + codec + "_(" + src + ");";
    return "vtor_ikey_get_" + codec + "s_(" + target + ", " + src + ", " + DecU(column.ArrayLength) + ");";
}

std::string IndexEmitter::BuildKeyCodecHeader() {
    CodeWriter w;
    RuntimeTemplate::Write(w, "index/key_codec.h");
    return w.ToString();
}

// This name is the stem of the index's functions and its iterator type. The repair code builds its
// calls from it too, so a change here reaches the verification cases as well.
std::string IndexEmitter::IndexFileName(const TableDef& table, const IndexDef& index) {
    return "vtor_index_" + CNameHelper::CName(table.Name) + "_" + Utf8::ToLower(index.Name);
}

// Gives the byte position of the index's root reference in the superblock. The rebuild dispatch
// uses the same position in its case labels, so the two expressions must keep giving equal values.
// The null pointer is never followed, as sizeof does not evaluate its operand.
std::string IndexEmitter::IndexRootOffsetExpr(const std::string& slotExpr) {
    return "(uint16_t)(offsetof(vtor_superblock_t, index_roots) + (" + slotExpr +
           ") * sizeof(((vtor_superblock_t *)0)->index_roots[0]))";
}

// Returns the columns in the order the index names them, which is the byte order of the key and
// thus the sort order. The pointers refer into table.Columns, so the table must outlive the result
// and its column vector must not change meanwhile.
std::vector<const ColumnDef*> IndexEmitter::ResolveKeyColumns(const TableDef& table, const IndexDef& index) {
    std::vector<const ColumnDef*> out;
    for (const auto& name : index.Columns) {
        const ColumnDef* found = nullptr;
        for (const auto& c : table.Columns) {
            if (Utf8::EqualsIgnoreCase(c.Name, name)) {
                found = &c;
                break;
            }
        }
        // An unknown name stops generation; skipping it would silently build a shorter key.
        if (!found)
            throw InvalidOperationError("Index '" + index.Name + "' names unknown column '" + name + "' of table '" +
                                        table.Name + "'.");
        out.push_back(found);
    }
    return out;
}

// A column that may be NULL takes one more byte for its flag: an int32 needs 4 bytes when NOT NULL
// and 5 otherwise.
int IndexEmitter::GetSerializedByteCount(const ColumnDef& column) {
    return static_cast<int>(column.ByteSize()) + (column.NotNull ? 0 : 1);
}

// The size is the same for every row, since NULL values keep their full width. A NOT NULL uint16
// followed by a nullable int32 gives 2 + 5 = 7.
int IndexEmitter::GetSerializedKeySize(const std::vector<const ColumnDef*>& columns) {
    int k = 0;
    for (const ColumnDef* c : columns) k += GetSerializedByteCount(*c);
    return k;
}

// Writes the value bytes only; for a nullable column the caller stores the flag and passes the
// offset behind it.
void IndexEmitter::EmitKeyComponentBuild(CodeWriter& w, const ColumnDef& column, const std::string& source,
                                         const std::string& arrayName, int offset) {
    w.Line(PutStatement(column, At(arrayName, offset), source));
}

// Emits code that fills L_key from the function's parameters, one column after another. For a NOT
// NULL uint16 and a nullable int32, the first value is at 0, the flag at 2, the second value at 3,
// and keyLen is "7U". EmitKeyDecode and GetSerializedKeySize depend on this layout, so the three
// have to change together.
void IndexEmitter::EmitKeyBuild(CodeWriter& w, const std::vector<const ColumnDef*>& columns, std::string& keyPtr,
                                std::string& keyLen) {
    const int k = GetSerializedKeySize(columns);
    w.Line("uint8_t L_key[" + Dec(k) + "];");
    int o = 0;
    for (const ColumnDef* c : columns) {
        const std::string name = KeyParam(*c, columns);
        if (c->NotNull) {
            EmitKeyComponentBuild(w, *c, name, "L_key", o);
        } else {
            // Flag 0 is NULL and sorts first; a NaN is NULL as in SQL.
            std::string isNull = NullFlag(name, columns);
            // A NaN therefore takes the same branch as a NULL and gets the same key bytes. A NOT
            // NULL column does not come here and its NaN is encoded as a value.
            if (IsFloating(*c)) isNull += " || vtor_ikey_nan_" + CodecName(c->Type) + "_(" + name + ")";
            {
                auto s = w.If(isNull);
                // Clears the flag and the value together, so that all NULLs of the column have
                // identical bytes and no uninitialised stack bytes enter the key.
                w.Line("memset(" + At("L_key", o) + ", 0, " + DecU(c->ByteSize() + 1) + ");");
            }
            {
                auto s = w.Else();
                w.Line("L_key[" + Dec(o) + "] = 1U;");
                EmitKeyComponentBuild(w, *c, name, "L_key", o + 1);
            }
            // Counts the flag byte for both branches; the value width is added below, so the next
            // column's offset does not depend on whether this one is NULL.
            o += 1;
        }
        o += static_cast<int>(c->ByteSize());
    }
    keyPtr = "L_key";
    keyLen = DecU(k);
}

void IndexEmitter::EmitKeyComponentDecode(CodeWriter& w, const ColumnDef& column, const std::string& target,
                                          const std::string& source, int offset) {
    w.Line(GetStatement(column, target, At(source, offset)));
}

// Reads back the layout written by EmitKeyBuild, starting at offset, into the out_ parameters. The
// generated code checks no lengths itself, so the caller must first have made sure that the key is
// complete.
void IndexEmitter::EmitKeyDecode(CodeWriter& w, const std::vector<const ColumnDef*>& columns,
                                 const std::string& source, int offset) {
    int o = offset;
    for (const ColumnDef* c : columns) {
        const std::string out = KeyOutParam(*c, columns);
        if (c->NotNull) {
            EmitKeyComponentDecode(w, *c, out, source, o);
        } else {
            // The flag is always stored, also for a value that is present, so a caller can rely on
            // it after every successful step.
            w.Line("*" + NullFlag(out, columns) + " = " + source + "[" + Dec(o) + "] == 0U;");
            {
                auto s = w.If("*" + NullFlag(out, columns));
                // A NULL column yields zero bytes, so the caller's variable does not keep the
                // value of the previous entry.
                w.Line("memset(" + out + ", 0, " + DecU(c->ByteSize()) + ");");
            }
            {
                auto s = w.Else();
                EmitKeyComponentDecode(w, *c, out, source, o + 1);
            }
            o += 1;
        }
        o += static_cast<int>(c->ByteSize());
    }
}

namespace {

// Builds the parameter list of the key columns, for input or for output. Each nullable column puts
// its flag directly behind its value; the index verification passes its arguments in this same
// order, so a change here has to be made there too.
std::string JoinParams(const TableDef& table, const IndexDef& index, bool out) {
    std::string text;
    const auto cols = IndexEmitter::ResolveKeyColumns(table, index);
    for (const ColumnDef* c : cols) {
        const std::string type = ToCTypeName(c->Type);
        if (!text.empty()) text += ", ";
        if (!out) {
            const std::string name = KeyParam(*c, cols);
            // A single value is passed by value and an array as a pointer to const, which the put
            // functions take directly. As output, both are pointers.
            if (c->ArrayLength == 0) text += type + " " + name;
            else text += "const " + type + " *" + name;
            if (!c->NotNull) text += ", bool " + NullFlag(name, cols);
        } else {
            const std::string name = KeyOutParam(*c, cols);
            text += type + " *" + name;
            if (!c->NotNull) text += ", bool *" + NullFlag(name, cols);
        }
    }
    return text;
}

} // namespace

std::string IndexEmitter::BuildKeyParams(const TableDef& table, const IndexDef& index) {
    return JoinParams(table, index, false);
}

std::string IndexEmitter::BuildKeyOutParams(const TableDef& table, const IndexDef& index) {
    return JoinParams(table, index, true);
}

// The prototypes mention the iterator type, so VTOR_DETAIL has to be in force wherever
// VTOR_INTERNAL is.
std::string IndexEmitter::EmitHeader(const TableDef& table, const IndexDef& index) {
    CodeWriter w;
    const std::string f = IndexFileName(table, index);
    w.Line("#ifdef VTOR_DETAIL");
    w.Line("typedef struct { vtor_raw_iter_t _raw; } " + f + "_iter_t;");
    w.Line("#endif /* VTOR_DETAIL */");
    w.Blank();
    w.Line("#ifdef VTOR_INTERNAL");
    w.Line(LookupSignature(table, index) + ";");
    w.Line(ScanOpenSignature(table, index, false) + ";");
    w.Line(ScanOpenSignature(table, index, true) + ";");
    w.Line(ScanNextSignature(table, index) + ";");
    w.Line("#endif /* VTOR_INTERNAL */");
    w.Blank();
    return w.ToString();
}

std::string IndexEmitter::EmitSource(const TableDef& table, const IndexDef& index) {
    CodeWriter w;
    // The generated bodies call memset for NULL columns and memcpy for the primary key of a unique
    // index.
    w.Line("#include <string.h>");
    w.Blank();
    EmitLookup(w, table, index);
    EmitScanOpen(w, table, index, false);
    EmitScanOpen(w, table, index, true);
    EmitScanNext(w, table, index);
    return w.ToString();
}

} // namespace vantorel
