// service_host: a program calling the tone service as other programs would, one way per mode,
// and the judge of what it wrote to the device.
//
// Usage: service_host MODE
//   Runs MODE in a child process whose ALSA default output is the null output behind the file
//   plugin, so every frame the service writes lands in a capture file; then reads the capture.
//   The child checks what it can see itself (what Beep returned, its fds, its handlers) and logs
//   what the capture must show: each tone's least length, and the onset-to-onset spacing of
//   tone pairs in the program's own measured time. Prints one line of figures; exit status 0
//   when everything held, 77 when the case cannot run here.
//        service_host --list
//   Prints the modes, one a line: its name, then `anywhere`, or `build_machine` for a case that
//   runs only where the build's programs are the machine's own (not under an emulator).
//   tests/CMakeLists.txt registers a test per mode from this list.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host_harness.h"
#include "host_program_cases.h"
#include "placement_cases.h"
#include "tone_client.h"
#include "worker_bound_cases.h"

namespace {

// Every case, table by table: `--list` and the tests follow this order.
constexpr std::array kTables = {service_host::PlacementCases, service_host::HostProgramCases,
                                service_host::WorkerBoundCases};

const service_host::HostCase* Find(std::string_view mode) {
    for (const auto table : kTables) {
        for (const auto& host_case : table()) {
            if (host_case.name == mode) {
                return &host_case;
            }
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const char* how = std::getenv("SERVICE_HOST_FAKE_WORKER")) {
        return service_host::ActAsLyingWorker(how);
    }
    if (const char* folder = std::getenv("SERVICE_HOST_SETUID_CALL")) {
        return service_host::CallRaised(folder);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: service_host MODE | --list\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "--list") {
        for (const auto table : kTables) {
            for (const auto& host_case : table()) {
                const bool anywhere = host_case.where == service_host::Where::kAnywhere;
                std::printf("%.*s %s\n", static_cast<int>(host_case.name.size()),
                            host_case.name.data(), anywhere ? "anywhere" : "build_machine");
            }
        }
        return 0;
    }
    const service_host::HostCase* found = Find(mode);
    if (found == nullptr) {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    // What needs root to be set up, or a build whose programs can run setuid.
    const bool needs_root = mode == "setuid_caller";
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    if (needs_root && (::geteuid() != 0 || sanitized)) {
        std::printf("%s: skipped (needs root, and a build without sanitizers)\n", argv[1]);
        return 77;
    }
    return service_host::RunCase(*found);
}
