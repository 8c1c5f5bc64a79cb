#include "loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "sfunction_block.hpp"

namespace kv {

namespace {

// Forward-difference step of the Jacobian, relative to a signal's size.
// Larger than the square root of the rounding unit: the blocks' own
// searches stop at relative residuals of 1e-6, so their outputs are smooth
// only above the scale of their stopping rules.
constexpr double FD_STEP = 1e-7;
// Halvings of a step along a fresh Jacobian's Newton direction.
constexpr int MAX_HALVINGS = 10;
// A step that leaves more than this fraction of the residual calls for a
// fresh Jacobian.
constexpr double SLOW = 0.5;
// The first guess follows the last solutions in time at most this many
// times the newest interval between them ahead (or back).
constexpr double MAX_EXTRAPOLATION = 2.0;
// dc/dz is learnt from steps of z of at least this scaled size: the blocks'
// searches leave the solution uncertain by about 1e-7 of its size.
constexpr double MIN_SECANT_STEP = 1e-5;
// Solutions in a row at which a cut signal equalled one of the loop's
// outside dependencies before it is guessed as that value.
constexpr int COPY_CONFIRMATIONS = 2;

} // namespace

void Block::save_trial(BlockMemory &m) const
{
    m.outputs = outputs_;
    m.x = x;
    m.xd = xd;
}

void Block::restore_trial(const BlockMemory &m)
{
    for (std::size_t p = 0; p < outputs_.size() && p < m.outputs.size(); ++p)
        std::copy(m.outputs[p].begin(), m.outputs[p].end(), outputs_[p].begin());
    std::copy(m.x.begin(), m.x.end(), x.begin());
    std::copy(m.xd.begin(), m.xd.end(), xd.begin());
}

AlgebraicLoop::AlgebraicLoop(std::vector<Block *> blocks, std::vector<Cut> cuts, std::vector<std::string> names)
    : blocks_(std::move(blocks)), cuts_(std::move(cuts)), names_(std::move(names)), guess_(cuts_.size(), 0.0), nominal_(cuts_.size(), 0.0),
      memory_(blocks_.size())
{
}

void AlgebraicLoop::rewire()
{
    for (Block *b : blocks_)
        for (InputPort &port : b->inputs)
            for (const double *&s : port.signals)
                for (std::size_t i = 0; i < cuts_.size(); ++i)
                    if (s == &cuts_[i].source->outputs_[cuts_[i].port][cuts_[i].element]) s = &guess_[i];
    // What the solution depends on from outside: inputs that are neither
    // guesses nor outputs of the loop's blocks, and the blocks' states.
    const auto inside = [&](const double *s) {
        if (s >= guess_.data() && s < guess_.data() + guess_.size()) return true;
        for (const Block *b : blocks_)
            for (const auto &port : b->outputs_)
                if (!port.empty() && s >= port.data() && s < port.data() + port.size()) return true;
        return false;
    };
    for (Block *b : blocks_) {
        for (const InputPort &port : b->inputs)
            for (const double *s : port.signals)
                if (s && !inside(s) && std::find(zsrc_.begin(), zsrc_.end(), s) == zsrc_.end()) zsrc_.push_back(s);
        for (const double &x : b->x) zsrc_.push_back(&x);
    }
    z_.assign(zsrc_.size(), 0.0);
    zscale_.assign(zsrc_.size(), 0.0);
    S_.assign(cuts_.size() * zsrc_.size(), 0.0);
    copy_of_.assign(cuts_.size(), NO_COPY);
    copy_held_.assign(cuts_.size(), 0);
}

// After a solution: which cut signals came out as a copy of one of z.
void AlgebraicLoop::follow_copies()
{
    for (std::size_t i = 0; i < cuts_.size(); ++i) {
        const double F = cuts_[i].source->outputs_[cuts_[i].port][cuts_[i].element];
        if (copy_of_[i] != NO_COPY && z_[copy_of_[i]] == F) {
            copy_held_[i] = std::min(copy_held_[i] + 1, COPY_CONFIRMATIONS);
            continue;
        }
        copy_of_[i] = NO_COPY;
        copy_held_[i] = 0;
        if (F == 0.0 || !std::isfinite(F)) continue; // a zero says nothing of where it comes from
        for (std::size_t j = 0; j < z_.size(); ++j)
            if (z_[j] == F) {
                copy_of_[i] = j;
                copy_held_[i] = 1;
                break;
            }
    }
}

void AlgebraicLoop::save_memory()
{
    kept_.guess = guess_;
    kept_.nominal = nominal_;
    kept_.jac = jac_;
    kept_.z_last = z_last_;
    kept_.zscale = zscale_;
    kept_.S = S_;
    kept_.started = started_;
    kept_.have_jacobian = have_jacobian_;
    kept_.have_s = have_s_;
    kept_.copy_of = copy_of_;
    kept_.copy_held = copy_held_;
    for (int k = 0; k < HISTORY; ++k) {
        kept_.th[k] = th_[k];
        kept_.ch[k] = ch_[k];
    }
    kept_.history = history_;
}

void AlgebraicLoop::restore_memory()
{
    guess_ = kept_.guess;
    nominal_ = kept_.nominal;
    jac_ = kept_.jac;
    z_last_ = kept_.z_last;
    zscale_ = kept_.zscale;
    S_ = kept_.S;
    started_ = kept_.started;
    have_jacobian_ = kept_.have_jacobian;
    have_s_ = kept_.have_s;
    copy_of_ = kept_.copy_of;
    copy_held_ = kept_.copy_held;
    for (int k = 0; k < HISTORY; ++k) {
        th_[k] = kept_.th[k];
        ch_[k] = kept_.ch[k];
    }
    history_ = kept_.history;
}

std::string AlgebraicLoop::block_names() const
{
    std::string out;
    for (const std::string &name : names_) out += (out.empty() ? "" : ", ") + in_quotes(name);
    return out;
}

std::string AlgebraicLoop::cut_names() const
{
    std::string out;
    for (const Cut &c : cuts_) {
        out += (out.empty() ? "" : ", ") + c.column;
        if (c.has_start) out += " (start " + format_number(c.start) + ")";
    }
    return out;
}

double AlgebraicLoop::weight(std::size_t i, double c) const
{
    const double w = std::max(std::fabs(c), nominal_[i]);
    return w > 0.0 && std::isfinite(w) ? w : 1.0;
}

double AlgebraicLoop::norm(const std::vector<double> &r, const std::vector<double> &c) const
{
    double worst = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double e = std::fabs(r[i]) / weight(i, c[i]);
        if (!std::isfinite(e)) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, e);
    }
    return worst;
}

