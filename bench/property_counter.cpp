// A property library for benchmarks: exports PropsSI, forwards every call to
// the library named at build time (the build's Kelvarn_files/libCoolProp.so
// or plain CoolProp), and counts the calls by output and input pair together
// with the time spent in them. Placed as Kelvarn_files/libCoolProp.so of a
// scratch folder, it shows how many property calls a block evaluation makes.
//
// Read the counts from the same process with
//   kelvarn_property_counts(buf, n)   "D P H 12 0.000153\n..." (count, seconds)
//   kelvarn_property_counts_reset()
//
// Under a whole `kelvarn run`, set KELVARN_PROPERTY_COUNTS=FILE: at exit the
// counter writes there one line per calling library (the plug-in, so the
// block type) and call kind, "Condenser.so H P Q 1200 0.00121", the same
// columns with the caller in front.
//
// With KELVARN_PROPERTY_TRACE=FILE it also writes every call there as it is
// answered, one tab-separated line: the calling library, the output, the
// first input's name and value, the second's, the fluid, 1 if the answer is
// finite (else 0), and the nanoseconds the call took. Values are written as
// the hexadecimal bits of the double, so that a replay sees them exactly
// (bench/call_cache_replay.py).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include <dlfcn.h>

#ifndef KELVARN_COUNTER_FORWARD
#error "KELVARN_COUNTER_FORWARD must name the property library to forward to"
#endif

namespace {

typedef double (*PropsSIFunction)(const char *, const char *, double, const char *, double, const char *);
typedef long (*ParamStringFunction)(const char *, char *, int);

struct Forward {
    void *lib = nullptr;
    PropsSIFunction props = nullptr;
    ParamStringFunction param_string = nullptr;
    Forward()
    {
        lib = dlopen(KELVARN_COUNTER_FORWARD, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        props = reinterpret_cast<PropsSIFunction>(dlsym(lib, "PropsSI"));
        param_string = reinterpret_cast<ParamStringFunction>(dlsym(lib, "get_global_param_string"));
    }
};

Forward &forward()
{
    static Forward f;
    return f;
}

struct Tally {
    long long calls = 0;
    double seconds = 0.0;
};
std::map<std::tuple<std::string, std::string, std::string>, Tally> tallies;

// The same by calling library, for KELVARN_PROPERTY_COUNTS.
std::map<std::tuple<std::string, std::string, std::string, std::string>, Tally> caller_tallies;

std::string caller_library(const void *address)
{
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return "-";
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

struct CallerReport {
    ~CallerReport()
    {
        const char *path = std::getenv("KELVARN_PROPERTY_COUNTS");
        if (!path || !*path) return;
        std::FILE *f = std::fopen(path, "w");
        if (!f) return;
        for (const auto &[key, t] : caller_tallies)
            std::fprintf(f, "%s %s %s %s %lld %.9g\n", std::get<0>(key).c_str(), std::get<1>(key).c_str(),
                         std::get<2>(key).c_str(), std::get<3>(key).c_str(), t.calls, t.seconds);
        std::fclose(f);
    }
} caller_report;

// The trace file, or null when none is asked for.
std::FILE *trace_file()
{
    static std::FILE *file = [] {
        const char *path = std::getenv("KELVARN_PROPERTY_TRACE");
        return (path && *path) ? std::fopen(path, "w") : nullptr;
    }();
    return file;
}

unsigned long long bits_of(double x)
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<unsigned long long>(bits);
}

// "-" stands for an empty or missing code, so that the listing splits on blanks.
std::string name(const char *s) { return (s && *s) ? s : "-"; }

} // namespace

extern "C" __attribute__((visibility("default"))) double PropsSI(const char *out, const char *n1, double v1,
                                                                 const char *n2, double v2, const char *fluid)
{
    Forward &f = forward();
    if (!f.props) return 1.0 / 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    const double r = f.props(out, n1, v1, n2, v2, fluid);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Tally &t = tallies[{name(out), name(n1), name(n2)}];
    ++t.calls;
    t.seconds += dt;
    const std::string caller = caller_library(__builtin_return_address(0));
    Tally &c = caller_tallies[{caller, name(out), name(n1), name(n2)}];
    ++c.calls;
    c.seconds += dt;
    if (std::FILE *trace = trace_file()) {
        std::fprintf(trace, "%s\t%s\t%s\t%016llx\t%s\t%016llx\t%s\t%d\t%lld\n", caller.c_str(), out ? out : "", n1 ? n1 : "",
                     bits_of(v1), n2 ? n2 : "", bits_of(v2), fluid ? fluid : "", std::isfinite(r) ? 1 : 0,
                     static_cast<long long>(dt * 1e9));
    }
    return r;
}

extern "C" __attribute__((visibility("default"))) long get_global_param_string(const char *param, char *buf, int n)
{
    Forward &f = forward();
    if (f.param_string) return f.param_string(param, buf, n);
    if (buf && n > 0) std::snprintf(buf, static_cast<std::size_t>(n), "cannot load %s: %s", KELVARN_COUNTER_FORWARD, dlerror());
    return 0;
}

extern "C" __attribute__((visibility("default"))) int kelvarn_property_counts(char *buf, int n)
{
    std::string text;
    for (const auto &[key, t] : tallies) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %s %s %lld %.9g\n", std::get<0>(key).c_str(), std::get<1>(key).c_str(),
                      std::get<2>(key).c_str(), t.calls, t.seconds);
        text += line;
    }
    if (buf && n > 0) std::snprintf(buf, static_cast<std::size_t>(n), "%s", text.c_str());
    return static_cast<int>(text.size());
}

extern "C" __attribute__((visibility("default"))) void kelvarn_property_counts_reset()
{
    tallies.clear();
    caller_tallies.clear();
}
