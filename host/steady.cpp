#include "steady.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "builtin_blocks.hpp"
#include "diagram.hpp"
#include "eigenvalues.hpp"
#include "loop.hpp"
#include "error.hpp"
#include "sfunction_block.hpp"

namespace kv {

namespace {

// A scaled Jacobian whose smallest singular value is below this fraction
// of its largest has a direction the equations leave free.
constexpr double SINGULAR = 1e-3;
// Relative increment of the difference quotients (the blocks' own searches
// stop at a relative residual of 1e-6; their answers are smooth well below
// that, see host/README.md).
constexpr double DQ_INCREMENT = 1e-6;
// Mode passes: solve, update, solve again in the mode the update chose.
constexpr int MAX_MODE_PASSES = 6;
// Factors tried on one state at a time when the start point cannot be
// evaluated (a condensing pressure below the air's saturation pressure).
constexpr double START_FACTORS[] = {1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 0.9, 0.75, 0.5};
constexpr int MEMORY_RELAXATIONS = 20;
// Newton iterations between two Jacobians (KINSOL also refreshes it when a
// step fails to reduce the residual enough).
constexpr long MAX_SETUP_CALLS = 5;
// Newton aims at this fraction of the tolerance; a solve that stalls
// between the two (at the noise floor of the blocks' own searches) is
// accepted.
constexpr double AIM = 0.01;
// How far each state is moved, as a part of its scale, to see that every
// update stays at rest near a solution (Equilibrium::at_rest).
constexpr double REST_NUDGE = 1e-6;
// Pseudo-transient continuation: first step (s), limits, and the scaled
// residual where Newton on the steady equations takes over.
constexpr double PTC_FIRST_STEP = 0.5;
constexpr double PTC_SMALLEST_STEP = 1e-4;
constexpr double PTC_LARGEST_STEP = 1e6;
constexpr int PTC_MAX_STEPS = 200;
constexpr double PTC_STEP_TOLERANCE = 1e-10;
constexpr double PTC_STEP_RELATIVE = 1e-3; // of the steady residual: each step solved to this part of it
constexpr double PTC_HANDOVER = 1e-4;
constexpr long PTC_STEP_ITERATIONS = 10;
constexpr double PTC_GROWTH = 1.5; // an implicit step that needs more is cut
// Evaluations of the blocks a solve may spend in all.
constexpr long MAX_EVALUATIONS = 20000;
// A balance a conserved quantity replaced must be met at the solution to
// within this many times the tolerance.
constexpr double REPLACED_SLACK = 100.0;
// A Newton that stalls within this many times the tolerance is tried once
// more from where it stalled, the balances analysed again there.
constexpr double NEAR_STALL = 100.0;
// An equilibrium is unstable where its states' Jacobian has an eigenvalue
// whose real part is above this fraction of the largest eigenvalue's
// modulus, and above UNSTABLE_RATE (1/s): below either, the difference
// quotients' noise and the conserved charge's zero eigenvalue.
constexpr double UNSTABLE_SHARE = 1e-3;
constexpr double UNSTABLE_RATE = 1e-2;

// The names and units of the states of the plug-ins the host knows.
struct StateName {
    const char *name, *unit;
};
const std::map<std::string, std::vector<StateName>> &known_states()
{
    static const std::map<std::string, std::vector<StateName>> names = {
        {"Condenser", {{"L1", "1"}, {"P", "Pa"}, {"h3", "J/kg"}, {"L3", "1"}, {"gamma", "1"}}},
    };
    return names;
}
// The Condenser's initial-state fields of dialog parameter 3, in state order.
const char *const CONDENSER_INITIAL[] = {"Condenser_L1_inicial", "Condenser_P_inicial", "Condenser_h3_inicial",
                                         "Condenser_L3_inicial", "Condenser_gamma_inicial"};
constexpr std::size_t CONDENSER_INITIAL_PARAMETER = 3;

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// ---- small dense linear algebra ------------------------------------------------

using Matrix = std::vector<std::vector<double>>; // rows

// One-sided Jacobi SVD of a (m x n, m >= n not required): the singular
// values and the right singular vectors (columns of V, as rows of the
// result), sorted by increasing singular value.
void right_singular(Matrix a, std::vector<double> &sigma, Matrix &v_rows)
{
    const std::size_t m = a.size(), n = m ? a[0].size() : 0;
    Matrix v(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) v[i][i] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                double alpha = 0, beta = 0, gamma = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    alpha += a[i][p] * a[i][p];
                    beta += a[i][q] * a[i][q];
                    gamma += a[i][p] * a[i][q];
                }
                if (gamma == 0.0) continue;
                off = std::max(off, std::fabs(gamma) / std::sqrt(alpha * beta));
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = (zeta >= 0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
                for (std::size_t i = 0; i < m; ++i) {
                    const double x = a[i][p], y = a[i][q];
                    a[i][p] = c * x - s * y;
                    a[i][q] = s * x + c * y;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const double x = v[i][p], y = v[i][q];
                    v[i][p] = c * x - s * y;
                    v[i][q] = s * x + c * y;
                }
            }
        if (off < 1e-15) break;
    }
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t j = 0; j < n; ++j) {
        double norm = 0;
        for (std::size_t i = 0; i < m; ++i) norm += a[i][j] * a[i][j];
        order.push_back({std::sqrt(norm), j});
    }
    std::sort(order.begin(), order.end());
    sigma.clear();
    v_rows.clear();
    for (auto [s, j] : order) {
        sigma.push_back(s);
        std::vector<double> col(n);
        for (std::size_t i = 0; i < n; ++i) col[i] = v[i][j];
        v_rows.push_back(col);
    }
}

Matrix transposed(const Matrix &a)
{
    Matrix t(a.empty() ? 0 : a[0].size(), std::vector<double>(a.size()));
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[i].size(); ++j) t[j][i] = a[i][j];
    return t;
}

// ---- SUNDIALS handles ------------------------------------------------------------

struct ContextFree {
    void operator()(SUNContext c) const { SUNContext_Free(&c); }
};
struct VectorFree {
    void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixFree {
    void operator()(SUNMatrix m) const { SUNMatDestroy(m); }
};
struct SolverFree {
    void operator()(SUNLinearSolver s) const { SUNLinSolFree(s); }
};
struct KinsolFree {
    void operator()(void *m) const { KINFree(&m); }
};
using Context = std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextFree>;
using Vector = std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorFree>;

const char *kinsol_flag(int flag)
{
    switch (flag) {
    case KIN_SUCCESS: return "converged";
    case KIN_INITIAL_GUESS_OK: return "the start point already is a solution";
    case KIN_STEP_LT_STPTOL: return "the step became smaller than the step tolerance (a local minimum of the residual, or the residual's noise floor)";
    case KIN_LINESEARCH_NONCONV: return "the line search could not reduce the residual";
    case KIN_MAXITER_REACHED: return "the iteration limit was reached";
    case KIN_MXNEWT_5X_EXCEEDED: return "five steps in a row were of the maximum length (the residual may have no zero in this direction)";
    case KIN_LINESEARCH_BCFAIL: return "the line search failed its second condition repeatedly";
    case KIN_LINSOLV_NO_RECOVERY: return "the linear solver could not recover (a singular Jacobian)";
    case KIN_LSETUP_FAIL: return "the Jacobian was singular";
    case KIN_LSOLVE_FAIL: return "the linear solve failed";
    case KIN_SYSFUNC_FAIL: return "the residual could not be evaluated";
    case KIN_FIRST_SYSFUNC_ERR: return "the residual could not be evaluated at the start point";
    case KIN_REPTD_SYSFUNC_ERR: return "the residual could not be evaluated near the iterate, repeatedly";
    default: return "it stopped";
    }
}

// ---- the equations ---------------------------------------------------------------

class Equilibrium {
public:
    Equilibrium(const Model &model, PluginLoader &plugins, const SteadySettings &settings);
    ~Equilibrium();
    SteadyResult solve();
    const std::vector<std::string> &notes() const { return notes_; }

private:
    struct Equation {
        enum Kind { OWN, TARGET, CONSTRAINT } kind = OWN;
        std::size_t index = 0; // unknown (OWN), target (TARGET), constraint (CONSTRAINT)
        double scale = 1.0;
    };
    struct Constraint {
        std::vector<double> w; // per unknown, over the scaled deviation from start
        std::string replaced;  // the equation it takes the place of
    };

