/*
 * Derives the storage runtime's fixed sizes from the block size, the block count and the schema,
 * and throws when a configuration cannot hold them. The logical block count drives the chain: it
 * picks the id width, which together with tree depth and bitmap chunk count gives the superblock
 * size that the validators compare with a block's payload. The second half estimates disk use and
 * checks that a device has room for one row in every table, reusing the same widths and depths.
 * The functions keep no state, so the one required order is to describe a superblock layout before
 * validating it.
 */
#include "core/budget/RuntimeLayoutCalculator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/budget/BudgetCalculators.hpp"
#include "core/model/Errors.hpp"

namespace vantorel {

namespace {

// Limits a record's payload whatever the block size is: a superblock image above it is refused,
// and a row above it goes to an overflow chain even where a large block would have room.
constexpr int32_t kMaxRecordPayload = 65535;
// These blocks come off the device before the reserve is computed, so a device needs at least 17
// logical blocks to leave one for anything else.
constexpr int64_t kSuperblockRingBlocks = 16;
// The worst case for sizes that must hold for a table with any replica count up to four; tree
// depth does not depend on it.
constexpr int32_t kMaxDataReplicas = 4;
// Multiplied by the tree depth and the id width, this is often the largest term of a small
// superblock: 8 stacks * depth 12 * 2-byte ids = 192 bytes.
constexpr int32_t kMarkerStackCount = 8;
// Record framing of the generated runtime: an 11-byte header and a CRC.
constexpr int64_t kRecordOverhead = 15;
// Added once per chunk reference next to the replica ids, so it reduces what each block of an
// overflow chain can carry.
constexpr int64_t kBlockRefTagBytes = 8;

std::string S(int64_t v) { return std::to_string(v); }

// Overflow-checked steps: the generator refuses instead of wrapping.
int64_t CheckedAdd(int64_t a, int64_t b, const char* what) {
    // On overflow r receives the wrapped value, so it may be used only after the test. The text in
    // what ends the error sentence and should be a noun phrase.
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw VantorelError(std::string("Arithmetic overflow computing ") + what + ".");
    return r;
}

int64_t CheckedMul(int64_t a, int64_t b, const char* what) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) throw VantorelError(std::string("Arithmetic overflow computing ") + what + ".");
    return r;
}

int32_t ToInt32(int64_t v, const char* what) {
    // The range is tested before the cast, because narrowing first would yield a plausible but
    // wrong size.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw VantorelError(std::string("Arithmetic overflow computing ") + what + ".");
    return static_cast<int32_t>(v);
}

// Raises an offset to the next multiple of a field's alignment.
int64_t AlignUp(int64_t offset, int64_t alignment, const char* what) {
    if (alignment <= 1) return offset;
    // Offset 13 at alignment 8 has remainder 5 and moves up by 3 to 16; an offset that is already
    // aligned stays put. Offsets are expected to be non-negative.
    int64_t rem = offset % alignment;
    return rem == 0 ? offset : CheckedAdd(offset, alignment - rem, what);
}

// Ceiling of a / b for b > 0, without the a + b - 1 step that could wrap.
int64_t CeilDiv(int64_t a, int64_t b) {
    // Division truncates towards zero, which already is the ceiling for a negative a, so the
    // quotient is raised only for a positive one: 10 / 4 gives 2 with a remainder and becomes 3.
    int64_t q = a / b;
    if (a % b != 0 && a > 0) ++q;
    return q;
}

// Euclid's algorithm; a result of 1 means the two share no factor. Gcd(256, 1000) is 8, Gcd(257,
// 1000) is 1.
uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int32_t TableIndexCount(const std::vector<TableDef>& tables) {
    // Summed in 64 bits and narrowed at the end, so an excessive count throws instead of wrapping.
    int64_t n = 0;
    for (const auto& t : tables) n += static_cast<int64_t>(t.Indexes.size());
    return ToInt32(n, "the index count");
}

int32_t TableFkCount(const std::vector<TableDef>& tables) {
    int64_t n = 0;
    for (const auto& t : tables)
        for (const auto& c : t.Columns)
            if (c.ForeignKey) ++n;
    return ToInt32(n, "the foreign-key count");
}

} // namespace

