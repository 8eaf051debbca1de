#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "common/cell.hpp"

namespace {

using velmora::cell_det_singular;
using velmora::invert_cell;
using velmora::kPairTraceCellRule;
using velmora::kWaveVectorCellRule;
using velmora::SingularCellRule;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Any determinant above 0 and finite is usable (the form of g4's volume test).
constexpr SingularCellRule kAboveZero{kTiny, true};

// A triclinic cell whose two expansions of the determinant differ in the last bit.
constexpr std::array<double, 9> kSkewed = {10.0, 0.3, -0.2, 1.7, 9.1, 0.4, -0.6, 2.9, 8.3};

std::array<double, 9> transpose(const std::array<double, 9> &M) {
    return {M[0], M[3], M[6], M[1], M[4], M[7], M[2], M[5], M[8]};
}

TEST(CellDeterminant, FirstColumnIsTheFirstRowOfTheTranspose) {
    const double row = velmora::det3_first_row(kSkewed.data());
    const double column = velmora::det3_first_column(kSkewed.data());
    EXPECT_NE(row, column);  // two expansions, kept apart for their callers
    EXPECT_NEAR(row, column, 1e-12 * std::fabs(row));
    EXPECT_EQ(column, velmora::det3_first_row(transpose(kSkewed).data()));
}

struct SingularCase {
    double det;
    bool pair_trace, wave_vector, above_zero;  // singular under each rule
};

TEST(CellDetSingular, EachRuleAtTheThresholdAndBeyondTheFiniteNumbers) {
    const SingularCase cases[] = {
        {1.0, false, false, false},        {-1.0, false, false, false},
        {1e-18, false, false, false},      {-1e-18, false, false, false},  // a left-handed cell
        {0.99e-18, true, true, false},     {-0.99e-18, true, true, false},
        {kTiny, true, true, false},        {0.0, true, true, true},
        {-0.0, true, true, true},          {kNaN, true, false, true},
        {kInf, true, false, true},         {-kInf, true, false, true},
    };
    for (const SingularCase &c : cases) {
        SCOPED_TRACE(c.det);
        EXPECT_EQ(cell_det_singular(c.det, kPairTraceCellRule), c.pair_trace);
        EXPECT_EQ(cell_det_singular(c.det, kWaveVectorCellRule), c.wave_vector);
        EXPECT_EQ(cell_det_singular(c.det, kAboveZero), c.above_zero);
    }
}

TEST(InvertCell, LeftHandedCellHasTheMirroredInverse) {
    // kSkewed with rows a and b swapped: a negative determinant, and the inverse
    // of kSkewed with columns 0 and 1 swapped.
    const std::array<double, 9> H = {1.7, 9.1, 0.4, 10.0, 0.3, -0.2, -0.6, 2.9, 8.3};
    ASSERT_LT(velmora::det3_first_row(H.data()), 0.0);
    double right[9];
    ASSERT_TRUE(invert_cell(kSkewed.data(), kPairTraceCellRule, right));
    constexpr int kSwap[3] = {1, 0, 2};
    for (const SingularCellRule &rule : {kPairTraceCellRule, kWaveVectorCellRule}) {
        double left[9];
        ASSERT_TRUE(invert_cell(H.data(), rule, left));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(left[3 * i + j], right[3 * i + kSwap[j]], 1e-15);
    }
}

TEST(InvertCell, SingularCellLeavesTheInverseUntouched) {
    const double flat_left[9] = {1, 0, 0, 0, 1, 0, 0, 0, -0.99e-18};
    const double nan_cell[9] = {1, 0, 0, 0, kNaN, 0, 0, 0, 1};
    double inv[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(invert_cell(flat_left, kPairTraceCellRule, inv));
    EXPECT_FALSE(invert_cell(flat_left, kWaveVectorCellRule, inv));
    EXPECT_FALSE(invert_cell(nan_cell, kPairTraceCellRule, inv));
    for (double v : inv) EXPECT_EQ(v, 7.0);
    // The wave-vector rule takes a NaN determinant as usable: the inverse is formed (NaN).
    EXPECT_TRUE(invert_cell(nan_cell, kWaveVectorCellRule, inv));
    EXPECT_TRUE(std::isnan(inv[0]));
    const double at_left[9] = {1, 0, 0, 0, 1, 0, 0, 0, -1e-18};
    EXPECT_TRUE(invert_cell(at_left, kPairTraceCellRule, inv));
    EXPECT_EQ(inv[8], 1.0 / -1e-18);
}

TEST(CellChange, CarriedCoordinatesNameTheSameCartesianPoint) {
    // Points of kSkewed in the basis of another triclinic cell, from double and float32
    // coordinates alike: s' H1 is s H0, and a cell carried into itself leaves s as it is.
    const double H1[9] = {9.4, -0.5, 0.7, 1.2, 10.3, -0.1, 0.8, -1.9, 8.8};
    const double s[6] = {0.25, 0.5, 0.75, -0.3, 1.4, 0.05};
    const float sf[6] = {0.25f, 0.5f, 0.75f, -0.3f, 1.4f, 0.05f};
    double inv1[9], inv0[9], M[9], I[9], out[6], outf[6], same[6];
    ASSERT_TRUE(invert_cell(H1, kPairTraceCellRule, inv1));
    ASSERT_TRUE(invert_cell(kSkewed.data(), kPairTraceCellRule, inv0));
    velmora::frame_change(kSkewed.data(), inv1, M);
    velmora::carry_coordinates(M, s, 2, out);
    velmora::carry_coordinates(M, sf, 2, outf);
    velmora::frame_change(kSkewed.data(), inv0, I);
    velmora::carry_coordinates(I, s, 2, same);
    for (int i = 0; i < 2; ++i) {
        for (int c = 0; c < 3; ++c) {
            double x0 = 0.0, x1 = 0.0, x0f = 0.0, x1f = 0.0;
            for (int r = 0; r < 3; ++r) {
                x0 += s[3 * i + r] * kSkewed[3 * r + c];
                x1 += out[3 * i + r] * H1[3 * r + c];
                x0f += static_cast<double>(sf[3 * i + r]) * kSkewed[3 * r + c];
                x1f += outf[3 * i + r] * H1[3 * r + c];
            }
            EXPECT_NEAR(x1, x0, 1e-12);
            EXPECT_NEAR(x1f, x0f, 1e-12);
            EXPECT_NEAR(same[3 * i + c], s[3 * i + c], 1e-14);
        }
    }
}

}  // namespace
