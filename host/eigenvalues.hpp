// Eigenvalues of a small dense real matrix, for the stability of an
// equilibrium (steady.cpp): a handful of states, so a plain algorithm.
#pragma once

#include <vector>

namespace kv {

// The eigenvalues of the n x n matrix a (rows), real parts in `re` and
// imaginary parts in `im` (complex ones in conjugate pairs): reduction to
// upper Hessenberg form by elimination with partial pivoting, then the
// double-shift QR iteration of Francis. False when an eigenvalue takes more
// than 30 iterations (the parts found so far are then not all there) or
// the matrix holds a number that is not finite.
bool real_matrix_eigenvalues(std::vector<std::vector<double>> a, std::vector<double> &re, std::vector<double> &im);

} // namespace kv
