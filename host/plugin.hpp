// Loading S-function plug-ins by name from the plug-in folders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv_sfun_abi.h"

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

private:
    std::string name_, path_;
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

private:
    std::vector<std::string> folders_;
    std::map<std::string, std::shared_ptr<Plugin>> loaded_;
};

const kvHostOps *host_ops();

} // namespace kv
