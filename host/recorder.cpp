#include "recorder.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "error.hpp"

namespace kv {

namespace {
std::FILE *open_output(const std::string &path)
{
    if (path.empty() || path == "-") return stdout;
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) throw ModelError("cannot write the results file " + in_quotes(path) + ": " + std::strerror(errno));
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
    : out_(open_output(path), Closer{!(path.empty() || path == "-")}), path_(path), signals_(std::move(signals))
{
}

void Recorder::header()
{
    std::string line = "time";
    for (const auto &s : signals_) line += "," + s.column;
    line += '\n';
    if (!write_line(out_.get(), line))
        throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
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
