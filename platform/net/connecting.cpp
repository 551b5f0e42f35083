#include "connecting.h"

#include <algorithm>
#include <cstdlib>

#include "../uart/stall.h"
#include "tcp.h"

namespace kestrow {

namespace {

// Tenths of a second, never "0" for a time that passed: what a person reads off a clock
// (an address that had what was left of the limit after resolving had 1995 ms: "2 s").
std::string elapsed_text(int64_t ms) { return seconds_text(std::max<int64_t>(100, (ms + 50) / 100 * 100)) + " s"; }

std::string no_answer_text(int64_t ms) { return "no answer in " + elapsed_text(ms); }

}  // namespace

int64_t connect_limit_ms() { return std::max<int64_t>(0, parse_stall_limit(std::getenv("KESTROW_TIMEOUT"))); }

int64_t attempt_limit_ms(int64_t limit_ms, int64_t elapsed_ms)
{
    if (limit_ms <= 0)
        return CONNECT_TIMEOUT_MS;
    return std::clamp<int64_t>(limit_ms - elapsed_ms, 0, CONNECT_TIMEOUT_MS);
}

std::string connect_failure(const std::vector<Attempted> &tried, std::size_t untried, int64_t elapsed_ms,
                            int64_t limit_ms)
{
    const std::string limit = "KESTROW_TIMEOUT=" + seconds_text(limit_ms);
    if (tried.size() == 1 && untried == 0) {
        const Attempted &a = tried[0];
        if (!a.no_answer)
            return a.why;
        bool cut = a.waited_ms < CONNECT_TIMEOUT_MS;
        return a.why + " (" + no_answer_text(a.waited_ms) + (cut ? ", " + limit : "") + ")";
    }
    std::string s = "no connection in " + elapsed_text(elapsed_ms) + (limit_ms > 0 ? " (" + limit + ")" : "") + " to " +
                    (tried.size() + untried == 1 ? std::string("its address")
                                                 : "any of " + std::to_string(tried.size() + untried) + " addresses") +
                    " (";
    for (std::size_t k = 0; k < tried.size(); k++) {
        const Attempted &a = tried[k];
        s += (k > 0 ? "; " : "") + a.address + ": " + (a.no_answer ? no_answer_text(a.waited_ms) : a.why);
    }
    if (untried > 0)
        s += (tried.empty() ? "" : "; ") + std::to_string(untried) + " not tried";
    return s + ")";
}

}  // namespace kestrow
