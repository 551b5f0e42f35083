// kestrow-target's nullmodem decoder on anything DOSBox may send, however the reads split
// it: the data bytes and RTS changes must be those of a decoding written from the format
// (FF FF a data byte FF, FF xx a line state, bit 0 RTS, bit 1 DTR, bit 2 break, only changes
// passed on), every note must be plain text for the log, and nothing is answered; and what
// the board sends must come back unchanged through DOSBox's side of the same framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/nullmodem.h"

namespace {

using namespace kestrow::board;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Data bytes as 0..255, RTS changes as 256 (down) and 257 (up).
constexpr int RTS_DOWN = 256, RTS_UP = 257;

struct Events : LineSink {
    std::vector<int> seen;
    std::size_t notes = 0;

    void line_bytes(const uint8_t *p, std::size_t n) override { seen.insert(seen.end(), p, p + n); }
    void line_rts(bool up) override { seen.push_back(up ? RTS_UP : RTS_DOWN); }
    void line_note(const std::string &text) override
    {
        notes++;
        check(!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    }
    void line_host(bool) override { check(false); }  // the codec knows nothing of connections
};

struct Reference {
    std::vector<int> seen;
    std::size_t notes = 0;
    bool mid_escape = false;
};

Reference by_the_format(const uint8_t *in, std::size_t n)
{
    Reference r;
    uint8_t state = 0;  // DOSBox's lines, all off until it says otherwise
    for (std::size_t i = 0; i < n; i++) {
        if (in[i] != 0xFF) {
            r.seen.push_back(in[i]);
            continue;
        }
        if (i + 1 == n) {
            r.mid_escape = true;
            break;
        }
        uint8_t s = in[++i];
        if (s == 0xFF) {
            r.seen.push_back(0xFF);
            continue;
        }
        uint8_t known = s & 0x07, changed = known ^ state;
        state = known;
        r.notes += ((changed & 0x02) != 0) + ((changed & 0x04) != 0) + (s != known);
        if (changed & 0x01)
            r.seen.push_back(known & 0x01 ? RTS_UP : RTS_DOWN);
    }
    return r;
}

// DOSBox's end of the framing: what the board's bytes and CTS come to there.
std::vector<int> as_dosbox_reads(const std::vector<uint8_t> &out)
{
    std::vector<int> got;
    for (std::size_t i = 0; i < out.size(); i++) {
        if (out[i] != 0xFF) {
            got.push_back(out[i]);
        } else {
            check(i + 1 < out.size());  // an escape always goes out whole
            uint8_t s = out[++i];
            got.push_back(s == 0xFF ? 0xFF : 0x100 | s);
        }
    }
    return got;
}

}  // namespace

// Input: one byte giving the read sizes' count, that many sizes, then DOSBox's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t splits = std::min<std::size_t>(data[0] % 8, size - 1);
    const uint8_t *split = data + 1, *in = data + 1 + splits;
    std::size_t n = size - 1 - splits;

    NullModemCodec codec;
    Events events;
    for (std::size_t at = 0, k = 0; at < n; k++) {
        std::size_t len = std::min(splits ? 1 + split[k % splits] % 19 : n, n - at);
        codec.take(in + at, len, events);
        at += len;
    }
    Reference want = by_the_format(in, n);
    check(events.seen == want.seen);
    check(events.notes == want.notes);
    check(codec.mid_escape() == want.mid_escape);
    check(codec.output().empty());

    // The same bytes sent back, with a CTS change in the middle, arrive as they were sent.
    codec.put(in, n / 2);
    codec.set_cts(n % 2 == 0);
    codec.put(in + n / 2, n - n / 2);
    std::vector<int> sent(in, in + n / 2);
    sent.push_back(0x100 | (n % 2 == 0 ? NullModemCodec::OUT_CTS : 0));
    sent.insert(sent.end(), in + n / 2, in + n);
    check(as_dosbox_reads(codec.output()) == sent);
    return 0;
}
