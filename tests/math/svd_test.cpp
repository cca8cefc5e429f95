// Singular value decomposition against known decompositions, reconstruction of
// random matrices of every shape, and minimum-norm least squares.
#include <nura/common/math/svd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace NURA::Common;

namespace {

struct Decomposition {
    std::vector<double> u, s, v;
    unsigned int sweeps;
};

Decomposition decompose(const std::vector<double>& a, unsigned int rows, unsigned int cols) {
    Decomposition d;
    d.u = a;
    d.s.assign(cols, -1.0);
    d.v.assign(static_cast<std::size_t>(cols) * cols, -1.0);
    d.sweeps = Math::decomposeSVD(d.u.data(), rows, cols, d.s.data(), d.v.data());
    return d;
}

// Largest deviation of U diag(s) V^T from A, of V^T V from I, and of U^T U from I on
// the columns with non-zero singular values.
void checkDecomposition(const std::vector<double>& a, unsigned int rows, unsigned int cols, const Decomposition& d,
                        double tolerance) {
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::fabs(x));
    for (unsigned int i = 0; i < rows; ++i)
        for (unsigned int j = 0; j < cols; ++j) {
            double sum = 0.0;
            for (unsigned int k = 0; k < cols; ++k) sum += d.u[i * cols + k] * d.s[k] * d.v[j * cols + k];
            EXPECT_NEAR(sum, a[i * cols + j], tolerance * std::max(1.0, scale)) << i << "," << j;
        }
    for (unsigned int p = 0; p < cols; ++p)
        for (unsigned int q = 0; q < cols; ++q) {
            double vv = 0.0, uu = 0.0;
            for (unsigned int k = 0; k < cols; ++k) vv += d.v[k * cols + p] * d.v[k * cols + q];
            for (unsigned int i = 0; i < rows; ++i) uu += d.u[i * cols + p] * d.u[i * cols + q];
            EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, tolerance);
            if (d.s[p] > tolerance * scale && d.s[q] > tolerance * scale) {
                EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, tolerance);
            }
        }
    for (unsigned int k = 0; k + 1 < cols; ++k) EXPECT_GE(d.s[k], d.s[k + 1]);
    for (double s : d.s) EXPECT_GE(s, 0.0);
}

}  // namespace

TEST(SVD, KnownDecompositions) {
    // Diagonal entries come back sorted, with V a permutation.
    std::vector<double> diag = {2, 0, 0, 0, -5, 0, 0, 0, 3};
    Decomposition d = decompose(diag, 3, 3);
    EXPECT_NEAR(d.s[0], 5.0, 1e-14);
    EXPECT_NEAR(d.s[1], 3.0, 1e-14);
    EXPECT_NEAR(d.s[2], 2.0, 1e-14);
    checkDecomposition(diag, 3, 3, d, 1e-13);

    // [[3, 2, 2], [2, 3, -2]] has singular values 5 and 3 (and 0 as third column).
    std::vector<double> wide = {3, 2, 2, 2, 3, -2};
    d = decompose(wide, 2, 3);
    EXPECT_NEAR(d.s[0], 5.0, 1e-12);
    EXPECT_NEAR(d.s[1], 3.0, 1e-12);
    EXPECT_NEAR(d.s[2], 0.0, 1e-12);
    checkDecomposition(wide, 2, 3, d, 1e-12);

    // Rank one: the outer product of (1, 2, 2) and (3, 4) has one singular value 15.
    std::vector<double> outer = {3, 4, 6, 8, 6, 8};
    d = decompose(outer, 3, 2);
    EXPECT_NEAR(d.s[0], 15.0, 1e-12);
    EXPECT_NEAR(d.s[1], 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(d.v[0 * 2 + 0]), 0.6, 1e-12);
    EXPECT_NEAR(std::fabs(d.v[1 * 2 + 0]), 0.8, 1e-12);
    checkDecomposition(outer, 3, 2, d, 1e-12);

    // The zero matrix and an empty one.
    std::vector<double> zero(6, 0.0);
    d = decompose(zero, 2, 3);
    for (double s : d.s) EXPECT_EQ(s, 0.0);
    d = decompose({}, 0, 4);
    for (double s : d.s) EXPECT_EQ(s, 0.0);
}

TEST(SVD, ReconstructsRandomMatricesOfEveryShape) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-10.0, 10.0);
    for (unsigned int rows = 1; rows <= 12; ++rows)
        for (unsigned int cols = 1; cols <= 6; ++cols) {
            std::vector<double> a(static_cast<std::size_t>(rows) * cols);
            for (double& x : a) x = value(rng);
            const Decomposition d = decompose(a, rows, cols);
            EXPECT_LT(d.sweeps, 20u);
            checkDecomposition(a, rows, cols, d, 1e-10);
        }
    // Badly scaled columns.
    std::vector<double> a(20 * 4);
    for (unsigned int i = 0; i < 20; ++i)
        for (unsigned int j = 0; j < 4; ++j) a[i * 4 + j] = value(rng) * std::pow(10.0, 3.0 * j);
    checkDecomposition(a, 20, 4, decompose(a, 20, 4), 1e-9);
}

TEST(SVD, LeastSquaresAndMinimumNorm) {
    // Overdetermined: fit y = 1 + 2t to noiseless samples, exactly.
    std::vector<double> a, b;
    for (int i = 0; i < 5; ++i) {
        a.push_back(1.0);
        a.push_back(i);
        b.push_back(1.0 + 2.0 * i);
    }
    Decomposition d = decompose(a, 5, 2);
    double x[2];
    EXPECT_EQ(Math::solveSVD(x, d.u.data(), d.s.data(), d.v.data(), 5, 2, b.data(), 1e-5), 2u);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], 2.0, 1e-12);

    // Inconsistent: the least-squares answer of x = 1, x = 3 is 2.
    std::vector<double> ones = {1, 1};
    std::vector<double> rhs = {1, 3};
    d = decompose(ones, 2, 1);
    Math::solveSVD(x, d.u.data(), d.s.data(), d.v.data(), 2, 1, rhs.data(), 1e-5);
    EXPECT_NEAR(x[0], 2.0, 1e-12);

    // Underdetermined: x + y + z = 3 has the minimum-norm solution (1, 1, 1).
    std::vector<double> row = {1, 1, 1};
    std::vector<double> three = {3};
    d = decompose(row, 1, 3);
    double y[3];
    EXPECT_EQ(Math::solveSVD(y, d.u.data(), d.s.data(), d.v.data(), 1, 3, three.data(), 1e-5), 1u);
    for (double v : y) EXPECT_NEAR(v, 1.0, 1e-12);

    // A singular value below the threshold is dropped: diag(1, 1e-7) with b = (1, 1)
    // gives (1, 0) instead of (1, 1e7).
    std::vector<double> nearly = {1, 0, 0, 1e-7};
    std::vector<double> b2 = {1, 1};
    d = decompose(nearly, 2, 2);
    EXPECT_EQ(Math::solveSVD(x, d.u.data(), d.s.data(), d.v.data(), 2, 2, b2.data(), 1e-5), 1u);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], 0.0, 1e-12);
}
