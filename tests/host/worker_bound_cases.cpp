#include "worker_bound_cases.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tonebeep/tonebeep.h>

#include "pcm_wav.h"
#include "sound_client.h"
#include "tone_client.h"
#include "worker_protocol.h"

namespace service_host {
namespace {

// A Beep that cannot play: 0 within its length and a second, and the reason given.
void FailsInTime(Expectations& e, std::uint32_t duration_ms, std::int32_t code) {
    const auto asked = Clock::now();
    e.Check(tonebeep::Tone(440, duration_ms) == 0, "Beep played");
    const double took_ms = MsSince(asked);
    e.Check(took_ms <= duration_ms + 1000.0, "Beep took " + std::to_string(took_ms) + " ms");
    e.Check(tonebeep::LastToneFailure().code == code,
            "the reason given was " + std::to_string(tonebeep::LastToneFailure().code) + " (" +
                tonebeep::LastToneFailureMessage() + "), not " + std::to_string(code));
}

std::string OwnPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

bool Runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const auto state_at = fields.rfind(')');
    return state_at != std::string::npos && state_at + 2 < fields.size() &&
           fields[state_at + 2] != 'Z';
}

// The program is killed in the middle of a tone that would last 49 days, on a device that never
// blocks (the null output): its worker writes no faster than the device plays, a buffer ahead at
// most, and stops with the program.
int KilledOnNeverBlocking(Expectations& e, const std::string& capture) {
    const auto started = Clock::now();
    const pid_t program = ::fork();
    if (program == 0) {
        tonebeep::Tone(440, 0xFFFFFFFF);
        ::_exit(0);
    }
    std::this_thread::sleep_for(milliseconds{2000});
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    const double ran_ms = MsSince(started);
    std::this_thread::sleep_for(milliseconds{100});
    std::error_code ignored;
    const auto soon_after = std::filesystem::file_size(capture, ignored);
    std::this_thread::sleep_for(milliseconds{400});
    const auto later = std::filesystem::file_size(capture, ignored);
    // What ran, and the buffer (1 s) ahead of it: two bytes a frame.
    const double most_bytes = (ran_ms + 1000.0 + 50.0) * kRateHz / 1000.0 * 2;
    e.Check(soon_after > 0 && static_cast<double>(soon_after) <= most_bytes,
            "the worker wrote " + std::to_string(soon_after) + " bytes in " +
                std::to_string(ran_ms) + " ms");
    e.Check(later == soon_after, "the worker went on writing 100 ms after its program was killed");
    e.Tone(1000);
    return e.Written();
}

// A worker that cannot fork (the user's process limit) exits; the call returns in time.
int WorkerForkFails(Expectations& e, const std::string& folder) {
    // A copy of the worker, where any user can run it.
    const std::string worker = folder + "/tonebeep-worker";
    std::filesystem::copy_file(std::getenv("TONEBEEP_WORKER"), worker);
    ::setenv("TONEBEEP_WORKER", worker.c_str(), 1);
    if (::geteuid() == 0) {
        // Root is not held to a process limit: the case runs as nobody.
        constexpr uid_t kNobody = 65534;
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        e.Check(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0,
                "became nobody");
    }
    // The user's tasks now, and room for one more: the spawn, but not the worker's own fork.
    long tasks = 0;
    const std::string uid = std::to_string(::getuid());
    std::error_code unreadable;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", unreadable)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;  // self and thread-self are processes counted by their numbers
        }
        std::ifstream status(entry.path() / "status");
        long threads = 0;
        bool mine = false;
        for (std::string line; std::getline(status, line);) {
            std::istringstream words(line);
            std::string key, value;
            words >> key >> value;
            mine = mine || (key == "Uid:" && value == uid);
            if (key == "Threads:") {
                threads = std::stol(value);
            }
        }
        tasks += mine ? threads : 0;
    }
    // Only for the call: a sanitizer's own helper at exit needs a process too.
    rlimit usual{};
    e.Check(::getrlimit(RLIMIT_NPROC, &usual) == 0, "getrlimit");
    const rlimit limit{static_cast<rlim_t>(tasks + 1), usual.rlim_max};
    e.Check(::setrlimit(RLIMIT_NPROC, &limit) == 0, "setrlimit");
    FailsInTime(e, 200, TONEBEEP_ERROR_WORKER);
    ::setrlimit(RLIMIT_NPROC, &usual);
    return e.Written();
}

