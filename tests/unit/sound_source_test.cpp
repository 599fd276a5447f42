// Sound files as the worker plays them: every format decoded to the output's rate in mono at the
// file's pitch, level and length, loops without a seam, the level scaled, and each file that
// cannot play refused with its reason. The files are written with libsndfile at test time.
#include "sound_source.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tonebeep::SoundFault;
using tonebeep::SoundSource;
using tonebeep::UniqueFd;

// A period of the 1000 Hz tone is exactly 48 output frames, so the windows that ToneShare and Rms
// measure can hold whole periods.
constexpr std::uint32_t kOutputRateHz = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

// Owns a fresh directory for one test and removes it with its contents at scope end, whether or
// not an assertion returned early.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sound_source.XXXXXX");
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer. On
        // failure the path stays empty, and the destructor then removes nothing.
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // With an error code, a failed removal is reported there instead of being thrown out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Builds a path without creating anything. An empty name gives the directory itself, which
    // RefusesWhatIsNoRegularFile relies on.
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// `frames` of a kToneHz sine, in whose channels the amplitude rises so that their average is
// `amplitude`: a mix-down that takes one channel, or sums them, is off.
std::vector<float> Sine(std::uint32_t rate_hz, int channels, std::size_t frames,
                        double amplitude = kAmplitude) {
    // Samples are interleaved: frame i holds its channels side by side from index i * channels on.
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double s =
            std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / rate_hz);
        for (int c = 0; c < channels; ++c) {
            // The weights 2(c + 1) / (channels + 1) average 1. In stereo they are 2/3 and 4/3, so
            // an amplitude of 0.5 becomes 1/3 and 2/3 and the mean is 0.5 again; in mono the
            // weight is 1.
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(amplitude * s * 2 * (c + 1) / (channels + 1));
        }
    }
    return samples;
}

// Takes interleaved samples whose count is a multiple of `channels`, which must not be zero. A
// failed open, a short write or a failed close gives false.
bool WriteSound(const std::string& path, int format, std::uint32_t rate_hz, int channels,
                const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        return false;
    }
    // libsndfile counts frames here, one sample for each channel. No samples give zero frames,
    // which still counts as a success and leaves a valid file without sound.
    const auto frames =
        static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    // The close comes first in the condition so that it runs even after a short write; the other
    // order would skip it and leak the handle.
    return sf_close(file) == 0 && written;
}

// Binary bytes, NULs included, go out unchanged. The temporary stream closes at the end of the
// statement, so the file is complete when the caller opens it.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

