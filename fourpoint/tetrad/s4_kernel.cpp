#include "fourpoint/tetrad/s4_kernel.hpp"

#include <algorithm>
#include <limits>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/work.hpp"
#include "fourpoint/tetrad/s4_lanes.hpp"
#include "kspace/sincos.hpp"

namespace velmora::tetrad {

namespace {

// Points per tile: the phases, sines and cosines of a tile's lane block
// (3 x 16 KiB) stay in the nearest cache while every row of weights reads them.
constexpr std::int64_t kTileAtoms = 256;

std::int64_t padded(std::int64_t n) { return (n + kLaneBlock - 1) / kLaneBlock * kLaneBlock; }

// The rows s0 .. s1 - 1 of t1_slices whose clamped range holds each frame, in row order.
class RowsOfFrame {
  public:
    RowsOfFrame(const std::int32_t *slices, std::int32_t s0, std::int32_t s1, std::int32_t T) {
        assign_zeroed(offset_, static_cast<std::size_t>(T) + 1, "s4 frame rows");
        for (std::int32_t s = s0; s < s1; ++s) {
            const T1Range r = t1_row(slices, s, T);
            for (std::int32_t t = r.begin; t < r.end; ++t) ++offset_[static_cast<std::size_t>(t) + 1];
        }
        for (std::size_t t = 1; t < offset_.size(); ++t) offset_[t] += offset_[t - 1];
        assign_zeroed(rows_, static_cast<std::size_t>(offset_.back()), "s4 frame rows");
        std::vector<std::int64_t> fill = zeroed_buffer<std::int64_t>(static_cast<std::size_t>(T), "s4 frame rows");
        std::copy(offset_.begin(), offset_.end() - 1, fill.begin());
        for (std::int32_t s = s0; s < s1; ++s) {
            const T1Range r = t1_row(slices, s, T);
            for (std::int32_t t = r.begin; t < r.end; ++t) rows_[static_cast<std::size_t>(fill[t]++)] = s;
        }
    }
    bool covered(std::int64_t t) const { return offset_[t + 1] > offset_[t]; }
    const std::int32_t *begin(std::int64_t t) const { return rows_.data() + offset_[t]; }
    const std::int32_t *end(std::int64_t t) const { return rows_.data() + offset_[t + 1]; }

