/*
 * Reads the sine/cosine loop-form choice from the environment; only exact "scalar" or "SCALAR"
 * selects kScalar, anything else gives kDefault.
 */
#include "kspace/sincos.hpp"

#include <cstdlib>
#include <cstring>

namespace velmora {

SincosBackend detect_sincos_backend() {
    const char *v = std::getenv("VELMORA_SINCOS_BACKEND");
    if (v == nullptr || *v == '\0') return SincosBackend::kDefault;
    if (std::strcmp(v, "scalar") == 0 || std::strcmp(v, "SCALAR") == 0) return SincosBackend::kScalar;
    return SincosBackend::kDefault;
}

}  // namespace velmora