// Walks the header field by field as a C compiler would place it, so the order of the steps must
// follow the order of the fields. Ids of 2 or 4 bytes both give 40 bytes, because padding before
// the 8-byte field absorbs the difference; 8-byte ids give 48. The first parameter has no
// influence.
int32_t RuntimeLayoutCalculator::ComputeBlockHeaderSize(int32_t, int32_t idBytes) {
    if (idBytes <= 0) throw ArgumentError("A block id must be at least one byte wide.", "idBytes");
    const char* what = "the block header size";
    int64_t off = 8;                              // 8-byte field at offset 0
    off = CheckedAdd(AlignUp(off, idBytes, what), idBytes, what); // first block id
    off = CheckedAdd(AlignUp(off, idBytes, what), idBytes, what); // second block id
    off = CheckedAdd(AlignUp(off, 8, what), 8, what);             // 8-byte field
    off = CheckedAdd(AlignUp(off, 4, what), 8, what);             // two 4-byte fields
    off = CheckedAdd(off, 2, what);                               // two 1-byte fields
    off = CheckedAdd(AlignUp(off, 2, what), 2, what);             // one 2-byte field
    // Rounding the end up to 8 keeps whatever follows the header aligned: with 4-byte ids the
    // fields end at 36 and the header becomes 40.
    return ToInt32(AlignUp(off, 8, what), what);
}

// Picks the narrowest unsigned type for the logical block count. Crossing a threshold changes the
// header, the tree pointers and the superblock together, so those sizes must use the width
// returned here.
DiskBlockIdLayout RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(const GeneratorConfig& config) {
    // With 65535 blocks the ids run from 0 to 65534, which leaves 65535 free as the marker; one
    // block more needs the 32-bit type.
    int64_t n = config.LogicalBlockCount();
    // The largest value of the chosen type is never a valid block id.
    if (n <= 65535) return {"uint16_t", "UINT16_MAX", 16, 2};
    if (n <= 4294967295LL) return {"uint32_t", "UINT32_MAX", 32, 4};
    return {"uint64_t", "UINT64_MAX", 64, 8};
}

// Chooses the parameters by the shape of the block count: a power of two gets its exponent as the
// third value, anything else gets a first value coprime to the count. Multiplying by a coprime
// modulo n maps 0 to n-1 onto itself without collisions, which a permutation needs.
BlockPermutation RuntimeLayoutCalculator::DescribeBlockPermutation(const GeneratorConfig& config) {
    int64_t n = config.LogicalBlockCount();
    if (n < 0) throw VantorelError("Arithmetic overflow: the logical block count " + S(n) + " is negative.");
    // Zero means the physical blocks do not fill one logical block, so the message quotes the
    // number that would.
    if (n == 0)
        throw ArgumentError("--block-count " + S(config.BlockCount) + " is too small for --block-size " +
                                S(config.BlockSize) + ". Raise --block-count to at least " +
                                S(config.BlocksPerLogical()) + ".",
                            "config");
    auto un = static_cast<uint64_t>(n);
    if (un == 1) return {1, 0, 0};
    // For a power of two the trailing zero count is the exact base-2 logarithm: 1024 blocks give
    // 10.
    if (std::has_single_bit(un)) return {1, 0, static_cast<int32_t>(std::countr_zero(un))};
    uint64_t p = 1;
    while (p < un) p <<= 1; // n < 2^63, so p reaches at most 2^63
    // A quarter of the power of two at or above n is where the search starts. For n = 1000, p is
    // 1024 and c is 256; 256 shares the factor 8 with 1000, so the search returns 257.
    uint64_t c = p >> 2;
    if (c == 0) c = 1;
    return {NearestCoprime(c, un), 0, 0};
}

// Tries start itself, then start + 1, start - 1, start + 2 and so on, so that of two equally near
// candidates the larger wins. Falls back to 1, which is coprime to everything.
uint64_t RuntimeLayoutCalculator::NearestCoprime(uint64_t start, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        // start + i < n, written so that the sum cannot wrap.
        if (start < n && i < n - start) {
            uint64_t up = start + i;
            if (Gcd(up, n) == 1) return up;
        }
        // Requiring i < start keeps the downward candidate at 1 or more, since zero and an
        // unsigned wrap are both ruled out.
        if (i > 0 && i < start) {
            uint64_t down = start - i;
            if (Gcd(down, n) == 1) return down;
        }
        // Past both ends nothing is left to try.
        if (i >= start && (start >= n || i >= n - start)) break;
    }
    return 1;
}

