// Write and read transactions, the space statistics, the sanity assertions
// and (with internal asserts, decided by #if in the text) the debug
// functions. Their C is fixed text under src/runtime/txn/.
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitTransactionImpl() {
    RuntimeTemplate::Write(Writer, "txn/write_txn.c");
}

void RuntimeEmitter::EmitQuery() {
    RuntimeTemplate::Write(Writer, "txn/read_txn.c");
    RuntimeTemplate::Write(Writer, "txn/stats.c");
}

} // namespace vantorel
