// Test fixture for cases that build Python objects: one embedded interpreter per process.
#pragma once

#include <gtest/gtest.h>
#include <pybind11/embed.h>

class WithInterpreter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started once and kept until the process ends; pybind11 cannot restart it.
        static pybind11::scoped_interpreter* interpreter =
            Py_IsInitialized() ? nullptr : new pybind11::scoped_interpreter();
        (void)interpreter;
    }
};
