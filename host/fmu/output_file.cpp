#include "fmu/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kv {

namespace {

namespace fs = std::filesystem;

std::string reason(int err) { return std::strerror(err); }

// `p` with every symbolic link of its last component followed, so that the
// file written is the one the link names (a dangling link included).
fs::path through_links(fs::path p)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

} // namespace

ReplacingFile::ReplacingFile(const std::string &path) : path_(path)
{
    const fs::path target = through_links(fs::path(path));
    target_ = target.string();
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        throw OutputRefused("it is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: no file to put in its place.
        file_ = std::fopen(target_.c_str(), "wb");
        if (!file_) throw OutputRefused(reason(errno));
        return;
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw OutputRefused(reason(errno));
    temp_ = name;
    // The mode a new file would get, or the one of the file it replaces.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0 || !(file_ = ::fdopen(fd, "wb"))) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp_.c_str());
        temp_.clear();
        throw OutputRefused(reason(err));
    }
}

ReplacingFile::~ReplacingFile()
{
    if (file_) std::fclose(file_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str()); // ours alone
}

void ReplacingFile::write(const std::string &bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw std::runtime_error("cannot write " + path_ + ": " + reason(errno));
}

void ReplacingFile::commit()
{
    const bool flushed = std::fflush(file_) == 0;
    int err = errno;
    // A regular file reaches the disk before it takes the target's name.
    const bool synced = temp_.empty() || ::fsync(::fileno(file_)) == 0;
    if (flushed && !synced) err = errno;
    const bool closed = std::fclose(file_) == 0;
    if (flushed && synced && !closed) err = errno;
    file_ = nullptr;
    if (!(flushed && synced && closed)) throw std::runtime_error("cannot write " + path_ + ": " + reason(err));
    if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0)
        throw std::runtime_error("cannot write " + path_ + ": " + reason(errno));
    committed_ = true;
}

} // namespace kv
