// The one way the system throws its runtime errors: a checked fmt format string.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace Utils {

[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    throw std::runtime_error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace Utils
