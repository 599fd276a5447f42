// The rule for an output's name: the forms that select an output pass, and every form by which a
// name would carry configuration, or reach a plugin that writes a file, runs a program or loads
// code, is refused.
#include "output_name.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(OutputName, TheFormsThatSelectAnOutputPass) {
    const std::string longest(TONEBEEP_LONGEST_OUTPUT_NAME, 'h');
    for (const std::string_view name : {
             std::string_view{""},  // ALSA's default
             std::string_view{"default"},
             std::string_view{"hw:1"},
             std::string_view{"hw:0,0"},
             std::string_view{"plughw:CARD=PCH,DEV=0"},
             std::string_view{"hw:CARD=Headphones,DEV=0,SUBDEV=-1"},
             std::string_view{"dmix:CARD=1"},
             std::string_view{"bluealsa:DEV=00:1A:7D:DA:71:13,PROFILE=a2dp,SRV=org.bluealsa"},
             std::string_view{"null_sink"},  // a name of the user's own configuration
             std::string_view{"usb-audio"},
             std::string_view{longest},
             // The PC speaker, by name and by its device's paths.
             std::string_view{"pcspkr"},
             std::string_view{"/dev/input/by-path/platform-pcspkr-event-spkr"},
             std::string_view{"/dev/input/event5"},
         }) {
        EXPECT_TRUE(tonebeep::IsOutputName(name)) << name;
    }
}

TEST(OutputName, ConfigurationAndPluginsThatWriteOrRunAreRefused) {
    const std::string too_long(TONEBEEP_LONGEST_OUTPUT_NAME + 1, 'h');
    for (const std::string_view name : {
             // Plugins that write files, pipe into a shell, reach a socket or load code.
             std::string_view{"file:'|id>/tmp/pwned'"},
             std::string_view{"file:/tmp/precious.txt"},
             std::string_view{"file:relative.raw"},
             std::string_view{"file:relative,raw"},
             std::string_view{"tee:default,'/tmp/x',raw"},
             std::string_view{"tee:default,x,raw"},
             std::string_view{"shm:/tmp/socket,hw"},
             std::string_view{"shm:socket,hw"},
             std::string_view{"ladspa"},
             std::string_view{"hooks:x"},
             std::string_view{"meter"},
             // The same plugins named as another plugin's slave.
             std::string_view{"plug:file"},
             std::string_view{"plug:SLAVE=tee"},
             std::string_view{"dpl:SLAVE=shm.x"},
             // Configuration inside the name: quotes, braces, blanks, '$', paths.
             std::string_view{"plug:{SLAVE \"file:/x\"}"},
             std::string_view{"plug:'hw:0,0'"},
             std::string_view{"plug:\"hw\""},
             std::string_view{"default hw"},
             std::string_view{"hw:$CARD"},
             std::string_view{"hw:0;id"},
             std::string_view{"a|b"},
             std::string_view{"/dev/snd/pcmC0D0p"},
             std::string_view{"default.slave"},
             std::string_view{"@hooks"},
             // Malformed: empty parts, a key with no value, no name.
             std::string_view{"hw:"},
             std::string_view{"hw:0,,1"},
             std::string_view{"hw:0,"},
             std::string_view{"hw:CARD="},
             std::string_view{"hw:=1"},
             std::string_view{":hw"},
             std::string_view{"1hw"},
             // Bytes outside the rule, and a name too long for a request.
             std::string_view{"hw:0\x1b[2J"},
             std::string_view{"default\nhw:1"},
             std::string_view{"hw:\xc3\xa9"},
             std::string_view{too_long},
             // Paths that leave /dev/input/ as written, or are not plain.
             std::string_view{"/dev/input/../sda"},
             std::string_view{"/dev/input/./event5"},
             std::string_view{"/dev/input//event5"},
             std::string_view{"/dev/input/"},
             std::string_view{"/dev/input/event5/"},
             std::string_view{"/dev/input"},
             std::string_view{"/dev/inputs/event5"},
             std::string_view{"/dev/console"},
             std::string_view{"/dev/input/event 5"},
             std::string_view{"/dev/input/event5;id"},
         }) {
        EXPECT_FALSE(tonebeep::IsOutputName(name)) << name;
    }
}

TEST(OutputName, TheSpeakerIsSelectedByItsNameOrADevicePath) {
    EXPECT_TRUE(tonebeep::IsSpeakerOutput("pcspkr"));
    EXPECT_TRUE(tonebeep::IsSpeakerOutput("/dev/input/event0"));
    EXPECT_FALSE(tonebeep::IsSpeakerOutput(""));
    EXPECT_FALSE(tonebeep::IsSpeakerOutput("hw:0"));
    EXPECT_FALSE(tonebeep::IsSpeakerOutput("pcspkr:0"));
}

}  // namespace
