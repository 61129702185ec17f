#pragma once
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

// Writes, per secondary index, its lookup and scan functions (vtor_indexes.c)
// and the lookup and decode sides of the serialized index key. Key bytes are
// ordered: comparing two keys byte by byte orders them as SQL orders the
// column values (the codec is the template index/key_codec.h).
class IndexEmitter {
public:
    static std::string EmitHeader(const TableDef& table, const IndexDef& index);
    static std::string EmitSource(const TableDef& table, const IndexDef& index);

    // The key codec's C helpers, for the internal header (once per output).
    static std::string BuildKeyCodecHeader();

    // "vtor_index_<t>_<i>": the prefix of every function of the index.
    static std::string IndexFileName(const TableDef& table, const IndexDef& index);
    // Byte offset of index_roots[slot] in vtor_superblock_t, as uint16_t.
    static std::string IndexRootOffsetExpr(const std::string& slotExpr);

    // The index's key columns in key order (resolved ignoring letter case).
    static std::vector<const ColumnDef*> ResolveKeyColumns(const TableDef& table, const IndexDef& index);

    // Serialized bytes of one key column (its value, plus the null flag of a
    // nullable column) and of a whole key.
    static int GetSerializedByteCount(const ColumnDef& column);
    static int GetSerializedKeySize(const std::vector<const ColumnDef*>& columns);

    // Writes the key of a lookup into the local array L_key from parameters
    // <c> and <c>_is_null; yields the key pointer and length expressions.
    static void EmitKeyBuild(CodeWriter& w, const std::vector<const ColumnDef*>& columns, std::string& keyPtr,
                             std::string& keyLen);
    // Writes the value component of one column, taken from the C variable
    // `source`, into arrayName + offset.
    static void EmitKeyComponentBuild(CodeWriter& w, const ColumnDef& column, const std::string& source,
                                      const std::string& arrayName, int offset);
    // Splits a stored key (array `source` from `offset`) into out_<c> and
    // out_<c>_is_null.
    static void EmitKeyDecode(CodeWriter& w, const std::vector<const ColumnDef*>& columns, const std::string& source,
                              int offset);
    static void EmitKeyComponentDecode(CodeWriter& w, const ColumnDef& column, const std::string& target,
                                       const std::string& source, int offset);

    // Parameter lists of the lookup's key and of the scan step's outputs.
    static std::string BuildKeyParams(const TableDef& table, const IndexDef& index);
    static std::string BuildKeyOutParams(const TableDef& table, const IndexDef& index);

    // The statement that stores one value of a column's type (an expression
    // for a scalar, a pointer for an array) at `dest` in key form; a nullable
    // float's NaN is the caller's business (it is stored as NULL).
    static std::string PutStatement(const ColumnDef& column, const std::string& dest, const std::string& value);
    // The expression (scalar) or statement (array, target a pointer) that
    // reads one value back from `src`.
    static std::string GetStatement(const ColumnDef& column, const std::string& target, const std::string& src);
    // Whether a NULL-able column of this type stores NaN as NULL.
    static bool IsFloating(const ColumnDef& column);
    // The codec's name of a type ("u8" ... "f64", "bool", "chars").
    static std::string CodecName(TovelType type);
};

} // namespace vantorel
