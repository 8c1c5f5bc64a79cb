// Throttle: property calls per output call and the host's own time per
// evaluation beside the time spent in the property function.
//
//   build/bench/throttle_bench [steps [fluid]]
//
// Runs a Throttle with constant inputs for `steps` major steps in-process,
// from a scratch folder whose Kelvarn_files/libCoolProp.so is the property
// counter (which forwards to the build's property library).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model.hpp"
#include "plugin.hpp"
#include "property_counts.hpp"
#include "recorder.hpp"
#include "simulation.hpp"

int main(int argc, char **argv)
{
    const long steps = argc > 1 ? std::atol(argv[1]) : 20000;
    const std::string fluid = argc > 2 ? argv[2] : "R134a";
    if (steps < 1) {
        std::fprintf(stderr, "usage: throttle_bench [steps >= 1 [fluid]]\n");
        return 2;
    }
    kvbench::enter_counting_folder(std::filesystem::path(KELVARN_BUILD_DIR) / "bench" / "throttle_scratch");

    const std::string model_text = R"({
      "solver": {"stop_time": )" + std::to_string(steps) + R"(, "step": 1},
      "blocks": {
        "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, ")" + fluid + R"("],
                  "inputs": [[0.4, 1016600, 292800, 249700]]}
      },
      "record": ["valve.0[0]"]})";
    try {
        const kv::Model model = kv::parse_model(model_text, "throttle_bench");
        kv::PluginLoader plugins({KELVARN_BUILD_DIR "/plugins"});
        kv::Simulation sim(model, plugins);
        kv::Recorder recorder("/dev/null", sim.diagram().recorded(model));
        const auto t0 = std::chrono::steady_clock::now();
        const kv::RunStats st = sim.run(recorder);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const auto counts = kvbench::property_counts();
        const auto all = kvbench::total(counts);
        const double outputs = static_cast<double>(st.major_steps); // one mdlOutputs per major step
        std::printf("Throttle, %ld major steps (one output call each), %s liquid at 10.17 bar\n", steps, fluid.c_str());
        std::printf("property calls by kind (count, mean time per call):\n");
        for (const auto &[key, c] : counts)
            std::printf("  %-12s %10lld  %9.3f us\n", key.c_str(), c.count, 1e6 * c.seconds / static_cast<double>(c.count));
        const auto d = counts.count("D(P,H)") ? counts.at("D(P,H)") : kvbench::Calls{};
        std::printf("property calls per output call: %.3f\n", static_cast<double>(d.count) / outputs);
        std::printf("time per output call: %.3f us in the property function, %.3f us in the host and the block\n",
                    1e6 * d.seconds / outputs, 1e6 * (wall - all.seconds) / outputs);
        std::printf("wall time %.3f s, of which %.3f s in the fluid check at start (the first call loads CoolProp's fluid data)\n",
                    wall, all.seconds - d.seconds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "throttle_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