    std::size_t find_unknown(const std::string &ref, const std::string &what);
    void apply(const std::vector<double> &u);
    void set_unknowns(const std::vector<double> &u);
    // Evaluates every block at u; false (with `why`) when a block refused or
    // a residual is not finite. `raw` gets each unknown's own residual.
    bool evaluate(const std::vector<double> &u, std::vector<double> &raw, std::vector<double> &target_values,
                  std::string *why = nullptr);
    // The system's residual in solver order; false when not evaluable.
    bool system(const std::vector<double> &active_values, std::vector<double> &f);
    std::vector<double> full(const std::vector<double> &active_values) const;
    bool jacobian(const std::vector<double> &u, Matrix &j, std::vector<double> &f0, std::string *why);
    void start_point();
    void assemble();
    void find_free_directions(const Matrix &jac, bool refine);
    bool analyse(const std::vector<double> &u, bool refine);
    int newton(std::vector<double> &active_values, long &iterations, double &fnorm, std::string &message, double tol,
               long max_iterations = 0);
    // NEAR: close enough for Newton; SWITCHED: a block's update changed
    // its discrete state on the way (u_ holds the point, `change` what).
    enum PtcResult { PTC_FAILED, PTC_NEAR, PTC_SWITCHED };
    PtcResult pseudo_transient(std::vector<double> &active_values, long &iterations, std::string &message,
                               std::string &change);
    double scaled_norm(const std::vector<double> &active_values);
    // Newton reached the tolerance, or stalled below it (the line search
    // finds no better point: the noise floor of the blocks' searches).
    bool converged(int flag, double fnorm) const { return stalled_within(flag, fnorm, 1.0); }
    // Reached `slack` times the tolerance, or stalled below it.
    bool stalled_within(int flag, double fnorm, double slack) const
    {
        return fnorm <= slack * settings_.tolerance && (flag >= 0 || flag == KIN_LINESEARCH_NONCONV ||
                                                        flag == KIN_LINESEARCH_BCFAIL || flag == KIN_MAXITER_REACHED);
    }
    void snapshot();
    std::string worst_equation(const std::vector<double> &u);
    // Conserved quantity c's departure from its start value at the full
    // point u (the weighted sum of the scaled deviations from u0_).
    double constraint_residual(std::size_t c, const std::vector<double> &u) const
    {
        double sum = 0.0;
        const auto &w = constraints_[c].w;
        for (std::size_t j = 0; j < u.size(); ++j)
            if (w[j] != 0.0) sum += w[j] * (u[j] - u0_[j]) / unknowns_[j].scale;
        return sum;
    }
    bool discrete_at_rest(std::vector<double> &u, std::string &change);
    bool at_rest(std::vector<double> &u, std::string &change);
    // The blocks' discrete states, as an evaluation finds them.
    using Modes = std::vector<std::pair<Block *, std::vector<double>>>;
    Modes modes() const;
    std::string source_of(const double *signal) const;
    // With `at`, the blocks in those discrete states instead of their present ones.
    std::string unphysical_at(const std::vector<double> &u, const Modes *at = nullptr);
    std::string unmet_replaced_balance(const std::vector<double> &u);
    // At the solution: whether a disturbance of the states grows, from the
    // eigenvalues of the states' Jacobian with the memory blocks passing
    // their inputs on at once; a sentence saying so, or empty.
    std::string instability(const std::vector<double> &u);
    // While one lives, assemble() gives the balances alone (analysis_: no
    // targets, no constraints); when it goes, the full system again.
    struct BalancesAlone {
        Equilibrium &e;
        explicit BalancesAlone(Equilibrium &eq) : e(eq) { e.analysis_ = true; }
        ~BalancesAlone()
        {
            e.analysis_ = false;
            e.assemble();
        }
        BalancesAlone(const BalancesAlone &) = delete;
        BalancesAlone &operator=(const BalancesAlone &) = delete;
    };

    static int kinsol_system(N_Vector u, N_Vector f, void *data);
    static int kinsol_jacobian(N_Vector u, N_Vector fu, SUNMatrix J, void *data, N_Vector, N_Vector);
    // The balances' Jacobian of the last analysis (scaled), per unknown,
    // for the next Newton solve's first Jacobian.
    void keep_analysis_jacobian(const Matrix &jac);
    std::map<std::pair<std::size_t, std::size_t>, double> analysis_jacobian_;
    bool use_analysis_jacobian_ = false;
    static void kinsol_errors(int, const char *, const char *, char *msg, void *data);

    const Model &model_;
    const SteadySettings &settings_;
    SimClock clock_;
    std::unique_ptr<Diagram> diagram_;
    bool started_ = false;
    double t_ = 0.0;

    std::vector<SteadyUnknown> unknowns_;
    std::vector<Block *> owners_;                 // per unknown
    std::vector<bool> active_;                    // per unknown: solved for
    std::vector<bool> own_equation_;              // per unknown: its equation takes part
    std::vector<std::size_t> active_index_;       // active unknowns, in order
    std::vector<std::vector<Signal>> target_signals_;
    std::vector<Equation> equations_;
    std::vector<Constraint> constraints_;
    std::vector<double> u0_;                      // the start point of the conserved quantities
    std::vector<double> u_;                       // the present point (all unknowns)
    std::vector<std::string> notes_;
    long evaluations_ = 0;
    std::string kinsol_message_;
    std::string last_refusal_;         // what a block said when it last refused a trial
    std::vector<double> last_refused_; // and where
    Modes last_refused_modes_;          // in which modes
    // The last refusal, with the blocks' warnings there said afresh.
    std::string last_refusal();
    bool use_constraints_ = true;      // a conserved quantity replaces its equation
    bool out_of_budget_ = false;       // MAX_EVALUATIONS spent: every evaluation fails
    // Throws the failure of a solve that spent its evaluations, naming the
    // worst residual at the full point u.
    void check_budget(const std::vector<double> &u);
    // The balances alone (every state's and memory's own equation, no
    // targets, no freed constants): the square system whose singular
    // directions are the conserved quantities.
    bool analysis_ = false;
    std::vector<bool> dropped_;        // per unknown: its balance gives way to a target
    std::vector<std::size_t> freed_balances_; // freed states and memory elements
    double ptc_dt_ = 0.0;              // > 0: a pseudo-time step of this length (s)
    std::vector<double> ptc_prev_;     // the point that step starts from
};

namespace {

// Algebraic loops are solved to STEADY_LOOP_TOLERANCE, relative to each
// cut signal, and accepted where their iteration stalls within
// STEADY_LOOP_ACCEPT (the run's tolerance at its default rtol). Every
// evaluation of the solve starts the blocks' searches from the same
// reference, so the loop's signals are smooth functions of the unknowns
// well below the 1e-7 to which those searches settle from one call to the
// next in a run; a loop solved only to the run's tolerance leaves the
// derivatives noise of some 1e-8 of their scale, at the solve's own
// tolerance, and a directly wired cycle's equilibrium then is not found
// where the memory-coupled one's is.
constexpr double STEADY_LOOP_TOLERANCE = 1e-10;
constexpr double STEADY_LOOP_ACCEPT = 2.5e-7;

// Every block's outputs in execution order, an algebraic loop solved where
// its blocks stand.
void outputs_in_order(Diagram &d)
{
    const AlgebraicLoop *last = nullptr;
    for (Block *b : d.order()) {
        AlgebraicLoop *loop = d.loop_of(b);
        if (!loop) {
            b->outputs();
        } else if (loop != last) {
            loop->solve(STEADY_LOOP_TOLERANCE, STEADY_LOOP_ACCEPT);
            last = loop;
        }
    }
}

// The blocks' memory and the loops' (their guesses and history), so that
// every evaluation of the equations starts from the same point.
void save_memory(Diagram &d)
{
    for (Block *b : d.order()) b->save_memory();
    for (const auto &l : d.loops()) l->save_memory();
}

void restore_memory(Diagram &d)
{
    for (Block *b : d.order()) b->restore_memory();
    for (const auto &l : d.loops()) l->restore_memory();
}

// The blocks' warnings while it lives, kept; every message still goes on
// to where it went before (the solution's own evaluation reports them).
struct WarningsHeard {
    std::vector<std::string> said;
    MessageSink previous;
    WarningsHeard()
        : previous(set_message_sink([this](MessageKind kind, const std::string &m) {
              if (kind == MessageKind::Warning) said.push_back(m);
              if (previous) previous(kind, m);
          }))
    {
    }
    ~WarningsHeard() { set_message_sink(std::move(previous)); }
    WarningsHeard(const WarningsHeard &) = delete;
    WarningsHeard &operator=(const WarningsHeard &) = delete;
};

// A block's warning as a solve tells it: without "warning: ", and without
// the sentence on later calls (once per run is all a solve has: the rest
// is the run's).
std::string as_solve_says(std::string m)
{
    if (m.rfind("warning: ", 0) == 0) m.erase(0, 9);
    const std::size_t later = m.find(" Later calls");
    if (later != std::string::npos) m.erase(later);
    return m;
}

} // namespace

Equilibrium::Equilibrium(const Model &model, PluginLoader &plugins, const SteadySettings &settings)
    : model_(model), settings_(settings)
{
    const SolverSpec &s = model_.solver;
    t_ = settings.at ? *settings.at : s.start_time;
    clock_.t = clock_.t_start = s.start_time;
    clock_.t_final = s.stop_time;
    diagram_ = std::make_unique<Diagram>(model_, plugins, clock_);
    for (const HeldOutput &h : settings.held_outputs) {
        Block *b = diagram_->find(h.block);
        if (!b || !hold_output(*b, h.element, h.value))
            throw ModelError("steady: the output element " + in_quotes(h.block) + ".0[" + std::to_string(h.element) +
                             "] cannot be held: it is no element of a constant, step or timeseries block");
    }

    // Every continuous state and every memory element is an unknown.
    for (const auto &b : diagram_->blocks()) {
        const auto names = known_states().find(b->type());
        for (std::size_t i = 0; i < b->x.size(); ++i) {
            SteadyUnknown u;
            u.kind = SteadyUnknown::STATE;
            u.block = b->name();
            u.index = i;
            u.name = b->name() + ".x[" + std::to_string(i) + "]";
            if (names != known_states().end() && i < names->second.size()) {
                u.name = b->name() + "." + names->second[i].name;
                u.unit = names->second[i].unit;
            }
            unknowns_.push_back(u);
            owners_.push_back(b.get());
        }
        if (b->type() == "memory")
            for (std::size_t k = 0; k < b->xd.size(); ++k) {
                SteadyUnknown u;
                u.kind = SteadyUnknown::MEMORY;
                u.block = b->name();
                u.index = k;
                u.name = b->name() + ".0[" + std::to_string(k) + "]";
                unknowns_.push_back(u);
                owners_.push_back(b.get());
            }
    }
    if (settings.targets.size() != settings.frees.size())
        throw ModelError("steady: " + plural(settings.targets.size(), "target") + " and " +
                         plural(settings.frees.size(), "freed unknown") +
                         ": each --target needs one --free (a state, a memory element or a constant's value)");
    for (const auto &[ref, value] : settings.targets) {
        auto sig = diagram_->signals(ref, "steady: --target " + ref);
        if (sig.size() != 1) throw ModelError("steady: --target " + ref + " names " + plural(sig.size(), "signal") + "; name one element");
        target_signals_.push_back(sig);
    }
}

Equilibrium::~Equilibrium()
{
    if (!started_) return;
    for (Block *b : diagram_->order()) {
        try {
            b->terminate();
        } catch (const std::exception &) {
        }
    }
}

std::size_t Equilibrium::find_unknown(const std::string &ref, const std::string &what)
{
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        const SteadyUnknown &u = unknowns_[j];
        if (u.name == ref || (u.kind == SteadyUnknown::STATE && ref == u.block + ".x[" + std::to_string(u.index) + "]"))
            return j;
    }
    // A constant block's output element: an input that a target may set.
    static const std::regex element(R"(^([A-Za-z_][A-Za-z0-9_]*)\.0\[([0-9]+)\]$)");
    std::smatch m;
    if (std::regex_match(ref, m, element)) {
        Block *b = diagram_->find(m[1]);
        if (b && b->type() == "constant") {
            const std::size_t k = std::stoul(m[2]);
            if (k < b->outputs_[0].size()) {
                SteadyUnknown u;
                u.kind = SteadyUnknown::INPUT;
                u.block = b->name();
                u.index = k;
                u.name = ref;
                unknowns_.push_back(u);
                owners_.push_back(b);
                return unknowns_.size() - 1;
            }
        }
    }
    std::string names;
    for (const auto &u : unknowns_)
        if (u.kind != SteadyUnknown::INPUT) names += (names.empty() ? "" : ", ") + u.name;
    throw ModelError("steady: " + what + " " + in_quotes(ref) +
                     " is no state, memory element or constant block's output element of the model (" +
                     (names.empty() ? std::string("it has none") : "it has " + names) + ")");
}

