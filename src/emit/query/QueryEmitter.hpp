#pragma once
// The C of the named queries: each query's block of the headers and its part
// of vtor_queries.c. One static class over several files, by family:
//   QueryEmitter.cpp          entry points, the header block of a query
//   QueryShape.cpp            shape flags of a SELECT and the refusals of the
//                             shapes that do not run yet
//   QueryRow.cpp              the result row and its filling from a table row
//   QuerySelectStreaming.cpp  the streaming SELECT: iterator, open and next
//   QueryAccess.cpp           table access open and next, index entry steps
//   QueryIndexKeys.cpp        index keys built from a query's bindings
//   QueryWrite.cpp            write queries: values into row columns,
//                             defaults, INSERT and UPSERT
//   QueryWriteRows.cpp        UPDATE and DELETE
// src/emit/query/README.md describes the generated API.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "core/model/SchemaModel.hpp"
#include "core/query/QueryPlan.hpp"
#include "emit/query/QueryExpressions.hpp"

namespace vantorel {

class QueryEmitter {
public:
    // ---- Entry points (QueryEmitter.cpp) -----------------------------------
    // The query's header block; VTOR_DETAIL blocks go to the detail header.
    // A query whose shape does not run yet stops generation here.
    static std::string EmitHeader(const QueryPlan& plan, const SchemaModel* schema = nullptr);
    // The query's part of vtor_queries.c.
    static std::string EmitSource(const QueryPlan& plan, const SchemaModel* schema = nullptr);
    // Written once at the top of vtor_queries.c: the run-time helpers the
    // queries' expressions and keys call.
    static std::string EmitSourcePrelude(const std::vector<QueryPlan>& plans);

    // <q>: the query's C name; <Q>: its macro part.
    static std::string QueryCName(const QueryPlan& plan);
    static std::string QueryMacroName(const QueryPlan& plan);
    // "#define VTOR_QUERY_<Q>_ITER_SIZE <size>" and the opaque iterator union.
    static void EmitOpaqueIteratorType(CodeWriter& w, const std::string& q, const std::string& sizeExpr);
    // "(" + terms + " + 64U)": 64 bytes cover the gaps alignment adds.
    static std::string BuildOpaqueIteratorSizeExpr(const std::vector<std::string>& terms);

    // ---- Shape of a SELECT (QueryShape.cpp) -------------------------------
    struct SelectShape {
        bool JoinQuery = false;
        bool PlainAggregate = false;
        bool GroupedAggregate = false;
        bool WindowQuery = false;
        bool OrderSatisfied = false;
        bool StreamableWindows = false;
        bool Append = false;
        bool TopK = false;
        bool MultiPassSort = false;
        bool MultiPassWindow = false;
        bool HashGrouping = false;
        bool GroupBy = false;
        bool SortedGroupBy = false;
        bool Union = false;
        bool SortedUnion = false;
        bool HashJoin = false;
        bool NeedsMaterialization = false;
        // Runs on the streaming path of this emitter.
        bool Streaming() const;
    };
    static SelectShape ComputeShape(const QueryPlan& plan);
    // Throws QueryPlanException naming the query and the construct when the
    // query is not a SELECT that the streaming path carries out in full.
    static void RefuseUnsupported(const QueryPlan& plan);

    static bool IsAggregateFunctionName(const std::string& name);
    static bool ContainsAggregate(const QueryExprPtr& e);
    static bool HasSelectAggregates(const ParsedSelectQuery& query);
    static bool ContainsWindowFunction(const QueryExprPtr& e);
    static bool HasWindowFunctions(const ParsedSelectQuery& query);
    static bool HasAggregateExpression(const QueryExprPtr& e);
    static bool HasAggregateExpression(const std::vector<QueryExprPtr>& list);
    static bool UsesGroupedAggregate(const QueryPlan& plan, const ParsedSelectQuery& query);
    static bool NeedsMaterialization(const ParsedSelectQuery& query, bool streamableWindows, bool append);
    static bool SupportsAppendRoot(const ParsedSelectQuery& query, const TableDef& table);
    static bool SupportsAppendBranch(const ParsedSelectQuery& branch, const TableDef& table);
    static bool UsesAppend(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery);
    static std::optional<int32_t> TryParseConstantLimit(const QueryExprPtr& limit);
    static bool UsesTopK(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery);
    static bool UsesMultiPassSort(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery);
    static bool UsesMultiPassWindow(const ParsedSelectQuery& query, bool orderSatisfied, bool joinQuery);
    static bool CanStreamWindowFunctions(const ParsedSelectQuery& query, const TableAccess& first, bool joinQuery);
    static const ColumnDef* TryResolveGroupByColumn(const QueryExprPtr& e, const TableDef& table);
    static bool UsesHashGrouping(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery);
    static bool UsesMultiPassUnion(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery);
    static bool UsesMultiPassSortedUnion(const ParsedSelectQuery& query, const TableDef& table, bool joinQuery);

