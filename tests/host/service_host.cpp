// service_host: a program calling the tone service as other programs would, one way per mode,
// and the judge of what it wrote to the device.
//
// Usage: service_host MODE
//   Runs MODE in a child process whose ALSA default output is the null output behind the file
//   plugin, so every frame the service writes lands in a capture file; then reads the capture.
//   The child checks what it can see itself (what Beep returned, its fds, its handlers) and logs
//   what the capture must show: each tone's least length, and the onset-to-onset spacing of
//   tone pairs in the program's own measured time. Prints one line of figures; exit status 0
//   when everything held.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <tonebeep/tonebeep.h>

#include "thread_usage.h"
#include "tone_client.h"
#include "worker_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using DoubleMs = std::chrono::duration<double, std::milli>;

constexpr int kRateHz = 48000;
// A sine crossing zero inside a tone rounds to at most one zero sample; the faded ends of two
// tones that touch leave a run of several between them.
constexpr std::size_t kLongestCrossing = 3;
// A tone's nonzero samples may fall short of its duration by its near-silent fade edges.
constexpr double kEdgeAllowanceMs = 2.0;
// Onset spacing, capture against the program's own clock: the service's and the program's time
// stamps around one call lie this close.
constexpr double kSpacingToleranceMs = 0.5;
// Every mode ends well within this; a hang is reported, not waited out.
constexpr auto kModeBound = std::chrono::seconds{20};

// What the child logs and the judge checks.
class Expectations {
  public:
    explicit Expectations(std::string path) : path_(std::move(path)) {}
    void Tone(double least_ms) { lines_ << "tone " << least_ms << '\n'; }
    void Spacing(int first, double ms) { lines_ << "spacing " << first << ' ' << ms << '\n'; }
    // Where a tone begins in the stream, from its first frame.
    void Onset(int tone, double ms) { lines_ << "onset " << tone << ' ' << ms << '\n'; }
    // Failures the program sees itself, reported through its exit status.
    void Check(bool held, const std::string& what) {
        if (!held) {
            std::fprintf(stderr, "FAIL: %s\n", what.c_str());
            failed_ = true;
        }
    }
    [[nodiscard]] int Written() const {
        std::ofstream(path_) << lines_.str();
        return failed_ ? 1 : 0;
    }

  private:
    std::string path_;
    std::ostringstream lines_;
    bool failed_ = false;
};

double MsSince(Clock::time_point from) {
    return DoubleMs(Clock::now() - from).count();
}

// A process of its own that stops this one for a while and lets it go on, as a busy machine or
// Ctrl+Z and fg do; forked before the first Beep, so it shares nothing with the service.
class Staller {
  public:
    Staller() {
        int ends[2];
        if (::pipe(ends) != 0) {
            std::abort();
        }
        const pid_t target = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            int request[2];
            while (::read(ends[0], request, sizeof request) == sizeof request) {
                std::this_thread::sleep_for(milliseconds{request[0]});
                ::kill(target, SIGSTOP);
                std::this_thread::sleep_for(milliseconds{request[1]});
                ::kill(target, SIGCONT);
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        command_ = ends[1];
    }
    Staller(const Staller&) = delete;
    Staller& operator=(const Staller&) = delete;
    ~Staller() {
        ::close(command_);
        ::waitpid(pid_, nullptr, 0);
    }
    // Stops this process `after` from now, for `stall`.
    void Stall(milliseconds after, milliseconds stall) const {
        const int request[2] = {static_cast<int>(after.count()), static_cast<int>(stall.count())};
        if (::write(command_, request, sizeof request) != sizeof request) {
            std::abort();
        }
    }

  private:
    pid_t pid_ = -1;
    int command_ = -1;
};

// --- The placement table: a pause made by any means is heard as made; a stall inside the
// service's own calls is absorbed.

int SleepPause(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    tonebeep::Pause(150);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 250);
    return e.Written();
}

