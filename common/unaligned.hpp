// Element loads that make no assumption about the alignment of an array's
// data (NumPy arrays built with np.frombuffer at an odd offset are valid
// inputs). On x86-64 the copy compiles to a plain load.
#pragma once

#include <cstddef>
#include <cstring>

namespace velmora {

// Element i of the array of T that starts at base.
template <class T>
inline T load_at(const void *base, std::size_t i) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + i * sizeof(T), sizeof(T));
    return v;
}

}  // namespace velmora
