// Condenser: property calls per derivative call in each mode, the solver's
// effort and the wall time of the condenser examples with plain CoolProp and
// with the fast library, and the refrigerant mass balance of each run.
//
//   build/bench/condenser_dynamics_bench [--runs N] [EXAMPLE.json ...]
//
// 1. The derivative routines called directly, at the operating point of
//    examples/condenser.json (the main output from the output model), from
//    a scratch folder whose Kelvarn_files/libCoolProp.so is the property
//    counter: calls per derivative call, by kind.
// 2. Each example run by the kelvarn program (CVODE), from two scratch
//    folders whose Kelvarn_files/ hold plain CoolProp and the fast library
//    (build/props/Kelvarn_files/): major steps, right-hand-side and Jacobian
//    evaluations, restarts and wall time (the median of N runs, N = 3), and
//    whether both give the same CSV.
// 3. From the fast library's CSV: the refrigerant and the energy held in
//    the condenser (tests/condenser_inventory.hpp, its own property calls)
//    at the start and the end, against the integrals of the flows; the part
//    of each change that no flow explains.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "condenser_dynamics.h"
#include "condenser_inventory.hpp"
#include "kelvarn_csv.hpp"
#include "property_counts.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Binary mode keeps the bytes as they are, which the CSV comparison relies on. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The model file without its comments (the host allows // and /* */).
json read_model(const fs::path &p)
{
    // The third argument makes a syntax error throw, and main reports it.
    return json::parse(read_file(p), nullptr, true, /*ignore_comments=*/true);
}

// Opens a library by path and returns its PropsSI. RTLD_LOCAL keeps each library's symbols to
// itself, so the counter and the fast library can both be loaded here although they export the
// same name. The handles stay open, as the returned pointers are used later.
PropertyFunction library_props(const std::string &path)
{
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    auto f = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!f) throw std::runtime_error(path + " has no PropsSI");
    return f;
}

// The first Condenser block of a model: its name and parameters.
struct CondenserBlock {
    std::string name;
    CondenserParameters p;
    // Initial states in the order of the X_ indices: L1, pressure, h3, L3 and gamma.
    double x0[N_CONDENSER_STATES];
    double mode;
    // Each refrigerant input is either a constant, held in value, or the output of another block,
    // held as the name of its CSV column.
    kvtest::InputSource in[N_REFRIGERANT_INPUTS];
    // NAN marks an input that is not a constant in the model; used in a calculation it spreads to
    // the result instead of passing for a real number.
    double secondary[N_SECONDARY_INPUTS] = {NAN, NAN, NAN};
};

// Reads what the derivative routines and the balance need from the model file. The json type keeps
// object keys sorted, so with several Condenser blocks the first by name is taken, not the first
// in the file. A missing field makes at() throw, so nothing is silently defaulted.
CondenserBlock condenser_of(const json &model)
{
    for (const auto &[name, b] : model.at("blocks").items()) {
        // Blocks without an sfunction entry read as an empty string here and are passed over.
        if (b.value("sfunction", "") != "Condenser") continue;
        CondenserBlock c;
        c.name = name;
        const json &par = b.at("parameters");
        const json &g = par.at(0);
        c.p.N_pasos = g.at("N_pasos");
        c.p.N_tubos = g.at("N_tubos");
        c.p.L_tubos = g.at("L_tubos");
        c.p.D_tubos = g.at("D_tubos");
        c.p.alfa1 = g.at("alfa1");
        c.p.alfa2 = g.at("alfa2");
        c.p.alfa3 = g.at("alfa3");
        // snprintf cuts a name that is too long and still terminates it, so the fixed buffers
        // cannot overflow.
        std::snprintf(c.p.tipo_intercambiador, NAME_BUFFER_SIZE, "%s", g.at("tipo_intercambiador").get<std::string>().c_str());
        std::snprintf(c.p.refrigerant, NAME_BUFFER_SIZE, "%s", par.at(1).get<std::string>().c_str());
        std::snprintf(c.p.secondary, NAME_BUFFER_SIZE, "%s", par.at(2).get<std::string>().c_str());
        const json &ic = par.at(3);
        // The order must match the state indices, because the loop below stores entry i as state
        // i.
        const char *fields[] = {"Condenser_L1_inicial", "Condenser_P_inicial", "Condenser_h3_inicial",
                                "Condenser_L3_inicial", "Condenser_gamma_inicial"};
        for (int i = 0; i < N_CONDENSER_STATES; ++i) c.x0[i] = ic.at(fields[i]);
        c.mode = ic.at("Condenser_mode");
        const json &s = par.at(4);
        c.p.Lmin = s.at("Lmin");
        c.p.Lmin_gamma = s.at("Lmin_gamma");
        c.p.Kh = s.at("Kh");
        // Works from the parameters in c.p, so it has to follow the reading of the tube counts,
        // length and diameter.
        condenser_geometry(c.p);
        const json &u = b.at("inputs").at(0);
        for (int i = 0; i < N_REFRIGERANT_INPUTS; ++i) {
            if (u.at(i).is_number()) c.in[i].value = u.at(i);
            else c.in[i].column = u.at(i);
        }
        const json &v = b.at("inputs").at(1);
        for (int i = 0; i < N_SECONDARY_INPUTS; ++i)
            if (v.at(i).is_number()) c.secondary[i] = v.at(i);
        return c;
    }
    throw std::runtime_error("the model has no Condenser block");
}

