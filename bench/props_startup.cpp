// Start-up cost of a property library: how long a fresh process takes to
// load it and to answer its first call on each of the given fluids, in the
// order given (the first call pays for CoolProp's fluid library, later ones
// for their own fluid only).
//
//   props_startup LIBRARY FLUID...
//
// Prints one line: "load <s> <fluid> <s> ... total <s>", seconds. Run it as a
// process of its own each time: only the first process-wide call is timed.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

using PropsSIFunction = double (*)(const char *, const char *, double, const char *, double, const char *);
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: props_startup LIBRARY FLUID...\n");
        return 2;
    }
    const Clock::time_point start = Clock::now();
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "props_startup: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    const auto props = reinterpret_cast<PropsSIFunction>(dlsym(handle, "PropsSI"));
    if (!props) {
        std::fprintf(stderr, "props_startup: %s has no PropsSI\n", argv[1]);
        return 2;
    }
    std::printf("load %.4f", seconds_since(start));
    for (int i = 2; i < argc; ++i) {
        // A specific heat from pressure and temperature: a state every fluid
        // has, refrigerant or secondary fluid (liquid water, glycol, vapour).
        const Clock::time_point call = Clock::now();
        const double cp = props("C", "P", 2e5, "T", 280.0, argv[i]);
        std::printf(" %s %.4f", argv[i], seconds_since(call));
        if (!std::isfinite(cp)) {
            std::printf("\n");
            std::fprintf(stderr, "props_startup: no specific heat of %s at 2 bar and 280 K\n", argv[i]);
            return 1;
        }
    }
    std::printf(" total %.4f\n", seconds_since(start));
    return 0;
}
