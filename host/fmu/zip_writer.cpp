/*
 * Builds a zip archive in memory and writes it out at the end. Each add() appends a local header
 * and the packed bytes to one buffer and records the entry; write() makes the central directory
 * from those records and sends buffer, directory and end record in that order. Entry offsets count
 * from the start of the buffer, so the buffer must come first in the file.
 */
#include "fmu/zip_writer.hpp"

#include "fmu/output_file.hpp"

#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace kv {

namespace {

constexpr std::uint16_t STORED = 0, DEFLATED = 8;
constexpr std::uint16_t VERSION_NEEDED = 20;       // 2.0: deflate
constexpr std::uint16_t VERSION_MADE_BY = 0x0314; // Unix, 2.0
// 1980-01-01 00:00: a fixed date, so that the same model packs to the same bytes.
constexpr std::uint16_t DOS_TIME = 0, DOS_DATE = (0 << 9) | (1 << 5) | 1;

// Zip fields are little-endian; writing byte by byte keeps them so on any host. 0x0314 goes out as
// 14 03.
void u16(std::string &out, std::uint16_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void u32(std::string &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Raw deflate (no zlib header), as zip wants it.
std::string deflate_raw(const std::string &in)
{
    z_stream z{};
    // The negative window size asks zlib for raw deflate, with a 32 KB window.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: cannot start compressing");
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take all
    // the input; any result but Z_STREAM_END is a failure.
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto n = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: cannot compress");
    out.resize(n);
    return out;
}

} // namespace

void ZipWriter::add(const std::string &name, const std::string &bytes, bool executable)
{
    constexpr auto LIMIT = std::numeric_limits<std::uint32_t>::max();
    // Sizes and offsets are 32-bit fields in the archive, and the casts below rely on this check.
    if (bytes.size() >= LIMIT || data_.size() >= LIMIT) throw std::runtime_error("zip: " + name + " is too large for a zip archive");
    Entry e;
    e.name = name;
    e.executable = executable;
    e.crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    e.size = static_cast<std::uint32_t>(bytes.size());
    std::string packed = deflate_raw(bytes);
    e.method = DEFLATED;
    // Data that deflate does not shrink is stored as it is. An empty entry lands here too, since
    // even an empty deflate stream takes some bytes.
    if (packed.size() >= bytes.size()) {
        packed = bytes;
        e.method = STORED;
    }
    e.compressed_size = static_cast<std::uint32_t>(packed.size());
    // Taken before the header is appended, because the directory must point at the header, not at
    // the data.
    e.offset = static_cast<std::uint32_t>(data_.size());

    u32(data_, 0x04034b50);
    u16(data_, VERSION_NEEDED);
    u16(data_, 0); // flags
    u16(data_, e.method);
    u16(data_, DOS_TIME);
    u16(data_, DOS_DATE);
    u32(data_, e.crc);
    u32(data_, e.compressed_size);
    u32(data_, e.size);
    u16(data_, static_cast<std::uint16_t>(name.size()));
    u16(data_, 0); // extra
    data_ += name;
    data_ += packed;
    entries_.push_back(e);
}

std::size_t ZipWriter::write(ReplacingFile &out) const
{
    std::string dir;
    for (const Entry &e : entries_) {
        u32(dir, 0x02014b50);
        u16(dir, VERSION_MADE_BY);
        u16(dir, VERSION_NEEDED);
        u16(dir, 0);
        u16(dir, e.method);
        u16(dir, DOS_TIME);
        u16(dir, DOS_DATE);
        u32(dir, e.crc);
        u32(dir, e.compressed_size);
        u32(dir, e.size);
        u16(dir, static_cast<std::uint16_t>(e.name.size()));
        u16(dir, 0); // extra
        u16(dir, 0); // comment
        u16(dir, 0); // disk
        u16(dir, 0); // internal attributes
        // The octal 0100000 marks a regular file. The Unix mode belongs in the upper 16 bits of
        // the external attributes, and VERSION_MADE_BY tells readers to look for it there.
        const std::uint32_t mode = 0100000u | (e.executable ? 0755u : 0644u);
        u32(dir, mode << 16);
        u32(dir, e.offset);
        dir += e.name;
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    // The count goes in twice, for this disk and for the whole archive, which are the same in a
    // single-file archive.
    u16(end, static_cast<std::uint16_t>(entries_.size()));
    u16(end, static_cast<std::uint16_t>(entries_.size()));
    u32(end, static_cast<std::uint32_t>(dir.size()));
    // The directory starts right where the entry data ends.
    u32(end, static_cast<std::uint32_t>(data_.size()));
    u16(end, 0);

    out.write(data_);
    out.write(dir);
    out.write(end);
    // Commits only after all three parts are written, so a throw from a write skips it.
    out.commit();
    return data_.size() + dir.size() + end.size();
}

} // namespace kv
