// The four generated headers, produced by the generation driver, compile for
// every lock strategy, with and without internal assertions, in byte mode and
// program-page mode, with gcc and clang and (spin, none) for a Cortex-M4; an
// application that includes only vtor.h compiles too.
#include <gtest/gtest.h>

#include <map>

#include "cli/TestSupport.hpp"
#include "emit/CEmitter.hpp"
#include "emit/HeaderEmitterCompileSupport.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Plain substring search, so text inside a comment of an emitted file counts as a match too.
bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// The application text in kAppTu uses the row types of both tables and the null helpers of Name,
// Gain and Payload, so tables, columns and that text must change together.
SchemaModel Fixture() {
    SchemaModel m;
    TableDef sensors = Table("Sensors");
    ColumnDef name = Column("Name", TovelType::Char, false, 16);
    ColumnDef gain = Column("Gain", TovelType::Float);
    ColumnDef calib = Column("Calibration", TovelType::Int16, false, 4);
    calib.NotNull = true;
    // Keeps the first column that Table supplied and puts the fixture's own columns after it; the
    // foreign key of Readings refers to that column as Id.
    sensors.Columns = {sensors.Columns[0], name, gain, calib};
    IndexDef byName;
    byName.Name = "ByName";
    byName.TableName = "Sensors";
    byName.Columns = {"Name"};
    sensors.Indexes = {byName};

    TableDef readings = Table("Readings");
    readings.Columns[0].Type = TovelType::Int64;
    ColumnDef sensor = Column("SensorId", TovelType::UInt32);
    sensor.ForeignKey = ForeignKeyDef{"Sensors", "Id", OnDeleteAction::Cascade};
    ColumnDef payload = Column("Payload", TovelType::VarBinary, false, 40);
    ColumnDef ok = Column("Ok", TovelType::Bool);
    ColumnDef t = Column("Taken", TovelType::UInt64);
    t.NotNull = true;
    readings.Columns = {readings.Columns[0], sensor, payload, ok, t};
    readings.Replicas = 3;

    m.Tables = {sensors, readings};
    m.Version = 2;
    return m;
}

struct Geometry {
    const char* Name;
    // Counts blocks of BlockSize bytes, which in page mode are device blocks. The "page" entry has
    // 4 * 70000 = 280000 of them, that is 70000 logical blocks, more than the 65536 values a
    // 2-byte id can tell apart.
    int64_t BlockCount;
    int32_t BlockSize;
    // Zero selects byte mode; the test also uses it to pick the round for the lock-layer check.
    int32_t PageSize;
};

// Byte mode with 2-byte block ids; program-page mode with 1 KiB device blocks
// (four per logical block) and 4-byte block ids.
const Geometry kGeometries[] = {{"byte", 4096, 4096, 0}, {"page", 4 * 70000, 1024, 512}};

GeneratorConfig Config(const Geometry& g, LockStrategy lock, bool asserts) {
    GeneratorConfig c;
    c.BlockCount = g.BlockCount;
    c.BlockSize = g.BlockSize;
    c.ProgramPageSize = g.PageSize;
    // Room for four 4 KiB blocks in both geometries, since four 1 KiB device blocks make one
    // logical block in page mode.
    c.CacheSize = 16384;
    c.SchemaVersion = 2;
    c.SchemaChecksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    c.LockStrategy = lock;
    c.InternalAsserts = asserts;
    return c;
}