void Equilibrium::apply(const std::vector<double> &u)
{
    restore_memory(*diagram_);
    set_unknowns(u);
    clock_.t = t_;
    clock_.major_step = true;
}

// The blocks' states, memory values and held inputs at u.
void Equilibrium::set_unknowns(const std::vector<double> &u)
{
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        const SteadyUnknown &k = unknowns_[j];
        Block *b = owners_[j];
        switch (k.kind) {
        case SteadyUnknown::STATE: b->x[k.index] = u[j]; break;
        case SteadyUnknown::MEMORY: b->xd[k.index] = u[j]; break;
        case SteadyUnknown::INPUT: hold_output(*b, k.index, u[j]); break;
        }
    }
}

bool Equilibrium::evaluate(const std::vector<double> &u, std::vector<double> &raw, std::vector<double> &target_values,
                           std::string *why)
{
    if (out_of_budget_) return false;
    if (++evaluations_ > MAX_EVALUATIONS) {
        out_of_budget_ = true;
        if (why) *why = "the solve used up its evaluations";
        return false;
    }
    apply(u);
    WarningsHeard heard;
    // What a refusal was, with what the blocks said of it (a warning that
    // the evaluations' reference has not yet latched).
    const auto refused = [&](const std::string &what) {
        last_refusal_ = what;
        last_refused_ = u;
        last_refused_modes_ = modes();
        for (const std::string &w : heard.said) {
            std::string m = as_solve_says(w);
            while (!m.empty() && m.back() == '.') m.pop_back();
            last_refusal_ += "; " + m;
        }
    };
    try {
        outputs_in_order(*diagram_);
        for (Block *b : diagram_->order())
            if (b->has_derivatives() && !b->x.empty()) b->derivatives();
    } catch (const RunError &e) {
        refused(e.what());
        if (why) *why = e.what();
        return false;
    }
    raw.assign(unknowns_.size(), 0.0);
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        const SteadyUnknown &k = unknowns_[j];
        const Block *b = owners_[j];
        if (k.kind == SteadyUnknown::STATE) {
            // A state the block moved in mdlDerivatives (a floor) is not at
            // rest: the move counts as a rate over one second.
            raw[j] = b->dx[k.index] + (b->x[k.index] - u[j]);
        } else if (k.kind == SteadyUnknown::MEMORY) {
            raw[j] = *b->inputs[0].signals[k.index] - u[j];
        }
        if (!std::isfinite(raw[j])) {
            std::string what = owners_[j]->label() + ": the residual of " + k.name + " is " + format_number(raw[j]);
            if (k.kind == SteadyUnknown::MEMORY) what += source_of(b->inputs[0].signals[k.index]);
            refused(what);
            if (why) *why = what;
            return false;
        }
    }
    target_values.clear();
    for (const auto &sig : target_signals_) target_values.push_back(*sig[0].value());
    for (std::size_t t = 0; t < target_values.size(); ++t)
        if (!std::isfinite(target_values[t])) {
            if (why) *why = "the target signal " + settings_.targets[t].first + " is " + format_number(target_values[t]);
            return false;
        }
    return true;
}

std::vector<double> Equilibrium::full(const std::vector<double> &active_values) const
{
    std::vector<double> u = u_;
    for (std::size_t a = 0; a < active_index_.size(); ++a) u[active_index_[a]] = active_values[a];
    return u;
}

bool Equilibrium::system(const std::vector<double> &active_values, std::vector<double> &f)
{
    const std::vector<double> u = full(active_values);
    std::vector<double> raw, tv;
    if (!evaluate(u, raw, tv)) return false;
    f.assign(equations_.size(), 0.0);
    for (std::size_t e = 0; e < equations_.size(); ++e) {
        const Equation &q = equations_[e];
        switch (q.kind) {
        case Equation::OWN:
            f[e] = raw[q.index];
            if (ptc_dt_ > 0 && unknowns_[q.index].kind == SteadyUnknown::STATE)
                f[e] -= (u[q.index] - ptc_prev_[q.index]) / ptc_dt_;
            break;
        case Equation::TARGET: f[e] = tv[q.index] - settings_.targets[q.index].second; break;
        case Equation::CONSTRAINT: f[e] = constraint_residual(q.index, u); break;
        }
    }
    return true;
}

// The scaled Jacobian of the whole system (equations_ over active_index_)
// at the full point u, by forward differences.
bool Equilibrium::jacobian(const std::vector<double> &u, Matrix &j, std::vector<double> &f0, std::string *why)
{
    std::vector<double> a(active_index_.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = u[active_index_[i]];
    const std::vector<double> keep = u_;
    u_ = u;
    bool ok = system(a, f0);
    if (!ok && why) {
        std::vector<double> raw, tv;
        evaluate(u, raw, tv, why);
    }
    j.assign(equations_.size(), std::vector<double>(a.size(), 0.0));
    for (std::size_t c = 0; ok && c < a.size(); ++c) {
        const double s = unknowns_[active_index_[c]].scale;
        const double h = DQ_INCREMENT * std::max(std::fabs(a[c]), s);
        std::vector<double> ap = a, f;
        ap[c] += h;
        if (!system(ap, f)) {
            ap[c] = a[c] - h; // a one-sided step into the domain
            if (!system(ap, f)) {
                ok = false;
                if (why) *why = "the residual cannot be evaluated next to the point (" + unknowns_[active_index_[c]].name + " moved by " + format_number(h) + ")";
                break;
            }
            for (std::size_t e = 0; e < f.size(); ++e) j[e][c] = -(f[e] - f0[e]) / (h / s) * equations_[e].scale;
            continue;
        }
        for (std::size_t e = 0; e < f.size(); ++e) j[e][c] = (f[e] - f0[e]) / (h / s) * equations_[e].scale;
    }
    u_ = keep;
    return ok;
}

void Equilibrium::snapshot()
{
    save_memory(*diagram_);
}

// A start point where every block answers: the memories relaxed to their
// inputs, then, if a block still refuses, one state at a time scaled. A
// point taken instead of the start values is also the new reference of
// every evaluation: the blocks' work vectors as their outputs there left
// them (a search starts from its answer at that point, not from where it
// was at the refused start values: a compressor whose suction pressure
// lies 3.5 bar away walks there in every evaluation otherwise).
void Equilibrium::start_point()
{
    std::vector<double> raw, tv;
    std::string why;
    if (evaluate(u_, raw, tv, &why)) return;
    const std::string first_why = why;
    const auto relax = [&](std::vector<double> &u) {
        std::vector<double> r, t;
        for (int pass = 0; pass < MEMORY_RELAXATIONS; ++pass) {
            if (!evaluate(u, r, t)) {
                // the memories as the blocks see them after their outputs
                bool any = false;
                for (std::size_t j = 0; j < unknowns_.size(); ++j)
                    if (unknowns_[j].kind == SteadyUnknown::MEMORY && active_[j]) {
                        const double in = *owners_[j]->inputs[0].signals[unknowns_[j].index];
                        if (std::isfinite(in) && in != u[j]) {
                            u[j] = in;
                            any = true;
                        }
                    }
                if (!any) return false;
                continue;
            }
            return true;
        }
        return evaluate(u, r, t);
    };
    std::vector<double> u = u_;
    if (relax(u)) {
        notes_.push_back("start point: the blocks refused the start values (" + first_why +
                         "); the memory blocks were set to their inputs");
        u_ = u;
        snapshot(); // the blocks' work vectors as the outputs at the point taken left them
        return;
    }
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        if (unknowns_[j].kind != SteadyUnknown::STATE || !active_[j]) continue;
        for (double factor : START_FACTORS) {
            std::vector<double> trial = u_;
            trial[j] *= factor;
            if (!relax(trial)) continue;
            notes_.push_back("start point: the blocks refused the start values (" + first_why + "); " +
                             unknowns_[j].name + " was moved from " + format_number(u_[j]) + " to " +
                             format_number(trial[j]) + " " + unknowns_[j].unit + " (and the memory blocks set to their inputs)");
            u_ = trial;
            snapshot();
            return;
        }
    }
    throw SteadyFailure("no start point: the blocks refuse the start values (" + first_why +
                        "), also with the memory blocks at their inputs and with each state scaled by 0.5 to 4; "
                        "give the states start values nearer the operating point in the model file, or pin one with --hold");
}

