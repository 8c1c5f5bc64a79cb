// How often the host calls each block, and what that costs, for a model in
// which a state-bearing block (a lag) is fed by an expensive static block
// (SlowGain, a fixed amount of arithmetic per output call):
//   through_memory  SlowGain -> memory -> lag: SlowGain is not needed
//                   between major steps and runs once per major step;
//   direct          SlowGain -> lag: it runs at every solver point too.
// For CVODE and RK4, prints per block the calls of mdlOutputs and
// mdlDerivatives beside the major steps and solver evaluations, and the
// wall time of the run.
//
//   host_call_counts [--work N] [--stop T]
//
// Run from anywhere; the toy plug-ins come from the build's test_plugins.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "error.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "recorder.hpp"
#include "simulation.hpp"

namespace {

std::string model_text(const std::string &method, const std::string &lag_input, long work, double stop)
{
    return R"({"solver": {"method": ")" + method + R"(", "stop_time": )" + std::to_string(stop) +
           R"(, "output_interval": 0.1, "step": 0.01},
      "blocks": {
        "src": {"type": "timeseries", "points": [[0, 0], [1, 1], [2, 0.5]]},
        "gain": {"sfunction": "SlowGain", "parameters": [)" + std::to_string(work) + R"(], "inputs": [["src.0[0]"]]},
        "held": {"type": "memory", "inputs": [["gain.0[0]"]]},
        "lag": {"sfunction": "Lag", "parameters": [5, 0], "inputs": [[")" + lag_input + R"("]]}
      }, "record": ["lag.0[0]"]})";
}

} // namespace

int main(int argc, char **argv)
{
    long work = 20000;
    double stop = 20.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = std::atol(argv[++i]);
        else if (a == "--stop" && i + 1 < argc) stop = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: host_call_counts [--work N] [--stop T]\n");
            return 2;
        }
    }
    std::printf("SlowGain work %ld iterations per call, %g s simulated, rows every 0.1 s\n\n", work, stop);
    std::printf("%-15s %-6s %7s %7s %7s | %9s %9s %9s | %8s\n", "wiring", "method", "major", "rhs", "restart",
                "gain.out", "lag.out", "lag.der", "wall s");
    kv::PluginLoader plugins({KELVARN_TEST_PLUGIN_DIR});
    for (const char *method : {"cvode", "rk4"}) {
        for (const auto &[wiring, input] : {std::pair{"through_memory", "held.0[0]"}, std::pair{"direct", "gain.0[0]"}}) {
            try {
                const kv::Model model = kv::parse_model(model_text(method, input, work, stop), std::string(wiring) + ".json");
                kv::Simulation sim(model, plugins);
                kv::Recorder recorder("/dev/null", sim.diagram().recorded(model));
                const kv::RunStats st = sim.run(recorder);
                const kv::Block *gain = sim.diagram().find("gain"), *lag = sim.diagram().find("lag");
                std::printf("%-15s %-6s %7zu %7zu %7zu | %9zu %9zu %9zu | %8.3f\n", wiring, st.method.c_str(),
                            st.major_steps, st.rhs_evaluations, st.restarts, gain->calls.outputs, lag->calls.outputs,
                            lag->calls.derivatives, st.wall_seconds);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "host_call_counts: %s: %s\n", wiring, e.what());
                return 1;
            }
        }
    }
    std::printf("\nmajor: major steps; rhs: derivative evaluations between them; *.out, *.der: calls of\n"
                "mdlOutputs and mdlDerivatives. Through a memory block gain.out equals the major steps.\n");
    return 0;
}
