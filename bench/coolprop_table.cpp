// Prints a table of property values of every fluid in a CoolProp library's
// list, each as an exact hexadecimal float (or the call's error message), so
// that two builds of CoolProp can be compared bit for bit with diff:
//
//   coolprop_table LIBRARY [--json] [--skip FLUID,FLUID...]
//
// LIBRARY is a libCoolProp.so (plain CoolProp or the fast library). Per
// fluid: constants, saturation states from temperature and from pressure,
// single-phase states from pressure and temperature, the pressure-enthalpy
// and pressure-entropy inversions, and transport properties. With --json the
// fluid's JSON text (get_fluid_param_string "JSON") is printed as well, as a
// length and a checksum. --skip leaves the named fluids out (a few take
// minutes a call in some builds). bench/coolprop_recipe_sameness.sh runs it
// on two libraries and compares the outputs.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using PropsSIFunction = double (*)(const char *, const char *, double, const char *, double, const char *);
using ParamStringFunction = long (*)(const char *, char *, int);
using FluidParamStringFunction = long (*)(const char *, const char *, char *, int);

struct Library {
    PropsSIFunction props = nullptr;
    ParamStringFunction param_string = nullptr;
    FluidParamStringFunction fluid_param_string = nullptr;
};

std::string read_param(const Library &lib, const char *name, int capacity = 1 << 16)
{
    std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
    if (!lib.param_string(name, buffer.data(), capacity)) return "(refused)";
    return buffer.data();
}

// One call: its value as a hexadecimal float, or its error message.
void print_call(const Library &lib, const std::string &fluid, const char *out, const char *n1, double v1,
                const char *n2, double v2)
{
    const double value = lib.props(out, n1, v1, n2, v2, fluid.c_str());
    const std::string message = read_param(lib, "errstring");
    std::printf("%s %s(%s=%a, %s=%a) = %a%s%s\n", fluid.c_str(), out, n1, v1, n2, v2, value,
                message.empty() ? "" : " : ", message.c_str());
}

// FNV-1a, enough to tell two texts apart.
std::uint64_t checksum(const std::string &text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

void print_fluid(const Library &lib, const std::string &fluid, bool json)
{
    for (const char *constant : {"Tcrit", "pcrit", "rhocrit", "Tmin", "Tmax", "pmax", "Ttriple", "M", "acentric"})
        print_call(lib, fluid, constant, "", 0, "", 0);
    const double Tmin = lib.props("Tmin", "", 0, "", 0, fluid.c_str());
    const double Tcrit = lib.props("Tcrit", "", 0, "", 0, fluid.c_str());
    const double pcrit = lib.props("pcrit", "", 0, "", 0, fluid.c_str());
    const double Tmax = lib.props("Tmax", "", 0, "", 0, fluid.c_str());
    read_param(lib, "errstring");
    if (!std::isfinite(Tmin) || !std::isfinite(Tcrit) || !std::isfinite(pcrit)) return;

    // Saturation from temperature and from pressure (the blocks ask from pressure).
    std::vector<double> p_sat;
    for (double share : {0.02, 0.3, 0.6, 0.9, 0.99}) {
        const double T = Tmin + share * (Tcrit - Tmin);
        for (double Q : {0.0, 1.0}) {
            for (const char *out : {"P", "D", "H", "S"}) print_call(lib, fluid, out, "T", T, "Q", Q);
        }
        const double p = lib.props("P", "T", T, "Q", 0.0, fluid.c_str());
        read_param(lib, "errstring");
        if (std::isfinite(p)) p_sat.push_back(p);
    }
    for (double p : p_sat) {
        for (double Q : {0.0, 0.5, 1.0}) {
            for (const char *out : {"T", "H", "D", "S", "C", "O", "V"}) print_call(lib, fluid, out, "P", p, "Q", Q);
        }
    }

    // Single phase from pressure and temperature, and the inversions from
    // each state's enthalpy and entropy.
    const double T_top = std::isfinite(Tmax) ? Tmax : 2.0 * Tcrit;
    for (double p_share : {0.01, 0.2, 1.5}) {
        const double p = p_share * pcrit;
        for (double T_share : {0.1, 0.5, 0.95}) {
            const double T = Tmin + T_share * (T_top - Tmin);
            for (const char *out : {"D", "H", "S", "C", "O", "V", "L", "Q"}) print_call(lib, fluid, out, "P", p, "T", T);
            const double h = lib.props("H", "P", p, "T", T, fluid.c_str());
            const double s = lib.props("S", "P", p, "T", T, fluid.c_str());
            read_param(lib, "errstring");
            print_call(lib, fluid, "T", "P", p, "H", h);
            print_call(lib, fluid, "D", "P", p, "H", h);
            print_call(lib, fluid, "T", "P", p, "S", s);
        }
    }
    // Inside the dome from pressure and enthalpy.
    for (double p : p_sat) {
        const double hL = lib.props("H", "P", p, "Q", 0.0, fluid.c_str());
        const double hV = lib.props("H", "P", p, "Q", 1.0, fluid.c_str());
        read_param(lib, "errstring");
        for (double share : {0.25, 0.75}) {
            print_call(lib, fluid, "Q", "P", p, "H", hL + share * (hV - hL));
            print_call(lib, fluid, "T", "P", p, "H", hL + share * (hV - hL));
        }
    }

    if (json) {
        std::vector<char> buffer(1 << 24, '\0');
        const long ok = lib.fluid_param_string(fluid.c_str(), "JSON", buffer.data(), static_cast<int>(buffer.size()));
        const std::string text = ok ? std::string(buffer.data()) : read_param(lib, "errstring");
        std::printf("%s JSON %s %zu characters, checksum %016llx\n", fluid.c_str(), ok ? "ok" : "failed", text.size(),
                    static_cast<unsigned long long>(checksum(text)));
    }
}

} // namespace

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = list.find(',', start);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > start) parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int main(int argc, char **argv)
{
    bool json = false;
    std::vector<std::string> skip;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
            skip = split(argv[++i]);
        } else {
            argc = 0; // usage
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: coolprop_table LIBRARY [--json] [--skip FLUID,FLUID...]\n");
        return 2;
    }
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "coolprop_table: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    Library lib;
    lib.props = reinterpret_cast<PropsSIFunction>(dlsym(handle, "PropsSI"));
    lib.param_string = reinterpret_cast<ParamStringFunction>(dlsym(handle, "get_global_param_string"));
    lib.fluid_param_string = reinterpret_cast<FluidParamStringFunction>(dlsym(handle, "get_fluid_param_string"));
    if (!lib.props || !lib.param_string || !lib.fluid_param_string) {
        std::fprintf(stderr, "coolprop_table: %s lacks PropsSI, get_global_param_string or get_fluid_param_string\n", argv[1]);
        return 2;
    }
    const std::string list = read_param(lib, "FluidsList");
    std::printf("FluidsList %s\n", list.c_str());
    for (const std::string &fluid : split(list)) {
        if (std::find(skip.begin(), skip.end(), fluid) != skip.end()) {
            std::printf("%s skipped\n", fluid.c_str());
            continue;
        }
        print_fluid(lib, fluid, json);
        std::fflush(stdout);
    }
    // Secondary fluids the blocks use, which are not in the list.
    for (const char *fluid : {"INCOMP::MEG-30%", "INCOMP::MPG[0.3]"}) {
        for (double T : {265.0, 285.0, 320.0}) {
            for (const char *out : {"C", "D", "H", "V"}) print_call(lib, fluid, out, "P", 2e5, "T", T);
        }
    }
    return 0;
}
