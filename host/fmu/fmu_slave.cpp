// The FMI 2.0 co-simulation functions of a Kelvarn FMU, over the same
// Simulation that `kelvarn run` drives: fmi2DoStep advances it to the next
// communication point with the model's own solver settings.
//
// States of an instance (the standard's state machine):
//   instantiated -> (fmi2EnterInitializationMode) initialization
//   -> (fmi2ExitInitializationMode) stepping -> (fmi2Terminate) terminated;
//   any failure -> error; fmi2Reset returns to instantiated from any state.
// A call the present state does not allow is refused with fmi2Error and a
// message, and changes nothing.
//
// Inputs hold the output element of their built-in block from the start;
// an input set at a communication point counts for that point's major step
// (its outputs are computed again before the step's updates). Parameters
// are written into the model before the run is built, which happens at the
// first output query of the initialization mode or at its end.
//
// Nothing here prints or exits: every error and block message goes to the
// importer's logger.
//
// Several instances may live in one process: each has its own model, run
// and blocks (the blocks keep their parameters and states per instance).
// What the instances of this library share is the plug-ins' process-wide
// storage (the property binding: every instance binds the same library,
// the FMU's own copy), CoolProp and the property library's kept states and
// call cache, and the route of block messages to a logger; none of them may
// be entered by two threads at once. So every call that reaches an
// instance holds one lock of the library: calls on different instances,
// from different threads, run one after the other, never interleaved
// within a call. A recursive lock, so that a logger may call back into the
// FMU.
#include <dlfcn.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_blocks.hpp"
#include "error.hpp"
#include "fmu/fmi2.h"
#include "fmu/interface.hpp"
#include "fmu/interface_file.hpp"
#include "fmu/package.hpp"
#include "grid.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "sfunction_block.hpp"
#include "simulation.hpp"
#include "steady.hpp"

namespace {

namespace fs = std::filesystem;
using kv::FmuVariable;

enum class State { Instantiated, Initialization, Stepping, Terminated, Error };

const char *state_name(State s)
{
    switch (s) {
    case State::Instantiated: return "instantiated";
    case State::Initialization: return "initialization mode";
    case State::Stepping: return "stepping";
    case State::Terminated: return "terminated";
    case State::Error: return "error";
    }
    return "?";
}

struct Instance {
    std::string name;
    fmi2CallbackLogger logger = nullptr;
    fmi2ComponentEnvironment env = nullptr;
    bool logging = false;

    std::string binaries; // binaries/linux64 of the unpacked FMU
    kv::Model model;      // as packed
    kv::FmuInterface iface;
    std::vector<double> values; // inputs and parameters as set (outputs unused)

    double start_time = 0.0, stop_time = 0.0;
    std::unique_ptr<kv::PluginLoader> plugins;
    std::unique_ptr<kv::Simulation> sim; // the run, once built
    bool outputs_stale = false;          // an input changed since the outputs were computed
    bool sim_stale = false;              // a parameter changed since the run was built
    State state = State::Instantiated;

