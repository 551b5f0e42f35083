#include "receiver.h"

#include <cstdio>

#include "download/kestrow.h"

namespace kestrow::board {

namespace {

constexpr uint8_t ACCEPT = 0x01;     // a block taken (a header: --header-answer, 0x01 by default)
constexpr uint8_t REFUSE = 0x00;     // a header refused, or a block to be sent again
constexpr uint8_t FAILED_ID = 0x00;  // the completion byte when anything went wrong
constexpr std::array<uint8_t, 3> START_ID = {'D', 'A', 'T'};

std::string hex(uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%lx", (unsigned long)v);
    return s;
}

}  // namespace

bool Download::complete() const { return completion == DONE_ID; }

std::string Download::summary() const
{
    char address_text[16] = "none", size_text[16] = "none", completion_text[16] = "none", counts[96];
    if (have_address)
        std::snprintf(address_text, sizeof address_text, "0x%lx", (unsigned long)address);
    if (have_size)
        std::snprintf(size_text, sizeof size_text, "%lu", (unsigned long)size);
    if (completion >= 0)
        std::snprintf(completion_text, sizeof completion_text, "0x%02x", completion);
    std::snprintf(counts, sizeof counts, "received=%llu blocks=%lu/%lu refused=%lu", (unsigned long long)received,
                  (unsigned long)blocks, (unsigned long)blocks_expected,
                  (unsigned long)refused[0] + refused[1] + refused[2]);
    return std::string("download address=") + address_text + " size=" + size_text + " " + counts + refusals() +
           " skipped=" + std::to_string(skipped) + " completion=" + completion_text +
           (complete() ? " result=complete" : " result=failed (" + failures() + ")");
}

std::string Download::refusals() const
{
    static const char *const WHY[REFUSALS] = {"length", "checksum", "nak"};
    std::string text;
    for (int i = 0; i < REFUSALS; i++)
        if (refused[i])
            text += std::string(text.empty() ? " (" : " ") + WHY[i] + "=" + std::to_string(refused[i]);
    return text.empty() ? text : text + ")";
}

std::string Download::failures() const
{
    const std::pair<bool, std::string> why[] = {
        {id_refused, "start id refused"},
        {address_refused, "load address refused"},
        {size_refused, "size refused"},
        {too_large, "size larger than the memory of " + std::to_string(memory) + " bytes"},
        {fail_injected, "--fail"},
        {host_gone, "host went away"},
        {started_over, "host started over"},
        {!halted.empty(), halted},
    };
    std::string text;
    for (const auto &w : why)
        if (w.first)
            text += (text.empty() ? "" : ", ") + w.second;
    return text;
}

Receiver::Receiver(const Faults &faults, uint32_t memory, RtsRule rts, Note note)
    : faults_(faults), memory_(memory), rts_rule_(rts), note_(std::move(note))
{
}

void Receiver::say(const std::string &text) const
{
    if (note_)
        note_(text);
}

bool Receiver::in_frame() const { return phase_ == Phase::Length || phase_ == Phase::Sum || phase_ == Phase::Data; }

uint32_t Receiver::expected_length() const { return remaining_ < BLOCK_LEN ? remaining_ : BLOCK_LEN; }

void Receiver::take(uint8_t byte)
{
    quiet_ = false;
    recent_ = {recent_[1], recent_[2], byte};
    switch (phase_) {
    case Phase::Hunt:
        if (++seen_ >= 3 && recent_ == START_ID)
            start();
        break;
    case Phase::Address:
    case Phase::Size: header(byte); break;
    case Phase::Skip: seen_++; break;
    case Phase::Halted: break;
    default: frame(byte); break;
    }
}

bool Receiver::rts_ok() const
{
    switch (rts_rule_) {
    case RtsRule::None: return true;
    case RtsRule::Level: return rts_up_;
    case RtsRule::Edges: return rts_up_ && rts_risen_;
    }
    return false;
}

void Receiver::rts(bool up)
{
    if (up && !rts_up_)
        rts_risen_ = true;
    rts_up_ = up;
    if (up && phase_ == Phase::Skip && quiet_)
        skip_done();
}

void Receiver::idle()
{
    if (phase_ != Phase::Skip)
        return;
    quiet_ = true;
    if (rts_ok())
        skip_done();
}

void Receiver::host_gone()
{
    // Answers the host never read are for nobody now; reports still count.
    for (auto it = out_.begin(); it != out_.end();) {
        it->byte = -1;
        it = it->done ? it + 1 : out_.erase(it);
    }
    if (dl_) {
        say("host went away");
        dl_->host_gone = true;
        emit(Output{-1, std::move(dl_)});
    }
    phase_ = Phase::Hunt;
    seen_ = 0;
    recent_ = {};
    rts_up_ = rts_risen_ = false;
    quiet_ = false;
}

bool Receiver::next(Output &out)
{
    if (out_.empty() || (out_.front().byte >= 0 && !rts_ok()))
        return false;
    out = std::move(out_.front());
    out_.pop_front();
    if (out.byte >= 0)
        rts_risen_ = false;
    return true;
}

void Receiver::emit(Output out)
{
    // Only a host that never raises RTS, or never reads, gets this far behind. Whatever it
    // sends then, the board's memory stays bounded.
    if (out_.size() >= OUTPUT_LIMIT) {
        say(out.done ? "report dropped: the host left too many answers unread"
                     : "answer dropped: the host left too many unread");
        return;
    }
    out_.push_back(std::move(out));
}

bool Receiver::answer(uint8_t byte, Place here, bool last)
{
    messages_ += !last;  // the completion byte answers no message
    if (halt(here, last))
        return false;
    Output o;
    o.byte = byte;
    o.hold = faults_.plan().pause == here;
    if (last) {
        char text[32];
        std::snprintf(text, sizeof text, "completion 0x%02x", byte);
        say(text);
        o.done = std::move(dl_);
    }
    if (o.hold)
        say(here.text() + ": the answer waits for SIGUSR1 (--pause)");
    emit(std::move(o));
    return true;
}

// A stall or a hang-up planned at here: nothing more is taken from the host.
bool Receiver::halt(Place here, bool last)
{
    const FaultPlan &f = faults_.plan();
    if (f.stall != here && f.hang_up != here)
        return false;
    phase_ = Phase::Halted;
    if (last)
        dl_->completion = -1;  // never sent
    if (f.stall == here) {
        const char *why = f.silent ? "--silent" : "--stall";
        dl_->halted = "no answer from the " + here.text() + " on (" + why + ")";
        say(here.text() + ": no answer, nor to anything after it (" + why + ")");
        return true;
    }
    const char *why = f.reset ? "--reset" : "--hang-up";
    dl_->halted = std::string("hung up at the ") + here.text() + " (" + why + ")";
    say(here.text() + ": hanging up instead of answering (" + why + ")");
    Output o;
    o.hang_up = true;
    o.done = std::move(dl_);
    emit(std::move(o));
    return true;
}

void Receiver::start()
{
    dl_ = std::make_unique<Download>();
    dl_->memory = memory_;
    dl_->skipped = seen_ - 3;
    if (dl_->skipped > 0)
        say("skipped " + std::to_string(dl_->skipped) + " bytes before the start id");
    seen_ = 0;
    bool refused = faults_.refuse(Header::Id);
    dl_->id_refused = refused;
    say(refused ? "start id refused (--refuse id)" : "start id accepted");
    if (!answer(refused ? REFUSE : faults_.plan().header_answer, Place{Place::ID}))
        return;
    phase_ = Phase::Address;
    value_ = 0;
    got_ = 0;
}

void Receiver::header(uint8_t byte)
{
    value_ = value_ << 8 | byte;
    if (++got_ < 4)
        return;
    got_ = 0;
    if (phase_ == Phase::Address)
        address_done();
    else
        size_done();
}

void Receiver::address_done()
{
    dl_->address = value_;
    dl_->have_address = true;
    bool refused = faults_.refuse(Header::Address);
    dl_->address_refused = refused;
    say("load address " + hex(value_) + (refused ? " refused (--refuse address)" : " accepted"));
    if (!answer(refused ? REFUSE : faults_.plan().header_answer, Place{Place::ADDRESS}))
        return;
    phase_ = Phase::Size;
    value_ = 0;
}

void Receiver::size_done()
{
    Download &d = *dl_;
    d.size = value_;
    d.have_size = true;
    d.blocks_expected = value_ / BLOCK_LEN + (value_ % BLOCK_LEN != 0);
    std::string what = "size " + std::to_string(value_) + " (" + std::to_string(d.blocks_expected) + " blocks)";
    if (value_ > memory_) {
        // The host goes on whatever the answer: the frames are still checked and answered,
        // and the completion byte tells the outcome.
        d.too_large = true;
        say(what + " refused: larger than the memory of " + std::to_string(memory_) + " bytes");
    } else if (faults_.refuse(Header::Size)) {
        d.size_refused = true;
        say(what + " refused (--refuse size)");
    } else {
        say(what + " accepted");
    }
    if (!answer(d.too_large || d.size_refused ? REFUSE : faults_.plan().header_answer, Place{Place::SIZE}))
        return;
    remaining_ = value_;
    transmissions_ = 0;
    if (remaining_ == 0)
        finish();
    else
        phase_ = Phase::Length;
}

void Receiver::frame(uint8_t byte)
{
    switch (phase_) {
    case Phase::Length:
        transmissions_++;
        length_ = byte;
        if (byte != expected_length()) {
            say("block " + std::to_string(dl_->blocks) + " has length " + std::to_string(byte) + ", expected " +
                std::to_string(expected_length()) + ": waiting for the line to go quiet");
            phase_ = Phase::Skip;
            seen_ = 1;
            return;
        }
        phase_ = Phase::Sum;
        return;
    case Phase::Sum:
        checksum_ = byte;
        sum_ = 0;
        data_got_ = 0;
        phase_ = Phase::Data;
        return;
    default:
        data_[data_got_++] = byte;
        sum_ = (uint8_t)(sum_ + byte);
        if (data_got_ == length_)
            frame_done();
        return;
    }
}

void Receiver::frame_done()
{
    uint32_t block = dl_->blocks;
    if (sum_ != checksum_) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "checksum 0x%02x, data sum 0x%02x", checksum_, sum_);
        refuse_block(REFUSED_CHECKSUM, detail);
    } else if (faults_.nak(block, transmissions_)) {
        refuse_block(REFUSED_NAK, "--nak");
    } else {
        accept_block();
    }
}

