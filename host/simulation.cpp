#include "simulation.hpp"

#include <chrono>
#include <cmath>

#include "error.hpp"

namespace kv {

Simulation::Simulation(const Model &model, PluginLoader &plugins) : model_(model)
{
    clock_.t = clock_.t_start = model_.solver.start_time;
    clock_.t_final = model_.solver.stop_time;
    diagram_ = std::make_unique<Diagram>(model_, plugins, clock_);
}

Simulation::~Simulation() = default;

void Simulation::major_outputs()
{
    clock_.major_step = true;
    for (Block *b : diagram_->order()) b->outputs();
}

void Simulation::major_update()
{
    for (Block *b : diagram_->order())
        if (b->has_update()) b->update();
}

RunStats Simulation::run(Recorder &recorder)
{
    const auto wall0 = std::chrono::steady_clock::now();
    RunStats stats;
    const SolverSpec &s = model_.solver;

    for (const auto &b : diagram_->blocks())
        if (!b->x.empty())
            throw ModelError(b->label() + " has " + std::to_string(b->x.size()) +
                             " continuous states; this host cannot integrate continuous states yet");

    struct Terminator {
        const Diagram &d;
        ~Terminator()
        {
            for (Block *b : d.order()) {
                try {
                    b->terminate();
                } catch (const std::exception &) {
                    // a failing terminate must not hide the run's own error
                }
            }
        }
    } terminator{*diagram_};

    clock_.t = s.start_time;
    for (Block *b : diagram_->order()) b->start();
    for (Block *b : diagram_->order()) b->initialize_conditions();

    recorder.header();
    // Times are formed from the step count, not accumulated.
    const double h = s.step;
    const auto steps = static_cast<long long>(std::floor((s.stop_time - s.start_time) / h + 1e-9));
    const auto every = std::max<long long>(1, std::llround(s.output_interval / h));
    for (long long k = 0; k <= steps; ++k) {
        clock_.t = s.start_time + static_cast<double>(k) * h;
        major_outputs();
        if (k % every == 0 || k == steps) recorder.row(clock_.t);
        major_update();
        ++stats.major_steps;
    }
    stats.t_end = clock_.t;
    stats.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return stats;
}

} // namespace kv
