// The receiver on its own, fed message by message and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "receiver.h"

namespace kestrow::board {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

Bytes dat() { return {'D', 'A', 'T'}; }

Bytes data(std::size_t n, uint8_t seed = 0)
{
    Bytes d(n);
    for (std::size_t i = 0; i < n; i++)
        d[i] = (uint8_t)(seed + i * 7 + (i >> 3));
    return d;
}

uint8_t sum(const Bytes &d)
{
    uint8_t s = 0;
    for (uint8_t b : d)
        s = (uint8_t)(s + b);
    return s;
}

Bytes frame(const Bytes &d, int sum_error = 0, int length = -1)
{
    Bytes f(2 + d.size());
    f[0] = (uint8_t)(length < 0 ? d.size() : (std::size_t)length);
    f[1] = (uint8_t)(sum(d) + sum_error);
    std::copy(d.begin(), d.end(), f.begin() + 2);
    return f;
}

Bytes head(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One thing that happens on the line, and the answers that may follow it at once.
struct Step {
    enum Kind { BYTES, IDLE, RTS_UP, RTS_DOWN, GONE } kind;
    Bytes bytes;
    Bytes answers;
};

Step send(Bytes b, Bytes answers = {}) { return {Step::BYTES, std::move(b), std::move(answers)}; }
Step idle(Bytes answers = {}) { return {Step::IDLE, {}, std::move(answers)}; }
Step rts(bool up, Bytes answers = {}) { return {up ? Step::RTS_UP : Step::RTS_DOWN, {}, std::move(answers)}; }
Step gone() { return {Step::GONE, {}, {}}; }

// The opening of a download of size bytes, each header accepted.
std::vector<Step> opening(uint32_t size, uint32_t address = 0x10000)
{
    return {send(dat(), {0x01}), send(be32(address), {0x01}), send(be32(size), {0x01})};
}

struct Row {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> summaries;  // one per finished download, in order
    FaultPlan faults = {};
    uint32_t memory = 1 << 20;
    RtsRule rts = RtsRule::None;
};

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

FaultPlan refusing(bool id, bool address, bool size)
{
    FaultPlan f;
    f.refuse_id = id;
    f.refuse_address = address;
    f.refuse_size = size;
    return f;
}

FaultPlan naking(std::set<uint32_t> blocks)
{
    FaultPlan f;
    f.nak = std::move(blocks);
    return f;
}

FaultPlan failing()
{
    FaultPlan f;
    f.fail = true;
    return f;
}

FaultPlan answering_headers(uint8_t b)
{
    FaultPlan f;
    f.header_answer = b;
    return f;
}

FaultPlan stalling(Place at, bool silent = false)
{
    FaultPlan f;
    f.stall = at;
    f.silent = silent;
    return f;
}

FaultPlan hanging_up(Place at, bool reset = false)
{
    FaultPlan f;
    f.hang_up = at;
    f.reset = reset;
    return f;
}

std::vector<Row> download_rows()
{
    const Bytes full = data(128), last = data(72, 3);
    const std::string ok200 =
        "download address=0x10000 size=200 received=200 blocks=2/2 refused=0 skipped=0 completion=0x7e result=complete";
    return {
        {"two_blocks",
         opening(200) + std::vector<Step>{send(frame(full), {0x01}), send(frame(last), {0x01, 0x7E})},
         {ok200}},
        {"empty_file_completes_after_the_size",
         {send(dat(), {0x01}), send(be32(0x10000), {0x01}), send(be32(0), {0x01, 0x7E})},
         {"download address=0x10000 size=0 received=0 blocks=0/0 refused=0 skipped=0 completion=0x7e result=complete"}},
        {"one_byte",
         opening(1) + std::vector<Step>{send(frame({0xFF}), {0x01, 0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=0x7e result=complete"}},
        {"garbage_before_the_start_id_is_skipped",
         std::vector<Step>{send({'x', 0x00, 'D', 'D', 'A'}), send({'T'}, {0x01}), send(be32(0x10000), {0x01}),
                           send(be32(0), {0x01, 0x7E})},
         {"download address=0x10000 size=0 received=0 blocks=0/0 refused=0 skipped=3 completion=0x7e result=complete"}},
        {"a_start_id_alone_does_not_start_a_download", {send({'D', 'A'}), idle(), gone()}, {}},
        {"a_host_gone_before_the_headers",
         {send(dat(), {0x01}), send({0x00, 0x01}), gone()},
         {"download address=none size=none received=0 blocks=0/0 refused=0 skipped=0 completion=none result=failed "
          "(host went away)"}},
        {"bytes_after_a_download_start_nothing",
         {send(dat(), {0x01}), send(be32(0x10000), {0x01}), send(be32(0), {0x01, 0x7E}), send({1, 2, 3, 'D', 'A'}),
          idle()},
         {"download address=0x10000 size=0 received=0 blocks=0/0 refused=0 skipped=0 completion=0x7e result=complete"}},
    };
}

std::vector<Row> bad_frame_rows()
{
    const Bytes full = data(128), last = data(72, 3);
    return {
        {"length_0_is_refused_once_the_line_is_quiet",
         opening(200) + std::vector<Step>{send(frame({}, 0, 0)), idle({0x00}), send(frame(full), {0x01}),
                                          send(frame(last), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=1 (length=1) skipped=0 completion=0x7e "
          "result=complete"}},
        {"length_above_128_is_refused",
         opening(300) + std::vector<Step>{send(frame(data(129))), idle({0x00}), send(frame(full), {0x01}), gone()},
         {"download address=0x10000 size=300 received=128 blocks=1/3 refused=1 (length=1) skipped=0 completion=none "
          "result=failed (host went away)"}},
        {"length_beyond_what_remains_is_refused",
         opening(10) + std::vector<Step>{send(frame(data(11))), idle({0x00}), send(frame(data(10)), {0x01, 0x7E})},
         {"download address=0x10000 size=10 received=10 blocks=1/1 refused=1 (length=1) skipped=0 completion=0x7e "
          "result=complete"}},
        {"a_short_block_before_the_last_is_refused",
         opening(200) + std::vector<Step>{send(frame(data(100))), idle({0x00}), send(frame(full), {0x01}),
                                          send(frame(last), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=1 (length=1) skipped=0 completion=0x7e "
          "result=complete"}},
        {"a_bad_checksum_is_refused_and_the_block_taken_again",
         opening(200) + std::vector<Step>{send(frame(full, 1), {0x00}), send(frame(full, -128), {0x00}),
                                          send(frame(full), {0x01}), send(frame(last), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=2 (checksum=2) skipped=0 completion=0x7e "
          "result=complete"}},
        {"a_host_that_stops_mid_frame_gets_no_answer",
         opening(200) + std::vector<Step>{send(head(frame(full), 60)), idle(), gone()},
         {"download address=0x10000 size=200 received=0 blocks=0/2 refused=0 skipped=0 completion=none result=failed "
          "(host went away)"}},
    };
}

std::vector<Row> fault_rows()
{
    const Bytes full = data(128), last = data(72, 3);
    return {
        {"a_size_over_the_memory_is_refused_and_the_frames_still_answered",
         {send(dat(), {0x01}), send(be32(0x10000), {0x01}), send(be32(200), {0x00}), send(frame(full), {0x01}),
          send(frame(last), {0x01, 0x00})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=0 skipped=0 completion=0x00 result=failed "
          "(size larger than the memory of 199 bytes)"},
         {},
         199},
        {"refused_headers_end_in_a_failing_completion",
         {send(dat(), {0x00}), send(be32(0x10000), {0x00}), send(be32(200), {0x00}), send(frame(full), {0x01}),
          send(frame(last), {0x01, 0x00})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=0 skipped=0 completion=0x00 result=failed "
          "(start id refused, load address refused, size refused)"},
         refusing(true, true, true)},
        {"nak_refuses_only_the_first_transmission",
         opening(200) +
             std::vector<Step>{send(frame(full), {0x01}), send(frame(last), {0x00}), send(frame(last), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=1 (nak=1) skipped=0 completion=0x7e "
          "result=complete"},
         naking({1})},
        {"a_bad_frame_is_the_first_transmission",
         opening(200) + std::vector<Step>{send(frame(full, 1), {0x00}), send(frame(full), {0x01}),
                                          send(frame(last), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=1 (checksum=1) skipped=0 completion=0x7e "
          "result=complete"},
         naking({0})},
        {"fail_sends_a_failing_completion",
         opening(1) + std::vector<Step>{send(frame({7}), {0x01, 0x00})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=0x00 result=failed "
          "(--fail)"},
         failing()},
        {"headers_accepted_with_another_byte",
         {send(dat(), {0xFF}), send(be32(0x10000), {0xFF}), send(be32(1), {0xFF}), send(frame({7}), {0x01, 0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=0x7e "
          "result=complete"},
         answering_headers(0xFF)},
        {"silent_answers_nothing_and_takes_everything",
         {send(dat()), send(be32(0x10000)), send(be32(1)), send(frame({7})), idle(), gone()},
         {"download address=none size=none received=0 blocks=0/0 refused=0 skipped=0 completion=none result=failed "
          "(host went away, no answer from the start id on (--silent))"},
         stalling(Place{Place::ID}, true)},
        {"a_stall_at_a_block_answers_each_message_before_it",
         opening(300) +
             std::vector<Step>{send(frame(full), {0x01}), send(frame(full)), send(frame(full)), idle(), gone()},
         {"download address=0x10000 size=300 received=256 blocks=2/3 refused=0 skipped=0 completion=none "
          "result=failed (host went away, no answer from the block 1 on (--stall))"},
         stalling(Place{Place::BLOCK, 1})},
        {"a_stall_at_a_block_leaves_even_a_bad_frame_of_it_unanswered",
         opening(200) + std::vector<Step>{send(frame(full, 1)), send(frame(full)), gone()},
         {"download address=0x10000 size=200 received=0 blocks=0/2 refused=1 (checksum=1) skipped=0 "
          "completion=none result=failed (host went away, no answer from the block 0 on (--stall))"},
         stalling(Place{Place::BLOCK, 0})},
        {"a_stall_at_the_completion_answers_every_block_but_sends_no_completion",
         opening(200) + std::vector<Step>{send(frame(full), {0x01}), send(frame(last), {0x01}), gone()},
         {"download address=0x10000 size=200 received=200 blocks=2/2 refused=0 skipped=0 completion=none "
          "result=failed (host went away, no answer from the completion byte on (--stall))"},
         stalling(Place{Place::COMPLETION})},
        {"a_stall_holds_for_the_next_download_too",
         std::vector<Step>{send(dat(), {0x01}), send(be32(0x10000)), gone(), send(dat(), {0x01}), send(be32(0)),
                           gone()},
         {"download address=0x10000 size=none received=0 blocks=0/0 refused=0 skipped=0 completion=none "
          "result=failed (host went away, no answer from the load address on (--stall))",
          "download address=0x0 size=none received=0 blocks=0/0 refused=0 skipped=0 completion=none "
          "result=failed (host went away, no answer from the load address on (--stall))"},
         stalling(Place{Place::ADDRESS})},
        // The report comes with the hang-up, in the answer's place; what follows is not taken.
        {"a_hang_up_ends_the_download_in_place_of_the_answer",
         std::vector<Step>{send(dat(), {0x01}), send(be32(0x10000), {0x01}), send(be32(200)), send(frame(full)),
                           gone()},
         {"download address=0x10000 size=200 received=0 blocks=0/2 refused=0 skipped=0 completion=none "
          "result=failed (hung up at the size (--hang-up))"},
         hanging_up(Place{Place::SIZE})},
        {"a_reset_at_the_completion",
         opening(1) + std::vector<Step>{send(frame({7}), {0x01})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=none "
          "result=failed (hung up at the completion byte (--reset))"},
         hanging_up(Place{Place::COMPLETION}, true)},
    };
}

std::vector<Row> line_rows()
{
    const Bytes full = data(128), last = data(72, 3);
    return {
        {"a_host_starting_over_mid_download_begins_anew",
         opening(200) + std::vector<Step>{send(frame(full), {0x01}), send(dat()), idle({0x01}),
                                          send(be32(0x2000), {0x01}), send(be32(0), {0x01, 0x7E})},
         {"download address=0x10000 size=200 received=128 blocks=1/2 refused=0 skipped=0 completion=none result=failed "
          "(host started over)",
          "download address=0x2000 size=0 received=0 blocks=0/0 refused=0 skipped=0 completion=0x7e result=complete"}},
        {"answers_wait_for_rts",
         std::vector<Step>{send(dat()), rts(true, {0x01}), rts(false), rts(true), send(be32(0x10000), {0x01}),
                           rts(false), send(be32(1)), rts(true, {0x01}), rts(false), send(frame({9})),
                           rts(true, {0x01, 0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=0x7e result=complete"},
         {},
         1 << 20,
         RtsRule::Level},
        {"a_quiet_line_answers_a_bad_frame_only_with_rts_up",
         std::vector<Step>{rts(true), send(dat(), {0x01}), send(be32(0x10000), {0x01}), send(be32(1), {0x01}),
                           rts(false), send(frame({9}, 0, 5)), idle(), rts(true, {0x00}), rts(false), send(frame({9})),
                           rts(true, {0x01, 0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=1 (length=1) skipped=0 completion=0x7e "
          "result=complete"},
         {},
         1 << 20,
         RtsRule::Level},
        // A rise that comes before the message is whole counts for it (DOSBox passes RTS on
        // while the UART still sends the last bytes); a rise serves one answer only, so the
        // completion byte waits for a wait of its own.
        {"each_answer_needs_a_rise_of_its_own",
         std::vector<Step>{send({'D', 'A'}), rts(true), send({'T'}, {0x01}), send(be32(0x10000)), rts(true), rts(false),
                           rts(true, {0x01}), rts(false), send(be32(1)), rts(true, {0x01}), rts(false),
                           send(frame({9})), rts(true, {0x01}), rts(false), rts(true, {0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=0 skipped=0 completion=0x7e result=complete"},
         {},
         1 << 20,
         RtsRule::Edges},
        {"a_rise_and_fall_before_the_message_ends_is_not_a_wait",
         std::vector<Step>{rts(true), rts(false), send(dat()), rts(true, {0x01}), rts(false), send(be32(0x10000)),
                           idle(), rts(true, {0x01}), gone()},
         {"download address=0x10000 size=none received=0 blocks=0/0 refused=0 skipped=0 completion=none "
          "result=failed (host went away)"},
         {},
         1 << 20,
         RtsRule::Edges},
        {"a_bad_frame_under_edges_waits_for_quiet_and_a_rise",
         std::vector<Step>{rts(true), send(dat(), {0x01}), rts(false), rts(true), send(be32(0x10000), {0x01}),
                           rts(false), rts(true), send(be32(1), {0x01}), rts(false), send(frame({9}, 0, 5)), rts(true),
                           idle({0x00}), rts(false), send(frame({9})), rts(true, {0x01}), rts(false),
                           rts(true, {0x7E})},
         {"download address=0x10000 size=1 received=1 blocks=1/1 refused=1 (length=1) skipped=0 completion=0x7e "
          "result=complete"},
         {},
         1 << 20,
         RtsRule::Edges},
    };
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class ReceiverTest : public ::testing::TestWithParam<Row> {
protected:
    // Feeds the steps; every byte but a step's last must leave the receiver silent.
    static std::vector<std::string> run(const Row &row)
    {
        Faults faults(row.faults);
        Receiver rx(faults, row.memory, row.rts);
        std::vector<std::string> summaries;
        auto drain = [&](Bytes &got) {
            Output o;
            while (rx.next(o)) {
                if (o.byte >= 0)
                    got.push_back((uint8_t)o.byte);
                if (o.done)
                    summaries.push_back(o.done->summary());
            }
        };
        for (std::size_t i = 0; i < row.steps.size(); i++) {
            const Step &s = row.steps[i];
            Bytes got;
            switch (s.kind) {
            case Step::BYTES:
                for (std::size_t j = 0; j < s.bytes.size(); j++) {
                    rx.take(s.bytes[j]);
                    drain(got);
                    if (j + 1 < s.bytes.size()) {
                        EXPECT_TRUE(got.empty()) << "answered at byte " << j << " of step " << i;
                    }
                }
                break;
            case Step::IDLE: rx.idle(); break;
            case Step::RTS_UP: rx.rts(true); break;
            case Step::RTS_DOWN: rx.rts(false); break;
            case Step::GONE: rx.host_gone(); break;
            }
            drain(got);
            EXPECT_EQ(got, s.answers) << "step " << i;
        }
        return summaries;
    }
};

TEST_P(ReceiverTest, AnswersEachWholeMessageOnce) { EXPECT_EQ(run(GetParam()), GetParam().summaries); }

std::string row_name(const ::testing::TestParamInfo<Row> &row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Downloads, ReceiverTest, ::testing::ValuesIn(download_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(BadFrames, ReceiverTest, ::testing::ValuesIn(bad_frame_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Faults, ReceiverTest, ::testing::ValuesIn(fault_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Lines, ReceiverTest, ::testing::ValuesIn(line_rows()), row_name);

// --pause marks the one answer it holds, and --hang-up puts the line's end in the answer's
// place: the board does the rest.
TEST(ReceiverPlaces, PauseAndHangUpAreMarkedOnTheirOutputOnly)
{
    FaultPlan plan;
    plan.pause = Place{Place::BLOCK, 1};
    plan.hang_up = Place{Place::BLOCK, 2};
    Faults faults(plan);
    Receiver rx(faults, 1 << 20, RtsRule::None);
    std::vector<std::string> got;
    for (const Bytes &m : {dat(), be32(0), be32(300), frame(data(128)), frame(data(128)), frame(data(44))}) {
        for (uint8_t b : m)
            rx.take(b);
        Output o;
        while (rx.next(o))
            got.push_back(std::to_string(o.byte) + (o.hold ? " held" : "") + (o.hang_up ? " hang-up" : "") +
                          (o.done ? " done" : ""));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "1", "1", "1 held", "-1 hang-up done"}));
}

// Frames good and bad in random order, against a model of what the board must answer.
TEST(ReceiverRandom, AcceptsExactlyTheGoodFrames)
{
    std::mt19937 rng(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases every run
    Faults faults{FaultPlan{}};
    for (int round = 0; round < 200; round++) {
        uint32_t size = rng() % 3000;
        Bytes file = data(size, (uint8_t)round);
        Receiver rx(faults, 1 << 20, RtsRule::None);
        Bytes got, want;
        std::unique_ptr<Download> done;
        auto feed = [&](const Bytes &b) {
            for (uint8_t x : b)
                rx.take(x);
            Output o;
            while (rx.next(o)) {
                if (o.byte >= 0)
                    got.push_back((uint8_t)o.byte);
                if (o.done)
                    done = std::move(o.done);
            }
        };
        feed(cat({dat(), be32(0), be32(size)}));
        want = {1, 1, 1};
        for (uint32_t at = 0; at < size;) {
            Bytes block(file.begin() + at, file.begin() + at + std::min<uint32_t>(128, size - at));
            switch (rng() % 4) {
            case 0: {  // damaged data or checksum
                Bytes f = frame(block);
                f[1 + rng() % (f.size() - 1)] ^= (uint8_t)(1u << (rng() % 8));
                feed(f);
                want.push_back(0);
                break;
            }
            case 1: {  // a wrong length, then the line goes quiet
                int length = (int)(block.size() + 1 + rng() % 126) % 256;
                feed(frame(block, 0, length));
                rx.idle();
                feed({});
                want.push_back(0);
                break;
            }
            default:
                feed(frame(block));
                want.push_back(1);
                at += (uint32_t)block.size();
            }
        }
        want.push_back(0x7E);
        ASSERT_EQ(got, want) << "round " << round;
        ASSERT_TRUE(done);
        EXPECT_EQ(done->image, file);
    }
}

// Anything at all from the host: the receiver must stay sane and bounded, whatever RTS rule.
class ReceiverAnyInput : public ::testing::TestWithParam<RtsRule> {};

TEST_P(ReceiverAnyInput, StaysBounded)
{
    std::mt19937 rng(777);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same input every run
    FaultPlan plan;
    plan.nak_rate = 0.3;
    Faults faults(plan);
    Receiver rx(faults, 4096, GetParam());
    std::size_t pending_max = 0, answers = 0;
    for (int i = 0; i < 300000; i++) {
        unsigned r = rng() % 1000;
        if (r < 2)
            rx.idle();
        else if (r < 4)
            rx.rts((r & 1) != 0);
        else if (r < 5)
            rx.host_gone();
        else
            rx.take(r < 600 ? (uint8_t) "DAT\x00\x01\x80"[rng() % 6] : (uint8_t)rng());
        if (rng() % 50 == 0) {
            std::size_t n = 0;
            Output o;
            while (rx.next(o)) {
                n++;
                if (o.done) {
                    EXPECT_LE(o.done->image.size(), 4096u);
                }
            }
            answers += n;
            pending_max = std::max(pending_max, n);
        }
    }
    EXPECT_GT(answers, 0u);
    EXPECT_LE(pending_max, Receiver::OUTPUT_LIMIT);
}

std::string rule_name(const ::testing::TestParamInfo<RtsRule> &r)
{
    static const char *const NAMES[] = {"none", "level", "edges"};
    return NAMES[(int)r.param];
}

INSTANTIATE_TEST_SUITE_P(Rules, ReceiverAnyInput, ::testing::Values(RtsRule::None, RtsRule::Level, RtsRule::Edges),
                         rule_name);

}  // namespace
}  // namespace kestrow::board
