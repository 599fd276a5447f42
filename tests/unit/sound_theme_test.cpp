// The sound theme's lookup over made-up themes in a folder of the test's own: the order of themes,
// names, folders and files; switched-off sounds; and names read from the caller and from the
// themes' files that must never lead out of the sounds folders.
#include "sound_theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tonebeep::FindThemeSound;
using tonebeep::ThemeLookup;
using tonebeep::ThemePlaces;

// Builds small trees of sound themes on disk and checks which file, or which refusal, a lookup
// gives for an event name. Each fixture test writes indexes, settings and sound files below a root
// folder of its own, then passes the places made from that root to the lookup and compares both
// the verdict and the path. The sound files are empty, since existence and name decide the outcome
// and nothing is played. The last test needs no tree: it changes the process's environment
// variables, reads the places back and restores the variables.
constexpr const char* kStereoIndex =
    "[Sound Theme]\nName=Default\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n";

// A new folder under the test's scratch folder.
fs::path NewFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string; after
    // the call it holds the new folder's real name and can be returned as it is.
    std::string pattern = ::testing::TempDir() + "sound_theme_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Thrown because gtest's ASSERT macros work only in functions returning void, and this one
        // has a path to return.
        throw fs::filesystem_error("mkdtemp", pattern,
                                   std::error_code{errno, std::generic_category()});
    }
    return pattern;
}

class SoundTheme : public ::testing::Test {
  protected:
    // The destructor's body runs before the members are destroyed, so root_ still names the folder
    // here. It also runs after a failed ASSERT, which merely returns from the test's body.
    ~SoundTheme() override { fs::remove_all(root_); }

    // The argument has to be relative: joining an absolute path with "/" would drop root_ and
    // point outside the test's folder.
    [[nodiscard]] std::string At(const std::string& relative) const {
        return (root_ / relative).string();
    }
    // A file at `relative`, with its folders.
    void Write(const std::string& relative, const std::string& text = {}) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // Opening truncates, so writing the same path again replaces the old text, which the tests
        // use to change settings between lookups. The temporary stream is closed at the end of the
        // statement, so a lookup that follows sees the whole file.
        std::ofstream(path) << text;
    }
    // The name goes in unchecked, so a test can put "../../etc" there as well as a plain name. The
    // spaces around "=" and the similar key before it make the settings' reader work for its
    // answer.
    void SetUserTheme(const std::string& name) const {
        Write("config/gtk-3.0/settings.ini",
              "[Settings]\ngtk-theme-name=Adwaita\ngtk-sound-theme-name = " + name + "\n");
    }
    // The data home, two data folders, the config home.
    [[nodiscard]] ThemePlaces Places() const {
        // The order matters to the expected paths: usr/local/share stands before usr/share in the
        // colon-separated list. None of these folders exists until a test writes below it.
        return ThemePlaces::At(At("home/share"), At("usr/local/share") + ":" + At("usr/share"),
                               At("config"));
    }

    struct Result {
        ThemeLookup lookup;
        std::string path;
    };
    [[nodiscard]] static Result Find(std::string_view event, const ThemePlaces& places) {
        std::array<char, PATH_MAX> path{};
        // Filled so that a lookup which leaves the buffer alone can't pass for one that wrote an
        // empty path: tests that find nothing expect "" and would see x's instead.
        path.fill('x');
        const ThemeLookup lookup = FindThemeSound(event, path, places);
        return {lookup, path.data()};
    }

  private:
    // gtest makes a new fixture object for each TEST_F, so no test sees another's files.
    const fs::path root_ = NewFolder();
};

struct OrderCase {
    const char* event;
    ThemeLookup lookup;
    const char* path;  // below the test's folder; empty where nothing is found
    const char* why;
};

