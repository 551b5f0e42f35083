// The simulated board's receiver on anything a host may send, with the line's events (RTS,
// the line going quiet, the host going away) anywhere in it, against the board's rules
// written out a whole message at a time. The two must decide at the same moments, answer
// the same bytes in the same order, and report the same downloads; so the receiver never
// answers part of a message, never answers while the host holds RTS down, and never takes
// a frame whose length or checksum is wrong.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "board/receiver.h"
#include "download/kestrow.h"

namespace {

using namespace kestrow::board;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr std::array<uint8_t, 3> START_ID = {'D', 'A', 'T'};

// How answers wait for the host's RTS: not at all (a line without it), while it is up, or
// also for a rise of it after the answer before (kestrow-target's TCP lines).
enum class Rule { None, Level, Edges };

constexpr int RULES = 3;
std::unique_ptr<Receiver> make_receiver(const Faults &faults, uint32_t memory, Rule rule)
{
    static const RtsRule RTS[] = {RtsRule::None, RtsRule::Level, RtsRule::Edges};
    return std::make_unique<Receiver>(faults, memory, RTS[(int)rule]);
}

class Reference {
public:
    Reference(const Faults &faults, uint32_t memory, Rule rule) : faults_(faults), memory_(memory), rule_(rule) {}

    uint64_t decisions = 0;  // messages answered

    void take(uint8_t b)
    {
        quiet_ = false;
        msg_.push_back(b);
        if (phase_ == Phase::Hunt) {
            if (msg_.size() >= 3 && std::equal(START_ID.begin(), START_ID.end(), msg_.end() - 3))
                start(msg_.size() - 3);
        } else if (phase_ != Phase::Frames) {
            if (msg_.size() == 4)
                header((uint32_t)msg_[0] << 24 | (uint32_t)msg_[1] << 16 | (uint32_t)msg_[2] << 8 | msg_[3]);
        } else if (!bad_length() && msg_.size() == (std::size_t)msg_[0] + 2) {
            frame();
        }
    }

    // A frame whose length byte is not what the size still needs: its end is where the
    // line goes quiet, with RTS up on lines that carry it.
    void idle()
    {
        if (!bad_length())
            return;
        quiet_ = true;
        if (rts_ok())
            quiet_frame();
    }

    void rts(bool up)
    {
        risen_ |= up && !rts_up_;
        rts_up_ = up;
        if (up && quiet_ && bad_length())
            quiet_frame();
    }

    void host_gone()
    {
        std::deque<Output> kept;
        for (Output &o : out_) {
            if (o.done) {
                o.byte = -1;
                kept.push_back(std::move(o));
            }
        }
        out_ = std::move(kept);
        if (dl_) {
            dl_->host_gone = true;
            emit(-1, std::move(dl_));
        }
        phase_ = Phase::Hunt;
        msg_.clear();
        rts_up_ = risen_ = quiet_ = false;
    }

    bool next(Output &o)
    {
        if (out_.empty() || (out_.front().byte >= 0 && !rts_ok()))
            return false;
        o = std::move(out_.front());
        out_.pop_front();
        if (o.byte >= 0)
            risen_ = false;
        return true;
    }

    bool in_download() const { return dl_ != nullptr; }
    bool in_frame() const { return phase_ == Phase::Frames && !bad_length(); }
    bool wants_idle() const { return bad_length() && !quiet_; }

private:
    enum class Phase { Hunt, Address, Size, Frames };

    bool rts_ok() const { return rule_ == Rule::None || (rts_up_ && (rule_ == Rule::Level || risen_)); }
    uint32_t expected() const { return std::min<uint32_t>(remaining_, BLOCK_LEN); }
    bool bad_length() const { return phase_ == Phase::Frames && !msg_.empty() && msg_[0] != expected(); }

    void emit(int byte, std::unique_ptr<Download> done)
    {
        if (out_.size() < Receiver::OUTPUT_LIMIT)
            out_.push_back(Output{byte, std::move(done)});
    }

    void answer(bool accept)
    {
        decisions++;
        msg_.clear();
        emit(accept ? 1 : 0, nullptr);
    }

    void start(std::size_t skipped)
    {
        dl_ = std::make_unique<Download>();
        dl_->memory = memory_;
        dl_->skipped = skipped;
        dl_->id_refused = faults_.refuse(Header::Id);
        phase_ = Phase::Address;
        answer(!dl_->id_refused);
    }

    void header(uint32_t value)
    {
        Download &d = *dl_;
        if (phase_ == Phase::Address) {
            d.have_address = true;
            d.address = value;
            d.address_refused = faults_.refuse(Header::Address);
            phase_ = Phase::Size;
            answer(!d.address_refused);
            return;
        }
        d.have_size = true;
        d.size = value;
        d.blocks_expected = (uint32_t)((value + (uint64_t)BLOCK_LEN - 1) / BLOCK_LEN);
        d.too_large = value > memory_;
        d.size_refused = !d.too_large && faults_.refuse(Header::Size);
        remaining_ = value;
        transmissions_ = 0;
        phase_ = Phase::Frames;
        answer(!d.too_large && !d.size_refused);
        if (remaining_ == 0)
            finish();
    }