    void log(fmi2Status status, const char *category, const std::string &msg) const
    {
        if (!logger) return;
        std::string escaped; // the logger reads the message as a printf format
        for (char ch : msg) {
            escaped += ch;
            if (ch == '%') escaped += '%';
        }
        logger(env, name.c_str(), status, category, escaped.c_str());
    }
    fmi2Status error(const std::string &msg, bool enter_error_state = true)
    {
        log(fmi2Error, "logStatusError", msg);
        if (enter_error_state) state = State::Error;
        return fmi2Error;
    }
};

// Every exported call that reaches an instance, or makes one, holds this
// lock for its whole length (see the head of the file).
class Serial {
public:
    Serial() : lock_(mutex()) {}

private:
    static std::recursive_mutex &mutex()
    {
        static std::recursive_mutex m;
        return m;
    }
    std::lock_guard<std::recursive_mutex> lock_;
};

// Without a stop time (fmi2SetupExperiment's stopTimeDefined false) the run
// is open-ended: its stop time lies this many output intervals after the
// start, as many output times as a model file may ask for.
constexpr double OPEN_END_INTERVALS = 1e9;

// Why fmi2SetReal refuses `value` for `v`, or "" when it takes it: every
// value must be a finite number, and an input's within its range.
std::string refusal(const FmuVariable &v, double value)
{
    const char *what = v.kind == FmuVariable::Kind::Input ? "the input " : "the parameter ";
    if (!std::isfinite(value))
        return what + kv::in_quotes(v.name) + " must be a finite number, not " + kv::format_number(value);
    if (v.kind == FmuVariable::Kind::Input && !(value >= v.min && value <= v.max)) {
        const std::string unit = v.unit.empty() || v.unit == "1" ? "" : " " + v.unit;
        std::string range = std::isfinite(v.min) && std::isfinite(v.max)
                                ? "from " + kv::format_number(v.min) + " to " + kv::format_number(v.max) + unit
                                : std::isfinite(v.min) ? "at least " + kv::format_number(v.min) + unit
                                                       : "at most " + kv::format_number(v.max) + unit;
        return what + kv::in_quotes(v.name) + " = " + kv::format_number(value) + unit + " is outside its range (" + range + ")";
    }
    return "";
}

// The instance whose call is in progress (under the lock): the blocks'
// messages go to its logger.
Instance *routed = nullptr;

// Routes the blocks' messages to an instance's logger for the length of one
// call; a call made from within it (a logger calling back) routes to its own
// instance and then hands the route back.
class MessageRoute {
public:
    explicit MessageRoute(Instance *inst) : previous_(routed)
    {
        routed = inst;
        if (!previous_) kv::set_message_sink(&to_routed);
    }
    ~MessageRoute()
    {
        routed = previous_;
        if (!routed) kv::set_message_sink(nullptr);
    }
    MessageRoute(const MessageRoute &) = delete;
    MessageRoute &operator=(const MessageRoute &) = delete;

private:
    static void to_routed(kv::MessageKind kind, const std::string &m)
    {
        const Instance *inst = routed;
        if (!inst) return;
        // A warning is news for the importer whether or not it asked for
        // debug logging; other messages are debug output.
        if (kind == kv::MessageKind::Warning) inst->log(fmi2Warning, "logStatusWarning", m);
        else if (inst->logging) inst->log(fmi2OK, "logAll", m);
    }
    Instance *previous_;
};

// The folder of this library: binaries/linux64 of the unpacked FMU.
std::string own_folder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&fmi2Instantiate), &info) || !info.dli_fname) return "";
    std::error_code ec;
    fs::path p = fs::canonical(info.dli_fname, ec);
    return (ec ? fs::path(info.dli_fname) : p).parent_path().string();
}

// "file:///a/b%20c" -> "/a/b c"; also "file:/a" and "file://localhost/a".
bool uri_to_path(const std::string &uri, std::string &path)
{
    std::string rest;
    if (uri.rfind("file://localhost/", 0) == 0) rest = uri.substr(16);
    else if (uri.rfind("file:///", 0) == 0) rest = uri.substr(7);
    else if (uri.rfind("file:/", 0) == 0) rest = uri.substr(5);
    else return false;
    path.clear();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return true;
}

// The model's solver asks for a start at its equilibrium ("start": "steady").
bool starts_steady(const Instance &in) { return in.model.solver.start == "steady"; }

// The equilibrium of `m` with the inputs held at their values, as
// `kelvarn run --start steady` finds it from the initial conditions; `m`
// becomes the model started there. The solver's failure is the run's: one
// line naming the block and state whose residual does not close.
void start_at_equilibrium(Instance &in, kv::Model &m)
{
    kv::SteadySettings settings;
    for (std::size_t i = 0; i < in.iface.variables.size(); ++i) {
        const FmuVariable &v = in.iface.variables[i];
        if (v.kind == FmuVariable::Kind::Input) settings.held_outputs.push_back({v.block, v.element, in.values[i]});
    }
    try {
        const kv::SteadyResult eq = kv::solve_steady(m, *in.plugins, settings);
        if (in.logging)
            in.log(fmi2OK, "logAll",
                   "started at the equilibrium (" + std::to_string(eq.iterations) + " Newton iterations, largest scaled residual " +
                       kv::format_number(eq.max_scaled_residual) + ", " + kv::format_number(eq.wall_seconds) + " s)");
        if (!eq.instability.empty()) in.log(fmi2Warning, "logStatusWarning", eq.instability);
        m = kv::solved_model(m, eq);
    } catch (const kv::SteadyFailure &e) {
        throw kv::RunError(std::string("cannot start at the equilibrium: ") + e.what());
    }
}

