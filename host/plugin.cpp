/*
 * Finds a plug-in library by S-function name, loads it and has it register its callbacks.
 * PluginLoader::load searches the folders in order, calls the library's mexFunction with a
 * registration record in place of an array, and checks what came back. A Plugin owns the library
 * handle, and the loader keeps a shared pointer to each one it accepts, so repeated requests get
 * the same object.
 */
#include "plugin.hpp"

#include <cctype>
#include <filesystem>

#include "error.hpp"
#include "kv_dynload.h"
#include "mx_array.hpp"

namespace kv {

Plugin::Plugin(std::string name, std::string path, void *handle, const kvMethods &methods)
    : name_(std::move(name)), path_(std::move(path)), handle_(handle), methods_(methods)
{
}

// Unloading invalidates the function pointers in methods_, so whoever calls them must keep the
// shared pointer alive.
Plugin::~Plugin()
{
#if defined(_WIN32)
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
#else
    if (handle_) dlclose(handle_);
#endif
}

std::shared_ptr<const SignalTable> Plugin::signals() const
{
    if (!signals_read_) {
        const std::string file = signal_file_beside(path_, name_);
        std::error_code ec;
        // If this throws, signals_read_ stays false and the next call tries again. A missing file
        // is remembered as null.
        if (std::filesystem::exists(file, ec)) signals_ = std::make_shared<SignalTable>(read_signal_table(file, name_));
        signals_read_ = true;
    }
    return signals_;
}

const char *plugin_suffix()
{
#if defined(_WIN32)
    return ".dll";
#elif defined(__APPLE__)
    return ".dylib";
#else
    return ".so";
#endif
}

// Excluding dots and path separators keeps load() looking directly inside the given folders.
bool is_identifier(const std::string &s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

std::shared_ptr<Plugin> PluginLoader::load(const std::string &name)
{
    if (auto it = loaded_.find(name); it != loaded_.end()) return it->second;
    if (!is_identifier(name))
        throw ModelError("S-function name " + in_quotes(name) + " is not an identifier (letters, digits and '_', not starting with a digit)");

    namespace fs = std::filesystem;
    std::string path;
    for (const auto &folder : folders_) {
        fs::path candidate = fs::path(folder) / (name + plugin_suffix());
        std::error_code ec;
        // The first folder with a match wins. With the error_code overload an unreadable folder
        // counts as no match instead of throwing.
        if (fs::is_regular_file(candidate, ec)) {
            path = candidate.string();
            break;
        }
    }
    if (path.empty()) {
        std::string where;
        for (const auto &f : folders_) where += (where.empty() ? "" : ", ") + in_quotes(f);
        throw ModelError("no plug-in " + in_quotes(name + plugin_suffix()) + " in the plug-in folders (" + where +
                         "); add its folder with --plugins DIR");
    }

    kvLibrary lib = kvLoadLibrary(path.c_str());
    if (!lib) {
        char reason[1024];
        kvLoaderError(reason, sizeof reason);
        throw ModelError("cannot load plug-in " + in_quotes(path) + ": " + reason);
    }
    typedef void (*MexFunction)(int, mxArray **, int, const mxArray **);
    auto mex = reinterpret_cast<MexFunction>(kvGetProcAddress(lib, "mexFunction"));
    if (!mex) {
        // Exists only so that its destructor unloads the library when the throw leaves this scope.
        auto plugin = std::make_shared<Plugin>(name, path, (void *)lib, kvMethods{});
        throw ModelError("plug-in " + in_quotes(path) + " exports no mexFunction");
    }

    // Zeroed first, so that a library which never fills in the record is recognised below by
    // abiVersion 0.
    kvRegistration reg{};
    reg.magic = KV_REGISTRATION_MAGIC;
    reg.hostAbiVersion = KV_ABI_VERSION;
    reg.hostOps = host_ops();
    reg.mxOps = mx_ops();
    const mxArray *arg = reinterpret_cast<const mxArray *>(&reg);
    mex(0, nullptr, 1, &arg);
    // Takes over the handle before the checks, so each throw below also unloads the library. The
    // message texts are complete before that happens.
    auto plugin = std::make_shared<Plugin>(name, path, (void *)lib, reg.methods);
    plugin->set_library_base(library_base_);

    if (reg.abiVersion == 0 || !reg.sfunctionName)
        throw ModelError("plug-in " + in_quotes(path) + " did not register with the kelvarn host; build it against kelvarn's sdk/");
    if (reg.abiVersion != KV_ABI_VERSION)
        throw ModelError("plug-in " + in_quotes(path) + " was built for interface version " + std::to_string(reg.abiVersion) +
                         ", this host speaks version " + std::to_string(KV_ABI_VERSION) + "; rebuild it");
    // Compares the text of the names; the null check on sfunctionName above has to come first.
    if (name != reg.sfunctionName)
        throw ModelError("plug-in " + in_quotes(path) + " registers the S-function " + in_quotes(reg.sfunctionName) +
                         ", not " + in_quotes(name) + "; the file must be named after its S-function");
    if (!reg.methods.initializeSizes || !reg.methods.initializeSampleTimes || !reg.methods.outputs ||
        !reg.methods.terminate)
        throw ModelError("plug-in " + in_quotes(path) + " lacks one of mdlInitializeSizes, mdlInitializeSampleTimes, mdlOutputs, mdlTerminate");
    // Stored only after all checks have passed, so a failed load is attempted anew on the next
    // request.
    loaded_[name] = plugin;
    return plugin;
}

} // namespace kv
