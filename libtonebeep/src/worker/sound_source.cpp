#include "sound_source.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace tonebeep {

static_assert(std::is_same_v<sf_count_t, std::int64_t>, "the virtual I/O's callbacks use int64_t");

namespace {

constexpr std::uint32_t kFullLevelPercent = 100;
// libsndfile's float samples are int16 ones divided by 32768: the same scale back gives an
// int16 file's samples exactly.
constexpr double kInt16Scale = 32768.0;

// Reads exactly `count` bytes at `offset`, short only at the end of the file; false with errno
// on failure.
bool ReadAt(int fd, void* to, std::size_t count, std::int64_t offset, std::size_t& got) noexcept {
    got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, static_cast<char*>(to) + got, count - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t Little32(const unsigned char* p) noexcept {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t Little16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool RateAllowed(std::uint64_t rate_hz) noexcept {
    return rate_hz >= kLowestSoundRateHz && rate_hz <= kHighestSoundRateHz;
}

bool ChannelsAllowed(std::uint64_t channels) noexcept {
    return channels >= 1 && channels <= kMostSoundChannels;
}

// A RIFF WAVE file's own promises, checked before libsndfile sees it. libsndfile (1.2) takes a
// data chunk longer than the file for as long as the file is, and says so only in its log; and
// it refuses a zero channel count or a rate beyond an int as a malformed file. Its chunk walk
// is repeated here: a data chunk that ends past the file is kTruncated, a format chunk's rate or
// channel count outside what this player takes kOutOfRange. (RIFX and RF64 are left to it.)
SoundFault CheckWave(int fd, std::int64_t file_size, int& system_error) noexcept {
    // Enough chunks for any real file's metadata; a file of more tiny chunks is left to
    // libsndfile.
    constexpr int kMostChunks = 256;
    unsigned char head[12];
    std::size_t got = 0;
    if (!ReadAt(fd, head, sizeof head, 0, got)) {
        system_error = errno;
        return SoundFault::kReadFailed;
    }
    if (got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return SoundFault::kNone;
    }
    std::int64_t at = sizeof head;
    for (int chunk = 0; chunk < kMostChunks && at + 8 <= file_size; ++chunk) {
        unsigned char header[16];  // the chunk's id and size, and a format chunk's first fields
        if (!ReadAt(fd, header, sizeof header, at, got)) {
            system_error = errno;
            return SoundFault::kReadFailed;
        }
        if (got < 8) {
            break;
        }
        const std::uint32_t size = Little32(header + 4);
        const std::int64_t body = at + 8;
        if (std::memcmp(header, "data", 4) == 0) {
            return body + size > file_size ? SoundFault::kTruncated : SoundFault::kNone;
        }
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 8 && got == sizeof header &&
            (!ChannelsAllowed(Little16(header + 10)) || !RateAllowed(Little32(header + 12)))) {
            return SoundFault::kOutOfRange;
        }
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    return SoundFault::kNone;
}

// The CRC of an Ogg page: CRC-32 with the polynomial 0x04c11db7, not reflected, from 0, over the
// page with its CRC field taken as zero.
std::uint32_t OggCrc(const unsigned char* page, std::size_t size) noexcept {
    constexpr std::uint32_t kPolynomial = 0x04c11db7;
    constexpr std::size_t kCrcField = 22;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = i >= kCrcField && i < kCrcField + 4 ? 0 : page[i];
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
        }
    }
    return crc;
}

// An Ogg file's end: its last whole page (one whose CRC holds) must close the stream. An Ogg
// stream says nowhere how long it is, so a file cut short reads as a shorter sound (libsndfile
// 1.2.2 takes its length from the last page there is); only the missing end-of-stream page
// tells. A page is at most 65307 bytes: the file's last two such spans hold a whole one.
SoundFault CheckOggEnd(int fd, std::int64_t file_size, int& system_error) noexcept {
    constexpr std::size_t kPageHeader = 27;
    constexpr std::size_t kLongestPage = kPageHeader + 255 + 255 * 255;
    constexpr unsigned char kEndOfStream = 0x04;
    unsigned char magic[4];
    std::size_t got = 0;
    if (!ReadAt(fd, magic, sizeof magic, 0, got)) {
        system_error = errno;
        return SoundFault::kReadFailed;
    }
    if (got < sizeof magic || std::memcmp(magic, "OggS", 4) != 0) {
        return SoundFault::kNone;
    }
    const auto span = static_cast<std::size_t>(
        std::min<std::int64_t>(file_size, static_cast<std::int64_t>(2 * kLongestPage)));
    const std::unique_ptr<unsigned char[]> tail(new (std::nothrow) unsigned char[span]);
    if (!tail) {
        system_error = ENOMEM;
        return SoundFault::kReadFailed;
    }
    if (!ReadAt(fd, tail.get(), span, file_size - static_cast<std::int64_t>(span), got)) {
        system_error = errno;
        return SoundFault::kReadFailed;
    }
    for (std::size_t at = got >= kPageHeader ? got - kPageHeader + 1 : 0; at-- > 0;) {
        const unsigned char* page = tail.get() + at;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0 ||
            at + kPageHeader + page[26] > got) {
            continue;
        }
        std::size_t size = kPageHeader + page[26];
        for (std::size_t segment = 0; segment < page[26]; ++segment) {
            size += page[kPageHeader + segment];
        }
        if (at + size <= got && OggCrc(page, size) == Little32(page + 22)) {
            return (page[5] & kEndOfStream) != 0 ? SoundFault::kNone : SoundFault::kTruncated;
        }
    }
    return SoundFault::kTruncated;
}

}  // namespace