// The user's theme "child" inherits "parent" and a theme without an index; "freedesktop" is
// spread over the data home (no index there) and a data folder.
TEST_F(SoundTheme, FollowsThemesNamesFoldersAndFilesInOrder) {
    SetUserTheme("child");
    const std::string fd = "usr/share/sounds/freedesktop/";
    // The only index for freedesktop. The data home's copy below has none, yet its stereo folder
    // is expected to be searched by this index's list.
    Write(fd + "index.theme", kStereoIndex);
    for (const char* sound : {"bell.oga", "dialog-warning.oga", "message.oga", "dialog-error.oga",
                              "window-attention.oga", "service-login.oga", "suspend-error.wav"}) {
        Write(fd + "stereo/" + sound);
    }
    // By its ending this folder would come before suspend-error.wav, so the lookup has to check
    // that a match is a file and not merely that the name exists.
    fs::create_directories(At(fd + "stereo/suspend-error.oga"));
    // Hides the dialog-error.oga written above in usr/share: the data home is searched first, and
    // a .disabled file there ends the lookup instead of letting it go on to the next copy.
    Write("home/share/sounds/freedesktop/stereo/dialog-error.disabled");
    Write("home/share/sounds/freedesktop/stereo/service-login.oga");

    const std::string child = "usr/share/sounds/child/";
    Write(child + "index.theme",
          "[Sound Theme]\nName=Child\nInherits=parent, noindex\nDirectories=stereo\n"
          "[stereo]\nOutputProfile=stereo\n");
    // bell.disabled has to stop the lookup before it reaches freedesktop's bell.oga. window.oga is
    // there for window-attention, whose full name only freedesktop has.
    for (const char* sound : {"bell.disabled", "complete.oga", "window.oga"}) {
        Write(child + "stereo/" + sound);
    }
    const std::string parent = "usr/share/sounds/parent/";
    // The folders are listed in the reverse of the order expected from their profiles, so a lookup
    // that simply followed the list would fail. The comment line, the translated name and the
    // spaces around "=" test the index's reader too.
    Write(parent + "index.theme",
          "# five channels first\n[Sound Theme]\nName=Parent\nName[fr]=Parent\n"
          "Directories=surround,plain,stereo\n\n[surround]\nOutputProfile=5.1\n"
          "[plain]\nContext=events\n[stereo]\nOutputProfile = stereo\n");
    // Each sound leaves out one more of the better folders: camera-shutter is in all three,
    // power-plug lacks stereo and power-unplug is in surround alone. The last two pairs share a
    // folder, so only the file's ending decides between them.
    for (const char* sound :
         {"surround/camera-shutter.oga", "plain/camera-shutter.oga", "stereo/camera-shutter.oga",
          "surround/power-plug.oga", "plain/power-plug.oga", "surround/power-unplug.oga",
          "stereo/dialog-warning.oga", "plain/trash-empty.wav", "plain/trash-empty.oga",
          "plain/audio-test-signal.wav", "plain/audio-test-signal.ogg"}) {
        Write(parent + sound);
    }
    Write("usr/share/sounds/noindex/stereo/screen-capture.oga");
    // The earlier folder has the .wav and the later one the .oga, so the expected .wav shows that
    // the order of folders outranks the order of endings.
    Write("usr/local/share/sounds/device-added.wav");
    Write("usr/share/sounds/device-added.oga");
    Write("usr/share/sounds/phone-incoming-call.wav");
    Write("usr/share/sounds/message-new-instant.oga");

    // Names are cut at their last hyphen until something matches: dialog-warning-extra-long
    // becomes dialog-warning-extra, then dialog-warning, which parent has. All the cuts are tried
    // in one theme before the next theme is opened, so window-attention ends at child's window.oga
    // although freedesktop has the full name.
    const OrderCase cases[] = {
        {"complete", ThemeLookup::kFound, "usr/share/sounds/child/stereo/complete.oga",
         "the user's theme"},
        {"dialog-warning", ThemeLookup::kFound, "usr/share/sounds/parent/stereo/dialog-warning.oga",
         "its parent before freedesktop"},
        {"bell", ThemeLookup::kDisabled, "", "switched off in the user's theme"},
        {"dialog-error", ThemeLookup::kDisabled, "", "switched off in the data home's copy"},
        {"service-login", ThemeLookup::kFound,
         "home/share/sounds/freedesktop/stereo/service-login.oga", "data home first"},
        {"camera-shutter", ThemeLookup::kFound, "usr/share/sounds/parent/stereo/camera-shutter.oga",
         "stereo first"},
        {"power-plug", ThemeLookup::kFound, "usr/share/sounds/parent/plain/power-plug.oga",
         "no output profile before another output's"},
        {"power-unplug", ThemeLookup::kFound, "usr/share/sounds/parent/surround/power-unplug.oga",
         "another output's last"},
        {"trash-empty", ThemeLookup::kFound, "usr/share/sounds/parent/plain/trash-empty.oga",
         ".oga before .wav"},
        {"audio-test-signal", ThemeLookup::kFound,
         "usr/share/sounds/parent/plain/audio-test-signal.ogg", ".ogg before .wav"},
        {"suspend-error", ThemeLookup::kFound,
         "usr/share/sounds/freedesktop/stereo/suspend-error.wav", "a folder is no sound"},
        {"dialog-warning-extra-long", ThemeLookup::kFound,
         "usr/share/sounds/parent/stereo/dialog-warning.oga", "the name cut twice"},
        {"window-attention", ThemeLookup::kFound, "usr/share/sounds/child/stereo/window.oga",
         "a theme's shorter name before a later theme's full one"},
        {"message-new-email", ThemeLookup::kFound,
         "usr/share/sounds/freedesktop/stereo/message.oga", "the name cut in freedesktop"},
        {"message-new-instant", ThemeLookup::kFound,
         "usr/share/sounds/freedesktop/stereo/message.oga",
         "a theme's shorter name before a sound of no theme"},
        {"screen-capture", ThemeLookup::kNotFound, "", "a theme without an index is skipped"},
        {"device-added", ThemeLookup::kFound, "usr/local/share/sounds/device-added.wav",
         "no theme's, the data folders in order"},
        {"phone-incoming-call-missed", ThemeLookup::kFound,
         "usr/share/sounds/phone-incoming-call.wav", "no theme's, the name cut"},
        {"nothing-here", ThemeLookup::kNotFound, "", "nowhere"},
    };
    const ThemePlaces places = Places();
    for (const OrderCase& c : cases) {
        const Result result = Find(c.event, places);
        EXPECT_EQ(result.lookup, c.lookup) << c.event << ": " << c.why;
        // At("") would give the root folder with a slash at its end, not an empty string, so rows
        // without a path are compared with "" directly.
        EXPECT_EQ(result.path, *c.path == '\0' ? std::string{} : At(c.path))
            << c.event << ": " << c.why;
    }

    // Without settings, or naming a theme that has no index: freedesktop.
    for (const char* settings : {"", "[Settings]\ngtk-sound-theme-name=gone\n"}) {
        // The places made earlier are used again after the settings change, so the theme's name
        // has to be read at lookup time. While child was set, this same event gave parent's file;
        // now it has to give freedesktop's.
        Write("config/gtk-3.0/settings.ini", settings);
        const Result result = Find("dialog-warning", places);
        EXPECT_EQ(result.lookup, ThemeLookup::kFound) << settings;
        EXPECT_EQ(result.path, At(fd + "stereo/dialog-warning.oga")) << settings;
    }
    // Only the child theme has complete.oga, and with an empty config home no settings name that
    // theme.
    EXPECT_EQ(Find("complete", ThemePlaces::At(At("home/share"), At("usr/share"), "")).lookup,
              ThemeLookup::kNotFound);

    // A path longer than the caller's buffer is not handed out cut, nor a later sound instead.
    std::array<char, 16> short_path{};
    EXPECT_EQ(FindThemeSound("complete", short_path, places), ThemeLookup::kNotFound);
    EXPECT_STREQ(short_path.data(), "");
}

