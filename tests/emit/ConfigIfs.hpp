/*
 * Copies the text line by line while a stack tracks the conditionals open at that point; a line is
 * kept only if every entry on the stack is live. An #if that EvaluateOptionCondition can decide
 * becomes an option entry, and its directives vanish from the result together with the branches
 * not chosen. An undecidable #if, an #ifdef or an #ifndef is pushed as live, so its directives and
 * branches stay, yet its #endif still pairs with the right opener.
 */
#pragma once
// Resolves, for one configuration, the #if blocks of generated text that test
// only the option macros (VTOR_PROGRAM_PAGE_SIZE > 0, VTOR_WITH_INTERNAL_ASSERTS,
// VTOR_LOCK_STRATEGY == VTOR_LOCK_<X>, joined by ||): the text a C compiler
// sees for that configuration. Other directives stay as they are.
#include <string>
#include <string_view>
#include <vector>

#include "core/model/GeneratorConfig.hpp"

namespace vantorel::test {

struct ConfigChoice {
    bool PageMode = false;
    bool Asserts = false;
    LockStrategy Lock = LockStrategy::None;
};

inline std::string_view TrimmedDirective(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    line.remove_prefix(i);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

// 1 true, 0 false, -1 not a condition on the option macros.
inline int EvaluateOptionCondition(std::string_view cond, const ConfigChoice& c) {
    static const char* const kLocks[] = {"VTOR_LOCK_NONE", "VTOR_LOCK_MTX", "VTOR_LOCK_PTHREAD", "VTOR_LOCK_SPIN"};
    bool any = false;
    size_t start = 0;
    // The bound is inclusive so that an empty condition, or one ending in " || ", still yields an
    // empty term, which matches nothing and gives -1.
    while (start <= cond.size()) {
        size_t bar = cond.find(" || ", start);
        std::string_view term = cond.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        int v = -1;
        if (term == "VTOR_PROGRAM_PAGE_SIZE > 0") v = c.PageMode;
        if (term == "VTOR_WITH_INTERNAL_ASSERTS") v = c.Asserts;
        // The numeric value of LockStrategy indexes kLocks, so both must keep the same order. With
        // Lock at value 3 and asserts off, "VTOR_WITH_INTERNAL_ASSERTS || VTOR_LOCK_STRATEGY ==
        // VTOR_LOCK_SPIN" gives 0, then 1, hence 1.
        for (int i = 0; i < 4; ++i)
            if (term == std::string("VTOR_LOCK_STRATEGY == ") + kLocks[i]) v = static_cast<int>(c.Lock) == i;
        // One unknown term makes the whole condition undecidable, even after a true one.
        if (v < 0) return -1;
        any = any || v == 1;
        if (bar == std::string_view::npos) break;
        start = bar + 4;
    }
    return any ? 1 : 0;
}

inline std::string ResolveConfigIfs(std::string_view text, const ConfigChoice& c) {
    struct Open {
        bool Option;
        // Stays set once a branch was chosen, which keeps later #elif and #else branches dead;
        // Live speaks of the current branch only.
        bool Taken;
        bool Live;
    };
    std::vector<Open> stack;
    auto live = [&] {
        for (const auto& o : stack)
            if (!o.Live) return false;
        return true;
    };
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The newline belongs to the line, so kept lines are copied unchanged.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        start = end;
        const std::string_view d = TrimmedDirective(line);
        if (d.rfind("#if ", 0) == 0) {
            const int v = EvaluateOptionCondition(d.substr(4), c);
            if (v >= 0) {
                stack.push_back({true, v == 1, v == 1});
                continue;
            }
            if (live()) out += line;
            stack.push_back({false, true, true});
            continue;
        }
        if (d.rfind("#ifdef", 0) == 0 || d.rfind("#ifndef", 0) == 0) {
            if (live()) out += line;
            stack.push_back({false, true, true});
            continue;
        }
        if (!stack.empty() && stack.back().Option) {
            Open& o = stack.back();
            if (d.rfind("#elif ", 0) == 0) {
                const bool now = !o.Taken && EvaluateOptionCondition(d.substr(6), c) == 1;
                o.Live = now;
                o.Taken = o.Taken || now;
                continue;
            }
            if (d == "#else") {
                o.Live = !o.Taken;
                o.Taken = true;
                continue;
            }
            if (d.rfind("#endif", 0) == 0) {
                stack.pop_back();
                continue;
            }
        } else if (d.rfind("#endif", 0) == 0 && !stack.empty()) {
            stack.pop_back();
            if (live()) out += line;
            continue;
        }
        if (live()) out += line;
    }
    return out;
}

} // namespace vantorel::test
