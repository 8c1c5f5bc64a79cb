/*
 * Runs a block whose behaviour lives in a plug-in's callbacks. The block hands the plug-in a
 * SimStruct, and the plug-in calls back through a table of operations; these find the block's
 * Record again through the SimStruct's host pointer and read or change it. configure() lets the
 * plug-in declare its sizes, checks them, and then allocates ports, states and work vectors, so
 * the later callbacks work on storage that already exists. Errors travel as a flag in the Record,
 * which call() turns into an exception once the callback has returned. Messages of the blocks pass
 * through one shared sink, or are held back while a HeldMessages lives.
 */
#include "sfunction_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include "error.hpp"
#include "simstruc.h"

namespace kv {

// What the host keeps for one plug-in block. S.host points back at this object and the plug-in
// works through S, so a Record must stay at one address for the block's whole life; the block
// keeps it on the heap for that.
struct SFunctionBlock::Record {
    SimStruct S{};
    SFunctionBlock *block = nullptr;
    std::string path, model_name, library_base;
    std::vector<MxPtr> parameters;
    // Stays -1 until the plug-in declares a count. No number of given parameters equals -1, so
    // configure() refuses a plug-in that leaves the declaration out.
    int num_params_declared = -1;
    int num_cont_states = 0, num_disc_states = 0;
    int num_inputs = 0, num_outputs = 0;
    std::vector<int> input_widths, input_feedthrough, output_widths;
    int num_rwork = 0, num_iwork = 0, num_pwork = 0;
    std::vector<double> rwork;
    std::vector<int> iwork;
    std::vector<void *> pwork;
    // The single slot of save_memory(), overwritten by the next save. It covers real and integer
    // work; pointer work has no copy here, so a restore leaves it as it is.
    std::vector<double> saved_rwork;
    std::vector<int> saved_iwork;
    // Parallel vectors: the setters below resize both together, so one index is valid in both.
    std::vector<double> sample_times, offset_times;
    std::vector<int> input_contiguous;
    std::vector<std::vector<double>> contiguous; // per input port: its elements side by side
    unsigned options = 0;
    // Kept apart from the text, so that an error set with an empty message still counts as one.
    bool error = false;
    std::string error_status;
    void *user_data = nullptr;
    // Not cleared between callbacks, unlike the error: a request stands until the plug-in itself
    // withdraws it.
    bool stop_requested = false;
};

namespace {

using Rec = SFunctionBlock::Record;
// Relies on the constructor having set S->host; the operations below start from here or from
// blk().
Rec &rec(SimStruct *S) { return *static_cast<Rec *>(S->host); }
SFunctionBlock &blk(SimStruct *S) { return *rec(S).block; }

// Guards the per-port vectors, whose length is the declared count. With 2 ports, 0 and 1 pass, -1
// and 2 do not.
bool port_ok(int port, int count) { return port >= 0 && port < count; }

// ---- host operations ------------------------------------------------------
void setNumSFcnParams(SimStruct *S, int_T n) { rec(S).num_params_declared = n; }
int_T getNumSFcnParams(SimStruct *S) { return rec(S).num_params_declared; }
int_T getSFcnParamsCount(SimStruct *S) { return static_cast<int_T>(rec(S).parameters.size()); }
const mxArray *getSFcnParam(SimStruct *S, int_T i)
{
    // An index out of range gives null. The array returned stays owned by the record, so the
    // plug-in must not free it.
    auto &r = rec(S);
    return (i >= 0 && i < static_cast<int>(r.parameters.size())) ? r.parameters[i].get() : nullptr;
}
void setNumContStates(SimStruct *S, int_T n) { rec(S).num_cont_states = n; }
int_T getNumContStates(SimStruct *S) { return rec(S).num_cont_states; }
void setNumDiscStates(SimStruct *S, int_T n) { rec(S).num_disc_states = n; }
int_T getNumDiscStates(SimStruct *S) { return rec(S).num_disc_states; }
boolean_T setNumInputPorts(SimStruct *S, int_T n)
{
    // A negative count is refused before it could become a huge vector length. Setting the count
    // again resets widths and flags to 0, so a plug-in must give the count before it describes its
    // ports.
    if (n < 0) return false;
    auto &r = rec(S);
    r.num_inputs = n;
    r.input_widths.assign(n, 0);
    r.input_feedthrough.assign(n, 0);
    r.input_contiguous.assign(n, 0);
    r.contiguous.assign(n, {});
    return true;
}
int_T getNumInputPorts(SimStruct *S) { return rec(S).num_inputs; }
boolean_T setNumOutputPorts(SimStruct *S, int_T n)
{
    // Same rule as for inputs: the count comes first, and widths start at 0, which configure()
    // refuses if the plug-in never sets them.
    if (n < 0) return false;
    auto &r = rec(S);
    r.num_outputs = n;
    r.output_widths.assign(n, 0);
    return true;
}
int_T getNumOutputPorts(SimStruct *S) { return rec(S).num_outputs; }
boolean_T setInputPortWidth(SimStruct *S, int_T p, int_T w)
{
    auto &r = rec(S);
    if (!port_ok(p, r.num_inputs)) return false;
    r.input_widths[p] = w;
    return true;
}
int_T getInputPortWidth(SimStruct *S, int_T p)
{
    auto &r = rec(S);
    return port_ok(p, r.num_inputs) ? r.input_widths[p] : 0;
}
void setInputPortDirectFeedThrough(SimStruct *S, int_T p, int_T d)
{
    auto &r = rec(S);
    if (port_ok(p, r.num_inputs)) r.input_feedthrough[p] = d;
}
int_T getInputPortDirectFeedThrough(SimStruct *S, int_T p)
{
    auto &r = rec(S);
    return port_ok(p, r.num_inputs) ? r.input_feedthrough[p] : 0;
}
boolean_T setOutputPortWidth(SimStruct *S, int_T p, int_T w)
{
    auto &r = rec(S);
    if (!port_ok(p, r.num_outputs)) return false;
    r.output_widths[p] = w;
    return true;
}
int_T getOutputPortWidth(SimStruct *S, int_T p)
{
    auto &r = rec(S);
    return port_ok(p, r.num_outputs) ? r.output_widths[p] : 0;
}
void setNumWork(SimStruct *S, int_T kind, int_T n)
{
    // A kind that is neither real nor integer counts as pointer work, here and in getNumWork().
    auto &r = rec(S);
    (kind == KV_WORK_REAL ? r.num_rwork : kind == KV_WORK_INT ? r.num_iwork : r.num_pwork) = n;
}
int_T getNumWork(SimStruct *S, int_T kind)
{
    auto &r = rec(S);
    return kind == KV_WORK_REAL ? r.num_rwork : kind == KV_WORK_INT ? r.num_iwork : r.num_pwork;
}
// Declared ahead because the two refusals below use it before its definition.
void setErrorStatus(SimStruct *S, const char *msg);
void setNumModes(SimStruct *S, int_T n)
{
    // Zero is accepted, so a plug-in may state that it has none. Another count sets the error, and
    // call() throws it after the callback returns.
    if (n != 0) setErrorStatus(S, "mode vectors (ssSetNumModes) are not supported by the kelvarn host");
}
void setNumNonsampledZCs(SimStruct *S, int_T n)
{
    if (n != 0) setErrorStatus(S, "zero crossings (ssSetNumNonsampledZCs) are not supported by the kelvarn host");
}
void setOptions(SimStruct *S, uint_T o) { rec(S).options = o; }
uint_T getOptions(SimStruct *S) { return rec(S).options; }
void setNumSampleTimes(SimStruct *S, int_T n)
{
    auto &r = rec(S);
    // At least one entry exists after this call. assign() also wipes times set earlier, so the
    // count has to come before the times.
    if (n < 1) n = 1;
    r.sample_times.assign(n, 0.0);
    r.offset_times.assign(n, 0.0);
}
int_T getNumSampleTimes(SimStruct *S) { return static_cast<int_T>(rec(S).sample_times.size()); }
void setSampleTime(SimStruct *S, int_T i, time_T t)
{
    auto &r = rec(S);
    // An index past the end grows both vectors, with 0.0 in the gap: index 2 on one entry gives
    // three entries, and entry 1 reads 0.0. The size is cast to int so that a negative index
    // compares as negative and changes nothing.
    if (i >= static_cast<int>(r.sample_times.size())) {
        r.sample_times.resize(i + 1, 0.0);
        r.offset_times.resize(i + 1, 0.0);
    }
    if (i >= 0) r.sample_times[i] = t;
}
time_T getSampleTime(SimStruct *S, int_T i)
{
    auto &r = rec(S);
    return (i >= 0 && i < static_cast<int>(r.sample_times.size())) ? r.sample_times[i] : 0.0;
}
void setOffsetTime(SimStruct *S, int_T i, time_T t)
{
    auto &r = rec(S);
    if (i >= static_cast<int>(r.offset_times.size())) {
        r.sample_times.resize(i + 1, 0.0);
        r.offset_times.resize(i + 1, 0.0);
    }
    if (i >= 0) r.offset_times[i] = t;
}
time_T getOffsetTime(SimStruct *S, int_T i)
{
    auto &r = rec(S);
    return (i >= 0 && i < static_cast<int>(r.offset_times.size())) ? r.offset_times[i] : 0.0;
}
InputRealPtrsType getInputPortRealSignalPtrs(SimStruct *S, int_T p)
{
    // Checked against the block's own ports, which configure() builds after mdlInitializeSizes.
    // The result is an array of pointers, one per element, so elements need not lie side by side
    // in memory.
    auto &b = blk(S);
    return (p >= 0 && p < static_cast<int>(b.inputs.size())) ? b.inputs[p].signals.data() : nullptr;
}
real_T *getOutputPortRealSignal(SimStruct *S, int_T p)
{
    auto &b = blk(S);
    return (p >= 0 && p < static_cast<int>(b.outputs_.size())) ? b.outputs_[p].data() : nullptr;
}
// The plug-in gets the block's own vectors here and in the next operations, not copies: what it
// writes is the block's state, derivative or work at once.
real_T *getContStates(SimStruct *S) { return blk(S).x.data(); }
real_T *getdX(SimStruct *S) { return blk(S).dx.data(); }
real_T *getRealDiscStates(SimStruct *S) { return blk(S).xd.data(); }
real_T *getRWork(SimStruct *S) { return rec(S).rwork.data(); }
int_T *getIWork(SimStruct *S) { return rec(S).iwork.data(); }
void **getPWork(SimStruct *S) { return rec(S).pwork.data(); }
time_T getT(SimStruct *S) { return blk(S).clock().t; }
time_T getTStart(SimStruct *S) { return blk(S).clock().t_start; }
time_T getTFinal(SimStruct *S) { return blk(S).clock().t_final; }
boolean_T isMajorTimeStep(SimStruct *S) { return blk(S).clock().major_step; }
void setErrorStatus(SimStruct *S, const char *msg)
{
    // A null message clears the error. The text is copied, so the plug-in may reuse its buffer. A
    // later message replaces an earlier one, whereas refuse() keeps the first.
    auto &r = rec(S);
    r.error = msg != nullptr;
    r.error_status = msg ? msg : "";
}
const char *getErrorStatus(SimStruct *S)
{
    auto &r = rec(S);
    return r.error ? r.error_status.c_str() : nullptr;
}
const char *getPath(SimStruct *S) { return rec(S).path.c_str(); }
const char *getModelName(SimStruct *S) { return rec(S).model_name.c_str(); }
MessageSink &message_sink()
{
    // Built on first use, so it is ready whichever part of the program asks first. An empty
    // function stands for standard error.
    static MessageSink sink;
    return sink;
}
// The messages held during a loop's trials, if any (HeldMessages).
std::vector<HeldMessages::Message> *&held_messages()
{
    // Points at the list of the innermost living HeldMessages, or is null when messages are shown
    // directly. It is returned by reference so that the constructor and destructor can switch it.
    static std::vector<HeldMessages::Message> *held = nullptr;
    return held;
}
// A warning shown is remembered by its block (Block::first_warning_time).
void note_warning(Block *b)
{
    // NaN means no warning has been shown yet, so just the first one sets the time. For a held
    // warning this runs when it is released, not when it was raised.
    if (b && std::isnan(b->first_warning_time)) b->first_warning_time = b->time();
}
void warning(SimStruct *S, const char *msg) { block_warning(blk(S), msg ? msg : ""); }
int host_vprintf(const char *fmt, va_list ap)
{
    if (held_messages()) {
        va_list copy;
        va_copy(copy, ap);
        // A first pass on a copy measures the text, because formatting uses up an argument list
        // and `ap` is still needed for the second pass.
        const int n = std::vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        if (n < 0) return n;
        // One extra byte for the terminating zero, cut off again below. \"n = %d\\n\" with 5
        // measures 6, so the buffer takes 7 bytes and ends at 6. Trailing newlines stay in the
        // held text until it is shown.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
        held_messages()->push_back({false, std::move(text)});
        return n;
    }
    // Without a sink the text goes out as formatted, newlines included; a sink gets it without its
    // trailing newlines, as one message.
    if (!message_sink()) return std::vfprintf(stderr, fmt, ap);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Text made of newlines alone reaches no sink. The count returned is still that of the full
    // text, as a printf caller expects.
    if (!text.empty()) message_sink()(MessageKind::Print, text);
    return n;
}
const char *getLibraryBase(SimStruct *S)
{
    const std::string &base = rec(S).library_base;
    return base.empty() ? nullptr : base.c_str();
}

// A refusal of the host's own: the first one stays the block's error.
void refuse(SimStruct *S, const std::string &msg)
{
    // call() clears the flag before it runs a callback, so \"first\" means first within one
    // callback. An error the plug-in set itself also stands.
    auto &r = rec(S);
    if (r.error) return;
    r.error = true;
    r.error_status = msg;
}

// The pointer is stored as given; what it points to remains the plug-in's to free.
void setUserData(SimStruct *S, void *data) { rec(S).user_data = data; }
void *getUserData(SimStruct *S) { return rec(S).user_data; }
void setStopRequested(SimStruct *S, boolean_T stop) { rec(S).stop_requested = stop != 0; }
boolean_T getStopRequested(SimStruct *S) { return rec(S).stop_requested; }

const real_T *getInputPortRealSignal(SimStruct *S, int_T p)
{
    // Gathers the scattered elements into the port's own buffer, with 0.0 for an element that is
    // not wired. The values are those of the moment of the call, so a plug-in has to ask again to
    // see new ones. This works whether or not the port was declared contiguous.
    auto &b = blk(S);
    auto &r = rec(S);
    if (p < 0 || p >= static_cast<int>(b.inputs.size()) || p >= static_cast<int>(r.contiguous.size())) return nullptr;
    const auto &signals = b.inputs[p].signals;
    auto &copy = r.contiguous[p];
    copy.resize(signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) copy[i] = signals[i] ? *signals[i] : 0.0;
    return copy.data();
}
void setInputPortRequiredContiguous(SimStruct *S, int_T p, int_T flag)
{
    auto &r = rec(S);
    if (port_ok(p, r.num_inputs)) r.input_contiguous[p] = flag;
}
int_T getInputPortRequiredContiguous(SimStruct *S, int_T p)
{
    auto &r = rec(S);
    return port_ok(p, r.num_inputs) ? r.input_contiguous[p] : 0;
}

const char *data_type_name(int_T t)
{
    // Indexed by data type number, so the order matters: 3 gives uint8, and 9 or a negative number
    // gives \"unknown\".
    static const char *const names[] = {"double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "boolean"};
    return t >= 0 && t < 9 ? names[t] : "unknown";
}
boolean_T setPortDataType(SimStruct *S, int_T input, int_T p, int_T dtype)
{
    auto &r = rec(S);
    const char *kind = input ? "input" : "output";
    if (!port_ok(p, input ? r.num_inputs : r.num_outputs)) {
        refuse(S, std::string("sets the data type of ") + kind + " port " + std::to_string(p) + ", which it does not declare");
        return false;
    }
    // A port that leaves its type open is accepted too, since it ends up as double:
    // getPortDataType() answers SS_DOUBLE for whatever port is asked.
    if (dtype == SS_DOUBLE || dtype == DYNAMICALLY_TYPED) return true;
    refuse(S, std::string(kind) + " port " + std::to_string(p) + " is declared of data type " + data_type_name(dtype) + " (" +
                  std::to_string(dtype) + "); the kelvarn host carries double signals only (SS_DOUBLE)");
    return false;
}
int_T getPortDataType(SimStruct *, int_T, int_T) { return SS_DOUBLE; }
boolean_T setPortComplexSignal(SimStruct *S, int_T input, int_T p, int_T complexity)
{
    // An inherited complexity passes, because the signals it could inherit from are real.
    if (complexity == COMPLEX_NO || complexity == COMPLEX_INHERITED) return true;
    refuse(S, std::string(input ? "input" : "output") + " port " + std::to_string(p) +
                  " is declared complex; the kelvarn host carries real signals only (COMPLEX_NO)");
    return false;
}

} // namespace

const kvHostOps *host_ops()
{
    // One table shared by the blocks. Entries are matched to the fields of kvHostOps by position,
    // and many neighbours have the same signature: setNumContStates and setNumDiscStates could be
    // swapped without an error from the compiler. A new operation must take the same place in both
    // lists.
    static const kvHostOps ops = {
        setNumSFcnParams, getNumSFcnParams, getSFcnParamsCount, getSFcnParam,
        setNumContStates, getNumContStates, setNumDiscStates, getNumDiscStates,
        setNumInputPorts, getNumInputPorts, setNumOutputPorts, getNumOutputPorts,
        setInputPortWidth, getInputPortWidth, setInputPortDirectFeedThrough, getInputPortDirectFeedThrough,
        setOutputPortWidth, getOutputPortWidth, setNumWork, getNumWork, setNumModes, setNumNonsampledZCs,
        setOptions, getOptions, setNumSampleTimes, getNumSampleTimes, setSampleTime, getSampleTime,
        setOffsetTime, getOffsetTime, getInputPortRealSignalPtrs, getOutputPortRealSignal,
        getContStates, getdX, getRealDiscStates, getRWork, getIWork, getPWork,
        getT, getTStart, getTFinal, isMajorTimeStep, setErrorStatus, getErrorStatus,
        getPath, getModelName, warning, host_vprintf,
        setUserData, getUserData, setStopRequested, getStopRequested,
        getInputPortRealSignal, setInputPortRequiredContiguous, getInputPortRequiredContiguous,
        setPortDataType, getPortDataType, setPortComplexSignal,
        getLibraryBase,
    };
    return &ops;
}

// ---- the block ----------------------------------------------------------

SFunctionBlock::SFunctionBlock(std::string name, const SimClock &clock, std::shared_ptr<Plugin> plugin,
                               std::vector<MxPtr> parameters, std::string model_name)
    : Block(std::move(name), clock), plugin_(std::move(plugin)), rec_(std::make_unique<Record>())
{
    rec_->S.ops = host_ops();
    rec_->S.host = rec_.get();
    rec_->block = this;
    // Uses this->name() because the parameter `name` has already been moved into the base. For the
    // same reason the path is built before model_name is moved away on the next line.
    rec_->path = model_name + "/" + this->name();
    rec_->model_name = std::move(model_name);
    rec_->parameters = std::move(parameters);
    rec_->library_base = plugin_->library_base();
}

MessageSink set_message_sink(MessageSink sink) { return std::exchange(message_sink(), std::move(sink)); }

void block_warning(Block &b, const std::string &message)
{
    // The text is finished here, so held and direct warnings read the same. A held one does not
    // touch first_warning_time yet: if clear() drops it, the block counts as not having warned.
    const std::string text = "warning: " + printable(b.label() + ": " + message);
    if (held_messages()) {
        held_messages()->push_back({true, text, &b});
        return;
    }
    note_warning(&b);
    if (message_sink()) message_sink()(MessageKind::Warning, text);
    else std::cerr << "kelvarn: " << text << "\n";
}

// Remembers the list in force before, so holders can nest; they must end in the reverse order of
// their creation, as local variables do.
HeldMessages::HeldMessages() : outer_(held_messages()) { held_messages() = &held_; }

void HeldMessages::clear() { held_.clear(); }

HeldMessages::~HeldMessages()
{
    // The outer list goes back first. Under an outer holder the messages move there in order and
    // wait on; without one they are shown now. Warnings carry a plain pointer to their block,
    // which must therefore outlive the outermost holder.
    held_messages() = outer_;
    for (Message &m : held_) {
        if (outer_) {
            outer_->push_back(std::move(m));
        } else if (m.warning) {
            note_warning(m.block);
            if (message_sink()) message_sink()(MessageKind::Warning, m.text);
            else std::cerr << "kelvarn: " << m.text << "\n";
        } else if (message_sink()) {
            while (!m.text.empty() && m.text.back() == '\n') m.text.pop_back();
            if (!m.text.empty()) message_sink()(MessageKind::Print, m.text);
        } else {
            // Written as plain text, not as a format, so a percent sign left after formatting is
            // not read again.
            std::fputs(m.text.c_str(), stderr);
        }
    }
}

// Defined here, where Record is complete: the header merely declares it, and unique_ptr needs the
// full type to delete it.
SFunctionBlock::~SFunctionBlock() = default;

template <class F> void SFunctionBlock::call(const char *method, bool during_setup, F &&f)
{
    // Starts with a clean flag, so an old error is not blamed on this callback. The plug-in
    // reports trouble through the flag and returns normally; the exception is thrown afterwards
    // from host code. During setup it is a ModelError without a time, later a RunError naming the
    // time.
    rec_->error = false;
    rec_->error_status.clear();
    f();
    if (!rec_->error) return;
    std::string msg = label() + " in " + method;
    if (!during_setup) msg += " at t = " + format_number(time()) + " s";
    msg += ": " + rec_->error_status;
    if (during_setup) throw ModelError(msg);
    throw RunError(msg);
}

void SFunctionBlock::configure(const std::vector<std::size_t> &)
{
    auto &r = *rec_;
    const auto &m = plugin_->methods();
    // Must run first: it fills in the counts and widths that the checks and allocations below
    // read.
    call("mdlInitializeSizes", true, [&] { m.initializeSizes(&r.S); });
    const int given = static_cast<int>(r.parameters.size());
    if (r.num_params_declared != given) {
        throw ModelError(label() + " takes " + std::to_string(r.num_params_declared) + " dialog parameter" +
                         (r.num_params_declared == 1 ? "" : "s") + ", the model gives " + std::to_string(given));
    }
    // Checked before the counts become vector lengths, where -1 would turn into an enormous size.
    if (r.num_cont_states < 0 || r.num_disc_states < 0 || r.num_rwork < 0 || r.num_iwork < 0 || r.num_pwork < 0)
        throw ModelError(label() + " declares a negative number of states or work elements (dynamically sized vectors are not supported)");
    for (int p = 0; p < r.num_inputs; ++p)
        if (r.input_widths[p] < 1)
            throw ModelError(label() + " declares input port " + std::to_string(p) + " with width " +
                             std::to_string(r.input_widths[p]) + "; ports must have a fixed width of at least 1");
    for (int p = 0; p < r.num_outputs; ++p)
        if (r.output_widths[p] < 1)
            throw ModelError(label() + " declares output port " + std::to_string(p) + " with width " +
                             std::to_string(r.output_widths[p]) + "; ports must have a fixed width of at least 1");

    // Signals start as null pointers, one per element; wiring has to fill them before the outputs
    // are computed.
    inputs.assign(r.num_inputs, {});
    for (int p = 0; p < r.num_inputs; ++p) {
        inputs[p].width = r.input_widths[p];
        inputs[p].direct_feedthrough = r.input_feedthrough[p] != 0;
        inputs[p].signals.assign(r.input_widths[p], nullptr);
    }
    outputs_.assign(r.num_outputs, {});
    for (int p = 0; p < r.num_outputs; ++p) outputs_[p].assign(r.output_widths[p], 0.0);
    x.assign(r.num_cont_states, 0.0);
    dx.assign(r.num_cont_states, 0.0);
    xd.assign(r.num_disc_states, 0.0);
    r.rwork.assign(r.num_rwork, 0.0);
    r.iwork.assign(r.num_iwork, 0);
    r.pwork.assign(r.num_pwork, nullptr);

    // A plug-in that declared no sample times gets one entry of 0, a continuous one, which
    // mdlInitializeSampleTimes may then change.
    if (r.sample_times.empty()) setNumSampleTimes(&r.S, 1);
    call("mdlInitializeSampleTimes", true, [&] { m.initializeSampleTimes(&r.S); });
    for (std::size_t i = 0; i < r.sample_times.size(); ++i) {
        const double ts = r.sample_times[i];
        // An exact comparison is meant: a fixed step such as 0.01 s is refused rather than run as
        // continuous.
        if (ts != CONTINUOUS_SAMPLE_TIME && ts != INHERITED_SAMPLE_TIME)
            throw ModelError(label() + " asks for sample time " + format_number(ts) +
                             " s; the kelvarn host runs continuous (0) and inherited (-1) sample times only");
    }
    // An optional callback, hence the null test. It runs last, once sizes and sample times are
    // settled.
    if (m.checkParameters) call("mdlCheckParameters", true, [&] { m.checkParameters(&r.S); });
}

void SFunctionBlock::start()
{
    if (auto f = plugin_->methods().start) call("mdlStart", true, [&] { f(&rec_->S); });
}

void SFunctionBlock::initialize_conditions()
{
    if (auto f = plugin_->methods().initializeConditions) call("mdlInitializeConditions", true, [&] { f(&rec_->S); });
}

void SFunctionBlock::outputs()
{
    // Called without a null test, like the two initialize callbacks and terminate: a plug-in has
    // to supply these, while the others may be missing.
    call("mdlOutputs", false, [&] { plugin_->methods().outputs(&rec_->S, 0); });
}

void SFunctionBlock::update()
{
    if (auto f = plugin_->methods().update) call("mdlUpdate", false, [&] { f(&rec_->S, 0); });
}

void SFunctionBlock::derivatives()
{
    if (auto f = plugin_->methods().derivatives) call("mdlDerivatives", false, [&] { f(&rec_->S); });
}

void SFunctionBlock::save_memory()
{
    Block::save_memory();
    rec_->saved_rwork = rec_->rwork;
    rec_->saved_iwork = rec_->iwork;
}

void SFunctionBlock::restore_memory()
{
    Block::restore_memory();
    // Needs an earlier save_memory(): until then the saved vectors are empty and would replace
    // work vectors of the declared length.
    rec_->rwork = rec_->saved_rwork;
    rec_->iwork = rec_->saved_iwork;
}
void SFunctionBlock::save_trial(BlockMemory &m) const
{
    // Unlike save_memory(), the copy goes into the caller's object, so several can exist side by
    // side and the saved slot in the record is untouched.
    Block::save_trial(m);
    m.rwork = rec_->rwork;
    m.iwork = rec_->iwork;
}

void SFunctionBlock::restore_trial(const BlockMemory &m)
{
    Block::restore_trial(m);
    // Copies into the existing storage, so pointers to the work vectors that the plug-in holds
    // stay valid. `m` must come from save_trial() of this block: the source sets how many elements
    // are written.
    std::copy(m.rwork.begin(), m.rwork.end(), rec_->rwork.begin());
    std::copy(m.iwork.begin(), m.iwork.end(), rec_->iwork.begin());
}

bool SFunctionBlock::stop_requested() const { return rec_->stop_requested; }

void SFunctionBlock::terminate()
{
    call("mdlTerminate", false, [&] { plugin_->methods().terminate(&rec_->S); });
}

} // namespace kv