// Strings rather than literals, because some rows contain the absolute path of this run's folder.
struct HostileCase {
    std::string settings_theme;
    std::optional<std::string> user_index;  // the index of the theme "user", where there is one
};

// Each theme name or folder leads, if followed, to a "bell" outside the sounds folders, found
// before freedesktop's.
TEST_F(SoundTheme, NamesFromSettingsAndIndexesStayInTheSoundsFolders) {
    Write("usr/share/sounds/freedesktop/index.theme", kStereoIndex);
    Write("usr/share/sounds/freedesktop/stereo/bell.oga");
    // Targets for the names below: "../../etc" taken from usr/share/sounds is usr/etc. Each target
    // has an index and a bell both in stereo and at its top, so it would answer whether entered as
    // a theme or as a sound folder.
    for (const char* outside : {"usr/etc/", "outside/"}) {
        Write(std::string{outside} + "index.theme", kStereoIndex);
        Write(std::string{outside} + "stereo/bell.oga");
        Write(std::string{outside} + "bell.oga");
    }
    Write("usr/share/bell.oga");
    // The system resolves ".." only through folders that exist. Without user/stereo, a path such
    // as user/stereo/../../../../etc would fail to open by itself and the case would prove
    // nothing.
    fs::create_directories(At("usr/share/sounds/user/stereo"));
    const std::string outside = At("outside");

    // For example, "../.." as a sound folder of usr/share/sounds/user is usr/share, where a
    // bell.oga was written above.
    const HostileCase cases[] = {
        {"../../etc", std::nullopt},
        {"..", std::nullopt},
        {outside, std::nullopt},
        {"user", "[Sound Theme]\nInherits=../../etc\nDirectories=stereo\n"},
        {"user", "[Sound Theme]\nInherits=user/../../../etc\nDirectories=stereo\n"},
        {"user", "[Sound Theme]\nInherits=" + outside + "\nDirectories=stereo\n"},
        {"user", "[Sound Theme]\nDirectories=../..\n[../..]\nOutputProfile=stereo\n"},
        {"user", "[Sound Theme]\nDirectories=stereo/../../../../etc\n"},
        {"user", "[Sound Theme]\nDirectories=" + outside + "/stereo\n"},
    };
    for (const HostileCase& c : cases) {
        SetUserTheme(c.settings_theme);
        // Clears the index left by the row before, so a row without one really has none; removing
        // a file that isn't there is no error.
        fs::remove(At("usr/share/sounds/user/index.theme"));
        if (c.user_index) {
            Write("usr/share/sounds/user/index.theme", *c.user_index);
        }
        const Result result = Find("bell", Places());
        const std::string index = c.user_index.value_or("");
        // A refused name must not end the lookup: it falls through to freedesktop as if the theme
        // or folder had not been named.
        EXPECT_EQ(result.lookup, ThemeLookup::kFound) << c.settings_theme << "\n" << index;
        EXPECT_EQ(result.path, At("usr/share/sounds/freedesktop/stereo/bell.oga"))
            << c.settings_theme << "\n"
            << index;
    }
}