int SleepForPause(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    std::this_thread::sleep_for(milliseconds{150});
    const double outside_ms = MsSince(returned);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 100 + outside_ms);
    return e.Written();
}

int WorkThenSleep(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    volatile std::uint64_t sum = 0;
    while (Clock::now() - returned < milliseconds{120}) {
        sum = sum + 1;
    }
    const double work_ms = MsSince(returned);
    tonebeep::Pause(50);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 100 + work_ms + 50);
    return e.Written();
}

int StallInBeep(Expectations& e) {
    const Staller staller;
    e.Check(tonebeep::Tone(440, 100) == 1,
            "first Beep");  // the device is open: the stall hits a tone
    // Asking for the stall is the program's own time between the calls (waking the staller may
    // take it the better part of a millisecond): the spacing counts it, unless the thread never
    // gave up its processor meanwhile.
    const auto usage_before = tonebeep::ThreadUsage::Now();
    const auto returned = Clock::now();
    staller.Stall(milliseconds{120}, milliseconds{150});
    const double outside_ms = MsSince(returned);
    const auto usage_after = tonebeep::ThreadUsage::Now();
    const bool only_kept_waiting =
        usage_before && usage_after && tonebeep::NoPauseOfItsOwn(*usage_before, *usage_after);
    const double asking_ms = only_kept_waiting ? 0 : outside_ms;
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 300) == 1, "stalled Beep");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep after the stall");
    e.Tone(100);
    e.Tone(300);
    e.Tone(100);
    e.Spacing(0, 120 + asking_ms);
    e.Spacing(1, 320);
    return e.Written();
}

int StallInSleep(Expectations& e) {
    const Staller staller;
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    staller.Stall(milliseconds{20}, milliseconds{150});
    const double asking_ms = MsSince(returned);
    tonebeep::Pause(100);
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep after the stall");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 200 + asking_ms);
    return e.Written();
}

// A busy machine keeps the program from a processor between two calls: that wait is the
// machine's, not a pause the program made. The program's thread shares one processor with a busy
// thread and gives it way at once (an idle-class thread); woken between the calls, the busy
// thread takes it for a while.
int PreemptedBetweenCalls(Expectations& e) {
    // The worker is started first, so that it inherits neither the processor nor the class.
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    cpu_set_t one_processor;
    CPU_ZERO(&one_processor);
    CPU_SET(::sched_getcpu(), &one_processor);
    const auto pin = [&one_processor] {
        return ::pthread_setaffinity_np(::pthread_self(), sizeof one_processor, &one_processor) ==
               0;
    };
    e.Check(pin(), "pinned to one processor");
    std::atomic<bool> go{false};
    std::jthread busy([&] {
        pin();
        go.wait(false);
        const auto woken = Clock::now();
        volatile std::uint64_t sum = 0;
        while (Clock::now() - woken < milliseconds{20}) {
            sum = sum + 1;
        }
    });
    const sched_param no_priority{};
    e.Check(::sched_setscheduler(0, SCHED_IDLE, &no_priority) == 0, "an idle-class thread");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    const auto returned = Clock::now();
    go = true;
    go.notify_one();
    const double outside_ms = MsSince(returned);
    // Without the wait there is nothing to check.
    e.Check(outside_ms >= 2,
            "kept from the processor for only " + std::to_string(outside_ms) + " ms");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "third Beep");
    e.Tone(100);
    e.Tone(100);
    e.Tone(100);
    e.Spacing(1, 120);
    return e.Written();
}

