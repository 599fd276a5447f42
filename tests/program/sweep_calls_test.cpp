// Runs the real program, linked with the recording stand-in, as a process and checks the calls
// it makes, its exit status and its silence, whatever it is started with.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep.h"

namespace {

// One way to start the program. The tests expect the same outcome from each of them, so a new case
// is just another value in the list at the end.
struct Start {
    // Becomes both the test's name and part of the log's file name, so it keeps to letters, digits
    // and underscores and is unique.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> extra_environment;
    std::set<int> closed_streams;  // of 0, 1 and 2; the others are /dev/null and a pipe
    bool beep_fails;
};

struct Outcome {
    // Stays -1, which no real exit status equals, when the program could not be spawned or was
    // ended by a signal.
    int exit_status = -1;
    std::string output;  // stdout and stderr together
    std::vector<std::string> calls;
};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    // Zero means that no process holds the pipe's write end any more; an error ends the loop too,
    // keeping what was read so far.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Outcome RunProgram(const Start& start) {
    const char* program = std::getenv("TONESWEEP_RECORDED");
    // The process id and the case's name keep tests running at the same time out of each other's
    // logs.
    const auto log = std::filesystem::temp_directory_path() /
                     ("tonesweep-calls-" + std::to_string(::getpid()) + "-" + start.name);
    std::filesystem::remove(log);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());
    // Only what the test gives: the program must not depend on anything it inherits.
    std::vector<std::string> envp_text{"TONESWEEP_CALL_LOG=" + log.string()};
    if (start.beep_fails) {
        envp_text.emplace_back("TONESWEEP_BEEP_FAILS=1");
    }
    envp_text.insert(envp_text.end(), start.extra_environment.begin(),
                     start.extra_environment.end());
    // The pointers lead into the strings' own storage: both text vectors must be complete before
    // this is called and stay unchanged until the spawn.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> p;
        for (auto& t : texts) {
            p.push_back(t.data());
        }
        // posix_spawn finds the end of both arrays by this null pointer.
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(envp_text);

    int output[2];
    EXPECT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start.closed_streams.contains(0)) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    for (const int fd : {1, 2}) {
        if (start.closed_streams.contains(fd)) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            posix_spawn_file_actions_adddup2(&actions, output[1], fd);
        }
    }
    // Comes after the dup2 actions, which need the write end. A copy of it left open in the
    // program would serve as a stream the case meant to be closed.
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, output[1]);

    Outcome outcome;
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    EXPECT_EQ(spawned, 0) << program;
    // Read to the end before waiting, since a program blocked on a full pipe would never exit.
    // With both output streams closed this returns at once, and waitpid does the waiting.
    outcome.output = ReadAll(output[0]);
    ::close(output[0]);
    int status = 0;
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    }
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        outcome.calls.push_back(line);
    }
    std::filesystem::remove(log);
    return outcome;
}

// Every step of the sweep, in order: its tone, then its pause.
std::vector<std::string> ExpectedCalls() {
    std::vector<std::string> calls;
    for (int step = 0; step < sweep::kStepCount; ++step) {
        calls.push_back("Beep " + std::to_string(sweep::FrequencyHz(step)) + " " +
                        std::to_string(sweep::kToneDuration.count()));
        calls.push_back("Sleep " + std::to_string(sweep::kPause.count()));
    }
    return calls;
}

// Far more arguments than any caller would pass, some of them odd, one near the kernel's limit
// for a single argument.
std::vector<std::string> ManyArguments() {
    std::vector<std::string> arguments;
    for (int i = 0; i < 20000; ++i) {
        arguments.push_back("argument-" + std::to_string(i));
    }
    arguments.insert(arguments.end(), {"", "-", "--", "%s%n", std::string(100'000, 'y')});
    return arguments;
}

// About 600 KB of environment: many variables and a long one.
std::vector<std::string> LargeEnvironment() {
    std::vector<std::string> environment;
    for (int i = 0; i < 2000; ++i) {
        // Each entry takes 269 to 272 bytes, so the 2000 come to about 543 KB before the long one;
        // the fill letter runs from a to z and starts over.
        environment.push_back("TONESWEEP_FILLER_" + std::to_string(i) + "=" +
                              std::string(250, static_cast<char>('a' + i % 26)));
    }
    environment.push_back("LONG=" + std::string(100'000, 'x'));
    return environment;
}

class SweepCalls : public testing::TestWithParam<Start> {};

TEST_P(SweepCalls, SameCallsExitZeroAndSilent) {
    const Outcome outcome = RunProgram(GetParam());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.output, "");
    // 100 steps of two calls each. An assertion that stops the test, because the lines below index
    // into the list.
    ASSERT_EQ(outcome.calls.size(), 200u);
    EXPECT_EQ(outcome.calls.front(), "Beep 400 500");
    EXPECT_EQ(outcome.calls[2], "Beep 405 500");
    // Step 99, the last: 400 + 99 * 5 = 895 Hz. These literal values catch a changed constant in
    // sweep.h, which ExpectedCalls would simply follow.
    EXPECT_EQ(outcome.calls[198], "Beep 895 500");
    EXPECT_EQ(outcome.calls.back(), "Sleep 20");
    EXPECT_EQ(outcome.calls, ExpectedCalls());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SweepCalls,
    testing::Values(
        Start{"plain", {}, {}, {}, false},
        Start{"arguments", {"--help", "-v", "900", "", "two words", "\xff\xfe"}, {}, {}, false},
        Start{"environment",
              {},
              {"LANG=de_DE.UTF-8", "TONESWEEP=900", "PATH=/nowhere", "HOME=", "=odd"},
              {},
              false},
        Start{"stdin_closed", {}, {}, {0}, false}, Start{"every_beep_fails", {}, {}, {}, true},
        Start{"stdout_closed", {}, {}, {1}, false}, Start{"stderr_closed", {}, {}, {2}, false},
        Start{"all_streams_closed", {}, {}, {0, 1, 2}, false},
        Start{"many_arguments", ManyArguments(), {}, {}, false},
        Start{"large_environment", {}, LargeEnvironment(), {}, false}),
    [](const testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

}  // namespace
