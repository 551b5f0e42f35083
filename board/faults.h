// The faults a board can be told to have. Every random choice is a pure function of the seed
// and a position (block index, frame byte count), so a run repeats exactly with the same seed
// whatever the timing of the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace kestrow::board {

enum class Header { Id, Address, Size };

// A message of a download, by what the board answers: a header, a block (from 0, whichever
// transmission), or the completion byte.
struct Place {
    enum Kind : uint8_t { NOWHERE, ID, ADDRESS, SIZE, BLOCK, COMPLETION } kind = NOWHERE;
    uint32_t block = 0;

    bool operator==(const Place &o) const { return kind == o.kind && (kind != BLOCK || block == o.block); }
    bool operator!=(const Place &o) const { return !(*this == o); }
    // "start id", "block 3", "completion byte".
    std::string text() const;
};

struct FaultPlan {
    uint64_t seed = 1;
    bool refuse_id = false, refuse_address = false, refuse_size = false;
    std::set<uint32_t> nak;        // block indexes whose first transmission is refused
    double nak_rate = 0;           // share of blocks whose first transmission is refused
    double noise = 0;              // chance that a frame byte arrives with one bit flipped
    bool fail = false;             // a failing completion byte whatever happened
    Place stall;                   // from there on nothing is answered (--stall)
    bool silent = false;           // the stall is at the start id because --silent said so
    Place hang_up;                 // the line goes there instead of the answer
    bool reset = false;            // and a TCP line goes by a reset
    Place pause;                   // the answer there waits until the board is told to go on
    uint8_t header_answer = 0x01;  // the byte that accepts a header: any but 0x00 does
};

// The decisions the receiver asks for.
class Faults {
public:
    explicit Faults(const FaultPlan &plan) : plan_(plan) {}

    bool refuse(Header h) const;
    // transmission counts the frames received for this block, from 1.
    bool nak(uint32_t block, uint32_t transmission) const;
    bool fail() const { return plan_.fail; }
    const FaultPlan &plan() const { return plan_; }

private:
    FaultPlan plan_;
};

// A noisy line in front of the receiver. It only ever hits block frames, and at most one
// byte of each message, with one flipped bit: the length rule or the checksum then catches
// every hit. Two hits in one frame could cancel out in an additive checksum, and a hit in a
// header (start id, address, size) has no check at all, so no board could notice either.
class Noise {
public:
    explicit Noise(const FaultPlan &plan) : seed_(plan.seed), chance_(plan.noise) {}

    // The byte as it arrives: byte itself, or with one bit flipped. message numbers the
    // receiver's messages, so that a second hit in the same one is never made.
    uint8_t pass(uint8_t byte, uint64_t message);

private:
    uint64_t seed_;
    double chance_;
    uint64_t frame_bytes_ = 0;  // frame bytes seen so far: the position that picks each hit
    uint64_t last_hit_ = UINT64_MAX;
};

// CTS held off for a while, on lines that carry it: from the start of a download (after 0),
// or from when `after` bytes of it have arrived, so that a hold can fall in mid-block.
struct CtsHoldPlan {
    uint32_t ms = 0;  // 0: never held
    uint64_t after = 0;
};

class CtsHold {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit CtsHold(const CtsHoldPlan &plan) : plan_(plan) {}

    // A download may begin: its byte count starts from 0.
    void download_start(Time now);
    // count bytes of the download have arrived.
    void bytes(uint64_t count, Time now);
    bool held(Time now) const { return plan_.ms > 0 && now < until_; }
    // When held() changes next, if it will by itself.
    bool next_change(Time now, Time &at) const;

private:
    void hold(Time now);

    CtsHoldPlan plan_;
    bool armed_ = false;
    Time until_{};
};

// A number in [0, 1) drawn for (seed, stream, index); the same inputs give the same number.
double draw(uint64_t seed, uint64_t stream, uint64_t index);

}  // namespace kestrow::board
