// kelvarn: runs refrigeration-cycle models built from S-function plug-ins.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "describe.hpp"
#include "error.hpp"
#include "fmu/interface.hpp"
#include "fmu/pack.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "progress.hpp"
#include "recorder.hpp"
#include "signal_table.hpp"
#include "simulation.hpp"
#include "steady.hpp"
#include "steady_command.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace {

// Exit statuses that scripts can rely on. Status 2 means the request was refused before a run
// wrote its first row, so the usage errors and ModelError handlers here return it. Status 1 covers
// a run that failed later, an FMU that could not be packed and an exception main did not expect.
// MAIN_HELP documents these numbers, so the two must change together.
enum Exit { EXIT_OK = 0, EXIT_RUN_FAILED = 1, EXIT_BAD_INPUT = 2 };

// Goes to standard output when help is asked for, but to standard error after a usage error, so
// piped results are not mixed with it. The options each command's help lists must match what
// read_arguments accepts for that command.
const char *const MAIN_HELP =
    "usage: kelvarn <command> [options]\n"
    "\n"
    "Simulates refrigeration-cycle models whose blocks are S-function plug-ins\n"
    "(Throttle, Compressor, Evaporator, Condenser, or your own) and the host's\n"
    "built-in blocks (constant, step, timeseries, memory).\n"
    "\n"
    "commands:\n"
    "  run MODEL [-o CSV]   simulate MODEL and write the recorded signals as CSV\n"
    "  check MODEL          load, configure and wire MODEL, run what a run runs\n"
    "                       before its first row; print the block order\n"
    "  plot CSV ...         draw results: time series, p-h diagrams, a cycle's\n"
    "                       plots (tools/kelvarn_plot.py)\n"
    "  sweep MODEL ...      run MODEL over a list or grid of values, one process\n"
    "                       per case, on a Dask cluster (tools/kelvarn_sweep.py)\n"
    "  steady MODEL         solve for MODEL's equilibrium (operating point)\n"
    "  fmu MODEL -o FMU     pack MODEL into an FMI 2.0 co-simulation FMU\n"
    "  describe BLOCK|MODEL the names, units and meanings of a block type's\n"
    "                       signals, or of every block of MODEL\n"
    "\n"
    "Run 'kelvarn <command> --help' for the options of a command.\n"
    "Exit status: 0 success, 1 the run failed after its first row, 2 bad model\n"
    "(a block's refusal before the first row included) or usage.\n";

const char *const RUN_HELP =
    "usage: kelvarn run MODEL [-o CSV] [--header indices|names] [--start initial|steady] [--plugins DIR]... [--quiet]\n"
    "\n"
    "Simulates MODEL (a JSON model file) from its start to its stop time and\n"
    "writes one CSV row per output time: a time column, then one column per\n"
    "recorded signal (block.port[element]). Where a block's update changes its\n"
    "states (a mode switch, a reset), two rows of that time show the values\n"
    "before and after. Rows are flushed as the run goes, so a run that stops\n"
    "on an error keeps the rows computed before it.\n"
    "\n"
    "  -o, --output CSV   results file (default: standard output)\n"
    "  --header names     name the columns by the blocks' declared signals,\n"
    "                     with units: 'time [s]', 'condenser.subcooling [K]'\n"
    "                     (an element without a name keeps block.port[element]);\n"
    "                     the default, indices, writes 'time', 'condenser.0[2]'\n"
    "  --start steady     start at the equilibrium 'kelvarn steady' finds from\n"
    "                     the initial conditions (the model's solver.start\n"
    "                     sets the same); --start initial: at the initial\n"
    "                     conditions\n"
    "  --plugins DIR      also look for plug-ins in DIR (repeatable); the\n"
    "                     folder 'plugins' beside the kelvarn program is\n"
    "                     always searched\n"
    "  -q, --quiet        no progress bar (shown on a terminal only) and no\n"
    "                     summary on standard error\n"
    "\n"
    "Plug-ins load the property library from Kelvarn_files/ in the current\n"
    "folder.\n";