// A program's first tone is heard at once, and the program then runs the stream's latency ahead of
// the listener: its first Beep returns that much before the tone's end. A first tone shorter
// than the shortest lead the stream keeps comes after the difference in silence, so that the
// next tone still finds its place.
int FirstTone(Expectations& e, std::uint32_t duration_ms, double onset_ms, double early_ms) {
    const auto asked = Clock::now();
    e.Check(tonebeep::Tone(440, duration_ms) == 1, "first Beep");
    const double took_ms = MsSince(asked);
    // The worker's start and the device's open come first: some tens of milliseconds.
    e.Check(took_ms >= duration_ms - early_ms && took_ms < duration_ms - early_ms + 250,
            "first Beep took " + std::to_string(took_ms) + " ms");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(660, 100) == 1, "second Beep");
    e.Tone(duration_ms);
    e.Tone(100);
    e.Onset(0, onset_ms);
    e.Spacing(0, duration_ms + 20);
    return e.Written();
}

int Pulses(Expectations& e) {
    constexpr int kPulses = 600;
    int played = 0;
    for (int i = 0; i < kPulses; ++i) {
        played += tonebeep::Tone(1000, 1);
        std::this_thread::sleep_for(milliseconds{1});
        e.Tone(0);
    }
    e.Check(played == kPulses, std::to_string(played) + " of 600 pulses played");
    return e.Written();
}

// --- The host table: programs that do what the service cannot see coming.

int ConcurrentThreads(Expectations& e) {
    std::barrier start(2);
    std::atomic<int> played = 0;
    auto beeper = [&](std::uint32_t frequency_hz) {
        start.arrive_and_wait();
        played += tonebeep::Tone(frequency_hz, 200);
    };
    std::thread first(beeper, 440);
    std::thread second(beeper, 880);
    first.join();
    second.join();
    e.Check(played == 2, std::to_string(played) + " of 2 concurrent Beeps played");
    e.Tone(200);
    e.Tone(200);
    return e.Written();
}

int ThreadThatEnds(Expectations& e) {
    int first = 0;
    std::thread([&] {
        first = tonebeep::Tone(440, 300);
    }).join();  // its tone still unheard as it ends
    e.Check(first == 1, "Beep on the thread");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after the thread ended");
    e.Tone(300);
    e.Tone(100);
    return e.Written();
}

int ForkBothSides(Expectations& e, const std::string& child_config) {
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep before the fork");
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ALSA_CONFIG_PATH", child_config.c_str(), 1);
        std::exit(tonebeep::Tone(660, 300) == 1 ? 0 : 1);
    }
    const auto asked = Clock::now();
    e.Check(tonebeep::Tone(880, 1000) == 1, "parent's Beep beside the child's");
    // Placed right after the tone before, which ended as the fork was made: its whole length.
    e.Check(Clock::now() - asked >= milliseconds{990}, "parent's Beep returned early");
    int status = -1;
    ::waitpid(child, &status, 0);
    e.Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child's Beep");
    // The parent's capture holds the parent's tones alone.
    e.Tone(100);
    e.Tone(1000);
    return e.Written();
}

void BeepFromAtexit() {
    tonebeep::Tone(440, 100);
}

struct BeepsOnDestruction {
    BeepsOnDestruction() = default;
    BeepsOnDestruction(const BeepsOnDestruction&) = delete;
    BeepsOnDestruction& operator=(const BeepsOnDestruction&) = delete;
    ~BeepsOnDestruction() { tonebeep::Tone(660, 100); }
};

int AtExit(Expectations& e) {
    // Registered before the first Beep: they run after the service's own end-of-program step.
    std::atexit(&BeepFromAtexit);
    static const BeepsOnDestruction on_destruction;
    e.Check(tonebeep::Tone(880, 100) == 1, "Beep from main");
    e.Tone(100);  // main's, then the static's, then the atexit handler's, each heard whole
    e.Tone(100);
    e.Tone(100);
    return e.Written();  // through exit()
}

// How often the host's SIGINT handler ran, in memory shared with any process forked from the
// host (a copy of the host running its handler would count too).
std::atomic<int>* handler_runs = nullptr;
void NoteInterrupt(int) {
    ++*handler_runs;
}