TEST_F(SoundTheme, EventNamesThatAreNotPlainAreNotLookedUp) {
    // These files lie where "../x", "a/b" and "Bell" would lead, so kBadName can't be mistaken for
    // a file that is simply absent.
    Write("usr/share/x.oga");
    Write("usr/share/sounds/a/b.oga");
    Write("usr/share/sounds/Bell.oga");
    const std::string long_name(65, 'a');
    // The explicit length of 6 keeps the NUL and the x in the view; without it the view would end
    // at "bell", a plain name.
    for (const std::string_view event :
         {std::string_view{"../x"}, std::string_view{"a/b"}, std::string_view{""},
          std::string_view{"Bell"}, std::string_view{"b.oga"}, std::string_view{"dialog warning"},
          std::string_view{"bell\0x", 6}, std::string_view{long_name}}) {
        const Result result = Find(event, Places());
        EXPECT_EQ(result.lookup, ThemeLookup::kBadName) << event;
        EXPECT_EQ(result.path, "") << event;
    }
    // The longest name taken, one character below the refused one above. It has no hyphen, so only
    // the full name can match.
    const std::string longest(64, 'a');
    Write("usr/share/sounds/" + longest + ".wav");
    EXPECT_EQ(Find(longest, Places()).lookup, ThemeLookup::kFound);
}