const char *const CHECK_HELP =
    "usage: kelvarn check MODEL [--plugins DIR]... [--quiet]\n"
    "\n"
    "Loads MODEL, loads and configures its plug-ins, checks the wiring (port\n"
    "widths, references to blocks, ports and elements), the execution order\n"
    "and the recorded signals, runs what a run runs before its first row\n"
    "(mdlStart, mdlInitializeConditions, the solver's set-up, mdlOutputs of\n"
    "every block at the start time, the algebraic loops solved) without\n"
    "recording, and prints the blocks in the order they run and each\n"
    "algebraic loop with the signals it is cut at. It reports every error a\n"
    "run would report before its first row. A model with an \"fmu\" section\n"
    "has it checked too.\n";

const char *const DESCRIBE_HELP =
    "usage: kelvarn describe BLOCK|MODEL [--json] [--plugins DIR]...\n"
    "\n"
    "BLOCK, a block type (an S-function such as Condenser, or a built-in:\n"
    "constant, step, timeseries, memory): its ports, and for each element its\n"
    "name, unit, meaning and, for inputs, the physical range.\n"
    "MODEL, a model file: every block as configured, each output element as\n"
    "block.port[element] and by name (block.name), with unit and meaning.\n"
    "Model files take either form wherever they name a signal.\n"
    "\n"
    "  --json          the same as JSON, for tools\n"
    "  --plugins DIR   also look for plug-ins in DIR (repeatable)\n";

const char *const FMU_HELP =
    "usage: kelvarn fmu MODEL -o FILE.fmu [--plugins DIR]...\n"
    "\n"
    "Packs MODEL into one FMI 2.0 co-simulation FMU for 64-bit Linux: its\n"
    "modelDescription.xml (the inputs, outputs and parameters of the model's\n"
    "\"fmu\" section, or the recorded signals as outputs), the FMU's library\n"
    "over this host, the model's plug-ins, the property library with CoolProp,\n"
    "the model and its data files, and a page of documentation.\n"
    "\n"
    "  -o, --output FILE.fmu   the FMU to write (required)\n"
    "  --plugins DIR           also look for plug-ins in DIR (repeatable)\n";

// Finds the folder of the running program. Everything resource_dir locates starts from this
// answer.
std::string program_dir(const char *argv0)
{
    namespace fs = std::filesystem;
    std::error_code ec;
#if defined(__linux__)
    // On Linux this link names the running executable itself, so the result depends neither on the
    // current folder nor on how the program was called. The error_code overload makes a failure
    // fall through to argv0 instead of throwing.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path().string();
#endif
    // argv0 is resolved against the current folder: "./build/kelvarn" called from /home/x gives
    // /home/x/build.
    fs::path p = fs::absolute(argv0, ec);
    return p.parent_path().string();
}

// The folder of the program's own files (plugins/, fmu/, Kelvarn_files/,
// tools/, python): beside the program in a build folder, ../lib/kelvarn in
// an installation (cmake/KelvarnInstall.cmake).
std::string resource_dir(const char *argv0)
{
    namespace fs = std::filesystem;
    // The presence of a plugins folder decides which layout applies. With the program in
    // /opt/k/bin, /opt/k/bin/plugins is tried first, then /opt/k/lib/kelvarn/plugins. An
    // unreadable folder counts as absent, because the error goes to ec.
    const fs::path here = program_dir(argv0);
    std::error_code ec;
    if (fs::is_directory(here / "plugins", ec)) return here.string();
    const fs::path installed = here.parent_path() / "lib" / "kelvarn";
    if (fs::is_directory(installed / "plugins", ec)) return installed.string();
    // Neither layout was found. The program's own folder is still returned, so that later messages
    // about a missing file name a definite path.
    return here.string();
}

