// The board's receiver: the target side of the download protocol, as a state machine.
// Bytes and line events go in; answer bytes and a report per download come out. It does no
// I/O and keeps no time, so any line can stand in front of it and a test can drive it byte by
// byte.
//
// How it stays in step with the host. The host sends one message and waits for one byte, so
// the receiver answers each message exactly once, and only when the message is whole:
// - headers have fixed lengths (3, 4, 4 bytes);
// - a frame's length byte must be exactly what the announced size still needs (128, or the
//   rest for the last block), so the receiver knows where a good frame ends;
// - a frame whose length byte is wrong (damaged, or a host that frames differently) has an
//   end that cannot be counted: the receiver drops its bytes until the line goes quiet (the
//   host is waiting for the answer, and on lines with RTS has raised it), then refuses it, and
//   the host sends the block again. A host that starts over with "DAT" there begins anew;
// - a frame that stops short is not answered: the rest may still come.
// Bytes before "DAT" are skipped. A host that goes away ends the download. A board told to
// stop answering (--stall, --silent) or to hang up somewhere takes nothing more from there on.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"

namespace kestrow::board {

enum Refusal { REFUSED_LENGTH, REFUSED_CHECKSUM, REFUSED_NAK, REFUSALS };

// How the host's RTS tells the board that it waits for an answer.
enum class RtsRule : uint8_t {
    None,   // the line does not carry RTS: taken as always up
    Level,  // answers go while RTS is up
    Edges,  // each answer also needs a rise of RTS after the answer before it
};

// What one download was, as the board saw it.
struct Download {
    bool have_address = false, have_size = false;  // the headers arrived
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t blocks_expected = 0;
    uint32_t blocks = 0;    // accepted
    uint64_t received = 0;  // data bytes in accepted blocks
    uint64_t skipped = 0;   // bytes before the start id
    std::array<uint32_t, REFUSALS> refused{};
    bool id_refused = false, address_refused = false, size_refused = false;
    bool too_large = false;  // the size was over the board's memory: nothing was kept
    uint32_t memory = 0;
    bool fail_injected = false;
    bool host_gone = false;      // ended by the host going away
    bool started_over = false;   // ended by the host sending "DAT" again
    std::string halted;          // why nothing was answered from some message on, if so
    int completion = -1;         // the completion byte sent, -1 when none was
    std::vector<uint8_t> image;  // the bytes kept, in order

    bool complete() const;
    // One line: "download address=0x10000 size=200 ... completion=0x7e result=complete".
    std::string summary() const;

private:
    std::string refusals() const;
    std::string failures() const;
};

// An answer byte (byte >= 0), a finished download (done), or both; or the line going.
struct Output {
    int byte = -1;
    std::unique_ptr<Download> done;
    bool hold = false;     // the answer waits until the board is told to go on (--pause)
    bool hang_up = false;  // instead of an answer the line goes (--hang-up, --reset)
};

class Receiver {
public:
    using Note = std::function<void(const std::string &)>;

    // rts: how answers wait for the host's RTS. note, when set, hears each decision in words.
    Receiver(const Faults &faults, uint32_t memory, RtsRule rts, Note note = {});

    void take(uint8_t byte);
    void rts(bool up);
    // The line has been quiet since the last byte, long enough that the host is waiting.
    void idle();
    void host_gone();

    // The next output the line may carry now. Answers wait for RTS; reports do not.
    bool next(Output &out);

    // True while a frame's end can only be found by the line going quiet.
    bool wants_idle() const { return phase_ == Phase::Skip && !quiet_; }
    // True when the next byte belongs to a block frame.
    bool in_frame() const;
    // Messages answered so far.
    uint64_t messages() const { return messages_; }
    bool in_download() const { return dl_ != nullptr; }

    static constexpr std::size_t OUTPUT_LIMIT = 16;  // outputs a host may leave unread

private:
    enum class Phase { Hunt, Address, Size, Length, Sum, Data, Skip, Halted };

    void start();
    void header(uint8_t byte);
    void address_done();
    void size_done();
    void frame(uint8_t byte);
    void frame_done();
    void skip_done();
    void accept_block();
    void refuse_block(Refusal why, const std::string &detail);
    void finish();
    // The answer to the message at here, with the download when it is the last; false when
    // the download goes no further (a stall or a hang-up planned there).
    bool answer(uint8_t byte, Place here, bool last = false);
    bool halt(Place here, bool last);
    void emit(Output out);
    void say(const std::string &text) const;
    uint32_t expected_length() const;
    bool rts_ok() const;

    const Faults &faults_;
    uint32_t memory_;
    RtsRule rts_rule_;
    Note note_;

    Phase phase_ = Phase::Hunt;
    std::unique_ptr<Download> dl_;
    std::deque<Output> out_;
    uint64_t messages_ = 0;
    bool rts_up_ = false;
    bool rts_risen_ = false;  // RTS rose after the last answer went
    bool quiet_ = false;

    std::array<uint8_t, 3> recent_{};  // the last bytes, to find "DAT" in
    uint64_t seen_ = 0;                // bytes seen while hunting, or while skipping
    uint32_t value_ = 0;               // a header value being assembled
    int got_ = 0;                      // its bytes so far
    uint32_t remaining_ = 0;           // announced bytes not yet in an accepted block
    uint32_t transmissions_ = 0;       // frames received for the current block
    uint8_t length_ = 0, checksum_ = 0, sum_ = 0;
    std::array<uint8_t, 128> data_{};
    uint32_t data_got_ = 0;
};

}  // namespace kestrow::board
