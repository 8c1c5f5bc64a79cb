#include "recorder.hpp"

#include <cerrno>
#include <charconv>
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
// The shortest text that reads back as the same double: results keep their
// full precision without trailing noise (0.4, not 0.40000000000000002).
void write_number(std::FILE *f, double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::fwrite(buf, 1, static_cast<std::size_t>(r.ptr - buf), f);
}
} // namespace

Recorder::Recorder(const std::string &path, std::vector<Signal> signals)
    : out_(open_output(path), Closer{!(path.empty() || path == "-")}), path_(path), signals_(std::move(signals))
{
}

void Recorder::header()
{
    std::fputs(time_column_.c_str(), out_.get());
    for (const auto &s : signals_) std::fprintf(out_.get(), ",%s", s.column.c_str());
    std::fputc('\n', out_.get());
    std::fflush(out_.get());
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
    write_number(out_.get(), t);
    for (double v : sample_) {
        std::fputc(',', out_.get());
        write_number(out_.get(), v);
    }
    std::fputc('\n', out_.get());
    if (std::fflush(out_.get()) != 0 || std::ferror(out_.get()))
        throw RunError("cannot write the results file " + in_quotes(path_) + ": " + std::strerror(errno));
    ++rows_;
    last_t_ = t;
}

} // namespace kv
