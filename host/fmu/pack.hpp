// kelvarn fmu: packs a model into an FMI 2.0 co-simulation FMU (see
// package.hpp for what it holds).
#pragma once

#include <string>
#include <vector>

namespace kv {

struct PackOptions {
    std::string model_path, output;
    std::vector<std::string> plugin_folders;
    std::string program_dir; // where kelvarn sits: fmu/ and Kelvarn_files/ beside it
};

struct PackReport {
    std::string model_identifier, guid;
    std::size_t inputs = 0, outputs = 0, parameters = 0;
    std::size_t bytes = 0; // of the .fmu file
};

// Throws ModelError for a bad model or interface, std::runtime_error for
// files that cannot be read or written.
PackReport pack_fmu(const PackOptions &options);

} // namespace kv
