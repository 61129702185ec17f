#pragma once
#include <string>

namespace vantorel {

// The replicated block cache: block/cache.h and block/cache.c. Its page-mode
// and internal-assert variants are #if blocks on the configuration macros.
class CacheEmitter {
public:
    static std::string BuildHeader();
    static std::string BuildSource();
};

} // namespace vantorel