    // ---- Result row (QueryRow.cpp) ----------------------------------------
    // Presence: a join's "<side>_present" flag (true when that table has a row).
    enum class RowItemKind { Column, Expression, RowNumber, Presence };
    struct RowItem {
        RowItemKind Kind = RowItemKind::Column;
        std::string Name;                  // member name in vtor_query_<q>_row_t
        const ColumnDef* Column = nullptr; // Column
        QueryExprPtr Expr;                 // Expression
        ExprValue Value;                   // Expression: its evaluation in next
        bool Nullable = false;             // has "<Name>_is_null"
        // Joins: the row variable of a Column (empty: the one EmitRowFill is
        // given), and the C NULL test of a Column or the presence test of a
        // Presence item (empty: the column's NULL bit alone).
        std::string Row;
        std::string Test;
    };
    // The members of the result row, in select-list order (`*` expanded).
    static std::vector<RowItem> BuildRowItems(const QueryPlan& plan, const ExprContext& ctx);
    static void EmitRowType(CodeWriter& w, const std::string& q, const std::vector<RowItem>& items);
    // Fills *out_row from the table row `row` (a vtor_<t>_row_t lvalue).
    static void EmitRowFill(CodeWriter& w, const TableDef& table, const std::string& row,
                            const std::vector<RowItem>& items);

    // ---- Streaming SELECT (QuerySelectStreaming.cpp) ----------------------
    static void EmitSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    // The private iterator's size terms, in member order.
    static std::vector<std::string> BuildSelectIteratorSizeTerms(const QueryPlan& plan);
    // Stored size of one parameter inside the iterator.
    static std::string BuildIterParamStorageSizeExpr(const QueryParam& param);
    // The expression context of the streaming path: the FROM table's row is
    // `row`, parameters are read with `paramPrefix`.
    static ExprContext BuildSelectContext(const QueryPlan& plan, const SchemaModel* schema, const std::string& row,
                                          const std::string& paramPrefix);

    // ---- Table access (QueryAccess.cpp) -----------------------------------
    // The C names one access step works with.
    struct AccessVars {
        std::string Scan = "iter->_scan";              // the scan iterator (scanning kinds)
        std::string Pending = "iter->_lookup_pending"; // the lookup flag (lookup kinds)
        std::string NoRows = "iter->_no_rows";         // set by open: the keys can match no row
        std::string Txn = "txn";
        std::string Row = "outer";                     // receives the row (next)
        std::string Done;                              // done flag; empty: return VTOR_DONE
        std::string Status = "st";                     // status variable of the full scan
        std::string LastKey;                           // receives each index entry's key; empty: none
        std::string Cursor; // a lookup's row is read for a write that goes where it lies; empty: none
        // A full scan's leaf run (a vtor_raw_leaf_run_t pointer): the rows
        // of a step that reads and filters many in one call; "NULL": none.
        std::string Run = "NULL";
        // The access opens again on the same iterator within one read (the
        // inner side of a nested loop, per outer row): a prefix scan may
        // start in the leaf it reached last instead of at the root.
        bool Reopen = false;
        // A full scan's row view (a vtor_row_view_t): the step hands out
        // each row's stored image there, and only the members a filter
        // reads and the rows it keeps are decoded into Row; empty: none.
        std::string View;
    };
    static std::optional<std::string> GetAccessIteratorType(const TableAccess& access);
    static bool AccessNeedsLookupPending(const TableAccess& access);
    // Whether a step that reads many rows of the access in one call may take
    // them through a leaf run (AccessVars::Run): a full scan with an inline
    // step. The run is ended before the call returns.
    static bool AccessReadsLeafRuns(const TableAccess& access);
    // The columns a filter over a full scan reads, in the row's order, where
    // the scan may hand out row views (AccessVars::View) and decode the rest
    // of a row only when the filter keeps it; empty: decode each row whole.
    static std::vector<const ColumnDef*> BuildViewFilterColumns(const TableAccess& access, const QueryExprPtr& filter);
    // The access's next row that filter keeps (every row without one; the
    // loop around goes on to the next row for one it does not), with the
    // done flag's break where AccessVars::Done is set. Where
    // BuildViewFilterColumns finds columns, the filter reads them from the
    // view, and Row is decoded whole only for a row it keeps.
    static void EmitFilteredAccessNext(CodeWriter& w, const TableAccess& access, AccessVars v, const ExprContext& ctx,
                                       const QueryExprPtr& filter);
    // Whether open may find that the access's keys match no row (a bound value
    // that is no value of its key column): such an access has a NoRows flag.
    static bool AccessNeedsNoRowsFlag(const TableAccess& access);
    // Statements that start the access; a failure returns its status.
    static void EmitSelectAccessOpen(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                     const ExprContext& ctx);
    // Whether the entries of a prefix or range index access, counted in the
    // leaves, are exactly the rows that pass `where` (the query's whole WHERE).
    static bool AccessCountsInLeaves(const TableAccess& access, const QueryExprPtr& where, const ExprContext& ctx);
    // Whether a primary-key or unique-index lookup finds only rows that pass
    // `where` (the query's whole WHERE): it is exactly the lookup's key
    // equalities, each one holding exactly where the key bytes are equal.
    static bool AccessDecidesWhere(const TableAccess& access, const QueryExprPtr& where, const ExprContext& ctx);
    // EmitSelectAccessOpen of such an access that first counts its entries in
    // the leaves: where counted, `counted` runs with the count in uint64_t _n
    // (it must leave the block: return); else the scan opens.
    static void EmitIndexCountOpen(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                   const ExprContext& ctx, const std::string& counted);
    // Statements that fetch the access's next row into v.Row, or end it.
    static void EmitSelectAccessNext(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                     const ExprContext& ctx);
    // One raw index-tree step of a prefix, range or ordered index scan: the
    // entry's primary key into `pk`, checked against the index's layout.
    static void EmitIndexEntryStep(CodeWriter& w, const TableAccess& access, const AccessVars& v,
                                   const std::string& treeNext, const std::string& pk);
    static std::string BuildIndexRootMacro(const TableDef& table, const IndexDef& index);
    static std::string BuildIndexOwnerMacro(const TableDef& table, const IndexDef& index);
    static std::string BuildIndexRootOffsetExpr(const std::string& rootMacro);

