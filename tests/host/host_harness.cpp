/*
 * Runs a host case in a forked child and turns the outcome into an exit code. RunCase makes a
 * temporary folder, writes two ALSA configurations into it and forks. The child points ALSA at the
 * parent configuration, runs the case with an Expectations log and exits with its result.
 * Meanwhile the parent polls for the child's end, then has the capture judged against the log and
 * removes the folder.
 */
#include "host_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_judge.h"

namespace service_host {
namespace {

// Every mode ends well within this; a hang is reported, not waited out.
constexpr auto kModeBound = std::chrono::seconds{20};

std::string CaptureConfig(const std::string& folder, const std::string& name) {
    const std::string config = folder + "/" + name + ".conf";
    std::ofstream(config) << "pcm.!default { type file; slave.pcm \"captured_null\"; file \""
                          << folder << "/" << name << ".raw\"; format \"raw\"; truncate false }\n"
                          << "pcm.captured_null { type null }\n";
    // ALSA_CONFIG_PATH takes a colon-separated list. The system's file comes first, so that the
    // "!default" above replaces its default device.
    return "/usr/share/alsa/alsa.conf:" + config;
}

}  // namespace

void Expectations::Check(bool held, const std::string& what) {
    if (!held) {
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
        failed_ = true;
    }
}

// A failed Check does not stop the case: the log is still written, and the failure travels in the
// returned status.
int Expectations::Written() const {
    std::ofstream(path_) << lines_.str();
    return failed_ ? 1 : 0;
}

double MsSince(Clock::time_point from) {
    return DoubleMs(Clock::now() - from).count();
}

int RunCase(const HostCase& host_case) {
    const std::string mode(host_case.name);
    char folder_template[] = "/tmp/service-host-XXXXXX";
    const char* folder_made = ::mkdtemp(folder_template);
    if (folder_made == nullptr) {
        return 2;
    }
    const std::string folder = folder_made;
    const std::string log = folder + "/expected";
    const std::string config = CaptureConfig(folder, "parent");
    const std::string child_config = CaptureConfig(folder, "child");
    const CaseFolder case_folder{folder, child_config};

    const pid_t program = ::fork();
    if (program == 0) {
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        Expectations expectations(log);
        // Calling exit ends the child here, before the judging code below, and still runs its
        // atexit handlers and static destructors, whose tones a case may expect.
        std::exit(host_case.run(expectations, case_folder));
    }
    const auto started = Clock::now();
    int status = 0;
    while (::waitpid(program, &status, WNOHANG) == 0) {
        if (Clock::now() - started > kModeBound) {
            ::kill(program, SIGKILL);
            ::waitpid(program, &status, 0);
            std::printf("FAIL: %s did not end within %lld s\n", mode.c_str(),
                        static_cast<long long>(kModeBound.count()));
            return 1;
        }
        std::this_thread::sleep_for(milliseconds{5});
    }
    // The child has been reaped by now, so its log and capture are no longer growing.
    int verdict = Judge(mode, log, folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("FAIL: the program ended with status %d\n", status);
        verdict = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return verdict;
}

}  // namespace service_host