// Builds the diagram of the model with the parameters as set, and holds
// the inputs at their values; a model that starts at its equilibrium is
// solved for it first, with those parameters and inputs.
std::unique_ptr<kv::Simulation> build(Instance &in)
{
    kv::Model m = in.model;
    for (std::size_t i = 0; i < in.iface.variables.size(); ++i)
        if (in.iface.variables[i].kind == FmuVariable::Kind::Parameter) kv::set_parameter(m, in.iface.variables[i], in.values[i]);
    m.solver.start_time = in.start_time;
    m.solver.stop_time = in.stop_time;
    if (starts_steady(in)) start_at_equilibrium(in, m);
    auto sim = std::make_unique<kv::Simulation>(m, *in.plugins);
    for (std::size_t i = 0; i < in.iface.variables.size(); ++i) {
        const FmuVariable &v = in.iface.variables[i];
        if (v.kind != FmuVariable::Kind::Input) continue;
        kv::Block *b = sim->diagram().find(v.block);
        if (!b || !kv::hold_output(*b, v.element, in.values[i]))
            throw kv::ModelError("the input " + kv::in_quotes(v.name) + " cannot be set on block " + kv::in_quotes(v.block));
    }
    return sim;
}

// The run built and begun (start of the run, outputs of the start time).
void ensure_run(Instance &in)
{
    if (in.sim && !in.sim_stale) return;
    in.sim.reset();
    in.sim = build(in);
    in.sim->keep_memory_for_refresh(true);
    in.sim->begin(nullptr);
    in.sim_stale = false;
    in.outputs_stale = false;
}

// Runs `f`, turning the host's exceptions into an error of the instance.
template <class F> fmi2Status guarded(Instance &in, const char *what, F &&f)
{
    MessageRoute route(&in);
    try {
        return f();
    } catch (const kv::RunError &e) {
        return in.error(std::string(what) + ": " + e.what());
    } catch (const kv::ModelError &e) {
        return in.error(std::string(what) + ": " + e.what());
    } catch (const std::exception &e) {
        return in.error(std::string(what) + ": " + e.what());
    } catch (...) {
        return in.error(std::string(what) + ": an error of unknown kind");
    }
}

Instance *instance(fmi2Component c) { return static_cast<Instance *>(c); }

fmi2Status refuse(Instance &in, const char *call)
{
    return in.error(std::string(call) + " is not allowed in the state '" + state_name(in.state) + "'", false);
}

bool in_state(const Instance &in, std::initializer_list<State> allowed)
{
    for (State s : allowed)
        if (in.state == s) return true;
    return false;
}

fmi2Status check_refs(Instance &in, const fmi2ValueReference vr[], size_t nvr, const char *call)
{
    if (nvr > 0 && !vr) return in.error(std::string(call) + ": no value references given", false);
    for (size_t i = 0; i < nvr; ++i)
        if (vr[i] >= in.iface.variables.size())
            return in.error(std::string(call) + ": unknown value reference " + std::to_string(vr[i]), false);
    return fmi2OK;
}

fmi2Status no_such_type(fmi2Component c, size_t nvr, const char *call)
{
    const Serial serial;
    if (!c) return fmi2Error;
    if (nvr == 0) return fmi2OK;
    return instance(c)->error(std::string(call) + ": the FMU has Real variables only", false);
}

fmi2Status unsupported(fmi2Component c, const char *call)
{
    const Serial serial;
    if (!c) return fmi2Error;
    return instance(c)->error(std::string(call) + " is not supported by this FMU", false);
}

} // namespace