    // ---- Write queries (QueryWrite.cpp, QueryWriteRows.cpp) ----------------
    // The row a write function fills: its table's C name, the row variable
    // and the status variable that a refused value sets.
    struct WriteTarget {
        std::string QueryName;
        std::string Table;
        std::string Row;
        std::string Status;
    };
    // "vtor_status_t vtor_query_<q>(vtor_txn_t *txn, <params>)".
    static std::string WriteFunctionHead(const QueryPlan& plan);
    static void EmitWriteHeader(CodeWriter& w, const QueryPlan& plan);
    static void EmitInsertSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    static void EmitRowsWriteSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    // The table's column of that name (ignoring case), or a generation error.
    static const ColumnDef& WriteColumn(const WriteTarget& t, const TableDef& table, const std::string& name);
    // Stores the value of `value` into the column: NULL bit, type range,
    // bounded text and bytes; a refused value sets t.Status.
    static void EmitColumnStore(CodeWriter& w, const WriteTarget& t, const ColumnDef& column, const QueryExpr& value,
                                const ExprContext& ctx);
    // DEFAULT or NULL for each column the list does not name.
    static void EmitUnlistedColumns(CodeWriter& w, const WriteTarget& t, const TableDef& table,
                                    const std::vector<std::string>& listed, bool keyMayBeOmitted);
    // CHAR and VARBINARY parameters given as NULL become empty values.
    static void EmitWriteParamGuards(CodeWriter& w, const std::vector<QueryParam>& params);
    // A text as a C string literal.
    static std::string QuoteCString(const std::string& text);

    // ---- Index keys (QueryIndexKeys.cpp) ----------------------------------
    // Declares `name` holding the bound value as its key column's type (a
    // column-typed scalar, or CHAR(N)'s N zero-padded bytes) and returns the
    // C text to pass as that column's key value. A value that is NULL or not
    // exactly a value of the type clears the bool `fits` (declared by the
    // caller). Values of a kind the column can never equal are refused.
    static std::string EmitKeyValue(CodeWriter& w, const ColumnDef& column, const ExprValue& value,
                                    const std::string& name, const std::string& fits, const ExprContext& ctx);
    // The key codec's bytes of such a value at dest.
    static void EmitKeyPut(CodeWriter& w, const ColumnDef& column, const std::string& dest,
                           const std::string& keyValue);
    // Declares `array` and fills it from the bindings (an equality prefix,
    // then optionally one range bound). Each value that fits no key clears
    // the bool `fits` (declared by the caller). Returns the key length text.
    static std::string EmitCompositeKeyBuild(CodeWriter& w, const TableDef& table,
                                             const std::vector<AccessBinding>& bindings, const ExprContext& ctx,
                                             const std::string& array, const std::string& fits);
    // Serialized bytes of one key column and of a list of them.
    static int GetSerializedByteCount(const ColumnDef& column);
    static int GetSerializedKeySize(const std::vector<const ColumnDef*>& columns);
    // The table column a binding names (ignoring case), or a generation error.
    static const ColumnDef& BindingColumn(const TableDef& table, const std::string& name, const ExprContext& ctx);