int CtrlC(Expectations& e) {
    ::setpgid(0, 0);  // a terminal's job of its own: Ctrl+C reaches this group alone
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    e.Check(shared != MAP_FAILED, "mmap");
    handler_runs = new (shared) std::atomic<int>(0);
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    ::sigaction(SIGINT, &action, nullptr);
    e.Check(tonebeep::Tone(440, 200) == 1, "Beep before Ctrl+C");
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(milliseconds{100});
        ::kill(0, SIGINT);
    });
    e.Check(tonebeep::Tone(660, 400) == 1, "Beep through Ctrl+C");
    ctrl_c.join();
    e.Check(tonebeep::Tone(880, 100) == 1, "Beep after Ctrl+C");
    e.Check(*handler_runs == 1,
            "the handler ran " + std::to_string(handler_runs->load()) + " times, not once");
    e.Tone(200);
    e.Tone(400);
    e.Tone(100);
    return e.Written();
}

int ReapsEveryChild(Expectations& e) {
    // A host that reaps whatever child ends, as it ends, from the start.
    std::atomic<bool> done = false;
    std::thread reaper([&] {
        while (!done) {
            if (::waitpid(-1, nullptr, WNOHANG) <= 0) {
                std::this_thread::sleep_for(milliseconds{1});
            }
        }
    });
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep beside the reaper");
    done = true;
    reaper.join();
    if (::fork() == 0) {
        ::_exit(0);
    }
    const auto waited = Clock::now();
    while (::wait(nullptr) > 0) {
    }
    e.Check(Clock::now() - waited < milliseconds{1000}, "waiting for every child hung");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after waiting for every child");
    e.Tone(100);
    e.Tone(100);
    return e.Written();
}

bool NothingToRead(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

int CloseRangeThenSocket(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    ::close_range(3, ~0U, 0);
    int ends[2];
    e.Check(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0, "socketpair");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after the host's socket took the old number");
    e.Check(NothingToRead(ends[0]) && NothingToRead(ends[1]), "the service used the host's socket");
    e.Check(::fcntl(ends[0], F_GETFD) >= 0 && ::fcntl(ends[1], F_GETFD) >= 0,
            "the service closed the host's socket");
    e.Tone(100);
    e.Tone(100);
    return e.Written();
}

int Dup2PipeOverIt(Expectations& e) {
    int ends[2];
    e.Check(::pipe(ends) == 0, "pipe");  // open, without close-on-exec, when the worker starts
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    std::vector<int> copies;
    for (int fd = 3; fd < 64; ++fd) {
        if (fd != ends[0] && fd != ends[1] && ::fcntl(fd, F_GETFD) >= 0) {
            ::dup2(ends[1], fd);
            copies.push_back(fd);
        }
    }
    e.Check(!copies.empty(), "no fd of the service to put the pipe over");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after the pipe took the socket's number");
    for (const int fd : copies) {
        e.Check(::fcntl(fd, F_GETFD) >= 0, "the service closed the host's pipe");
        ::close(fd);
    }
    ::close(ends[1]);
    // Every write end is closed now, unless the worker kept one: then this would block.
    pollfd ready{ends[0], POLLIN, 0};
    char byte = 0;
    e.Check(::poll(&ready, 1, 1000) == 1 && ::read(ends[0], &byte, 1) == 0,
            "the pipe saw no end: another process holds it open");
    e.Tone(100);
    e.Tone(100);
    return e.Written();
}

// --- The worker's bounds: whatever its program or a fake worker does, every call comes back in
// time, and the worker ends with its program.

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

// A setuid-root program run by a user whose ALSA configuration is the user's own: the worker runs
// as the user, so what the user's configuration makes it write is the user's.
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
    const pid_t user = ::fork();
    if (user == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config).c_str(), 1);
        ::setenv("SERVICE_HOST_SETUID_CALL", "1", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(4);
    }
    int status = -1;
    ::waitpid(user, &status, 0);
    e.Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the setuid program's Beep failed: status " + std::to_string(status));
    struct stat written {};
    e.Check(::stat(capture.c_str(), &written) == 0 && written.st_size > 0, "no capture");
    e.Check(written.st_uid == kNobody,
            "the worker wrote the user's capture as uid " + std::to_string(written.st_uid));
    return e.Written();
}