// What read_arguments gathers for the command functions. An empty `start` means the command line
// did not say, which leaves the choice to the model file. An empty `output` means standard output
// for a run, but is refused for fmu.
struct Options {
    std::string command, model, output, header = "indices", start;
    std::vector<std::string> plugin_dirs;
    bool quiet = false, help = false, json = false;
};

// On platforms other than Linux and macOS the answer is false, which also switches the progress
// bar off there.
bool is_terminal(std::FILE *f)
{
#if defined(__linux__) || defined(__APPLE__)
    return ::isatty(::fileno(f)) != 0;
#else
    (void)f;
    return false;
#endif
}

// A bar on standard error, only when that is a terminal, and not when the
// rows themselves go to the same terminal.
bool show_progress(const Options &o)
{
    // With both streams on a terminal, "run M" shows no bar, since rows and bar would overwrite
    // one another. "run M > f.csv" and "run M -o f.csv" both show it, since only the bar reaches
    // the screen.
    const bool rows_on_stdout = o.output.empty() || o.output == "-";
    return !o.quiet && is_terminal(stderr) && !(rows_on_stdout && is_terminal(stdout));
}

// What the algebraic loops cost, for the closing line.
std::string loops(const kv::RunStats &st)
{
    // Without loop solutions the text is empty, so summary() can append the result
    // unconditionally.
    if (st.loop_solves == 0) return "";
    char buf[256];
    std::snprintf(buf, sizeof buf, "; algebraic loops: %zu solutions, %zu evaluations, %zu Jacobians", st.loop_solves,
                  st.loop_evaluations, st.loop_jacobians);
    return buf;
}

// The closing line of a run: what was simulated and what it cost.
std::string summary(const kv::RunStats &st, const kv::Model &model, const kv::Recorder &recorder)
{
    char buf[512];
    // All three counters must be zero for the short form. One that is not zero means derivatives
    // were evaluated, and the longer line below then reports them.
    if (st.rhs_evaluations == 0 && st.major_derivatives == 0 && st.jacobian_evaluations == 0) {
        // no continuous states: nothing was integrated
        std::snprintf(buf, sizeof buf, "simulated %g s (t = %g to %g s) with %s: %zu major steps, %zu restarts, %zu rows, %.3f s wall time",
                      st.t_end - model.solver.start_time, model.solver.start_time, st.t_end, st.method.c_str(),
                      st.major_steps, st.restarts, recorder.rows(), st.wall_seconds);
        return buf + loops(st);
    }
    // The simulated span is taken from t_end, the time actually reached, and not from the model's
    // stop time, because a block can end the run early. A start at 10 and an end at 70 reads
    // "simulated 60 s (t = 10 to 70 s)".
    std::snprintf(buf, sizeof buf,
                  "simulated %g s (t = %g to %g s) with %s: %zu major steps, %zu right-hand-side evaluations "
                  "(+%zu at major steps), %zu Jacobian evaluations, %zu restarts, %zu rows, %.3f s wall time",
                  st.t_end - model.solver.start_time, model.solver.start_time, st.t_end, st.method.c_str(),
                  st.major_steps, st.rhs_evaluations, st.major_derivatives, st.jacobian_evaluations, st.restarts,
                  recorder.rows(), st.wall_seconds);
    return buf + loops(st);
}

