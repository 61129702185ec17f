/*
 * Generates the C statements that turn a row into the byte keys of its index and foreign-key
 * trees. Both index forms go through WriteKey, which lays the key columns out one after another;
 * the entry form then adds the primary key when the index is not unique, and the foreign-key form
 * puts the reference before the primary key. Offsets and lengths are worked out at generation time
 * and appear in the output as constants. The key array is declared in the scope open at the call,
 * so two keys in one scope need different array names.
 */
#include "core/emit/CNameHelper.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {

namespace {

std::string At(const std::string& array, int offset) {
    return offset == 0 ? array : array + " + " + std::to_string(offset);
}

// Declares `arrayName` of K + extra bytes and writes the K key bytes.
int WriteKey(CodeWriter& w, const TableDef& table, const IndexDef& index, const std::string& row,
             const std::string& arrayName, int extra) {
    const auto cols = IndexEmitter::ResolveKeyColumns(table, index);
    const int k = IndexEmitter::GetSerializedKeySize(cols);
    const std::string t = CNameHelper::CName(table.Name);
    w.Line("uint8_t " + arrayName + "[" + std::to_string(k + extra) + "];");
    // Offsets must end at k, which sized the array. A NOT NULL 4-byte column followed by a
    // nullable 8-byte one takes bytes 0 to 3, a flag at 4 and the value at 5 to 12, so 13 in all.
    int o = 0;
    for (const ColumnDef* c : cols) {
        const std::string name = CNameHelper::CName(c->Name);
        if (c->NotNull) {
            TableEmitter::EmitSerializedIndexKeyComponent(w, *c, row, name, arrayName, o);
        } else {
            // Flag 0 is NULL and sorts first; a NaN is NULL as in SQL.
            std::string isNull = "vtor_" + t + "_is_null_" + name + "(&(" + row + "))";
            if (IndexEmitter::IsFloating(*c))
                isNull += " || vtor_ikey_nan_" + IndexEmitter::CodecName(c->Type) + "_((" + row + ")." + name + ")";
            {
                auto s = w.If(isNull);
                // Clearing the value along with the flag gives every NULL the same bytes, whatever
                // the row's field still holds, so keys can be compared with memcmp.
                w.Line("memset(" + At(arrayName, o) + ", 0, " + std::to_string(c->ByteSize() + 1) + "U);");
            }
            {
                auto s = w.Else();
                w.Line(arrayName + "[" + std::to_string(o) + "] = 1U;");
                TableEmitter::EmitSerializedIndexKeyComponent(w, *c, row, name, arrayName, o + 1);
            }
            o += 1;
        }
        o += static_cast<int>(c->ByteSize());
    }
    return k;
}

// The row is parenthesised because it may be an expression such as a dereferenced pointer.
std::string PkPut(const TableDef& table, const std::string& dest, const std::string& row) {
    const ColumnDef& pk = *table.PrimaryKey();
    return "vtor_ikey_put_" + IndexEmitter::CodecName(pk.Type) + "_(" + dest + ", (" + row + ")." +
           CNameHelper::CName(pk.Name) + ");";
}

} // namespace

int TableEmitter::GetSerializedIndexKeyBytes(const ColumnDef& column) {
    return IndexEmitter::GetSerializedByteCount(column);
}

void TableEmitter::EmitSerializedIndexKeyComponent(CodeWriter& w, const ColumnDef& column, const std::string& row,
                                                   const std::string& cname, const std::string& arrayName,
                                                   int offset) {
    w.Line(IndexEmitter::PutStatement(column, At(arrayName, offset), "(" + row + ")." + cname));
}

void TableEmitter::EmitIndexKeyBytes(CodeWriter& w, const TableDef& table, const IndexDef& index,
                                     const std::string& row, int& keySize, std::string& keyPtr, std::string& keyLen,
                                     const std::string& arrayName) {
    keySize = WriteKey(w, table, index, row, arrayName, 0);
    keyPtr = arrayName;
    keyLen = std::to_string(keySize) + "U";
}

void TableEmitter::EmitIndexEntryKeyBytes(CodeWriter& w, const TableDef& table, const IndexDef& index,
                                          const std::string& row, std::string& keyPtr, std::string& keyLen,
                                          const std::string& arrayName) {
    const int p = TovelTypeExtensions::ByteSize(table.PrimaryKey()->Type);
    const int extra = index.IsUnique ? 0 : p;
    const int k = WriteKey(w, table, index, row, arrayName, extra);
    // Without this suffix, rows with equal key values would share one entry. With k = 13 and an
    // 8-byte primary key, the entry is 21 bytes long.
    if (!index.IsUnique) w.Line(PkPut(table, At(arrayName, k), row));
    keyPtr = arrayName;
    keyLen = std::to_string(k + extra) + "U";
}

// No NULL flag is written, so the caller must skip a NULL reference. Entries for one parent share
// their first f bytes.
void TableEmitter::EmitFkTreeKeyBytes(CodeWriter& w, const TableDef& table, const ColumnDef& column,
                                      const std::string& row, const std::string& arrayName) {
    const int f = TovelTypeExtensions::ByteSize(column.Type);
    const int p = TovelTypeExtensions::ByteSize(table.PrimaryKey()->Type);
    w.Line("uint8_t " + arrayName + "[" + std::to_string(f + p) + "];");
    w.Line("vtor_ikey_put_" + IndexEmitter::CodecName(column.Type) + "_(" + arrayName + ", (" + row + ")." +
           CNameHelper::CName(column.Name) + ");");
    w.Line(PkPut(table, At(arrayName, f), row));
}

} // namespace vantorel
