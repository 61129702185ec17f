// The confirmation prompt as a user meets it: the real program on a
// pseudo-terminal, so that standard input is a terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "cli/TestSupport.hpp"

using namespace vantorel::testing;

namespace {

// Screen keeps everything read since the start and is never cut, so a wait for text that has
// already arrived returns at once. The terminal's echo of typed input lands there too.
struct Session {
    pid_t Pid = -1;
    int Master = -1;
    std::string Screen;

    // Reads until the text appears or the deadline passes.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Screen.find(text) == std::string::npos) {
            // The limit covers the whole wait: each poll gets the time still left, so output that
            // trickles in cannot extend it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{Master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(Master, buf, sizeof buf);
            // On Linux, read fails with EIO once the child's side of the terminal is closed, so an
            // error counts as the end here just like zero.
            if (n <= 0) return Screen.find(text) != std::string::npos;  // the child closed the terminal
            Screen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // A failed ASSERT leaves this function, not the test that called it.
    void Type(const std::string& text) { ASSERT_EQ(write(Master, text.data(), text.size()), (ssize_t)text.size()); }
    int Finish() {
        // Draining comes before waitpid because a child blocked on a full terminal buffer would
        // not exit.
        WaitFor("\x01never\x01", std::chrono::seconds(30));  // drain until the child closes
        int status = 0;
        waitpid(Pid, &status, 0);
        close(Master);
        // A child killed by a signal gives -1, which matches no exit code the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

Session Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string binary = VANTOREL_BINARY;
    argv.push_back(binary.data());
    // execv wants mutable pointers, and these strings must live until it has been called.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Session s;
    // The child's standard input, output and error all become the new terminal, so Screen mixes
    // both output streams.
    s.Pid = forkpty(&s.Master, nullptr, nullptr, nullptr);
    if (s.Pid == 0) {
        execv(binary.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    return s;
}

class CliPrompt : public ::testing::Test {
protected:
    void SetUp() override { WriteFile(schema_, "CREATE TABLE T (Id UINT32 PRIMARY KEY);\n"); }
    // The 33M cache raises the one caveat that makes the program ask.
    std::vector<std::string> Args() { return {schema_, "--block-count", "4096", "--cache-size", "33M", "-o", out_}; }
    bool Generated() { return std::filesystem::exists(out_ + "/vtor.h"); }

    TempDir dir_;
    // dir_ must stay declared above the two paths, since members are initialised in that order.
    std::string schema_ = dir_.File("t.vtor");
    std::string out_ = dir_.File("gen");
};

const char kPrompt[] = "Continue with code generation? [y/N]: ";

} // namespace

TEST_F(CliPrompt, AnswerYesGenerates) {
    Session s = Start(Args());
    ASSERT_GT(s.Pid, 0);
    ASSERT_TRUE(s.WaitFor(kPrompt)) << s.Screen;
    EXPECT_NE(s.Screen.find("Performance caveats (1):"), std::string::npos);
    EXPECT_FALSE(Generated());  // nothing is written before the answer
    s.Type(" y \n");
    EXPECT_EQ(s.Finish(), 0) << s.Screen;
    EXPECT_NE(s.Screen.find("Generated 10 files in '"), std::string::npos) << s.Screen;
    EXPECT_TRUE(Generated());
}

TEST_F(CliPrompt, OtherAnswersAndEndOfInputAbort) {
    // "\x04" is Ctrl-D, which the terminal turns into end of input on an empty line.
    for (const std::string answer : {"yes\n", "\n", "\x04"}) {
        Session s = Start(Args());
        ASSERT_GT(s.Pid, 0);
        ASSERT_TRUE(s.WaitFor(kPrompt)) << s.Screen;
        s.Type(answer);
        EXPECT_EQ(s.Finish(), 1) << s.Screen;
        EXPECT_NE(s.Screen.find("Aborted."), std::string::npos) << s.Screen;
        EXPECT_FALSE(Generated());
        EXPECT_FALSE(std::filesystem::exists(schema_ + ".lock"));
    }
}

TEST_F(CliPrompt, QuietStillPrompts) {
    auto args = Args();
    args.push_back("--quiet");
    Session s = Start(args);
    ASSERT_GT(s.Pid, 0);
    ASSERT_TRUE(s.WaitFor(kPrompt)) << s.Screen;
    // The prompt has already arrived, and the list would have come before it.
    EXPECT_EQ(s.Screen.find("Performance caveats"), std::string::npos);
    s.Type("Y\n");
    EXPECT_EQ(s.Finish(), 0) << s.Screen;
    EXPECT_TRUE(Generated());
}