void Equilibrium::assemble()
{
    equations_.clear();
    active_index_.clear();
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        if (!active_[j]) continue;
        if (analysis_ && unknowns_[j].kind == SteadyUnknown::INPUT) continue;
        active_index_.push_back(j);
        if (own_equation_[j] && (analysis_ || !dropped_[j]))
            equations_.push_back({Equation::OWN, j, 1.0 / unknowns_[j].scale});
    }
    if (analysis_) return;
    for (std::size_t t = 0; t < settings_.targets.size(); ++t)
        equations_.push_back({Equation::TARGET, t, 1.0 / std::max(std::fabs(settings_.targets[t].second), 1.0)});
    // A conserved quantity takes the place of the equation it makes redundant.
    for (std::size_t c = 0; use_constraints_ && c < constraints_.size(); ++c)
        for (auto &q : equations_)
            if (q.kind == Equation::OWN && unknowns_[q.index].name == constraints_[c].replaced) {
                q = {Equation::CONSTRAINT, c, 1.0};
                break;
            }
}

// Rows of zeros: states held; then a singular rest: conserved quantities.
void Equilibrium::find_free_directions(const Matrix &jac, bool refine)
{
    std::vector<double> sigma;
    Matrix right, left;
    right_singular(jac, sigma, right);
    if (sigma.empty()) return;
    const double top = sigma.back();
    std::vector<double> sigma_t;
    right_singular(transposed(jac), sigma_t, left);
    // The first deficiencies went to targets (see below); the rest are the
    // constraints, in the same order.
    std::size_t drops = 0;
    for (bool d : dropped_) drops += d ? 1 : 0;
    std::size_t pending = refine ? 0 : freed_balances_.size();
    for (std::size_t k = 0, c = 0; k < sigma.size() && sigma[k] <= SINGULAR * top; ++k) {
        if (refine && k < drops) continue;
        // w over the equations: its largest share among the states' own
        // equations is the one replaced; its state components give the
        // gradient of the conserved quantity in scaled units.
        const std::vector<double> &w = left[k];
        std::vector<double> grad(unknowns_.size(), 0.0);
        std::size_t replaced = equations_.size();
        double best = 0.0;
        for (std::size_t e = 0; e < equations_.size(); ++e) {
            const Equation &q = equations_[e];
            std::size_t j;
            if (q.kind == Equation::OWN) j = q.index;
            else if (q.kind == Equation::CONSTRAINT) j = std::numeric_limits<std::size_t>::max();
            else continue;
            if (j == std::numeric_limits<std::size_t>::max() || unknowns_[j].kind != SteadyUnknown::STATE) continue;
            grad[j] = w[e];
            if (std::fabs(w[e]) > best) {
                best = std::fabs(w[e]);
                replaced = e;
            }
        }
        if (refine) {
            if (c < constraints_.size()) {
                // same equation, the gradient taken at the midpoint
                for (std::size_t j = 0; j < grad.size(); ++j) constraints_[c].w[j] = grad[j];
            }
            ++c;
            continue;
        }
        if (replaced == equations_.size() || best < 1e-3) {
            std::string names;
            for (std::size_t a = 0; a < right[k].size(); ++a)
                if (std::fabs(right[k][a]) > 0.1) names += (names.empty() ? "" : ", ") + unknowns_[active_index_[a]].name;
            throw SteadyFailure("the equilibrium is not unique and no state's balance explains why: the equations leave a direction free along " +
                                names + " (smallest singular value " + format_number(sigma[k] / top) +
                                " of the largest); pin one of them with --hold");
        }
        // Of the balances the dependence runs through, the one whose place
        // the conserved quantity takes best: the system left is the best
        // conditioned (the redundant balance, not one that alone fixes a
        // state).
        double best_condition = -1.0;
        for (std::size_t e = 0; e < equations_.size(); ++e) {
            const Equation &q = equations_[e];
            if (q.kind != Equation::OWN || unknowns_[q.index].kind != SteadyUnknown::STATE) continue;
            if (std::fabs(w[e]) < 0.1 * best) continue;
            Matrix trial = jac;
            for (std::size_t a = 0; a < active_index_.size(); ++a) trial[e][a] = grad[active_index_[a]];
            std::vector<double> st;
            Matrix vt;
            right_singular(trial, st, vt);
            const double condition = st.back() > 0 ? st.front() / st.back() : 0.0;
            if (condition > best_condition) {
                best_condition = condition;
                replaced = e;
            }
        }
        const std::string name = unknowns_[equations_[replaced].index].name;
        std::string along;
        for (std::size_t a = 0; a < right[k].size(); ++a)
            if (std::fabs(right[k][a]) > 0.1) along += (along.empty() ? "" : ", ") + unknowns_[active_index_[a]].name;
        if (pending > 0) {
            // A target and a freed unknown: the target sets the conserved
            // quantity, in the place of the balance it makes redundant.
            --pending;
            dropped_[equations_[replaced].index] = true;
            notes_.push_back("conserved quantity: the balances leave a direction free (along " + along +
                             "; smallest singular value " + format_number(sigma[k] / top) +
                             " of the largest); a target sets it, in the place of the equation of " + name);
            continue;
        }
        constraints_.push_back({grad, name});
        ++c;
        notes_.push_back("conserved quantity: the balances leave a direction free (along " + along +
                         "; smallest singular value " + format_number(sigma[k] / top) +
                         " of the largest), as a closed circuit leaves its charge free: the equation of " + name +
                         " is replaced by the quantity kept at its start value");
    }
    // Targets beyond the free directions take the place of the freed
    // unknowns' own balances: those are then not at rest.
    for (std::size_t i = freed_balances_.size() - pending; !refine && i < freed_balances_.size(); ++i) {
        const std::size_t j = freed_balances_[i];
        dropped_[j] = true;
        notes_.push_back("the balance of " + unknowns_[j].name + " gives way to its target: at the solution it is not at rest"
                         " (its residual below is the rate it still moves at)");
    }
}

void Equilibrium::keep_analysis_jacobian(const Matrix &jac)
{
    analysis_jacobian_.clear();
    for (std::size_t e = 0; e < equations_.size(); ++e)
        for (std::size_t c = 0; c < active_index_.size(); ++c)
            analysis_jacobian_[{equations_[e].index, active_index_[c]}] =
                jac[e][c] / (equations_[e].scale * unknowns_[active_index_[c]].scale);
    use_analysis_jacobian_ = true;
}

// Forward differences on the system; the first call of a solve after an
// analysis takes the balances' Jacobian that analysis computed (the
// constraints' rows are exact: w_j over the unknown's scale), which spares
// as many evaluations as there are unknowns.
int Equilibrium::kinsol_jacobian(N_Vector u, N_Vector fu, SUNMatrix J, void *data, N_Vector, N_Vector)
{
    auto *self = static_cast<Equilibrium *>(data);
    const std::size_t n = self->active_index_.size();
    const double *ud = N_VGetArrayPointer(u), *f0 = N_VGetArrayPointer(fu);
    bool reuse = self->use_analysis_jacobian_;
    self->use_analysis_jacobian_ = false;
    for (const Equation &q : self->equations_)
        if (q.kind == Equation::TARGET) reuse = false;
    for (std::size_t c = 0; reuse && c < n; ++c)
        for (const Equation &q : self->equations_)
            if (q.kind == Equation::OWN && !self->analysis_jacobian_.count({q.index, self->active_index_[c]})) reuse = false;
    if (reuse) {
        for (std::size_t e = 0; e < self->equations_.size(); ++e) {
            const Equation &q = self->equations_[e];
            for (std::size_t c = 0; c < n; ++c) {
                const std::size_t j = self->active_index_[c];
                SM_ELEMENT_D(J, e, c) = q.kind == Equation::OWN
                                            ? self->analysis_jacobian_.at({q.index, j})
                                            : self->constraints_[q.index].w[j] / self->unknowns_[j].scale;
            }
        }
        return 0;
    }
    std::vector<double> a(ud, ud + n), f;
    for (std::size_t c = 0; c < n; ++c) {
        const double s = self->unknowns_[self->active_index_[c]].scale;
        double h = DQ_INCREMENT * std::max(std::fabs(a[c]), s);
        std::vector<double> ap = a;
        ap[c] += h;
        if (!self->system(ap, f)) {
            h = -h; // a one-sided step into the domain
            ap[c] = a[c] + h;
            if (!self->system(ap, f)) return self->out_of_budget_ ? -1 : 1; // recoverable
        }
        for (std::size_t e = 0; e < n; ++e) SM_ELEMENT_D(J, e, c) = (f[e] - f0[e]) / h;
    }
    return 0;
}

int Equilibrium::kinsol_system(N_Vector u, N_Vector f, void *data)
{
    auto *self = static_cast<Equilibrium *>(data);
    const std::size_t n = self->active_index_.size();
    std::vector<double> a(N_VGetArrayPointer(u), N_VGetArrayPointer(u) + n), out;
    const bool ok = self->system(a, out);
    if (!ok) return self->out_of_budget_ ? -1 : 1; // recoverable: the line search steps back
    std::copy(out.begin(), out.end(), N_VGetArrayPointer(f));
    return 0;
}

