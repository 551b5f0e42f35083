// The RFC 2217 client on anything a server may send. Its data must be the Telnet data of
// a decoding written from the rules; its answers must stay bounded (one per negotiation,
// plus the port commands it was holding back); the modem state must be the last
// well-formed notification; and whatever it says of a fault must be plain printable text,
// for that text reaches the user's terminal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/rfc2217.h"
#include "telnet_reference.h"

namespace {

using kestrow::fuzz::TelnetEvent;
using namespace kestrow::telnet;
using namespace kestrow::rfc2217;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// What a client holds back until the server takes the option.
std::size_t deferred_bytes()
{
    Client c;
    std::size_t before = c.output().size();
    const uint8_t agree[] = {IAC, DO, OPT_COM_PORT};
    uint8_t data[sizeof agree];
    c.receive(agree, sizeof agree, data);
    return c.output().size() - before;
}

struct Expected {
    std::vector<uint8_t> data;
    std::size_t negotiations = 0;
    bool modem_known = false;
    uint8_t modem = 0;
};

Expected expected(const uint8_t *in, std::size_t n)
{
    Expected e;
    for (const TelnetEvent &ev : kestrow::fuzz::telnet_reference(in, n).events) {
        if (ev.kind == TelnetEvent::DATA) {
            e.data.push_back(ev.a);
        } else if (ev.kind == TelnetEvent::NEGOTIATION) {
            e.negotiations++;
        } else if (ev.a == OPT_COM_PORT && !ev.truncated && ev.value.size() == 2 &&
                   ev.value[0] == SERVER + NOTIFY_MODEMSTATE) {
            e.modem_known = true;
            e.modem = ev.value[1] & 0xF0;
        }
    }
    return e;
}

bool printable(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, std::size_t size)
{
    // First byte: bit 3 set asks for the line settings once the option is agreed; the low
    // bits say how many of the next bytes give the read sizes.
    if (size == 0)
        return 0;
    bool configure = (input[0] & 8) != 0;
    std::size_t splits = std::min<std::size_t>(input[0] % 8, size - 1);
    const uint8_t *split = input + 1, *in = input + 1 + splits;
    std::size_t n = size - 1 - splits;

    Client c;
    std::size_t ours = c.output().size();  // bytes the client queued of its own accord
    std::vector<uint8_t> got, data(n);
    for (std::size_t at = 0, k = 0; at < n; k++) {
        std::size_t len = std::min(splits ? 1 + split[k % splits] % 23 : n, n - at);
        bool was_agreed = c.agreed();
        std::size_t m = c.receive(in + at, len, data.data());
        check(m <= len);
        got.insert(got.end(), data.begin(), data.begin() + (long)m);
        at += len;
        if (configure && !was_agreed && c.agreed()) {
            std::size_t before = c.output().size();
            c.configure({57600, 8, 'N', 1});
            c.set_control(false, true);
            ours += c.output().size() - before;
        }
        check(printable(c.fault()));
    }

    Expected e = expected(in, n);
    check(got == e.data);
    check(c.output().size() <= ours + deferred_bytes() + 3 * e.negotiations);
    check(c.modem_state_known() == e.modem_known);
    check(c.modem_state() == e.modem);
    return 0;
}