// 'kelvarn plot' and 'kelvarn sweep' are Python tools: the process becomes
// the project environment's Python running the tool, both found among the
// program's own files (KELVARN_PYTHON in the environment names another
// interpreter). The tool learns this program's path from KELVARN_PROGRAM
// and its plug-in folder from KELVARN_PLUGINS.
int run_tool(const std::string &tool, const std::vector<std::string> &args, const char *argv0)
{
    // The tools and the default interpreter come from the resource folder, which in an
    // installation is not the folder of the program. KELVARN_PROGRAM below is therefore built from
    // program_dir instead.
    const std::filesystem::path own = resource_dir(argv0);
    const char *env_python = std::getenv("KELVARN_PYTHON");
    // A variable that is set but empty counts as unset. The value has to be a path to the
    // interpreter: neither the existence test below nor execv searches PATH for a bare name.
    const std::string python = env_python && *env_python ? env_python : (own / "python").string();
    const std::string script = (own / "tools" / ("kelvarn_" + tool + ".py")).string();
    std::error_code ec;
    // Tested ahead of execv so that the message can tell the user how to get the environment,
    // where execv alone would give only a system error text.
    if (!std::filesystem::exists(python, ec)) {
        std::cerr << "kelvarn: " << tool << " needs the project's Python environment, and '" << python
                  << "' does not exist (scripts/setup.sh creates it; KELVARN_PYTHON names another)\n";
        return EXIT_BAD_INPUT;
    }
    if (!std::filesystem::exists(script, ec)) {
        std::cerr << "kelvarn: " << tool << ": the tool '" << script << "' is missing\n";
        return EXIT_BAD_INPUT;
    }
#if defined(__linux__) || defined(__APPLE__)
    // Both variables must be set before execv, since the new program image inherits the
    // environment as it stands at that call.
    const std::string self = (std::filesystem::path(program_dir(argv0)) / "kelvarn").string();
    ::setenv("KELVARN_PROGRAM", self.c_str(), 1);
    ::setenv("KELVARN_PLUGINS", (own / "plugins").c_str(), 1);
    // By convention the first entry is the program's own name, then comes the script, then the
    // user's arguments. For "plot a.csv" that gives python, kelvarn_plot.py, a.csv.
    std::vector<std::string> all{python, script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> c_args;
    // The pointers refer to the characters held by `all`, so `all` must be complete before this
    // loop and must not change after it. Growing the vector could move the strings and leave the
    // pointers dangling.
    for (std::string &a : all) c_args.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    c_args.push_back(nullptr);
    ::execv(python.c_str(), c_args.data());
    // Reached only when execv failed, as a successful call does not return. errno still has to be
    // the one execv set, so no other call belongs between the two.
    std::cerr << "kelvarn: " << tool << ": cannot start '" << python << "': " << std::strerror(errno) << "\n";
    return EXIT_BAD_INPUT;
#else
    (void)args;
    (void)argv0;
    std::cerr << "kelvarn: " << tool << ": run " << python << " " << script << " on this platform\n";
    return EXIT_BAD_INPUT;
#endif
}

// Only the message is escaped, because it can contain text from the command line. The help is the
// program's own text and needs its line breaks.
int usage_error(const std::string &msg, const char *help)
{
    std::cerr << "kelvarn: " << kv::printable(msg) << "\n\n" << help;
    return EXIT_BAD_INPUT;
}

// One line of a message on standard error, control characters escaped.
void say(const std::string &msg) { std::cerr << "kelvarn: " << kv::printable(msg) << "\n"; }

// What the results file `output` would overwrite among the files the model
// reads (the model file, a time series' points, the plug-ins), or "".
// Files are compared by identity, so another spelling of the path, a
// symbolic or a hard link is caught too.
std::string overwritten_input(const std::string &output, const kv::Model &model, const kv::Diagram &diagram)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A file that does not exist yet cannot be one of the inputs, and standard output has no path
    // to compare. Both cases end here with "", which the caller reads as no clash.
    if (output.empty() || output == "-" || !fs::exists(output, ec)) return "";
    // A comparison that fails, for example because the input file is missing, gives false through
    // the error_code overload. It then counts as a different file instead of ending the run with
    // an exception.
    const auto same = [&](const std::string &file) {
        std::error_code e;
        return fs::equivalent(output, file, e);
    };
    // The model file is tested on its own because the loop below covers only files that blocks
    // report through files_read().
    if (same(model.path)) return "the model file itself";
    for (const auto &b : diagram.blocks())
        for (const auto &file : b->files_read())
            if (same(file)) return "the file " + kv::in_quotes(file) + " that " + b->label() + " reads";
    return "";
}