bool AlgebraicLoop::evaluate(const std::vector<double> &c, std::vector<double> &r)
{
    ++stats_.evaluations;
    if (messages_) messages_->clear(); // what the last trial said
    std::copy(c.begin(), c.end(), guess_.begin());
    trial_error_.clear();
    try {
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            blocks_[k]->restore_trial(memory_[k]);
            ++blocks_[k]->calls.outputs;
            blocks_[k]->outputs();
        }
    } catch (const RunError &e) {
        // A block refused this trial (a guess outside its range): a failed
        // trial, as one whose residual is not a number.
        trial_error_ = e.what();
        std::fill(r.begin(), r.end(), std::numeric_limits<double>::quiet_NaN());
        return false;
    }
    bool finite = true;
    for (std::size_t i = 0; i < cuts_.size(); ++i) {
        r[i] = cuts_[i].source->outputs_[cuts_[i].port][cuts_[i].element] - c[i];
        finite = finite && std::isfinite(r[i]);
    }
    return finite;
}

void AlgebraicLoop::jacobian(const std::vector<double> &c, const std::vector<double> &r)
{
    const std::size_t n = cuts_.size();
    ++stats_.jacobians;
    jac_.assign(n * n, 0.0);
    std::vector<double> cj(c), rj(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double h = FD_STEP * weight(j, c[j]);
        cj[j] = c[j] + h;
        if (!evaluate(cj, rj)) { // the signal may sit at the edge of a block's range
            cj[j] = c[j] - h;
            if (!evaluate(cj, rj)) fail("a residual is not a finite number next to the guess", c, r);
        }
        const double step = cj[j] - c[j]; // the step as rounded
        for (std::size_t i = 0; i < n; ++i) jac_[i * n + j] = (rj[i] - r[i]) / step;
        cj[j] = c[j];
    }
    have_jacobian_ = true;
}

bool AlgebraicLoop::newton_step(const std::vector<double> &r, std::vector<double> &step) const
{
    // Gaussian elimination with partial pivoting on a copy (n is small).
    const std::size_t n = cuts_.size();
    std::vector<double> a(jac_);
    step.assign(r.begin(), r.end());
    for (double &v : step) v = -v;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
        if (!(std::fabs(a[p * n + k]) > 0.0) || !std::isfinite(a[p * n + k])) return false;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(step[k], step[p]);
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            if (f == 0.0) continue;
            for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            step[i] -= f * step[k];
        }
    }
    for (std::size_t k = n; k-- > 0;) {
        double s = step[k];
        for (std::size_t j = k + 1; j < n; ++j) s -= a[k * n + j] * step[j];
        step[k] = s / a[k * n + k];
        if (!std::isfinite(step[k])) return false;
    }
    return true;
}

