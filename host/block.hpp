// A block of the diagram as the host drives it: ports, states and work
// vectors owned by the host, and the methods called in the order
//   configure -> start -> initialize_conditions -> (outputs, update,
//   derivatives)* -> terminate.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kv {

struct SignalTable;

// The simulation time and step kind, shared by all blocks of a run.
struct SimClock {
    double t = 0.0;
    double t_start = 0.0;
    double t_final = 0.0;
    bool major_step = true;
    // Where the solver's present interval starts (the last major step): a
    // block whose output jumps at a time tells by it on which side of the
    // jump a point at that very time lies.
    double t_from = 0.0;
};

// What a block is: a plug-in, or one of the host's built-in blocks (the
// sources, the memory, and the signal blocks).
enum class BlockKind {
    SFunction,
    Constant,
    Step,
    Timeseries,
    Memory,
    Gain,
    Sum,
    Product,
    Saturation,
    Lookup,
    Lag,
    Pid,
    Ramp,
    Sine,
    Clock
};

struct InputPort {
    std::size_t width = 0;
    bool direct_feedthrough = false;
    std::vector<const double *> signals; // one pointer per element, set by the wiring
};

// Everything a block's mdlOutputs may change, copied aside before the
// trial evaluations of an algebraic loop and put back before each of them:
// output ports, continuous and discrete states, and a plug-in's real and
// integer work vectors. What pointer work vectors and user data point to
// is the block's own and cannot be copied by the host.
struct BlockMemory {
    std::vector<std::vector<double>> outputs;
    std::vector<double> x, xd, rwork;
    std::vector<int> iwork;
};

class Block {
public:
    Block(std::string name, const SimClock &clock) : name_(std::move(name)), clock_(clock) {}
    virtual ~Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    const std::string &name() const { return name_; }
    // What the block is: the S-function name, or the built-in's type.
    virtual std::string type() const = 0;
    virtual BlockKind kind() const = 0;
    // "block 'valve' (Throttle)", for messages.
    std::string label() const;

    // Declares ports, states and work vectors. `wired_widths` gives the
    // number of elements the model wires to each input port, for blocks
    // that size themselves from their wiring (memory). Throws ModelError.
    virtual void configure(const std::vector<std::size_t> &wired_widths) = 0;
    virtual void start() {}
    virtual void initialize_conditions() {}
    virtual void outputs() = 0;
    virtual bool has_update() const { return false; }
    virtual void update() {}
    virtual bool has_derivatives() const { return false; }
    virtual void derivatives() {}
    virtual void terminate() {}
    // True for a block whose discrete state is only a delayed copy of its
    // input (memory): its output is held between major steps, and a change
    // of that state is no event of the model.
    virtual bool delays_signal() const { return false; }
    // True for a block whose input widths are those the model wires to it
    // (memory, the signal blocks): it is configured once the widths of its
    // sources are known, and has one output port.
    virtual bool sized_by_wiring() const { return false; }
    // The first time after t at which the block's output jumps by itself
    // (a step's time), +inf when there is none. The solver stops there and
    // restarts, so that no interval it integrates spans the jump.
    virtual double next_jump(double) const { return std::numeric_limits<double>::infinity(); }
    // True once after a value set from outside (an FMU's input) changed the
    // block's output: the solver restarts there too. Clears itself.
    virtual bool take_outside_change() { return false; }
    // True once the block asked the run to end after the present major
    // step (ssSetStopRequested).
    virtual bool stop_requested() const { return false; }
    // Files the block reads (a plug-in's library, a time series' points),
    // which a run must not overwrite.
    virtual std::vector<std::string> files_read() const { return {}; }

    // What the block keeps between calls apart from its ports (discrete
    // states; a plug-in's real and integer work vectors), copied aside and
    // put back: outputs computed again at the same time for new inputs then
    // start from what the first computation found. Pointer work vectors are
    // not copied.
    virtual void save_memory() { saved_xd_ = xd; }
    virtual void restore_memory() { xd = saved_xd_; }

    // The whole of what mdlOutputs may change (BlockMemory), for trial
    // evaluations that must leave no trace. Putting back never reallocates
    // a port, whose elements other blocks' inputs point to.
    virtual void save_trial(BlockMemory &m) const;
    virtual void restore_trial(const BlockMemory &m);

    std::vector<InputPort> inputs;
    std::vector<std::vector<double>> outputs_;
    std::vector<double> x;  // continuous states
    std::vector<double> dx; // their derivatives
    std::vector<double> xd; // discrete states
    // The names, units and meanings of the ports' elements, where the
    // block declares them (signal_table.hpp); null otherwise.
    std::shared_ptr<const SignalTable> declared;

    // How often the simulation called the block's methods.
    struct Calls {
        std::size_t outputs = 0, updates = 0, derivatives = 0;
    } calls;
    // The time of the block's first warning shown (ssWarning; a loop's or a
    // steady solve's trial that was dropped does not count), NaN before.
    double first_warning_time = std::numeric_limits<double>::quiet_NaN();

    double time() const { return clock_.t; }
    const SimClock &clock() const { return clock_; }

private:
    std::string name_;
    const SimClock &clock_;
    std::vector<double> saved_xd_;
};

} // namespace kv
