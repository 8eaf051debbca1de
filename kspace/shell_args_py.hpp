// Argument pieces of the functions that take integer wave vectors with a shell
// window or, for a static cell, caller-given shells (kdecay, tetrad.s4).
// Binding code (pybind11): for the module files only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/k_vectors.hpp"
#include "common/validation.hpp"
#include "kspace/wave_vector_inputs.hpp"

namespace velmora {

// q_max > 0, dq_shell > 0 and nbins >= 1, else
// "nbins, dq_shell and q_max must be positive" (NaN fails nothing here).
void check_shell_window(double q_max, double dq_shell, std::int32_t nbins);

// What a static cell takes: shell_id as given, its shell table, the inverse of
// cell[0] and the wave-vector table of q_int.
struct StaticShells {
    ArrayView<std::int32_t> shell_id;
    std::vector<std::int64_t> table;
    double inv0[9] = {};
    KVectors kv;
};

// In this order: shell_id given ("shell_id must be provided when
// cell_static=True"), an int32 array of shape (NQ,) ("shell_id must be (NQ,)
// and match q_int"), cell[0] not singular (std::runtime_error `singular`), the
// shell table (count_q_per_shell), then the wave-vector table.
std::unique_ptr<StaticShells> static_shells(py::handle shell_id, const ArrayView<double> &cell,
                                            const ArrayView<std::int32_t> &q_int, std::int32_t nbins,
                                            const char *singular);

// The wave vectors of a call: nbins, NQ and the static tables of st, or, with
// st null (a changing cell), the cells, the triples and the window.
void set_wave_vectors(WaveVectorInputs &in, const StaticShells *st, const ArrayView<double> &cell,
                      const ArrayView<std::int32_t> &q_int, std::int32_t nbins, double q_min, double q_max,
                      double dq_shell);

}  // namespace velmora
