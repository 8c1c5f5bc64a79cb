// kelvarn steady: the command line over solve_steady().
#include "steady_command.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "error.hpp"
#include "steady.hpp"

namespace kv {

// Turns the arguments of "kelvarn steady" into a SteadySettings, has solve_steady() find the
// equilibrium and reports the result as a table, a one-row CSV file and a solved model file.
// steady_command() reads the whole command line before it loads the model, so a usage error costs
// no solve. Bad arguments travel as std::invalid_argument from the parse helpers to the argument
// loop, which hands them to usage(). Errors raised while loading, solving or writing are caught at
// the end and become one line on standard error and an exit status.
const char *const STEADY_HELP =
    "usage: kelvarn steady MODEL [-o SOLVED.json] [--csv RESULTS.csv] [--at T]\n"
    "                      [--hold STATE=VALUE]... [--target SIGNAL=VALUE --free UNKNOWN]...\n"
    "                      [--tolerance TOL] [--plugins DIR]... [--quiet]\n"
    "\n"
    "Solves for MODEL's equilibrium with its inputs at the start time: every\n"
    "continuous state's derivative zero, every memory block's output equal to\n"
    "its input, every discrete state unchanged by its block's update. Prints a\n"
    "table of the states, memory values and recorded signals at the solution,\n"
    "the iterations and the final residuals.\n"
    "\n"
    "  -o, --output FILE     write the model with its initial states and memory\n"
    "                        values at the solution (a run of it holds still)\n"
    "  --csv FILE            also write the recorded signals at the solution as\n"
    "                        a results file of one row (time = the inputs' time)\n"
    "  --at T                the inputs' values at time T (s)\n"
    "  --hold STATE=VALUE    pin a state or memory element (\"condenser.P\",\n"
    "                        \"condenser.x[1]\", \"suction.0[0]\") at VALUE\n"
    "  --target SIGNAL=VALUE an extra equation: the signal (\"condenser.0[2]\")\n"
    "                        equals VALUE; each needs one --free\n"
    "  --free UNKNOWN        an unknown the targets decide: a state or memory\n"
    "                        element (its own balance gives way to the target)\n"
    "                        or a constant block's value (\"opening.0[0]\")\n"
    "  --tolerance TOL       Euclidean norm of the scaled residuals accepted\n"
    "                        (default 1e-8: the states moving by at most 1e-8\n"
    "                        of their sizes per second); Newton aims at 1/100\n"
    "                        of it\n"
    "  --plugins DIR         also look for plug-ins in DIR (repeatable)\n"
    "  -q, --quiet           no table, only errors\n"
    "\n"
    "Where no equilibrium is found, one line on standard error says why; without\n"
    "--quiet the notes of what the solve did before it stopped (start point\n"
    "moved, mode switches, conserved quantities) come first, on standard output.\n"
    "\n"
    "Exit status: 0 solved, 1 no equilibrium found, 2 bad model or usage.\n";

namespace {

// These values are the process's exit status and have to agree with the last line of STEADY_HELP.
// NOT_SOLVED is also returned when a result file cannot be written. The enum is unscoped so that
// its values convert to the int the functions return.
enum Exit { OK = 0, NOT_SOLVED = 1, BAD_INPUT = 2 };

// Returns the status as well as printing, so a caller can leave with "return usage(...)".
int usage(const std::string &msg)
{
    std::cerr << "kelvarn: " << printable(msg) << "\n\n" << STEADY_HELP;
    return BAD_INPUT;
}

// Accepts text only if std::stod consumes all of it and the value is finite; `what` opens the
// error message.
double parse_number(const std::string &text, const std::string &what)
{
    std::size_t used = 0;
    double v = 0.0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception &) {
        // Covers both empty or non-numeric text and a value out of range such as "1e400"; zero
        // makes the test below reject it.
        used = 0;
    }
    // "12abc" stops at used = 2 of 5 characters and is refused; "inf" is read in full but fails
    // isfinite.
    if (used == 0 || used != text.size() || !std::isfinite(v))
        throw std::invalid_argument(what + ": " + in_quotes(text) + " is not a finite number");
    return v;
}

// Splits at the first "=": "condenser.x[1]=300" gives the name "condenser.x[1]" and 300.0. Whether
// that name exists in the model is not checked here.
std::pair<std::string, double> parse_assignment(const std::string &text, const std::string &option)
{
    const auto eq = text.find('=');
    // eq == 0 means an empty name, as in "=300". An empty value, as in "condenser.P=", gets past
    // this test and is refused by parse_number.
    if (eq == std::string::npos || eq == 0) throw std::invalid_argument(option + " " + text + ": write NAME=VALUE");
    return {text.substr(0, eq), parse_number(text.substr(eq + 1), option + " " + text)};
}

void print_table(const Model &model, const SteadyResult &r, std::ostream &out)
{
    char buf[512];
    out << model.path << ": equilibrium at t = " << format_number(r.t) << " s (inputs at that time)\n";
    for (const std::string &n : r.notes) out << "  note: " << n << "\n";
    // An instability does not make the solve fail: it shows up here as a warning and the exit
    // status stays 0.
    if (!r.instability.empty()) out << "  warning: " << r.instability << "\n";
    out << "\nunknowns:\n";
    // The widths match those of the row format below, so change both together. They are minimums:
    // a name longer than 26 characters pushes its row to the right and is not cut.
    std::snprintf(buf, sizeof buf, "  %-26s %-6s %18s %18s %14s  %s\n", "name", "unit", "start", "solution",
                  "residual/size", "status");
    out << buf;
    for (const SteadyUnknown &u : r.unknowns) {
        std::snprintf(buf, sizeof buf, "  %-26s %-6s %18.10g %18.10g %14.3g  %s\n", u.name.c_str(),
                      u.unit.empty() ? "-" : u.unit.c_str(), u.start, u.value, u.scaled_residual, u.status.c_str());
        out << buf;
    }
    out << "  (a state's residual is dx/dt over its size per second, a memory's input - value over its size)\n";
    if (!r.targets.empty()) {
        out << "\ntargets:\n";
        for (const SteadyTarget &t : r.targets) {
            std::snprintf(buf, sizeof buf, "  %-26s wanted %.10g, reached %.10g\n", t.signal.c_str(), t.value, t.reached);
            out << buf;
        }
    }
    if (!r.discrete.empty()) {
        out << "\ndiscrete states (at rest: unchanged by their blocks' updates):\n";
        for (const auto &[name, v] : r.discrete) {
            std::snprintf(buf, sizeof buf, "  %-26s %.10g\n", name.c_str(), v);
            out << buf;
        }
    }
    out << "\nrecorded signals:\n";
    for (const SteadySignal &s : r.signals) {
        std::snprintf(buf, sizeof buf, "  %-26s %.10g\n", s.column.c_str(), s.value);
        out << buf;
    }
    // Start-up time is part of wall_seconds, hence the subtraction: 2.5 s in all with 2.0 s of
    // start-up prints 0.5 s solving.
    std::snprintf(buf, sizeof buf,
                  "\nsolved in %ld Newton iterations, %ld evaluations of the blocks, %.3f s (%.3f s start-up, "
                  "%.3f s solving); largest scaled residual %.3g\n",
                  r.iterations, r.evaluations, r.wall_seconds, r.startup_seconds, r.wall_seconds - r.startup_seconds,
                  r.max_scaled_residual);
    out << buf;
}

} // namespace