  private:
    std::vector<std::int64_t> offset_;  // T + 1
    std::vector<std::int32_t> rows_;
};

// One unit of work: a frame and the lag indices [j0, j1) of its samples. With
// a changing cell the frame is the later frame t1 of every sample; with a static
// cell it is the origin t0, and the samples are the lags whose later frame
// t0 + lag some row covers.
struct S4Unit {
    std::int32_t frame = 0;
    std::int32_t j0 = 0, j1 = 0;
};

// Lags per unit, so that a unit's scratch of `bytes_per_lag` per lag stays within `budget`.
std::int32_t lag_group(std::int64_t budget, std::int64_t bytes_per_lag) {
    const std::int64_t g = budget / std::max<std::int64_t>(bytes_per_lag, 1);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(g, 1, std::numeric_limits<std::int32_t>::max()));
}

// Changing cell: every covered later frame, with its applying lags cut into
// groups; a frame to which no lag applies is a unit of its own (its cell is
// still selected, and tested).
std::vector<S4Unit> later_frame_units(const std::int32_t *lags, std::int32_t K, std::int32_t T,
                                      const RowsOfFrame &rows, std::int32_t group) {
    std::vector<S4Unit> units;
    for (std::int32_t t1 = 0; t1 < T; ++t1) {
        if (!rows.covered(t1)) continue;
        const std::int32_t n_l = usable_lag_count(lags, K, t1);
        if (n_l == 0) push_named(units, S4Unit{t1, 0, 0}, "s4 units");
        for (std::int32_t j0 = 0; j0 < n_l; j0 += std::min(group, n_l - j0))
            push_named(units, S4Unit{t1, j0, j0 + std::min(group, n_l - j0)}, "s4 units");
    }
    return units;
}

// Static cell: every origin frame with a sample, its lags cut into groups
// (groups without a sample are left out).
std::vector<S4Unit> origin_units(const std::int32_t *lags, std::int32_t K, std::int32_t T, const RowsOfFrame &rows,
                                 std::int32_t group) {
    std::vector<S4Unit> units;
    for (std::int32_t t0 = 0; t0 < T; ++t0) {
        std::int32_t j0 = 0, n = 0;
        for (std::int32_t j = 0; j < K && lags[j] < T - t0; ++j) {
            if (!rows.covered(t0 + lags[j])) continue;
            if (n == 0) j0 = j;
            if (j - j0 >= group) {
                push_named(units, S4Unit{t0, j0, j0 + group}, "s4 units");
                j0 = j;
            }
            n = j + 1;
        }
        if (n > 0) push_named(units, S4Unit{t0, j0, n}, "s4 units");
    }
    return units;
}

// The samples of one unit.
struct S4UnitSums {
    std::vector<std::int32_t> t1, lag;    // later frame and lag index of each sample
    std::vector<std::int64_t> mobile;     // mobile count of each sample
    std::int64_t nq = 0;                  // wave vectors of each sample
    std::vector<double> power;            // [sample][q][mm, mt, tt]
    std::vector<std::int32_t> shell;      // changing cell: the shell of each selected triple
};

inline void power_values(double am, double bm, double a, double b, double *out) {
    out[0] = am * am + bm * bm;
    out[1] = am * a + bm * b;
    out[2] = a * a + b * b;
}

// Per-unit scratch of the selection positions.
struct AtomScratch {
    std::vector<std::uint8_t> flags;
    std::vector<double> w, xyz;
    explicit AtomScratch(std::int64_t n)
        : flags(zeroed_buffer<std::uint8_t>(static_cast<std::size_t>(n), "s4 mobility flags")),
          w(zeroed_buffer<double>(static_cast<std::size_t>(n), "s4 weights")),
          xyz(zeroed_buffer<double>(static_cast<std::size_t>(3 * n), "s4 coordinates")) {}
};

// Flags of the sample (t0, t1) as weights; returns the mobile count.
template <class F>
std::int64_t sample_weights(const MobilityInput<F> &mob, std::int64_t t0, std::int64_t t1, AtomScratch &a) {
    const std::int64_t m = mobile_flags(mob, t0, t1, 0, mob.n_sel, a.flags.data(), 1);
    for (std::size_t i = 0; i < a.w.size(); ++i) a.w[i] = static_cast<double>(a.flags[i]);
    return m;
}

// Room for n_samples samples (their frames, lags, mobile counts) and their power values.
void size_samples(S4UnitSums &acc, std::int64_t n_samples, std::int64_t nq) {
    acc.nq = nq;
    reserve_named(acc.t1, static_cast<std::size_t>(n_samples), "s4 unit samples");
    reserve_named(acc.lag, static_cast<std::size_t>(n_samples), "s4 unit samples");
    reserve_named(acc.mobile, static_cast<std::size_t>(n_samples), "s4 unit samples");
    assign_zeroed(acc.power, static_cast<std::size_t>(n_samples * nq * 3), "s4 power sums");
}

// Wave-vector columns (2 pi n), padded with zero lanes to whole blocks.
struct LaneColumns {
    std::int64_t nq = 0;
    std::vector<double> kx, ky, kz;

    explicit LaneColumns(std::int64_t n) : nq(n) {
        const auto size = static_cast<std::size_t>(padded(n));
        assign_zeroed(kx, size, "s4 wave vectors");
        assign_zeroed(ky, size, "s4 wave vectors");
        assign_zeroed(kz, size, "s4 wave vectors");
    }
};

// The sums of the samples that share one set of points: per wave vector the
// unweighted A, B and, per sample row, the weighted am, bm (rows padded lanes apart).
struct FourierSums {
    std::int64_t nqp = 0;
    std::vector<double> am, bm, A, B;