void SoundSource::FileCloser::operator()(sf_private_tag* file) const noexcept {
    sf_close(file);
}

SoundSource::SoundSource(UniqueFd fd, bool loop) noexcept : fd_(std::move(fd)), loop_(loop) {}

SoundSource::~SoundSource() = default;

std::unique_ptr<SoundSource> SoundSource::Open(UniqueFd fd, bool loop, SoundFault& fault,
                                               int& system_error) noexcept {
    system_error = 0;
    std::unique_ptr<SoundSource> source(new (std::nothrow) SoundSource(std::move(fd), loop));
    if (!source) {
        fault = SoundFault::kReadFailed;
        system_error = ENOMEM;
        return nullptr;
    }
    fault = source->Check(system_error);
    if (fault != SoundFault::kNone) {
        return nullptr;
    }
    return source;
}

SoundFault SoundSource::Check(int& system_error) noexcept {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        system_error = errno;
        return SoundFault::kReadFailed;
    }
    // A pipe or a device has no length and cannot be seeked to loop; a directory is no sound.
    if (!S_ISREG(st.st_mode)) {
        return SoundFault::kUnrecognised;
    }
    for (const auto check : {&CheckWave, &CheckOggEnd}) {
        if (const SoundFault fault = check(fd_.get(), st.st_size, system_error);
            fault != SoundFault::kNone) {
            return fault;
        }
    }

    SF_VIRTUAL_IO io{&FileLength, &Seek, &Read, &Write, &Tell};
    SF_INFO info{};
    file_.reset(sf_open_virtual(&io, SFM_READ, &info, this));
    if (read_errno_ != 0) {
        system_error = read_errno_;
        return SoundFault::kReadFailed;
    }
    if (!file_) {
        return SoundFault::kUnrecognised;
    }
    if (info.channels < 0 || !ChannelsAllowed(static_cast<std::uint64_t>(info.channels)) ||
        info.samplerate < 0 || !RateAllowed(static_cast<std::uint64_t>(info.samplerate))) {
        return SoundFault::kOutOfRange;
    }
    channels_ = static_cast<std::uint32_t>(info.channels);
    rate_hz_ = static_cast<std::uint32_t>(info.samplerate);
    frames_ = std::max<sf_count_t>(info.frames, 0);

    // A compressed file cut short (FLAC) still opens with its header's frame count: its last
    // frame must be there.
    if (frames_ > 0) {
        float last[kMostSoundChannels];
        const bool there = sf_seek(file_.get(), frames_ - 1, SEEK_SET) == frames_ - 1 &&
                           sf_readf_float(file_.get(), last, 1) == 1;
        if (read_errno_ != 0) {
            system_error = read_errno_;
            return SoundFault::kReadFailed;
        }
        if (!there) {
            return SoundFault::kTruncated;
        }
        if (sf_seek(file_.get(), 0, SEEK_SET) != 0) {
            return SoundFault::kUnrecognised;
        }
    }
    return SoundFault::kNone;
}

void SoundSource::Prepare(std::uint32_t output_rate_hz, std::uint32_t volume_percent) noexcept {
    output_rate_hz_ = output_rate_hz;
    scale_ = kInt16Scale * std::min(volume_percent, kFullLevelPercent) / kFullLevelPercent;
}

std::chrono::microseconds SoundSource::length() const noexcept {
    // In two parts, so that no frame count a header can claim overflows.
    const auto frames = static_cast<std::uint64_t>(frames_);
    const std::uint64_t whole = frames / rate_hz_;
    const std::uint64_t rest = frames % rate_hz_;
    return std::chrono::microseconds(
        static_cast<std::int64_t>(whole * 1'000'000 + rest * 1'000'000 / rate_hz_));
}

