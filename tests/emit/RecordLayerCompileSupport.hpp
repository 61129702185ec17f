#pragma once
// Running compilers and test programs from the record-layer tests.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "emit/HeaderEmitterCompileSupport.hpp"

namespace vantorel::recordtest {

struct RunResult {
    int Status;
    std::string Output;
};

// Runs a shell command, capturing standard output and error together.
inline RunResult RunCommand(const std::string& command) {
    std::string full = command + " 2>&1";
    RunResult result{-1, {}};
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, n);
    result.Status = pclose(pipe);
    return result;
}

using vantorel::testing::HaveTool;

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A scratch directory of this process; left behind only when a check failed.
inline std::filesystem::path FreshDir(const std::string& name) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantorel_records_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::filesystem::path RuntimeTestDir() { return std::filesystem::path(VANTOREL_SOURCE_DIR) / "tests/runtime"; }

constexpr const char* kCFlags = "-std=c11 -Wall -Wextra -Werror";
constexpr const char* kM4Flags = "-mcpu=cortex-m4 -mthumb -Os -std=c11 -Wall -Wextra -Werror";

// gcc builds with the sanitizers, clang optimised.
inline std::string HostFlags(const std::string& compiler) {
    return std::string(kCFlags) + (compiler == "gcc" ? " -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all"
                                                     : " -O2");
}

} // namespace vantorel::recordtest
