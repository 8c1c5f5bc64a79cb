/*
 * Picks the solver by exact, case-sensitive name and hands system and settings on unchanged; an
 * unknown name throws before any solver is made.
 */
#include "integrator.hpp"

namespace kv {

std::unique_ptr<Integrator> make_integrator(const std::string &method, OdeSystem &system,
                                            const IntegratorSettings &settings)
{
    if (method == "cvode") return make_cvode(system, settings);
    if (method == "euler") return make_euler(system, settings);
    if (method == "rk4") return make_rk4(system, settings);
    throw std::invalid_argument("unknown integration method '" + method + "' (cvode, euler, rk4)");
}

} // namespace kv
