// An algebraic loop: blocks that feed one another through direct-feedthrough
// inputs, so that no order computes each block after its inputs. The loop
// is cut at a few of its signals (the cut set): the blocks inside read a
// guess c for each cut signal, run once in an order that the cut makes
// possible, and give back what the cut signals come out as, F(c). The loop
// is solved when
//
//     G(c) = F(c) - c = 0,
//
// component by component to |G_i| <= tol * max(|c_i|, nominal_i), where
// tol is a fraction of the solver's relative tolerance and nominal_i the
// size of the signal (its start value, or its first value; 1 for 0).
//
// Newton iteration with a Jacobian of G from forward differences, kept
// from one solve to the next and corrected by Broyden's update after each
// step; it is computed afresh when a step fails to halve the residual, and
// a fresh Jacobian's step is shortened (halved) until the residual falls.
// Every evaluation of F is a trial: before it the blocks of the loop get
// back everything mdlOutputs may have changed since the solve began
// (BlockMemory), so the accepted evaluation - always the last one - is the
// one a single evaluation at the solution would give, whatever the path
// of the iteration.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "block.hpp"

namespace kv {

class HeldMessages;

class AlgebraicLoop {
public:
    // One cut signal: element `element` of output port `port` of `source`.
    struct Cut {
        Block *source = nullptr;
        std::size_t port = 0, element = 0;
        std::string column;    // "valve.0[0]"
        bool has_start = false; // a first guess from the model file
        double start = 0.0;
    };

    // `blocks` in the order one evaluation runs them; `cuts` the signals the
    // loop is cut at. The consumers of each cut signal inside the loop are
    // wired to the guess (rewire()).
    // `names` the blocks' names as messages list them (in model order).
    AlgebraicLoop(std::vector<Block *> blocks, std::vector<Cut> cuts, std::vector<std::string> names);
    AlgebraicLoop(const AlgebraicLoop &) = delete;
    AlgebraicLoop &operator=(const AlgebraicLoop &) = delete;

    // Points every input of a block of the loop that reads a cut signal at
    // that signal's guess instead.
    void rewire();

    // Solves the loop at the time and states the blocks see, to `tol`
    // (relative). Throws RunError naming the blocks, the cut signals, the
    // residuals and the time when it does not converge; a block's own
    // error passes through. With `accept` above `tol`, an iteration that
    // stalls (no step lowers the residual, a singular Jacobian, the step
    // limit) where the residual is already within `accept` ends there, at
    // the best point it reached, instead of failing.
    void solve(double tol, double accept = 0.0);

    // What the loop keeps from one solution to the next (guesses,
    // Jacobian, the history its first guesses follow), copied aside and
    // put back with the blocks' own memory (Block::save_memory): a
    // solution computed again at the same time for new inputs then starts
    // as the first one did.
    void save_memory();
    void restore_memory();

    const std::vector<Block *> &blocks() const { return blocks_; }
    const std::vector<Cut> &cuts() const { return cuts_; }
    // "'a', 'b', 'c'"
    std::string block_names() const;
    // "a.0[0] (start 1.5), b.0[2]"
    std::string cut_names() const;

    struct Stats {
        std::size_t solves = 0;      // loop solutions
        std::size_t evaluations = 0; // evaluations of F (each runs every block of the loop once)
        std::size_t jacobians = 0;   // difference-quotient Jacobians
        std::size_t iterations = 0;  // Newton steps
    };
    const Stats &stats() const { return stats_; }

    // At most this many Newton steps per solve.
    static constexpr int MAX_ITERATIONS = 50;

private:
    // F at c: every block put back and run once; the residual G in r.
    // False when a residual is not a finite number.
    bool evaluate(const std::vector<double> &c, std::vector<double> &r);
    // max_i |r_i| / w_i (w from c), +inf for a non-finite residual.
    double norm(const std::vector<double> &r, const std::vector<double> &c) const;
    double weight(std::size_t i, double c) const;
    void jacobian(const std::vector<double> &c, const std::vector<double> &r);
    // The Newton step -J^-1 r; false for a singular Jacobian.
    bool newton_step(const std::vector<double> &r, std::vector<double> &step) const;
    [[noreturn]] void fail(const std::string &why, const std::vector<double> &c, const std::vector<double> &r) const;

    std::vector<Block *> blocks_;
    std::vector<Cut> cuts_;
    std::vector<std::string> names_;
    std::vector<double> guess_;   // what the loop's consumers of the cut signals read
    std::vector<double> nominal_; // the scale of each cut signal
    bool started_ = false;        // guesses set for the first solve
    std::vector<BlockMemory> memory_;
    // The last three solutions at distinct times, newest first, for the
    // first guess of the next solve (predict()).
    static constexpr int HISTORY = 3;
    double th_[HISTORY] = {};
    std::vector<double> ch_[HISTORY];
    int history_ = 0; // solutions held
    // The first guess at time t from the history: the polynomial through
    // the last two or three solutions where t is near enough to them, else
    // the last solution; false when it is the last solution.
    bool predict(double t, std::vector<double> &c) const;
    // What the loop's solution depends on from outside the loop: the
    // inputs its blocks read from other blocks or literals, and their
    // continuous states (z); the solution's sensitivity to them, dc/dz,
    // learnt by Broyden's update from one solution to the next (S, n x nz,
    // in z's scaled sizes).
    std::vector<const double *> zsrc_;
    std::vector<double> z_, z_last_, zscale_, S_;
    bool have_s_ = false;
    // A cut signal that came out equal to one of z, bit for bit, at its
    // last solutions (a block's own state handed back to it, such as the
    // condenser's mean pressure as its inlet pressure) is guessed as that
    // value: index into z, or NO_COPY, and the solutions in a row it held.
    static constexpr std::size_t NO_COPY = static_cast<std::size_t>(-1);
    std::vector<std::size_t> copy_of_;
    std::vector<int> copy_held_;
    void follow_copies();

    struct Kept {
        std::vector<double> guess, nominal, jac, z_last, zscale, S;
        std::vector<std::size_t> copy_of;
        std::vector<int> copy_held;
        bool started = false, have_jacobian = false, have_s = false;
        double th[HISTORY] = {};
        std::vector<double> ch[HISTORY];
        int history = 0;
    } kept_;
    std::vector<double> jac_; // dG/dc, row-major n x n
    bool have_jacobian_ = false;
    double tol_ = 0.0; // of the solve in progress, for messages
    std::string trial_error_; // a block's error in the last evaluation
    HeldMessages *messages_ = nullptr; // during a solve
    Stats stats_;
};

} // namespace kv
