#include "telnet.h"

namespace kestrow::telnet {

std::size_t Decoder::decode(const uint8_t *in, std::size_t n, uint8_t *data, Handler &h)
{
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        switch (state_) {
        case State::Data:
            if (b == IAC)
                state_ = State::Iac;
            else
                data[out++] = b;
            break;
        case State::Iac:
            if (b == IAC) {
                data[out++] = b;
                state_ = State::Data;
            } else {
                iac(b);
            }
            break;
        case State::Verb:
            state_ = State::Data;
            h.negotiation(verb_, b);
            break;
        case State::SubOption:
            option_ = b;
            len_ = 0;
            truncated_ = false;
            state_ = State::SubData;
            break;
        case State::SubData:
            if (b == IAC)
                state_ = State::SubIac;
            else
                keep(b);
            break;
        case State::SubIac:
            if (b == IAC) {
                keep(b);
                state_ = State::SubData;
            } else if (b == SE) {
                state_ = State::Data;
                h.subnegotiation(option_, value_.data(), len_, truncated_);
            } else {
                // A command inside a sub-negotiation: the server lost its end. Drop what
                // was gathered and take the command, so the stream resynchronises.
                iac(b);
            }
            break;
        }
    }
    return out;
}

// The byte after an IAC, other than a second IAC.
void Decoder::iac(uint8_t b)
{
    if (b >= WILL) {  // WILL, WONT, DO, DONT
        verb_ = b;
        state_ = State::Verb;
    } else if (b == SB) {
        state_ = State::SubOption;
    } else {
        state_ = State::Data;  // SE out of place, NOP, GA, DM and the like carry nothing for us
    }
}

void Decoder::keep(uint8_t b)
{
    if (len_ < value_.size())
        value_[len_++] = b;
    else
        truncated_ = true;
}

void put_data(std::vector<uint8_t> &out, const uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        out.push_back(p[i]);
        if (p[i] == IAC)
            out.push_back(IAC);
    }
}

void put_option(std::vector<uint8_t> &out, uint8_t verb, uint8_t option) { out.insert(out.end(), {IAC, verb, option}); }

void put_subnegotiation(std::vector<uint8_t> &out, uint8_t option, const uint8_t *value, std::size_t n)
{
    out.insert(out.end(), {IAC, SB, option});
    put_data(out, value, n);
    out.insert(out.end(), {IAC, SE});
}

Options::Options(std::initializer_list<uint8_t> ours, std::initializer_list<uint8_t> theirs)
{
    for (uint8_t o : ours)
        ours_.accept.set(o);
    for (uint8_t o : theirs)
        theirs_.accept.set(o);
    ours_.yes = WILL;
    ours_.no = WONT;
    theirs_.yes = DO;
    theirs_.no = DONT;
}

void Options::request(uint8_t verb, uint8_t option, std::vector<uint8_t> &out)
{
    Side &s = verb == WILL ? ours_ : theirs_;
    if (s.state[option] != Q::No)
        return;
    s.state[option] = Q::WantYes;
    put_option(out, s.yes, option);
}

void Options::receive(uint8_t verb, uint8_t option, std::vector<uint8_t> &out)
{
    // DO and DONT are about our side, WILL and WONT about the peer's.
    Side &s = (verb == DO || verb == DONT) ? ours_ : theirs_;
    Q &q = s.state[option];
    bool yes = verb == DO || verb == WILL;
    if (yes) {
        if (q == Q::WantYes) {
            q = Q::Yes;  // the answer to our request
        } else if (q == Q::No && s.accept[option]) {
            q = Q::Yes;
            put_option(out, s.yes, option);
        } else if (q == Q::No && !s.answered_no[option]) {
            s.answered_no.set(option);
            put_option(out, s.no, option);
        }
        return;
    }
    if (q == Q::WantYes) {
        q = Q::No;
        s.refused.set(option);
    } else if (q == Q::Yes) {
        // The peer turned it off: confirm, as RFC 854 asks, and do not take it again, so
        // that a peer flipping it back and forth runs dry.
        q = Q::No;
        s.accept.reset(option);
        put_option(out, s.no, option);
    }
}

}  // namespace kestrow::telnet
