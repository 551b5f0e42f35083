#include "report.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../../download/kestrow.h"
#include "../../serial/status.h"
#include "fail.h"
#include "json_text.h"
#include "report_file.h"
#include "stall.h"

namespace kestrow {

namespace {

constexpr std::size_t FIXED_PART = 1024;  // the report less its two names, with room to spare

struct Run {
    bool active = false;  // KESTROW_REPORT names a file
    bool touched = false;
    volatile std::sig_atomic_t ended = 0;  // the report is written (or dropped): once only
    std::string path, file_json, port_json;
    Tally tally;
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

void finish(int status, const char *result)
{
    if (run.ended)
        return;
    run.ended = 1;
    if (!run.touched) {
        report_file::drop();
        return;
    }
    std::size_t n = render_report(run.text.data(), run.text.size(), run.tally, run.port_json, run.file_json,
                                  result, status, now_ms() - run.start_ms);
    if (!report_file::put(run.text.data(), n) && status < 128)
        std::printf("Can not write report %s\n", printable(run.path.c_str()).c_str());
}

void on_signal(int sig)
{
    finish(128 + sig, "signal");
    std::signal(sig, SIG_DFL);
    std::raise(sig);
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

void report_answer(uint8_t byte)
{
    if (run.active)
        run.tally.answer(byte);
}

}  // namespace kestrow

void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen, long bps)
{
    using namespace kestrow;
    const char *env = std::getenv("KESTROW_REPORT");
    if (env == nullptr || *env == '\0')
        return;
    std::string why;
    if (!report_file::make(env, why)) {
        std::printf("Can not write report %s: %s\n", printable(env).c_str(), why.c_str());
        std::exit(ST_USAGE);
    }
    run.active = true;
    run.path = env;
    run.file_json = json_string(path);
    run.tally.baud = (uint32_t)bps;
    run.tally.size = flen;
    run.tally.load_address = ld_adrs;
    run.tally.blocks = flen / BLOCK_LEN + (flen % BLOCK_LEN != 0);
    report_file::on_signals(on_signal);
    at_failure(ReportEnd);
}

void ReportEnd(int status)
{
    if (kestrow::run.active)
        kestrow::finish(status, kestrow::result_of(status));
}
