// What the command says on standard error: each line starts with its name.
#pragma once

#include <cstdio>
#include <string_view>

#include "options.h"

namespace command {

inline constexpr std::string_view kName = "tonebeep";

// The lines that --verbose adds, on standard error.
template <typename... Values>
void Say(const Settings& settings, const char* format, Values... values) {
    if (settings.verbose) {
        std::fprintf(stderr, "%.*s: ", static_cast<int>(kName.size()), kName.data());
        std::fprintf(stderr, format, values...);
        std::fputc('\n', stderr);
    }
}

}  // namespace command
