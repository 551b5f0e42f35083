// The download's driver on hosted builds: RSputch and RSgetch in the line's own terms, a
// message under CTS and one answer waited for with RTS up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "line.h"
#include "stall.h"

namespace kestrow {

// KESTROW_TIMEOUT as the driver applies it to each of its waits.
struct StallLimit {
    int64_t limit_ms = 0;                  // 0: a wait lasts as long as it takes
    std::function<int64_t()> clock;        // monotonic, in milliseconds
    std::function<void(Stalled)> expired;  // ends the run (a test's may throw)
    // How often the program has been continued after a stop; a stop is no stall.
    std::function<unsigned long()> resumes;
};

// Told of each wait before it sleeps and after; the wait notices are one.
class WaitWatch {
public:
    virtual ~WaitWatch() = default;
    // Returns how long the wait may sleep (at most timeout_ms, -1 for no limit).
    virtual int waiting(Stalled what, int timeout_ms) = 0;
    virtual void waited() = 0;
    // Bytes moved: what was awaited came, or the line took bytes.
    virtual void moved() = 0;
};

class MessageDriver {
public:
    using Opener = std::function<std::unique_ptr<Line>()>;
    // True when a key is waiting; look asks the console itself, else only what a wait saw.
    using KeyTest = std::function<bool(bool look)>;
    // Ends the run on a key during a wait: prints the message and exits (a test's may throw).
    using Abandon = std::function<void(const char *message)>;

    MessageDriver(Opener open, StallLimit stall, KeyTest keys, Abandon abandon)
        : open_(std::move(open)), stall_(std::move(stall)), keys_(std::move(keys)), abandon_(std::move(abandon))
    {
    }
    void watch(WaitWatch *w) { watch_ = w; }

    // Opens the line and sets bps 8N1; DTR and RTS stay off.
    void init(long bps);
    // RSputch: c joins the message; it goes out at once where CTS is told per byte. A byte
    // that only joins the message takes the short way, inline.
    void put(uint8_t c)
    {
        if (storing_ && tx_len_ + 1 < tx_.size()) {
            tx_[tx_len_++] = c;
            return;
        }
        put_slow(c);
    }
    // RSgetch: sends the message, then waits for one byte with RTS up.
    uint8_t get();
    // kbhit: what the last look at the console found; costs nothing.
    bool key() const { return key_; }
    // At the end: sends what is gathered, waiting up to timeout_ms for the line to take it;
    // bytes held for CTS stay unsent.
    void flush(int timeout_ms);

private:
    Line &line();
    void put_slow(uint8_t c);
    void begin_message();
    void put_now(uint8_t c);
    void put_gathered(uint8_t c, bool look);
    bool cts();
    void push();
    void receive();
    void sleep(Stalled what, unsigned events, int timeout_ms);
    int stall_bound(Stalled what, int timeout_ms);
    void set_rts(bool on);
    bool rx_empty() const { return rx_pos_ == rx_len_; }

    Opener open_;
    StallLimit stall_;
    KeyTest keys_;
    Abandon abandon_;
    WaitWatch *watch_ = nullptr;
    std::unique_ptr<Line> line_;
    bool per_byte_ = false;  // CTS is told per byte: each byte goes out as it comes
    bool fixed_ = false;     // CTS never changes: never looked at
    bool told_ = false;      // CTS comes with the input (RFC 2217): read it before looking
    bool rts_ = false;
    bool held_ = false;        // the message waits for CTS
    bool in_message_ = false;  // bytes were put since the last turnaround
    bool storing_ = false;     // in a message whose next byte is only stored, CTS looked at
    bool sent_ = false;        // bytes went out since the last turnaround
    bool key_ = false;
    int64_t quiet_since_ = -1;  // when the line last went quiet in a wait; -1: bytes moved since
    unsigned long resumes_seen_ = 0;

    std::size_t tx_len_ = 0, rx_pos_ = 0, rx_len_ = 0;
    std::array<uint8_t, 4096> tx_{};
    std::array<uint8_t, 4096> rx_{};
};

}  // namespace kestrow