    FourierSums(std::int64_t rows, std::int64_t nq) : nqp(padded(nq)) {
        assign_zeroed(am, static_cast<std::size_t>(rows * nqp), "s4 lane sums");
        assign_zeroed(bm, am.size(), "s4 lane sums");
        assign_zeroed(A, static_cast<std::size_t>(nqp), "s4 lane sums");
        assign_zeroed(B, A.size(), "s4 lane sums");
    }

    // out[(r nq + q) 3 + c]: mm, mt, tt of row r and wave vector q < nq.
    void powers(std::int64_t rows, std::int64_t nq, double *out) const {
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t q = 0; q < nq; ++q) {
                const auto k = static_cast<std::size_t>(r * nqp + q);
                power_values(am[k], bm[k], A[static_cast<std::size_t>(q)], B[static_cast<std::size_t>(q)],
                             out + (r * nq + q) * 3);
            }
    }
};

// Phases, sines and cosines of one tile of points, one lane block at a time.
struct TileScratch {
    std::vector<double> phase, cs, sn;
    TileScratch()
        : phase(zeroed_buffer<double>(static_cast<std::size_t>(kTileAtoms * kLaneBlock), "s4 tile phases")),
          cs(zeroed_buffer<double>(phase.size(), "s4 tile phases")),
          sn(zeroed_buffer<double>(phase.size(), "s4 tile phases")) {}
};

// Adds a tile of m <= kTileAtoms points xyz (interleaved) to the sums: for every
// lane block the phases, one platform sincos per lane (kspace/sincos.hpp), then
// the unweighted sums and those of the rows of weights w (w_stride apart).
void add_tile(const LaneColumns &k, const double *xyz, std::int64_t m, const double *w, std::int64_t w_stride,
              std::int64_t rows, FourierSums &sums, TileScratch &t) {
    const S4LaneKernels &lanes = s4_lane_kernels();
    for (std::int64_t qb = 0; qb < k.nq; qb += kLaneBlock) {
        const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, k.nq - qb));
        lanes.block_phases(k.kx.data() + qb, k.ky.data() + qb, k.kz.data() + qb, xyz, m, t.phase.data());
        for (std::int64_t i = 0; i < m; ++i) {
            double *c = t.cs.data() + kLaneBlock * i, *s = t.sn.data() + kLaneBlock * i;
            sincos_lanes(t.phase.data() + kLaneBlock * i, nl, s, c);
            for (int l = nl; l < kLaneBlock; ++l) c[l] = s[l] = 0.0;
        }
        lanes.tile_lane_sums(t.cs.data(), t.sn.data(), m, w, w_stride, rows, sums.am.data() + qb, sums.bm.data() + qb,
                       sums.nqp, sums.A.data() + qb, sums.B.data() + qb);
    }
}

