#include "sound_theme.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "unique_fd.h"

namespace tonebeep {
namespace {

constexpr std::size_t kMaxNameBytes = 64;
using NameBuffer = std::array<char, kMaxNameBytes + 1>;
constexpr std::string_view kDefaultTheme = "freedesktop";
// Parents followed below the user's theme, and themes looked in at all: a theme's Inherits may
// name a cycle or fan out widely, and the lookup must end soon either way.
constexpr int kMaxInheritDepth = 8;
constexpr std::size_t kMaxThemes = 32;
constexpr std::size_t kMaxThemeFolders = 32;
constexpr std::size_t kMaxBases = 16;
// A theme's folder: one or a few plain words, "stereo" or "stereo/alerts".
constexpr std::size_t kMaxFolderBytes = 255;
// Settings and index files are small; a larger one is read no further than this.
constexpr std::size_t kMaxIniBytes = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 1024;
constexpr std::string_view kSoundExtensions[] = {".oga", ".ogg", ".wav"};
// Within a lookup: the file found does not fit the caller's buffer. It ends the search (a sound
// further down the order is not the one meant) and is reported as kNotFound.
constexpr ThemeLookup kTooLong = ThemeLookup::kBadName;

bool IsEventName(std::string_view name) noexcept {
    return !name.empty() && name.size() <= kMaxNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

// A theme's name, or one part of a folder's: a word of letters, digits, '_', '-' and '.', not
// starting with '.' (so neither "." nor "..").
bool IsPlainWord(std::string_view word) noexcept {
    return !word.empty() && word.size() <= kMaxNameBytes && word.front() != '.' &&
           std::all_of(word.begin(), word.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
           });
}

// A theme's folder: plain words joined by '/', or "." for the theme's own folder (a theme made
// by a settings program lists just that).
bool IsThemeFolder(std::string_view folder) noexcept {
    if (folder == ".") {
        return true;
    }
    if (folder.empty() || folder.size() > kMaxFolderBytes) {
        return false;
    }
    for (std::size_t start = 0;;) {
        const std::size_t end = folder.find('/', start);
        if (!IsPlainWord(folder.substr(start, end - start))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string_view Trim(std::string_view text) noexcept {
    constexpr std::string_view kBlank = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The parts one after the other in `out`, NUL-terminated; false (and `out` empty) where they do
// not fit.
bool Join(std::span<char> out, std::initializer_list<std::string_view> parts) noexcept {
    if (out.empty()) {
        return false;
    }
    std::size_t used = 0;
    for (const std::string_view part : parts) {
        if (part.size() >= out.size() - used) {
            out[0] = '\0';
            return false;
        }
        std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(used));
        used += part.size();
    }
    out[used] = '\0';
    return true;
}

std::string_view View(std::span<const char> text) noexcept {
    return {text.data(), ::strnlen(text.data(), text.size())};
}

// Calls on_entry(group, key, value) for each "key = value" line of the ini-style file at `path`,
// in order, until it returns true. False where there is no regular file there to read. A line
// longer than kMaxLineBytes, or an entry outside any group, is skipped; a file is read no further
// than kMaxIniBytes.
template <typename OnEntry>
bool ReadIni(const char* path, OnEntry&& on_entry) noexcept {
    // Not blocking: a FIFO in a theme's place must not hold the caller.
    const UniqueFd fd{::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    std::array<char, kMaxLineBytes> line{};
    std::size_t line_size = 0;
    bool overlong = false;
    std::array<char, kMaxLineBytes> group{};
    std::size_t group_size = 0;
    bool in_group = false;
    // True when on_entry is done.
    const auto take_line = [&]() {
        const std::string_view text = Trim({line.data(), line_size});
        if (overlong || text.empty() || text.front() == '#') {
            return false;
        }
        if (text.front() == '[') {
            in_group = text.back() == ']';
            group_size = in_group ? text.size() - 2 : 0;
            std::copy_n(text.begin() + 1, group_size, group.begin());
            return false;
        }
        const std::size_t equals = text.find('=');
        if (!in_group || equals == std::string_view::npos) {
            return false;
        }
        return on_entry(std::string_view{group.data(), group_size}, Trim(text.substr(0, equals)),
                        Trim(text.substr(equals + 1)));
    };
    std::array<char, 4096> chunk{};
    for (std::size_t total = 0; total < kMaxIniBytes;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
        for (const char c : std::span{chunk.data(), static_cast<std::size_t>(got)}) {
            if (c == '\n') {
                if (take_line()) {
                    return true;
                }
                line_size = 0;
                overlong = false;
            } else if (line_size < line.size()) {
                line[line_size++] = c;
            } else {
                overlong = true;
            }
        }
    }
    take_line();
    return true;
}

// Calls on_item(item) for each non-empty entry of a comma-separated list, blanks trimmed.
template <typename OnItem>
void ForEachListed(std::string_view list, OnItem&& on_item) noexcept {
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (const std::string_view item = Trim(list.substr(start, end - start)); !item.empty()) {
            on_item(item);
        }
        start = end + 1;
    }
}

// The stereo folders are looked in first, then those made for no output in particular, then
// those for another output (a sound server mixes them down).
enum class Preference : std::uint8_t { kStereo, kAnyOutput, kOtherOutput };
constexpr Preference kPreferences[] = {Preference::kStereo, Preference::kAnyOutput,
                                       Preference::kOtherOutput};

// A theme's index.theme: its folders, each with its output profile, and its parents.
class ThemeIndex {
  public:
    ThemeIndex() noexcept = default;
    ThemeIndex(const ThemeIndex&) = delete;
    ThemeIndex& operator=(const ThemeIndex&) = delete;

    // Reads the index at `path`; false where there is none.
    bool Read(const char* path) noexcept {
        bool have_folders = false;
        bool have_parents = false;
        const bool found = ReadIni(
            path, [&](std::string_view group, std::string_view key, std::string_view value) {
                if (group != "Sound Theme") {
                    return false;
                }
                if (key == "Directories" && !have_folders) {
                    have_folders = Join(folders_text_, {value});
                } else if (key == "Inherits" && !have_parents) {
                    have_parents = Join(parents_text_, {value});
                }
                return false;
            });
        if (!found) {
            return false;
        }
        ForEachListed(View(folders_text_), [this](std::string_view folder) {
            if (folder_count_ < kMaxThemeFolders && IsThemeFolder(folder)) {
                folders_[folder_count_++] = {folder, Preference::kAnyOutput, false};
            }
        });
        // Each folder's group says its output, first entry standing.
        ReadIni(path, [this](std::string_view group, std::string_view key, std::string_view value) {
            if (key != "OutputProfile") {
                return false;
            }
            for (Folder& folder : std::span{folders_.data(), folder_count_}) {
                if (folder.name == group && !folder.profile_read) {
                    folder.preference =
                        value == "stereo" ? Preference::kStereo : Preference::kOtherOutput;
                    folder.profile_read = true;
                }
            }
            return false;
        });
        return true;
    }

    template <typename OnFolder>
    void ForEachFolder(Preference preference, OnFolder&& on_folder) const noexcept {
        for (const Folder& folder : std::span{folders_.data(), folder_count_}) {
            if (folder.preference == preference) {
                on_folder(folder.name);
            }
        }
    }
    [[nodiscard]] std::string_view parents() const noexcept { return View(parents_text_); }

  private:
    struct Folder {
        std::string_view name;  // in folders_text_
        Preference preference = Preference::kAnyOutput;
        bool profile_read = false;
    };
    std::array<char, kMaxLineBytes> folders_text_{};
    std::array<char, kMaxLineBytes> parents_text_{};
    std::array<Folder, kMaxThemeFolders> folders_{};
    std::size_t folder_count_ = 0;
};

// One lookup of an event: the base folders in order, the themes looked in so far, the result.
class Search {
  public:
    Search(const ThemePlaces& places, std::string_view event, std::span<char> path) noexcept
        : event_(event), path_(path) {
        const auto add = [this](std::string_view base) {
            // A trailing '/' would double in the paths made from it ("/" itself becomes "").
            while (!base.empty() && base.back() == '/') {
                base.remove_suffix(1);
            }
            if (base_count_ < kMaxBases) {
                bases_[base_count_++] = base;
            }
        };
        if (const std::string_view home = View(places.data_home); !home.empty()) {
            add(home);
        }
        const std::string_view dirs = View(places.data_dirs);
        for (std::size_t start = 0; start < dirs.size();) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string_view::npos) {
                end = dirs.size();
            }
            if (const std::string_view dir = dirs.substr(start, end - start);
                !dir.empty() && dir.front() == '/') {
                add(dir);
            }
            start = end + 1;
        }
    }

    // Looks in `theme` (if it is a theme's name and not looked in yet), then in its parents.
    // kNotFound: go on.
    ThemeLookup InTheme(std::string_view theme, int depth) noexcept {
        if (depth > kMaxInheritDepth || !IsPlainWord(theme) || !Visit(theme)) {
            return ThemeLookup::kNotFound;
        }
        // The first index found in the base folders' order is the theme's; its folders are
        // looked for in every base folder, so that a user's copy can add to a system theme.
        ThemeIndex index;
        bool indexed = false;
        for (const std::string_view base : bases()) {
            if (Join(scratch_, {base, "/sounds/", theme, "/index.theme"}) &&
                index.Read(scratch_.data())) {
                indexed = true;
                break;
            }
        }
        if (!indexed) {
            return ThemeLookup::kNotFound;
        }
        for (std::string_view name = event_; !name.empty(); name = Shorter(name)) {
            for (const Preference preference : kPreferences) {
                ThemeLookup result = ThemeLookup::kNotFound;
                index.ForEachFolder(preference, [&](std::string_view folder) {
                    for (const std::string_view base : bases()) {
                        if (result == ThemeLookup::kNotFound) {
                            result = InFolder(base, theme, folder, name);
                        }
                    }
                });
                if (result != ThemeLookup::kNotFound) {
                    return result;
                }
            }
        }
        ThemeLookup result = ThemeLookup::kNotFound;
        ForEachListed(index.parents(), [&](std::string_view parent) {
            if (result == ThemeLookup::kNotFound) {
                result = InTheme(parent, depth + 1);
            }
        });
        return result;
    }

    // The sounds of no theme, BASE/sounds/NAME.*.
    ThemeLookup Unthemed() noexcept {
        for (std::string_view name = event_; !name.empty(); name = Shorter(name)) {
            for (const std::string_view base : bases()) {
                for (const std::string_view extension : kSoundExtensions) {
                    if (Join(scratch_, {base, "/sounds/", name, extension}) && IsSoundFile()) {
                        return Found();
                    }
                }
            }
        }
        return ThemeLookup::kNotFound;
    }

  private:
    [[nodiscard]] std::span<const std::string_view> bases() const noexcept {
        return {bases_.data(), base_count_};
    }

    // "dialog-warning" for "dialog-warning-foo"; empty past the last part.
    static std::string_view Shorter(std::string_view name) noexcept {
        const std::size_t dash = name.rfind('-');
        return dash == std::string_view::npos ? std::string_view{} : name.substr(0, dash);
    }

    // False where `theme` was looked in already, or enough themes have been.
    bool Visit(std::string_view theme) noexcept {
        const auto visited = std::span{visited_.data(), visited_count_};
        if (visited_count_ == kMaxThemes ||
            std::any_of(visited.begin(), visited.end(),
                        [theme](const NameBuffer& seen) { return View(seen) == theme; })) {
            return false;
        }
        return Join(visited_[visited_count_++], {theme});
    }

    ThemeLookup InFolder(std::string_view base, std::string_view theme, std::string_view folder,
                         std::string_view name) noexcept {
        const std::string_view slash = folder == "." ? "" : "/";
        if (folder == ".") {
            folder = {};
        }
        // Any entry of that name switches the sound off, as an empty file does.
        struct stat status {};
        if (Join(scratch_, {base, "/sounds/", theme, slash, folder, "/", name, ".disabled"}) &&
            ::lstat(scratch_.data(), &status) == 0) {
            return ThemeLookup::kDisabled;
        }
        // Localised sounds (a locale's subfolder) are not looked for: the event sounds played
        // here are signals, not speech.
        for (const std::string_view extension : kSoundExtensions) {
            if (Join(scratch_, {base, "/sounds/", theme, slash, folder, "/", name, extension}) &&
                IsSoundFile()) {
                return Found();
            }
        }
        return ThemeLookup::kNotFound;
    }

    bool IsSoundFile() const noexcept {
        struct stat status {};
        return ::stat(scratch_.data(), &status) == 0 && S_ISREG(status.st_mode);
    }

    // The file in scratch_ is the answer, if its path fits the caller's buffer.
    ThemeLookup Found() noexcept {
        return Join(path_, {View(scratch_)}) ? ThemeLookup::kFound : kTooLong;
    }

    std::string_view event_;
    std::span<char> path_;
    std::array<std::string_view, kMaxBases> bases_{};
    std::size_t base_count_ = 0;
    std::array<NameBuffer, kMaxThemes> visited_{};
    std::size_t visited_count_ = 0;
    std::array<char, PATH_MAX> scratch_{};
};

// The user's theme, from GTK's settings, in `name`; "freedesktop" where none is set or the
// setting is not a theme's name.
std::string_view UserTheme(const ThemePlaces& places, NameBuffer& name) noexcept {
    std::array<char, PATH_MAX> settings{};
    const std::string_view config = View(places.config_home);
    if (!config.empty() && Join(settings, {config, "/gtk-3.0/settings.ini"})) {
        ReadIni(settings.data(),
                [&name](std::string_view group, std::string_view key, std::string_view value) {
                    if (group == "Settings" && key == "gtk-sound-theme-name") {
                        if (IsPlainWord(value)) {
                            Join(name, {value});
                        }
                        return true;
                    }
                    return false;
                });
    }
    if (View(name).empty()) {
        Join(name, {kDefaultTheme});
    }
    return View(name);
}

bool IsAbsolute(std::string_view path) noexcept {
    return !path.empty() && path.front() == '/';
}

// `path` in `out` where it is absolute and fits; `out` left empty otherwise.
void SetAbsolute(std::span<char> out, std::string_view path) noexcept {
    if (!IsAbsolute(path) || !Join(out, {path})) {
        out[0] = '\0';
    }
}

// The absolute entries of a ':'-separated list, as many as fit whole.
void SetAbsoluteList(std::span<char> out, std::string_view list) noexcept {
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        const std::size_t separator = used == 0 ? 0 : 1;
        if (!IsAbsolute(entry) || entry.find('\0') != std::string_view::npos ||
            used + separator + entry.size() >= out.size()) {
            continue;
        }
        if (separator != 0) {
            out[used++] = ':';
        }
        std::copy(entry.begin(), entry.end(), out.begin() + static_cast<std::ptrdiff_t>(used));
        used += entry.size();
        out[used] = '\0';
    }
}

// The variable's value, or empty; unset in a process with raised privileges.
std::string_view Variable(const char* name) noexcept {
    const char* value = ::secure_getenv(name);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

// The variable's value where it is absolute, else HOME's with `below` added (nothing without an
// absolute HOME), in `out`.
void SetUserFolder(std::span<char> out, const char* variable, std::string_view below) noexcept {
    if (const std::string_view value = Variable(variable); IsAbsolute(value)) {
        SetAbsolute(out, value);
    } else if (const std::string_view home = Variable("HOME"); IsAbsolute(home)) {
        if (!Join(out, {home, below})) {
            out[0] = '\0';
        }
    } else {
        out[0] = '\0';
    }
}

}  // namespace

ThemePlaces ThemePlaces::At(std::string_view data_home, std::string_view data_dirs,
                            std::string_view config_home) noexcept {
    ThemePlaces places;
    SetAbsolute(places.data_home, data_home);
    SetAbsoluteList(places.data_dirs, data_dirs);
    SetAbsolute(places.config_home, config_home);
    return places;
}

ThemePlaces ThemePlaces::FromEnvironment() noexcept {
    ThemePlaces places;
    SetUserFolder(places.data_home, "XDG_DATA_HOME", "/.local/share");
    SetUserFolder(places.config_home, "XDG_CONFIG_HOME", "/.config");
    const std::string_view dirs = Variable("XDG_DATA_DIRS");
    SetAbsoluteList(places.data_dirs, dirs.empty() ? "/usr/local/share:/usr/share" : dirs);
    return places;
}

ThemeLookup FindThemeSound(std::string_view event, std::span<char> path,
                           const ThemePlaces& places) noexcept {
    if (!path.empty()) {
        path[0] = '\0';
    }
    if (!IsEventName(event)) {
        return ThemeLookup::kBadName;
    }
    if (path.empty()) {
        return ThemeLookup::kNotFound;
    }
    Search search(places, event, path);
    NameBuffer user_theme{};
    for (const std::string_view theme : {UserTheme(places, user_theme), kDefaultTheme}) {
        if (const ThemeLookup result = search.InTheme(theme, 0); result != ThemeLookup::kNotFound) {
            return result == kTooLong ? ThemeLookup::kNotFound : result;
        }
    }
    const ThemeLookup result = search.Unthemed();
    return result == kTooLong ? ThemeLookup::kNotFound : result;
}

ThemeLookup FindThemeSound(std::string_view event, std::span<char> path) noexcept {
    const ThemePlaces places = ThemePlaces::FromEnvironment();
    return FindThemeSound(event, path, places);
}

}  // namespace tonebeep
