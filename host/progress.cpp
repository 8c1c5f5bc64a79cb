/*
 * Draws a progress line that overwrites itself. The caller passes the current time to update,
 * which redraws only when the next draw is due, and finish wipes the line.
 */
#include "progress.hpp"

#include <algorithm>
#include <string>

namespace kv {

namespace {
constexpr int BAR_WIDTH = 40;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr auto FIRST_DRAW = std::chrono::milliseconds(300); // short runs show no bar
constexpr int LINE_WIDTH = 79; // what finish() blanks
} // namespace

ProgressBar::ProgressBar(std::FILE *out, double t_start, double t_stop)
    : out_(out), t_start_(t_start), t_stop_(t_stop), next_draw_(std::chrono::steady_clock::now() + FIRST_DRAW)
{
}

// Harmless after an explicit finish(), which returns at once the second time.
ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double t)
{
    if (finished_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_draw_) return;
    // Counted from now, so a long pause between calls causes no burst of redraws.
    next_draw_ = now + REDRAW_INTERVAL;
    draw(t);
}

void ProgressBar::draw(double t)
{
    const double span = t_stop_ - t_start_;
    const double fraction = span > 0 ? std::clamp((t - t_start_) / span, 0.0, 1.0) : 1.0;
    // Truncated, so the bar is full only at the end: 0.256 gives 10 marks and 25%.
    const int filled = static_cast<int>(fraction * BAR_WIDTH);
    const std::string bar = std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.');
    std::fprintf(out_, "\r[%s] %3d%%  t = %.6g of %.6g s ", bar.c_str(), static_cast<int>(fraction * 100.0), t, t_stop_);
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::finish()
{
    if (finished_) return;
    // Set before the drawn_ test, so later updates are ignored even if no bar ever appeared.
    finished_ = true;
    if (!drawn_) return;
    std::fprintf(out_, "\r%*s\r", LINE_WIDTH, "");
    std::fflush(out_);
}

} // namespace kv
