// A TCP line on a listening socket: one host at a time, in one of the framings a serial
// line is carried in over TCP. Hosts that connect while one is served wait in the listen
// queue and are served in turn.
#pragma once

#include <memory>
#include <string>

#include "line_codec.h"
#include "transport.h"

namespace kestrow::board {

enum class TcpLine : uint8_t {
    Raw,        // a plain byte stream (KESTROW_PORT=socket://...): no modem lines
    Rfc2217,    // a serial server speaking RFC 2217 (KESTROW_PORT=rfc2217://...)
    NullModem,  // DOSBox's nullmodem serial line
};

// True when text is a numeric IPv4 or IPv6 address (an IPv6 one with or without brackets).
bool numeric_address(const std::string &text);

class TcpTransport : public Transport {
public:
    // Listens on address, numeric, and port (0: a free one). Throws std::runtime_error with
    // the system's reason.
    static std::unique_ptr<TcpTransport> listen(TcpLine kind, const std::string &address, uint16_t port);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport &) = delete;
    TcpTransport &operator=(const TcpTransport &) = delete;

    // ADDRESS:PORT, an IPv6 address in brackets.
    std::string where() const override { return where_; }
    bool modem_lines() const override { return kind_ != TcpLine::Raw; }
    RtsRule rts_rule() const override;
    bool host_present() const override { return host_ >= 0; }
    void set_cts(bool on) override;
    std::size_t send(const uint8_t *p, std::size_t n) override;
    void wait(WaitTime timeout, bool want_output, std::size_t max_bytes, LineSink &sink) override;
    bool hang_up(bool reset) override;

    // Framed bytes a host that does not read may leave waiting before the board is held
    // back and nothing more is read from it.
    static constexpr std::size_t OUT_LIMIT = 16384;

private:
    TcpTransport(TcpLine kind, int listener, std::string where)
        : kind_(kind), listener_(listener), where_(std::move(where))
    {
    }
    std::unique_ptr<LineCodec> make_codec() const;
    void accept_host(LineSink &sink);
    void read_host(LineSink &sink, std::size_t budget);
    void flush();
    void drop_host(LineSink &sink);

    TcpLine kind_;
    int listener_;
    std::string where_;
    int host_ = -1;
    std::unique_ptr<LineCodec> codec_;
    bool broken_ = false;   // a write failed: the host is gone, which the next wait reports
    bool closing_ = false;  // the board has ended the stream; the host's last bytes are dropped
};

}  // namespace kestrow::board
