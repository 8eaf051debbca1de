// The exceptions every module raises, and buffer allocation that says what it
// could not allocate. Plain C++: kernels and the binding code share it.
//
// The binding layer translates std::invalid_argument into ValueError,
// std::runtime_error into RuntimeError and std::bad_alloc into MemoryError with
// the exception's what() as its text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// An argument check that fails: ValueError with the given message.
[[noreturn]] inline void fail(const std::string &msg) { throw std::invalid_argument(msg); }

// A failure reported as RuntimeError.
[[noreturn]] inline void fail_runtime(const std::string &msg) { throw std::runtime_error(msg); }

// The exception a failed check raises, where functions differ: ValueError
// (std::invalid_argument, fail) or RuntimeError (std::runtime_error, fail_runtime).
enum class ErrorKind { value, runtime };

[[noreturn]] inline void fail_with(ErrorKind kind, const std::string &msg) {
    if (kind == ErrorKind::runtime) fail_runtime(msg);
    fail(msg);
}

// A buffer that could not be allocated; what() names it and its size, e.g.
// "Unable to allocate 1.00 GiB for rdf histogram (134217728 elements of 8 bytes)".
class AllocationError : public std::bad_alloc {
  public:
    AllocationError(const char *what, std::size_t count, std::size_t elem_size);
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// v = count value-initialised (zero) elements. A failed allocation, or a count
// whose byte size does not fit in memory, raises AllocationError naming `what`.
template <class T>
void assign_zeroed(std::vector<T> &v, std::size_t count, const char *what) {
    if (count > v.max_size()) throw AllocationError(what, count, sizeof(T));
    try {
        v.assign(count, T{});
    } catch (const std::bad_alloc &) {
        throw AllocationError(what, count, sizeof(T));
    } catch (const std::length_error &) {
        throw AllocationError(what, count, sizeof(T));
    }
}

// Room for count elements in v (its contents kept); failures as assign_zeroed.
template <class T>
void reserve_named(std::vector<T> &v, std::size_t count, const char *what) {
    if (count > v.max_size()) throw AllocationError(what, count, sizeof(T));
    try {
        v.reserve(count);
    } catch (const std::bad_alloc &) {
        throw AllocationError(what, count, sizeof(T));
    } catch (const std::length_error &) {
        throw AllocationError(what, count, sizeof(T));
    }
}

// v.push_back(x), the storage doubling when full; a failed growth raises
// AllocationError naming `what` and the capacity it asked for.
template <class T, class U>
void push_named(std::vector<T> &v, U &&x, const char *what) {
    if (v.size() == v.capacity()) reserve_named(v, v.empty() ? std::size_t{16} : 2 * v.capacity(), what);
    v.push_back(std::forward<U>(x));
}

// Appends [first, last) to v, the storage at least doubling when it grows;
// failures as push_named.
template <class T>
void append_named(std::vector<T> &v, const T *first, const T *last, const char *what) {
    const auto n = static_cast<std::size_t>(last - first);
    if (v.capacity() - v.size() < n) reserve_named(v, std::max(v.size() + n, 2 * v.capacity()), what);
    v.insert(v.end(), first, last);
}

// A new vector of count zeros; failures as assign_zeroed.
template <class T>
std::vector<T> zeroed_buffer(std::size_t count, const char *what) {
    std::vector<T> v;
    assign_zeroed(v, count, what);
    return v;
}

// A new T built from args. A failed allocation of the object itself raises
// AllocationError naming `what` (one element of sizeof(T) bytes); a named failure
// inside its constructor passes unchanged, so its members must name their own.
template <class T, class... Args>
std::unique_ptr<T> make_named(const char *what, Args &&...args) {
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const AllocationError &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw AllocationError(what, 1, sizeof(T));
    }
}

}  // namespace velmora