// Derives the id width and the block count from the configuration, so callers holding only a
// configuration get the same layout as those that pass the numbers themselves.
BetreeLayout RuntimeLayoutCalculator::DescribeBetreeLayout(const GeneratorConfig& config, int32_t replicaCount) {
    int32_t idBytes = DescribeDiskBlockIdLayout(config).Bytes;
    return DescribeBetreeLayout(config.LogicalBlockSize(), replicaCount, idBytes, config.LogicalBlockCount());
}

BetreeLayout RuntimeLayoutCalculator::DescribeBetreeLayout(int32_t logicalBlockSize, int32_t replicaCount,
                                                           int32_t idBytes, int64_t logicalBlockCount) {
    BetreeLayout layout;
    // One word more than there are replicas, each as wide as a block id: four replicas with 4-byte
    // ids take 5 words, or 20 bytes.
    int64_t words = CheckedAdd(replicaCount, 1, "the tree pointer width");
    layout.FatPtrWords = ToInt32(words, "the tree pointer width");
    layout.FatPtrSize = ToInt32(CheckedMul(words, idBytes, "the tree pointer size"), "the tree pointer size");

    // The fanout grows with the square root of the block size: 4096 / 16 = 256 gives 16. The inner
    // maximum keeps tiny blocks from feeding zero into the root.
    double fan = std::ceil(std::sqrt(static_cast<double>(std::max(1, logicalBlockSize / 16))));
    int32_t fanout = 0;
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so both are
    // handled before the cast.
    if (std::isnan(fan))
        fanout = 0;
    else if (fan >= 2147483648.0)
        fanout = std::numeric_limits<int32_t>::max();
    else
        fanout = static_cast<int32_t>(fan);
    // The lower bound applies to blocks of up to 256 bytes, the upper one from 65536 bytes on.
    layout.MaxFanout = std::clamp(fanout, 4, 64);

    layout.MaxPivotBytes = 32;

    // Handled apart because count - 1 would be zero or negative here, and a negative value would
    // turn into a huge unsigned one.
    if (logicalBlockCount < 2) {
        layout.MaxDepth = 3;
    } else {
        // Depth is the floor of log2(count - 1) plus 3: 1024 blocks give 9 + 3 = 12, and 1025 give
        // 13. The superblock's marker stacks and the block reserve both scale with it.
        auto v = static_cast<uint64_t>(logicalBlockCount - 1) | 1U;
        layout.MaxDepth = static_cast<int32_t>(std::bit_width(v)) - 1 + 3;
    }
    return layout;
}

int32_t RuntimeLayoutCalculator::ComputeBitmapChunkCount(int64_t totalBlocks, int32_t blockSize) {
    // 15 bytes of record overhead per chunk record; the rest is whole 32-bit words.
    int64_t bits = ((static_cast<int64_t>(blockSize) - 15) / 4) * 32;
    // Blocks of up to 18 bytes leave no whole word after the overhead. Testing this first also
    // protects the division below from a zero or negative divisor.
    if (bits <= 0)
        throw ArgumentError("--block-size " + S(blockSize) +
                                " is too small for the storage engine to manage any device (minimum required: 19 "
                                "bytes, recommended: 4096 or larger). Increase --block-size.",
                            "blockSize");
    // A 4096-byte block covers 1020 words or 32640 blocks, so 100000 blocks need 4 chunks; the
    // last one may be partly used.
    return ToInt32(CeilDiv(totalBlocks, bits), "the bitmap chunk count");
}

// A configured capacity may leave spare slots but may not be below what the schema uses. With none
// configured the actual count is taken, and either way the result is at least 1, so an empty
// schema still gets one slot.
int32_t RuntimeLayoutCalculator::ResolveCapacity(std::optional<int32_t> configured, int32_t actual,
                                                 const std::string& configName, const std::string& countName) {
    if (configured && *configured < actual)
        throw ArgumentError(configName + " (" + S(*configured) + ") must be >= " + countName + " (" + S(actual) +
                            ").");
    int32_t v = configured ? *configured : actual;
    return std::max(1, v);
}

