#include "recorder.hpp"

#include <cerrno>
#include <cstring>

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
} // namespace

Recorder::Recorder(const std::string &path, std::vector<Signal> signals)
    : out_(open_output(path), Closer{!(path.empty() || path == "-")}), path_(path), signals_(std::move(signals))
{
}

void Recorder::header()
{
    std::fputs("time", out_.get());
    for (const auto &s : signals_) std::fprintf(out_.get(), ",%s", s.column.c_str());
    std::fputc('\n', out_.get());
    std::fflush(out_.get());
}

void Recorder::row(double t)
{
    std::fprintf(out_.get(), "%.12g", t);
    for (const auto &s : signals_) std::fprintf(out_.get(), ",%.12g", *s.value());
    std::fputc('\n', out_.get());
    if (std::fflush(out_.get()) != 0 || std::ferror(out_.get()))
        throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
    ++rows_;
    last_t_ = t;
}

} // namespace kv
