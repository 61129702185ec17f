#include "cli/FrontEnd.hpp"

#include "core/model/Errors.hpp"

namespace vantorel::FrontEnd {

// The schema language is not part of this build yet: every entry refuses
// with an honest error instead of guessing at a model.
namespace {
[[noreturn]] void Missing() { throw VantorelError("the schema front end is not part of this build yet."); }
} // namespace

void ValidateAppendOnly(const std::string&, const std::string&) { Missing(); }
SchemaModel BuildModel(const std::string&) { Missing(); }
std::string FinalChecksum(const std::string&) { Missing(); }
void UpdateLockFile(const std::string&, const std::string&) { Missing(); }
std::vector<SchemaModel> ModelsPerVersion(const std::string&) { Missing(); }

} // namespace vantorel::FrontEnd
