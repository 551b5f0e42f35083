#include "status_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../download/kestrow.h"
#include "../../download/status.h"
#include "../line/stall.h"
#include "../run/ending.h"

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

std::string wait_text(Awaited what, const std::string &port, bool keys)
{
    std::string t =
        what == Awaited::Answer ? "waiting for the board's answer" : "waiting for clear-to-send from the board";
    t += " on " + printable(port);
    if (keys)
        t += ", press any key to abandon";
    return t;
}

bool progress_allowed()
{
    static const bool allowed = [] {
        const char *v = std::getenv("KESTROW_PROGRESS");
        if (v == nullptr || *v == '\0' || std::strcmp(v, "auto") == 0)
            return true;
        if (std::strcmp(v, "off") == 0)
            return false;
        std::printf("KESTROW_PROGRESS must be 'off' or 'auto' (or unset), not '%s'\n", printable(v).c_str());
        end_run(ST_USAGE);
    }();
    return allowed;
}

}  // namespace kestrow
