#pragma once
#include <string>
#include <string_view>

namespace vantorel {

namespace CNameHelper {
// Lower-case snake-case part of a C identifier: an underscore goes before an
// upper-case letter that does not follow another upper-case letter.
std::string CName(std::string_view name);
// Upper-case form without added underscores (the <T>, <I>, <C> of macro names).
std::string UpperName(std::string_view name);
} // namespace CNameHelper

} // namespace vantorel