int steady_command(const std::vector<std::string> &args, const std::vector<std::string> &default_plugin_dirs)
{
    std::string model_path, output, csv_output;
    std::vector<std::string> folders;
    SteadySettings settings;
    bool quiet = false;
    // Starts at 1, so args[0] is skipped. --hold, --target, --free and --plugins accumulate when
    // repeated; for the other options that take a value, the last one wins.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as the option's value and advances i, so the loop does not read
        // it again as an option. A leading "-" is not special here, which lets "--at -5" work.
        auto value = [&](const char *what) -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs " + what);
            return args[++i];
        };
        try {
            if (a == "-h" || a == "--help") {
                std::cout << STEADY_HELP;
                return OK;
            } else if (a == "--plugins") {
                folders.push_back(value("a folder"));
            } else if (a == "-o" || a == "--output") {
                output = value("a file name");
            } else if (a == "--csv") {
                csv_output = value("a file name");
            } else if (a == "--at") {
                settings.at = parse_number(value("a time (s)"), "--at");
            } else if (a == "--hold") {
                settings.holds.push_back(parse_assignment(value("STATE=VALUE"), "--hold"));
            } else if (a == "--target") {
                settings.targets.push_back(parse_assignment(value("SIGNAL=VALUE"), "--target"));
            } else if (a == "--free") {
                settings.frees.push_back(value("a state, memory element or constant's value"));
            } else if (a == "--tolerance") {
                settings.tolerance = parse_number(value("a number"), "--tolerance");
                if (!(settings.tolerance > 0)) throw std::invalid_argument("--tolerance must be positive");
            } else if (a == "-q" || a == "--quiet") {
                quiet = true;
            } else if (!a.empty() && a[0] == '-') {
                // The option tests above must come first, since this branch takes whatever else
                // begins with "-"; a model path therefore cannot begin with one.
                return usage("unknown option '" + a + "' for steady");
            } else if (model_path.empty()) {
                model_path = a;
            } else {
                return usage("more than one model file given ('" + model_path + "', '" + a + "')");
            }
        } catch (const std::invalid_argument &e) {
            return usage(e.what());
        }
    }
    // Tested only after the loop because the model path may stand anywhere among the options.
    if (model_path.empty()) return usage("no model file given");
    // Folders from --plugins stay ahead of the default ones in the list.
    folders.insert(folders.end(), default_plugin_dirs.begin(), default_plugin_dirs.end());
    PluginLoader plugins(folders);
    // Puts the model path before a message unless the message already starts with it: "bad"
    // becomes "plant.json: bad", while "plant.json: bad" stays as it is.
    const auto say = [&](const std::string &msg) {
        std::cerr << "kelvarn: " << printable(msg.rfind(model_path, 0) == 0 ? msg : model_path + ": " + msg) << "\n";
    };
    try {
        const Model model = load_model(model_path);
        // Comes before the solve and before either file is written, so a clash costs no solving
        // time and the message's "nothing was written" holds.
        if (!output.empty()) {
            std::error_code ec;
            // equivalent() compares the files themselves, so "./plant.json" or a link to the model
            // is recognised too. It needs an existing file, hence exists() first; with ec, a file
            // system error counts as "not the same" and does not throw.
            if (std::filesystem::exists(output, ec) && std::filesystem::equivalent(output, model_path, ec)) {
                say("the solved model " + in_quotes(output) + " is the model file itself; give -o another file (nothing was written)");
                return BAD_INPUT;
            }
        }
        const SteadyResult r = solve_steady(model, plugins, settings);
        // Printed with --quiet too, and on standard error so that standard output carries only the
        // table.
        for (const std::string &m : r.messages) std::cerr << "kelvarn: at the solution: " << printable(m) << "\n";
        if (!quiet) print_table(model, r, std::cout);
        if (!csv_output.empty()) {
            // As a run writes its rows: a time column, then the signals.
            std::ofstream out(csv_output, std::ios::binary);
            out << "time";
            // Header and values both walk r.signals in order, which keeps each value under its own
            // name.
            for (const SteadySignal &s : r.signals) out << "," << s.column;
            const auto number = [&out](double v) {
                char buf[32]; // the shortest text that reads back as the same double
                // The shortest form of a double takes at most 24 characters, so 32 suffice.
                // to_chars writes no terminating zero, so the length comes from the end pointer.
                const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
                out.write(buf, end - buf);
            };
            out << "\n";
            number(r.t);
            for (const SteadySignal &s : r.signals) {
                out << ",";
                number(s.value);
            }
            out << "\n";
            // Closing first flushes what is still buffered, so the test below also catches a full
            // disk, not just a failed open or write.
            out.close();
            if (!out) {
                say("cannot write the results file " + in_quotes(csv_output));
                return NOT_SOLVED;
            }
        }
        if (!output.empty()) {
            std::ofstream out(output, std::ios::binary);
            out << solved_document(model, r).dump(2) << "\n";
            out.close();
            // Tested after close() for the same reason as the results file, which has already been
            // written by now if --csv was given.
            if (!out) {
                say("cannot write the solved model " + in_quotes(output));
                return NOT_SOLVED;
            }
            if (!quiet) std::cout << "wrote " << output << "\n";
        }
    } catch (const ModelError &e) {
        // The model or the settings are at fault, hence status 2, unlike the two handlers below.
        say(e.what());
        return BAD_INPUT;
    } catch (const SteadyFailure &e) {
        // SteadyFailure derives from std::runtime_error, so this handler must stay ahead of the
        // one for std::exception, which would take it and lose the notes.
        if (!quiet && !e.notes.empty()) {
            std::cout << model_path << ": what the solve did before it stopped\n";
            for (const std::string &n : e.notes) std::cout << "  note: " << n << "\n";
            // Pushes the notes out before say() writes to standard error, keeping the order
            // STEADY_HELP promises when both streams go to one place.
            std::cout.flush();
        }
        say(e.what());
        return NOT_SOLVED;
    } catch (const std::exception &e) {
        say(e.what());
        return NOT_SOLVED;
    }
    return OK;
}

} // namespace kv