extern "C" {

const char *fmi2GetTypesPlatform(void) { return KV_FMI2_TYPES_PLATFORM; }
const char *fmi2GetVersion(void) { return KV_FMI2_VERSION; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t, const fmi2String[])
{
    const Serial serial;
    if (!c) return fmi2Error;
    instance(c)->logging = loggingOn != fmi2False;
    return fmi2OK;
}

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID, fmi2String fmuResourceLocation,
                              const fmi2CallbackFunctions *functions, fmi2Boolean, fmi2Boolean loggingOn)
{
    const Serial serial;
    auto in = std::make_unique<Instance>();
    in->name = instanceName ? instanceName : "";
    if (functions) {
        in->logger = functions->logger;
        in->env = functions->componentEnvironment;
    }
    in->logging = loggingOn != fmi2False;
    if (in->name.empty()) {
        in->error("fmi2Instantiate: the instance needs a name");
        return nullptr;
    }
    if (fmuType != fmi2CoSimulation) {
        in->error("fmi2Instantiate: this FMU offers co-simulation only, not model exchange");
        return nullptr;
    }
    std::string resources;
    if (!fmuResourceLocation || !uri_to_path(fmuResourceLocation, resources)) {
        in->error(std::string("fmi2Instantiate: the resource location '") + (fmuResourceLocation ? fmuResourceLocation : "") +
                  "' is not a file: URI of the unpacked FMU's resources folder");
        return nullptr;
    }
    in->binaries = own_folder();
    if (in->binaries.empty()) {
        in->error("fmi2Instantiate: cannot find the folder of the FMU's own library");
        return nullptr;
    }
    MessageRoute route(in.get());
    try {
        const std::string guid = kv::resources_guid(resources);
        if (!fmuGUID || guid != fmuGUID) {
            in->error(std::string("fmi2Instantiate: the GUID '") + (fmuGUID ? fmuGUID : "") +
                      "' does not match the model in the FMU's resources (" + guid + ")");
            return nullptr;
        }
        in->model = kv::load_model((fs::path(resources) / kv::FMU_MODEL_FILE).string());
        in->start_time = in->model.solver.start_time;
        in->stop_time = in->model.solver.stop_time;
        in->plugins = std::make_unique<kv::PluginLoader>(
            std::vector<std::string>{(fs::path(in->binaries) / kv::FMU_PLUGIN_FOLDER).string()});
        in->plugins->set_library_base(in->binaries);
        // as the packer found it: nothing is loaded until the run is built
        in->iface = kv::read_interface_file((fs::path(resources) / kv::FMU_INTERFACE_FILE).string(), guid);
    } catch (const std::exception &e) {
        in->error(std::string("fmi2Instantiate: ") + e.what());
        return nullptr;
    } catch (...) {
        in->error("fmi2Instantiate: an error of unknown kind");
        return nullptr;
    }
    for (const auto &v : in->iface.variables) in->values.push_back(v.start);
    return in.release();
}

void fmi2FreeInstance(fmi2Component c)
{
    const Serial serial;
    if (!c) return;
    Instance *in = instance(c);
    {
        MessageRoute route(in);
        try {
            in->sim.reset(); // ends a begun run
        } catch (...) {
        }
    }
    delete in;
}

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime, fmi2Boolean stopTimeDefined,
                               fmi2Real stopTime)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Instantiated})) return refuse(in, "fmi2SetupExperiment");
    const double stop = stopTimeDefined ? stopTime : startTime + OPEN_END_INTERVALS * in.model.solver.output_interval;
    if (!std::isfinite(startTime) || !std::isfinite(stop) || !(stop > startTime))
        return in.error("fmi2SetupExperiment: the stop time " + kv::format_number(stop) + " s must be later than the start time " +
                        kv::format_number(startTime) + " s", false);
    in.start_time = startTime;
    in.stop_time = stop;
    in.sim_stale = true;
    return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Instantiated})) return refuse(in, "fmi2EnterInitializationMode");
    in.state = State::Initialization;
    return fmi2OK;
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Initialization})) return refuse(in, "fmi2ExitInitializationMode");
    return guarded(in, "fmi2ExitInitializationMode", [&] {
        ensure_run(in);
        in.state = State::Stepping;
        return fmi2OK;
    });
}

