// The tree engine's read side: overflow chains, pivot routing and the point
// lookup, and the raw, prefix and range scans. Their C is fixed text under
// src/runtime/tree/; only the scan's snapshot-mismatch message depends on
// the configuration (internal assertions).
#include "core/emit/RuntimeTemplate.hpp"
#include "emit/RuntimeEmitter.hpp"

namespace vantorel {

void RuntimeEmitter::EmitBetreeLookup() {
    RuntimeTemplate::Write(Writer, "tree/lookup.c");
}

void RuntimeEmitter::EmitBetreeScan() {
    std::string message;
    if (Config.InternalAsserts) {
        message = "        if (iter->_opened_sb != NULL)\n"
                  "        {\n"
                  "            fprintf(stderr, \"vtor_raw_scan_next: iter advanced under a different txn snapshot "
                  "(opened_seq=%llu live_seq=%llu)\\n\",\n"
                  "                    (unsigned long long)iter->_opened_commit_seq,\n"
                  "                    (unsigned long long)(txn->sb != NULL ? txn->sb->commit_seq : 0U));\n"
                  "        }\n";
    }
    RuntimeTemplate::Write(Writer, "tree/scan.c", {{"SCAN_SNAPSHOT_MESSAGE", message}});
}

} // namespace vantorel
