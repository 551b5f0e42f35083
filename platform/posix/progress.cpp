#include "progress.h"

#include <cmath>

#include <cstdio>

#include "../../download/kestrow.h"
#include "status_line.h"

namespace kestrow {

namespace {

constexpr int64_t MEASURE_MS = 500;

std::string size_text(double bytes)
{
    static const char *const UNITS[] = {"KiB", "MiB", "GiB"};
    char s[32];
    if (bytes < 1024) {
        std::snprintf(s, sizeof s, "%.0f B", bytes);
        return s;
    }
    int u = 0;
    for (bytes /= 1024; bytes >= 1024 && u < 2; u++)
        bytes /= 1024;
    std::snprintf(s, sizeof s, u == 0 ? "%.1f %s" : "%.2f %s", bytes, UNITS[u]);
    return s;
}

std::string duration_text(double seconds)
{
    unsigned long t = (unsigned long)std::lround(seconds);
    char s[32];
    if (t >= 3600)
        std::snprintf(s, sizeof s, "%lu:%02lu:%02lu", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(s, sizeof s, "%lu:%02lu", t / 60, t % 60);
    return s;
}

}  // namespace

std::string progress_text(const ProgressState &p)
{
    uint64_t bytes = (uint64_t)p.done * BLOCK_LEN;
    if (bytes > p.flen)
        bytes = p.flen;
    unsigned percent = p.flen ? (unsigned)(bytes * 100 / p.flen) : 100;
    char head[96];
    std::snprintf(head, sizeof head, "%lu/%lu blocks  ", (unsigned long)p.done, (unsigned long)p.pcktnum);
    std::string t = head + size_text((double)bytes) + " of " + size_text(p.flen) + "  " + std::to_string(percent) + "%";
    if (p.elapsed_ms >= MEASURE_MS && p.sent > 0) {
        double rate = (double)p.sent * 1000 / (double)p.elapsed_ms;
        t += "  " + size_text(rate) + "/s  " + duration_text((double)(p.flen - bytes) / rate) + " left";
    }
    t += "  " + std::to_string(p.resends) + (p.resends == 1 ? " resend" : " resends");
    return t;
}

}  // namespace kestrow

void ShowProgress(uint32_t i, uint32_t pcktnum, uint32_t flen)
{
    using namespace kestrow;
    static bool started = false;
    static uint32_t last = 0, first = 0, resends = 0;
    static int64_t start_ms = 0;

    if (!status_line_wanted())
        return;
    int64_t now = monotonic_ms();
    if (!started) {
        started = true;
        first = i;
        start_ms = now;
    } else if (i == last) {
        resends++;
    }
    last = i;
    if (!status_line_due(now))
        return;
    uint64_t sent = ((uint64_t)i - first) * BLOCK_LEN;
    status_line_draw(progress_text({i, pcktnum, flen, resends, sent, now - start_ms}));
}