// A worker program that does not hand itself on, and so is still the spawned process: ended by
// the deadline, and reaped.
int WorkerStays(Expectations& e, const std::string& folder) {
    const std::string script = folder + "/stays.sh";
    std::ofstream(script) << "#!/bin/sh\necho $$ >'" << folder << "/stays.pid'\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("TONEBEEP_WORKER", script.c_str(), 1);
    FailsInTime(e, 200, TONEBEEP_ERROR_WORKER);
    pid_t stayed = 0;
    std::ifstream(folder + "/stays.pid") >> stayed;
    e.Check(stayed > 0 && !Runs(stayed), "the worker that stayed was not ended");
    return e.Written();
}

// A worker whose ready message names another process, then stalls: the one ended is the worker,
// as the kernel names it, and the other process lives on.
int LyingHello(Expectations& e, const std::string& folder) {
    const pid_t victim = ::fork();
    if (victim == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string self = OwnPath();
    ::setenv("TONEBEEP_WORKER", self.c_str(), 1);
    ::setenv("SERVICE_HOST_FAKE_WORKER", (std::to_string(victim) + " " + folder).c_str(), 1);
    FailsInTime(e, 200, TONEBEEP_ERROR_WORKER);
    e.Check(Runs(victim), "the process the worker named was killed");
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    pid_t liar = 0;
    std::ifstream(folder + "/liar.pid") >> liar;
    std::this_thread::sleep_for(milliseconds{50});
    e.Check(liar > 0 && !Runs(liar), "the stuck worker was not ended");
    return e.Written();
}

// A frequency the device cannot carry: the first call takes the tone's length too, and says
// why, with the device's rate.
int UnrenderableFirst(Expectations& e) {
    const auto asked = Clock::now();
    e.Check(tonebeep::Tone(30000, 300) == 0, "30000 Hz played at 48000 Hz");
    const double took_ms = MsSince(asked);
    e.Check(took_ms >= 300 && took_ms < 1300, "the call took " + std::to_string(took_ms) + " ms");
    e.Check(tonebeep::LastToneFailure().code == TONEBEEP_ERROR_UNRENDERABLE, "no reason given");
    const std::string said = tonebeep::LastToneFailureMessage();
    e.Check(said == "the device cannot carry 30000 Hz (it runs at 48000 Hz: at most 23999 Hz)",
            "the reason said: " + said);
    e.Check(tonebeep::Tone(440, 100) == 1 && tonebeep::LastToneFailure().code == TONEBEEP_OK,
            "a tone after it did not play");
    e.Tone(100);
    return e.Written();
}

// The sound files of the setuid case: one only root may read, one anybody may. Each is a WAV of
// a tenth of a second of silence.
constexpr const char* kRootsSound = "/roots.wav";
constexpr const char* kUsersSound = "/users.wav";
// Why CallRaised failed, by its status.
enum RaisedFailure : int { kToneFailed = 1, kRootsSoundOpened = 5, kUsersSoundFailed = 6 };

void WriteSilentWav(const std::string& path, std::filesystem::perms perms) {
    constexpr std::uint32_t kRate = 48000;
    const std::vector<std::int16_t> silence(kRate / 10);
    const auto bytes = PcmWav(silence, kRate);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
    std::filesystem::permissions(path, perms);
}

// A setuid-root program run by a user whose ALSA configuration is the user's own: the worker runs
// as the user, so what the user's configuration makes it write is the user's; and a sound file
// is opened with the user's rights, not root's.
int SetuidCaller(Expectations& e, const std::string& folder) {
    constexpr uid_t kNobody = 65534;
    namespace fs = std::filesystem;
    const std::string home = folder + "/setuid";
    fs::create_directory(home);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(home, fs::perms::all);
    const std::string program = home + "/setuid_host";
    fs::copy_file(OwnPath(), program);
    fs::copy_file(std::getenv("TONEBEEP_WORKER"), home + "/tonebeep-worker");
    e.Check(::chmod(program.c_str(), 04755) == 0, "chmod u+s");
    const std::string capture = home + "/user.raw";
    const std::string config = home + "/user.conf";
    std::ofstream(config) << "pcm.!default { type file; slave.pcm \"n\"; file \"" << capture
                          << "\"; format \"raw\" }\npcm.n { type null }\n";
    WriteSilentWav(home + kRootsSound, fs::perms::owner_read | fs::perms::owner_write);
    WriteSilentWav(home + kUsersSound, fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
    const pid_t user = ::fork();
    if (user == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config).c_str(), 1);
        ::setenv("SERVICE_HOST_SETUID_CALL", home.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(4);
    }
    int status = -1;
    ::waitpid(user, &status, 0);
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.Check(exit_status != kToneFailed, "the setuid program's Beep failed");
    e.Check(exit_status != kRootsSoundOpened,
            "the setuid program opened a sound file only root may read");
    e.Check(exit_status != kUsersSoundFailed,
            "the setuid program could not play a sound file its user may read");
    e.Check(exit_status == 0 || exit_status == kToneFailed || exit_status == kRootsSoundOpened ||
                exit_status == kUsersSoundFailed,
            "the setuid program ended with status " + std::to_string(status));
    struct stat written {};
    e.Check(::stat(capture.c_str(), &written) == 0 && written.st_size > 0, "no capture");
    e.Check(written.st_uid == kNobody,
            "the worker wrote the user's capture as uid " + std::to_string(written.st_uid));
    return e.Written();
}

}  // namespace

