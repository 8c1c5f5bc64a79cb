// The eigenvalues of small real matrices, against matrices built from
// known ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "eigenvalues.hpp"

namespace {

using Matrix = std::vector<std::vector<double>>;
using Roots = std::vector<std::complex<double>>;

Matrix multiply(const Matrix &a, const Matrix &b)
{
    const std::size_t n = a.size();
    Matrix c(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < n; ++j) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// The inverse by Gauss-Jordan elimination with partial pivoting.
Matrix inverse(Matrix a)
{
    const std::size_t n = a.size();
    Matrix inv(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
        std::swap(a[k], a[p]);
        std::swap(inv[k], inv[p]);
        const double d = a[k][k];
        for (std::size_t j = 0; j < n; ++j) {
            a[k][j] /= d;
            inv[k][j] /= d;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (i != k) {
                const double f = a[i][k];
                for (std::size_t j = 0; j < n; ++j) {
                    a[i][j] -= f * a[k][j];
                    inv[i][j] -= f * inv[k][j];
                }
            }
    }
    return inv;
}

// V B V^-1 for a random V, B block diagonal: a 1 x 1 block per real root,
// [[a, b], [-b, a]] per pair a +- i b.
Matrix with_roots(const Roots &roots, unsigned seed)
{
    const std::size_t n = roots.size();
    Matrix b(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        if (roots[i].imag() == 0.0) {
            b[i][i] = roots[i].real();
        } else {
            b[i][i] = b[i + 1][i + 1] = roots[i].real();
            b[i][i + 1] = roots[i].imag();
            b[i + 1][i] = -roots[i].imag();
            ++i;
        }
    }
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix v(n, std::vector<double>(n));
    for (auto &row : v)
        for (double &x : row) x = u(gen);
    for (std::size_t i = 0; i < n; ++i) v[i][i] += 2.0; // well conditioned
    return multiply(multiply(v, b), inverse(v));
}

// Each expected root matched by one found within `tol` of the largest
// modulus.
void expect_roots(const Matrix &a, Roots expected, double tol)
{
    std::vector<double> re, im;
    ASSERT_TRUE(kv::real_matrix_eigenvalues(a, re, im));
    ASSERT_EQ(re.size(), expected.size());
    double scale = 1.0;
    for (const auto &r : expected) scale = std::max(scale, std::abs(r));
    Roots found;
    for (std::size_t i = 0; i < re.size(); ++i) found.push_back({re[i], im[i]});
    for (const auto &r : expected) {
        // a + i b found for a - i b as well: pairs come both ways
        auto best = std::min_element(found.begin(), found.end(), [&](const auto &x, const auto &y) {
            return std::abs(x - r) < std::abs(y - r);
        });
        EXPECT_LE(std::abs(*best - r), tol * scale) << "root " << r.real() << " + " << r.imag() << " i";
        found.erase(best);
    }
}

TEST(Eigenvalues, MatricesOfKnownRoots)
{
    struct Case {
        const char *what;
        Roots roots;
    };
    const std::vector<Case> cases = {
        {"one", {{-4.0, 0}}},
        {"two real", {{1.8, 0}, {-1.8, 0}}},
        {"a pair", {{0.0, 2.0}, {0.0, -2.0}}},
        {"a cycle's spread: fast, slow, a zero and a growing one", {{-120.0, 0}, {-3.0, 0}, {0.0, 0}, {1.84, 0}}},
        {"pairs and reals", {{-1.0, 2.0}, {-1.0, -2.0}, {0.5, 0}, {-7.0, 0}, {-0.2, 0.3}, {-0.2, -0.3}}},
        {"a double root", {{-2.0, 0}, {-2.0, 0}, {5.0, 0}}},
    };
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_roots(with_roots(c.roots, seed++), c.roots, 1e-7);
    }
    // Already triangular, and a companion matrix of (x - 1)(x + 2)(x^2 + 2x + 5)
    // = x^4 + 3 x^3 + 5 x^2 + 1 x - 10.
    expect_roots({{3, 1, 2}, {0, -1, 4}, {0, 0, 2}}, {{3, 0}, {-1, 0}, {2, 0}}, 1e-12);
    expect_roots({{-3, -5, -1, 10}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {{1, 0}, {-2, 0}, {-1, 2}, {-1, -2}}, 1e-9);
}

TEST(Eigenvalues, ANumberThatIsNotFiniteIsRefused)
{
    std::vector<double> re, im;
    EXPECT_FALSE(kv::real_matrix_eigenvalues({{1, 2}, {std::numeric_limits<double>::quiet_NaN(), 3}}, re, im));
    EXPECT_FALSE(kv::real_matrix_eigenvalues({{1, 2}, {3}}, re, im));
    EXPECT_TRUE(kv::real_matrix_eigenvalues({}, re, im));
    EXPECT_TRUE(re.empty());
}

} // namespace