SuperblockLayout RuntimeLayoutCalculator::DescribeSuperblockLayout(const GeneratorConfig& config,
                                                                   const std::vector<TableDef>& tables) {
    SuperblockLayout layout;
    layout.TableCapacity = ResolveCapacity(config.SuperblockTableCapacity, ToInt32(tables.size(), "the table count"),
                                           "SuperblockTableCapacity", "table count");
    layout.IndexCapacity =
        ResolveCapacity(config.SuperblockIndexCapacity, TableIndexCount(tables), "SuperblockIndexCapacity", "index count");
    layout.FkCapacity =
        ResolveCapacity(config.SuperblockFkCapacity, TableFkCount(tables), "SuperblockFkCapacity", "FK index count");

    // The id width has to be settled first, because the header, the chunk references and the
    // marker stacks below are all measured with it.
    layout.IdLayout = DescribeDiskBlockIdLayout(config);
    int32_t idBytes = layout.IdLayout.Bytes;
    int32_t l = config.LogicalBlockSize();
    // What remains of a logical block after its header: 4096 - 40 = 4056 bytes with 2- or 4-byte
    // ids.
    layout.BlockPayloadBytes =
        ToInt32(CheckedAdd(l, -static_cast<int64_t>(ComputeBlockHeaderSize(4, idBytes)), "the block payload size"),
                "the block payload size");

    int64_t n = config.LogicalBlockCount();
    int32_t chunks = ComputeBitmapChunkCount(n, l);
    int32_t depth = DescribeBetreeLayout(l, 4, idBytes, n).MaxDepth;
    layout.SuperblockSizeBytes = ComputeSuperblockSizeBytes(tables, layout.TableCapacity, layout.IndexCapacity,
                                                            layout.FkCapacity, idBytes, chunks, depth);
    return layout;
}

// Measures the image for the schema as it is, not for its capacities, which are passed but do not
// enter the sum. With 2-byte ids, one chunk, depth 12 and one single-replica table with one index:
// 43 + 2 + 18 + 10 + 192 + 1 = 266 bytes.
int32_t RuntimeLayoutCalculator::ComputeSuperblockSizeBytes(const std::vector<TableDef>& tables, int32_t, int32_t,
                                                            int32_t, int32_t idBytes, int32_t bitmapChunkCount,
                                                            int32_t maxDepth) {
    // Every term is small, but the sum is kept in 64 bits and checked so that
    // no schema can make it wrap.
    const char* what = "the superblock image size";
    int64_t id = idBytes;
    int64_t size = 41 + id;                                          // fixed fields
    size = CheckedAdd(size, CheckedMul(id, bitmapChunkCount, what), what); // bitmap chunk refs
    for (const auto& t : tables) {
        // One id per replica; the table's index and foreign-key references have the same width
        // because they share its replica count.
        int64_t ref = CheckedMul(t.Replicas, id, what);
        size = CheckedAdd(size, CheckedAdd(ref, 16, what), what); // root reference + tag, next id
        for (size_t i = 0; i < t.Indexes.size(); ++i) size = CheckedAdd(size, CheckedAdd(ref, 8, what), what);
        for (const auto& c : t.Columns)
            if (c.ForeignKey) size = CheckedAdd(size, CheckedAdd(ref, 8, what), what);
    }
    size = CheckedAdd(size, CheckedMul(CheckedMul(kMarkerStackCount, maxDepth, what), id, what), what);
    size = CheckedAdd(size, 1, what);
    if (size > std::numeric_limits<int32_t>::max())
        throw GenerationLayoutException(
            "Your schema is too large for the storage engine to manage: its superblock image would need " + S(size) +
            " bytes. Reduce the number of tables, indexes, foreign keys, or per-table replica counts in the schema.");
    return static_cast<int32_t>(size);
}

// An image exactly as large as the payload passes. ValidateMetadataRecordLayout asks for 8 bytes
// more and also applies the record limit, so passing here does not imply passing there.
void RuntimeLayoutCalculator::ValidateSuperblockLayout(const GeneratorConfig& config, const SuperblockLayout& layout) {
    if (layout.SuperblockSizeBytes <= layout.BlockPayloadBytes) return;
    const char* idx = layout.IndexCapacity == 1 ? "index" : "indexes";
    const char* fk = layout.FkCapacity == 1 ? "index" : "indexes";
    throw GenerationLayoutException(
        "Your schema (" + S(layout.TableCapacity) + " table" + (layout.TableCapacity != 1 ? "s" : "") + ", " +
        S(layout.IndexCapacity) + " secondary " + idx + ", " + S(layout.FkCapacity) + " foreign-key " + fk +
        ") is too large to fit in a " + S(config.BlockSize) + "-byte block (needs " +
        S(layout.SuperblockSizeBytes) + " bytes, only " + S(layout.BlockPayloadBytes) +
        " available per block). Increase --block-size, or reduce the number of tables, indexes, or foreign keys in "
        "the schema.");
}

