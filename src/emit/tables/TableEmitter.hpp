#pragma once
// Per-table C of the generated runtime: the typed row functions of one table
// (its part of vtor.h and of the internal headers, and its part of
// vtor_tables.c). Static and stateless: every call builds its own writer.
//
// The methods are spread over several files by concern:
//   TableEmitter.cpp          header, source order, insert, get, the
//                             write and get auto-transaction wrappers and
//                             the fallback
//   TableEmitterRowCodec.cpp  the packed row form of tables with VarBinary
//   TableEmitterScan.cpp      the table scans
//   TableEmitterIndexKey.cpp  index and foreign-key tree keys of a row
//   TableEmitterUpdate.cpp    update, upsert and the stored-row read
//   TableEmitterDelete.cpp    delete, ON DELETE actions, the one-call and
//                             the repair's delete
//   TableEmitterIndexMaint.cpp unique-index probes and the index and
//                             foreign-key tree messages of a row
//   TableEmitterRebuild.cpp   rebuild of the index and foreign-key trees
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel {

class TableEmitter {
public:
    // Public prototypes (plain text), the scan iterator type (detail block)
    // and the internal prototypes (internal blocks) of one table.
    static std::string EmitHeader(const TableDef& table);
    // The table's part of vtor_tables.c; its slot is its position in `tables`.
    static std::string EmitSource(const TableDef& table, const std::vector<TableDef>& tables);

    // ---- Stored row codec (TableEmitterRowCodec.cpp) ----------------------
    // static uint32_t vtor_<t>_pack_row_(const row *, uint8_t *buf)
    static void EmitPackFunction(CodeWriter& w, const TableDef& table, const std::string& t,
                                 const std::string& rowType);
    // static bool vtor_<t>_unpack_row_(const uint8_t *buf, uint32_t buf_len, row *)
    static void EmitUnpackFunction(CodeWriter& w, const TableDef& table, const std::string& t,
                                   const std::string& rowType);

    // ---- Insert ------------------------------------------------------------
    // vtor_<t>_insert_impl_, its fallback trampoline and vtor_<t>_insert.
    static void EmitInsert(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                           const std::string& pktype, const std::string& pk, size_t slot,
                           const std::string& replicasMacro, const std::vector<TableDef>& tables);
    // RANGE tests of `row`; each failure returns VTOR_ERR_PARAM.
    static void EmitRangeChecks(CodeWriter& w, const TableDef& table);
    // Parent-row tests of `row`'s REFERENCES columns through the parents' get.
    // keyIsFinal: row's primary key is the key it is stored under (not a
    // request for an automatic key).
    static void EmitFkLookups(CodeWriter& w, const TableDef& table, const std::string& t, bool keyIsFinal = false);
    // The parent-row tests of an insert's references to its own table that
    // wait for the automatic key (`effective` holds it).
    // beforeReturn runs before a refusal (it gives the automatic key back).
    static void EmitSelfFkLookupsAfterAutoKey(CodeWriter& w, const TableDef& table, const std::string& t,
                                              const std::string& beforeReturn);
    // C literal of a RANGE bound of a floating-point column.
    static std::string FormatDoubleLiteral(double value, TovelType type);
    // VTOR_KEY_ENC_* / VTOR_KEY_DEC_* of an integral primary-key type.
    static std::string PkKeyEncMacro(TovelType type);
    static std::string PkKeyDecMacro(TovelType type);

    // ---- Get ---------------------------------------------------------------
    static void EmitGet(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                        const std::string& pktype, const std::string& pk, size_t slot);

    // ---- Auto-transaction wrappers -----------------------------------------
    // One argument of a one-call form: its declaration and its name.
    struct OneCallArg {
        std::string Decl;
        std::string Name;
        bool MustNotBeNull = false;
    };
    // vtor_<t>_<op>_auto(db, args): vtor_<t>_<op>(txn, args) in a transaction
    // of its own (a write one when write, else a read one).
    static void EmitOneCallWrapper(CodeWriter& w, const std::string& t, const std::string& op,
                                   const std::vector<OneCallArg>& args, bool write);
    // vtor_<t>_<op>_auto for op = insert, update, upsert.
    static void EmitWriteAutoWrapper(CodeWriter& w, const std::string& t, const std::string& rowType,
                                     const std::string& op);
    static void EmitGetAutoWrapper(CodeWriter& w, const std::string& t, const std::string& rowType,
                                   const std::string& pktype);
    // vtor_<t>_delete_auto and vtor_<t>_repair_delete_by_key_ (TableEmitterDelete.cpp).
    static void EmitDeleteAutoWrapper(CodeWriter& w, const TableDef& table, const std::string& t,
                                      const std::string& pktype, size_t slot, const std::string& replicasMacro);

    // ---- Update and upsert (TableEmitterUpdate.cpp) -------------------------
    // vtor_<t>_update_impl_, its fallback trampoline and vtor_<t>_update.
    static void EmitUpdate(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                           const std::string& pktype, const std::string& pk, size_t slot,
                           const std::string& replicasMacro, const std::vector<TableDef>& tables);
    // vtor_<t>_upsert_impl_, its fallback trampoline and vtor_<t>_upsert.
    static void EmitUpsert(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                           const std::string& pktype, const std::string& pk, size_t slot,
                           const std::string& replicasMacro, const std::vector<TableDef>& tables);
    // static vtor_<t>_read_stored_: the writer's stored row under a key,
    // checked like get checks it, with its message type and overflow chain.
    static void EmitStoredRowRead(CodeWriter& w, const TableDef& table, const std::string& t,
                                  const std::string& rowType, const std::string& pktype, const std::string& pk,
                                  size_t slot, const std::string& replicasMacro);
    // `dest` (a row object) = *`src` (a row pointer), built member by member
    // on zeroed memory.
    static void EmitZeroedRowCopy(CodeWriter& w, const TableDef& table, const std::string& dest,
                                  const std::string& src);
    // Index and reverse-reference messages of row object `row`: removal and
    // addition of its entries (index entries, reverse-reference entries or
    // both); each failure returns from the worker.
    // With `kept` (the flags of EmitKeptEntryFlags), an entry whose flag is
    // set is left alone.
    static void EmitRowDerivedDeletes(CodeWriter& w, const TableDef& table, const std::string& t,
                                      const std::string& row, const std::string& pk, bool indexes = true,
                                      bool references = true, const std::string& kept = "");
    // With `cursors`, a unique index's entry goes where its probe (the
    // update form of EmitRowUniqueChecks with the same cursors) found the key.
    static void EmitRowDerivedInserts(CodeWriter& w, const TableDef& table, const std::string& t,
                                      const std::string& row, const std::string& pk, bool indexes = true,
                                      bool references = true, const std::string& kept = "",
                                      const std::string& cursors = "");
    // Declares the bool array `kept` (nothing when the table has no derived
    // trees) with one flag per secondary index, then per reference column:
    // set when the row's entry in that tree is the same for row objects
    // `oldRow` and `newRow` (same primary key), so that a rewrite of the row
    // need not touch the tree. With `guard` non-empty the flags start false
    // and are worked out only when that C condition holds.
    static void EmitKeptEntryFlags(CodeWriter& w, const TableDef& table, const std::string& t,
                                   const std::string& oldRow, const std::string& newRow, const std::string& kept,
                                   const std::string& guard = "");
    // Unique-index probes of row object `row`; `stored` names the row being
    // replaced (its own entries are no conflict), empty for a new row. With
    // `cursors` (update form) the probes keep where the keys lie, in cursors
    // this declares (not set where a key does not change).
    static void EmitRowUniqueChecks(CodeWriter& w, const TableDef& table, const std::string& t,
                                    const std::string& row, const std::string& pk, const std::string& stored,
                                    const std::string& cursors = "");

    // ---- Delete and ON DELETE actions (TableEmitterDelete.cpp) -----------------
    // vtor_<t>_delete_body_, vtor_<t>_delete_in_ (a delete within a chain of
    // deletes), the fallback trampoline and vtor_<t>_delete.
    static void EmitDelete(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                           const std::string& pktype, const std::string& pk, size_t slot,
                           const std::string& replicasMacro, const std::vector<TableDef>& tables);
    // The ON DELETE actions of every column of `tables` that references
    // `parent`: the RESTRICT checks (restrictOnly) or the CASCADE and SET
    // NULL actions, in table and column order, inside a function where txn,
    // id, L_parent_key (its encoded key) and L_chain are in scope.
    static void EmitFkCascade(CodeWriter& w, const TableDef& parent, const std::string& parentT,
                              const std::vector<TableDef>& tables, bool restrictOnly);

    // ---- Table scans (TableEmitterScan.cpp) ---------------------------------
    // vtor_<t>_scan_open, vtor_<t>_scan_desc_open, vtor_<t>_scan_next.
    static void EmitScan(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& rowType,
                         const std::string& pktype, const std::string& pk, size_t slot);
    // run: the C name of the step's vtor_raw_leaf_run_t pointer; empty: none.
    // view: the C name of a vtor_row_view_t pointer that receives the row's
    // stored image instead of out_row (fixed-size rows); empty: none.
    static void EmitScanNextBody(CodeWriter& w, const TableDef& table, const std::string& t,
                                 const std::string& rowType, const std::string& pkType, const std::string& pk,
                                 const std::string& run = "", const std::string& view = "");
    // Whether the queries step a full scan of the table through its inline
    // vtor_<t>_scan_step_ (written once into vtor_queries.c by EmitScanStep),
    // which takes the run of the query's step (or NULL), and through its
    // vtor_<t>_scan_view_step_, which hands out the stored row as a view.
    static bool HasScanStep(const TableDef& table);
    static std::string EmitScanStep(const TableDef& table);

    // ---- Write-transaction fallback ----------------------------------------
    // Context type vtor_<t>_<op>_atx_t_ and trampoline vtor_<t>_<op>_atx_.
    static void EmitAutoTxnTrampoline(CodeWriter& w, const std::string& t, const std::string& op,
                                      const std::string& rowType);
    // The last statements of a public write function: run the worker in a
    // write transaction of its own. `argExpr` is stored in the context.
    static void EmitAutoTxnCall(CodeWriter& w, const std::string& t, const std::string& op,
                                const std::string& rowType, const std::string& argExpr, bool returnResult = true);

    // ---- Index and foreign-key tree keys of a row (TableEmitterIndexKey.cpp)
    // `row` names a vtor_<t>_row_t object (written in parentheses). Keys are
    // in the ordered form of IndexEmitter's codec.

    // Declares the local array `arrayName` holding the serialized key of the
    // index; yields its size K and the key pointer and length expressions.
    static void EmitIndexKeyBytes(CodeWriter& w, const TableDef& table, const IndexDef& index, const std::string& row,
                                  int& keySize, std::string& keyPtr, std::string& keyLen, const std::string& arrayName);
    // Serialized bytes of one key column: its value, plus a flag if nullable.
    static int GetSerializedIndexKeyBytes(const ColumnDef& column);
    // Stores the value of field `cname` of the row at arrayName + offset.
    static void EmitSerializedIndexKeyComponent(CodeWriter& w, const ColumnDef& column, const std::string& row,
                                                const std::string& cname, const std::string& arrayName, int offset);
    // The tree key of the row's entry in the index: the serialized key, for a
    // non-unique index followed by the encoded primary key (entries of equal
    // key values then lie in primary-key order).
    static void EmitIndexEntryKeyBytes(CodeWriter& w, const TableDef& table, const IndexDef& index,
                                       const std::string& row, std::string& keyPtr, std::string& keyLen,
                                       const std::string& arrayName);
    // The FK tree key of reference column `column`: the encoded reference
    // value (the bytes of the parent's primary-tree key) followed by the
    // encoded primary key, in the local array `arrayName` (sizeof is its length).
    static void EmitFkTreeKeyBytes(CodeWriter& w, const TableDef& table, const ColumnDef& column,
                                   const std::string& row, const std::string& arrayName);

    // ---- Derived-tree maintenance (TableEmitterIndexMaint.cpp) --------------
    // Statements for a write worker that has `txn` in scope. `row` names a
    // vtor_<t>_row_t object, `pk` is the C name of its primary-key field. On
    // a failing message or probe the text runs `beforeReturn` (a statement,
    // or nothing) and returns the status from the worker.

    // One insert (delete) message per secondary index, in index order.
    // With `cursors`, a unique index's entry is written through the cursor
    // its probe kept (see EmitUniqueIndexChecks).
    static void EmitIndexInserts(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& row,
                                 const std::string& pk, const std::string& beforeReturn = "",
                                 const std::string& kept = "", const std::string& cursors = "");
    static void EmitIndexDeletes(CodeWriter& w, const TableDef& table, const std::string& t, const std::string& row,
                                 const std::string& pk, const std::string& beforeReturn = "",
                                 const std::string& kept = "");
    // One insert (delete) message per non-NULL reference column, in column order.
    static void EmitFkReverseInserts(CodeWriter& w, const TableDef& table, const std::string& t,
                                     const std::string& row, const std::string& pk,
                                     const std::string& beforeReturn = "",
                                     const std::string& kept = "");
    static void EmitFkReverseDeletes(CodeWriter& w, const TableDef& table, const std::string& t,
                                     const std::string& row, const std::string& pk,
                                     const std::string& beforeReturn = "",
                                     const std::string& kept = "");
    // Probes every unique index for `row`'s key before anything is written:
    // VTOR_ERR_DUPLICATE when another row holds it. NULL is a value here: two
    // rows with NULL in the same key columns and equal other columns clash.
    // Insert form (isUpdate false): any entry is a clash. Update form: only a
    // key that differs from the stored row's (`storedRow`) is probed, and an
    // entry under the row's own primary key is no clash.
    // With `cursors`, the probe of the index at position n keeps where the key
    // lies in the vtor_betree_cursor_t `cursors`n, which
    // EmitUniqueIndexCursors declares.
    static void EmitUniqueIndexChecks(CodeWriter& w, const TableDef& table, const std::string& row,
                                      const std::string& pk, bool isUpdate, const std::string& storedRow = "",
                                      const std::string& beforeReturn = "", const std::string& cursors = "");
    static void EmitUniqueIndexCursors(CodeWriter& w, const TableDef& table, const std::string& cursors);

    // ---- Rebuild of the derived trees (TableEmitterRebuild.cpp) ---------------
    // vtor_internal_rebuild_index_<t>_<i> and vtor_internal_rebuild_fk_<t>_<c>:
    // a new tree from a full scan of the table, its root in *out_root_ref.
    static std::string IndexRebuildFnName(const TableDef& table, const IndexDef& index);
    static std::string FkRebuildFnName(const TableDef& table, const ColumnDef& column);
    // Their prototypes (internal block; nothing without derived trees).
    static void EmitDerivedRebuildDeclarations(CodeWriter& w, const TableDef& table);
    // Their definitions, indexes first, then reference columns.
    static void EmitDerivedRebuilds(CodeWriter& w, const TableDef& table, const std::string& t,
                                    const std::string& rowType, const std::string& pk);
};

} // namespace vantorel