// Static cell: the samples of origin t0. The phases depend on t0 alone, so each
// tile of atoms gets its sines and cosines once per lane block, and every lag of
// the unit forms its masked sums from them (each sum still in atom order).
template <class F>
void origin_unit(const S4Input<F> &in, const S4Unit &u, const RowsOfFrame &rows, S4UnitSums &acc) {
    const std::int64_t t0 = u.frame, n = in.mob.n_sel, nq = in.NQ;
    std::vector<std::int32_t> later;  // later frame of each sample
    size_samples(acc, u.j1 - u.j0, 0);
    reserve_named(later, acc.t1.capacity(), "s4 unit samples");
    for (std::int32_t j = u.j0; j < u.j1; ++j) {
        const std::int64_t t1 = t0 + in.mob.lags[j];
        if (t1 >= in.mob.T || !rows.covered(t1)) continue;
        later.push_back(static_cast<std::int32_t>(t1));
        acc.t1.push_back(static_cast<std::int32_t>(t1));
        acc.lag.push_back(j);
    }
    const auto na = static_cast<std::int64_t>(later.size());
    size_samples(acc, na, nq);
    assign_zeroed(acc.mobile, static_cast<std::size_t>(na), "s4 unit samples");
    LaneColumns k(nq);
    std::copy(in.kv->kx.begin(), in.kv->kx.end(), k.kx.begin());
    std::copy(in.kv->ky.begin(), in.kv->ky.end(), k.ky.begin());
    std::copy(in.kv->kz.begin(), in.kv->kz.end(), k.kz.begin());
    FourierSums sums(na, nq);
    TileScratch tile;
    std::vector<double> w = zeroed_buffer<double>(static_cast<std::size_t>(na * kTileAtoms), "s4 weights");
    std::vector<double> xyz = zeroed_buffer<double>(static_cast<std::size_t>(3 * kTileAtoms), "s4 coordinates");
    std::vector<std::uint8_t> flags =
        zeroed_buffer<std::uint8_t>(static_cast<std::size_t>(kTileAtoms), "s4 mobility flags");
    const F *pos = in.pos + t0 * n * 3;
    for (std::int64_t i0 = 0; i0 < n; i0 += kTileAtoms) {
        const std::int64_t m = std::min(kTileAtoms, n - i0);
        for (std::int64_t r = 0; r < na; ++r) {
            acc.mobile[static_cast<std::size_t>(r)] += mobile_flags(
                in.mob, t0, later[static_cast<std::size_t>(r)], static_cast<std::int32_t>(i0),
                static_cast<std::int32_t>(i0 + m), flags.data(), 1);
            double *wr = w.data() + r * kTileAtoms;
            for (std::int64_t i = 0; i < m; ++i) wr[i] = static_cast<double>(flags[static_cast<std::size_t>(i)]);
        }
        for (std::int64_t i = 0; i < 3 * m; ++i) xyz[static_cast<std::size_t>(i)] = static_cast<double>(pos[3 * i0 + i]);
        add_tile(k, xyz.data(), m, w.data(), kTileAtoms, na, sums, tile);
    }
    sums.powers(na, nq, acc.power.data());
}

// Changing cell: the selection of frame t1, then its samples on the carried coordinates.
template <class F>
void changing_unit(const S4Input<F> &in, const S4Unit &u, S4UnitSums &acc) {
    const std::int64_t t1 = u.frame;
    FrameQSelection sel;
    select_s4_q_for_frame(in.q_int, in.NQ, in.cell + 9 * t1, in.nbins, in.q_min, in.q_max, in.dq_shell, sel);
    if (u.j0 == u.j1) return;
    const std::int64_t n = in.mob.n_sel, nq = static_cast<std::int64_t>(sel.selected_q.size());
    LaneColumns k(nq);
    for (std::int64_t q = 0; q < nq; ++q) {
        const std::int32_t *t = in.q_int + 3 * static_cast<std::int64_t>(sel.selected_q[static_cast<std::size_t>(q)]);
        k.kx[static_cast<std::size_t>(q)] = kTwoPi * static_cast<double>(t[0]);
        k.ky[static_cast<std::size_t>(q)] = kTwoPi * static_cast<double>(t[1]);
        k.kz[static_cast<std::size_t>(q)] = kTwoPi * static_cast<double>(t[2]);
    }
    size_samples(acc, u.j1 - u.j0, nq);
    AtomScratch a(n);
    TileScratch tile;
    const double *inv = sel.inverse_cell;
    for (std::int32_t j = u.j0; j < u.j1; ++j) {
        const std::int64_t t0 = t1 - in.mob.lags[j];
        double M[9];  // cell[t0] inv(cell[t1]), cell[t0] as it is
        frame_change(in.cell + 9 * t0, inv, M);
        const std::int64_t m = sample_weights(in.mob, t0, t1, a);
        carry_coordinates(M, in.pos + t0 * n * 3, n, a.xyz.data());
        FourierSums sums(1, nq);
        for (std::int64_t i0 = 0; i0 < n && nq > 0; i0 += kTileAtoms)
            add_tile(k, a.xyz.data() + 3 * i0, std::min(kTileAtoms, n - i0), a.w.data() + i0, 0, 1, sums, tile);
        sums.powers(1, nq, acc.power.data() + (j - u.j0) * nq * 3);
        acc.t1.push_back(static_cast<std::int32_t>(t1));
        acc.lag.push_back(j);
        acc.mobile.push_back(m);
    }
    acc.shell = std::move(sel.selected_shell);
}