int64_t RuntimeLayoutCalculator::ComputeSuperblockImageBound(const GeneratorConfig& config,
                                                             const SuperblockLayout& layout) {
    // The generated runtime sizes its image buffers for four replicas in every
    // slot of every capacity; that bound must fit a record too.
    const char* what = "the superblock image bound";
    int64_t id = layout.IdLayout.Bytes;
    int64_t chunks = ComputeBitmapChunkCount(config.LogicalBlockCount(), config.LogicalBlockSize());
    int64_t depth = DescribeBetreeLayout(config, kMaxDataReplicas).MaxDepth;
    // Each reference is priced at four ids plus 8 bytes, which is 16 bytes with 2-byte ids; table
    // slots add another 8 below.
    int64_t ref = CheckedAdd(CheckedMul(id, kMaxDataReplicas, what), 8, what);
    int64_t size = 41 + id;
    size = CheckedAdd(size, CheckedMul(id, chunks, what), what);
    // Capacities count here, so raising one can fail validation although the schema is unchanged.
    // With capacities of 1, 2-byte ids, one chunk and depth 12 the bound is 294 bytes.
    size = CheckedAdd(size, CheckedMul(CheckedAdd(ref, 8, what), layout.TableCapacity, what), what);
    size = CheckedAdd(size, CheckedMul(ref, layout.IndexCapacity, what), what);
    size = CheckedAdd(size, CheckedMul(ref, layout.FkCapacity, what), what);
    size = CheckedAdd(size, 1, what);
    size = CheckedAdd(size, CheckedMul(CheckedMul(kMarkerStackCount, depth, what), id, what), what);
    return size;
}

void RuntimeLayoutCalculator::ValidateMetadataRecordLayout(const GeneratorConfig& config,
                                                           const SuperblockLayout& layout) {
    int64_t s = layout.SuperblockSizeBytes;
    std::string schema = "Your schema (" + S(layout.TableCapacity) + " tables, " + S(layout.IndexCapacity) +
                         " indexes, " + S(layout.FkCapacity) + " foreign keys)";
    // Tested before the block fit because a larger block cannot help against this limit, and the
    // message therefore does not suggest one.
    if (s > kMaxRecordPayload)
        throw GenerationLayoutException(
            schema + " is too large for the storage engine to manage: it requires " + S(s) +
            " bytes of internal bookkeeping per device, but the per-block limit is 65535 bytes. Reduce the number of "
            "tables, indexes, foreign keys, or per-table replica counts in the schema.");
    if (s + 8 > layout.BlockPayloadBytes)
        throw GenerationLayoutException(schema + " does not fit in a " + S(config.BlockSize) +
                                        "-byte block (needs " + S(s + 8) +
                                        " bytes of internal bookkeeping per block, only " +
                                        S(layout.BlockPayloadBytes) +
                                        " available). Increase --block-size, or reduce the number of tables, "
                                        "indexes, or foreign keys in the schema.");
    int64_t bound = ComputeSuperblockImageBound(config, layout);
    if (bound > kMaxRecordPayload)
        throw GenerationLayoutException(
            schema + " is too large for the storage engine to manage: the generated runtime reserves " + S(bound) +
            " bytes for a superblock image (four replicas for every slot), but the per-block limit is 65535 bytes. "
            "Reduce the number of tables, indexes, or foreign keys in the schema.");
}

int64_t RuntimeLayoutCalculator::ComputeMaxValueBytes(const GeneratorConfig& config, int32_t headerSize) {
    const char* what = "the device capacity";
    int64_t n = config.LogicalBlockCount();
    int64_t payload = CheckedAdd(config.LogicalBlockSize(), -static_cast<int64_t>(headerSize), what);
    int64_t total = 0;
    // The last addend is a payload less 48 bytes, so the result is the payload of the whole device
    // plus nearly one more block.
    int64_t last = CheckedAdd(payload, -48, what);
    // The addition runs only if the multiplication did not overflow, so it never works on a
    // wrapped total.
    if (__builtin_mul_overflow(n, payload, &total) || __builtin_add_overflow(total, last, &total))
        throw GenerationLayoutException("--block-count " + S(config.BlockCount) +
                                        " is too large: the device capacity in bytes does not fit in 64 bits.");
    return total;
}

// ---------------------------------------------------------------------------

