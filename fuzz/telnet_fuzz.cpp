// The Telnet decoder on anything a server may send, however the reads split it: its data
// and commands must be those of a whole-buffer decoding written from the rules, and the
// option answers must run dry whatever the server keeps asking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/net/telnet.h"
#include "telnet_reference.h"

namespace {

using kestrow::fuzz::TelnetEvent;
using namespace kestrow::telnet;

class Recorder : public Handler {
public:
    std::vector<TelnetEvent> events;

    void negotiation(uint8_t verb, uint8_t option) override
    {
        events.push_back({TelnetEvent::NEGOTIATION, verb, option, {}, false});
    }
    void subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated) override
    {
        if (n > MAX_SUBNEG)
            std::abort();
        events.push_back({TelnetEvent::SUBNEGOTIATION, option, 0, std::vector<uint8_t>(value, value + n), truncated});
    }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// One byte a call: commands and data interleave exactly as in the stream.
void byte_by_byte(const uint8_t *in, std::size_t n, const kestrow::fuzz::TelnetDecoding &want)
{
    Decoder d;
    Recorder r;
    for (std::size_t i = 0; i < n; i++) {
        uint8_t data = 0;
        if (d.decode(in + i, 1, &data, r) == 1)
            r.events.push_back({TelnetEvent::DATA, data, 0, {}, false});
    }
    check(r.events == want.events);
    check(d.mid_command() == want.unfinished);
}

// Reads of the sizes the split bytes give: the data and the commands, each in order.
void in_reads(const uint8_t *split, std::size_t splits, const uint8_t *in, std::size_t n,
              const kestrow::fuzz::TelnetDecoding &want)
{
    Decoder d;
    Recorder r;
    std::vector<uint8_t> data(n), got;
    for (std::size_t at = 0, k = 0; at < n; k++) {
        std::size_t len = splits ? 1 + split[k % splits] % 17 : n;
        len = std::min(len, n - at);
        std::size_t m = d.decode(in + at, len, data.data(), r);
        check(m <= len);
        got.insert(got.end(), data.begin(), data.begin() + (long)m);
        at += len;
    }
    std::vector<uint8_t> want_data;
    std::vector<TelnetEvent> want_commands;
    for (const TelnetEvent &e : want.events) {
        if (e.kind == TelnetEvent::DATA)
            want_data.push_back(e.a);
        else
            want_commands.push_back(e);
    }
    check(got == want_data);
    check(r.events == want_commands);
}

// Each answer is one verb of the right side for the option asked about, and no option of
// either side is answered more than three times (on, off, refused) however it is asked.
void answers_run_dry(const kestrow::fuzz::TelnetDecoding &want)
{
    Options o({OPT_BINARY, OPT_SGA, OPT_COM_PORT}, {OPT_BINARY, OPT_SGA, OPT_COM_PORT});
    std::vector<uint8_t> out;
    o.request(WILL, OPT_COM_PORT, out);
    o.request(WILL, OPT_BINARY, out);
    o.request(DO, OPT_BINARY, out);
    std::map<std::pair<bool, uint8_t>, int> answers;
    for (const TelnetEvent &e : want.events) {
        if (e.kind != TelnetEvent::NEGOTIATION)
            continue;
        out.clear();
        o.receive(e.a, e.b, out);
        if (out.empty())
            continue;
        bool ours = e.a == DO || e.a == DONT;
        check(out.size() == 3 && out[0] == IAC && out[2] == e.b);
        check(ours ? (out[1] == WILL || out[1] == WONT) : (out[1] == DO || out[1] == DONT));
        check(++answers[{ours, e.b}] <= 3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // The first byte says how many of the next bytes give the read sizes.
    std::size_t splits = size > 0 ? std::min<std::size_t>(data[0] % 8, size - 1) : 0;
    const uint8_t *split = data + (size > 0 ? 1 : 0);
    const uint8_t *in = split + splits;
    std::size_t n = size - (std::size_t)(in - data);
    kestrow::fuzz::TelnetDecoding want = kestrow::fuzz::telnet_reference(in, n);
    byte_by_byte(in, n, want);
    in_reads(split, splits, in, n, want);
    answers_run_dry(want);
    return 0;
}
