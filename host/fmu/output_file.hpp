// A file that the packer writes whole or not at all: the bytes go to a
// fresh temporary file beside the target (created exclusively, so nothing
// of anyone else's is touched), and commit() renames it into place, so a
// failed write leaves the target as it was. A target that is a symbolic
// link is written through the link (the link stays); one that exists and is
// not a regular file (a device such as /dev/full, a named pipe) is written
// in place, and nothing is removed when that fails.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace kv {

class ReplacingFile {
public:
    // Throws OutputRefused, with the reason alone ("Permission denied", "it
    // is a folder"), when the target cannot be written: nothing was written
    // then.
    explicit ReplacingFile(const std::string &path);
    ~ReplacingFile(); // removes the temporary file unless committed
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // Throws std::runtime_error ("cannot write PATH: reason").
    void write(const std::string &bytes);
    // The bytes on disk under the target's name. Throws std::runtime_error.
    void commit();

private:
    std::string path_;   // as given, for messages
    std::string target_; // the file replaced (symbolic links followed)
    std::string temp_;   // empty when writing in place
    std::FILE *file_ = nullptr;
    bool committed_ = false;
};

struct OutputRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace kv
