// Runs the kelvarn program for end-to-end tests and captures what it says.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

struct Result {
    int exit_code = -1;
    std::string out, err;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder under the build folder's scratch area.
inline std::filesystem::path scratch_dir(const std::string &name)
{
    auto dir = std::filesystem::path(KELVARN_BUILD_DIR) / "test_scratch" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs `kelvarn <args>` in folder `cwd` (the build folder by default, where
// Kelvarn_files/ holds the property library).
inline Result run_kelvarn(const std::string &args, const std::string &cwd = KELVARN_BUILD_DIR)
{
    static int counter = 0;
    const auto tmp = std::filesystem::temp_directory_path() /
                     ("kelvarn_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    const std::string out = tmp.string() + ".out", err = tmp.string() + ".err";
    const std::string cmd = "cd '" + cwd + "' && '" KELVARN_PROGRAM "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    Result r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

inline void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream(path) << text;
}

} // namespace kvtest
