/*
 * Turns the configuration, current tables and schema history into C text: a header of macros and a
 * source section of constant slot tables. Both entry points first call Resolve, which settles the
 * ordered slot lists; a slot's position in its list is its id in the macros and its index in the
 * arrays, so both must be given the same tables and history. Emit then validates the layouts and
 * capacities before it writes anything. Slots of dropped tables, indexes and foreign keys keep
 * their positions and are marked not live by looking them up in the current tables.
 */
#include "emit/runtime/ConfigEmitter.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/Errors.hpp"
#include "core/budget/RuntimeLayoutCalculator.hpp"

namespace vantorel {

namespace {

using IndexSlot = std::pair<std::string, IndexDef>;
using FkSlot = std::pair<std::string, std::string>;

// The slot lists and per-version data with every absent list derived from the
// current tables.
struct Slots {
    // List order is significant in the first three members, since the position becomes the emitted
    // id. Sizes and Replicas hold one entry per schema version, version 1 first, and Resolve makes
    // sure their lengths agree.
    std::vector<TableDef> Tables;
    std::vector<IndexSlot> Indexes;
    std::vector<FkSlot> ForeignKeys;
    std::vector<PerVersionSize> Sizes;
    std::vector<PerVersionReplicaCounts> Replicas;
};

// The suffix makes the emitted constant unsigned in C; 4096 becomes 4096U.
std::string U(int64_t v) { return std::to_string(v) + "U"; }
// UINT64_C gives the constant a 64-bit unsigned type whatever the width of long on the target,
// which block counts need.
std::string U64(int64_t v) { return "UINT64_C(" + std::to_string(v) + ")"; }
std::string Upper(std::string_view name) { return CNameHelper::UpperName(name); }

// Compares names in the same upper-case form that the macros are built from, so two spellings that
// would give the same macro name count as the same object.
bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Clamps before narrowing, so a huge size becomes INT32_MAX and not a negative count.
int32_t Count(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

// Returns the first match, or null when the table is no longer in the schema. The pointer aims
// into the caller's vector, so it must not outlive that vector or a change to its size.
const TableDef* CurrentTable(const std::vector<TableDef>& tables, std::string_view name) {
    for (const auto& t : tables)
        if (SameName(t.Name, name)) return &t;
    return nullptr;
}

// Index and foreign-key slots pass their owning table's name here, so they share its replica
// count. A dropped table yields 1.
int32_t SlotReplicas(const std::vector<TableDef>& tables, std::string_view tableName) {
    const TableDef* t = CurrentTable(tables, tableName);
    return t ? t->Replicas : 1;
}

// Needs both the table and the index to exist now, so dropping a table also makes its index slots
// not live.
bool IndexIsLive(const std::vector<TableDef>& tables, const IndexSlot& slot) {
    const TableDef* t = CurrentTable(tables, slot.first);
    if (!t) return false;
    return std::any_of(t->Indexes.begin(), t->Indexes.end(),
                       [&](const IndexDef& i) { return SameName(i.Name, slot.second.Name); });
}

// The column must still carry a foreign key: one that stays in the table but has lost its
// reference makes the slot not live.
bool FkIsLive(const std::vector<TableDef>& tables, const FkSlot& slot) {
    const TableDef* t = CurrentTable(tables, slot.first);
    if (!t) return false;
    return std::any_of(t->Columns.begin(), t->Columns.end(),
                       [&](const ColumnDef& c) { return c.ForeignKey && SameName(c.Name, slot.second); });
}

// Each list is settled on its own: a list given by the history is taken as it stands, even if
// empty, and an absent one is derived. The order of the steps matters, because the default sizes
// count the resolved lists and the default replicas need both the lists and the number of sizes.
Slots Resolve(const std::vector<TableDef>& tables, const EmitHistory& history, int32_t defaultVersions) {
    Slots s;
    s.Tables = history.Tables ? *history.Tables : tables;
    if (history.Indexes) {
        s.Indexes = *history.Indexes;
    } else {
        // Derived slots follow table order and then index order within each table, so without a
        // history, reordering tables or indexes changes the emitted ids.
        for (const auto& t : tables)
            for (const auto& i : t.Indexes) s.Indexes.emplace_back(t.Name, i);
    }
    if (history.ForeignKeys) {
        s.ForeignKeys = *history.ForeignKeys;
    } else {
        // Columns without a foreign key take no slot. If the second and fifth columns of the first
        // table have one, they get slots 0 and 1.
        for (const auto& t : tables)
            for (const auto& c : t.Columns)
                if (c.ForeignKey) s.ForeignKeys.emplace_back(t.Name, c.Name);
    }
    if (history.Sizes) {
        s.Sizes = *history.Sizes;
    } else {
        // Without recorded sizes every version is given the full slot counts. With 3 tables, 2
        // indexes, no foreign keys and defaultVersions 4, this gives four copies of {3, 2, 0}; a
        // defaultVersions of 0 or less still gives one.
        PerVersionSize size{Count(s.Tables.size()), Count(s.Indexes.size()), Count(s.ForeignKeys.size())};
        s.Sizes.assign(static_cast<size_t>(std::max(1, defaultVersions)), size);
    }
    // Defaults are built for as many versions as there are sizes, so derived counts line up with
    // any non-empty size list.
    s.Replicas = history.ReplicaCounts
                     ? *history.ReplicaCounts
                     : ConfigEmitter::BuildDefaultPerVersionReplicaCounts(tables, s.Tables, s.Indexes, s.ForeignKeys,
                                                                          Count(s.Sizes.size()));
    // EmitSource writes one row per version from each of these lists, so differing lengths would
    // leave some versions without sizes or without replica counts.
    if (s.Replicas.size() != s.Sizes.size())
        throw ArgumentError("perVersionReplicaCounts must contain one entry per schema version.",
                            "perVersionReplicaCounts");
    return s;
}

// The slot tables are declared with the superblock capacities as their
// length; more slots than that would not compile.
void CheckSlotsFitCapacities(const Slots& s, const SuperblockLayout& layout) {
    // The message names the kind of slot along with both numbers. A count equal to the capacity
    // passes.
    auto check = [](size_t slots, int32_t capacity, const char* kind) {
        if (slots > static_cast<size_t>(capacity))
            throw GenerationLayoutException("The schema history has " + std::to_string(slots) + " " + kind +
                                            " slots, more than the superblock's " + kind + " capacity (" +
                                            std::to_string(capacity) + ").");
    };
    check(s.Tables.size(), layout.TableCapacity, "table");
    check(s.Indexes.size(), layout.IndexCapacity, "index");
    check(s.ForeignKeys.size(), layout.FkCapacity, "foreign-key");
    // Recorded versions are checked too, since their counts come from the history and need not
    // match the slot lists. Negative counts are raised to 0 before the cast, which would otherwise
    // turn them into huge unsigned values; EmitSource writes them as 0 as well.
    for (const auto& v : s.Sizes) {
        check(static_cast<size_t>(std::max(0, v.Tables)), layout.TableCapacity, "table");
        check(static_cast<size_t>(std::max(0, v.Indexes)), layout.IndexCapacity, "index");
        check(static_cast<size_t>(std::max(0, v.ForeignKeys)), layout.FkCapacity, "foreign-key");
    }
}

// A run of aligned #define lines.
class Defines {
public:
    // Lines keep the order in which they were added. Returning the object lets calls be chained.
    Defines& Add(std::string name, std::string value) {
        items_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    void WriteTo(CodeWriter& w) const {
        // The widest name must be known before the first line is written, hence two passes. With
        // names of 5 and 8 characters the padding is 4 and 1 spaces, which puts both values in the
        // same column. The unsigned subtraction cannot wrap because width is the maximum.
        size_t width = 0;
        for (const auto& [name, _] : items_) width = std::max(width, name.size());
        for (const auto& [name, value] : items_)
            w.Line("#define " + name + std::string(width - name.size() + 1, ' ') + value);
    }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Smallest packed row: a null bitmap with one bit per nullable column, rounded up to whole bytes,
// plus the column sizes, with a VarBinary column counted as 8 bytes. A nullable 4-byte column and
// a nullable VarBinary give 1 + 4 + 8 = 13; nine nullable columns would need a 2-byte bitmap.
int64_t MinPackedSize(const TableDef& t) {
    int64_t nullable = 0;
    int64_t sum = 0;
    for (const auto& c : t.Columns) {
        if (!c.NotNull) ++nullable;
        sum += c.Type == TovelType::VarBinary ? 8 : c.ByteSize();
    }
    return (nullable + 7) / 8 + sum;
}

std::string LockMacro(LockStrategy strategy) {
    switch (strategy) {
    case LockStrategy::Mtx:
        return "VTOR_LOCK_MTX";
    case LockStrategy::Pthread:
        return "VTOR_LOCK_PTHREAD";
    case LockStrategy::Spin:
        return "VTOR_LOCK_SPIN";
    // None leaves the switch and shares the final return with any value that has no case.
    case LockStrategy::None:
        break;
    }
    return "VTOR_LOCK_NONE";
}

// Uses the first eight characters, padded on the left with zeros, so "abc" becomes
// UINT32_C(0x00000abc). They are pasted in as they stand and must therefore be hex digits for the
// literal to compile.
std::string ChecksumLiteral(const std::string& checksum) {
    std::string hex = checksum.substr(0, 8);
    if (hex.size() < 8) hex.insert(0, 8 - hex.size(), '0');
    return "UINT32_C(0x" + hex + ")";
}

void EmitSlotMacros(CodeWriter& w, const std::vector<TableDef>& tables, const Slots& s) {
    for (size_t i = 0; i < s.Tables.size(); ++i) {
        const TableDef& slot = s.Tables[i];
        // A live table takes its sizes from the current definition, even if the history holds an
        // older one. A dropped table falls back to the historical definition, so migration code
        // can still learn its row size.
        const TableDef* current = CurrentTable(tables, slot.Name);
        const TableDef& t = current ? *current : slot;
        std::string T = "VTOR_TABLE_" + Upper(slot.Name);
        w.Line(current ? "/* Table " + slot.Name + " */"
                       : "/* Table " + slot.Name + " (historical only -- slot reserved for migration code) */");
        // A fresh run per table aligns each block by itself, while the index and foreign-key
        // macros below each share one run.
        Defines d;
        d.Add(T + "_ID", U(static_cast<int64_t>(i)))
            .Add("VTOR_OWNER_TABLE_" + Upper(slot.Name), "VTOR_OWNER_TABLE(" + U(static_cast<int64_t>(i)) + ")")
            .Add(T + "_ROW_SIZE", U(t.RowByteSize()));
        // Without a VarBinary column this macro is not defined, so generated code may use it just
        // for tables that have one.
        if (t.HasVarBinary()) d.Add(T + "_MIN_PACKED_SIZE", U(MinPackedSize(t)));
        d.Add(T + "_REPLICAS", U(t.Replicas)).Add(T + "_LIVE", U(current ? 1 : 0));
        // Defined for live tables with a positive row estimate; in other cases the macro is absent
        // and not zero.
        if (current && t.ExpectedRows > 0) d.Add(T + "_EXPECT", U(t.ExpectedRows));
        d.WriteTo(w);
        w.Blank();
    }

    Defines idx;
    for (size_t i = 0; i < s.Indexes.size(); ++i) {
        const auto& slot = s.Indexes[i];
        // The table name is part of the macro, so indexes of the same name on different tables
        // stay distinct.
        std::string TI = Upper(slot.first) + "_" + Upper(slot.second.Name);
        idx.Add("VTOR_IDX_" + TI, U(static_cast<int64_t>(i)))
            .Add("VTOR_OWNER_INDEX_" + TI, "VTOR_OWNER_INDEX(" + U(static_cast<int64_t>(i)) + ")")
            .Add("VTOR_IDX_" + TI + "_LIVE", U(IndexIsLive(tables, slot) ? 1 : 0));
    }
    // At least 1 even without indexes, because C does not allow an array of length zero.
    idx.Add("VTOR_MAX_INDEXES", U(std::max<int64_t>(1, static_cast<int64_t>(s.Indexes.size()))));
    idx.WriteTo(w);
    w.Blank();

    Defines fk;
    for (size_t i = 0; i < s.ForeignKeys.size(); ++i) {
        const auto& slot = s.ForeignKeys[i];
        std::string TC = Upper(slot.first) + "_" + Upper(slot.second);
        fk.Add("VTOR_FK_" + TC, U(static_cast<int64_t>(i)))
            .Add("VTOR_OWNER_FK_" + TC, "VTOR_OWNER_FK(" + U(static_cast<int64_t>(i)) + ")")
            .Add("VTOR_FK_" + TC + "_LIVE", U(FkIsLive(tables, slot) ? 1 : 0));
    }
    // Same lower bound as for the indexes.
    fk.Add("VTOR_MAX_FK_INDEXES", U(std::max<int64_t>(1, static_cast<int64_t>(s.ForeignKeys.size()))));
    fk.WriteTo(w);
}

} // namespace

// The current replica counts are repeated for every version, as nothing here tells what earlier
// versions used. With a table of 3 replicas, one index on it and no foreign keys, each version
// gets {3}, {3} and {1}.
std::vector<PerVersionReplicaCounts> ConfigEmitter::BuildDefaultPerVersionReplicaCounts(
    const std::vector<TableDef>& tables, const std::vector<TableDef>& tableSlots,
    const std::vector<IndexSlot>& indexSlots, const std::vector<FkSlot>& fkSlots, int32_t versionCount) {
    PerVersionReplicaCounts one;
    // Filling with 1 first gives an empty slot list its single entry; the loops then overwrite the
    // entries that have a slot.
    one.Tables.assign(std::max<size_t>(1, tableSlots.size()), 1);
    one.Indexes.assign(std::max<size_t>(1, indexSlots.size()), 1);
    one.ForeignKeys.assign(std::max<size_t>(1, fkSlots.size()), 1);
    for (size_t i = 0; i < tableSlots.size(); ++i) one.Tables[i] = SlotReplicas(tables, tableSlots[i].Name);
    for (size_t i = 0; i < indexSlots.size(); ++i) one.Indexes[i] = SlotReplicas(tables, indexSlots[i].first);
    for (size_t i = 0; i < fkSlots.size(); ++i) one.ForeignKeys[i] = SlotReplicas(tables, fkSlots[i].first);
    return std::vector<PerVersionReplicaCounts>(static_cast<size_t>(std::max(1, versionCount)), one);
}

// All checks run before the first template is written, so a failing layout throws without
// producing partial text.
std::string ConfigEmitter::Emit(const GeneratorConfig& config, const std::vector<TableDef>& tables,
                                const EmitHistory& history, const RuntimeParts& parts) {
    // SchemaVersion is the number of versions to assume when the history has no sizes.
    Slots s = Resolve(tables, history, config.SchemaVersion);

    SuperblockLayout sb = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables);
    RuntimeLayoutCalculator::ValidateSuperblockLayout(config, sb);
    RuntimeLayoutCalculator::ValidateMetadataRecordLayout(config, sb);
    BetreeLayout tree = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4);
    BlockPermutation perm = RuntimeLayoutCalculator::DescribeBlockPermutation(config);
    // Has to follow both Resolve and the layout description, since it compares the slot lists of
    // one with the capacities of the other.
    CheckSlotsFitCapacities(s, sb);

    // The cache size, overflow chain length and block count below are worked out in logical
    // blocks, not physical ones.
    const int64_t l = config.LogicalBlockSize();
    const int64_t n = config.LogicalBlockCount();
    CodeWriter w;
    // CACHE_BLOCKS divides rounding down but never drops below 1: a 65536-byte cache with
    // 4096-byte logical blocks gives 16, and a 2048-byte cache gives 1. ID_MAX is inserted without
    // a suffix because the layout already supplies it as macro text.
    RuntimeTemplate::Write(w, "config/geometry.h",
                           {
                               {"PHYSICAL_BLOCK_SIZE", U(config.BlockSize)},
                               {"PHYSICAL_BLOCK_COUNT", U64(config.BlockCount)},
                               {"BLOCKS_PER_LOGICAL", U(config.BlocksPerLogical())},
                               {"BLOCK_SIZE", U(l)},
                               {"BLOCK_COUNT", U64(n)},
                               {"PROGRAM_PAGE_SIZE", U(config.ProgramPageSize)},
                               {"PERM_BITS", U(perm.Bits)},
                               {"PERM_STRIDE", "UINT64_C(" + std::to_string(perm.Stride) + ")"},
                               {"PERM_OFFSET", "UINT64_C(" + std::to_string(perm.Offset) + ")"},
                               {"CACHE_SIZE", U(config.CacheSize)},
                               {"CACHE_BLOCKS", U(std::max<int64_t>(1, config.CacheSize / l))},
                               {"TOUCHED", U(config.TouchedBlocksCapacity)},
                               {"ID_BYTES", U(sb.IdLayout.Bytes)},
                               {"ID_BITS", U(sb.IdLayout.Bits)},
                               {"ID_MAX", sb.IdLayout.MaxMacro},
                               {"FAT_WORDS", U(tree.FatPtrWords)},
                               {"FAT_SIZE", U(tree.FatPtrSize)},
                               {"FANOUT", U(tree.MaxFanout)},
                               {"PIVOT", U(tree.MaxPivotBytes)},
                               {"DEPTH", U(tree.MaxDepth)},
                               {"OVF_CHAIN", U(RuntimeLayoutCalculator::MaxOverflowChainLength(tables, l))},
                               {"RESERVED", U(StorageCalculator::ReservedBlocksFor(tables, config))},
                           });
    // The switches are plain 0 or 1, which can be tested in #if. A part turned off in RuntimeParts
    // arrives here as 0.
    RuntimeTemplate::Write(w, "config/options.h",
                           {{"INTERNAL_ASSERTS", config.InternalAsserts ? "1" : "0"},
                            {"LOCK_STRATEGY", LockMacro(config.LockStrategy)},
                            {"RANGE_SCAN", parts.RangeScan ? "1" : "0"},
                            {"INDEX_COUNT", parts.IndexCount ? "1" : "0"},
                            {"OVERFLOW_CHAINS", parts.OverflowChains ? "1" : "0"}});
    RuntimeTemplate::Write(w, "config/identity.h", {{"VERSION", U(config.SchemaVersion)},
                                                    {"CHECKSUM", ChecksumLiteral(config.SchemaChecksum)}});
    // The slot macros vary in number, so they are written to a separate writer and handed to the
    // template as one block of text.
    CodeWriter slotMacros;
    EmitSlotMacros(slotMacros, tables, s);
    // TABLE_COUNT counts the current tables, while the slot ids run over the resolved list, which
    // may be longer when the history holds dropped tables.
    RuntimeTemplate::Write(w, "config/slots.h",
                           {
                               {"TABLE_CAP", U(sb.TableCapacity)},
                               {"INDEX_CAP", U(sb.IndexCapacity)},
                               {"FK_CAP", U(sb.FkCapacity)},
                               {"TABLE_COUNT", U(static_cast<int64_t>(tables.size()))},
                               {"READ_REPAIR", U(config.ReadRepairAttempts)},
                               {"SLOT_MACROS", slotMacros.ToString()},
                               {"VERSIONS", U(static_cast<int64_t>(s.Sizes.size()))},
                           });
    return w.ToString();
}

// The array is as long as the capacity macro says, and C sets the elements after the listed ones
// to zero, so unused slots read as not live. Three slots with the middle one dropped give 1U, 0U,
// 1U.
void ConfigEmitter::EmitLivenessArray(CodeWriter& w, const std::string& arrayName, const std::string& capacityMacro,
                                      int32_t count, const std::function<bool(int32_t)>& isLive) {
    std::string entries;
    for (int32_t i = 0; i < count; ++i) entries += std::string(i ? ", " : "") + (isLive(i) ? "1U" : "0U");
    // An initializer needs at least one value in older C, so an empty list writes a single zero.
    if (count <= 0) entries = "0U";
    w.Line("const uint8_t " + arrayName + "[" + capacityMacro + "] =");
    w.Line("{");
    w.Indent();
    w.Line(entries);
    w.Dedent();
    w.Line("};");
}

// Writes one row per entry of perVersion and count values in each row. Elements beyond those are
// zero by C's rules, so a count of 0 marks a slot that no list covers.
void ConfigEmitter::EmitReplicaByVersionArray(
    CodeWriter& w, const std::string& arrayName, const std::string& versionMacro, const std::string& capacityMacro,
    const std::vector<PerVersionReplicaCounts>& perVersion, int32_t count,
    const std::function<const std::vector<int32_t>&(const PerVersionReplicaCounts&)>& select) {
    w.Line("const uint8_t " + arrayName + "[" + versionMacro + "][" + capacityMacro + "] =");
    w.Line("{");
    w.Indent();
    for (size_t v = 0; v < perVersion.size(); ++v) {
        const std::vector<int32_t>& counts = select(perVersion[v]);
        std::string entries;
        for (int32_t j = 0; j < count; ++j) {
            // A version may record fewer counts than there are slots now; the missing ones become
            // 1, and values below 1 are raised to 1. Counts {3, 0} with count 3 give 3U, 1U, 1U.
            int32_t value = static_cast<size_t>(j) < counts.size() ? counts[static_cast<size_t>(j)] : 1;
            entries += std::string(j ? ", " : "") + U(std::max(1, value));
        }
        if (count <= 0) entries = "1U";
        // Rows are stored from index 0 but labelled from 1, so the row for version v sits at index
        // v - 1.
        w.Line("/* v" + std::to_string(v + 1) + " */ { " + entries + " }" + (v + 1 < perVersion.size() ? "," : ""));
    }
    w.Dedent();
    w.Line("};");
}

std::string ConfigEmitter::EmitSource(const std::vector<TableDef>& tables, const EmitHistory& history) {
    // Without a configuration the version count comes from the per-version
    // data when given; the driver always passes the sizes.
    int32_t versions = history.ReplicaCounts ? Count(history.ReplicaCounts->size()) : 1;
    // Passing the history given to Emit keeps these arrays in step with the ids in the header.
    Slots s = Resolve(tables, history, versions);

    CodeWriter w;
    w.Blank();
    w.Line("/* Slot tables: liveness and replica counts of every table, index and");
    w.Line(" * foreign-key slot, and the same for every schema version. */");
    EmitLivenessArray(w, "vtor_table_live_", "VTOR_SB_TABLE_CAPACITY", Count(s.Tables.size()),
                      [&](int32_t i) { return CurrentTable(tables, s.Tables[static_cast<size_t>(i)].Name) != nullptr; });
    w.Blank();
    // Liveness of index and FK slots compares "<table>::<name>" keys without
    // regard to case, which is what IndexIsLive and FkIsLive do.
    EmitLivenessArray(w, "vtor_index_live_", "VTOR_SB_INDEX_CAPACITY", Count(s.Indexes.size()),
                      [&](int32_t i) { return IndexIsLive(tables, s.Indexes[static_cast<size_t>(i)]); });
    w.Blank();
    EmitLivenessArray(w, "vtor_fk_live_", "VTOR_SB_FK_CAPACITY", Count(s.ForeignKeys.size()),
                      [&](int32_t i) { return FkIsLive(tables, s.ForeignKeys[static_cast<size_t>(i)]); });
    w.Blank();

    // Writes the current replica counts as a one-dimensional array; the per-version arrays further
    // down record the counts for each version.
    auto replicaArray = [&](const std::string& name, const std::string& capacity, const std::vector<int32_t>& counts) {
        std::string entries;
        for (size_t i = 0; i < counts.size(); ++i) entries += std::string(i ? ", " : "") + U(counts[i]);
        if (counts.empty()) entries = "1U";
        w.Line("const uint8_t " + name + "[" + capacity + "] =");
        w.Line("{");
        w.Indent();
        w.Line(entries);
        w.Dedent();
        w.Line("};");
        w.Blank();
    };
    std::vector<int32_t> tr, ir, fr;
    // One push per slot in slot order, so position i here belongs to the same slot as entry i of
    // the liveness arrays.
    for (const auto& t : s.Tables) tr.push_back(SlotReplicas(tables, t.Name));
    for (const auto& i : s.Indexes) ir.push_back(SlotReplicas(tables, i.first));
    for (const auto& f : s.ForeignKeys) fr.push_back(SlotReplicas(tables, f.first));
    replicaArray("vtor_table_replicas_", "VTOR_SB_TABLE_CAPACITY", tr);
    replicaArray("vtor_index_replicas_", "VTOR_SB_INDEX_CAPACITY", ir);
    replicaArray("vtor_fk_replicas_", "VTOR_SB_FK_CAPACITY", fr);

    // The lambdas spell out their reference return type because a deduced one would return a copy,
    // and the reference passed on by std::function would then dangle.
    EmitReplicaByVersionArray(w, "vtor_table_replicas_by_version_", "VTOR_SB_MAX_SCHEMA_VERSION",
                              "VTOR_SB_TABLE_CAPACITY", s.Replicas, Count(s.Tables.size()),
                              [](const PerVersionReplicaCounts& r) -> const std::vector<int32_t>& { return r.Tables; });
    w.Blank();
    EmitReplicaByVersionArray(w, "vtor_index_replicas_by_version_", "VTOR_SB_MAX_SCHEMA_VERSION",
                              "VTOR_SB_INDEX_CAPACITY", s.Replicas, Count(s.Indexes.size()),
                              [](const PerVersionReplicaCounts& r) -> const std::vector<int32_t>& { return r.Indexes; });
    w.Blank();
    EmitReplicaByVersionArray(
        w, "vtor_fk_replicas_by_version_", "VTOR_SB_MAX_SCHEMA_VERSION", "VTOR_SB_FK_CAPACITY", s.Replicas,
        Count(s.ForeignKeys.size()),
        [](const PerVersionReplicaCounts& r) -> const std::vector<int32_t>& { return r.ForeignKeys; });
    w.Blank();

    // Each row lists tables, indexes and foreign keys in that order, which has to match the field
    // order of vtor_sb_sizes_t, as the initializers are positional.
    w.Line("const vtor_sb_sizes_t vtor_sb_sizes_by_version_[VTOR_SB_MAX_SCHEMA_VERSION] =");
    w.Line("{");
    w.Indent();
    for (size_t v = 0; v < s.Sizes.size(); ++v) {
        const auto& z = s.Sizes[v];
        w.Line("/* v" + std::to_string(v + 1) + " */ { " + U(std::max(0, z.Tables)) + ", " +
               U(std::max(0, z.Indexes)) + ", " + U(std::max(0, z.ForeignKeys)) + " }" + (v + 1 < s.Sizes.size() ? "," : ""));
    }
    w.Dedent();
    w.Line("};");
    w.Blank();
    return w.ToString();
}

} // namespace vantorel