TEST_F(SoundTheme, InheritanceEndsOnCyclesAndPastItsDepth) {
    Write("usr/share/sounds/freedesktop/index.theme", kStereoIndex);
    Write("usr/share/sounds/freedesktop/stereo/bell.oga");
    // a -> b -> (a, a, c), c -> c: every theme once, then freedesktop.
    Write("usr/share/sounds/a/index.theme", "[Sound Theme]\nInherits=b\nDirectories=stereo\n");
    Write("usr/share/sounds/b/index.theme", "[Sound Theme]\nInherits=a,a,c\nDirectories=stereo\n");
    Write("usr/share/sounds/c/index.theme", "[Sound Theme]\nInherits=c\nDirectories=stereo\n");
    SetUserTheme("a");
    // No theme in the cycle has a sound, so the lookup has to get out of it to reach freedesktop's
    // bell. The next check finds nothing anywhere, so it has to visit everything and still return.
    EXPECT_EQ(Find("bell", Places()).path, At("usr/share/sounds/freedesktop/stereo/bell.oga"));
    EXPECT_EQ(Find("complete", Places()).lookup, ThemeLookup::kNotFound);

    // t0 -> t1 -> ... -> t12: parents are followed 8 deep.
    for (int i = 0; i <= 12; ++i) {
        const std::string theme = "usr/share/sounds/t" + std::to_string(i) + "/";
        Write(theme + "index.theme",
              "[Sound Theme]\nInherits=t" + std::to_string(i + 1) + "\nDirectories=stereo\n");
        Write(theme + "stereo/only-t" + std::to_string(i) + ".oga");
    }
    SetUserTheme("t0");
    EXPECT_EQ(Find("only-t8", Places()).path, At("usr/share/sounds/t8/stereo/only-t8.oga"));
    EXPECT_EQ(Find("only-t9", Places()).lookup, ThemeLookup::kNotFound);
}

// The first four fields are put into the environment and the last three are expected back. An
// empty expected string means that there is no such place.
struct EnvironmentCase {
    const char* home;  // nullptr: unset
    const char* data_home;
    const char* data_dirs;
    const char* config_home;
    const char* want_data_home;
    const char* want_data_dirs;
    const char* want_config_home;
};

// The places read from the variables, with the defaults where one is unset, empty or relative.
TEST(SoundThemePlaces, FromEnvironment) {
    // The order has to match the values array in the loop below, since names and values are paired
    // by index.
    constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"};
    // Copies, because changing the environment may invalidate the pointers getenv returned. The
    // optional keeps an unset variable apart from one set to an empty string.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : kNames) {
        const char* value = ::getenv(name);
        saved.push_back(value == nullptr ? std::nullopt : std::optional<std::string>{value});
    }
    constexpr const char* kSystem = "/usr/local/share:/usr/share";
    // In "rel::/a/:/b" the relative and the empty entry are dropped and "/a/:/b" is left, with its
    // slash kept. Without a usable HOME the two home folders have no default and come out empty,
    // unless their own variable gives an absolute path, as "/d" does in the last row.
    const EnvironmentCase cases[] = {
        {"/h", nullptr, nullptr, nullptr, "/h/.local/share", kSystem, "/h/.config"},
        {"/h", "/d", "/a:/b", "/c", "/d", "/a:/b", "/c"},
        {"/h", "rel", "", "", "/h/.local/share", kSystem, "/h/.config"},
        {nullptr, nullptr, "rel::/a/:/b", nullptr, "", "/a/:/b", ""},
        {"relative", nullptr, nullptr, nullptr, "", kSystem, ""},
        {"", "/d", nullptr, nullptr, "/d", kSystem, ""},
    };
    for (const EnvironmentCase& c : cases) {
        const char* values[] = {c.home, c.data_home, c.data_dirs, c.config_home};
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (values[i] == nullptr) {
                ::unsetenv(kNames[i]);
            } else {
                ::setenv(kNames[i], values[i], 1);
            }
        }
        const ThemePlaces places = ThemePlaces::FromEnvironment();
        const std::string row = std::string{"HOME="} + (c.home ? c.home : "(unset)");
        // EXPECT and not ASSERT, which would return at the first mismatch and skip restoring the
        // variables below.
        EXPECT_STREQ(places.data_home.data(), c.want_data_home) << row;
        EXPECT_STREQ(places.data_dirs.data(), c.want_data_dirs) << row;
        EXPECT_STREQ(places.config_home.data(), c.want_config_home) << row;
    }
    // The environment belongs to the whole process, so tests run after this one would otherwise
    // see the last row's values.
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (saved[i]) {
            ::setenv(kNames[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(kNames[i]);
        }
    }
}

}  // namespace
