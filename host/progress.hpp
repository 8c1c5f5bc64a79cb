// A one-line progress bar for a terminal: the simulated time against the
// stop time, redrawn at most a few times a second, erased at the end.
// The program decides whether to show it (only when its output is a
// terminal and the user did not ask for quiet).
#pragma once

#include <chrono>
#include <cstdio>

namespace kv {

class ProgressBar {
public:
    ProgressBar(std::FILE *out, double t_start, double t_stop);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void update(double t);
    // Erases the bar; nothing is drawn afterwards.
    void finish();

private:
    void draw(double t);

    std::FILE *out_;
    double t_start_, t_stop_;
    std::chrono::steady_clock::time_point next_draw_;
    bool drawn_ = false, finished_ = false;
};

} // namespace kv