// The record of one row of t1_slices, [lag][shell].
struct S4RowRecord {
    std::vector<double> sum_mm, sum_mt, sum_tt;
    std::vector<std::int64_t> q_count;  // changing cell only
    std::vector<std::int64_t> samples, mobile_sum;
};

// Bytes of a row's record: three K x nbins sums, the changing cell's K x
// nbins counts, and two K counters.
std::size_t record_bytes(std::int32_t K, std::int32_t nbins, bool changing) {
    const std::size_t cells = static_cast<std::size_t>(K) * static_cast<std::size_t>(nbins);
    return cells * (changing ? 32 : 24) + 16 * static_cast<std::size_t>(K);
}

// Rows whose records may be live at once: those that fit the scratch budget
// of the call (its result is K x nbins values and counts and two K arrays)
// beside the reduction's own totals (K x nbins sum_mt and sum_tt, K mobile
// sums); at least one.
std::size_t rows_at_once(std::int32_t S, std::int32_t K, std::int32_t nbins, bool changing) {
    const std::size_t cells = static_cast<std::size_t>(K) * static_cast<std::size_t>(nbins);
    const std::size_t budget = scratch_budget(cells * 16 + 16 * static_cast<std::size_t>(K));
    const std::size_t totals = cells * 16 + 8 * static_cast<std::size_t>(K);
    return copies_within(static_cast<std::size_t>(S), record_bytes(K, nbins, changing),
                         budget > totals ? budget - totals : 0);
}

// The records of the rows of the current group that have samples and are not
// yet in the totals, and the totals themselves (sum_mm in the S4 result,
// sum_mt, sum_tt and the mobile sums in scratch, counts and samples in their
// results). The rows go group by group, in row order.
class RowReduction {
  public:
    // A row's last unit frame is its last later frame minus `lead` (the smallest
    // lag when units are origin frames, else 0).
    RowReduction(const std::int32_t *slices, std::int32_t T, std::int32_t K, std::int32_t nbins, bool changing,
                 std::int32_t lead, const S4Results &out)
        : slices_(slices), T_(T), K_(K), nbins_(nbins), lead_(lead), changing_(changing), out_(out),
          sum_mt_(zeroed_buffer<double>(cells(), "s4 totals")),
          sum_tt_(zeroed_buffer<double>(cells(), "s4 totals")),
          mobile_(zeroed_buffer<std::int64_t>(static_cast<std::size_t>(K), "s4 totals")) {}

    // The rows s0 .. s1 - 1 come next (every earlier row is in the totals).
    void start_group(std::int32_t s0, std::int32_t s1) {
        first_ = next_ = s0;
        end_ = s1;
        records_.clear();
        assign_zeroed(records_, static_cast<std::size_t>(s1 - s0), "s4 row records");
        reserve_named(spare_, records_.size(), "s4 row records");
    }

    // Adds the samples of a unit to the records of the rows that cover them.
    void add(const S4UnitSums &u, const RowsOfFrame &rows, const std::int32_t *shell_id) {
        const std::int32_t *shell = changing_ ? u.shell.data() : shell_id;
        for (std::size_t a = 0; a < u.t1.size(); ++a) {
            const std::size_t j = static_cast<std::size_t>(u.lag[a]);
            const double *p = u.power.data() + static_cast<std::int64_t>(a) * u.nq * 3;
            for (const std::int32_t *s = rows.begin(u.t1[a]); s != rows.end(u.t1[a]); ++s) {
                S4RowRecord &r = record(*s);
                r.samples[j] += 1;
                r.mobile_sum[j] += u.mobile[a];
                const std::size_t row = j * static_cast<std::size_t>(nbins_);
                if (changing_)  // one count per triple the frame selected into each shell
                    for (std::int64_t q = 0; q < u.nq; ++q) ++r.q_count[row + static_cast<std::size_t>(shell[q])];
                double *mm = r.sum_mm.data() + row, *mt = r.sum_mt.data() + row, *tt = r.sum_tt.data() + row;
                for (std::int64_t q = 0; q < u.nq; ++q) {
                    const std::int32_t b = shell[q];
                    mm[b] += p[3 * q];
                    mt[b] += p[3 * q + 1];
                    tt[b] += p[3 * q + 2];
                }
            }
        }
    }

