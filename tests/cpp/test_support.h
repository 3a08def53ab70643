// Shared pieces of the C++ tests: the embedded interpreter and error-text capture.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

// Starts the embedded interpreter once per process; pybind11 cannot restart it, so it is
// kept until the process ends.
inline void ensure_interpreter() {
    static pybind11::scoped_interpreter* interpreter =
        Py_IsInitialized() ? nullptr : new pybind11::scoped_interpreter();
    (void)interpreter;
}

// Fixture for cases that build Python objects.
class WithInterpreter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_interpreter(); }
};

// The text of the runtime error a call throws, or "no error".
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}
