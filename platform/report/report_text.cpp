#include "report.h"

#include <cstring>

#include "../../download/kestrow.h"

namespace kestrow {

namespace {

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

}  // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): written through o, which the check does not follow
std::size_t render_report(char *out, std::size_t size, const Tally &t, const std::string &port_json,
                          const std::string &file_json, const char *result, int exit_status, int64_t elapsed_ms)
{
    Out o{out, size};
    uint64_t bytes = (uint64_t)t.accepted * BLOCK_LEN;
    if (bytes > t.size)
        bytes = t.size;
    uint64_t ms = elapsed_ms > 0 ? (uint64_t)elapsed_ms : 0;
    o.add("{\"port\":"), o.add(port_json);
    o.field("baud"), o.number(t.baud);
    o.field("file"), o.add(file_json);
    o.field("size"), o.number(t.size);
    o.field("load_address"), o.number(t.load_address);
    o.field("blocks"), o.number(t.blocks);
    o.field("blocks_accepted"), o.number(t.accepted);
    o.field("resends"), o.number(t.resends);
    o.field("refused_headers"), o.add("[");
    const char *comma = "";
    for (int i = 0; i < 3; i++)
        if (t.refused[i]) {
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

}  // namespace kestrow
