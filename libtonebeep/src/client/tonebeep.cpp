// The library's C interface, all it exports: the tone, the pause, the version, why the calling
// thread's last tone failed, the process's volume and output, the cut of its calls, and sounds.
#include "tonebeep/tonebeep.h"

#include "sound_client.h"
#include "tone_client.h"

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
    return tonebeep::Tone(frequency_hz, duration_ms);
}

[[gnu::visibility("default")]] void tonebeep_pause(std::uint32_t duration_ms) {
    tonebeep::Pause(duration_ms);
}

[[gnu::visibility("default")]] std::uint32_t tonebeep_version(void) {
    return TONEBEEP_VERSION;
}

[[gnu::visibility("default")]] std::int32_t tonebeep_last_error(void) {
    return tonebeep::LastToneFailure().code;
}

[[gnu::visibility("default")]] const char* tonebeep_strerror(std::int32_t error) {
    return tonebeep::ToneFailureText(error);
}

[[gnu::visibility("default")]] const char* tonebeep_last_error_message(void) {
    return tonebeep::LastToneFailureMessage();
}

[[gnu::visibility("default")]] const char* tonebeep_last_output(void) {
    return tonebeep::LastOutputText();
}

[[gnu::visibility("default")]] std::int32_t tonebeep_set_volume(std::uint32_t percent) {
    return tonebeep::SetVolume(percent) ? 1 : 0;
}

[[gnu::visibility("default")]] std::int32_t tonebeep_set_output(const char* name) {
    return tonebeep::SetOutput(name) ? 1 : 0;
}

[[gnu::visibility("default")]] std::int32_t tonebeep_interrupt(void) {
    return tonebeep::Interrupt();
}

[[gnu::visibility("default")]] std::int32_t tonebeep_play_file(const char* path,
                                                               std::uint32_t flags) {
    return tonebeep::PlayFile(path, flags);
}

[[gnu::visibility("default")]] std::int32_t tonebeep_play_memory(const void* data, size_t size,
                                                                 std::uint32_t flags) {
    return tonebeep::PlayMemory(data, size, flags);
}

[[gnu::visibility("default")]] std::int32_t tonebeep_play_event(const char* event,
                                                                std::uint32_t flags) {
    return tonebeep::PlayEvent(event, flags);
}

[[gnu::visibility("default")]] void tonebeep_stop_sound(void) {
    tonebeep::StopSound();
}

}  // extern "C"