void Equilibrium::kinsol_errors(int, const char *, const char *, char *msg, void *data)
{
    static_cast<Equilibrium *>(data)->kinsol_message_ = msg ? msg : "";
}

int Equilibrium::newton(std::vector<double> &a, long &iterations, double &fnorm, std::string &message, double tol,
                        long max_iterations)
{
    const sunindextype n = static_cast<sunindextype>(a.size());
    SUNContext raw_ctx = nullptr;
    if (SUNContext_Create(nullptr, &raw_ctx) != 0) throw RunError("cannot create the SUNDIALS context");
    Context ctx(raw_ctx);
    Vector u(N_VNew_Serial(n, ctx.get())), us(N_VNew_Serial(n, ctx.get())), fs(N_VNew_Serial(n, ctx.get()));
    if (!u || !us || !fs) throw RunError("cannot allocate the steady-state solver's vectors");
    for (sunindextype i = 0; i < n; ++i) {
        N_VGetArrayPointer(u.get())[i] = a[i];
        N_VGetArrayPointer(us.get())[i] = 1.0 / unknowns_[active_index_[i]].scale;
        N_VGetArrayPointer(fs.get())[i] = equations_[i].scale;
    }
    std::unique_ptr<void, KinsolFree> mem(KINCreate(ctx.get()));
    std::unique_ptr<std::remove_pointer_t<SUNMatrix>, MatrixFree> J(SUNDenseMatrix(n, n, ctx.get()));
    std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, SolverFree> LS(SUNLinSol_Dense(u.get(), J.get(), ctx.get()));
    if (!mem || !J || !LS) throw RunError("cannot create the steady-state solver");
    const auto check = [&](int flag, const char *what) {
        if (flag < 0) throw RunError(std::string("steady-state solver: ") + what + " failed (" + std::to_string(flag) + ")");
    };
    check(KINSetErrHandlerFn(mem.get(), kinsol_errors, this), "KINSetErrHandlerFn");
    check(KINInit(mem.get(), kinsol_system, u.get()), "KINInit");
    check(KINSetUserData(mem.get(), this), "KINSetUserData");
    check(KINSetLinearSolver(mem.get(), LS.get(), J.get()), "KINSetLinearSolver");
    check(KINSetJacFn(mem.get(), kinsol_jacobian), "KINSetJacFn");
    check(KINSetFuncNormTol(mem.get(), tol), "KINSetFuncNormTol");
    check(KINSetScaledStepTol(mem.get(), 1e-14), "KINSetScaledStepTol");
    check(KINSetNumMaxIters(mem.get(), max_iterations > 0 ? max_iterations : settings_.max_iterations), "KINSetNumMaxIters");
    check(KINSetMaxSetupCalls(mem.get(), MAX_SETUP_CALLS), "KINSetMaxSetupCalls");
    check(KINSetRelErrFunc(mem.get(), DQ_INCREMENT * DQ_INCREMENT), "KINSetRelErrFunc");
    // A Newton step moves no unknown by more than about its own size.
    check(KINSetMaxNewtonStep(mem.get(), std::sqrt(static_cast<double>(n))), "KINSetMaxNewtonStep");
    kinsol_message_.clear();
    const int flag = KINSol(mem.get(), u.get(), KIN_LINESEARCH, us.get(), fs.get());
    long it = 0;
    KINGetNumNonlinSolvIters(mem.get(), &it);
    iterations += it;
    KINGetFuncNorm(mem.get(), &fnorm);
    for (sunindextype i = 0; i < n; ++i) a[i] = N_VGetArrayPointer(u.get())[i];
    message = kinsol_message_;
    // The norm at the point returned, evaluated here: where the line search
    // fails, KINSOL's is not always that point's (3.3e-8 reported at a point
    // whose residuals have the norm 2.4e-9). Not in a pseudo-time step,
    // whose point is judged by its steady residual instead (scaled_norm).
    std::vector<double> f;
    if (ptc_dt_ == 0.0 && system(a, f)) {
        double sum = 0.0;
        for (std::size_t e = 0; e < f.size(); ++e) sum += (f[e] * equations_[e].scale) * (f[e] * equations_[e].scale);
        fnorm = std::sqrt(sum);
    }
    return flag;
}

// "block 'condenser' (Condenser), its state P (dP/dt = ... Pa/s, ... of its size per second)"
std::string Equilibrium::worst_equation(const std::vector<double> &u)
{
    std::vector<double> raw, tv;
    std::string why;
    if (!evaluate(u, raw, tv, &why)) return "the blocks refuse the last iterate: " + why;
    double worst = -1.0;
    std::string out;
    for (const Equation &q : equations_) {
        double scaled = 0.0;
        std::string what;
        if (q.kind == Equation::OWN) {
            const SteadyUnknown &k = unknowns_[q.index];
            scaled = std::fabs(raw[q.index]) * q.scale;
            const std::string unit = k.unit.empty() || k.unit == "1" ? "" : " " + k.unit;
            what = owners_[q.index]->label() + ": " +
                   (k.kind == SteadyUnknown::STATE
                        ? "the derivative of its state " + k.name + " is " + format_number(raw[q.index]) + unit + "/s"
                        : "its input " + k.name + " differs from its held value by " + format_number(raw[q.index]));
        } else if (q.kind == Equation::TARGET) {
            scaled = std::fabs(tv[q.index] - settings_.targets[q.index].second) * q.scale;
            what = "the target " + settings_.targets[q.index].first + " = " + format_number(settings_.targets[q.index].second) +
                   " reached " + format_number(tv[q.index]);
        } else {
            const double c = constraint_residual(q.index, u);
            scaled = std::fabs(c) * q.scale;
            what = "the conserved quantity kept in place of the balance of " + constraints_[q.index].replaced +
                   " is off its start value by " + format_number(c);
        }
        if (scaled > worst) {
            worst = scaled;
            out = what + " (" + format_number(scaled) + " of its scale)";
        }
    }
    return out;
}

// " (its input, compressor.0[2], is -nan)": the output element a signal
// reads, or nothing for one that is not a block's output.
std::string Equilibrium::source_of(const double *signal) const
{
    for (Block *b : diagram_->order())
        for (std::size_t port = 0; port < b->outputs_.size(); ++port) {
            const std::vector<double> &out = b->outputs_[port];
            if (!out.empty() && signal >= out.data() && signal < out.data() + out.size())
                return " (its input, " + b->name() + "." + std::to_string(port) + "[" +
                       std::to_string(signal - out.data()) + "], is " + format_number(*signal) + ")";
        }
    return {};
}

Equilibrium::Modes Equilibrium::modes() const
{
    Modes m;
    for (Block *b : diagram_->order())
        if (!b->delays_signal()) m.push_back({b, b->xd});
    return m;
}

// The blocks' warnings at u as at the first step of a run from it: every
// block's initial conditions again (a block says what is unphysical once
// per run, and the evaluations' reference may hold that it has said so),
// the discrete states and unknowns of u, then outputs and derivatives.
// Empty when no block warns. The evaluations' reference is untouched: the
// next evaluation puts it back.
std::string Equilibrium::unphysical_at(const std::vector<double> &u, const Modes *at)
{
    const Modes present = modes();
    WarningsHeard heard;
    clock_.t = model_.solver.start_time;
    clock_.major_step = true;
    try {
        for (Block *b : diagram_->order()) b->initialize_conditions();
        for (const auto &[b, xd] : at ? *at : present) b->xd = xd;
        set_unknowns(u);
        clock_.t = t_;
        outputs_in_order(*diagram_);
        for (Block *b : diagram_->order())
            if (b->has_derivatives() && !b->x.empty()) b->derivatives();
    } catch (const RunError &e) {
        heard.said.push_back(e.what());
    }
    if (at)
        for (const auto &[b, xd] : present) b->xd = xd;
    std::string out;
    for (const std::string &m : heard.said) out += (out.empty() ? "" : "; ") + as_solve_says(m);
    return out;
}

// Of the balances a conserved quantity took the place of, the first whose
// scaled residual at u is above REPLACED_SLACK times the tolerance (a true
// conserved quantity leaves it within a few times the tolerance of the
// others), said as "the balance of X (its derivative, ... of its scale),
// set aside for ..., is not met"; empty when all are met.
std::string Equilibrium::unmet_replaced_balance(const std::vector<double> &u)
{
    if (constraints_.empty()) return {};
    std::vector<double> raw, tv;
    if (!evaluate(u, raw, tv)) return {}; // the evaluation below says why
    for (const Constraint &c : constraints_) {
        for (std::size_t j = 0; j < unknowns_.size(); ++j) {
            const SteadyUnknown &k = unknowns_[j];
            if (k.name != c.replaced) continue;
            const double scaled = std::fabs(raw[j]) / k.scale;
            if (scaled <= REPLACED_SLACK * settings_.tolerance) break;
            const std::string unit = k.unit.empty() || k.unit == "1" ? "" : " " + k.unit;
            return "the balance of " + k.name + " (" + owners_[j]->label() + ": its derivative is " +
                   format_number(raw[j]) + unit + "/s, " + format_number(scaled) +
                   " of its scale), set aside for a quantity the balances seemed to conserve (their Jacobian had " +
                   plural(constraints_.size(), "nearly singular direction") + "), is not met";
        }
    }
    return {};
}

// "; the last point a block refused: ..." with what the blocks say of it
// there (a warning latched in the evaluations' reference said again), or
// nothing when no block refused.
std::string Equilibrium::last_refusal()
{
    if (last_refusal_.empty()) return {};
    std::string out = "; the last point a block refused: " + last_refusal_;
    if (last_refusal_.find("; ") == std::string::npos) {
        // In the modes of the refusal: a solve may have switched since.
        std::string said = unphysical_at(last_refused_, &last_refused_modes_);
        while (!said.empty() && said.back() == '.') said.pop_back();
        if (!said.empty() && said != last_refusal_) out += "; " + said;
    }
    return out;
}

