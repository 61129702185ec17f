/*
 * Turns model names into parts of C identifiers by decoded character rather than by byte.
 */
#include "core/emit/CNameHelper.hpp"

#include "core/emit/Utf8.hpp"

namespace vantorel::CNameHelper {

std::string CName(std::string_view name) {
    std::u32string cps = Utf8::Decode(name);
    std::u32string out;
    for (size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        char32_t l = Utf8::ToLowerInvariant(c);
        // Only the previous character counts: "OrderId" gives "order_id", "HTTPServer" gives
        // "httpserver", and "order_Id" gives "order__id".
        if (i > 0 && Utf8::IsUpper(c) && !Utf8::IsUpper(cps[i - 1])) out += U'_';
        out += l;
    }
    return Utf8::Encode(out);
}

std::string UpperName(std::string_view name) {
    std::u32string cps = Utf8::Decode(name);
    for (auto& c : cps) c = Utf8::ToUpperInvariant(c);
    return Utf8::Encode(cps);
}

} // namespace vantorel::CNameHelper
