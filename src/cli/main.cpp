/*
 * Passes the process arguments, without the program name, to CliRunner::Run and returns its exit
 * code; if copying them fails, it returns 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CliRunner.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    } catch (...) {
        std::fputs("Error: out of memory.\n", stderr);
        return 1;
    }
    vantorel::CliRunner::Options options;
    options.ProductName = "Vantorel";
    return vantorel::CliRunner::Run(args, options);
}
