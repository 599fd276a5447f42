// Which ALSA default leads to a sound server that the worker speaks to itself, judged on made-up
// configurations. Each is a file that ALSA_CONFIG_PATH names alone, so that neither the
// machine's configuration nor its hooks (one asks whether a server runs) take part.
#include "output_choice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "alsa_output.h"

namespace {

class OutputChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "output_choice.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        tonebeep::SilenceAlsaErrors();  // the broken configurations below are expected
    }
    void TearDown() override {
        Forget();
        ::unsetenv("ALSA_CONFIG_PATH");
        std::filesystem::remove_all(folder_);
    }

    // ALSA_CONFIG_PATH names a new file holding `text`. A new name each time: ALSA reads a file
    // again only once its name or its modification time, in whole seconds, has changed.
    void Configure(std::string_view text) {
        const auto file = folder_ / ("case" + std::to_string(++files_) + ".conf");
        std::ofstream{file} << text;
        ::setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
    }
    // The configuration ALSA keeps for the process is dropped: each case starts from none.
    static void Forget() { snd_config_update_free_global(); }

  private:
    std::filesystem::path folder_;
    int files_ = 0;
};

TEST_F(OutputChoice, TheServersPluginAsADesktopInstallsItIsTheServer) {
    for (const std::string_view text : {
             // PulseAudio's, and the alias a user writes to its named PCM (which has arguments
             // whose defaults name no sink).
             std::string_view{"pcm.!default { type pulse }"},
             std::string_view{
                 "pcm.pulse { @args [ DEVICE ] @args.DEVICE { type string default \"\" }"
                 " type pulse device $DEVICE }\n"
                 "pcm.!default \"pulse\""},
             // PipeWire's, its default node named as its package does.
             std::string_view{"pcm.!default { type pipewire playback_node \"-1\" "
                              "capture_node \"-1\" }"},
             std::string_view{"pcm.!default { type pipewire server \"pipewire-0\" }"},
             // Reached through aliases and functions, as opening the PCM resolves them.
             std::string_view{"pcm.b { type pipewire }\npcm.a \"b\"\npcm.!default \"a\""},
             std::string_view{"pcm.mine { type pulse }\n"
                              "pcm.!default { @func refer name \"pcm.mine\" }"},
             std::string_view{"pcm.!default { type { @func getenv vars [ NOT_SET_HERE ] "
                              "default \"pulse\" } }"},
         }) {
        Configure(text);
        EXPECT_TRUE(tonebeep::AlsaDefaultIsServer()) << text;
        Forget();
    }
}

TEST_F(OutputChoice, ACardAPluginOrAChoiceOfTheUsersOwnIsAlsas) {
    for (const std::string_view text : {
             std::string_view{"pcm.!default { type hw card 0 }"},
             std::string_view{"pcm.!default { type null }"},
             std::string_view{"pcm.!default \"hw:0\""},
             // The server under a plugin of the user's: the plugin would be lost.
             std::string_view{"pcm.pulse { type pulse }\n"
                              "pcm.!default { type plug slave.pcm \"pulse\" }"},
             std::string_view{"pcm.pulse { type pulse }\npcm.!default \"plug:pulse\""},
             std::string_view{"pcm.pulse { type pulse }\n"
                              "pcm.!default { type asym playback.pcm \"pulse\" }"},
             // A sink, node or server of the user's choosing, which libpulse's default would miss.
             std::string_view{"pcm.!default { type pulse device \"headphones\" }"},
             std::string_view{"pcm.!default { type pulse server \"unix:/run/other/native\" }"},
             std::string_view{"pcm.!default { type pipewire playback_node \"speakers\" }"},
             std::string_view{"pcm.!default { type pipewire server \"pipewire-1\" }"},
             // Nothing to resolve: no default, one without a type, a loop, an unreadable file.
             std::string_view{"pcm.other { type pulse }"},
             std::string_view{"pcm.!default { slave.pcm \"pulse\" }"},
             std::string_view{"pcm.a \"default\"\npcm.!default \"a\""},
             std::string_view{"pcm.!default { type pulse"},
         }) {
        Configure(text);
        EXPECT_FALSE(tonebeep::AlsaDefaultIsServer()) << text;
        Forget();
    }
}

// A worker lives as long as its program: a configuration changed meanwhile (a server's ALSA
// package installed, a user's file edited) decides its next stream.
TEST_F(OutputChoice, FollowsTheConfigurationAsItChanges) {
    Configure("pcm.!default { type pulse }");
    EXPECT_TRUE(tonebeep::AlsaDefaultIsServer());
    Configure("pcm.!default { type null }");
    EXPECT_FALSE(tonebeep::AlsaDefaultIsServer());
    Configure("pcm.!default { type pipewire }");
    EXPECT_TRUE(tonebeep::AlsaDefaultIsServer());
}

}  // namespace