int CallRaised(const std::string& folder) {
    if (::geteuid() != 0 || ::getuid() == 0 || tonebeep::Tone(440, 100) != 1) {
        return kToneFailed;
    }
    // Opened as the user would open it: root's own file is refused as it would be to the user.
    if (tonebeep::PlayFile((folder + kRootsSound).c_str(), 0) != 0 ||
        tonebeep::LastToneFailure().code != TONEBEEP_ERROR_NO_FILE ||
        tonebeep::LastToneFailure().system_error != EACCES) {
        return kRootsSoundOpened;
    }
    return tonebeep::PlayFile((folder + kUsersSound).c_str(), 0) == 1 ? 0 : kUsersSoundFailed;
}

std::span<const HostCase> WorkerBoundCases() {
    // Fake workers (one that stays, one that lies) and a process limit or a setuid copy need the
    // build machine's own programs. setuid_caller needs root too.
    static constexpr std::array kCases = {
        HostCase{"killed_on_never_blocking", Where::kAnywhere,
                 [](Expectations& e, const CaseFolder& folder) {
                     return KilledOnNeverBlocking(e, folder.path + "/parent.raw");
                 }},
        HostCase{"worker_fork_fails", Where::kOnBuildMachine,
                 [](Expectations& e, const CaseFolder& folder) {
                     return WorkerForkFails(e, folder.path);
                 }},
        HostCase{
            "worker_stays", Where::kOnBuildMachine,
            [](Expectations& e, const CaseFolder& folder) { return WorkerStays(e, folder.path); }},
        HostCase{
            "lying_hello", Where::kOnBuildMachine,
            [](Expectations& e, const CaseFolder& folder) { return LyingHello(e, folder.path); }},
        HostCase{"unrenderable_first", Where::kAnywhere, LogOnly<UnrenderableFirst>},
        HostCase{
            "setuid_caller", Where::kOnBuildMachine,
            [](Expectations& e, const CaseFolder& folder) { return SetuidCaller(e, folder.path); }},
    };
    return kCases;
}

// Acts as that worker: hands itself on, says it is ready naming `victim`, and stalls.
int ActAsLyingWorker(const std::string& how) {
    if (::fork() != 0) {
        ::_exit(0);
    }
    std::istringstream words(how);
    long victim = 0;
    std::string folder;
    words >> victim >> folder;
    std::ofstream(folder + "/liar.pid") << ::getpid() << '\n';
    const tonebeep::WorkerReply hello{tonebeep::ReplyKind::kHello, victim, 0};
    ::send(tonebeep::kWorkerSocketFd, &hello, sizeof hello, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds{30});
    return 0;
}

}  // namespace service_host