    // Adds, in row order, every row of the group whose last unit frame is
    // before `frame` (all its samples are in) into the totals, and frees its record.
    void flush_before(std::int64_t frame) {
        for (; next_ < end_; ++next_) {
            const T1Range r = t1_row(slices_, next_, T_);
            if (!r.empty() && std::int64_t{r.end} - 1 - lead_ >= frame) return;
            S4RowRecord &rec = records_[static_cast<std::size_t>(next_ - first_)];
            if (rec.samples.empty()) continue;  // no sample
            add_to_totals(rec);
            spare_.push_back(std::move(rec));  // room kept by start_group
            rec = S4RowRecord{};
        }
    }

    const double *sum_mt() const { return sum_mt_.data(); }
    const double *sum_tt() const { return sum_tt_.data(); }
    const std::int64_t *mobile() const { return mobile_.data(); }

  private:
    std::size_t cells() const { return static_cast<std::size_t>(K_) * static_cast<std::size_t>(nbins_); }

    // The record of row s, made live at its first sample: a spare one zeroed
    // again, or a new one (the records in use are never more than a group).
    S4RowRecord &record(std::int32_t s) {
        S4RowRecord &r = records_[static_cast<std::size_t>(s - first_)];
        if (!r.samples.empty()) return r;
        if (!spare_.empty()) {
            r = std::move(spare_.back());
            spare_.pop_back();
            for (auto *v : {&r.sum_mm, &r.sum_mt, &r.sum_tt}) std::fill(v->begin(), v->end(), 0.0);
            for (auto *v : {&r.q_count, &r.samples, &r.mobile_sum}) std::fill(v->begin(), v->end(), std::int64_t{0});
            return r;
        }
        assign_zeroed(r.sum_mm, cells(), "s4 row sums");
        assign_zeroed(r.sum_mt, cells(), "s4 row sums");
        assign_zeroed(r.sum_tt, cells(), "s4 row sums");
        if (changing_) assign_zeroed(r.q_count, cells(), "s4 row counts");
        assign_zeroed(r.mobile_sum, static_cast<std::size_t>(K_), "s4 row samples");
        assign_zeroed(r.samples, static_cast<std::size_t>(K_), "s4 row samples");  // last: marks the record live
        return r;
    }

    void add_to_totals(const S4RowRecord &r) {
        for (std::size_t i = 0; i < cells(); ++i) out_.s4[i] += r.sum_mm[i];
        for (std::size_t i = 0; i < cells(); ++i) sum_mt_[i] += r.sum_mt[i];
        for (std::size_t i = 0; i < cells(); ++i) sum_tt_[i] += r.sum_tt[i];
        if (changing_)
            for (std::size_t i = 0; i < cells(); ++i) out_.count[i] += r.q_count[i];
        for (std::size_t j = 0; j < static_cast<std::size_t>(K_); ++j) out_.samples[j] += r.samples[j];
        for (std::size_t j = 0; j < static_cast<std::size_t>(K_); ++j) mobile_[j] += r.mobile_sum[j];
    }

    const std::int32_t *slices_;
    std::int32_t T_, K_, nbins_, lead_;
    bool changing_;
    S4Results out_;
    std::vector<double> sum_mt_, sum_tt_;
    std::vector<std::int64_t> mobile_;
    std::vector<S4RowRecord> records_;  // row first_ + i of the group; empty until its first sample
    std::vector<S4RowRecord> spare_;    // records of rows already in the totals, for reuse
    std::int32_t first_ = 0, end_ = 0;  // the group's rows
    std::int32_t next_ = 0;             // first row not yet in the totals
};

