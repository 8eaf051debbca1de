// Histogram bins of counted pair distances.
//
// Two rules give the bin of a squared distance d2: the floor of sqrt(d2) / dr
// (rdf) and the truncation of sqrt(d2) * inv_dr (vhf_self, vhf_distinct, g4). A
// pair counts when d2 < cut2 and the quotient is a number in [0, nbins), so a
// NaN quotient or one beyond the 32-bit range never becomes an index.
//
// Both quotients are monotone in d2, so a pair search can find the bin from the
// exact thresholds tau[b], the smallest d2 whose quotient reaches b, instead of a
// square root and a division per pair: the counted d2 are exactly those with
// 0 <= d2 < min(cut2, tau[nbins]), and the bin of such a d2 is the largest b with
// tau[b] <= d2, the same bin the rule gives. Plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/simd.hpp"

namespace velmora {

struct BinRule {
    enum class Quotient : std::uint8_t { Divide, Multiply };
    Quotient kind = Quotient::Multiply;
    double scale = 1.0;  // dr (Divide) or 1 / dr (Multiply)
    std::int32_t nbins = 0;

    // floor(sqrt(d2) / dr)
    static BinRule floored(double dr, std::int32_t nbins) { return {Quotient::Divide, dr, nbins}; }
    // trunc(sqrt(d2) * inv_dr)
    static BinRule truncated(double inv_dr, std::int32_t nbins) { return {Quotient::Multiply, inv_dr, nbins}; }

    double quotient(double d2) const {
        const double s = std::sqrt(d2);
        return kind == Quotient::Divide ? s / scale : s * scale;
    }
    // The bin of d2 (the cut-off aside), -1 when the quotient is no valid index.
    std::int32_t bin(double d2) const {
        const double q = quotient(d2);
        if (!(q >= 0.0) || !(q < static_cast<double>(nbins))) return -1;
        return static_cast<std::int32_t>(q);
    }
};

// The vector form of the bins (pairs/bins.cpp): an estimate of the quotient from
// the float square root, q = sqrt(float(d2)) * inv, with inv = 1 / dr or inv_dr.
// Every lane whose estimate lies within tol of a bin edge takes the rule itself.
struct BinEstimate {
    bool divide = false;
    bool usable = false;  // else the plain loop
    double scale = 1.0, inv = 1.0, tol = 0.0;
};

// The bins of one call for the cut-off cut2, shared read-only by its workers.
class PairBins {
  public:
    // Builds the thresholds (a table of at most kLookupBins + 2 of them); a failed
    // allocation raises AllocationError naming the pair-bin thresholds.
    PairBins(const BinRule &rule, double cut2);

    // Counted squared distances: 0 <= d2 < limit().
    double limit() const { return lim_; }
    const BinRule &rule() const { return rule_; }

    // Bin of a counted d2.
    std::int32_t bin(double d2) const {
        if (tau_.empty()) return static_cast<std::int32_t>(rule_.quotient(d2));
        auto b = static_cast<std::size_t>(table_[entry(d2)]);
        b += static_cast<std::size_t>(d2 >= tau_[b + 1]);
        while (d2 >= tau_[b + 1]) ++b;
        return static_cast<std::int32_t>(b);
    }

    // out[t] = bin(d2[t]) for n counted squared distances, in the vector code of
    // the processor's level.
    void bins_of(const double *d2, std::int32_t n, std::int32_t *out) const;
    // The same in the code of one level (the processor must have it), and as the
    // plain loop of bin(): the C++ tests and benchmarks compare the levels' code
    // with both.
    void bins_of(const double *d2, std::int32_t n, std::int32_t *out, SimdLevel level) const;
    void plain_bins_of(const double *d2, std::int32_t n, std::int32_t *out) const;

    // Beyond this many bins the bins are computed by the rule itself.
    static constexpr std::int32_t kLookupBins = 65536;

  private:
    std::size_t entry(double d2) const { return static_cast<std::size_t>(std::min(d2 * scale_, kmax_)); }
    // Smallest non-negative double whose quotient is at least b (+inf when none is).
    double threshold(double b) const;
    BinEstimate estimate() const;

    BinRule rule_;
    BinEstimate estimate_;
    double lim_ = 0.0;
    double scale_ = 0.0;
    double kmax_ = 0.0;
    std::vector<double> tau_;           // nbins + 2 thresholds, tau[nbins + 1] = +inf
    std::vector<std::int32_t> table_;   // coarse table: a lower bound of the bin of d2
};

// Interleaved copies of a histogram that one thread counts into: four where the
// bins are few (PairBins::kLookupBins at most), so that runs of samples in one bin
// do not wait on each other, else one (the copies would cost more than they save).
// Whole-number counts add up exactly however they are spread over the copies.
inline std::size_t histogram_copies(std::size_t nbins) {
    return nbins <= static_cast<std::size_t>(PairBins::kLookupBins) ? 4 : 1;
}

}  // namespace velmora
