#pragma once
// Emitters keep their C as raw-string templates; these two helpers turn a
// template into writer text, so every emitter fills and renders the same way.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::TextTemplate {

// Replaces every open+key+close marker of the template by its value; markers
// with unknown keys stay as they are.
std::string Fill(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& values,
                 std::string_view open = "{", std::string_view close = "}");

// The template's lines through a code writer (CR LF ends), then one empty line.
std::string Render(std::string_view text);

} // namespace vantorel::TextTemplate
