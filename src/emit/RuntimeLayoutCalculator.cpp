#include "emit/RuntimeLayoutCalculator.hpp"

namespace vantorel {
// Not built yet: the layout calculators are their own piece of work.
} // namespace vantorel
