#pragma once
// The schema front end as the runner and the history functions use it: the
// append-only lock chain, the model build and the per-version replays.
#include <string>
#include <vector>

#include "core/model/SchemaModel.hpp"

namespace vantorel::FrontEnd {

void ValidateAppendOnly(const std::string& schemaText, const std::string& lockPath);
SchemaModel BuildModel(const std::string& schemaText);
std::string FinalChecksum(const std::string& schemaText);
void UpdateLockFile(const std::string& schemaText, const std::string& lockPath);
// The model of every schema version 1 .. Version, each replayed from a fresh parse.
std::vector<SchemaModel> ModelsPerVersion(const std::string& schemaText);

} // namespace vantorel::FrontEnd
