// One simulation run over a diagram.
//
// A major step at time t: mdlOutputs of every block in execution order,
// record, then mdlUpdate of the blocks that have it. Between major steps the
// continuous states are integrated (see integrator.hpp).
#pragma once

#include <memory>
#include <string>

#include "diagram.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "recorder.hpp"

namespace kv {

struct RunStats {
    double t_end = 0.0;
    std::size_t major_steps = 0;
    std::size_t rhs_evaluations = 0;
    std::size_t jacobian_evaluations = 0;
    std::size_t restarts = 0;
    double wall_seconds = 0.0;
};

class Simulation {
public:
    // Builds the diagram (configure, wire, sort). Throws ModelError.
    Simulation(const Model &model, PluginLoader &plugins);
    ~Simulation();

    const Diagram &diagram() const { return *diagram_; }
    const Model &model() const { return model_; }

    // mdlStart and mdlInitializeConditions of every block, then the run to
    // the stop time; mdlTerminate of every block in all cases. Throws
    // ModelError or RunError; rows recorded before stay in the results.
    RunStats run(Recorder &recorder);

private:
    void major_outputs();
    void major_update();

    Model model_;
    SimClock clock_;
    std::unique_ptr<Diagram> diagram_;
};

} // namespace kv
