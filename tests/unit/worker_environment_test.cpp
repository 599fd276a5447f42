// The worker's environment: the caller's, with the stream's properties added once each, and the
// caller's own settings of them after the library's.
#include "worker_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tonebeep::CallerIdentity;
using tonebeep::QuotedProperty;
using tonebeep::WorkerEnvironment;

// The entries of an environment that start with NAME=, values only.
std::vector<std::string> ValuesOf(const WorkerEnvironment& environment, const std::string& name) {
    std::vector<std::string> values;
    for (char* const* entry = environment.get(); *entry != nullptr; ++entry) {
        const std::string text{*entry};
        if (text.rfind(name + "=", 0) == 0) {
            values.push_back(text.substr(name.size() + 1));
        }
    }
    return values;
}

std::vector<std::string> EntriesOf(const WorkerEnvironment& environment) {
    std::vector<std::string> entries;
    for (char* const* entry = environment.get(); *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
    explicit Environment(std::vector<std::string> given) : entries(std::move(given)) {
        for (auto& entry : entries) {
            pointers.push_back(entry.data());
        }
        pointers.push_back(nullptr);
    }
};

const CallerIdentity kCaller{"chime", "python3", 4242};

TEST(WorkerEnvironment, AddsEachVariableOnceAndKeepsTheRest) {
    Environment caller({"HOME=/home/u", "PULSE_PROP_OVERRIDE=application.icon_name=bell",
                        "PIPEWIRE_PROPS={ node.latency = 1024/48000 }", "PULSE_SERVER=unix:/x"});
    const WorkerEnvironment environment(caller.pointers.data(), kCaller);
    const auto pulse = ValuesOf(environment, "PULSE_PROP_OVERRIDE");
    ASSERT_EQ(pulse.size(), 1u);
    EXPECT_EQ(pulse[0],
              "application.name=\"chime\" application.process.id=\"4242\" "
              "application.process.binary=\"python3\" media.role=\"event\" "
              "application.icon_name=bell");
    const auto pipewire = ValuesOf(environment, "PIPEWIRE_PROPS");
    ASSERT_EQ(pipewire.size(), 1u);
    EXPECT_EQ(pipewire[0],
              "application.name=\"chime\" application.process.id=\"4242\" "
              "application.process.binary=\"python3\" media.role=\"Notification\"  "
              "node.latency = 1024/48000 ");
    const auto entries = EntriesOf(environment);
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], "HOME=/home/u");
    EXPECT_EQ(entries[1], "PULSE_SERVER=unix:/x");
}

TEST(WorkerEnvironment, CallersOwnSettingsComeLastOrLeaveTheKeyOut) {
    // PULSE_PROP is merged under the plugin's own names: read as an override too, after the
    // library's. A key set in a variable of its own is left out of the library's list.
    Environment caller({"PULSE_PROP=media.role=music", "PULSE_PROP_application.name=Mine"});
    const WorkerEnvironment environment(caller.pointers.data(), kCaller);
    const auto pulse = ValuesOf(environment, "PULSE_PROP_OVERRIDE");
    ASSERT_EQ(pulse.size(), 1u);
    EXPECT_EQ(pulse[0].find("application.name="), std::string::npos) << pulse[0];
    EXPECT_EQ(pulse[0].substr(pulse[0].size() - std::string{" media.role=music"}.size()),
              " media.role=music");
    EXPECT_EQ(ValuesOf(environment, "PULSE_PROP"), std::vector<std::string>{"media.role=music"});
}

TEST(WorkerEnvironment, QuotesWhatAPropertyListCouldMisread) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"two words", "\"two words\""},
        {"say \"hi\" \\ it's", "\"say \\\"hi\\\" \\\\ it's\""},
        {"tab\tnew\nline\x7f", "\"tab?new?line?\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // UTF-8 stays
        {"caf\xe9 \xc3\xa9", "\"caf? ??\""},  // not UTF-8: every byte above ASCII shown as '?'
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuotedProperty(c.value), c.quoted) << c.value;
    }
}

}  // namespace
