#pragma once
// Compiles generated C in a scratch directory with the host and cross
// compilers. A compiler that is not installed makes the calling test skip.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/TestSupport.hpp"

namespace vantorel::testing {

inline bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct CompileResult {
    bool Ok = false;
    std::string Log;
};

// Runs one shell command with its output captured into a log file of dir.
inline CompileResult RunIn(const std::string& dir, const std::string& command) {
    const std::string log = dir + "/cmd.log";
    const std::string full = "cd '" + dir + "' && (" + command + ") >'" + log + "' 2>&1";
    CompileResult r;
    r.Ok = std::system(full.c_str()) == 0;
    r.Log = command + "\n" + ReadFile(log);
    return r;
}

// The flags every generated file must compile under.
inline std::string HostFlags() { return "-std=c11 -Wall -Wextra -Werror"; }
inline std::string ArmFlags() { return "-std=c11 -Wall -Wextra -Werror -mcpu=cortex-m4 -mthumb -Os"; }

} // namespace vantorel::testing