fmi2Status fmi2Terminate(fmi2Component c)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Stepping})) return refuse(in, "fmi2Terminate");
    return guarded(in, "fmi2Terminate", [&] {
        if (in.sim) in.sim->end();
        in.state = State::Terminated;
        return fmi2OK;
    });
}

fmi2Status fmi2Reset(fmi2Component c)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    return guarded(in, "fmi2Reset", [&] {
        in.sim.reset();
        in.values.clear();
        for (const auto &v : in.iface.variables) in.values.push_back(v.start);
        in.start_time = in.model.solver.start_time;
        in.stop_time = in.model.solver.stop_time;
        in.sim_stale = in.outputs_stale = false;
        in.state = State::Instantiated;
        return fmi2OK;
    });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[])
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Initialization, State::Stepping, State::Terminated, State::Error}))
        return refuse(in, "fmi2GetReal");
    if (check_refs(in, vr, nvr, "fmi2GetReal") != fmi2OK) return fmi2Error;
    if (nvr > 0 && !value) return in.error("fmi2GetReal: no array for the values", false);
    bool wants_outputs = false;
    for (size_t i = 0; i < nvr; ++i) wants_outputs = wants_outputs || in.iface.variables[vr[i]].kind == FmuVariable::Kind::Output;
    if (wants_outputs && in.state == State::Error)
        return in.error("fmi2GetReal: the outputs are not known after the error", false);
    return guarded(in, "fmi2GetReal", [&] {
        if (wants_outputs) {
            if (in.state == State::Initialization) ensure_run(in);
            if (in.outputs_stale && in.state == State::Stepping) {
                in.sim->refresh_outputs();
                in.outputs_stale = false;
            }
        }
        for (size_t i = 0; i < nvr; ++i) {
            const FmuVariable &v = in.iface.variables[vr[i]];
            if (v.kind != FmuVariable::Kind::Output) {
                value[i] = in.values[vr[i]];
                continue;
            }
            const kv::Block *b = in.sim->diagram().find(v.block);
            value[i] = b->outputs_[v.port][v.element];
        }
        return fmi2OK;
    });
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[])
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Instantiated, State::Initialization, State::Stepping})) return refuse(in, "fmi2SetReal");
    if (check_refs(in, vr, nvr, "fmi2SetReal") != fmi2OK) return fmi2Error;
    if (nvr > 0 && !value) return in.error("fmi2SetReal: no values given", false);
    for (size_t i = 0; i < nvr; ++i) {
        const FmuVariable &v = in.iface.variables[vr[i]];
        if (v.kind == FmuVariable::Kind::Output)
            return in.error("fmi2SetReal: " + kv::in_quotes(v.name) + " is an output; it cannot be set", false);
        if (v.kind == FmuVariable::Kind::Parameter && in.state == State::Stepping)
            return in.error("fmi2SetReal: the parameter " + kv::in_quotes(v.name) +
                                " is fixed once the initialization mode has ended", false);
        // checked before any value is taken: a refused call changes nothing
        if (const std::string why = refusal(v, value[i]); !why.empty())
            return in.error("fmi2SetReal: " + why + "; nothing was set", false);
    }
    return guarded(in, "fmi2SetReal", [&] {
        for (size_t i = 0; i < nvr; ++i) {
            const FmuVariable &v = in.iface.variables[vr[i]];
            if (in.values[vr[i]] == value[i]) continue; // an importer may set every input at every step
            in.values[vr[i]] = value[i];
            // An input set during the initialization mode moves the
            // equilibrium a steady start solves for: solved again at the
            // next output query or at the mode's end.
            if (v.kind == FmuVariable::Kind::Parameter || (in.state == State::Initialization && starts_steady(in))) {
                in.sim_stale = true;
            } else if (in.sim && !in.sim_stale) {
                kv::hold_output(*in.sim->diagram().find(v.block), v.element, value[i]);
                in.outputs_stale = true;
            }
        }
        return fmi2OK;
    });
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real t, fmi2Real h, fmi2Boolean)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (!in_state(in, {State::Stepping})) return refuse(in, "fmi2DoStep");
    const double now = in.sim->time();
    const double dt = in.model.solver.output_interval;
    if (!(h > 0) || !std::isfinite(h))
        return in.error("fmi2DoStep: the communication step size " + kv::format_number(h) + " s must be positive", false);
    if (!(std::fabs(t - now) <= kv::GRID_MATCH * dt))
        return in.error("fmi2DoStep: the communication point " + kv::format_number(t) + " s is not the FMU's time " +
                            kv::format_number(now) + " s", false);
    if (in.sim->finished() && in.sim->time() < in.stop_time)
        return in.error("fmi2DoStep: the run has ended at t = " + kv::format_number(now) + " s, where " +
                            in.sim->stats().stopped_by + " asked it to stop", false);
    return guarded(in, "fmi2DoStep", [&] {
        if (in.outputs_stale) in.sim->refresh_outputs(); // the inputs set at t count for t
        in.outputs_stale = false;
        in.sim->advance_to(now + h);
        if (in.sim->finished() && in.sim->time() < in.stop_time) {
            // A block asked to stop: the step ends early (fmi2Terminated, fmi2LastSuccessfulTime).
            in.log(fmi2Discard, "logStatusDiscard", in.sim->stats().stopped_by + " asked the run to stop at t = " +
                                                         kv::format_number(in.sim->time()) + " s");
            return fmi2Discard;
        }
        return fmi2OK;
    });
}