// Every block's update at the solution; true when no state changes. On a
// change, `u` and the blocks' discrete states take the update's values.
bool Equilibrium::discrete_at_rest(std::vector<double> &u, std::string &change)
{
    std::vector<double> raw, tv;
    if (!evaluate(u, raw, tv)) return true;
    bool rest = true;
    for (Block *b : diagram_->order()) {
        if (!b->has_update() || b->delays_signal()) continue;
        const std::vector<double> x = b->x, xd = b->xd;
        b->update();
        for (std::size_t i = 0; i < xd.size(); ++i)
            if (xd[i] != b->xd[i] && !(std::isnan(xd[i]) && std::isnan(b->xd[i]))) {
                rest = false;
                change += (change.empty() ? "" : "; ") + b->label() + " switches its discrete state " +
                          std::to_string(i) + " from " + format_number(xd[i]) + " to " + format_number(b->xd[i]);
            }
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i] != b->x[i]) {
                rest = false;
                change += (change.empty() ? "" : "; ") + b->label() + " sets its state " + std::to_string(i) +
                          " from " + format_number(x[i]) + " to " + format_number(b->x[i]);
            }
    }
    if (rest) return true;
    // Take over the update's states; one evaluation serves what the update
    // asked of the next derivative call (a reset), then that is the new
    // reference of every evaluation.
    for (std::size_t j = 0; j < unknowns_.size(); ++j)
        if (unknowns_[j].kind == SteadyUnknown::STATE) u[j] = owners_[j]->x[unknowns_[j].index];
    save_memory(*diagram_);
    clock_.t = t_;
    try {
        outputs_in_order(*diagram_);
        for (Block *b : diagram_->order())
            if (b->has_derivatives() && !b->x.empty()) b->derivatives();
    } catch (const RunError &) {
        // the next evaluation reports it
    }
    for (std::size_t j = 0; j < unknowns_.size(); ++j)
        if (unknowns_[j].kind == SteadyUnknown::STATE) u[j] = owners_[j]->x[unknowns_[j].index];
    save_memory(*diagram_);
    return false;
}

// Whether every update rests at u and near it. A solution can be at rest
// only because a derivative is zero to its noise: an update whose rule asks
// the sign of a derivative (a liquid zone shorter than its minimum switches
// the condenser to two zones when it shrinks) then holds still by the sign
// of a residual of 1e-11, and a run leaves the solution in its first steps.
// So every update must also stay at rest with each state moved by
// REST_NUDGE of its scale either way (its derivative then answers the move,
// far above the noise). False, with u the switched states and the change
// described, where one does not.
bool Equilibrium::at_rest(std::vector<double> &u, std::string &change)
{
    if (!discrete_at_rest(u, change)) return false;
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        if (unknowns_[j].kind != SteadyUnknown::STATE) continue;
        for (const double sign : {1.0, -1.0}) {
            std::vector<double> v = u;
            v[j] += sign * REST_NUDGE * unknowns_[j].scale;
            std::string what;
            if (discrete_at_rest(v, what)) continue;
            u = v;
            change = what + " once " + unknowns_[j].name + " moves by " + format_number(sign * REST_NUDGE) + " of its scale";
            return false;
        }
    }
    return true;
}

// The balances at u: states whose derivative no unknown moves are held;
// the singular directions of the rest are conserved quantities, each taking
// the place of a balance (refine: their gradients taken again at u).
// Leaves the full system assembled. False when u cannot be evaluated
// (refine only; otherwise that throws).
bool Equilibrium::analyse(const std::vector<double> &u, bool refine)
{
    const BalancesAlone alone(*this);
    if (!refine) {
        constraints_.clear();
        dropped_.assign(unknowns_.size(), false);
        for (std::size_t j = 0; j < unknowns_.size(); ++j)
            if (unknowns_[j].kind == SteadyUnknown::STATE && unknowns_[j].status.rfind("held: ", 0) == 0) {
                active_[j] = true;
                unknowns_[j].status.clear();
            }
    }
    assemble();
    Matrix jac;
    std::vector<double> f0;
    std::string why;
    if (!jacobian(u, jac, f0, &why)) {
        if (refine) return false;
        throw SteadyFailure("no start point: " + why);
    }
    if (!refine) {
        bool removed = false;
        for (std::size_t e = 0; e < equations_.size(); ++e) {
            const Equation &q = equations_[e];
            bool zero_row = true;
            for (double v : jac[e]) zero_row = zero_row && v == 0.0;
            if (!zero_row) continue;
            if (f0[e] != 0.0)
                throw SteadyFailure(owners_[q.index]->label() + ": the residual of " + unknowns_[q.index].name + " is " +
                                    format_number(f0[e] / q.scale) + " whatever the unknowns: the model has no equilibrium");
            if (unknowns_[q.index].kind != SteadyUnknown::STATE) continue;
            active_[q.index] = false;
            unknowns_[q.index].status = "held: its derivative is zero whatever the unknowns";
            removed = true;
        }
        if (removed) {
            // The same Jacobian without the held states' rows and columns.
            const std::vector<Equation> rows = equations_;
            const std::vector<std::size_t> cols = active_index_;
            assemble();
            Matrix kept;
            for (std::size_t e = 0; e < rows.size(); ++e) {
                if (!active_[rows[e].index]) continue;
                std::vector<double> row;
                for (std::size_t c = 0; c < cols.size(); ++c)
                    if (active_[cols[c]]) row.push_back(jac[e][c]);
                kept.push_back(row);
            }
            jac = kept;
        }
    }
    if (!active_index_.empty()) find_free_directions(jac, refine);
    keep_analysis_jacobian(jac);
    return true;
}

void Equilibrium::check_budget(const std::vector<double> &u)
{
    if (!out_of_budget_) return;
    out_of_budget_ = false; // one more evaluation, for the message
    evaluations_ = 0;
    throw SteadyFailure("no equilibrium found within " + std::to_string(MAX_EVALUATIONS) +
                        " evaluations of the blocks: " + worst_equation(u) +
                        ". Check that the inputs allow a steady state, or start nearer it");
}

double Equilibrium::scaled_norm(const std::vector<double> &a)
{
    std::vector<double> f;
    if (!system(a, f)) return std::numeric_limits<double>::infinity();
    double n = 0.0;
    for (std::size_t e = 0; e < f.size(); ++e) n = std::max(n, std::fabs(f[e]) * equations_[e].scale);
    return n;
}

// Pseudo-transient continuation: implicit Euler steps in time, each solved
// by Newton, the step growing as the residual falls (switched evolution
// relaxation), until Newton on the steady equations can take over. It
// follows the model's own dynamics where Newton alone strays (a start far
// from the operating point, next to states the blocks refuse).
Equilibrium::PtcResult Equilibrium::pseudo_transient(std::vector<double> &a, long &iterations, std::string &message,
                                                     std::string &change)
{
    use_constraints_ = false;
    assemble();
    double dt = PTC_FIRST_STEP;
    double norm = scaled_norm(a);
    PtcResult result = PTC_FAILED;
    for (int step = 0; step < PTC_MAX_STEPS && std::isfinite(norm) && !out_of_budget_; ++step) {
        ptc_prev_ = full(a);
        ptc_dt_ = dt;
        std::vector<double> b = a;
        double fn = 0.0;
        const int flag = newton(b, iterations, fn, message, std::max(PTC_STEP_TOLERANCE, PTC_STEP_RELATIVE * norm),
                                PTC_STEP_ITERATIONS);
        ptc_dt_ = 0.0;
        const double next = flag >= 0 ? scaled_norm(b) : std::numeric_limits<double>::infinity();
        if (!std::isfinite(next)) {
            dt *= 0.25;
            if (dt < PTC_SMALLEST_STEP) break;
            continue;
        }
        a = b;
        // A major step of the run: the blocks' updates, which may switch a mode.
        std::vector<double> u = full(a);
        if (!discrete_at_rest(u, change)) {
            u_ = u;
            result = PTC_SWITCHED;
            break;
        }
        // Longer steps while the residual falls (at least half as long
        // again: a slow transient must not hold the steps short), shorter
        // where it grows.
        dt *= next < norm ? std::clamp(norm / next, PTC_GROWTH, 10.0) : std::max(norm / next, 0.5);
        dt = std::min(dt, PTC_LARGEST_STEP);
        norm = next;
        if (norm < PTC_HANDOVER) {
            result = PTC_NEAR;
            break;
        }
    }
    ptc_dt_ = 0.0;
    use_constraints_ = true;
    assemble();
    return result;
}

