// A stand-in for the tone service's library that records every call instead of making sound,
// linked behind the same C interface so the real programs can be run and watched.
//
// TONESWEEP_CALL_LOG   file that receives one line per call: "Beep F D" or "Sleep D"
// TONESWEEP_BEEP_FAILS if set, every tone fails (returns 0)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <tonebeep/tonebeep.h>

namespace {

void Record(const char* line, int length) {
    static const int log_fd = [] {
        const char* path = std::getenv("TONESWEEP_CALL_LOG");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    if (log_fd >= 0 && length > 0) {
        [[maybe_unused]] const auto written =
            ::write(log_fd, line, static_cast<std::size_t>(length));
    }
}

}  // namespace

extern "C" std::int32_t tonebeep_tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
    char line[64];
    Record(line, std::snprintf(line, sizeof line, "Beep %u %u\n", frequency_hz, duration_ms));
    return std::getenv("TONESWEEP_BEEP_FAILS") ? 0 : 1;
}

extern "C" void tonebeep_pause(std::uint32_t duration_ms) {
    char line[64];
    Record(line, std::snprintf(line, sizeof line, "Sleep %u\n", duration_ms));
}

extern "C" std::uint32_t tonebeep_version(void) {
    return TONEBEEP_VERSION;
}

extern "C" std::int32_t tonebeep_last_error(void) {
    return std::getenv("TONESWEEP_BEEP_FAILS") ? TONEBEEP_ERROR_NO_DEVICE : TONEBEEP_OK;
}

extern "C" const char* tonebeep_strerror(std::int32_t error) {
    return error == TONEBEEP_OK ? "no error" : "no sound server or device";
}

extern "C" const char* tonebeep_last_error_message(void) {
    return tonebeep_strerror(tonebeep_last_error());
}