// Definitions that other emitters provide, for as long as their text is
// still empty: only what the headers under test build on. Each is added only
// when the generated headers lack it, so real definitions always win.
std::string StandIns(const std::map<std::string, std::string>& files) {
    // at() throws if a header is missing from the map, so the caller checks the number of headers
    // before calling.
    const std::string& config = files.at("vtor_config.h");
    const std::string& pub = files.at("vtor.h");
    const std::string& detail = files.at("vtor_internal_types.h");
    std::string s = "#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n";
    // The block size speaks for the whole group: once the configuration defines it, none of the
    // macros below is added, and each of them must then come from the generated headers.
    if (!Contains(config, "#define VTOR_BLOCK_SIZE")) {
        // These values describe a byte-mode device of 4096 blocks with 2-byte ids, whichever
        // geometry is under test. They only have to let the headers compile.
        s += R"(#define VTOR_BLOCK_SIZE 4096U
#define VTOR_BLOCK_COUNT UINT64_C(4096)
#define VTOR_DISK_BLOCK_ID_BYTES 2U
#define VTOR_BLOCK_REF_TAG_BYTES 8U
#define VTOR_MAX_DATA_REPLICAS 4U
#define VTOR_SB_TABLE_CAPACITY 2U
#define VTOR_SB_INDEX_CAPACITY 1U
#define VTOR_SB_FK_CAPACITY 1U
#define VTOR_BITMAP_CHUNK_COUNT 1U
#define VTOR_MARKER_STACK_COUNT 8U
#define VTOR_BETREE_MAX_DEPTH 14U
#define VTOR_BETREE_MAX_PIVOT_BYTES 32U
#define VTOR_TOUCHED_BLOCKS_CAPACITY 256U
#define VTOR_LEAF_COMPACT_ENTRIES_BYTES (((4096U / 16U) + 1U) * (12U + 32U))
#define VTOR_BETREE_WALKER_PENDING_CAPACITY (16U * 14U)
#define VTOR_MAX_OVF_CHAIN_LEN 5U
#define VTOR_REPAIR_PENDING_DELETE_QUEUE_SIZE 4U
#define VTOR_KNOWN_CORRUPT_RING_CAP 8U
)";
    }
    if (!Contains(config, "VTOR_RECORD_MAX_PAYLOAD")) s += "#define VTOR_RECORD_MAX_PAYLOAD 0xFFFFU\n";
    // The semicolon ties the search to the end of a typedef, so a field or parameter of this type
    // does not count as its definition. Adding a second anonymous struct under the same name would
    // be a conflicting typedef and stop the compile.
    if (!Contains(pub, "vtor_block_ref_t;"))
        s += "typedef struct\n{\n    uint64_t replicas[4];\n    uint64_t tag;\n} vtor_block_ref_t;\n";
    // One dummy member makes this a complete type, so other structs can embed it by value; its
    // size means nothing.
    if (!Contains(detail, "} vtor_rcache_t;")) s += "typedef struct\n{\n    uint64_t stand_in_;\n} vtor_rcache_t;\n";
    if (!Contains(detail, "vtor_sb_blocks_state_t;"))
        s += "typedef struct\n{\n    uint64_t stand_in_;\n} vtor_sb_blocks_state_t;\n";
    return s;
}

// ISO C wants at least one declaration in a translation unit, and the typedef supplies it even if
// the header expands to macros alone. The same source serves the preprocessor run at the end of
// the test.
constexpr const char* kConfigTu = R"(#include "vtor_config.h"
typedef int vtor_config_compiles_;
)";

// An application: only the public header.
constexpr const char* kAppTu = R"(#include "vtor.h"

static vtor_status_t count_rows(vtor_txn_t *txn, void *user_ctx)
{
    (void)txn;
    ++*(uint32_t *)user_ctx;
    return VTOR_OK;
}

vtor_status_t app_step(vtor_db_t *db);
vtor_status_t app_step(vtor_db_t *db)
{
    uint32_t n = 0;
    vtor_sensors_row_t s = {0};
    vtor_readings_row_t r = {0};
    vtor_sensors_set_null_name(&s);
    vtor_readings_clear_null_payload(&r);
    if (vtor_sensors_is_null_gain(&s) || r.payload_len > sizeof r.payload)
    {
        return VTOR_ERR_PARAM;
    }
    if (vtor_free_blocks(db) == 0U)
    {
        return vtor_repair_step(db);
    }
    return vtor_transaction_read(db, count_rows, &n);
}
)";

// Runtime code: the internal header with its macros expanded against the
// real handle type.
constexpr const char* kInternalTu = R"(#include "vtor_internal.h"

int runtime_probe(vtor_db_t *db);
int runtime_probe(vtor_db_t *db)
{
    uint16_t k = VTOR_KEY_ENC_U16(5U);
    int64_t i = VTOR_KEY_DEC_I64(VTOR_KEY_ENC_I64(-7));
    uint32_t slot;
    VTOR_LOCK_INIT(&db->writer_lock);
    VTOR_COMMIT_DRAIN_INIT(db);
    if (VTOR_THREAD_REENTRANT(db))
    {
        return -1;
    }
    if (!VTOR_WRITE_ACQUIRE(&db->writer_lock))
    {
        return -2;
    }
    db->writer_owner_ = VTOR_THREAD_ID();
    VTOR_WRITE_RELEASE(&db->writer_lock);
    if (!VTOR_SNAPSHOT_LOCK(db))
    {
        return -3;
    }
    slot = VTOR_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    VTOR_QUERY_INC(&db->query_count[slot]);
    VTOR_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[slot ^ 1U]);
    VTOR_SBSEQ_STORE(&db->commit_epoch, slot + 1U);
    VTOR_SNAPSHOT_UNLOCK(db);
    VTOR_QUERY_DEC_SIG(db, &db->query_count[slot]);
    db->repair_phase = VTOR_REPAIR_PHASE_DONE;
    db->init_magic = VTOR_INIT_MAGIC;
    return (int)k + (int)(i == -7) + (int)(VTOR_COMMITTED_SB(db)->commit_seq & 1U) +
           (int)(sizeof(vtor_metadata_record_t) & 1U);
}
)";

} // namespace