// A usage error reported: `exit_code` set, and false for read_arguments.
bool fail_usage(int &exit_code, const std::string &msg, const char *help)
{
    // The constant false lets read_arguments report and leave in a single return statement.
    exit_code = usage_error(msg, help);
    return false;
}

// Reads the command line into `o`. False when there is nothing more to do
// (help shown, or a usage error reported): `exit_code` says how it ended.
bool read_arguments(const std::vector<std::string> &args, Options &o, int &exit_code)
{
    // Success is set first, so the paths that only show help can return false without touching it.
    // main then exits with 0 for help and 2 for a usage error.
    exit_code = EXIT_OK;
    if (args.empty()) return fail_usage(exit_code, "no command given", MAIN_HELP);
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::cout << MAIN_HELP;
        return false;
    }
    o.command = args[0];
    // This chain is also the list of commands accepted here: one without a help text is rejected
    // as unknown just below. plot, sweep and steady do not appear because main hands them on
    // before calling this function. A new command needs an entry here as well as a branch in main.
    const char *help = o.command == "run" ? RUN_HELP : o.command == "check" ? CHECK_HELP : o.command == "fmu" ? FMU_HELP
                     : o.command == "describe" ? DESCRIBE_HELP : nullptr;
    if (!help) return fail_usage(exit_code, "unknown command '" + o.command + "'", MAIN_HELP);
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The reference stays bound to the option even after value() has advanced i, so error
        // messages name the option and not its value.
        const std::string &a = args[i];
        // Takes the following argument as the option's value and steps over it. For "run m.json -o
        // out.csv", i is 2 at -o, value() moves it to 3 and returns "out.csv", and the loop then
        // ends at 4. The value is taken as it stands, so "-o -" selects standard output.
        auto value = [&](const char *what) -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs " + what);
            return args[++i];
        };
        try {
            if (a == "-h" || a == "--help") {
                // Help is only noted here and shown after the loop, so a mistake in a later
                // argument is still reported as a usage error.
                o.help = true;
            } else if (a == "--plugins") {
                // Folders are collected in the order given; main appends the program's own plugins
                // folder after them.
                o.plugin_dirs.push_back(value("a folder"));
            } else if ((o.command == "run" || o.command == "fmu") && (a == "-o" || a == "--output")) {
                o.output = value("a file name");
            } else if (o.command == "run" && a == "--header") {
                o.header = value("indices or names");
                if (o.header != "indices" && o.header != "names")
                    return fail_usage(exit_code, "--header takes 'indices' or 'names', not '" + o.header + "'", help);
            } else if (o.command == "describe" && a == "--json") {
                o.json = true;
            } else if (o.command == "run" && a == "--start") {
                o.start = value("initial or steady");
                if (o.start != "initial" && o.start != "steady")
                    return fail_usage(exit_code, "--start " + o.start + ": give initial or steady", help);
            } else if (a == "-q" || a == "--quiet") {
                o.quiet = true;
            } else if (!a.empty() && a[0] == '-' && a != "-") {
                // Options of another command end up here too: the tests above include the command
                // name, so "check M --json" is refused as unknown for check. A lone "-" is let
                // through as a positional argument.
                return fail_usage(exit_code, "unknown option '" + a + "' for " + o.command, help);
            } else if (o.model.empty()) {
                o.model = a;
            } else {
                return fail_usage(exit_code, "more than one model file given ('" + o.model + "', '" + a + "')", help);
            }
        } catch (const std::invalid_argument &e) {
            return fail_usage(exit_code, e.what(), help);
        }
    }
    // Comes before the test for a missing model, so "kelvarn run --help" works without one.
    if (o.help) {
        std::cout << help;
        return false;
    }
    if (o.model.empty()) return fail_usage(exit_code, "no model file given", help);
    // Unlike a run, the packer has no standard output fallback, so the file name is compulsory.
    if (o.command == "fmu" && o.output.empty()) return fail_usage(exit_code, "no FMU file given (-o FILE.fmu)", help);
    return true;
}