int64_t StorageCalculator::EstimateInternalNodes(int64_t leafCount, const GeneratorConfig& config) {
    // A single leaf is its own root, so there is nothing above it.
    if (leafCount <= 1) return 0;
    // A fanout below 2 would leave n unchanged in the loop and it would not end. A 4096-byte block
    // gives (4096 - 64) / 12 = 336.
    int64_t fan = std::max<int64_t>(2, (static_cast<int64_t>(config.LogicalBlockSize()) - 64) / 12);
    int64_t n = leafCount;
    int64_t total = 0;
    do {
        // Adds one level per pass until a single root remains: 1000 leaves at fanout 336 need 3
        // nodes and then 1, in total 4.
        n = CeilDiv(n, fan);
        total += n;
    } while (n > 1);
    return total;
}

int64_t StorageCalculator::EstimateTableBlocks(const TableDef& table, const GeneratorConfig& config) {
    if (table.ExpectedRows <= 0) return 0;
    int64_t row = table.RowByteSize();
    // At least one row per leaf, so a row wider than a block does not cause a division by zero
    // below. A 100-byte row in a 4096-byte block gives 4032 / 108 = 37.
    int64_t per = std::max<int64_t>(1, (static_cast<int64_t>(config.LogicalBlockSize()) - 64) / (row + 8));
    int64_t leaves = CeilDiv(table.ExpectedRows, per);
    const char* what = "the table block estimate";
    // For 10000 such rows there are 271 leaves and 1 internal node; two replicas double that to
    // 544 blocks.
    return CheckedMul(CheckedAdd(leaves, EstimateInternalNodes(leaves, config), what), table.Replicas, what);
}

int64_t StorageCalculator::EstimateIndexBlocks(const TableDef& table, const IndexDef& index,
                                               const GeneratorConfig& config) {
    if (table.ExpectedRows <= 0) return 0;
    int64_t key = 0;
    for (const auto& name : index.Columns) {
        auto it = std::find_if(table.Columns.begin(), table.Columns.end(),
                               [&](const ColumnDef& c) { return c.Name == name; });
        // A column name the table does not have adds nothing to the key width.
        if (it != table.Columns.end()) key = CheckedAdd(key, it->ByteSize(), "the index key size");
    }
    // An 8-byte key in a 4096-byte block gives 4032 / 20 = 201 entries per leaf, so 10000 rows
    // take 50 leaves and one root.
    int64_t per = std::max<int64_t>(1, (static_cast<int64_t>(config.LogicalBlockSize()) - 64) / (key + 12));
    int64_t leaves = CeilDiv(table.ExpectedRows, per);
    return leaves + EstimateInternalNodes(leaves, config);
}

int32_t StorageCalculator::ReservedBlocks(const std::vector<TableDef>&, const GeneratorConfig& config) {
    int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMaxDataReplicas).MaxDepth;
    const char* what = "the reserved block count";
    // Depends on the tree depth but not on the tables: depth 12 gives (12 + 2) * 4 = 56 blocks.
    return ToInt32(CheckedMul(CheckedAdd(depth, 2, what), 4, what), what);
}

int32_t StorageCalculator::ReservedBlocksFor(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    // Halved in 64 bits: a huge device must not wrap to a small reserve.
    int64_t spare = std::max<int64_t>(0, config.LogicalBlockCount() - kSuperblockRingBlocks) / 2;
    // The reserve takes at most half of what the ring leaves: 64 blocks would ask for 40 but get
    // (64 - 16) / 2 = 24. The minimum fits 32 bits because ReservedBlocks does, so the cast loses
    // nothing.
    return static_cast<int32_t>(std::min<int64_t>(ReservedBlocks(tables, config), spare));
}

int64_t StorageCalculator::TotalEstimatedBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    const char* what = "the total block estimate";
    // Starts with the ring and the reserve, so the total is above zero even when no table expects
    // rows.
    int64_t total = static_cast<int64_t>(ReservedBlocksFor(tables, config)) + kSuperblockRingBlocks;
    for (const auto& t : tables) {
        total = CheckedAdd(total, EstimateTableBlocks(t, config), what);
        for (const auto& idx : t.Indexes) total = CheckedAdd(total, EstimateIndexBlocks(t, idx, config), what);
    }
    return total;
}

