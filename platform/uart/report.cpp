#include "report.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Appends to a fixed buffer; remembers running out instead of overrunning.
struct Out {
    char *p;
    std::size_t left;
    bool full = false;

    void add(const char *s, std::size_t n)
    {
        if (n > left) {
            full = true;
            n = left;
        }
        std::memcpy(p, s, n);
        p += n;
        left -= n;
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add(const std::string &s) { add(s.data(), s.size()); }
    void number(uint64_t v)
    {
        char digits[24];
        std::size_t n = 0;
        do
            digits[sizeof digits - ++n] = (char)('0' + v % 10);
        while ((v /= 10) != 0);
        add(digits + sizeof digits - n, n);
    }
    void field(const char *name) { add(",\""), add(name), add("\":"); }
};

const char *const HEADERS[3] = {"start id", "load address", "size"};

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

void Tally::answer(uint8_t byte)
{
    answers++;
    if (answers <= 3) {
        refused[answers - 1] = byte == 0x00;
    } else if (accepted < blocks) {
        if (byte == BLOCK_OK_ID)
            accepted++;
        else
            resends++;
    }
}

std::size_t render_report(char *out, std::size_t size, const Tally &t, const std::string &port_json,
                          const std::string &file_json, const char *result, int exit_status, int64_t elapsed_ms)
{
    Out o{out, size};
    uint64_t bytes = (uint64_t)t.accepted * BLOCK_LEN;
    if (bytes > t.size)
        bytes = t.size;
    uint64_t ms = elapsed_ms > 0 ? (uint64_t)elapsed_ms : 0;
    o.add("{\"port\":"), o.add(port_json);
    o.field("file"), o.add(file_json);
    o.field("size"), o.number(t.size);
    o.field("load_address"), o.number(t.load_address);
    o.field("blocks"), o.number(t.blocks);
    o.field("blocks_accepted"), o.number(t.accepted);
    o.field("resends"), o.number(t.resends);
    o.field("refused_headers"), o.add("[");
    const char *comma = "";
    for (int i = 0; i < 3; i++)
        if (i < (int)t.answers && t.refused[i]) {
            o.add(comma), o.add("\""), o.add(HEADERS[i]), o.add("\"");
            comma = ",";
        }
    o.add("]");
    o.field("result"), o.add("\""), o.add(result), o.add("\"");
    o.field("exit_status"), o.number((uint64_t)exit_status);
    o.field("seconds"), o.number(ms / 1000), o.add(".");
    char fraction[3] = {(char)('0' + ms / 100 % 10), (char)('0' + ms / 10 % 10), (char)('0' + ms % 10)};
    o.add(fraction, 3);
    o.field("bytes_per_second"), o.number(ms > 0 ? bytes * 1000 / ms : 0);
    o.add("}\n");
    return o.full ? 0 : size - o.left;
}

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

void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen)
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