std::string Equilibrium::instability(const std::vector<double> &u)
{
    // The balances alone over the states and memory elements being solved
    // for, as the analysis of free directions takes them (held states have
    // no dynamics of their own here): the scaled Jacobian, similar to the
    // unscaled one, so of the same eigenvalues.
    const BalancesAlone alone(*this);
    assemble();
    const std::size_t n = active_index_.size();
    if (equations_.size() != n) return {};
    std::vector<std::size_t> states, memories; // positions in active_index_
    for (std::size_t e = 0; e < n; ++e) {
        if (equations_[e].kind != Equation::OWN || equations_[e].index != active_index_[e]) return {};
        (unknowns_[active_index_[e]].kind == SteadyUnknown::STATE ? states : memories).push_back(e);
    }
    if (states.empty()) return {};
    Matrix jac;
    std::vector<double> f0;
    if (!jacobian(u, jac, f0, nullptr)) return {};
    const std::size_t ns = states.size(), nm = memories.size();
    std::vector<std::size_t> all(states);
    all.insert(all.end(), memories.begin(), memories.end());
    Matrix J(n, std::vector<double>(n));
    for (std::size_t e = 0; e < n; ++e)
        for (std::size_t c = 0; c < n; ++c) J[e][c] = jac[all[e]][all[c]];
    // The memory blocks' residuals (input - value) held at zero: the
    // memory values follow the states, dm = -D^-1 C dx, and the states'
    // Jacobian is A - B D^-1 C.
    Matrix A(ns, std::vector<double>(ns));
    for (std::size_t e = 0; e < ns; ++e)
        for (std::size_t c = 0; c < ns; ++c) A[e][c] = J[e][c];
    if (nm > 0) {
        // Gauss-Jordan on [D | C], partial pivoting.
        Matrix DC(nm, std::vector<double>(nm + ns));
        for (std::size_t e = 0; e < nm; ++e)
            for (std::size_t c = 0; c < nm + ns; ++c) DC[e][c] = c < nm ? J[ns + e][ns + c] : J[ns + e][c - nm];
        for (std::size_t k = 0; k < nm; ++k) {
            std::size_t p = k;
            for (std::size_t i = k + 1; i < nm; ++i)
                if (std::fabs(DC[i][k]) > std::fabs(DC[p][k])) p = i;
            if (!(std::fabs(DC[p][k]) > 0.0)) return {}; // a memory loop with no fixed point to follow
            std::swap(DC[k], DC[p]);
            const double d = DC[k][k];
            for (double &x : DC[k]) x /= d;
            for (std::size_t i = 0; i < nm; ++i)
                if (i != k && DC[i][k] != 0.0) {
                    const double f = DC[i][k];
                    for (std::size_t c = 0; c < nm + ns; ++c) DC[i][c] -= f * DC[k][c];
                }
        }
        // DC's right part is now D^-1 C.
        for (std::size_t e = 0; e < ns; ++e)
            for (std::size_t c = 0; c < ns; ++c)
                for (std::size_t k = 0; k < nm; ++k) A[e][c] -= J[e][ns + k] * DC[k][nm + c];
    }
    std::vector<double> re, im;
    if (!real_matrix_eigenvalues(A, re, im)) return {};
    std::size_t top = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < re.size(); ++i) {
        largest = std::max(largest, std::hypot(re[i], im[i]));
        if (re[i] > re[top]) top = i;
    }
    if (!(re[top] > UNSTABLE_RATE && re[top] > UNSTABLE_SHARE * largest)) return {};
    const auto g3 = [](double x) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3g", x);
        return std::string(b);
    };
    std::string what = "the equilibrium is unstable: a disturbance of the states grows as exp(t / " + g3(1.0 / re[top]) + " s)";
    if (im[top] != 0.0) {
        what += ", oscillating with a period of " + g3(2.0 * 3.141592653589793 / std::fabs(im[top])) + " s";
    } else {
        // Along the eigenvector, in the states' scales: the null direction
        // of A - lambda I.
        Matrix shifted = A;
        for (std::size_t i = 0; i < ns; ++i) shifted[i][i] -= re[top];
        std::vector<double> sigma;
        Matrix v;
        right_singular(shifted, sigma, v);
        if (!v.empty()) {
            double big = 0.0;
            for (double x : v[0]) big = std::max(big, std::fabs(x));
            std::string along;
            for (std::size_t c = 0; c < ns; ++c)
                if (std::fabs(v[0][c]) >= 0.3 * big) along += (along.empty() ? "" : ", ") + unknowns_[active_index_[states[c]]].name;
            if (!along.empty()) what += ", along " + along;
        }
    }
    // All the eigenvalues, the largest real part first.
    std::vector<std::size_t> order(re.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return re[a] > re[b]; });
    std::string values;
    for (std::size_t i : order) {
        if (im[i] < 0.0) continue; // a pair is shown once, as a +- b i
        values += (values.empty() ? "" : ", ") + g3(re[i]) + (im[i] > 0.0 ? " +- " + g3(im[i]) + " i" : "");
    }
    return what + " (the eigenvalues of the states' Jacobian there" +
           (nm > 0 ? ", the memory blocks passing their inputs on at once" : "") + ": " + values +
           " 1/s); a run started there leaves it at the first disturbance, the solver's own error included";
}