namespace {

// Blocks per replica of the overflow chain a row of the table's largest
// packed size is written to; 0 when it fits a leaf record (the runtime spills
// a value whose record exceeds half a block, or half a program page).
int64_t OverflowChunksOfLargestRow(const TableDef& table, const GeneratorConfig& config, int64_t idBytes) {
    const int64_t l = config.LogicalBlockSize();
    const int64_t page = config.ProgramPageSize;
    // Pages matter only when smaller than a block. Without them a 4096-byte block allows (4096 -
    // 15) / 2 - 15 = 2025 bytes, which with an 8-byte key leaves 2013 for the row.
    const int64_t direct =
        page > 0 && page < l ? page / 2 - kRecordOverhead : (l - kRecordOverhead) / 2 - kRecordOverhead;
    const int64_t row = table.RowByteSize();
    const ColumnDef* pk = table.PrimaryKey();
    // Key length, value length (2 bytes) and the key itself, at its widest.
    const int64_t header = 3 + (pk != nullptr ? pk->ByteSize() : 8) + 1;
    if (row <= kMaxRecordPayload && header + row <= direct) return 0;
    const int64_t ref = static_cast<int64_t>(table.Replicas) * idBytes + kBlockRefTagBytes;
    // A chunk shares its block with the framing and a reference. With 4096-byte blocks, two
    // replicas and 2-byte ids it carries 4096 - 15 - 12 = 4069 bytes, so a 10000-byte row takes 3
    // chunks.
    const int64_t cap = std::min(l - kRecordOverhead - ref, static_cast<int64_t>(kMaxRecordPayload) - ref);
    // If no payload is left, the row is counted at one byte per chunk, which avoids dividing by
    // zero or less.
    return cap > 0 ? std::max<int64_t>(1, CeilDiv(row, cap)) : row;
}

int64_t ForeignKeyCount(const TableDef& table) {
    return std::count_if(table.Columns.begin(), table.Columns.end(),
                         [](const ColumnDef& c) { return c.ForeignKey.has_value(); });
}

// The same configuration with another physical block count.
GeneratorConfig WithBlockCount(const GeneratorConfig& config, int64_t blockCount) {
    // Works on a copy, so trying out block counts leaves the caller's configuration as it was.
    GeneratorConfig c = config;
    c.BlockCount = blockCount;
    return c;
}

} // namespace

int64_t StorageCalculator::UsableBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    const int64_t n = config.LogicalBlockCount();
    // Returning early covers devices that the ring fills completely. Above that, 1024 blocks leave
    // 1024 - 16 - 56 = 952.
    if (n <= kSuperblockRingBlocks) return 0;
    return std::max<int64_t>(0, n - kSuperblockRingBlocks - ReservedBlocksFor(tables, config));
}

int64_t StorageCalculator::FirstRowBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    const char* what = "the blocks of a first row";
    const int64_t idBytes = RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(config).Bytes;
    int64_t total = 0;
    for (const auto& t : tables) {
        // The table's own tree, each secondary index and each foreign-key
        // tree: one leaf each, all with the table's replica count.
        int64_t perReplica = 1 + static_cast<int64_t>(t.Indexes.size()) + ForeignKeyCount(t);
        // Added before the replica factor because each replica stores its own chain.
        perReplica = CheckedAdd(perReplica, OverflowChunksOfLargestRow(t, config, idBytes), what);
        total = CheckedAdd(total, CheckedMul(perReplica, t.Replicas, what), what);
    }
    // A commit that writes a full superblock image puts every dirty bitmap
    // chunk into a fresh block while the chunk blocks it replaces stay in
    // use until the image is durable.
    const int64_t chunks =
        RuntimeLayoutCalculator::ComputeBitmapChunkCount(config.LogicalBlockCount(), config.LogicalBlockSize());
    // Two blocks per chunk, the old and the new one. A table with one index, two replicas and a
    // small row on a one-chunk device needs 2 * 2 + 2 = 6 blocks.
    return CheckedAdd(total, CheckedMul(chunks, 2, what), what);
}

int64_t StorageCalculator::MinimumBlockCount(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    const int64_t perLogical = config.BlocksPerLogical();
    // Whole logical blocks only: the physical blocks past the last one are unused.
    int64_t n = std::max<int64_t>(config.LogicalBlockCount(), kSuperblockRingBlocks + 1);
    // Bounds the search so that n * perLogical stays within 64 bits.
    const int64_t limit = std::numeric_limits<int64_t>::max() / perLogical;
    for (; n <= limit; ++n) {
        // Both sides are recomputed for each candidate, since the id width, chunk count and depth
        // behind them change with the block count. If 6 blocks are needed, 26 logical blocks leave
        // 5 after ring and reserve, and 27 leave 6, so 27 is the answer.
        const GeneratorConfig c = WithBlockCount(config, n * perLogical);
        if (UsableBlocks(tables, c) >= FirstRowBlocks(tables, c)) break;
    }
    if (n > limit) throw VantorelError("Arithmetic overflow computing the smallest block count.");
    // The configured count can include physical blocks past the last whole logical one; the
    // maximum keeps the suggestion from falling below it.
    return std::max<int64_t>(config.BlockCount, n * perLogical);
}

