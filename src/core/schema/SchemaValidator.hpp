#pragma once
#include "core/model/SchemaModel.hpp"

namespace vantorel {

// The rules the generated runtime relies on; throws the first
// SchemaValidationException and leaves the model unchanged.
class SchemaValidator {
public:
    static void Validate(const SchemaModel& model);
};

} // namespace vantorel
