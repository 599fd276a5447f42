// A sound file as the worker plays it: decoded with libsndfile in small pieces, mixed down to
// mono, resampled to the output's rate and scaled to a level, as int16 frames. Memory stays the
// same whatever the file's length.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "tone_player.h"
#include "unique_fd.h"
#include "worker_protocol.h"

// libsndfile's handle (SNDFILE), kept out of this header.
struct sf_private_tag;

namespace tonebeep {

inline constexpr std::uint32_t kLowestSoundRateHz = 1000;
inline constexpr std::uint32_t kHighestSoundRateHz = 768000;
inline constexpr std::uint32_t kMostSoundChannels = 64;

class SoundSource final : public FrameSource {
  public:
    // A source over `fd`, a regular file or a memfd. The fd is read only with pread, so its
    // offset, shared with whoever sent it, never moves. \returns nullptr when it is no sound
    // this player can play, with the reason in `fault` (and the errno in `system_error` for
    // kReadFailed, else 0); nothing plays then. `loop` plays it over and over.
    static std::unique_ptr<SoundSource> Open(UniqueFd fd, bool loop, SoundFault& fault,
                                             int& system_error) noexcept;

    ~SoundSource();
    SoundSource(const SoundSource&) = delete;
    SoundSource& operator=(const SoundSource&) = delete;

    // The output's rate and the level (percent of the file's own; above 100 counts as 100),
    // given once, before the first Fill.
    void Prepare(std::uint32_t output_rate_hz, std::uint32_t volume_percent) noexcept;

    // Writes the next mono frames at the output's rate into `out`. \returns how many: fewer
    // than out.size() only at the end. A looped source ends only when it has no frames at all
    // or a read fails; a read error ends any source and sets failed().
    std::size_t Fill(std::span<std::int16_t> out) noexcept override;

    // One pass through the file.
    [[nodiscard]] std::chrono::microseconds length() const noexcept;
    [[nodiscard]] bool failed() const noexcept { return failed_; }

  private:
    struct FileCloser {
        void operator()(sf_private_tag* file) const noexcept;
    };
    // The interleaved samples of one read, mixed down in place to mono: a few thousand frames
    // of a stereo file, fewer of one with more channels.
    static constexpr std::size_t kPieceSamples = 16384;
    static_assert(kPieceSamples / kMostSoundChannels >= 256,
                  "a piece holds a useful run of frames at the most channels");

    SoundSource(UniqueFd fd, bool loop) noexcept;
    [[nodiscard]] SoundFault Check(int& system_error) noexcept;
    // The file's next mono frame, wrapping round when looped; false at the end.
    bool NextFrame(float& value) noexcept;
    void ReadPiece() noexcept;

    // The virtual I/O of libsndfile over the fd (sf_open_virtual).
    static std::int64_t FileLength(void* self) noexcept;
    static std::int64_t Seek(std::int64_t offset, int whence, void* self) noexcept;
    static std::int64_t Read(void* to, std::int64_t count, void* self) noexcept;
    static std::int64_t Write(const void* from, std::int64_t count, void* self) noexcept;
    static std::int64_t Tell(void* self) noexcept;

    UniqueFd fd_;
    std::int64_t offset_ = 0;  // libsndfile's position in the file
    int read_errno_ = 0;       // the first failed pread's
    std::unique_ptr<sf_private_tag, FileCloser> file_;
    bool loop_;
    std::uint32_t channels_ = 0;
    std::uint32_t rate_hz_ = 0;
    std::int64_t frames_ = 0;

    std::uint32_t output_rate_hz_ = 0;
    double scale_ = 0;  // from the file's float samples to int16
    std::array<float, kPieceSamples> piece_{};
    std::size_t piece_frames_ = 0;
    std::size_t piece_taken_ = 0;
    // The output's position lies between the file's frames `before_` and `after_`, phase_ /
    // output_rate_hz_ of the way: kept exact, so the position never drifts. Past the last frame
    // `after_` is silence (after_is_frame_ false).
    float before_ = 0;
    float after_ = 0;
    bool after_is_frame_ = false;
    std::uint64_t phase_ = 0;
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace tonebeep