fmi2Status fmi2CancelStep(fmi2Component c) { return unsupported(c, "fmi2CancelStep"); }

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind, fmi2Status *)
{
    const Serial serial;
    return unsupported(c, "fmi2GetStatus");
}

fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real *value)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (s != fmi2LastSuccessfulTime || !value) return unsupported(c, "fmi2GetRealStatus other than fmi2LastSuccessfulTime");
    *value = in.sim ? in.sim->time() : in.start_time;
    return fmi2OK;
}

fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer *)
{
    const Serial serial;
    return unsupported(c, "fmi2GetIntegerStatus");
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean *value)
{
    const Serial serial;
    if (!c) return fmi2Error;
    Instance &in = *instance(c);
    if (s != fmi2Terminated || !value) return unsupported(c, "fmi2GetBooleanStatus other than fmi2Terminated");
    *value = in.sim && in.sim->finished() ? fmi2True : fmi2False;
    return fmi2OK;
}

fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String *)
{
    const Serial serial;
    return unsupported(c, "fmi2GetStringStatus");
}

fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2Integer[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2GetInteger");
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2Boolean[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2GetBoolean");
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2String[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2GetString");
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2Integer[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2SetInteger");
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2Boolean[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2SetBoolean");
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2String[])
{
    const Serial serial;
    return no_such_type(c, nvr, "fmi2SetString");
}

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate *) { return unsupported(c, "fmi2GetFMUstate"); }
fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate) { return unsupported(c, "fmi2SetFMUstate"); }
fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate *) { return unsupported(c, "fmi2FreeFMUstate"); }
fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate, size_t *)
{
    const Serial serial;
    return unsupported(c, "fmi2SerializedFMUstateSize");
}
fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate, fmi2Byte[], size_t)
{
    const Serial serial;
    return unsupported(c, "fmi2SerializeFMUstate");
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte[], size_t, fmi2FMUstate *)
{
    const Serial serial;
    return unsupported(c, "fmi2DeSerializeFMUstate");
}
fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2ValueReference[],
                                        size_t, const fmi2Real[], fmi2Real[])
{
    const Serial serial;
    return unsupported(c, "fmi2GetDirectionalDerivative");
}
fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                       const fmi2Real[])
{
    const Serial serial;
    return unsupported(c, "fmi2SetRealInputDerivatives");
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                        fmi2Real[])
{
    const Serial serial;
    return unsupported(c, "fmi2GetRealOutputDerivatives");
}

} // extern "C"
