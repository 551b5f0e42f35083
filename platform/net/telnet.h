// Telnet framing as a network serial port uses it (RFC 854, 855, 1143), as pure byte work:
// no sockets here, so that any socket layer can drive it and a fuzzer can feed the decoder.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kestrow::telnet {

enum : uint8_t {
    SE = 240,  // end of sub-negotiation
    NOP = 241,
    SB = 250,  // start of sub-negotiation
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,  // interpret as command; doubled, it is the data byte 0xFF
};

enum : uint8_t { OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44 };

// The longest sub-negotiation kept. The server's answers we read are a few bytes; anything
// longer is reported as truncated, so an endless one costs no memory.
constexpr std::size_t MAX_SUBNEG = 64;

class Handler {
public:
    virtual ~Handler() = default;
    // WILL, WONT, DO or DONT for an option.
    virtual void negotiation(uint8_t verb, uint8_t option) = 0;
    // The unescaped bytes between IAC SB option and IAC SE: all of them, or the first
    // MAX_SUBNEG when truncated.
    virtual void subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated) = 0;
};

class Decoder {
public:
    // Decodes in[0..n) in stream order: data bytes go to data, which must have room for n
    // bytes; commands go to h as they complete. A command split across calls completes in
    // the call that brings its last byte. Returns the number of data bytes.
    std::size_t decode(const uint8_t *in, std::size_t n, uint8_t *data, Handler &h);
    // True when the bytes so far stop inside a command or sub-negotiation.
    bool mid_command() const { return state_ != State::Data; }

private:
    enum class State : uint8_t { Data, Iac, Verb, SubOption, SubData, SubIac };
    void iac(uint8_t b);
    void keep(uint8_t b);

    State state_ = State::Data;
    uint8_t verb_ = 0, option_ = 0;
    std::array<uint8_t, MAX_SUBNEG> value_{};
    std::size_t len_ = 0;
    bool truncated_ = false;
};

// Encoding, appended to out.
void put_data(std::vector<uint8_t> &out, const uint8_t *p, std::size_t n);
void put_option(std::vector<uint8_t> &out, uint8_t verb, uint8_t option);
void put_subnegotiation(std::vector<uint8_t> &out, uint8_t option, const uint8_t *value, std::size_t n);

// Which options are on, for each side, and the answers the peer's requests need. A request
// for an option that is already in the asked state is an answer or a repeat and gets no
// reply; an option we do not take, or no longer take, is refused once. So even a peer that
// answers every answer cannot keep an exchange going.
class Options {
public:
    // ours: options we will do (the peer's DO is accepted); theirs: options we let the
    // peer do (its WILL is accepted).
    Options(std::initializer_list<uint8_t> ours, std::initializer_list<uint8_t> theirs);

    // Asks for an option: WILL (on our side) or DO (on the peer's).
    void request(uint8_t verb, uint8_t option, std::vector<uint8_t> &out);
    // Takes a received WILL, WONT, DO or DONT and appends its answer, if it needs one.
    void receive(uint8_t verb, uint8_t option, std::vector<uint8_t> &out);

    bool on(bool ours, uint8_t option) const { return side(ours).state[option] == Q::Yes; }
    // True once the peer has refused our request for the option.
    bool refused(bool ours, uint8_t option) const { return side(ours).refused[option]; }

private:
    enum class Q : uint8_t { No, Yes, WantYes };
    struct Side {
        std::bitset<256> accept, refused, answered_no;
        std::array<Q, 256> state{};
        uint8_t yes, no;  // our verbs for this side: WILL/WONT or DO/DONT
    };
    const Side &side(bool ours) const { return ours ? ours_ : theirs_; }

    Side ours_, theirs_;
};

}  // namespace kestrow::telnet
