/*
 * Substitutes marker text in templates and passes finished text through a CodeWriter for output.
 */
#include "core/emit/TextTemplate.hpp"

#include "core/emit/CodeWriter.hpp"

namespace vantorel::TextTemplate {

std::string Fill(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& values,
                 std::string_view open, std::string_view close) {
    std::string out(tpl);
    for (const auto& [key, value] : values) {
        const std::string marker = std::string(open) + key + std::string(close);
        size_t pos = 0;
        while ((pos = out.find(marker, pos)) != std::string::npos) {
            out.replace(pos, marker.size(), value);
            // Stepping past the inserted value keeps a value holding its own marker from being
            // replaced endlessly; markers of later keys inside it are still filled.
            pos += value.size();
        }
    }
    return out;
}

std::string Render(std::string_view text) {
    CodeWriter w;
    w.Lines(text);
    w.Blank();
    return w.ToString();
}

} // namespace vantorel::TextTemplate
