// How long a call takes, on the monotonic clock, for the library's cases.
#pragma once

#include <chrono>

template <typename F>
std::chrono::milliseconds TimeOf(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}