void AlgebraicLoop::fail(const std::string &why, const std::vector<double> &c, const std::vector<double> &r) const
{
    std::string res;
    for (std::size_t i = 0; i < cuts_.size(); ++i)
        res += (i ? ", " : "") + cuts_[i].column + " " + format_number(r[i]) + " (guess " + format_number(c[i]) + ")";
    const double t = blocks_.front()->time();
    throw RunError("the algebraic loop of the blocks " + block_names() + " does not converge at t = " + format_number(t) +
                   " s: " + why + "; residual (computed - guessed) at the cut signals: " + res + "; largest " +
                   format_number(norm(r, c)) + " of the signal's size, tolerance " + format_number(tol_) +
                   (trial_error_.empty() ? std::string() : "; the last trial was refused: " + trial_error_) +
                   ". Give better first guesses (\"loops\": {\"start\": ...}) or break the loop with a memory block");
}

bool AlgebraicLoop::predict(double t, std::vector<double> &c) const
{
    // Lagrange's polynomial through the solutions at th_[0..m-1], used
    // while t lies within MAX_EXTRAPOLATION times the newest interval of
    // the newest solution and the intervals are of one scale (a solver's
    // step may grow or shrink tenfold at most between them).
    c = ch_[0];
    if (t == th_[0] || history_ < 2) return false;
    const double h1 = th_[0] - th_[1];
    if (!(std::fabs(t - th_[0]) <= MAX_EXTRAPOLATION * std::fabs(h1))) return false;
    int m = 2;
    if (history_ >= 3) {
        const double h2 = th_[1] - th_[2];
        const double q = h1 / h2;
        if (q > 0.1 && q < 10.0) m = 3;
    }
    double w[HISTORY] = {};
    for (int j = 0; j < m; ++j) {
        w[j] = 1.0;
        for (int k = 0; k < m; ++k)
            if (k != j) w[j] *= (t - th_[k]) / (th_[j] - th_[k]);
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
        double v = 0.0;
        for (int j = 0; j < m; ++j) v += w[j] * ch_[j][i];
        c[i] = v;
    }
    return true;
}

