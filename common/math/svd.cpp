// One-sided Jacobi singular value decomposition.
//
// Plane rotations applied from the right make the columns of A pairwise
// orthogonal: for columns p, q with alpha = |a_p|^2, beta = |a_q|^2 and
// gamma = a_p . a_q, the rotation (c, s) with t = s / c the smaller root of
// t^2 + 2 zeta t - 1 = 0, zeta = (beta - alpha) / (2 gamma), zeroes the new inner
// product. The same rotations accumulated in V give A V = W with orthogonal
// columns; then s_j = |w_j|, u_j = w_j / s_j and A = U diag(s) V^T.
#include <nura/common/math/svd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace NURA { namespace Common { namespace Math {

namespace {

void rotateColumns(double* m, unsigned int rows, unsigned int cols, unsigned int p, unsigned int q, double c,
                   double s) {
    for (unsigned int i = 0; i < rows; ++i) {
        double* row = m + static_cast<std::size_t>(i) * cols;
        const double x = row[p], y = row[q];
        row[p] = c * x - s * y;
        row[q] = s * x + c * y;
    }
}

void swapColumns(double* m, unsigned int rows, unsigned int cols, unsigned int p, unsigned int q) {
    for (unsigned int i = 0; i < rows; ++i)
        std::swap(m[static_cast<std::size_t>(i) * cols + p], m[static_cast<std::size_t>(i) * cols + q]);
}

}  // namespace

unsigned int decomposeSVD(double* a, unsigned int rows, unsigned int cols, double* s, double* v) {
    for (unsigned int i = 0; i < cols; ++i)
        for (unsigned int j = 0; j < cols; ++j) v[static_cast<std::size_t>(i) * cols + j] = i == j ? 1.0 : 0.0;

    const double tolerance = DBL_EPSILON * std::max(1u, rows);
    // Columns that have shrunk to rounding noise (a wide or rank-deficient matrix)
    // are not rotated against each other: their inner products are noise as well and
    // would never settle.
    double frobenius = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows) * cols; ++i) frobenius += a[i] * a[i];
    const double negligible = DBL_EPSILON * DBL_EPSILON * frobenius;
    const unsigned int maxSweeps = 64;
    unsigned int sweep = 0;
    bool rotated = true;
    while (rotated && sweep < maxSweeps) {
        rotated = false;
        ++sweep;
        for (unsigned int p = 0; p + 1 < cols; ++p) {
            for (unsigned int q = p + 1; q < cols; ++q) {
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (unsigned int i = 0; i < rows; ++i) {
                    const double* row = a + static_cast<std::size_t>(i) * cols;
                    alpha += row[p] * row[p];
                    beta += row[q] * row[q];
                    gamma += row[p] * row[q];
                }
                if (gamma == 0.0 || std::fabs(gamma) <= tolerance * std::sqrt(alpha * beta)) continue;
                if (alpha <= negligible || beta <= negligible) continue;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t);
                const double sn = c * t;
                rotateColumns(a, rows, cols, p, q, c, sn);
                rotateColumns(v, cols, cols, p, q, c, sn);
                rotated = true;
            }
        }
    }

    for (unsigned int j = 0; j < cols; ++j) {
        double norm = 0.0;
        for (unsigned int i = 0; i < rows; ++i)
            norm += a[static_cast<std::size_t>(i) * cols + j] * a[static_cast<std::size_t>(i) * cols + j];
        norm = std::sqrt(norm);
        s[j] = norm;
        for (unsigned int i = 0; i < rows; ++i) {
            double& x = a[static_cast<std::size_t>(i) * cols + j];
            x = norm > 0.0 ? x / norm : 0.0;
        }
    }

    // Descending order, moving the matching columns of U and V along.
    for (unsigned int j = 0; j + 1 < cols; ++j) {
        unsigned int best = j;
        for (unsigned int k = j + 1; k < cols; ++k)
            if (s[k] > s[best]) best = k;
        if (best != j) {
            std::swap(s[j], s[best]);
            swapColumns(a, rows, cols, j, best);
            swapColumns(v, cols, cols, j, best);
        }
    }
    return sweep;
}

unsigned int solveSVD(double* x, const double* u, const double* s, const double* v, unsigned int rows,
                      unsigned int cols, const double* b, double relativeThreshold) {
    double largest = 0.0;
    for (unsigned int j = 0; j < cols; ++j) largest = std::max(largest, s[j]);
    const double cut = relativeThreshold * largest;
    for (unsigned int j = 0; j < cols; ++j) x[j] = 0.0;
    unsigned int kept = 0;
    for (unsigned int k = 0; k < cols; ++k) {
        if (!(s[k] >= cut) || s[k] == 0.0) continue;
        ++kept;
        double ub = 0.0;
        for (unsigned int i = 0; i < rows; ++i) ub += u[static_cast<std::size_t>(i) * cols + k] * b[i];
        const double w = ub / s[k];
        for (unsigned int j = 0; j < cols; ++j) x[j] += v[static_cast<std::size_t>(j) * cols + k] * w;
    }
    return kept;
}

}}}  // namespace NURA::Common::Math