// --- 1. Property calls per derivative call ----------------------------------

void derivative_calls(const fs::path &example)
{
    // For each mode, first builds the main output that the derivative routines expect, then times
    // and counts repeated derivative calls at that one point.
    const CondenserBlock c = condenser_of(read_model(example));
    const PropertyFunction props = library_props("Kelvarn_files/libCoolProp.so"); // the counter
    double x[N_CONDENSER_STATES];
    std::copy(c.x0, c.x0 + N_CONDENSER_STATES, x);
    // Takes the constants alone, so the example used here should give its refrigerant and
    // secondary inputs as numbers.
    const double u_super[N_REFRIGERANT_INPUTS] = {c.in[0].value, c.in[1].value, c.in[2].value, c.in[3].value};
    const SecondaryInlet s = {c.secondary[0], c.secondary[1], c.secondary[2]};

    std::printf("Property calls per derivative call (%s, at its initial state)\n", example.filename().c_str());
    struct Case {
        const char *what;
        double mode;
        bool two_phase_inlet;
    };
    const Case cases[] = {{"three zones, superheated inlet", 1.0, false},
                          {"three zones, two-phase inlet", 1.0, true},
                          {"two zones, superheated inlet", 2.0, false}};
    for (const Case &k : cases) {
        double u[N_REFRIGERANT_INPUTS];
        std::copy(u_super, u_super + N_REFRIGERANT_INPUTS, u);
        if (k.two_phase_inlet) {
            // Replaces the inlet enthalpy by that of a mixture with 95 % vapour. With hl = 250 and
            // hv = 420 kJ/kg it becomes 250 + 0.95 x 170 = 411.5 kJ/kg. These two calls also pass
            // through the counter, but before it is reset.
            const double hl = props("H", "P", u[U_P_IN], "Q", 0, c.p.refrigerant);
            const double hv = props("H", "P", u[U_P_IN], "Q", 1, c.p.refrigerant);
            u[U_H_IN] = hl + 0.95 * (hv - hl);
        }
        // The output model works with the mean of the inlet and outlet flow: 6.0 and 5.8 g/s give
        // 5.9 g/s.
        const RefrigerantInlet r = {(u[U_M_IN] + u[U_M_OUT]) / 2.0, u[U_H_IN], u[U_P_IN]};
        // The main output as mdlOutputs leaves it.
        double results[N_ZONE_RESULTS];
        double y[N_CONDENSER_OUTPUTS];
        // The vapour-zone length comes first because the zone model takes it as an input; in the
        // two-zone mode it is the state itself and no search runs.
        const double L1 = k.mode == 1.0 ? solve_vapour_zone_length(x[X_L1], x, r, s, c.p, props) : x[X_L1];
        condenser_zone_model(L1, x, r, s, k.mode, c.p, props, results);
        // The elements before Y_L1_USED have the same places in both arrays. The last three do
        // not, so they are filled one by one.
        std::copy(results, results + Y_L1_USED, y);
        y[Y_L1_USED] = L1;
        y[Y_GAMMA_USED] = k.mode == 1.0 ? results[Y_GAMMA_FULL] : x[X_GAMMA];
        y[Y_P_OUT] = results[ZONE_P_OUT];

        constexpr int N = 200;
        double dx[N_CONDENSER_STATES];
        // Reset after the output model has run, so that its property calls are not charged to the
        // derivatives.
        kvbench::property_counts(true);
        const auto t0 = std::chrono::steady_clock::now();
        const InletDrift drift;
        for (int i = 0; i < N; ++i) {
            // The point stays the same in all 200 calls and dx is overwritten, so the repeats
            // serve to steady the average. The two-zone routine takes no secondary inlet.
            if (k.mode == 1.0) three_zone_derivatives(dx, x, u, s, y, drift, c.p, props);
            else two_zone_derivatives(dx, x, u, y, drift, c.p, props);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto counts = kvbench::property_counts(true);
        const kvbench::Calls all = kvbench::total(counts);
        std::printf("  %-32s %5.1f property calls, %8.1f us per derivative call (%.1f us in the property "
                    "function)\n",
                    k.what, static_cast<double>(all.count) / N, 1e6 * wall / N, 1e6 * all.seconds / N);
        for (const auto &[key, n] : counts)
            std::printf("      %-10s %4.1f\n", key.c_str(), static_cast<double>(n.count) / N);
    }
}

// --- 2. Runs with each library ----------------------------------------------

struct RunFigures {
    // Stays false until a run has both exited with success and printed a summary that could be
    // read.
    bool ok = false;
    long major = 0, rhs = 0, rhs_major = 0, jacobians = 0, restarts = 0, rows = 0;
    double wall = NAN; // s, the median of the runs, as the host measures it
    // What the program wrote to stderr: the summary line after a good run, the error text after a
    // failed one.
    std::string message;
};

// Repeats one example in one library folder. The first run that fails or prints no readable
// summary ends the series and is returned with ok false, whatever the earlier runs gave.
RunFigures run_example(const fs::path &folder, const fs::path &model, const fs::path &csv, int runs)
{
    RunFigures last;
    std::vector<double> walls;
    const fs::path err = folder / "stderr.txt";
    for (int i = 0; i < runs; ++i) {
        // The program is started inside the folder so that its relative Kelvarn_files path picks
        // that folder's library. The model and CSV paths must therefore be absolute, which main
        // and runs_and_balances see to.
        const std::string cmd = "cd '" + folder.string() + "' && '" KELVARN_BUILD_DIR "/kelvarn' run '" +
                                model.string() + "' -o '" + csv.string() + "' 2>'" + err.string() + "'";
        RunFigures f;
        if (std::system(cmd.c_str()) != 0) {
            f.message = read_file(err);
            return f;
        }
        f.message = read_file(err);
        // Tied to the wording of the host's summary line: if that changes, the search fails and
        // each run counts as failed. In "480 right-hand-side evaluations (+120 at major steps)"
        // the groups give rhs = 480 and rhs_major = 120.
        static const std::regex summary(
            R"((\d+) major steps, (\d+) right-hand-side evaluations \(\+(\d+) at major steps\), (\d+) Jacobian evaluations, (\d+) restarts, (\d+) rows, ([0-9.]+) s wall time)");
        std::smatch m;
        if (!std::regex_search(f.message, m, summary)) return f;
        f.ok = true;
        f.major = std::stol(m[1]);
        f.rhs = std::stol(m[2]);
        f.rhs_major = std::stol(m[3]);
        f.jacobians = std::stol(m[4]);
        f.restarts = std::stol(m[5]);
        f.rows = std::stol(m[6]);
        f.wall = std::stod(m[7]);
        walls.push_back(f.wall);
        last = f;
    }
    std::sort(walls.begin(), walls.end());
    const std::size_t n = walls.size();
    // The counts are those of the final run, while the time is the median. An even number of runs
    // averages the middle two: 1.0, 1.2, 1.3 and 2.0 s give 1.25 s. At least one run is needed,
    // which main ensures.
    last.wall = n % 2 ? walls[n / 2] : 0.5 * (walls[n / 2 - 1] + walls[n / 2]);
    return last;
}

// Sets up one folder per library, runs each example in both, prints the comparison table, then
// works out the balances from the CSV files.
void runs_and_balances(const std::vector<fs::path> &examples, const fs::path &scratch, int runs)
{
    const fs::path libraries = KELVARN_BUILD_DIR "/props/Kelvarn_files";
    fs::path real;
    // Finds plain CoolProp by its file name: rfind with position 0 tests the beginning, and the
    // final dot excludes libCoolProp.so itself, which is the fast library.
    for (const auto &e : fs::directory_iterator(libraries))
        if (e.path().filename().string().rfind("libCoolProp.so.", 0) == 0) real = e.path();
    if (real.empty() || !fs::exists(libraries / "libCoolProp.so"))
        throw std::runtime_error(libraries.string() + " lacks the fast library or plain CoolProp; build first");
    const fs::path plain = scratch / "plain", fast = scratch / "fast";
    fs::create_directories(plain / "Kelvarn_files");
    fs::create_directories(fast / "Kelvarn_files");
    // Here plain CoolProp takes the name libCoolProp.so, the one the program loads.
    fs::copy_file(real, plain / "Kelvarn_files" / "libCoolProp.so", fs::copy_options::overwrite_existing);
    fs::copy_file(libraries / "libCoolProp.so", fast / "Kelvarn_files" / "libCoolProp.so",
                  fs::copy_options::overwrite_existing);
    // The fast folder receives plain CoolProp too, under its own file name, which keeps the two
    // side by side as in the build folder.
    fs::copy_file(real, fast / "Kelvarn_files" / real.filename(), fs::copy_options::overwrite_existing);

    std::printf("\nRuns with CVODE (median wall time of %d; evaluations of the derivatives at the solver's points, and "
                "at major steps)\n",
                runs);
    std::printf("| example | library | major steps | RHS evaluations | at major steps | Jacobians | restarts | "
                "wall time, s | same CSV |\n|---|---|---:|---:|---:|---:|---:|---:|---|\n");
    std::vector<std::pair<fs::path, fs::path>> balances;
    for (const fs::path &model : examples) {
        const fs::path csv_plain = plain / (model.stem().string() + ".csv");
        const fs::path csv_fast = fast / (model.stem().string() + ".csv");
        const RunFigures a = run_example(plain, model, csv_plain, runs);
        const RunFigures b = run_example(fast, model, csv_fast, runs);
        // Success is tested first, because two files that were not written would both read as
        // empty and compare equal.
        const bool same = a.ok && b.ok && read_file(csv_plain) == read_file(csv_fast);
        for (const auto &[name, f] : {std::pair<const char *, const RunFigures &>{"plain CoolProp", a}, {"fast", b}}) {
            if (!f.ok) {
                std::printf("| %s | %s | failed: %s |\n", model.filename().c_str(), name, f.message.c_str());
                continue;
            }
            std::printf("| %s | %s | %ld | %ld | %ld | %ld | %ld | %.3f | %s |\n", model.filename().c_str(), name,
                        f.major, f.rhs, f.rhs_major, f.jacobians, f.restarts, f.wall, same ? "yes" : "no");
        }
        if (b.ok) balances.emplace_back(model, csv_fast);
    }

    std::printf("\nRefrigerant and energy balances: M = V sum L_i rho_i against the integral of m_in - m_out, "
                "E = V sum L_i (rho_i h_i - P) against the integral of m_in h_in - m_out h_out - Q1 - Q2 - Q3\n");
    std::printf("| example | M(0), g | M(end), g | flowed in, g | jumps at switches, g | unexplained, g | "
                "/ M(0) | worst along the run, g | E unexplained, J | / integral of Q |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // Loaded by its full path from the build folder, so the balances do not go through the
    // counter.
    const PropertyFunction props = library_props((libraries / "libCoolProp.so").string());
    for (const auto &[model, csv_path] : balances) {
        const CondenserBlock c = condenser_of(read_model(model));
        const kvtest::Csv csv = kvtest::parse_csv(read_file(csv_path));
        const kvtest::Balance m = kvtest::zone_balance(csv, c.name, c.in, c.p.V, c.p.refrigerant, props);
        double heat = 0.0; // integral of Q1 + Q2 + Q3, J
        // Trapezoidal rule over the recorded rows: heat flows of 1000 and 1200 W at two rows 0.5 s
        // apart add 0.5 x 2200 x 0.5 = 550 J. It starts at the second row, so a CSV with a single
        // row leaves heat at 0.
        for (std::size_t r = 1; r < csv.rows.size(); ++r) {
            auto q = [&](std::size_t k) {
                return csv.at(k, c.name + ".0[12]") + csv.at(k, c.name + ".0[13]") + csv.at(k, c.name + ".0[14]");
            };
            heat += 0.5 * (q(r) + q(r - 1)) * (csv.at(r, "time") - csv.at(r - 1, "time"));
        }
        // The factor 1e3 turns kg into g; energies stay in J. The last ratio is printed as 0 when
        // no positive heat was integrated, which avoids a division by zero.
        std::printf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.2e | %.3f | %.3f | %.2e |\n", model.filename().c_str(),
                    1e3 * m.start.M, 1e3 * m.end.M, 1e3 * m.inflow, 1e3 * m.mass_jumps, 1e3 * m.mass_error(),
                    std::fabs(m.mass_error()) / m.start.M, 1e3 * m.worst_row_error, m.energy_error(),
                    heat > 0 ? std::fabs(m.energy_error()) / heat : 0.0);
        // One further line per phase of constant mode, to show in which part of the run an
        // unexplained change arose.
        for (const kvtest::ModePhase &ph : m.phases)
            std::printf("|   mode %g from %g to %g s | | | | | %.3f | | | %.3f | |\n", ph.mode, ph.t0, ph.t1,
                        1e3 * ph.unexplained_mass, ph.unexplained_energy);
    }
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 3;
    std::vector<fs::path> examples;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A --runs at the end of the line, with no number after it, fails this test and is
        // reported as an unknown option below.
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs < 1) {
                std::fprintf(stderr, "condenser_dynamics_bench: --runs takes a positive whole number\n");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            std::printf("usage: condenser_dynamics_bench [--runs N] [EXAMPLE.json ...]\n");
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "condenser_dynamics_bench: unknown option '%s'\n", a.c_str());
            return 2;
        } else {
            // Made absolute at once, since the working directory changes later and relative paths
            // would then point elsewhere.
            examples.push_back(fs::absolute(a));
        }
    }
    // The order matters: the first example also supplies the operating point of the derivative
    // calls.
    if (examples.empty())
        for (const char *e : {"condenser.json", "condenser_water.json", "condenser_switching.json"})
            examples.push_back(fs::path(KELVARN_SOURCE_DIR) / "examples" / e);
    try {
        // The process number in the name gives benches that run at the same time separate folders.
        const fs::path scratch = fs::temp_directory_path() / ("condenser_dynamics_bench_" + std::to_string(::getpid()));
        // Removes the folder when the try block is left, by an exception as well as normally.
        struct Cleanup {
            fs::path p;
            ~Cleanup() { fs::remove_all(p); }
        } cleanup{scratch};
        // Must precede derivative_calls, which opens the counter by a relative path.
        kvbench::enter_counting_folder(scratch / "counter");
        derivative_calls(examples.front());
        runs_and_balances(examples, scratch, runs);
        // Leaves the scratch folder before the cleanup deletes it, so that the process does not
        // stand in a removed directory.
        fs::current_path(KELVARN_BUILD_DIR);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "condenser_dynamics_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
