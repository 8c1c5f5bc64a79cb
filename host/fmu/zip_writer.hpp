// A zip archive written in one go: each entry deflated (zlib), with the
// central directory at the end. Enough for an FMU; no zip64 (entries and
// archive below 4 GiB).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class ReplacingFile;

class ZipWriter {
public:
    // Adds `name` (a relative path with '/') holding `bytes`; `executable`
    // marks a library or program in the entry's Unix mode.
    void add(const std::string &name, const std::string &bytes, bool executable = false);
    // Writes the archive to `out` and commits it; returns its size in
    // bytes. Throws std::runtime_error.
    std::size_t write(ReplacingFile &out) const;

private:
    struct Entry {
        std::string name;
        std::uint32_t crc, size, compressed_size, offset;
        std::uint16_t method;
        bool executable;
    };
    std::string data_; // local headers and entry data, in order
    std::vector<Entry> entries_;
};

} // namespace kv
