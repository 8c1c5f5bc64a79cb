#include "recorder.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"

namespace kv {

namespace {
// Opened for writing without cutting it short: an existing file keeps its
// contents until the first row is written (a model refused before its
// first row leaves it as it was), and `created` tells whether the file is
// new, so that it goes again when no row reaches it.
std::FILE *open_output(const std::string &path, bool &created)
{
    created = false;
    if (path.empty() || path == "-") return stdout;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) created = true;
    else if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (created) ::unlink(path.c_str());
        throw ModelError("cannot write the results file " + in_quotes(path) + ": " + std::strerror(err));
    }
    return f;
}
// The shortest text that reads back as the same double: results keep their
// full precision without trailing noise (0.4, not 0.40000000000000002).
void append_number(std::string &line, double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    line.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The signals that stop a run from outside (Ctrl-C, a job manager, a closed
// terminal) wait while a line is written: a results file ends on a whole
// line however wide its rows, and the signal takes effect right after.
class StopSignalsHeld {
public:
    StopSignalsHeld()
    {
#if defined(__unix__) || defined(__APPLE__)
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        held_ = pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
#endif
    }
    ~StopSignalsHeld()
    {
#if defined(__unix__) || defined(__APPLE__)
        if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
#endif
    }
    StopSignalsHeld(const StopSignalsHeld &) = delete;
    StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

private:
#if defined(__unix__) || defined(__APPLE__)
    sigset_t previous_;
    bool held_ = false;
#endif
};

// Writes one whole line and flushes it; false when the stream failed.
bool write_line(std::FILE *f, const std::string &line)
{
    const StopSignalsHeld held;
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fflush(f) == 0 && written && !std::ferror(f);
}
} // namespace

Recorder::Recorder(const std::string &path, std::vector<Signal> signals)
    : out_(open_output(path, created_), Closer{!(path.empty() || path == "-")}), path_(path), signals_(std::move(signals))
{
}

Recorder::~Recorder()
{
    if (rows_ > 0 || !created_) return;
    out_.reset();
    ::unlink(path_.c_str()); // made by this run, and no row reached it
}

void Recorder::header()
{
    header_ = time_column_;
    for (const auto &s : signals_) header_ += "," + s.column;
    header_ += '\n';
}

void Recorder::row(double t)
{
    sample();
    write_sample(t);
}

void Recorder::sample()
{
    sample_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) sample_[i] = *signals_[i].value();
}

void Recorder::write_sample(double t)
{
    if (!header_.empty()) {
        // The first row: the file's old contents go now, the header first.
        struct stat st {};
        if (::fstat(::fileno(out_.get()), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(::fileno(out_.get()), 0) != 0)
            throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
        if (!write_line(out_.get(), header_))
            throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
        header_.clear();
    }
    line_.clear();
    append_number(line_, t);
    for (double v : sample_) {
        line_ += ',';
        append_number(line_, v);
    }
    line_ += '\n';
    if (!write_line(out_.get(), line_))
        throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
    ++rows_;
    last_t_ = t;
}

} // namespace kv