UniqueFd OpenFile(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Opens a source and checks what holds for a refusal as for a success: a source comes back exactly
// when the fault is kNone, and no system error is reported. A case that expects a system error has
// to call SoundSource::Open itself.
std::unique_ptr<SoundSource> OpenSound(UniqueFd fd, bool loop, SoundFault& fault) {
    // Starts at a value other than the expected 0, so the check below also shows that Open sets
    // it.
    int system_error = -1;
    auto source = SoundSource::Open(std::move(fd), loop, fault, system_error);
    EXPECT_EQ(source == nullptr, fault != SoundFault::kNone);
    EXPECT_EQ(system_error, 0);
    return source;
}

// Opens a file that is expected to play and prepares it for the output rate and volume, ready for
// Fill. A failure is recorded but does not stop the test, so callers must check for null before
// use.
std::unique_ptr<SoundSource> OpenPlayable(const std::string& path, bool loop = false,
                                          std::uint32_t volume_percent = 100) {
    SoundFault fault = SoundFault::kNone;
    auto source = OpenSound(OpenFile(path), loop, fault);
    EXPECT_EQ(fault, SoundFault::kNone) << "fault " << static_cast<int>(fault);
    if (source) {
        source->Prepare(kOutputRateHz, volume_percent);
    }
    return source;
}

// Everything the source gives, in pieces of `piece` frames, up to `most` frames.
std::vector<std::int16_t> Drain(SoundSource& source, std::size_t piece, std::size_t most) {
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> buffer(piece);
    // The limit is tested between pieces, so the result may pass `most` by up to piece - 1 frames.
    // It is what ends the draining of a looped source, which has no end of its own.
    while (samples.size() < most) {
        const std::size_t n = source.Fill(buffer);
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        // A short piece marks the end of the sound. If the length is an exact multiple of `piece`,
        // one more Fill giving 0 ends the loop.
        if (n < piece) {
            break;
        }
    }
    return samples;
}

// The share of the samples' energy in [from, to) that lies at kToneHz (a single DFT bin over a
// whole number of the tone's periods): near 1 for the tone, near 0 for a tone a hertz off.
double ToneShare(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
    std::complex<double> bin = 0;
    double energy = 0;
    for (std::size_t i = from; i < to; ++i) {
        // The angle uses the absolute index i. Starting the window elsewhere only turns the phase
        // of the sum, which the norm below ignores.
        const double angle =
            -2 * std::numbers::pi * kToneHz * static_cast<double>(i) / kOutputRateHz;
        bin += static_cast<double>(x[i]) * std::polar(1.0, angle);
        energy += static_cast<double>(x[i]) * x[i];
    }
    // For a sine of amplitude A over N frames the bin's norm is (A * N / 2) squared and the energy
    // is A * A * N / 2, so the factor 2 / N brings the share to 1. Silence returns 0 rather than
    // dividing zero by zero.
    return energy == 0 ? 0 : 2 * std::norm(bin) / static_cast<double>(to - from) / energy;
}

// Root mean square over [from, to), which must not be empty. Over whole periods a sine of
// amplitude A gives A / sqrt(2), the level FormatTest expects.
double Rms(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// One row of kFormats: what WriteSound is to write and how far the decoded result may stray from
// it.
struct FormatCase {
    const char* name;
    int format;
    std::uint32_t rate_hz;
    int channels;
    double level_tolerance;  // relative, of the RMS
    // Zero, written {} in the table, demands a length of exactly one second to the microsecond.
    std::chrono::microseconds length_tolerance;
};

// Lossy codecs and a low rate (linear interpolation dulls a tone at an eighth of the rate) get
// the looser level; the ADPCMs round the length up to whole blocks.
const FormatCase kFormats[] = {
    {"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44100, 2, 0.02, {}},
    {"wav_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.01, {}},
    {"wav_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 22050, 1, 0.01, {}},
    {"wav_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 2, 0.01, {}},
    {"wav_float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 6, 0.01, {}},
    {"wav_ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, 0.08, {}},
    {"wav_alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, 16000, 2, 0.04, {}},
    {"wav_ima_adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 44100, 2, 0.04,
     std::chrono::milliseconds(50)},
    {"wav_ms_adpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 44100, 2, 0.04,
     std::chrono::milliseconds(50)},
    {"flac_16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 0.01, {}},
    {"flac_24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 3, 0.01, {}},
    {"ogg_vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, 0.04, {}},
};

// GoogleTest finds this overload by the argument's type and shows the row's name in messages
// instead of the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatTest : public testing::TestWithParam<FormatCase> {};

// Writes one second of the tone in the row's format, then checks the reported length, the number
// of output frames, the pitch and the level in turn.
TEST_P(FormatTest, DecodesPitchLevelAndLength) {
    const FormatCase& c = GetParam();
    const TempDir dir;
    // Open receives a descriptor and no name, so the neutral extension shows that the contents
    // alone decide the format.
    const std::string path = dir.file(std::string(c.name) + ".snd");
    ASSERT_TRUE(
        WriteSound(path, c.format, c.rate_hz, c.channels, Sine(c.rate_hz, c.channels, c.rate_hz)));
    auto source = OpenPlayable(path);
    ASSERT_NE(source, nullptr);
    EXPECT_NEAR(static_cast<double>(source->length().count()), 1e6,
                static_cast<double>(c.length_tolerance.count()));

    // Ten seconds is far beyond the one second written, so a source that failed to end would show
    // up as a wrong size instead of hanging the test.
    const std::vector<std::int16_t> out = Drain(*source, 1000, 10 * kOutputRateHz);
    EXPECT_FALSE(source->failed());
    // One output frame for each output period that starts inside the file.
    const double expected_frames =
        std::ceil(static_cast<double>(source->length().count()) * kOutputRateHz / 1e6);
    // The frame of slack allows for a length that was rounded to microseconds before the expected
    // count was derived from it.
    EXPECT_NEAR(static_cast<double>(out.size()), expected_frames, 1);
    // Fatal, because the measurements below index up to frame 43200.
    ASSERT_GE(out.size(), kOutputRateHz * 9 / 10);

    // 800 whole periods, away from a lossy codec's edges.
    const std::size_t from = kOutputRateHz / 10, to = kOutputRateHz * 9 / 10;
    // Energy at other frequencies, such as noise or a wrong pitch from a mistaken rate, lowers the
    // share. The level does not affect it, hence the separate RMS check.
    EXPECT_GT(ToneShare(out, from, to), 0.98);
    // 0.5 * 32768 / sqrt(2) is about 11585, so a tolerance of 0.01 allows about 116 either way.
    // Taking one stereo channel would be off by a third, and summing both would double the level.
    const double expected_rms = kAmplitude * 32768 / std::numbers::sqrt2;
    EXPECT_NEAR(Rms(out, from, to), expected_rms, expected_rms * c.level_tolerance);
}

// The generator puts the row's name into the test's name, so names in the table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// 441 frames at 44.1 kHz are ten whole periods: looped and resampled, the output is one clean
// sine across every wrap and every Fill, which a dropped or doubled frame at the seam breaks.
TEST(SoundSourceTest, LoopWrapsWithoutASeam) {
    const TempDir dir;
    const std::string path = dir.file("periods.wav");
    constexpr std::uint32_t kRateHz = 44100;
    ASSERT_TRUE(
        WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRateHz, 1, Sine(kRateHz, 1, 441)));

    auto once = OpenPlayable(path);
    ASSERT_NE(once, nullptr);
    // 441 frames at 44.1 kHz last 10 ms, which is 480 frames at 48 kHz. Pieces of 37 do not divide
    // that: twelve full ones and a last one of 36 come out.
    EXPECT_EQ(Drain(*once, 37, kOutputRateHz).size(), 480U);

    auto looped = OpenPlayable(path, true);
    ASSERT_NE(looped, nullptr);
    const std::vector<std::int16_t> out = Drain(*looped, 37, 5 * 480);
    // 2400 / 37 is 64 in whole pieces, and Drain takes one more to reach the limit: 65 * 37 =
    // 2405. A Fill that stopped short at a wrap would end the draining early and miss this size.
    ASSERT_EQ(out.size(), 37U * (5 * 480 / 37 + 1));
    double worst = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // The phase runs on from k = 0 without restarting at a wrap, which is right because each
        // pass ends on a whole period.
        const double ideal =
            kAmplitude * 32768 *
            std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(k) / kOutputRateHz);
        worst = std::max(worst, std::abs(out[k] - ideal));
    }
    // Linear interpolation of this tone errs by a quarter of a percent at most.
    EXPECT_LT(worst, kAmplitude * 32768 * 0.01);
}

TEST(SoundSourceTest, SameRateGivesTheFileExactlyAndVolumeScalesIt) {
    const TempDir dir;
    const std::string path = dir.file("exact.wav");
    ASSERT_TRUE(WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kOutputRateHz, 1,
                           Sine(kOutputRateHz, 1, 4800)));
    // The reference is read back from the file as 16-bit samples, so the comparison does not
    // depend on how libsndfile rounded the floats when writing.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<std::int16_t> written(4800);
    ASSERT_EQ(sf_readf_short(file, written.data(), 4800), 4800);
    sf_close(file);

    auto full = OpenPlayable(path);
    auto half = OpenPlayable(path, false, 50);
    auto silent = OpenPlayable(path, false, 0);
    ASSERT_TRUE(full && half && silent);
    // Equality covers the length as well. 4800 frames in pieces of 512 end with a partial piece of
    // 192.
    EXPECT_EQ(Drain(*full, 512, kOutputRateHz), written);
    const std::vector<std::int16_t> halved = Drain(*half, 512, kOutputRateHz);
    ASSERT_EQ(halved.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // An odd sample halves to a value between two integers, and half a step accepts either
        // neighbour: 101 may become 50 or 51.
        ASSERT_NEAR(halved[i], written[i] / 2.0, 0.5) << "frame " << i;
    }
    const std::vector<std::int16_t> none = Drain(*silent, 512, kOutputRateHz);
    // Volume 0 still yields each frame, as a zero, so a silent sound lasts as long as an audible
    // one.
    EXPECT_EQ(none.size(), written.size());
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::int16_t s) { return s == 0; }));
}

// A float file may hold samples past full scale: they clamp, in each channel before the mix. A
// NaN is silence.
TEST(SoundSourceTest, FloatBeyondFullScaleClamps) {
    const TempDir dir;
    const std::string path = dir.file("loud.wav");
    std::vector<float> samples;
    for (int i = 0; i < 480; ++i) {
        // Clamped first, 3.0 becomes 1.0 and averages with the silent right channel to 0.5, or
        // 16384. Mixed first, it would be 1.5 and clamp to full scale, so the expected value tells
        // the two orders apart.
        const float s = i % 2 == 0 ? 3.0F : -3.0F;
        samples.insert(samples.end(), {s, 0.0F});  // a loud left, a silent right
    }
    // With the NaN taken as 0 the mix is (0 + 0.5) / 2 = 0.25, which is the 8192 expected of the
    // last frame.
    samples.insert(samples.end(), {std::nanf(""), 0.5F});
    ASSERT_TRUE(WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kOutputRateHz, 2, samples));
    auto source = OpenPlayable(path);
    ASSERT_NE(source, nullptr);
    const std::vector<std::int16_t> out = Drain(*source, 1000, kOutputRateHz);
    ASSERT_EQ(out.size(), 481U);
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_EQ(out[i], i % 2 == 0 ? 16384 : -16384) << "frame " << i;
    }
    EXPECT_EQ(out[480], 8192);
}

// A loop over no frames never makes progress, so Fill has to return short at once instead of
// wrapping forever, and this end is not a failure.
TEST(SoundSourceTest, ZeroFramesEndAtOnceEvenLooped) {
    const TempDir dir;
    const std::string path = dir.file("empty.wav");
    ASSERT_TRUE(WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, {}));
    auto source = OpenPlayable(path, true);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->length().count(), 0);
    EXPECT_TRUE(Drain(*source, 100, 1000).empty());
    EXPECT_FALSE(source->failed());
}

// A memfd plays like a file, and the offset it shares with its sender stays where it was.
TEST(SoundSourceTest, PlaysAMemfdWithoutMovingItsOffset) {
    UniqueFd memfd(::memfd_create("sound", MFD_CLOEXEC));
    ASSERT_TRUE(memfd);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // SF_FALSE keeps sf_close from closing the descriptor, which is still needed for the seeks and
    // the dup below.
    SNDFILE* file = sf_open_fd(memfd.get(), SFM_WRITE, &info, SF_FALSE);
    ASSERT_NE(file, nullptr);
    const std::vector<float> samples = Sine(44100, 2, 44100);
    ASSERT_EQ(sf_writef_float(file, samples.data(), 44100), 44100);
    ASSERT_EQ(sf_close(file), 0);
    // An offset other than 0 exposes both mistakes: reading from the shared position would start
    // seven bytes into the file, and rewinding would leave it at 0.
    constexpr off_t kSendersOffset = 7;
    ASSERT_EQ(::lseek(memfd.get(), kSendersOffset, SEEK_SET), kSendersOffset);

    // A duplicate refers to the same open file description, so it shares its offset just as a
    // descriptor passed to another process does.
    UniqueFd shared(::dup(memfd.get()));
    SoundFault fault = SoundFault::kNone;
    auto source = OpenSound(std::move(shared), false, fault);
    ASSERT_NE(source, nullptr) << "fault " << static_cast<int>(fault);
    source->Prepare(kOutputRateHz, 100);
    const std::vector<std::int16_t> out = Drain(*source, 4096, 2 * kOutputRateHz);
    EXPECT_NEAR(static_cast<double>(out.size()), kOutputRateHz, 1);
    EXPECT_GT(ToneShare(out, 0, kOutputRateHz), 0.99);
    // Seeking by 0 from the current position reports the offset without changing it.
    EXPECT_EQ(::lseek(memfd.get(), 0, SEEK_CUR), kSendersOffset);
}

// A WAV file of 16-bit PCM whose header says `channels`, `rate_hz` and `claimed` data bytes,
// followed by `held` of them.
std::string Wave(std::uint32_t channels, std::uint32_t rate_hz, std::uint32_t claimed,
                 std::uint32_t held) {
    std::string bytes;
    // WAV fields are little-endian, so bytes are pushed lowest first whatever the host's order.
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    const auto put16 = [&](std::uint32_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    bytes += "RIFF";
    // The RIFF size counts what follows its own eight bytes: 4 for WAVE, 24 for the format chunk
    // and 8 for the data chunk's header make 36, plus the data.
    put32(36 + claimed);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(channels);
    put32(rate_hz);
    put32(rate_hz * channels * 2);
    put16(channels * 2);
    put16(16);
    bytes += "data";
    put32(claimed);
    // `held` is independent of `claimed`, so a header can promise more than the file has. With 0
    // held, the result is the bare 44-byte header.
    bytes.append(held, '\x10');
    return bytes;
}

// A 1 GB file (sparse: its data reads as silence) plays from small pieces: the process grows
// by no more than a little.
TEST(SoundSourceTest, LongFileKeepsMemorySmall) {
    const TempDir dir;
    const std::string path = dir.file("long.wav");
    constexpr std::uint32_t kDataBytes = 1U << 30;
    const std::string header = Wave(2, 48000, kDataBytes, 0);
    WriteBytes(path, header);
    // Extending the file with truncate leaves a hole that reads as zeros, so the gigabyte is
    // neither written nor stored.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + kDataBytes)), 0);

    // The process's resident memory in kB, or -1 when the status file has no such line.
    const auto resident_kb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1L;
    };
    const long before = resident_kb();
    auto source = OpenPlayable(path);
    ASSERT_NE(source, nullptr);
    // At 192000 bytes a second, 2^30 bytes are 5592 whole seconds with 77824 bytes left over,
    // which are 405333 microseconds. The LL factor makes that last product 64-bit, as it would
    // overflow 32 bits.
    EXPECT_EQ(source->length(),
              std::chrono::seconds(kDataBytes / (48000 * 4)) +
                  std::chrono::microseconds(kDataBytes % (48000 * 4) * 1'000'000LL / (48000 * 4)));
    std::vector<std::int16_t> buffer(kOutputRateHz);
    for (int second = 0; second < 20; ++second) {
        ASSERT_EQ(source->Fill(buffer), buffer.size());
    }
    // The first reading precedes the open, so the growth includes the decoder and the one-second
    // buffer. Holding the whole file would add about a million kB.
    EXPECT_LT(resident_kb() - before, 4096);
}

// A file's bytes and the fault that opening it must give, kNone for one that plays.
struct FaultCase {
    const char* name;
    std::string bytes;
    SoundFault fault;
};

// Rows sit on both sides of each limit: 0 and 65 channels against 1 and 64, 999 and 768001 Hz
// against 1000 and 768000. The rate of 4,000,000,000 does not fit a signed 32-bit int. The header
// cut at 30 bytes ends inside the format chunk, and the truncated row claims 8000 data bytes but
// holds 4000. The image row passes its length of 16 because a string built from a bare literal
// stops at the first NUL.
const FaultCase kFaults[] = {
    {"text", "This is a note, not a sound.\n", SoundFault::kUnrecognised},
    {"empty", "", SoundFault::kUnrecognised},
    {"image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\0'),
     SoundFault::kUnrecognised},
    {"riff_not_wave", "RIFF\x04\0\0\0AVI ", SoundFault::kUnrecognised},
    {"header_only", Wave(2, 44100, 0, 0).substr(0, 30), SoundFault::kUnrecognised},
    {"truncated", Wave(2, 44100, 8000, 4000), SoundFault::kTruncated},
    {"zero_channels", Wave(0, 44100, 4000, 4000), SoundFault::kOutOfRange},
    {"too_many_channels", Wave(65, 44100, 65 * 2 * 10, 65 * 2 * 10), SoundFault::kOutOfRange},
    {"rate_too_low", Wave(1, 999, 4000, 4000), SoundFault::kOutOfRange},
    {"rate_too_high", Wave(1, 768001, 4000, 4000), SoundFault::kOutOfRange},
    {"rate_beyond_int", Wave(1, 4'000'000'000U, 4000, 4000), SoundFault::kOutOfRange},
    // The limits themselves play.
    {"most_channels_highest_rate", Wave(64, 768000, 64 * 2 * 10, 64 * 2 * 10), SoundFault::kNone},
    {"one_channel_lowest_rate", Wave(1, 1000, 4000, 4000), SoundFault::kNone},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public testing::TestWithParam<FaultCase> {};

// The returned source needs no check here: OpenSound already expects it to be null exactly when
// there is a fault, which covers the rows that play too.
TEST_P(FaultTest, IsRefusedWithItsReason) {
    const FaultCase& c = GetParam();
    const TempDir dir;
    const std::string path = dir.file(c.name);
    WriteBytes(path, c.bytes);
    SoundFault fault = SoundFault::kNone;
    auto source = OpenSound(OpenFile(path), false, fault);
    EXPECT_EQ(fault, c.fault) << "fault " << static_cast<int>(fault);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SoundSourceTest, RefusesWhatIsNoRegularFile) {
    const TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Keeping the write end open means the empty pipe is not at its end, so a read from it would
    // block: the refusal has to come without waiting for data.
    UniqueFd pipe_writer(pipe_fds[1]);
    // Without O_NONBLOCK, opening a FIFO for reading waits until a writer appears, and here none
    // does. The others are the directory itself, the pipe's read end and a device that never runs
    // out of bytes.
    UniqueFd fds[] = {UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                      UniqueFd(::open(dir.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      UniqueFd(pipe_fds[0]), UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC))};
    for (UniqueFd& fd : fds) {
        ASSERT_TRUE(fd);
        SoundFault fault = SoundFault::kNone;
        EXPECT_EQ(OpenSound(std::move(fd), false, fault), nullptr);
        EXPECT_EQ(fault, SoundFault::kUnrecognised);
    }

    int system_error = 0;
    SoundFault fault = SoundFault::kNone;
    // Called directly because OpenSound expects a system error of 0, whereas an empty descriptor
    // must report kReadFailed together with EBADF.
    EXPECT_EQ(SoundSource::Open(UniqueFd(), false, fault, system_error), nullptr);
    EXPECT_EQ(fault, SoundFault::kReadFailed);
    EXPECT_EQ(system_error, EBADF);
}

// A compressed file cut short still opens in libsndfile with its header's length; its missing
// end is found before anything plays.
TEST(SoundSourceTest, RefusesACompressedFileCutShort) {
    for (const int format : {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS}) {
        const TempDir dir;
        const std::string path = dir.file("whole");
        ASSERT_TRUE(WriteSound(path, format, 44100, 2, Sine(44100, 2, 2 * 44100)));
        const auto size = std::filesystem::file_size(path);
        // The cuts go from a missing tail to little more than the beginning, to cover losses late
        // and early in the file.
        for (const double kept : {0.9, 0.5, 0.05}) {
            SCOPED_TRACE(testing::Message()
                         << "format " << std::hex << format << std::dec << ", kept " << kept);
            const std::string cut = dir.file("cut");
            // Each cut reuses the same name, and without the overwrite option the second copy
            // would throw because the file exists.
            std::filesystem::copy_file(path, cut,
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(cut, static_cast<std::uintmax_t>(size * kept));
            SoundFault fault = SoundFault::kNone;
            EXPECT_EQ(OpenSound(OpenFile(cut), true, fault), nullptr);
            // Either reason is accepted, since a deep cut may leave too little for the format to
            // be recognised at all.
            EXPECT_TRUE(fault == SoundFault::kTruncated || fault == SoundFault::kUnrecognised)
                << "fault " << static_cast<int>(fault);
        }
    }
}

}  // namespace