    // ---- Orders, boundaries and sorted buffers (QueryBoundary.cpp) --------
    // One order for every sorting strategy: numbers by value, CHAR as text,
    // VARBINARY by bytes then length, arrays element by element; NULL (and
    // NaN) first ascending, last descending. Orders of rows end with the
    // primary key ascending, so no two rows tie.
    // One side of a key comparison: the C lvalue of the value (VARBINARY: its
    // bytes, "<Value>_len" its length) and its NULL test ("": never NULL).
    struct KeyOperand {
        std::string Value;
        std::string IsNull;
    };
    // Column `column` of the table row lvalue `row`.
    static KeyOperand RowKeyOperand(const TableDef& table, const ColumnDef& column, const std::string& row);
    // The copy held in fields "<prefix><name>" (+ "_len", + "_is_null").
    static KeyOperand FieldKeyOperand(const ColumnDef& column, const std::string& prefix, const std::string& name);
    // Declares such a copy: the value, "<p><n>_len" for VARBINARY, and
    // "<p><n>_is_null" for a nullable column.
    static void EmitBoundaryField(CodeWriter& w, const std::string& prefix, const ColumnDef& column,
                                 const std::string& name);
    // Its size, a term of an iterator size.
    static std::string BoundarySizeExpr(const ColumnDef& column);
    // Copies value and NULL flag from src into dst.
    static void EmitBoundaryAssign(CodeWriter& w, const ColumnDef& column, const KeyOperand& dst,
                                   const KeyOperand& src);
    // C int expression: -1, 0 or 1 as a sorts before, with or after b.
    static std::string KeyOrderExpr(const ColumnDef& column, const KeyOperand& a, const KeyOperand& b,
                                    bool descending);
    // C condition: the two values differ (two NULLs are equal).
    static std::string KeyNotEqualExpr(const ColumnDef& column, const KeyOperand& a, const KeyOperand& b);
    struct OrderStep {
        const ColumnDef* Column = nullptr;
        bool Descending = false;
        KeyOperand A, B;
    };
    // Sets the int `result` (declared by the caller) to the order of the
    // steps' A against their B: the first step that differs decides.
    static void EmitOrderSteps(CodeWriter& w, const std::vector<OrderStep>& steps, const std::string& result);
    // A column of the ORDER BY, in its direction.
    struct SortKey {
        const ColumnDef* Column = nullptr;
        bool Descending = false;
    };
    // The ORDER BY items as table columns (a select alias of a column counts);
    // an expression is refused. A column repeated later is left out.
    static std::vector<SortKey> ResolveSortKeys(const QueryPlan& plan, const TableDef& table);
    // "static int <name>(const void *a_, const void *b_)" over two table rows.
    static void EmitRowOrderFunction(CodeWriter& w, const std::string& name, const TableDef& table,
                                     const std::vector<SortKey>& keys, bool withPrimaryKey);
    static std::string BoundaryFieldName(const ColumnDef& column);
    // Boundary fields "<prefix><c>" per key, "<prefix>pk", "<prefix>valid";
    // their size terms; their assignment from the row lvalue `row`.
    static void EmitBoundaryFields(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                   const std::vector<SortKey>& keys);
    static std::vector<std::string> BoundaryFieldsSizeTerms(const TableDef& table, const std::vector<SortKey>& keys);
    static void EmitBoundaryAssignment(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                       const std::vector<SortKey>& keys, const std::string& row);
    // Declares the int `result`: the order of row `row` against the boundary
    // (> 0: strictly past it).
    static void EmitBoundaryOrder(CodeWriter& w, const std::string& prefix, const TableDef& table,
                                  const std::vector<SortKey>& keys, const std::string& row, const std::string& result,
                                  bool withPrimaryKey);
    // Inserts `candidate` into the sorted buffer `rows` (count lvalue, capacity
    // text) by the order function; the last row of a full buffer falls out.
    // With unique, a candidate equal to a held row is dropped.
    static void EmitSortedInsert(CodeWriter& w, const std::string& rows, const std::string& count,
                                 const std::string& capacity, const std::string& candidate,
                                 const std::string& orderFunction, bool unique = false);