// kelvarn describe BLOCK|MODEL
int describe_command(const Options &o, kv::PluginLoader &plugins)
{
    // The form of the argument alone decides: a name that is_identifier accepts is taken as a
    // block type, even if a file of that name exists. Anything else is loaded as a model file.
    if (kv::is_identifier(o.model)) {
        kv::describe_block_type(o.model, plugins, o.json, std::cout);
    } else {
        const kv::Model model = kv::load_model(o.model);
        // The diagram is built by the Simulation, so the description shows the blocks as this
        // model configures them. No time step is taken.
        kv::Simulation sim(model, plugins);
        kv::describe_diagram(o.model, sim.diagram(), o.json, std::cout);
    }
    return EXIT_OK;
}

// kelvarn fmu MODEL -o FMU
int fmu_command(const Options &o, const std::vector<std::string> &folders, const std::string &own)
{
    kv::PackOptions po;
    po.model_path = o.model;
    po.output = o.output;
    po.plugin_folders = folders;
    po.program_dir = own;
    try {
        // The report is printed to standard error, and megabytes are decimal: 2500000 bytes appear
        // as 2.5 MB.
        const kv::PackReport r = kv::pack_fmu(po);
        if (!o.quiet)
            std::fprintf(stderr, "kelvarn: wrote %s (model identifier %s, %zu inputs, %zu outputs, %zu parameters, %.1f MB)\n",
                         o.output.c_str(), r.model_identifier.c_str(), r.inputs, r.outputs, r.parameters,
                         static_cast<double>(r.bytes) / 1e6);
    } catch (const kv::ModelError &) {
        // Passed on so that main reports it as a bad model with status 2. Without this handler,
        // which has to stand before the general one, it would be reported as a packing failure
        // with status 1.
        throw;
    } catch (const std::exception &e) {
        say(o.model + ": cannot pack the FMU: " + e.what());
        return EXIT_RUN_FAILED;
    }
    return EXIT_OK;
}

// kelvarn check MODEL: what a run refuses before its first row, without
// recording.
int check_command(const Options &o, kv::PluginLoader &plugins)
{
    const kv::Model model = kv::load_model(o.model);
    kv::Simulation sim(model, plugins);
    (void)sim.diagram().recorded(model);
    // Runs after the recorded signals have been resolved, so a wrong signal reference is reported
    // before any block is started.
    sim.check();
    // Computed before the first line is printed, so that an error in the fmu section leaves no
    // half-finished listing on standard output. A model without that section skips the work and
    // gives 0.
    const std::size_t fmu_variables = model.fmu ? kv::fmu_interface(model, sim.diagram()).variables.size() : 0;
    std::cout << o.model << ": " << sim.diagram().order().size() << " blocks, in execution order:\n";
    for (const kv::Block *b : sim.diagram().order()) {
        std::cout << "  " << b->name() << " (" << b->type() << ")";
        std::cout << "  inputs [";
        // The separator is written before each width except the first, so ports of widths 4 and 1
        // print as "inputs [4 1]" and a block without inputs prints "inputs []".
        for (std::size_t p = 0; p < b->inputs.size(); ++p) std::cout << (p ? " " : "") << b->inputs[p].width;
        std::cout << "]  outputs [";
        for (std::size_t p = 0; p < b->outputs_.size(); ++p) std::cout << (p ? " " : "") << b->outputs_[p].size();
        std::cout << "]";
        if (!b->x.empty()) std::cout << "  " << b->x.size() << " continuous states";
        if (!b->xd.empty()) std::cout << "  " << b->xd.size() << " discrete states";
        std::cout << "\n";
    }
    for (const auto &loop : sim.diagram().loops())
        std::cout << "algebraic loop of " << loop->block_names() << ": cut at " << loop->cut_names() << "\n";
    if (sim.num_states() > 0)
        std::cout << "solver: " << sim.method() << " for " << sim.num_states() << " continuous states\n";
    if (model.fmu) std::cout << "fmu: " << fmu_variables << " variables\n";
    return EXIT_OK;
}

