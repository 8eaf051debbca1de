/*
 * Supplies the two steps around the kappa4 worker sums. mean_displacements runs first and gives
 * the per-lag mean that kappa4_tile subtracts from each displacement. write_cumulant_rows runs
 * last and turns each lag's 21 sums into a covariance and a rank-4 cumulant tensor. Both skip
 * lag-0 rows, which stay zero.
 */
#include "displacement/quartic/kappa4_kernel.hpp"

#include "common/errors.hpp"

namespace velmora {

std::vector<double> mean_displacements(const double *S, const double *D, const std::int32_t *lags,
                                       std::int64_t K, std::int64_t T, std::int64_t n_sel) {
    // Holds K + kLanes rows, so lanes past the last applying lag read zero means instead of
    // running past the end.
    std::vector<double> mean =
        zeroed_buffer<double>(static_cast<std::size_t>((K + kLanes) * 3), "mean displacements");
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t lag = lags[k];
        if (lag == 0) continue;
        // Origins run t0 = 0 .. T - lag - 1: T = 10 with lag 3 gives 7 pairs, the last one ending
        // at frame 9.
        const std::int64_t n_o = T - lag;
        for (int c = 0; c < 3; ++c) {
            double sum_s = 0.0;
            for (std::int64_t t0 = 0; t0 < n_o; ++t0) sum_s += S[(t0 + lag) * 3 + c] - S[t0 * 3 + c];
            // S already sums the n_sel atoms, so dividing by n_sel * n_o gives the mean per atom
            // and per origin.
            double mu = sum_s * (1.0 / (static_cast<double>(n_sel) * static_cast<double>(n_o)));
            if (D) {
                double sum_d = 0.0;
                for (std::int64_t t0 = 0; t0 < n_o; ++t0) sum_d += D[(t0 + lag) * 3 + c] - D[t0 * 3 + c];
                // The drift is one point per frame shared by all atoms, so its mean difference is
                // removed without the n_sel factor.
                mu = mu - sum_d * (1.0 / static_cast<double>(n_o));
            }
            mean[static_cast<std::size_t>(k * 3 + c)] = mu;
        }
    }
    return mean;
}

void write_cumulant_rows(const double *sums, const std::int32_t *lags, std::int64_t K, std::int64_t T,
                         std::int64_t n_sel, double *kappa, double *cov) {
    for (std::int64_t k = 0; k < K; ++k) {
        if (lags[k] == 0) continue;
        const double *s = sums + k * kCumulantSums;
        // The same count, T - lag origins times n_sel atoms, turns every sum into a mean.
        const double inv = 1.0 / (static_cast<double>(T - lags[k]) * static_cast<double>(n_sel));
        double c[kSecondOrder], m[kFourthOrder];
        for (int i = 0; i < kSecondOrder; ++i) c[i] = s[i] * inv;
        for (int i = 0; i < kFourthOrder; ++i) m[i] = s[kSecondOrder + i] * inv;
        // The six covariances fill a symmetric row-major 3 x 3, with xy at positions 1 and 3.
        double *r = cov + k * 9;
        r[0] = c[0]; r[1] = c[3]; r[2] = c[4];
        r[3] = c[3]; r[4] = c[1]; r[5] = c[5];
        r[6] = c[4]; r[7] = c[5]; r[8] = c[2];
        // These moments are already central, because kappa4_tile subtracts the mean before it
        // sums.
        const auto kap = cumulant4(c, m);
        expand_rank4_symmetric(kap.data(), kappa + k * 81);
    }
}

}  // namespace velmora