    // ---- Sorted SELECT: top-K, multi-pass sort and window (QuerySort.cpp) --
    static bool UsesSortStrategy(const SelectShape& shape);
    // GROUP BY without aggregates, with ORDER BY: the sort keys (ORDER BY,
    // then the other GROUP BY columns); refuses what the groups cannot give.
    static std::vector<SortKey> ResolveGroupSortKeys(const QueryPlan& plan, const TableDef& table);
    static std::vector<std::string> BuildSortIteratorSizeTerms(const QueryPlan& plan);
    // VTOR_QUERY_<Q>_SORT_BUFFER in the detail header, and its #error below 1.
    static void EmitSortBufferMacro(CodeWriter& w, const QueryPlan& plan);
    // The same macro where the generator's row count is a default the build
    // may override (before the detail header), with its #error below 1 row.
    static void EmitSortBufferDefault(CodeWriter& w, const QueryPlan& plan, int64_t rows);
    static void EmitSortSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);

    // ---- Aggregates (QueryAggregateFields.cpp, QueryAggregateSelect.cpp) ---
    // A SELECT over one table with aggregates or GROUP BY returns one row per
    // group (one row in all without GROUP BY). Groups are kept in a buffer of
    // VTOR_QUERY_<Q>_SORT_BUFFER slots ordered by their key; a pass over the
    // access folds every row into its slot, and a full buffer makes the next
    // pass start past its last key.
    enum class AggregateKind { Count, Sum, Avg, Min, Max };
    // One aggregate call of the query (select list, HAVING, ORDER BY), each
    // text once. Its members in a group slot are _a<Index>...
    struct AggregateField {
        size_t Index = 0;
        std::string Text;                  // the call as ToString writes it
        AggregateKind Kind = AggregateKind::Count;
        QueryExprPtr Arg;                  // null for COUNT(*)
        const ColumnDef* Column = nullptr; // the argument's column (SUM, AVG, MIN, MAX)
        bool IntegerSum = false;           // SUM of an integer column: int64_t, overflow checked
    };
    struct AggregateModel {
        std::vector<const ColumnDef*> Keys; // GROUP BY columns, in GROUP BY order
        std::vector<const TableAccess*> KeyAccesses; // the access each key is read from
        std::vector<AggregateField> Fields;
        bool Grouped = false;               // GROUP BY present
        // ORDER BY other than the group keys ascending: finished groups go
        // through a second buffer in that order (keys, aggregates, aliases).
        bool SortedGroups = false;
        std::vector<QueryExprPtr> OrderExprs; // SortedGroups: each ORDER BY item, aliases resolved
    };
    // Whether the query runs as an aggregate: one table, no UNION, with
    // aggregates or GROUP BY.
    static bool RunsAsAggregate(const QueryPlan& plan);
    // Throws QueryPlanException for what the aggregate strategy cannot carry out.
    static void RefuseAggregateShape(const QueryPlan& plan);
    static AggregateModel BuildAggregateModel(const QueryPlan& plan, const ExprContext& rowCtx);
    // The select items read from the group slot `slot` (a pointer).
    static ExprContext BuildAggregateResultContext(const AggregateModel& m, const ExprContext& rowCtx,
                                                   const std::string& slot);
    static std::vector<RowItem> BuildAggregateRowItems(const QueryPlan& plan, const SchemaModel* schema);
    static std::vector<std::string> BuildAggregateIteratorSizeTerms(const QueryPlan& plan);
    // The slot members of the aggregates (after the slot's key row).
    static void EmitAggregateSlotMembers(CodeWriter& w, const AggregateModel& m);
    // Folds the row of rowCtx into the slot `slot` (a pointer).
    static void EmitAggregateAccumulate(CodeWriter& w, const AggregateModel& m, const ExprContext& rowCtx,
                                        const std::string& slot);
    // The sort-buffer macro of a grouped query, for the detail header.
    static void EmitAggregateBufferMacro(CodeWriter& w, const QueryPlan& plan);
    // Without publicFunctions: the private part alone (a SELECT of a UNION ALL).
    static void EmitAggregateSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema,
                                          bool publicFunctions = true);
    // LIMIT into iter->_limit (negative: none) and iter->_count = 0.
    static void EmitSelectLimit(CodeWriter& w, const QueryPlan& plan, const ExprContext& ctx);

    // ---- UNION strategies (QueryUnion.cpp) --------------------------------
    // One SELECT of a UNION chain (the query itself first) and the access it
    // reads its table through.
    struct UnionBranch {
        std::shared_ptr<const ParsedSelectQuery> Query;
        TableAccessPtr Access;
    };
    static std::vector<UnionBranch> BuildUnionBranches(const QueryPlan& plan);
    // The plan of one branch alone: its SELECT without chain or LIMIT.
    static QueryPlan BuildUnionBranchPlan(const QueryPlan& plan, const UnionBranch& branch);
    // A UNION whose branches select the same items, the primary key among
    // them, and all scan the whole table, is one scan keeping the rows some
    // branch selects: the plan of that scan; none for any other UNION.
    static std::optional<QueryPlan> BuildUnionFilterPlan(const QueryPlan& plan);
    // Refuses a UNION or UNION ALL that no strategy here runs correctly.
    static void RefuseUnion(const QueryPlan& plan);
    // UNION ALL without ORDER BY, and UNION of the same items with the primary
    // key: the branches one after the other (UNION leaves out of a branch the
    // rows an earlier branch kept).
    static void EmitAppendSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    static std::vector<std::string> BuildAppendIteratorSizeTerms(const QueryPlan& plan);
    // In a SELECT's row loop: goes on to the next row unless `where` is TRUE
    // (or, with `skipWhenTrue`, when it is); an evaluation error ends the query.
    static void EmitWhereKeep(CodeWriter& w, const QueryExpr& where, const ExprContext& ctx, bool skipWhenTrue);

    // ---- Joins (QueryJoin*.cpp; the join row in QueryRow.cpp) ----------------
    // The two accesses of a one-JOIN query by their part in the loop.
    struct JoinRoles {
        const TableAccess* Outer = nullptr; // drives the loop; its row is iter->_outer_row
        const TableAccess* Inner = nullptr; // its row is iter->_inner_row
        bool OuterIsFrom = true;            // the outer access reads the FROM table
        bool OuterMayBeMissing = false;     // FULL: the outer side can be NULL
        bool InnerMayBeMissing = false;     // LEFT, RIGHT, FULL: the inner side can be NULL
        JoinType Type = JoinType::Inner;
        // The strategy the code runs: the plan's, or the nested loop where a
        // merge or hash join cannot compare its keys exactly (the accesses
        // of those plans never read each other, so the loop runs them as is).
        JoinStrategy Strategy = JoinStrategy::NestedLoop;
        const ColumnDef* OuterKey = nullptr; // merge and hash joins
        const ColumnDef* InnerKey = nullptr;
    };
    struct JoinMember {
        std::string Type, Name;
        std::string Count; // an array of Count elements; empty: one
    };
    // Refuses a join the strategies cannot run whole (more tables, an outer
    // join not driven by its preserved side, two tables of one name).
    static JoinRoles ResolveJoinRoles(const QueryPlan& plan);
    // Refuses every clause over a join that no join strategy carries out.
    static void RefuseJoinShape(const QueryPlan& plan);
    // Each table's name and alias -> its access's row; with presence, the
    // sides that can be missing read as NULL unless _outer_present or
    // _inner_present says they have a row.
    static ExprContext BuildJoinContext(const QueryPlan& plan, const SchemaModel* schema, bool withPresence);
    // The select items over both tables, then "<side>_present" for each side
    // that can be missing.
    // With `groups`: the items of a join's groups, read through that context
    // (the finished group), without presence flags.
    static std::vector<RowItem> BuildJoinRowItems(const QueryPlan& plan, const SchemaModel* schema,
                                                  const ExprContext* groups = nullptr);
    static std::vector<JoinMember> BuildJoinIteratorMembers(const QueryPlan& plan);
    static void AppendStrategyMembers(std::vector<JoinMember>& m, const QueryPlan& plan, const JoinRoles& r);
    static std::vector<std::string> BuildJoinIteratorSizeTerms(const QueryPlan& plan);
    static void EmitJoinSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    static void EmitJoinStrategyStart(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                      const ExprContext& ctx, const JoinRoles& r);
    // Fills *out_row from both rows, counts it against LIMIT and returns it.
    static void EmitJoinOutput(CodeWriter& w, const QueryPlan& plan, const ExprContext& ctx);
    static std::string WrapTruth(const QueryExpr& e, const ExprContext& ctx);
    // Merge and hash joins (QueryJoinKeyed.cpp).
    static void AppendKeyedJoinMembers(std::vector<JoinMember>& m, const QueryPlan& plan, const JoinRoles& r);
    static void EmitKeyedJoinStart(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx,
                                   const JoinRoles& r);
    static void EmitHashJoinFill(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx,
                                 const JoinRoles& r);
    static void EmitHashJoinStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const JoinRoles& r,
                                 const ExprContext& ctx, const ExprContext& onCtx);
    static void EmitMergeJoinStep(CodeWriter& w, const QueryPlan& plan, const std::string& q, const JoinRoles& r,
                                  const ExprContext& ctx, const ExprContext& onCtx, const std::string& skipOuter = "");
    // C expression: the hash of key column `key` of the row lvalue `row`.
    static std::string JoinKeyHash(const ColumnDef& key, const std::string& row);
    // Whether the two key columns compare exactly with the keyed strategy.
    static bool KeyedJoinRuns(JoinStrategy strategy, const ColumnDef& outer, const ColumnDef& inner);
    static bool UsesHashJoinHelpers(const std::vector<QueryPlan>& plans);
    // "VTOR_QUERY_<Q>_SORT_BUFFER": rows of a hash join's batch.
    static std::string JoinBatchMacro(const QueryPlan& plan);
    static void EmitJoinHeaderMacros(CodeWriter& w, const QueryPlan& plan);
    // Shared with the streaming SELECT: the public open and next around a
    // query's start_ and step_ functions (LIMIT: EmitSelectLimit).
    static void EmitSelectOpenFunction(CodeWriter& w, const QueryPlan& plan, const std::string& q);
    // run: the step takes a leaf run of the iterator's _scan (see
    // AccessReadsLeafRuns), which next ends.
    static void EmitSelectNextFunction(CodeWriter& w, const std::string& q, bool run = false);
    // UNION and UNION ALL with ORDER BY (QueryUnionSorted.cpp): a multi-pass
    // sort over (row, SELECT number) selections.
    static bool UsesSortedUnion(const QueryPlan& plan);
    // The ORDER BY of a UNION as table columns: each names a result column
    // that is a plain column; an expression is refused.
    static std::vector<SortKey> ResolveUnionSortKeys(const QueryPlan& plan);
    static std::vector<std::string> BuildSortedUnionIteratorSizeTerms(const QueryPlan& plan);
    static void EmitSortedUnionBufferMacro(CodeWriter& w, const QueryPlan& plan);
    static void EmitSortedUnionSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    // The pass of a union sorted in one buffer: fill_ runs every SELECT's
    // scan (emitScan) into the buffer, start_ sets the LIMIT and the first pass.
    static void EmitUnionPassFill(CodeWriter& w, const std::string& q, const std::string& buffer, size_t branches,
                                  const std::function<void(size_t)>& emitScan);
    static void EmitUnionPassStart(CodeWriter& w, const QueryPlan& plan, const std::string& q, const ExprContext& ctx);
    // Its iterator: the sorted entries (entryMembers), the pass state
    // (stateMembers), LIMIT and parameters.
    static void EmitUnionPassIterator(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                      const std::string& buffer, const std::function<void()>& entryMembers,
                                      const std::function<void()>& stateMembers);
    // One SELECT's scan inside fill_: its access lives only during the scan;
    // each row its WHERE keeps, as `outer` of rowType, goes to keep().
    static void EmitUnionBranchLoop(CodeWriter& w, const TableAccess& access, const ParsedSelectQuery& select,
                                    const ExprContext& ctx, const std::string& rowType,
                                    const std::function<void()>& declare, const std::function<void()>& keep);
    // step_: hands out the buffered entries (handOut writes out_row from
    // `_e`); a used-up full buffer sets the boundary from `_last` and
    // starts the next pass.
    static void EmitUnionPassStep(CodeWriter& w, const QueryPlan& plan, const std::string& q,
                                  const std::function<void()>& handOut, const std::function<void()>& setBoundary);
    // ---- Aggregates over a join (QueryJoinAggregate.cpp) ---------------------
    // The aggregate strategy folds each joined row the join step functions
    // give (WHERE applied, a missing side NULL), each pass running the join
    // from its start. The join's state lives in the iterator as `_j`, of the
    // type of a join named "<q>_j"; its parameters live there too.
    static bool RunsAsJoinAggregate(const QueryPlan& plan);
    // The aggregate's row context: the table row "outer" of one table, or
    // the join's rows and presence flags in iter->_j.
    static ExprContext BuildAggregateRowContext(const QueryPlan& plan, const SchemaModel* schema);
    // Where the aggregate strategy takes its rows from.
    struct AggregateRowSource {
        std::string KeyRowType;             // a group's key row (_row, _boundary)
        std::string KeyRowSize;             // its size, a term of the iterator size
        std::string RowVar;                 // the current row's keys in a pass
        std::vector<std::string> KeyRows;   // per key: "" or the member of the key row holding its row
        std::vector<std::string> KeyPresent; // per key: "" or the member true when its side has a row
        std::vector<std::string> KeyTables; // per key: the C name of its table
        std::string ParamIter;              // the iterator pointer open copies the parameters into
        bool ParamsHere = false;            // the parameters are members of the aggregate's iterator
        std::vector<std::string> SizeTerms; // the source's members
        std::vector<std::string> ParamSizeTerms; // the parameters, where ParamsHere
        std::function<void(CodeWriter&)> EmitMembers; // its iterator members
        std::function<void(CodeWriter&)> EmitOpen;    // a pass's start
        // In a pass's loop: the next row WHERE keeps into RowVar (break at the end).
        std::function<void(CodeWriter&)> EmitNextRow;
        // The rows come through a leaf run of the iterator's _scan (_run in
        // the pass's loop), which the pass ends before it returns.
        bool Run = false;
        // The rows of one group mostly come one after another (a join's
        // rows of one outer row): a pass probes the last group first.
        bool Clustered = false;
    };
    static AggregateRowSource BuildJoinAggregateSource(const QueryPlan& plan, const AggregateModel& m);
    // The join's iterator type, its key row type and its functions, ahead of
    // the aggregate's own.
    static void EmitJoinAggregateRows(CodeWriter& w, const QueryPlan& plan, const AggregateModel& m,
                                      const SchemaModel* schema);
    // The join's start_ and step_ functions (and a hash join's fill_) under
    // the name `q`. skipOuter, where not empty, names a C function of the
    // join's iterator: true when every row the current outer row joins to
    // would be dropped, so the step moves on to the next outer row at once.
    static void EmitJoinRowSteps(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema, const std::string& q,
                                 const std::string& skipOuter = "");

    // ---- UNION ALL of grouped SELECTs (QueryUnionGrouped.cpp) --------------
    // A SELECT of the chain that aggregates or groups runs the aggregate
    // strategy in an iterator of its own (the plan of branch i renamed
    // "<q>_sel<i>"); its rows are converted into the query's row.
    static bool IsGroupedBranch(const QueryPlan& plan, const UnionBranch& branch);
    static bool UnionHasGroupedBranch(const QueryPlan& plan);
    // The members of the result row: the first SELECT's items, read over its
    // groups when it groups.
    static std::vector<RowItem> BuildUnionRowItems(const QueryPlan& plan, const SchemaModel* schema);
    // The items of one branch plan, grouped or not.
    static std::vector<RowItem> BuildBranchRowItems(const QueryPlan& branchPlan, const SchemaModel* schema);
    // Whether the branch item's every value is the same value in the member
    // (with scalarsOnly: and both are numbers or booleans, which a C
    // assignment converts).
    static bool GroupedItemFitsMember(const RowItem& member, const RowItem& item, bool scalarsOnly);
    // Refuses what the grouped branches cannot run (each alone as an aggregate).
    static void RefuseGroupedUnion(const QueryPlan& plan);
    static void EmitGroupedUnionHeaderMacros(CodeWriter& w, const QueryPlan& plan);
    // Before the query's iterator: each grouped branch's types and functions.
    static void EmitGroupedBranchSources(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
    // The iterator member holding the running grouped branch, and its size term.
    static void EmitGroupedBranchStates(CodeWriter& w, const QueryPlan& plan);
    static std::optional<std::string> GroupedBranchStatesSize(const QueryPlan& plan);
    // open<i>_ and step<i>_ of a grouped branch, as the append calls them.
    static void EmitGroupedBranchFunctions(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema, size_t i,
                                           const std::vector<RowItem>& members);

    // ---- UNION over result values (QueryUnionValues.cpp) ------------------
    // UNION whose SELECTs differ in their items or leave out the primary key,
    // and UNION ALL of SELECTs that differ in their items under ORDER BY, or
    // whose ORDER BY names an expression: a multi-pass sort over result rows.
    static bool UsesValueUnion(const QueryPlan& plan);
    static std::vector<std::string> BuildValueUnionIteratorSizeTerms(const QueryPlan& plan);
    static void EmitValueUnionSelectSource(CodeWriter& w, const QueryPlan& plan, const SchemaModel* schema);
};

} // namespace vantorel