    void frame()
    {
        transmissions_++;
        uint8_t sum = 0;
        for (std::size_t i = 2; i < msg_.size(); i++)
            sum = (uint8_t)(sum + msg_[i]);
        Download &d = *dl_;
        if (sum != msg_[1]) {
            refuse(REFUSED_CHECKSUM);
        } else if (faults_.nak(d.blocks, transmissions_)) {
            refuse(REFUSED_NAK);
        } else {
            if (!d.too_large)
                d.image.insert(d.image.end(), msg_.begin() + 2, msg_.end());
            d.received += msg_[0];
            remaining_ -= msg_[0];
            d.blocks++;
            transmissions_ = 0;
            answer(true);
            if (remaining_ == 0)
                finish();
        }
    }

    void quiet_frame()
    {
        quiet_ = false;
        if (msg_.size() == 3 && std::equal(START_ID.begin(), START_ID.end(), msg_.begin())) {
            dl_->started_over = true;
            emit(-1, std::move(dl_));
            start(0);
            return;
        }
        transmissions_++;
        refuse(REFUSED_LENGTH);
    }

    void refuse(Refusal why)
    {
        dl_->refused[why]++;
        answer(false);
    }

    void finish()
    {
        Download &d = *dl_;
        d.fail_injected = faults_.fail();
        bool ok = !d.id_refused && !d.address_refused && !d.size_refused && !d.too_large && !d.fail_injected;
        d.completion = ok ? DONE_ID : 0x00;
        int byte = d.completion;
        emit(byte, std::move(dl_));
        phase_ = Phase::Hunt;
        msg_.clear();
    }

    const Faults &faults_;
    uint32_t memory_;
    Rule rule_;
    Phase phase_ = Phase::Hunt;
    std::vector<uint8_t> msg_;  // the message so far
    std::unique_ptr<Download> dl_;
    std::deque<Output> out_;
    uint32_t remaining_ = 0, transmissions_ = 0;
    bool rts_up_ = false, risen_ = false, quiet_ = false;
};

void same(const Download &a, const Download &b)
{
    check(a.have_address == b.have_address && a.address == b.address);
    check(a.have_size == b.have_size && a.size == b.size && a.blocks_expected == b.blocks_expected);
    check(a.blocks == b.blocks && a.received == b.received && a.skipped == b.skipped);
    check(a.refused == b.refused);
    check(a.id_refused == b.id_refused && a.address_refused == b.address_refused && a.size_refused == b.size_refused);
    check(a.too_large == b.too_large && a.memory == b.memory && a.fail_injected == b.fail_injected);
    check(a.host_gone == b.host_gone && a.started_over == b.started_over && a.completion == b.completion);
    check(a.image == b.image);
    // Whatever the host sent, a board that says complete holds every announced byte.
    if (a.complete())
        check(a.image.size() == a.size && a.blocks == a.blocks_expected);
}

FaultPlan plan_from(const uint8_t *config)
{
    FaultPlan p;
    p.refuse_id = config[0] & 2;
    p.refuse_address = config[0] & 4;
    p.refuse_size = config[0] & 8;
    p.fail = config[0] & 16;
    if (config[0] & 128)
        p.nak_rate = config[1] / 255.0;
    for (uint32_t b = 0; b < 8; b++)
        if (config[2] & (1u << b))
            p.nak.insert(b);
    p.seed = config[3];
    return p;
}

}  // namespace

// Input: four bytes of settings (the first: the RTS rule in its value modulo 3, faults in
// bits 1 to 4, memory in bits 5 and 6, a share of refused blocks in bit 7), then the host's bytes, where 0xFA escapes
// an event: 0xFA 0xFA is the byte 0xFA, and 0xFA e is RTS down (e % 4 == 0), RTS up (1), the line going quiet (2) or
// the host going away (3).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    static const uint32_t MEMORY[] = {16u << 20, 0, 200, 1000};
    Rule rule = (Rule)(data[0] % 3 % RULES);
    Faults faults(plan_from(data));
    uint32_t memory = MEMORY[(data[0] >> 5) & 3];
    std::unique_ptr<Receiver> made = make_receiver(faults, memory, rule);
    Receiver &rx = *made;
    Reference ref(faults, memory, rule);
    bool rts_up = false;

    for (std::size_t i = 4; i < size; i++) {
        uint8_t b = data[i];
        if (b == 0xFA && i + 1 < size && data[i + 1] != 0xFA) {
            switch (data[++i] % 4) {
            case 0:
                rts_up = false;
                rx.rts(false);
                ref.rts(false);
                break;
            case 1:
                rts_up = true;
                rx.rts(true);
                ref.rts(true);
                break;
            case 2:
                rx.idle();
                ref.idle();
                break;
            default:
                rts_up = false;
                rx.host_gone();
                ref.host_gone();
                break;
            }
        } else {
            i += b == 0xFA && i + 1 < size;
            rx.take(b);
            ref.take(b);
        }
        check(rx.messages() == ref.decisions);
        check(rx.in_download() == ref.in_download() && rx.in_frame() == ref.in_frame());
        check(rx.wants_idle() == ref.wants_idle());
        for (;;) {
            Output got, want;
            bool g = rx.next(got), w = ref.next(want);
            check(g == w);
            if (!g)
                break;
            check(got.byte == want.byte && (got.done != nullptr) == (want.done != nullptr));
            // An answer goes out only while the host holds RTS up, on lines that carry it.
            check(got.byte < 0 || rule == Rule::None || rts_up);
            if (got.done)
                same(*got.done, *want.done);
        }
    }
    return 0;
}
