#include "fmu/package.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kv {

namespace {

// Two FNV-1a hashes of 64 bits with different starting values: stable
// across builds and machines, and plenty for telling two models apart (no
// protection against a forger).
struct Fnv2x64 {
    std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    void add(const char *p, std::size_t n)
    {
        constexpr std::uint64_t PRIME = 0x100000001b3ULL;
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            a = (a ^ c) * PRIME;
            b = (b ^ static_cast<unsigned char>(c ^ 0x5a)) * PRIME;
        }
    }
    void add(const std::string &s)
    {
        const std::uint64_t n = s.size();
        add(reinterpret_cast<const char *>(&n), sizeof n); // no two inputs run together
        add(s.data(), s.size());
    }
};

} // namespace

std::string resources_guid(const std::string &resources)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(resources))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), resources).generic_string());
    files.erase(std::remove(files.begin(), files.end(), std::string(FMU_INTERFACE_FILE)), files.end());
    std::sort(files.begin(), files.end());
    Fnv2x64 hash;
    for (const auto &f : files) {
        std::ifstream in(fs::path(resources) / f, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + (fs::path(resources) / f).string());
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        hash.add(f);
        hash.add(bytes);
    }
    const auto hi = static_cast<unsigned long long>(hash.a), lo = static_cast<unsigned long long>(hash.b);
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08llx-%04llx-%04llx-%04llx-%012llx}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff,
                  lo >> 48, lo & 0xffffffffffffULL);
    return buf;
}

std::string model_identifier(const std::string &name)
{
    std::string id;
    for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0]))) id = "_" + id;
    return id;
}

} // namespace kv