// One instance runs per lock name. The leading :: is needed because the using directives also
// bring in vantorel::testing, which would make a plain testing ambiguous.
class HeadersByLockCompiledC : public ::testing::TestWithParam<std::string> {};

// Names without a branch of their own, "mtx" among them, end up as Mtx. A new name in the
// instantiation below needs a branch here, or it would test Mtx again under the wrong label.
static LockStrategy LockFromName(const std::string& name) {
    if (name == "none") return LockStrategy::None;
    if (name == "pthread") return LockStrategy::Pthread;
    if (name == "spin") return LockStrategy::Spin;
    return LockStrategy::Mtx;
}

TEST_P(HeadersByLockCompiledC, CompileWithAndWithoutAssertsInBothWriteModes) {
    const bool gcc = HaveTool("gcc"), clang = HaveTool("clang"), arm = HaveTool("arm-none-eabi-gcc");
    // One compiler is enough to run. With the Arm one alone, the mtx and pthread instances get no
    // further than checking that four headers were generated.
    if (!gcc && !clang && !arm) GTEST_SKIP() << "no C compiler";
    const SchemaModel model = Fixture();
    const std::string& lockName = GetParam();
    const LockStrategy lock = LockFromName(lockName);
    for (const auto& g : kGeometries) {
        for (bool asserts : {false, true}) {
            const std::string label =
                std::string(g.Name) + " --lock " + lockName + (asserts ? " --internal-asserts" : "");
            auto files = CEmitter::BuildFiles(model, Config(g, lock, asserts), false, {});
            TempDir dir;
            std::map<std::string, std::string> headers;
            for (const auto& f : files) {
                // The length test must come first: for a shorter name size() - 2 would wrap round
                // and substr would throw.
                if (f.Name.size() < 2 || f.Name.substr(f.Name.size() - 2) != ".h") continue;
                headers[f.Name] = f.Text;
                WriteFile(dir.File(f.Name), f.Text);
            }
            // Stops the test on a wrong count, because StandIns looks headers up by name and needs
            // them present.
            ASSERT_EQ(headers.size(), 4u) << label;
            WriteFile(dir.File("standin.h"), StandIns(headers));
            WriteFile(dir.File("config.c"), kConfigTu);
            WriteFile(dir.File("app.c"), kAppTu);
            WriteFile(dir.File("internal.c"), kInternalTu);
            const std::string tus = " -include standin.h -c config.c app.c internal.c";
            if (gcc) {
                auto r = RunIn(dir.Path(), "gcc " + HostFlags() + tus);
                EXPECT_TRUE(r.Ok) << label << "\n" << r.Log;
            }
            if (clang) {
                auto r = RunIn(dir.Path(), "clang " + HostFlags() + tus);
                EXPECT_TRUE(r.Ok) << label << "\n" << r.Log;
            }
            // The mtx and pthread strategies rest on a thread library, so the bare-metal build
            // leaves them out.
            if (arm && (lock == LockStrategy::Spin || lock == LockStrategy::None)) {
                auto r = RunIn(dir.Path(), "arm-none-eabi-gcc " + ArmFlags() + tus);
                EXPECT_TRUE(r.Ok) << label << " (arm)\n" << r.Log;
            }
            // Holds in just one of the four rounds, so the check runs once per lock strategy. It
            // only preprocesses config.c: typedefs survive that step, so the lock type's name
            // would show up in config.i if its definition were still active.
            if (gcc && asserts && g.PageSize == 0) {
                // An application that supplies its own lock layer gets none of ours.
                auto r = RunIn(dir.Path(),
                               "gcc -E -P -DVTOR_WRITER_LOCK_T_DEFINED -include standin.h config.c -o config.i");
                // The next check looks for something absent, which an empty or partial config.i
                // would satisfy as well, so a failed run has to end the test here.
                ASSERT_TRUE(r.Ok) << r.Log;
                EXPECT_FALSE(Contains(ReadFile(dir.File("config.i")), "vtor_writer_lock_t")) << label;
            }
        }
    }
}

// The lambda uses the lock name as the test's suffix. GoogleTest requires such names to be unique
// and made of letters, digits and underscores, which limits what can be added to the list.
INSTANTIATE_TEST_SUITE_P(HeadersCompiledC, HeadersByLockCompiledC, ::testing::Values("none", "mtx", "pthread", "spin"),
                         [](const auto& info) { return info.param; });