void AlgebraicLoop::solve(double tol, double accept)
{
    const std::size_t n = cuts_.size();
    ++stats_.solves;
    tol_ = tol;
    if (!started_) {
        for (std::size_t i = 0; i < n; ++i) {
            const Cut &cut = cuts_[i];
            guess_[i] = cut.has_start ? cut.start : cut.source->outputs_[cut.port][cut.element];
            nominal_[i] = std::isfinite(guess_[i]) ? std::fabs(guess_[i]) : 0.0;
        }
        started_ = true;
    }
    const double t = blocks_.front()->time();
    const std::size_t nz = zsrc_.size();
    for (std::size_t j = 0; j < nz; ++j) z_[j] = *zsrc_[j];
    bool extrapolated = false;
    if (history_ > 0 && have_s_) {
        // The last solution moved along what it learnt of dc/dz.
        for (std::size_t i = 0; i < n; ++i) {
            double v = ch_[0][i];
            for (std::size_t j = 0; j < nz; ++j) v += S_[i * nz + j] * (z_[j] - z_last_[j]);
            guess_[i] = v;
        }
        extrapolated = true;
    } else if (history_ > 0) {
        extrapolated = predict(t, guess_);
    }
    // A copy of one of z is known exactly (a guess like the others: one a
    // block cannot work with falls back to the last solution).
    for (std::size_t i = 0; i < n; ++i)
        if (copy_held_[i] >= COPY_CONFIRMATIONS && std::isfinite(z_[copy_of_[i]]) && guess_[i] != z_[copy_of_[i]]) {
            guess_[i] = z_[copy_of_[i]];
            extrapolated = true;
        }
    for (std::size_t k = 0; k < blocks_.size(); ++k) blocks_[k]->save_trial(memory_[k]);
    // The blocks' messages of the last evaluation are shown once the solve
    // ends (also when it fails).
    HeldMessages held;
    messages_ = &held;
    struct Unhold {
        HeldMessages *&m;
        ~Unhold() { m = nullptr; }
    } unhold{messages_};

    std::vector<double> c(guess_), r(n), cn(n), rn(n), step(n);
    bool finite = evaluate(c, r);
    if (!finite && extrapolated) {
        c = ch_[0];
        finite = evaluate(c, r);
    }
    // A block that refuses the first guess itself stops the run with its
    // own message.
    if (!trial_error_.empty()) throw RunError(trial_error_);
    if (!finite) {
        // A guess a block cannot work with; nothing to iterate from.
        fail("a residual at the first guess is not a finite number", c, r);
    }
    double nr = norm(r, c);
    bool fresh = false;
    // A stall within `accept`: the blocks evaluated once more at c, the
    // best point, so that they hold its evaluation.
    const auto settle = [&]() {
        if (!(nr <= accept)) return false;
        evaluate(c, r);
        return true;
    };
    for (int it = 0;; ++it) {
        if (nr <= tol) break;
        if (it >= MAX_ITERATIONS) {
            if (settle()) break;
            fail("no convergence in " + std::to_string(MAX_ITERATIONS) + " Newton steps", c, r);
        }
        if (!have_jacobian_) {
            jacobian(c, r);
            fresh = true;
        }
        if (!newton_step(r, step)) {
            if (fresh) {
                if (settle()) break;
                fail("the Jacobian of the loop at the cut signals is singular", c, r);
            }
            have_jacobian_ = false;
            continue;
        }
        ++stats_.iterations;
        // A copy already met stays where it is (Broyden's updates leave
        // its row of the Jacobian rounding-noise couplings).
        for (std::size_t i = 0; i < n; ++i)
            if (copy_held_[i] >= COPY_CONFIRMATIONS && r[i] == 0.0) step[i] = 0.0;
        double lambda = 1.0, nrn = 0.0;
        bool accepted = false;
        for (int h = 0; h <= MAX_HALVINGS; ++h) {
            for (std::size_t i = 0; i < n; ++i) cn[i] = c[i] + lambda * step[i];
            nrn = evaluate(cn, rn) ? norm(rn, cn) : std::numeric_limits<double>::infinity();
            if (nrn < nr) {
                accepted = true;
                break;
            }
            if (!fresh) break; // an old Jacobian: compute it afresh before shortening the step
            lambda *= 0.5;
        }
        if (!accepted) {
            if (fresh) {
                if (settle()) break;
                fail("no step along the Newton direction lowers the residual", c, r);
            }
            have_jacobian_ = false;
            continue;
        }
        // Broyden's update, in the signals' scaled sizes: J s = rn - r
        // from now on for the step s just taken.
        double ss = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double sj = (cn[j] - c[j]) / weight(j, c[j]);
            ss += sj * sj;
        }
        if (ss > 0.0) {
            for (std::size_t i = 0; i < n; ++i) {
                double js = 0.0;
                for (std::size_t j = 0; j < n; ++j) js += jac_[i * n + j] * (cn[j] - c[j]);
                const double miss = (rn[i] - r[i]) - js;
                for (std::size_t j = 0; j < n; ++j) {
                    const double wj = weight(j, c[j]);
                    jac_[i * n + j] += miss * ((cn[j] - c[j]) / (wj * wj)) / ss;
                }
            }
        }
        if (nrn > SLOW * nr) have_jacobian_ = false;
        fresh = false;
        c.swap(cn);
        r.swap(rn);
        nr = nrn;
    }
    // The blocks hold the evaluation at c, the solution.
    for (std::size_t i = 0; i < n; ++i) nominal_[i] = std::max(nominal_[i], std::fabs(c[i]));
    follow_copies();
    // Broyden's update of dc/dz over the step from the last solution, when
    // z moved by more than the blocks' own noise could explain.
    if (history_ > 0) {
        double dz2 = 0.0;
        for (std::size_t j = 0; j < nz; ++j) {
            zscale_[j] = std::max(zscale_[j], std::fabs(z_[j]));
            const double w = zscale_[j] > 0.0 ? zscale_[j] : 1.0;
            const double d = (z_[j] - z_last_[j]) / w;
            dz2 += d * d;
        }
        if (std::sqrt(dz2) >= MIN_SECANT_STEP && std::isfinite(dz2)) {
            for (std::size_t i = 0; i < n; ++i) {
                double miss = c[i] - ch_[0][i];
                for (std::size_t j = 0; j < nz; ++j) miss -= S_[i * nz + j] * (z_[j] - z_last_[j]);
                for (std::size_t j = 0; j < nz; ++j) {
                    const double w = zscale_[j] > 0.0 ? zscale_[j] : 1.0;
                    S_[i * nz + j] += miss * ((z_[j] - z_last_[j]) / (w * w)) / dz2;
                }
            }
            have_s_ = true;
        }
    } else {
        for (std::size_t j = 0; j < nz; ++j) zscale_[j] = std::fabs(z_[j]);
    }
    z_last_ = z_;
    if (history_ == 0 || t != th_[0]) {
        for (int k = HISTORY - 1; k > 0; --k) {
            ch_[k].swap(ch_[k - 1]);
            th_[k] = th_[k - 1];
        }
        history_ = std::min(history_ + 1, HISTORY);
    }
    ch_[0] = c;
    th_[0] = t;
}

} // namespace kv
