// The C interface of the tone service, as the shared library exports it: tonebeep_tone and
// tonebeep_pause are Beep and Sleep under the library's own prefix, and the error calls say why
// the calling thread's last one failed.
#include "tonebeep/tonebeep.h"

#include "tone_service/tone_service.h"

// The header's version is the one the library is built as (VERSION in CMake), so that a program
// comparing TONEBEEP_VERSION with tonebeep_version() compares like with like.
static_assert(TONEBEEP_VERSION_MAJOR == TONEBEEP_BUILD_VERSION_MAJOR &&
                  TONEBEEP_VERSION_MINOR == TONEBEEP_BUILD_VERSION_MINOR &&
                  TONEBEEP_VERSION_PATCH == TONEBEEP_BUILD_VERSION_PATCH,
              "tonebeep/tonebeep.h and the library's VERSION in CMake disagree");

extern "C" {

// The build hides every symbol by default; these are the library's face.
[[gnu::visibility("default")]] std::int32_t tonebeep_tone(std::uint32_t frequency_hz,
                                                          std::uint32_t duration_ms) {
    return Beep(frequency_hz, duration_ms);
}

[[gnu::visibility("default")]] void tonebeep_pause(std::uint32_t duration_ms) {
    Sleep(duration_ms);
}

[[gnu::visibility("default")]] std::uint32_t tonebeep_version(void) {
    return TONEBEEP_VERSION;
}

[[gnu::visibility("default")]] std::int32_t tonebeep_last_error(void) {
    return LastToneFailure().code;
}

[[gnu::visibility("default")]] const char* tonebeep_strerror(std::int32_t error) {
    return ToneFailureText(error);
}

[[gnu::visibility("default")]] const char* tonebeep_last_error_message(void) {
    return LastToneFailureMessage();
}

}  // extern "C"