// Per lag k: the static counts, phi and the final S4 of every shell.
void s4_finals(const RowReduction &red, const std::int64_t *shell_size, std::int32_t K, std::int32_t nbins,
               std::int32_t n_sel, const S4Results &out) {
    const double n = static_cast<double>(n_sel);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t k = 0; k < K; ++k) {
        double *x = out.s4 + k * nbins;
        std::int64_t *count = out.count + k * nbins;
        const double *y = red.sum_mt() + k * nbins, *z = red.sum_tt() + k * nbins;
        if (shell_size != nullptr)
            for (std::int64_t b = 0; b < nbins; ++b) count[b] = shell_size[b] * out.samples[k];
        if (out.samples[k] > 0) {
            const double phi = static_cast<double>(red.mobile()[k]) / (static_cast<double>(out.samples[k]) * n);
            out.phi[k] = phi;
            for (std::int64_t b = 0; b < nbins; ++b) x[b] = (x[b] + (phi * -2.0) * y[b]) + (phi * phi) * z[b];
        } else {
            out.phi[k] = nan;
        }
        for (std::int64_t b = 0; b < nbins; ++b)
            x[b] = count[b] <= 0 ? nan : x[b] / (static_cast<double>(count[b]) * n);
    }
}

}  // namespace

void select_s4_q_for_frame(const std::int32_t *q_int, std::int64_t nq, const double *H, std::int32_t nbins,
                           double q_min, double q_max, double dq_shell, FrameQSelection &out) {
    if (!select_q_for_frame(q_int, nq, H, nbins, q_min, q_max, dq_shell, out))
        fail_runtime("Encountered singular/degenerate cell in variable-cell S4 kernel.");
}

template <class F>
void s4_compute(const S4Input<F> &in, const std::int32_t *slices, std::int32_t S, std::int32_t n_threads,
                const S4Results &out) {
    const std::int32_t T = in.mob.T, K = in.mob.K;
    const std::int64_t nq = in.NQ;
    const bool changing = !in.cell_static;
    RowReduction red(slices, T, K, in.nbins, changing, in.cell_static ? in.mob.lags[0] : 0, out);
    // Rows in groups whose records fit the budget, one group after the other:
    // each group's samples are computed for its rows alone and its records
    // added into the totals in row order, so the values are those of one pass.
    const auto group = static_cast<std::int32_t>(rows_at_once(S, K, in.nbins, changing));
    for (std::int32_t s0 = 0; s0 < S; s0 += group) {
        const std::int32_t s1 = S - s0 > group ? s0 + group : S;
        const RowsOfFrame rows(slices, s0, s1, T);
        const std::vector<S4Unit> units =
            in.cell_static ? origin_units(in.mob.lags, K, T, rows,
                                           lag_group(in.unit_bytes, 24 * nq + 16 * padded(nq) + 8 * kTileAtoms))
                           : later_frame_units(in.mob.lags, K, T, rows, lag_group(in.unit_bytes, 24 * nq));
        red.start_group(s0, s1);
        const auto n_units = static_cast<std::int64_t>(units.size());
        fold_in_order<S4UnitSums>(
            FoldPlan::round_robin(units.size(), worker_count(n_threads, ThreadRule::AtLeastOne, n_units)),
            [&](std::size_t u, S4UnitSums &acc) {
                if (in.cell_static)
                    origin_unit(in, units[u], rows, acc);
                else
                    changing_unit(in, units[u], acc);
            },
            [&](std::size_t u, S4UnitSums &acc) {
                red.add(acc, rows, in.shell_id);
                red.flush_before(u + 1 < units.size() ? units[u + 1].frame : std::numeric_limits<std::int64_t>::max());
            });
    }
    s4_finals(red, in.cell_static ? in.shell_size : nullptr, K, in.nbins, in.mob.n_sel, out);
}

template void s4_compute<float>(const S4Input<float> &, const std::int32_t *, std::int32_t, std::int32_t,
                                const S4Results &);
template void s4_compute<double>(const S4Input<double> &, const std::int32_t *, std::int32_t, std::int32_t,
                                 const S4Results &);

}  // namespace velmora::tetrad
