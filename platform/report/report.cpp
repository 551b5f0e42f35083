#include "report.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../../download/kestrow.h"
#include "../../download/status.h"
#include "../line/fail.h"
#include "../line/stall.h"
#include "../platform.h"
#include "../run/ending.h"
#include "../run/settings.h"
#include "json_text.h"

namespace kestrow {

namespace {

constexpr std::size_t FIXED_PART = 1024;  // the report less its two names, with room to spare

struct Run {
    bool active = false;  // KESTROW_REPORT names a file
    bool touched = false;
    volatile std::sig_atomic_t ended = 0;  // the report is written (or dropped): once only
    std::string path, file_json, port_json;
    int64_t start_ms = 0;
    std::vector<char> text;  // made before the end, so that rendering allocates nothing
} run;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char *result_of(int status)
{
    switch (status) {
    case ST_COMPLETE: return "complete";
    case ST_FAILED: return "failed";
    case ST_USAGE: return "unusable";
    case ST_ABORTED: return "abandoned";
    case ST_IOERR: return line_failed() ? "port error" : "file error";
    case ST_TIMEOUT: return "timed out";
    default: return "signal";
    }
}

// The report's step at the end of the run: the last to run, since it was the first made.
void finish()
{
    if (run.ended)
        return;
    run.ended = 1;
    if (!run.touched) {
        report_file::drop();
        return;
    }
    int status = end_status();
    std::size_t n = render_report(run.text.data(), run.text.size(), download_tally(), run.port_json, run.file_json,
                                  result_of(status), status, now_ms() - run.start_ms);
    if (report_file::put(run.text.data(), n) || status >= 128)
        return;
    // The report a farm reads is the last run's, or another's: never an ending of 0.
    std::printf("Can not write report %s\n", printable(run.path.c_str()).c_str());
    end_not_complete(ST_IOERR);
}

}  // namespace

void report_port(const std::string &port)
{
    if (!run.active || run.touched)
        return;
    run.port_json = json_string(port);
    run.text.resize(run.file_json.size() + run.port_json.size() + FIXED_PART);
    run.touched = true;
    run.start_ms = now_ms();
}

}  // namespace kestrow

void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen, long bps)
{
    using namespace kestrow;
    claim_end_signals();
    check_settings();  // a setting that is refused never replaces a report
    const char *env = std::getenv("KESTROW_REPORT");
    if (env == nullptr || *env == '\0')
        return;
    at_end(finish);  // first: a signal just after the temporary is made still removes it
    std::string why;
    if (!report_file::make(env, path, why)) {
        std::printf("Can not write report %s: %s\n", printable(env).c_str(), why.c_str());
        end_run(ST_USAGE);
    }
    run.active = true;
    run.path = env;
    run.file_json = json_string(path);
    (void)flen;  // the tally has it (TOLD_SIZE)
    download_tally().load_address = ld_adrs;
    download_tally().baud = (uint32_t)bps;
}
