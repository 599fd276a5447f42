/*
 * Finds the PC speaker among the input devices, opens it after checking that it takes tones, and
 * writes tone events to it. SilenceSpeaker runs the whole path: a device path from the output name
 * or from FindSpeaker, then OpenSpeaker, then SetSpeakerTone with 0. Nothing is kept between
 * calls, and the descriptor belongs to the UniqueFd that OpenSpeaker returns.
 */
#include "pc_speaker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output_name.h"

namespace tonebeep {
namespace {

// The input subsystem's character devices.
constexpr unsigned kInputMajor = 13;

// Reads the first line of `path` into `line`; false where there is none.
bool ReadLine(const char* path, char* line, std::size_t size) noexcept {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    // One byte is held back for the NUL written at line[got]. An empty file reads 0 bytes and
    // counts as having no line.
    const ssize_t got = ::read(file.get(), line, size - 1);
    if (got <= 0) {
        return false;
    }
    line[got] = '\0';
    line[std::strcspn(line, "\n")] = '\0';
    return true;
}

// Whether sysfs's `capabilities/snd` bitmap (hex words, the lowest last) has SND_TONE.
bool TakesTones(const char* bitmap) noexcept {
    // A bitmap of one word has no space and is parsed whole. SND_TONE is bit 2, so "6" (binary
    // 110) passes and "3" (binary 011) does not.
    const char* lowest = std::strrchr(bitmap, ' ');
    lowest = lowest != nullptr ? lowest + 1 : bitmap;
    char* end = nullptr;
    const unsigned long bits = std::strtoul(lowest, &end, 16);
    return end != lowest && (bits & (1UL << SND_TONE)) != 0;
}

}  // namespace

bool FindSpeaker(char (&path)[kSpeakerPathSize], const char* sysfs_input) noexcept {
    struct Closer {
        void operator()(DIR* listing) const noexcept { ::closedir(listing); }
    };
    const std::unique_ptr<DIR, Closer> listing(::opendir(sysfs_input));
    if (!listing) {
        return false;
    }
    // The lowest numbered, so that the same one is found every time.
    long best = -1;
    while (const dirent* entry = ::readdir(listing.get())) {
        char* end = nullptr;
        if (std::strncmp(entry->d_name, "event", 5) != 0) {
            continue;
        }
        // Directory order is not sorted, hence the comparison: with best at 3, event10 is skipped
        // before its sysfs file is read, while event1 is still examined. A name with no digits, or
        // with anything after them, is skipped too.
        const long number = std::strtol(entry->d_name + 5, &end, 10);
        if (end == entry->d_name + 5 || *end != '\0' || (best >= 0 && number >= best)) {
            continue;
        }
        std::array<char, PATH_MAX> capabilities{};
        std::array<char, 256> bitmap{};
        // snprintf returns the length it needed, so a path cut short is never opened. Each step
        // reads the buffer that the one before it filled.
        if (std::snprintf(capabilities.data(), capabilities.size(), "%s/%s/device/capabilities/snd",
                          sysfs_input, entry->d_name) < static_cast<int>(capabilities.size()) &&
            ReadLine(capabilities.data(), bitmap.data(), bitmap.size()) &&
            TakesTones(bitmap.data())) {
            best = number;
        }
    }
    return best >= 0 &&
           std::snprintf(path, sizeof path, "%.*sevent%ld", static_cast<int>(kInputDevices.size()),
                         kInputDevices.data(), best) < static_cast<int>(sizeof path);
}

UniqueFd OpenSpeaker(const char* path, int& error) noexcept {
    // Where a link leads is checked before anything is opened, and the device opened is checked
    // again: nothing outside the input devices is ever opened for writing.
    std::array<char, PATH_MAX> target{};
    if (::realpath(path, target.data()) == nullptr) {
        error = -errno;
        return {};
    }
    // The prefix ends in a slash, so a target such as /dev/inputs/x does not match.
    if (!std::string_view{target.data()}.starts_with(kInputDevices)) {
        error = -ENOTTY;
        return {};
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    UniqueFd device(::open(target.data(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!device) {
        error = -errno;
        return {};
    }
    struct stat status {};
    unsigned long sounds = 0;
    // The order matters: the ioctl is sent only to a character device with the input major number.
    if (::fstat(device.get(), &status) != 0 || !S_ISCHR(status.st_mode) ||
        ::major(status.st_rdev) != kInputMajor ||
        ::ioctl(device.get(), EVIOCGBIT(EV_SND, sizeof sounds), &sounds) < 0 ||
        (sounds & (1UL << SND_TONE)) == 0) {
        error = -ENOTTY;
        return {};
    }
    return device;
}

bool SetSpeakerTone(int fd, std::uint32_t frequency_hz) noexcept {
    input_event event{};
    event.type = EV_SND;
    event.code = SND_TONE;
    // 40000 is sent as 32766, while 0 stays 0 and ends the tone.
    event.value = static_cast<std::int32_t>(frequency_hz < kSpeakerHighestHz ? frequency_hz
                                                                             : kSpeakerHighestHz);
    ssize_t written = 0;
    do {
        written = ::write(fd, &event, sizeof event);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof event);
}

void SilenceSpeaker(std::string_view output) noexcept {
    char path[kSpeakerPathSize]{};
    if (IsSpeakerPath(output)) {
        // copy adds no NUL; the zeroed array and the byte held back supply it.
        output.copy(path, sizeof path - 1);
    } else if (!FindSpeaker(path)) {
        return;
    }
    int error = 0;
    if (const UniqueFd speaker = OpenSpeaker(path, error)) {
        SetSpeakerTone(speaker.get(), 0);
    }
}

}  // namespace tonebeep
