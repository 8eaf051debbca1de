#include "common/errors.hpp"

#include <cstdio>
#include <limits>

namespace velmora {

namespace {

// "1.00 GiB" style, in the largest binary unit that keeps the number >= 1.
std::string human_size(long double bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024.0L && u < 6) {
        bytes /= 1024.0L;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0Lf bytes", bytes);
    else
        std::snprintf(buf, sizeof buf, "%.2Lf %s", bytes, units[u]);
    return buf;
}

}  // namespace

AllocationError::AllocationError(const char *what, std::size_t count, std::size_t elem_size) {
    // The product is formed in long double: a count whose byte size overflows
    // std::size_t is still reported with its true size.
    const long double bytes = static_cast<long double>(count) * static_cast<long double>(elem_size);
    message_ = "Unable to allocate " + human_size(bytes) + " for " + what + " (" + std::to_string(count) +
               " elements of " + std::to_string(elem_size) + " bytes)";
}

}  // namespace velmora
