#pragma once
// Singular value decomposition by one-sided Jacobi rotations, and the minimum-norm
// least-squares solve built on it. Works in place on caller-supplied buffers and
// allocates nothing; matrices are dense and row-major.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Math {

// Decomposes the rows x cols matrix A in `a` as A = U diag(s) V^T. Any shape is
// accepted (rows < cols included). On return `a` holds U (rows x cols; the columns
// of zero singular values are zero), `s` the cols singular values in descending
// order, and `v` (cols x cols) the orthogonal V. Returns the number of sweeps made
// (at most 64; the rotations converge quadratically, so real inputs need few).
NURA_API unsigned int decomposeSVD(double* a, unsigned int rows, unsigned int cols, double* s, double* v);

// x = V diag(1/s) U^T b from the output of decomposeSVD, treating every singular
// value below relativeThreshold * (largest singular value) as zero. This is the
// least-squares solution of A x = b of smallest norm. `x` has cols entries, `b` rows.
// Returns the number of singular values kept (the numerical rank).
NURA_API unsigned int solveSVD(double* x, const double* u, const double* s, const double* v, unsigned int rows,
                               unsigned int cols, const double* b, double relativeThreshold);

}}}  // namespace NURA::Common::Math
