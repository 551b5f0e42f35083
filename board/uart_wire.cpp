#include "uart_wire.h"

#include <algorithm>
#include <cmath>

namespace kestrow::board {

namespace {

// The line as the sender drives it, by position in its own bit times.
class Wire {
public:
    Wire(const uint8_t *p, std::size_t n) : p_(p), bits_((uint64_t)n * 10) {}

    int level(double at) const
    {
        if (at < 0 || at >= (double)bits_)
            return 1;  // idle
        auto i = (std::size_t)at;
        unsigned k = i % 10;
        if (k == 0)
            return 0;  // start bit
        if (k == 9)
            return 1;  // stop bit
        return (p_[i / 10] >> (k - 1)) & 1;
    }
    // The first change to `to` at or after from: changes come only at the sender's bit edges.
    // None (false) for a fall after the last bit; a rise always comes, at the end if not before.
    bool next_change(double from, int to, double &at) const
    {
        for (auto i = (uint64_t)std::ceil(std::max(from, 0.0)); i <= bits_; i++) {
            if (level((double)i - 1) != to && level((double)i) == to) {
                at = (double)i;
                return true;
            }
        }
        at = (double)bits_;
        return to == 1;
    }

private:
    const uint8_t *p_;
    uint64_t bits_;
};

}  // namespace

std::vector<uint8_t> across_rates(const uint8_t *p, std::size_t n, uint32_t sent_at, uint32_t read_at)
{
    std::vector<uint8_t> out;
    if (n == 0 || sent_at == 0 || read_at == 0)
        return out;
    const Wire wire(p, n);
    const double bit = (double)sent_at / read_at;  // one receiver bit, in sender bits
    double start = 0;
    for (;;) {
        double from = start + bit / 2;
        if (wire.level(from) == 0) {  // a start bit, not a glitch
            unsigned byte = 0;
            for (int k = 0; k < 8; k++)
                byte |= (unsigned)wire.level(start + (k + 1.5) * bit) << k;
            from = start + 9.5 * bit;
            out.push_back((uint8_t)byte);
            if (wire.level(from) == 0) {
                if (byte != 0) {
                    start = from;  // a framing error: its low is the next start bit
                    continue;
                }
                wire.next_change(from, 1, from);  // a break lasts until the line rises
            }
        }
        if (!wire.next_change(from, 0, start))
            return out;
    }
}

}  // namespace kestrow::board