void SoundSource::ReadPiece() noexcept {
    piece_frames_ = 0;
    piece_taken_ = 0;
    const sf_count_t want = static_cast<sf_count_t>(kPieceSamples / channels_);
    sf_count_t got = sf_readf_float(file_.get(), piece_.data(), want);
    if (got <= 0 && loop_ && read_errno_ == 0 && sf_error(file_.get()) == SF_ERR_NO_ERROR) {
        // A second empty read straight after the wrap ends it: a file with no frames.
        got = sf_seek(file_.get(), 0, SEEK_SET) == 0
                  ? sf_readf_float(file_.get(), piece_.data(), want)
                  : -1;
    }
    if (read_errno_ != 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR || got < 0) {
        failed_ = true;
        return;
    }
    // Down to mono, in place: frame i is written only after the samples at i × channels and
    // on, all at or past i, have been read. Samples beyond full scale (a float file's) are
    // clamped first, so that one loud channel does not stand for the others; a NaN is silence.
    const float share = 1.0F / static_cast<float>(channels_);
    for (sf_count_t i = 0; i < got; ++i) {
        const float* const frame = piece_.data() + static_cast<std::size_t>(i) * channels_;
        float sum = 0;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            sum += std::isnan(frame[c]) ? 0.0F : std::clamp(frame[c], -1.0F, 1.0F);
        }
        piece_[static_cast<std::size_t>(i)] = sum * share;
    }
    piece_frames_ = static_cast<std::size_t>(got);
}

bool SoundSource::NextFrame(float& value) noexcept {
    if (piece_taken_ == piece_frames_) {
        if (failed_) {
            return false;
        }
        ReadPiece();
        if (piece_frames_ == 0) {
            return false;
        }
    }
    value = piece_[piece_taken_++];
    return true;
}

std::size_t SoundSource::Fill(std::span<std::int16_t> out) noexcept {
    if (output_rate_hz_ == 0) {
        return 0;
    }
    if (!started_) {
        started_ = true;
        ended_ = !NextFrame(before_);
        after_is_frame_ = !ended_ && NextFrame(after_);
    }
    std::size_t n = 0;
    while (n < out.size() && !ended_) {
        const double position = static_cast<double>(phase_) / output_rate_hz_;
        const double value = (before_ + (after_ - before_) * position) * scale_;
        out[n++] = static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
        phase_ += rate_hz_;
        while (phase_ >= output_rate_hz_) {
            phase_ -= output_rate_hz_;
            if (!after_is_frame_) {
                ended_ = true;
                break;
            }
            before_ = after_;
            after_is_frame_ = NextFrame(after_);
            if (!after_is_frame_) {
                after_ = 0;
            }
        }
    }
    return n;
}

std::int64_t SoundSource::FileLength(void* self) noexcept {
    struct stat st {};
    auto* const source = static_cast<SoundSource*>(self);
    if (::fstat(source->fd_.get(), &st) != 0) {
        source->read_errno_ = source->read_errno_ != 0 ? source->read_errno_ : errno;
        return -1;
    }
    return st.st_size;
}

std::int64_t SoundSource::Seek(std::int64_t offset, int whence, void* self) noexcept {
    auto* const source = static_cast<SoundSource*>(self);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = source->offset_;
    } else if (whence == SEEK_END) {
        base = FileLength(self);
        if (base < 0) {
            return -1;
        }
    } else if (whence != SEEK_SET) {
        return -1;
    }
    if (offset < -base || (offset > 0 && base > INT64_MAX - offset)) {
        return -1;
    }
    source->offset_ = base + offset;
    return source->offset_;
}

std::int64_t SoundSource::Read(void* to, std::int64_t count, void* self) noexcept {
    auto* const source = static_cast<SoundSource*>(self);
    if (count <= 0) {
        return 0;
    }
    std::size_t got = 0;
    if (!ReadAt(source->fd_.get(), to, static_cast<std::size_t>(count), source->offset_, got) &&
        source->read_errno_ == 0) {
        source->read_errno_ = errno;
    }
    source->offset_ += static_cast<std::int64_t>(got);
    return static_cast<std::int64_t>(got);
}

std::int64_t SoundSource::Write(const void*, std::int64_t, void*) noexcept {
    return 0;
}

std::int64_t SoundSource::Tell(void* self) noexcept {
    return static_cast<SoundSource*>(self)->offset_;
}

}  // namespace tonebeep
