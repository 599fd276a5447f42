/*
 * Cases in which the host program does something awkward around its tones: threads, forks, exit
 * handlers, signals, reaping children, or closing and replacing descriptors it does not own. Each
 * case makes its calls to tonebeep::Tone, checks results through Expectations, logs the tones the
 * capture must hold and returns the status from Written. They change process-wide state such as
 * signal handlers, descriptors and the process group, so each relies on having a process to
 * itself. HostProgramCases exposes them as a table.
 */
#include "host_program_cases.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tone_client.h"

namespace service_host {
namespace {

int ConcurrentThreads(Expectations& e) {
    // Holds both threads back until each has started, so that their calls are made as nearly
    // together as possible.
    std::barrier start(2);
    std::atomic<int> played = 0;
    auto beeper = [&](std::uint32_t frequency_hz) {
        start.arrive_and_wait();
        // Tone returns 1 when it played, so the sum over both threads is the number of successes.
        // Which thread comes first is open, and equal durations keep the log right either way.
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

// Both sides play after the fork. The child's tone goes to a capture of its own through
// child_config, and its success comes back as exit status 0.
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
    // Starts at a value that is no clean exit, so a failing waitpid does not pass for a child that
    // succeeded.
    int status = -1;
    ::waitpid(child, &status, 0);
    e.Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child's Beep");
    // The parent's capture holds the parent's tones alone.
    e.Tone(100);
    e.Tone(1000);
    return e.Written();
}

// The result is dropped because the log is already written when this runs; the capture shows
// whether the tone was heard.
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
    // Constructed after the handler was registered, so it is destroyed before the handler runs:
    // exit works through both in reverse order.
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
// Does no more than an atomic increment, as little else may be done in a signal handler.
void NoteInterrupt(int) {
    ++*handler_runs;
}

int CtrlC(Expectations& e) {
    ::setpgid(0, 0);  // a terminal's job of its own: Ctrl+C reaches this group alone
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    e.Check(shared != MAP_FAILED, "mmap");
    // Built in the shared mapping before the first Beep, so that a process forked from then on
    // counts into the same number instead of a private copy.
    handler_runs = new (shared) std::atomic<int>(0);
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    ::sigaction(SIGINT, &action, nullptr);
    e.Check(tonebeep::Tone(440, 200) == 1, "Beep before Ctrl+C");
    // Sends the signal about 100 ms into the 400 ms tone below. The target 0 means the whole
    // process group, as a terminal's Ctrl+C does, so processes the host has forked into its group
    // receive it too.
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(milliseconds{100});
        ::kill(0, SIGINT);
    });
    e.Check(tonebeep::Tone(660, 400) == 1, "Beep through Ctrl+C");
    ctrl_c.join();
    e.Check(tonebeep::Tone(880, 100) == 1, "Beep after Ctrl+C");
    // A count of 2 would mean that a second process ran the host's handler as well.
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
    // The reaper has to be gone before the next step, or it could take the child that the wait
    // loop is meant to find.
    done = true;
    reaper.join();
    if (::fork() == 0) {
        ::_exit(0);
    }
    const auto waited = Clock::now();
    // Ends when wait fails because no child is left. A long-lived child of this process would keep
    // it blocked, and the harness's time bound would then end the case.
    while (::wait(nullptr) > 0) {
    }
    e.Check(Clock::now() - waited < milliseconds{1000}, "waiting for every child hung");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after waiting for every child");
    e.Tone(100);
    e.Tone(100);
    return e.Written();
}

// True only for an open socket with an empty queue. A waiting message, a closed peer and a bad
// descriptor all give false, and the flag keeps the call from blocking.
bool NothingToRead(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

int CloseRangeThenSocket(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    ::close_range(3, ~0U, 0);
    int ends[2];
    // New descriptors take the lowest free numbers, which are the ones just released above, so the
    // host's sockets now sit where the service's descriptor may have been.
    e.Check(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0, "socketpair");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after the host's socket took the old number");
    e.Check(NothingToRead(ends[0]) && NothingToRead(ends[1]), "the service used the host's socket");
    // The numbers must still be open after the second Beep, which shows that nobody closed them as
    // if they were its own.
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
        // Picks what is open besides the pipe's own ends, without knowing which number belongs to
        // the service. Each one found becomes another write end of the pipe.
        if (fd != ends[0] && fd != ends[1] && ::fcntl(fd, F_GETFD) >= 0) {
            ::dup2(ends[1], fd);
            copies.push_back(fd);
        }
    }
    e.Check(!copies.empty(), "no fd of the service to put the pipe over");
    e.Check(tonebeep::Tone(660, 100) == 1, "Beep after the pipe took the socket's number");
    for (const int fd : copies) {
        // Checked before the close on the next line, which would otherwise hide a descriptor that
        // was already gone.
        e.Check(::fcntl(fd, F_GETFD) >= 0, "the service closed the host's pipe");
        ::close(fd);
    }
    ::close(ends[1]);
    // Every write end is closed now, unless the worker kept one: then this would block.
    pollfd ready{ends[0], POLLIN, 0};
    char byte = 0;
    // With no writer left, poll reports the hang-up and read returns 0 for end of file. The read
    // is reached only if poll found something within 1000 ms, so a write end kept elsewhere fails
    // the check instead of hanging.
    e.Check(::poll(&ready, 1, 1000) == 1 && ::read(ends[0], &byte, 1) == 0,
            "the pipe saw no end: another process holds it open");
    e.Tone(100);
    e.Tone(100);
    return e.Written();
}

}  // namespace

std::span<const HostCase> HostProgramCases() {
    // Static, because the returned span only points at the rows and must outlive this call.
    static constexpr std::array kCases = {
        HostCase{"threads", Where::kAnywhere, LogOnly<ConcurrentThreads>},
        HostCase{"thread_ends", Where::kAnywhere, LogOnly<ThreadThatEnds>},
        HostCase{"fork", Where::kAnywhere,
                 [](Expectations& e, const CaseFolder& folder) {
                     // This case needs the folder as well as the log, so LogOnly does not fit. A
                     // lambda without captures converts to the plain function pointer that the row
                     // holds.
                     return ForkBothSides(e, folder.child_config);
                 }},
        HostCase{"atexit", Where::kAnywhere, LogOnly<AtExit>},
        HostCase{"ctrl_c", Where::kAnywhere, LogOnly<CtrlC>},
        HostCase{"reaps_every_child", Where::kAnywhere, LogOnly<ReapsEveryChild>},
        HostCase{"close_range", Where::kAnywhere, LogOnly<CloseRangeThenSocket>},
        HostCase{"dup2_pipe", Where::kAnywhere, LogOnly<Dup2PipeOverIt>},
    };
    return kCases;
}

}  // namespace service_host
