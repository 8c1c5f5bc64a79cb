// Results as CSV: a time column and one column per recorded signal, one row
// per recorded time, flushed as the run goes so that an interrupted run
// keeps what it computed. Each line is written whole: SIGINT, SIGTERM and
// SIGHUP wait until it is out, so the file ends on a whole row.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diagram.hpp"

namespace kv {

class Recorder {
public:
    // Writes to `path`, or to standard output when `path` is empty or "-".
    // The file is not cut short before the first row; one this run made
    // is removed again when no row reached it.
    Recorder(const std::string &path, std::vector<Signal> signals);
    // The name of the time column ("time" by default).
    void set_time_column(std::string name) { time_column_ = std::move(name); }
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    // The header line, written with the first row.
    void header();
    // Writes the signals' present values as the row of time t.
    void row(double t);
    // Takes the signals' present values, to be written later by
    // write_sample() (or dropped by the next sample()).
    void sample();
    void write_sample(double t);
    std::size_t rows() const { return rows_; }
    double last_time() const { return last_t_; }

private:
    struct Closer {
        bool owned;
        void operator()(std::FILE *f) const
        {
            if (owned) std::fclose(f);
        }
    };
    bool created_ = false; // set while out_ is opened: declared before it
    std::unique_ptr<std::FILE, Closer> out_;
    std::string path_, time_column_ = "time";
    std::vector<Signal> signals_;
    std::vector<double> sample_;
    std::string line_;   // the row being written, kept for its capacity
    std::string header_; // the header line until the first row is written
    std::size_t rows_ = 0;
    double last_t_ = 0.0;
};

} // namespace kv
