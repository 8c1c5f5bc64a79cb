/*
 * Computes the eigenvalues of a real square matrix in two stages that share one working array with
 * indices from 1, row and column 0 being padding. The matrix is first brought to upper Hessenberg
 * form by similarity transforms, which keep the eigenvalues. Shifted QR sweeps then shrink
 * subdiagonal elements until a block of one or two rows splits off at the bottom, whose roots are
 * read directly. The active block ends at row nn and shrinks upwards until nothing is left.
 * Results reach the caller's vectors only after the last root is found.
 */
#include "eigenvalues.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv {

namespace {

// Magnitude of a with the sign of b, zero counting as positive: sign_of(3, -2) is -3, sign_of(3,
// 0) is 3.
double sign_of(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// a (1-based, n x n) to upper Hessenberg form by similarity transforms
// (Gaussian elimination with pivoting); the entries below the
// subdiagonal are cleared.
void to_hessenberg(std::vector<std::vector<double>> &a, int n)
{
    // Step m clears column m - 1 below its subdiagonal. Matrices smaller than 3 x 3 are already in
    // Hessenberg form and skip the loop.
    for (int m = 2; m < n; ++m) {
        double x = 0.0;
        int i = m;
        for (int j = m; j <= n; ++j)
            if (std::fabs(a[j][m - 1]) > std::fabs(x)) {
                // The pivot keeps its sign and is the largest in magnitude, so no multiplier y
                // below exceeds 1 in magnitude. With 2 and 4 in the column, 4 becomes the pivot
                // and y = 2 / 4 = 0.5.
                x = a[j][m - 1];
                i = j;
            }
        if (i != m) {
            // Rows and the matching columns must both be swapped; swapping only the rows would
            // change the eigenvalues.
            for (int j = m - 1; j <= n; ++j) std::swap(a[i][j], a[m][j]);
            for (int j = 1; j <= n; ++j) std::swap(a[j][i], a[j][m]);
        }
        // A zero pivot means that the column is already clear, and dividing by it must be avoided.
        if (x != 0.0) {
            for (i = m + 1; i <= n; ++i) {
                double y = a[i][m - 1];
                if (y != 0.0) {
                    y /= x;
                    a[i][m - 1] = y;
                    for (int j = m; j <= n; ++j) a[i][j] -= y * a[m][j];
                    // Adding column i to column m undoes the row operation from the other side,
                    // which makes the step a similarity transform.
                    for (int j = 1; j <= n; ++j) a[j][m] += y * a[j][i];
                }
            }
        }
    }
    // The places below the subdiagonal still hold the multipliers, which are not elements of the
    // reduced matrix.
    for (int i = 3; i <= n; ++i)
        for (int j = 1; j <= i - 2; ++j) a[i][j] = 0.0;
}

} // namespace

// Also returns false when a row's length differs from the number of rows. After any false return
// re and im hold n zeros. An empty matrix gives true and empty vectors.
bool real_matrix_eigenvalues(std::vector<std::vector<double>> in, std::vector<double> &re, std::vector<double> &im)
{
    const int n = static_cast<int>(in.size());
    re.assign(n, 0.0);
    im.assign(n, 0.0);
    // 1-based copy, as the iteration below is written.
    std::vector<std::vector<double>> a(n + 1, std::vector<double>(n + 1, 0.0));
    for (int i = 0; i < n; ++i) {
        if (static_cast<int>(in[i].size()) != n) return false;
        for (int j = 0; j < n; ++j) {
            if (!std::isfinite(in[i][j])) return false;
            a[i + 1][j + 1] = in[i][j];
        }
    }
    to_hessenberg(a, n);
    std::vector<double> wr(n + 1, 0.0), wi(n + 1, 0.0);
    // Sum of magnitudes over the Hessenberg part, the scale for the split test where two
    // neighbouring diagonal elements are both zero.
    double anorm = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = std::max(i - 1, 1); j <= n; ++j) anorm += std::fabs(a[i][j]);
    int nn = n;
    // Total of the exceptional shifts taken off the diagonal so far; each root gets it added back.
    double t = 0.0;
    while (nn >= 1) {
        // Counts the sweeps since the last root or pair was split off, so every split starts a new
        // allowance.
        int its = 0, l;
        do {
            // A small subdiagonal element splits the matrix.
            for (l = nn; l >= 2; --l) {
                double s = std::fabs(a[l - 1][l - 1]) + std::fabs(a[l][l]);
                if (s == 0.0) s = anorm;
                // True when the element is too small to change s in floating-point addition, so
                // the test adapts to the matrix's scale. If no element qualifies, l ends at 1 and
                // the active block starts at the first row.
                if (std::fabs(a[l][l - 1]) + s == s) {
                    a[l][l - 1] = 0.0;
                    break;
                }
            }
            double x = a[nn][nn];
            if (l == nn) { // one root found
                wr[nn] = x + t;
                wi[nn--] = 0.0;
            } else {
                double y = a[nn - 1][nn - 1];
                double w = a[nn][nn - 1] * a[nn - 1][nn];
                if (l == nn - 1) { // two roots found
                    // The last 2 x 2 block is solved as a quadratic relative to x. For rows (2, 1)
                    // and (1, 2): p = 0, w = 1, q = 1, z = 1, giving the roots 2 + 1 = 3 and 2 -
                    // 1/1 = 1.
                    const double p = 0.5 * (y - x);
                    const double q = p * p + w;
                    double z = std::sqrt(std::fabs(q));
                    x += t;
                    if (q >= 0.0) {
                        // Giving the root the sign of p avoids cancellation. The second root
                        // follows from the product of the two offsets, -w; z = 0 means a double
                        // root at x.
                        z = p + sign_of(z, p);
                        wr[nn - 1] = wr[nn] = x + z;
                        if (z != 0.0) wr[nn] = x - w / z;
                        wi[nn - 1] = wi[nn] = 0.0;
                    } else {
                        wr[nn - 1] = wr[nn] = x + p;
                        // The conjugate with the positive imaginary part goes in the later place.
                        wi[nn - 1] = -(wi[nn] = z);
                    }
                    nn -= 2;
                } else {
                    if (its == 30) return false;
                    if (its == 10 || its == 20) { // an exceptional shift
                        // Ordinary shifts can stall in a cycle, so the diagonal is moved by x and
                        // new shift values are made from the last two subdiagonal elements.
                        t += x;
                        for (int i = 1; i <= nn; ++i) a[i][i] -= x;
                        const double s = std::fabs(a[nn][nn - 1]) + std::fabs(a[nn - 1][nn - 2]);
                        y = x = 0.75 * s;
                        w = -0.4375 * s * s;
                    }
                    ++its;
                    int m;
                    double p = 0.0, q = 0.0, r = 0.0, z;
                    // Looks upwards for a row m where the sweep can start because the coupling to
                    // the row above is negligible; p, q and r are the scaled start of the
                    // double-shift column. Dividing by a[m + 1][m] is possible because the split
                    // test has just found it not negligible.
                    for (m = nn - 2; m >= l; --m) {
                        z = a[m][m];
                        r = x - z;
                        double s = y - z;
                        p = (r * s - w) / a[m + 1][m] + a[m][m + 1];
                        q = a[m + 1][m + 1] - z - r - s;
                        r = a[m + 2][m + 1];
                        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
                        p /= s;
                        q /= s;
                        r /= s;
                        if (m == l) break;
                        const double u = std::fabs(a[m][m - 1]) * (std::fabs(q) + std::fabs(r));
                        const double v = std::fabs(p) * (std::fabs(a[m - 1][m - 1]) + std::fabs(z) + std::fabs(a[m + 1][m + 1]));
                        if (u + v == v) break;
                    }
                    for (int i = m + 2; i <= nn; ++i) {
                        a[i][i - 2] = 0.0;
                        if (i != m + 2) a[i][i - 3] = 0.0;
                    }
                    // Each reflection pushes the bulge below the subdiagonal one column down,
                    // until it leaves at the bottom. The last one, k = nn - 1, spans two rows
                    // instead of three.
                    for (int k = m; k <= nn - 1; ++k) {
                        if (k != m) {
                            p = a[k][k - 1];
                            q = a[k + 1][k - 1];
                            r = 0.0;
                            if (k != nn - 1) r = a[k + 2][k - 1];
                            // x keeps the scale taken out of p, q and r; it is put back when the
                            // new subdiagonal element is stored.
                            if ((x = std::fabs(p) + std::fabs(q) + std::fabs(r)) != 0.0) {
                                p /= x;
                                q /= x;
                                r /= x;
                            }
                        }
                        const double s = sign_of(std::sqrt(p * p + q * q + r * r), p);
                        if (s != 0.0) {
                            if (k == m) {
                                // When the sweep starts inside the block, the first reflection
                                // only flips the sign of the element that couples it to the rows
                                // above.
                                if (l != m) a[k][k - 1] = -a[k][k - 1];
                            } else {
                                a[k][k - 1] = -s * x;
                            }
                            p += s;
                            x = p / s;
                            y = q / s;
                            z = r / s;
                            q /= p;
                            r /= p;
                            for (int j = k; j <= nn; ++j) {
                                p = a[k][j] + q * a[k + 1][j];
                                if (k != nn - 1) {
                                    p += r * a[k + 2][j];
                                    a[k + 2][j] -= p * z;
                                }
                                a[k + 1][j] -= p * y;
                                a[k][j] -= p * x;
                            }
                            // The column update reaches at most row k + 3, the lowest one the
                            // bulge can fill.
                            const int mmin = nn < k + 3 ? nn : k + 3;
                            for (int i = l; i <= mmin; ++i) {
                                p = x * a[i][k] + y * a[i][k + 1];
                                if (k != nn - 1) {
                                    p += z * a[i][k + 2];
                                    a[i][k + 2] -= p * r;
                                }
                                a[i][k + 1] -= p * q;
                                a[i][k] -= p;
                            }
                        }
                    }
                }
            }
        } while (l < nn - 1);
    }
    // Back to indices from 0, in the order of the diagonal blocks, not sorted.
    for (int i = 0; i < n; ++i) {
        re[i] = wr[i + 1];
        im[i] = wi[i + 1];
    }
    return true;
}

} // namespace kv
