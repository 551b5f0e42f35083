// How a TCP line frames the board's traffic, as pure byte work: no sockets here, so that a
// test or a fuzzer can feed a codec anything. One codec serves one connection, from its
// first byte to its last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport.h"

namespace kestrow::board {

class LineCodec {
public:
    virtual ~LineCodec() = default;

    // What the host sent, in stream order, split anywhere: each byte, line change and note
    // goes to sink in the order it came, an escape or command split across calls as its
    // last byte comes. Memory stays bounded whatever comes.
    virtual void take(const uint8_t *p, std::size_t n, LineSink &sink) = 0;
    // The board's bytes for the host.
    virtual void put(const uint8_t *p, std::size_t n) = 0;
    // The board's CTS, on lines that carry it.
    virtual void set_cts(bool on) = 0;

    // The framed bytes for the host, in order; the socket layer erases what it has written.
    // take() may add answers of the framing's own.
    std::vector<uint8_t> &output() { return out_; }

protected:
    std::vector<uint8_t> out_;
};

// Data bytes decoded between line events, handed to the sink in runs rather than one by one;
// flush() before each event keeps the order.
class ByteRun {
public:
    explicit ByteRun(LineSink &sink) : sink_(sink) {}
    void add(uint8_t b)
    {
        buf_[n_++] = b;
        if (n_ == buf_.size())
            flush();
    }
    void flush()
    {
        if (n_ > 0)
            sink_.line_bytes(buf_.data(), n_);
        n_ = 0;
    }

private:
    LineSink &sink_;
    std::array<uint8_t, 256> buf_{};
    std::size_t n_ = 0;
};

// A raw byte stream: no framing, no modem lines.
class RawCodec : public LineCodec {
public:
    void take(const uint8_t *p, std::size_t n, LineSink &sink) override
    {
        if (n > 0)
            sink.line_bytes(p, n);
    }
    void put(const uint8_t *p, std::size_t n) override { out_.insert(out_.end(), p, p + n); }
    void set_cts(bool /*on*/) override {}
};

}  // namespace kestrow::board