void Receiver::skip_done()
{
    if (seen_ == 3 && recent_ == START_ID) {
        // A host restarted in the middle: the old download is over, this is a new one.
        say("the host started over");
        dl_->started_over = true;
        emit(Output{-1, std::move(dl_)});
        seen_ = 3;
        start();
        return;
    }
    refuse_block(REFUSED_LENGTH, "length " + std::to_string(length_) + ", " + std::to_string(seen_) + " bytes");
}

void Receiver::refuse_block(Refusal why, const std::string &detail)
{
    dl_->refused[why]++;
    say("block " + std::to_string(dl_->blocks) + " refused: " + detail);
    if (!answer(REFUSE, Place{Place::BLOCK, dl_->blocks}))
        return;
    phase_ = Phase::Length;
    quiet_ = false;
}

void Receiver::accept_block()
{
    Download &d = *dl_;
    if (!d.too_large)
        d.image.insert(d.image.end(), data_.begin(), data_.begin() + length_);
    d.received += length_;
    remaining_ -= length_;
    say("block " + std::to_string(d.blocks) + " accepted");
    d.blocks++;
    transmissions_ = 0;
    if (!answer(ACCEPT, Place{Place::BLOCK, d.blocks - 1}))
        return;
    if (remaining_ == 0)
        finish();
    else
        phase_ = Phase::Length;
}

void Receiver::finish()
{
    Download &d = *dl_;
    d.fail_injected = faults_.fail();
    bool ok = !d.id_refused && !d.address_refused && !d.size_refused && !d.too_large && !d.fail_injected;
    d.completion = ok ? DONE_ID : FAILED_ID;
    if (!answer((uint8_t)d.completion, Place{Place::COMPLETION}, true))
        return;
    phase_ = Phase::Hunt;
    seen_ = 0;
    recent_ = {};
}

}  // namespace kestrow::board