// kelvarn run MODEL
int run_command(const Options &o, kv::PluginLoader &plugins)
{
    kv::Model model = kv::load_model(o.model);
    // The command line takes precedence over the model file: "--start initial" gives an ordinary
    // start even where solver.start says steady.
    const bool steady_start = (o.start.empty() ? model.solver.start : o.start) == "steady";
    if (steady_start) {
        // The run starts at the equilibrium of its initial conditions.
        try {
            // Must come before the Simulation below is constructed, because that one has to be
            // built from the solved model. The solver receives the model and the plug-in loader
            // and works with default settings.
            const kv::SteadyResult eq = kv::solve_steady(model, plugins, kv::SteadySettings{});
            if (!o.quiet)
                std::fprintf(stderr, "kelvarn: started at the equilibrium (%ld Newton iterations, largest scaled residual %.3g, %.3f s)\n",
                             eq.iterations, eq.max_scaled_residual, eq.wall_seconds);
            // Shown even with --quiet, which drops only the progress bar and the informational
            // lines.
            if (!eq.instability.empty()) say("warning: " + eq.instability);
            // From here on `model` is the solved one, and the simulation, the recorded signals and
            // the summary are all based on it.
            model = kv::solved_model(model, eq);
        } catch (const kv::SteadyFailure &e) {
            say(o.model + ": cannot start at the equilibrium: " + e.what() +
                " (nothing was written; --start initial runs from the initial conditions)");
            // No row exists yet, so this counts as a refusal with status 2 and not as a failed
            // run.
            return EXIT_BAD_INPUT;
        }
    }
    kv::Simulation sim(model, plugins);
    // Resolved before the Recorder is created, so a wrong reference ends the command through
    // main's ModelError handler with no results file involved.
    std::vector<kv::Signal> signals = sim.diagram().recorded(model);
    // Has to precede the Recorder, which is given the output path: the check protects the inputs
    // only while nothing has been written to that path.
    if (const std::string clash = overwritten_input(o.output, model, sim.diagram()); !clash.empty()) {
        say(o.model + ": the results file " + kv::in_quotes(o.output) + " is " + clash +
            "; give -o another file (nothing was written)");
        return EXIT_BAD_INPUT;
    }
    // Only the column title changes. Block, port and element still identify the signal, so the
    // recorded values are the same with either header.
    if (o.header == "names")
        for (kv::Signal &s : signals) s.column = kv::named_column(*s.block, s.port, s.element);
    // The signals are moved into the recorder, so `signals` must not be used after this line. Any
    // change to the columns belongs above it.
    kv::Recorder recorder(o.output, std::move(signals));
    if (o.header == "names") recorder.set_time_column("time [s]");
    // Stays null when no bar is wanted, which is why each later use tests it first.
    std::unique_ptr<kv::ProgressBar> progress;
    if (show_progress(o)) {
        progress = std::make_unique<kv::ProgressBar>(stderr, model.solver.start_time, model.solver.stop_time);
        // The callback holds a reference to the local pointer, not to the bar, so `progress` has
        // to stay in place and non-null while sim.run() is working.
        sim.on_major_step([&progress](double t) { progress->update(t); });
    }
    try {
        const kv::RunStats st = sim.run(recorder);
        // The bar is closed before anything else is written, since it shares standard error with
        // the summary and the messages. Both handlers below do the same.
        if (progress) progress->finish();
        if (!o.quiet) std::fprintf(stderr, "kelvarn: %s\n", summary(st, model, recorder).c_str());
        // A stop requested by a block is a normal end: it is mentioned after the summary, and the
        // command still returns success.
        if (!st.stopped_by.empty() && !o.quiet)
            say(o.model + ": " + st.stopped_by + " asked the run to stop at t = " + kv::format_number(st.t_end) + " s");
    } catch (const kv::RunError &e) {
        if (progress) progress->finish();
        std::string hint;
        // This advice is withheld when the run already started at the equilibrium, because
        // proposing --start steady would be pointless then. Such a run can still get the more
        // general hint from the second branch, which points back to the block's own warning.
        if (const kv::Block *b = sim.warned_and_failed_at_start(); b && !steady_start)
            hint = ". The " + b->label() + " warned about its state at t = " + kv::format_number(b->first_warning_time) +
                   " s (above) before failing at the first step: if its initial conditions are hand-written, "
                   "`kelvarn run " + o.model + " --start steady` starts the run at the model's equilibrium instead "
                   "(`kelvarn steady " + o.model + " -o SOLVED.json` writes that point as a model file)";
        else if (const kv::Block *w = sim.warned_and_failed())
            hint = ". The " + w->label() + " warned about its state at t = " + kv::format_number(w->first_warning_time) +
                   " s (above): that line says what is inconsistent and what to change";
        say(o.model + ": " + e.what() + hint);
        // Without rows there is no last time to report. Otherwise the user learns how far the file
        // can be used: the rows recorded before the error are kept.
        if (recorder.rows() > 0)
            std::cerr << "kelvarn: the results keep " << recorder.rows() << " rows, up to t = " << recorder.last_time() << " s\n";
        return EXIT_RUN_FAILED;
    } catch (const kv::ModelError &e) {
        // Caught here and not left to main so that the progress bar is closed before the message
        // appears. The status is the same 2 that main would give.
        if (progress) progress->finish();
        say(o.model + ": " + e.what());
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The Python tools parse their own options, so their arguments are passed on unread, without
    // the command word. This must stay ahead of read_arguments, which would call these commands
    // unknown.
    if (!args.empty() && (args[0] == "plot" || args[0] == "sweep"))
        return run_tool(args[0], std::vector<std::string>(args.begin() + 1, args.end()), argv[0]);
    // steady also does its own parsing, but receives the full list including the command word,
    // along with the program's own plug-in folder.
    if (!args.empty() && args[0] == "steady")
        return kv::steady_command(args, {(std::filesystem::path(resource_dir(argv[0])) / "plugins").string()});
    Options o;
    int exit_code = EXIT_OK;
    // False covers both help shown and a usage error. exit_code tells them apart.
    if (!read_arguments(args, o, exit_code)) return exit_code;

    std::vector<std::string> folders = o.plugin_dirs;
    const std::string own = resource_dir(argv[0]);
    // Added after the user's folders, so the program's own plug-ins are available without any
    // --plugins option.
    folders.push_back((std::filesystem::path(own) / "plugins").string());
    // The blocks bind Kelvarn_files/libCoolProp.so of the current folder, as
    // they are written; the packer takes the program's own.
    kv::PluginLoader plugins(folders);

    try {
        // read_arguments lets only four commands through, so whatever is not describe, fmu or
        // check must be run.
        if (o.command == "describe") return describe_command(o, plugins);
        if (o.command == "fmu") return fmu_command(o, folders, own);
        if (o.command == "check") return check_command(o, plugins);
        return run_command(o, plugins);
    } catch (const kv::ModelError &e) {
        // With the model "m.json", a message "m.json: bad port" is printed unchanged, while "bad
        // port" becomes "m.json: bad port". The test looks only at the start of the message, so
        // the name appearing further on does not suppress the prefix.
        const std::string msg = e.what();
        // Messages from the file itself already start with its name.
        say(msg.rfind(o.model, 0) == 0 ? msg : o.model + ": " + msg);
        return EXIT_BAD_INPUT;
    } catch (const std::exception &e) {
        // Expected failures have been handled by now, so what arrives here is marked as internal
        // and gets status 1, which keeps it apart from a bad model.
        say(std::string("internal error: ") + e.what());
        return EXIT_RUN_FAILED;
    }
    return EXIT_OK;
}