void StorageCalculator::CheckRoomForFirstRows(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
    // A device no larger than the ring skips the room calculation and gets the shorter message at
    // the end, as it has no usable blocks to quote.
    if (config.LogicalBlockCount() > kSuperblockRingBlocks) {
        const int64_t need = FirstRowBlocks(tables, config);
        const int64_t usable = UsableBlocks(tables, config);
        if (usable >= need) return;
        throw GenerationLayoutException(
            "--block-count=" + S(config.BlockCount) + " is too small to store a row in every table: that takes " +
            S(need) + " free " + S(config.LogicalBlockSize()) +
            "-byte blocks (a leaf per replica of every table, index and foreign-key tree, the overflow "
            "chain of a row that does not fit a leaf, and the bitmap chunks), and " + S(usable) + " remain after the superblock ring (16) and the reserve (" +
            S(ReservedBlocksFor(tables, config)) + "). Raise --block-count to at least " +
            S(MinimumBlockCount(tables, config)) + ".");
    }
    throw GenerationLayoutException("--block-count=" + S(config.BlockCount) + " is too small. " +
                                    "Raise --block-count to at least " + S(MinimumBlockCount(tables, config)) + ".");
}

int64_t RuntimeLayoutCalculator::MaxOverflowChainLength(const std::vector<TableDef>& tables, int64_t logicalBlockSize) {
    int64_t v = 0;
    for (const auto& t : tables)
        for (const auto& c : t.Columns)
            if (c.Type == TovelType::VarBinary) v = std::max<int64_t>(v, c.ArrayLength);
    // Without a VARBINARY column of at least one byte the chain length is 1.
    if (v < 1) return 1;
    // Each block is counted as carrying half its size, and 4 are added on top: 10000 bytes in
    // 4096-byte blocks give 5 + 4 = 9. The block size must be at least 2, because half of it is
    // the divisor.
    int64_t h = logicalBlockSize / 2;
    return (v + h - 1) / h + 4;
}

bool RuntimeLayoutCalculator::EntriesMayOverflow(const SchemaModel& model, const GeneratorConfig& config) {
    // The runtime's largest leaf record payload it writes in place
    // (VTOR_LEAF_DIRECT_PAYLOAD_CAP_): half a program page where pages are
    // smaller than a block, else half a block, less the record framing.
    const int64_t l = config.LogicalBlockSize();
    const int64_t page = config.ProgramPageSize;
    const int64_t cap = page > 0 && page < l ? page / 2 - kRecordOverhead : (l - kRecordOverhead) / 2 - kRecordOverhead;
    const int64_t limit = std::min<int64_t>(cap, kMaxRecordPayload);
    // Pivot size does not vary with the replica count, so the maximum passed here has no effect on
    // the answer.
    const int64_t pivot = DescribeBetreeLayout(config, kMaxDataReplicas).MaxPivotBytes;
    // A leaf entry's payload: key length, value length (2), key, value.
    auto fits = [&](int64_t key, int64_t value) { return 3 + key + value <= limit; };
    // Checks an entry whose key and value are both of pivot size, independent of the schema: 3 +
    // 32 + 32 = 67 bytes must fit.
    if (!fits(pivot, pivot)) return true;
    auto rowFits = [&](const TableDef& t) {
        const ColumnDef* pk = t.PrimaryKey();
        // Keys count up to the pivot size at most, and a table without a primary key is charged
        // the full pivot. In a 4096-byte block with a 32-byte key, the row struct may then take
        // 2025 - 35 = 1990 bytes.
        const int64_t key = pk ? std::min<int64_t>(pk->ByteSize(), pivot) : pivot;
        return fits(key, budget::RowStructBytes(t));
    };
    for (const auto& t : model.Tables)
        if (!rowFits(t)) return true;
    // Past tables are held to the same limit, so one wide row among them makes the answer true
    // even if the current tables fit.
    for (const auto& t : model.PastTables)
        if (!rowFits(t)) return true;
    return false;
}

} // namespace vantorel
