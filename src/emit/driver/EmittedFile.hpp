#pragma once
// Splits emitter header texts into their public, detail and internal sections
// and wraps finished bodies into complete file texts (banner, guard, includes).
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class EmittedFile {
public:
    struct Sections {
        std::string Public;
        std::string Detail;
        std::string Internal;
    };
    struct PublicAndInternal {
        std::string Public;  // public and detail text, in text order
        std::string Internal;
    };

    // "#ifdef VTOR_DETAIL" / "#ifdef VTOR_INTERNAL" blocks (up to their
    // matching "#endif") go to their sections; the marker lines are dropped.
    static Sections SplitSections(std::string_view text);
    static PublicAndInternal SplitPublicAndInternal(std::string_view text);

    static std::string WrapHeader(std::string_view fileName, std::string_view guard, std::string_view body);
    static std::string WrapSource(std::string_view fileName, std::string_view body,
                                  const std::vector<std::string>& includes);
    // Drops every "#define VTOR_INTERNAL" line first: the internal header is
    // included explicitly, so the switch must not leak into the sources.
    static std::string WrapSourceWithInternal(std::string_view fileName, std::string_view body,
                                              const std::vector<std::string>& includes);
};

} // namespace vantorel
