// Loading S-function plug-ins by name from the plug-in folders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv_sfun_abi.h"
#include "signal_table.hpp"

namespace kv {

class Plugin {
public:
    Plugin(std::string name, std::string path, void *handle, const kvMethods &methods);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const std::string &name() const { return name_; }
    const std::string &path() const { return path_; }
    const kvMethods &methods() const { return methods_; }
    // The folder the plug-in's blocks resolve relative library paths
    // against ("": the current folder).
    const std::string &library_base() const { return library_base_; }
    void set_library_base(std::string base) { library_base_ = std::move(base); }
    // The signal declarations beside the library (<name>.signals.json),
    // read once; null when there is no such file. Throws ModelError for a
    // file that cannot be read or is malformed.
    std::shared_ptr<const SignalTable> signals() const;

private:
    std::string name_, path_, library_base_;
    mutable std::shared_ptr<const SignalTable> signals_;
    mutable bool signals_read_ = false;
    void *handle_;
    kvMethods methods_;
};

// The platform's suffix of shared libraries (".so", ".dll", ".dylib").
const char *plugin_suffix();
// True for a C identifier: the only names looked up as plug-ins.
bool is_identifier(const std::string &s);

class PluginLoader {
public:
    explicit PluginLoader(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    // The plug-in of S-function `name`, loaded once per process. Throws
    // ModelError when the name is no identifier, no folder has it, it cannot
    // be loaded, or it does not register as that S-function.
    std::shared_ptr<Plugin> load(const std::string &name);
    const std::vector<std::string> &folders() const { return folders_; }
    // The folder against which blocks resolve the relative paths of the
    // libraries they load (the property library's Kelvarn_files/...);
    // empty, the default, for the current folder. Applies to plug-ins
    // loaded afterwards.
    void set_library_base(std::string base) { library_base_ = std::move(base); }

private:
    std::vector<std::string> folders_;
    std::string library_base_;
    std::map<std::string, std::shared_ptr<Plugin>> loaded_;
};

const kvHostOps *host_ops();

} // namespace kv