// --- The judge.

struct HeardTone {
    std::size_t onset;
    std::size_t length;
};

std::vector<HeardTone> TonesInFile(const std::filesystem::path& capture) {
    std::ifstream in(capture, std::ios::binary);
    std::vector<std::int16_t> samples;
    std::int16_t sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        samples.push_back(sample);
    }
    std::vector<HeardTone> tones;
    std::size_t quiet_run = kLongestCrossing;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == 0) {
            ++quiet_run;
            continue;
        }
        if (quiet_run >= kLongestCrossing || tones.empty()) {
            tones.push_back({i, 0});
        }
        tones.back().length = i + 1 - tones.back().onset;
        quiet_run = 0;
    }
    return tones;
}

// Each worker's stream goes to a file of its own: NAME, then NAME.0001 and on, in their order.
std::vector<HeardTone> TonesIn(const std::filesystem::path& folder, const std::string& name) {
    std::vector<std::filesystem::path> captures;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(name)) {
            captures.push_back(entry.path());
        }
    }
    std::sort(captures.begin(), captures.end());
    std::vector<HeardTone> tones;
    for (const auto& capture : captures) {
        const auto heard = TonesInFile(capture);
        tones.insert(tones.end(), heard.begin(), heard.end());
    }
    return tones;
}

double FramesToMs(std::size_t frames) {
    return static_cast<double>(frames) * 1000.0 / kRateHz;
}

int Judge(const std::string& mode, const std::string& log, const std::string& folder) {
    const auto tones = TonesIn(folder, "parent.raw");
    std::vector<double> least;
    std::vector<std::pair<int, double>> spacings;
    std::vector<std::pair<int, double>> onsets;
    std::ifstream in(log);
    for (std::string kind; in >> kind;) {
        if (kind == "tone") {
            double ms = 0;
            in >> ms;
            least.push_back(ms);
        } else if (kind == "spacing") {
            int first = 0;
            double ms = 0;
            in >> first >> ms;
            spacings.emplace_back(first, ms);
        } else if (kind == "onset") {
            int tone = 0;
            double ms = 0;
            in >> tone >> ms;
            onsets.emplace_back(tone, ms);
        }
    }
    std::vector<std::string> failures;
    std::printf("%s: tones=%zu expected=%zu", mode.c_str(), tones.size(), least.size());
    if (tones.size() != least.size()) {
        failures.push_back("the capture holds " + std::to_string(tones.size()) + " tones, not " +
                           std::to_string(least.size()));
    } else {
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const double length_ms = FramesToMs(tones[i].length);
            if (least[i] > 0 && length_ms < least[i] - kEdgeAllowanceMs) {
                failures.push_back("tone " + std::to_string(i) + " lasted " +
                                   std::to_string(length_ms) + " ms");
            }
        }
        for (const auto& [first, want_ms] : spacings) {
            const auto at = static_cast<std::size_t>(first);
            const double got_ms = FramesToMs(tones[at + 1].onset - tones[at].onset);
            std::printf(" spacing%d_ms=%.3f want=%.3f", first, got_ms, want_ms);
            if (std::fabs(got_ms - want_ms) > kSpacingToleranceMs) {
                failures.push_back("tones " + std::to_string(first) + " and " +
                                   std::to_string(first + 1) + " lie " + std::to_string(got_ms) +
                                   " ms apart, not " + std::to_string(want_ms));
            }
        }
        for (const auto& [tone, want_ms] : onsets) {
            const double got_ms = FramesToMs(tones[static_cast<std::size_t>(tone)].onset);
            std::printf(" onset%d_ms=%.3f want=%.3f", tone, got_ms, want_ms);
            if (std::fabs(got_ms - want_ms) > kSpacingToleranceMs) {
                failures.push_back("tone " + std::to_string(tone) + " begins at " +
                                   std::to_string(got_ms) + " ms, not " + std::to_string(want_ms));
            }
        }
    }
    std::printf("\n");
    for (const auto& failure : failures) {
        std::printf("FAIL: %s\n", failure.c_str());
    }
    return failures.empty() ? 0 : 1;
}

