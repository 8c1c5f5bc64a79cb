// Reading the property counter (property_counter.cpp) from a benchmark that
// runs blocks in-process from a scratch folder whose Kelvarn_files/ holds it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace kvbench {

struct Calls {
    long long count = 0;
    double seconds = 0.0;
};

// Makes `dir`/Kelvarn_files/libCoolProp.so the counter and enters `dir`.
inline void enter_counting_folder(const std::filesystem::path &dir)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir / "Kelvarn_files");
    fs::copy_file(KELVARN_PROPERTY_COUNTER, dir / "Kelvarn_files" / "libCoolProp.so", fs::copy_options::overwrite_existing);
    fs::current_path(dir);
}

// The counts so far, by "output(input 1, input 2)"; the counter is the
// library the plug-ins bound, found by the same relative path.
inline std::map<std::string, Calls> property_counts(bool reset = true)
{
    void *lib = dlopen("Kelvarn_files/libCoolProp.so", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) throw std::runtime_error("the property counter is not loaded");
    auto counts = reinterpret_cast<int (*)(char *, int)>(dlsym(lib, "kelvarn_property_counts"));
    auto clear = reinterpret_cast<void (*)()>(dlsym(lib, "kelvarn_property_counts_reset"));
    if (!counts || !clear) throw std::runtime_error("Kelvarn_files/libCoolProp.so is not the property counter");
    std::string text(static_cast<std::size_t>(counts(nullptr, 0)) + 1, '\0');
    counts(&text[0], static_cast<int>(text.size()));
    std::map<std::string, Calls> out;
    std::istringstream in(text);
    std::string o, a, b;
    Calls c;
    while (in >> o >> a >> b >> c.count >> c.seconds) out[o + "(" + a + "," + b + ")"] = c;
    if (reset) clear();
    dlclose(lib);
    return out;
}

inline Calls total(const std::map<std::string, Calls> &counts)
{
    Calls t;
    for (const auto &[k, c] : counts) {
        t.count += c.count;
        t.seconds += c.seconds;
    }
    return t;
}

} // namespace kvbench
