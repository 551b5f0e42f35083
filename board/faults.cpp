#include "faults.h"

namespace kestrow::board {

namespace {

enum : uint64_t { STREAM_NAK = 1, STREAM_NOISE = 2, STREAM_BIT = 3 };

uint64_t mix(uint64_t x)
{
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

double draw(uint64_t seed, uint64_t stream, uint64_t index)
{
    uint64_t x = mix(mix(seed) ^ mix(stream * 0x100000001B3ULL) ^ index);
    return (double)(x >> 11) * (1.0 / 9007199254740992.0);  // 53 bits, as a double holds them
}

std::string Place::text() const
{
    switch (kind) {
    case ID: return "start id";
    case ADDRESS: return "load address";
    case SIZE: return "size";
    case BLOCK: return "block " + std::to_string(block);
    case COMPLETION: return "completion byte";
    case NOWHERE: break;
    }
    return "nowhere";
}

bool Faults::refuse(Header h) const
{
    switch (h) {
    case Header::Id: return plan_.refuse_id;
    case Header::Address: return plan_.refuse_address;
    case Header::Size: return plan_.refuse_size;
    }
    return false;
}

bool Faults::nak(uint32_t block, uint32_t transmission) const
{
    if (transmission != 1)
        return false;
    return plan_.nak.count(block) != 0 || (plan_.nak_rate > 0 && draw(plan_.seed, STREAM_NAK, block) < plan_.nak_rate);
}

uint8_t Noise::pass(uint8_t byte, uint64_t message)
{
    uint64_t at = frame_bytes_++;
    if (chance_ <= 0 || message == last_hit_ || draw(seed_, STREAM_NOISE, at) >= chance_)
        return byte;
    last_hit_ = message;
    unsigned bit = (unsigned)(draw(seed_, STREAM_BIT, at) * 8);
    return (uint8_t)(byte ^ (1u << bit));
}

void CtsHold::download_start(Time now)
{
    armed_ = plan_.ms > 0;
    bytes(0, now);
}

void CtsHold::bytes(uint64_t count, Time now)
{
    if (armed_ && count >= plan_.after)
        hold(now);
}

void CtsHold::hold(Time now)
{
    armed_ = false;
    until_ = now + std::chrono::milliseconds(plan_.ms);
}

bool CtsHold::next_change(Time now, Time &at) const
{
    if (!held(now))
        return false;
    at = until_;
    return true;
}

}  // namespace kestrow::board