std::string CaptureConfig(const std::string& folder, const std::string& name) {
    const std::string config = folder + "/" + name + ".conf";
    std::ofstream(config) << "pcm.!default { type file; slave.pcm \"captured_null\"; file \""
                          << folder << "/" << name << ".raw\"; format \"raw\"; truncate false }\n"
                          << "pcm.captured_null { type null }\n";
    return "/usr/share/alsa/alsa.conf:" + config;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const char* how = std::getenv("SERVICE_HOST_FAKE_WORKER")) {
        return ActAsLyingWorker(how);
    }
    if (std::getenv("SERVICE_HOST_SETUID_CALL") != nullptr) {
        return ::geteuid() == 0 && ::getuid() != 0 && tonebeep::Tone(440, 100) == 1 ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: service_host MODE\n");
        return 2;
    }
    const std::string mode = argv[1];
    char folder_template[] = "/tmp/service-host-XXXXXX";
    const char* folder_made = ::mkdtemp(folder_template);
    if (folder_made == nullptr) {
        return 2;
    }
    const std::string folder = folder_made;
    const std::string log = folder + "/expected";
    const std::string config = CaptureConfig(folder, "parent");
    const std::string child_config = CaptureConfig(folder, "child");

    const std::map<std::string, std::function<int(Expectations&)>> modes = {
        {"sleep", SleepPause},
        {"sleep_for", SleepForPause},
        {"work_then_sleep", WorkThenSleep},
        {"stall_in_beep", StallInBeep},
        {"stall_in_sleep", StallInSleep},
        {"preempted", PreemptedBetweenCalls},
        // The usual latency's worth early, heard at once.
        {"first_tone", [](Expectations& e) { return FirstTone(e, 500, 0, 360); }},
        // Shorter than the shortest lead (200 ms): after 100 ms of silence, at the tone's end.
        {"first_tone_short", [](Expectations& e) { return FirstTone(e, 100, 100, 100); }},
        {"pulses", Pulses},
        {"threads", ConcurrentThreads},
        {"thread_ends", ThreadThatEnds},
        {"fork", [&](Expectations& e) { return ForkBothSides(e, child_config); }},
        {"atexit", AtExit},
        {"ctrl_c", CtrlC},
        {"reaps_every_child", ReapsEveryChild},
        {"close_range", CloseRangeThenSocket},
        {"dup2_pipe", Dup2PipeOverIt},
        {"killed_on_never_blocking",
         [&](Expectations& e) { return KilledOnNeverBlocking(e, folder + "/parent.raw"); }},
        {"worker_fork_fails", [&](Expectations& e) { return WorkerForkFails(e, folder); }},
        {"worker_stays", [&](Expectations& e) { return WorkerStays(e, folder); }},
        {"lying_hello", [&](Expectations& e) { return LyingHello(e, folder); }},
        {"unrenderable_first", UnrenderableFirst},
        {"setuid_caller", [&](Expectations& e) { return SetuidCaller(e, folder); }},
    };
    // What needs root to be set up, or a build whose programs can run setuid.
    const bool needs_root = mode == "setuid_caller";
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    if (needs_root && (::geteuid() != 0 || sanitized)) {
        std::printf("%s: skipped (needs root, and a build without sanitizers)\n", mode.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return 77;
    }
    const auto run = modes.find(mode);
    if (run == modes.end()) {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }

    const pid_t program = ::fork();
    if (program == 0) {
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        Expectations expectations(log);
        std::exit(run->second(expectations));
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
    int verdict = Judge(mode, log, folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("FAIL: the program ended with status %d\n", status);
        verdict = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return verdict;
}
