// The desktop's sound for an event: the file the user's freedesktop sound theme has for an event
// name of the freedesktop sound naming rules ("dialog-warning", "bell", "service-logout").
//
// The order looked in: the user's theme (gtk-sound-theme-name in GTK's settings.ini, else
// "freedesktop"), its parents (Inherits) depth-first, then "freedesktop"; in each theme the
// name, then the name cut at its last '-' ("dialog-warning-foo", "dialog-warning", "dialog"); in
// each name the theme's stereo folders, then those without an output profile, then the others;
// in each folder the data home's copy of the theme before the data folders'; in each NAME.disabled
// (the user switched the sound off), NAME.oga, NAME.ogg, NAME.wav. Last, a sound of no theme,
// BASE/sounds/NAME.{oga,ogg,wav}, by the same names.
//
// Every name read (the event, a theme, a theme's folder) selects within the sounds folders and
// never leaves them: a name that is not a plain word is not used.
#pragma once

#include <limits.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tonebeep {

enum class ThemeLookup : std::uint8_t {
    kFound,     // the file's absolute path is in `path`
    kDisabled,  // the theme switches the sound off: play nothing, try nothing else
    kNotFound,  // no theme has it, or its path did not fit in `path`
    kBadName,   // not an event name: looked up nowhere
};

// Where to look: NUL-terminated absolute paths, each empty where there is none.
struct ThemePlaces {
    static constexpr std::size_t kDataDirsBytes = 4 * PATH_MAX;

    std::array<char, PATH_MAX> data_home{};        // XDG_DATA_HOME's sense
    std::array<char, kDataDirsBytes> data_dirs{};  // XDG_DATA_DIRS's: ':'-separated, in order
    std::array<char, PATH_MAX> config_home{};      // XDG_CONFIG_HOME's

    // The places given, each as the variable of its name reads: a relative or empty entry, or one
    // that does not fit, is left out. No default is applied.
    static ThemePlaces At(std::string_view data_home, std::string_view data_dirs,
                          std::string_view config_home) noexcept;
    // The process's: XDG_DATA_HOME (default $HOME/.local/share), XDG_DATA_DIRS (default
    // /usr/local/share:/usr/share), XDG_CONFIG_HOME (default $HOME/.config). In a process with
    // raised privileges the environment is not read: the defaults apply, without user folders.
    static ThemePlaces FromEnvironment() noexcept;
};

// The file the sound theme has for `event`, as an absolute NUL-terminated path in `path` when
// kFound (`path` holds an empty string otherwise). An event name is 1 to 64 of lowercase letters,
// digits, '-' and '_'.
ThemeLookup FindThemeSound(std::string_view event, std::span<char> path,
                           const ThemePlaces& places) noexcept;
// The same, in the places of the process's environment.
ThemeLookup FindThemeSound(std::string_view event, std::span<char> path) noexcept;

}  // namespace tonebeep
