// The driver of the hosted builds: RSinit, RSputch, RSgetch and kbhit over the line that
// KESTROW_PORT names, every setting checked before it is opened.
#include "../../serial/rsdrv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../download/status.h"
#include "../platform.h"
#include "../report/report.h"
#include "../run/ending.h"
#include "../run/settings.h"
#include "../status/status_text.h"
#include "../status/wait_notice.h"
#include "fail.h"
#include "message_driver.h"

namespace {

constexpr int EXIT_FLUSH_MS = 2000;

kestrow::MessageDriver *com1 = nullptr;

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The settings were checked before the report started (platform/run/settings.cpp).
kestrow::StallLimit stall_from_environment(long bps)
{
    int64_t ms = kestrow::parse_stall_limit(std::getenv("KESTROW_TIMEOUT"));
    return {ms, monotonic_ms,
            [ms, bps](kestrow::Stalled what) { kestrow::fail_timeout(kestrow::stall_message(what, ms, bps)); },
            kestrow::times_resumed};
}

bool cts_ignored_from_environment()
{
    const char *cts = std::getenv("KESTROW_CTS");
    return cts != nullptr && std::string(cts) == "ignore";
}

// A byte gathered before a key abandoned the download still goes out, unless the line failed.
void flush_at_end()
{
    if (com1 != nullptr && !kestrow::line_failed())
        com1->flush(EXIT_FLUSH_MS);
}

}  // namespace

void RSinit(long bps)
{
    using namespace kestrow;
    check_settings();
    StallLimit stall = stall_from_environment(bps);
    bool cts_ignored = cts_ignored_from_environment();
    const char *env = std::getenv("KESTROW_PORT");
    std::string port = (env != nullptr && *env != '\0') ? env : default_port();
    report_port(port);
    static MessageDriver driver([port, cts_ignored] { return open_port(port, cts_ignored); }, stall,
                                [](bool look) { return console_key(look); }, [](const char *m) { RSabort(m); });
    static std::unique_ptr<WaitWatch> notices = watch_waits(port, console_has_keys());
    driver.watch(notices.get());
    com1 = &driver;
    at_end_first(flush_at_end);
    driver.init(bps);
}

char RSputch(char c)
{
    com1->put((uint8_t)c);
    return c;
}

char RSgetch(void) { return (char)com1->get(); }

int kbhit(void) { return com1 != nullptr && com1->key(); }