SteadyResult Equilibrium::solve()
{
    const auto wall0 = std::chrono::steady_clock::now();
    clock_.t = model_.solver.start_time;
    clock_.major_step = true;
    started_ = true;
    for (Block *b : diagram_->order()) b->start();
    for (Block *b : diagram_->order()) b->initialize_conditions();
    snapshot(); // what every evaluation starts from, until the outputs below

    // Start values, scales, what is solved for.
    u_.assign(unknowns_.size(), 0.0);
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        SteadyUnknown &k = unknowns_[j];
        Block *b = owners_[j];
        k.start = k.kind == SteadyUnknown::STATE ? b->x[k.index] : k.kind == SteadyUnknown::MEMORY ? b->xd[k.index] : 0.0;
        u_[j] = k.start;
    }
    active_.assign(unknowns_.size(), true);
    own_equation_.assign(unknowns_.size(), true);
    dropped_.assign(unknowns_.size(), false);
    for (const auto &[ref, value] : settings_.holds) {
        const std::size_t j = find_unknown(ref, "--hold");
        if (unknowns_[j].kind == SteadyUnknown::INPUT)
            throw ModelError("steady: --hold " + ref + ": a constant block's value is held already; hold a state or a memory element");
        u_[j] = value;
        active_[j] = false;
        unknowns_[j].status = "held at " + format_number(value) + " (--hold)";
    }
    std::set<std::size_t> freed;
    for (const std::string &ref : settings_.frees) {
        // grows unknowns_ for a constant's value
        const std::size_t j = find_unknown(ref, "--free");
        if (!freed.insert(j).second) throw ModelError("steady: --free " + ref + " is given twice");
        if (!active_.empty() && j < active_.size() && !active_[j])
            throw ModelError("steady: " + ref + " is both held (--hold) and freed (--free)");
        if (j >= active_.size()) {
            active_.push_back(true);
            own_equation_.push_back(false);
            dropped_.push_back(false);
            Block *b = owners_[j];
            unknowns_[j].start = b->outputs_[0][unknowns_[j].index];
            u_.push_back(unknowns_[j].start);
        } else {
            freed_balances_.push_back(j); // its balance, or one the charge makes redundant, gives way
        }
        unknowns_[j].status = "freed for the target";
    }
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        const double v = u_[j];
        unknowns_[j].scale = v != 0.0 && std::isfinite(v) ? std::fabs(v) : 1.0;
    }

    // The reference of every evaluation: the blocks' work vectors after
    // their outputs at the start values.
    apply(u_);
    try {
        outputs_in_order(*diagram_);
    } catch (const RunError &) {
        // refused here: start_point() looks for values the blocks take
    }
    snapshot();
    const double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    start_point();
    u0_ = u_;

    SteadyResult r;
    r.t = t_;
    long iterations = 0;
    std::string message;
    std::string mode_history;
    bool reanalysed = false;
    bool analysed_where_stalled = false;
    for (int pass = 0;; ++pass) {
        // Rows of zeros: a derivative no unknown moves.
        for (std::size_t j = 0; j < unknowns_.size(); ++j)
            if (unknowns_[j].kind == SteadyUnknown::STATE && unknowns_[j].status.rfind("held: ", 0) == 0) {
                active_[j] = true;
                unknowns_[j].status.clear();
            }
        analyse(u_, false);
        if (active_index_.empty()) break; // nothing to solve: the model rests as it is, or not at all

        std::vector<double> a(active_index_.size());
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = u_[active_index_[i]];
        double fnorm = 0.0;
        const std::vector<double> a_start = a;
        // The conserved quantity again, its gradient at the midpoint between
        // the start and the first solution (from the balances alone, without
        // the constraint), and Newton from that solution.
        const auto refine = [&](int first) {
            if (!converged(first, fnorm) || constraints_.empty()) return first;
            const std::vector<double> u1 = full(a);
            std::vector<double> mid(u1.size());
            for (std::size_t j = 0; j < mid.size(); ++j) mid[j] = 0.5 * (u0_[j] + u1[j]);
            if (!analyse(mid, true)) {
                notes_.push_back("conserved quantity: kept to second order only (the midpoint cannot be evaluated)");
                return first;
            }
            u_ = u1;
            return newton(a, iterations, fnorm, message, settings_.tolerance * AIM);
        };
        // A switch an update took (at a solution, on the pseudo-time steps'
        // way, or where Newton stalled): solve again in the new mode from
        // there, u_ holding the switched states.
        const auto switch_mode = [&](const std::string &change, const std::string &where) {
            mode_history += (mode_history.empty() ? "" : "; then ") + change;
            if (pass + 1 >= MAX_MODE_PASSES) {
                const bool at_solution = where == "at the solution";
                throw SteadyFailure("no mode at rest: " +
                                    (at_solution ? "at each solution an update changes a state (" + mode_history + ")"
                                                 : mode_history) +
                                    "; the operating point sits on a switching boundary (a liquid zone at its minimum length)");
            }
            notes_.push_back("mode: " + where + " " + change + "; solved again from there");
            u0_ = u_;
            reanalysed = false;
        };
        int flag = refine(newton(a, iterations, fnorm, message, settings_.tolerance * AIM));
        if (!converged(flag, fnorm)) {
            // Newton from the start did not converge, or converged with the
            // conserved quantity's first gradient and not with the second
            // (the charge kept more closely leaves this mode no rest: a
            // liquid zone that would shrink to nothing): the model's own
            // dynamics from the start, as a run would go.
            const std::vector<double> a_stalled = a;
            const double fnorm_stalled = fnorm;
            const std::string message_stalled = message;
            a = a_start;
            std::string change;
            const PtcResult ptc = pseudo_transient(a, iterations, message, change);
            check_budget(full(a));
            if (ptc == PTC_SWITCHED) {
                switch_mode(change, "on the way");
                continue;
            }
            if (ptc == PTC_NEAR) {
                notes_.push_back("Newton from the start point did not converge; pseudo-time steps (implicit Euler, the "
                                 "step growing as the residual falls) brought the model near its operating point first");
                // A conserved quantity keeps the value the steps carried it
                // to (the model's own dynamics conserve it).
                u_ = full(a);
                u0_ = u_;
                analyse(u_, false);
                for (std::size_t i = 0; i < a.size(); ++i) a[i] = u_[active_index_[i]];
                flag = refine(newton(a, iterations, fnorm, message, settings_.tolerance * AIM));
            }
            // Where Newton stalls against a mode's edge (a liquid zone that
            // would have to shrink below its minimum length, where the block
            // floors it), the update there may switch the mode as a run
            // would: solve again in the switched mode from there.
            bool switched_where_stalled = false;
            for (const std::vector<double> *end : {static_cast<const std::vector<double> *>(&a), &a_stalled}) {
                if (converged(flag, fnorm) || switched_where_stalled) break;
                std::vector<double> u = full(*end);
                std::string switched;
                if (at_rest(u, switched)) continue;
                u_ = u;
                switch_mode(switched, "where Newton stalled");
                switched_where_stalled = true;
            }
            if (switched_where_stalled) continue;
            // Where the pseudo-time steps came nowhere near, the point to
            // report is where Newton stalled: its residual, its norm and
            // the solver's reason there, all of one point.
            if (ptc == PTC_FAILED) {
                a = a_stalled;
                fnorm = fnorm_stalled;
                message = message_stalled;
            }
        }
        u_ = full(a);
        check_budget(u_);
        if (!converged(flag, fnorm) && !analysed_where_stalled && stalled_within(flag, fnorm, NEAR_STALL)) {
            // Newton stalled near the tolerance: the free directions and the
            // conserved quantities' gradients taken where this pass started
            // can hold it there. Once in a solve, the balances are analysed
            // again where it stalled (the quantities kept at their values
            // at the start) and solved from there.
            analysed_where_stalled = true;
            notes_.push_back("Newton stalled at the scaled residuals' Euclidean norm " + format_number(fnorm) +
                             ", within " + format_number(NEAR_STALL) +
                             " times the tolerance; the balances analysed again there");
            continue;
        }
        if (!converged(flag, fnorm)) {
            throw SteadyFailure("no equilibrium found after " + plural(static_cast<std::size_t>(iterations), "iteration") +
                                ": " + worst_equation(u_) + "; the scaled residuals' Euclidean norm " +
                                format_number(fnorm) + " against the tolerance " + format_number(settings_.tolerance) +
                                " (--tolerance); the solver: " + kinsol_flag(flag) +
                                (message.empty() ? "" : " (" + message + ")") +
                                last_refusal() +
                                ". Check that the inputs allow a steady state (a condenser's air colder than the condensing"
                                " temperature the compressor can reach), or start nearer it");
        }
        // A balance set aside for a direction the balances only nearly leave
        // free is not met where the others are: far from the operating point
        // (at the point of a mode switch) a weak direction can pass for a
        // conserved one. Near it the analysis tells them apart: once, the
        // balances analysed again at the point found and solved from there,
        // the conserved quantities still kept at their values at the start
        // of this pass (once in each mode the solve passes through).
        const std::string unmet = unmet_replaced_balance(u_);
        if (!unmet.empty() && !reanalysed) {
            reanalysed = true;
            notes_.push_back("conserved quantity: at the point found " + unmet + "; the balances analysed again there");
            continue;
        }
        std::string change;
        if (at_rest(u_, change)) {
            // A conserved quantity makes the balance it replaced redundant:
            // where the others are met, so is it. One still not met was set
            // aside for a direction the balances only nearly leave free (a
            // second small singular value), and the point found is not at
            // rest.
            if (!unmet.empty())
                throw SteadyFailure("no equilibrium found: " + unmet +
                                    "; the point found is not at rest. Start nearer the operating point, or pin a state with --hold");
            break;
        }
        switch_mode(change, "at the solution");
    }

    // The solution as a run would start from it: a block that warns there
    // that its outputs are no physical state (an evaporator with no outlet
    // state that meets its balances, a condenser whose vapour zone does not
    // fit its tubes) has no operating point here, whatever the residuals.
    if (const std::string warning = unphysical_at(u_); !warning.empty())
        throw SteadyFailure("the equilibrium found is no physical operating point: " + warning +
                            " Change the inputs that set it (in a closed cycle the valve opening against the compressor"
                            " speed sets the evaporating pressure, the air the condensing one)");

    // The solution, evaluated once more; what the blocks say there is what
    // a user sees of them (their messages during the trial evaluations
    // are dropped).
    std::vector<double> raw, tv;
    std::string why;
    std::vector<std::string> said;
    set_message_sink([&said](MessageKind, const std::string &m) { said.push_back(m); });
    const bool evaluated = evaluate(u_, raw, tv, &why);
    set_message_sink([](MessageKind, const std::string &) {});
    if (!evaluated) throw SteadyFailure("the solution cannot be evaluated: " + why);
    r.messages = said;
    r.unknowns = unknowns_;
    for (std::size_t j = 0; j < unknowns_.size(); ++j) {
        SteadyUnknown &k = r.unknowns[j];
        k.value = u_[j];
        k.residual = raw[j];
        k.scaled_residual = raw[j] / k.scale;
        if (k.status.empty()) k.status = "solved";
    }
    for (const Equation &q : equations_) {
        double s = 0.0;
        if (q.kind == Equation::OWN) s = std::fabs(raw[q.index]) * q.scale;
        else if (q.kind == Equation::TARGET) s = std::fabs(tv[q.index] - settings_.targets[q.index].second) * q.scale;
        r.max_scaled_residual = std::max(r.max_scaled_residual, s);
    }
    for (std::size_t t = 0; t < settings_.targets.size(); ++t)
        r.targets.push_back({settings_.targets[t].first, settings_.targets[t].second, tv[t]});
    for (const Signal &s : diagram_->recorded(model_)) r.signals.push_back({s.column, *s.value()});
    for (const auto &b : diagram_->blocks())
        if (!b->delays_signal())
            for (std::size_t i = 0; i < b->xd.size(); ++i)
                r.discrete.push_back({b->name() + ".xd[" + std::to_string(i) + "]", b->xd[i]});
    // Last: its evaluations leave the blocks off the solution, and the
    // solve's budget running out there costs nothing but the analysis.
    if (settings_.targets.empty()) r.instability = instability(u_);
    r.notes = notes_;
    r.iterations = iterations;
    r.evaluations = evaluations_;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.startup_seconds = startup;
    return r;
}

} // namespace

SteadyResult solve_steady(const Model &model, PluginLoader &plugins, const SteadySettings &settings)
{
    // The blocks' messages of trial evaluations are no news to a user; the
    // sink of the caller (an FMU's route to its importer's logger) comes
    // back afterwards.
    struct Quiet {
        Quiet() : previous(set_message_sink([](MessageKind, const std::string &) {})) {}
        ~Quiet() { set_message_sink(std::move(previous)); }
        MessageSink previous;
    } quiet;
    Equilibrium eq(model, plugins, settings);
    try {
        return eq.solve();
    } catch (SteadyFailure &e) {
        e.notes = eq.notes();
        throw;
    }
}

json solved_document(const Model &model, const SteadyResult &result)
{
    json doc = model.document;
    json &blocks = doc["blocks"];
    std::map<std::string, std::vector<const SteadyUnknown *>> by_block;
    for (const auto &u : result.unknowns) by_block[u.block].push_back(&u);
    for (const auto &[name, list] : by_block) {
        json &b = blocks[name];
        if (b.contains("sfunction")) {
            std::vector<double> x;
            for (const SteadyUnknown *u : list)
                if (u->kind == SteadyUnknown::STATE) x.push_back(u->value);
            if (x.empty()) continue;
            const std::string sfun = b["sfunction"].get<std::string>();
            json &params = b["parameters"];
            if (sfun == "Condenser" && x.size() == std::size(CONDENSER_INITIAL) && params.is_array() &&
                params.size() > CONDENSER_INITIAL_PARAMETER && params[CONDENSER_INITIAL_PARAMETER].is_object()) {
                json &p = params[CONDENSER_INITIAL_PARAMETER];
                for (std::size_t i = 0; i < x.size(); ++i) p[CONDENSER_INITIAL[i]] = x[i];
                for (const auto &[dname, v] : result.discrete)
                    if (dname == name + ".xd[0]") p["Condenser_mode"] = v;
            } else {
                b["initial_states"] = x;
            }
        } else if (b.value("type", "") == "memory") {
            std::vector<double> m;
            for (const SteadyUnknown *u : list)
                if (u->kind == SteadyUnknown::MEMORY) m.push_back(u->value);
            b["initial"] = m;
        } else if (b.value("type", "") == "constant") {
            json &v = b["value"];
            for (const SteadyUnknown *u : list) {
                if (u->kind != SteadyUnknown::INPUT) continue;
                if (v.is_array()) v[u->index] = u->value;
                else v = u->value;
            }
        }
    }
    return doc;
}

Model solved_model(const Model &model, const SteadyResult &result)
{
    Model m = model;
    const json doc = solved_document(model, result);
    m.document = doc;
    for (BlockSpec &b : m.blocks) b.desc = doc["blocks"][b.name];
    return m;
}

} // namespace kv
