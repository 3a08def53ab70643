// numpy arrays that own a heap buffer handed over by the system.
#pragma once

#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

// Capsule destructor of every buffer handed out inside a numpy array.
template <typename T>
void free_array_buffer(void* buffer) {
    delete[] static_cast<T*>(buffer);
}

// A C-contiguous array over `buffer`, whose base capsule frees it when the array dies.
template <typename T>
py::array_t<T> array_from_buffer(std::unique_ptr<T[]> buffer, const std::vector<py::ssize_t>& shape) {
    T* data = buffer.get();
    py::capsule owner(data, &free_array_buffer<T>);
    buffer.release();  // the capsule owns it now, also if the array cannot be made
    return py::array_t<T>(shape, data, owner);
}
