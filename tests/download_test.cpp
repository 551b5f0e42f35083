// The real kestrow, end to end over a pty, against a board that reads the host's messages by
// their layout alone: transcripts, wire bytes and exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"
#include "child.h"
#include "files.h"
#include "platform/posix/portable.h"
#include "pty_pair.h"

namespace {

using namespace testing_support;

std::vector<std::string> kestrow(std::vector<std::string> args)
{
    args.insert(args.begin(), KESTROW_BIN);
    return args;
}

struct Download {
    ChildResult result;
    std::vector<Message> messages;
    Bytes image;
};

// Runs kestrow on a fresh pty with a board that answers as the script says.
Download download(const std::vector<std::string> &args, Script script, ChildOptions opt = {})
{
    Pty line;
    Board board(line.master(), std::move(script));
    opt.env["KESTROW_PORT"] = line.path();
    opt.progress = [&board] { return board.count(); };
    Download d;
    d.result = run(kestrow(args), opt);
    board.finish();
    d.messages = board.messages();
    d.image = board.image();
    return d;
}

// ---- the main paths, refusals and resends

struct Case {
    const char *name;
    std::function<Bytes()> content;
    std::vector<std::string> extra_args;  // after the file: the address and anything more
    uint32_t address;
    int id_reply, address_reply, size_reply;
    Bytes block_replies;  // answers to the first frames, in order; 0x01 for the rest
    int completion;
    int exit_code;
};

std::string transcript(const Case &c, std::size_t size)
{
    char head[128];
    std::snprintf(head, sizeof head, "file size = %zu load address = 0x%lx\n", size, (unsigned long)c.address);
    std::string t = head;
    t += "Send start ID...\n";
    if (c.id_reply == 0)
        t += "conect error!\n";
    t += "Send load address...\n";
    if (c.address_reply == 0)
        t += "Can not send load address!\n";
    t += "Send file size...\n";
    if (c.size_reply == 0)
        t += "Can not send file size!\n";
    t += "Send packet data...\nData transfer finished.\n";
    t += c.completion == 0x7E ? "complete!\n" : "Download failed\n";
    return t;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Downloads : public ::testing::TestWithParam<Case> {};

TEST_P(Downloads, TranscriptWireAndStatus)
{
    const Case &c = GetParam();
    TempDir dir;
    Bytes file = c.content();
    std::vector<std::string> args = {dir.file("image.bin", file)};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::size_t frame = 0;
    Download d = download(args, [&](const Message &m, std::size_t) {
        switch (m.kind) {
        case Message::ID: return c.id_reply;
        case Message::ADDRESS: return c.address_reply;
        case Message::SIZE: return c.size_reply;
        case Message::FRAME: return frame < c.block_replies.size() ? (int)c.block_replies[frame++] : 1;
        default: return c.completion;
        }
    });

    EXPECT_EQ(d.result.out, transcript(c, file.size()));
    EXPECT_EQ(d.result.err, "");
    EXPECT_EQ(d.result.exit_code, c.exit_code);

    ASSERT_GE(d.messages.size(), 4u);
    EXPECT_EQ(d.messages[0].bytes, (Bytes{'D', 'A', 'T'}));
    EXPECT_EQ(d.messages[1].value(), c.address);
    EXPECT_EQ(d.messages[2].value(), file.size());
    // Every frame carries the block the board is owed next: refused ones come again unchanged.
    std::size_t at = 0, refused = 0;
    for (std::size_t i = 3; i + 1 < d.messages.size(); i++) {
        const Bytes &f = d.messages[i].bytes;
        std::size_t len = std::min<std::size_t>(128, file.size() - at);
        ASSERT_EQ(f.size(), len + 2) << "frame " << i - 3;
        EXPECT_EQ(f[0], len);
        unsigned sum = 0;
        for (std::size_t k = 0; k < len; k++)
            sum += file[at + k];
        EXPECT_EQ(f[1], sum & 0xFF);
        EXPECT_TRUE(std::equal(f.begin() + 2, f.end(), file.begin() + (long)at));
        if (refused < c.block_replies.size() && c.block_replies[refused++] != 1)
            continue;
        at += len;
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(d.messages.back().kind, Message::COMPLETION);
    EXPECT_EQ(d.image, file);
}

Bytes filled(std::size_t n, uint8_t v) { return Bytes(n, v); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Downloads,
    ::testing::Values(
        Case{"Typical", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"Empty", [] { return Bytes(); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"OneByte", [] { return random_bytes(1); }, {"0"}, 0, 1, 1, 1, {}, 0x7E, 0},
        Case{"OneFullBlock", [] { return random_bytes(128); }, {"80000000"}, 0x80000000, 1, 1, 1, {}, 0x7E, 0},
        Case{"FullAndOne", [] { return random_bytes(129); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"TwoFull", [] { return random_bytes(256); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"ChecksumZero", [] { return filled(128, 0x80); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"BytesUnchanged",
             [] { return Bytes{0x00, 0x01, 0x7E, 0xFF, 0xFF, 0x7E, 0x11, 0x13}; },
             {"10000"},
             0x10000,
             1,
             1,
             1,
             {},
             0x7E,
             0},
        Case{"Resends",
             [] { return random_bytes(300); },
             {"10000"},
             0x10000,
             1,
             1,
             1,
             {0x00, 0x02, 0x7E, 0xFF, 0x01, 0x80, 0x01},
             0x7E,
             0},
        Case{"RefusedId", [] { return random_bytes(200); }, {"10000"}, 0x10000, 0, 1, 1, {}, 0x7E, 0},
        Case{"RefusedAddress", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 0, 1, {}, 0x7E, 0},
        Case{"RefusedSize", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 0, {}, 0x7E, 0},
        Case{"AllRefused", [] { return random_bytes(200); }, {"10000"}, 0x10000, 0, 0, 0, {}, 0x7E, 0},
        Case{"HeadersAcceptAnyNonzero",
             [] { return random_bytes(10); },
             {"10000"},
             0x10000,
             0x80,
             0xFF,
             0x7F,
             {},
             0x7E,
             0},
        Case{"Failed", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x00, 1},
        Case{"FailedNearMiss", [] { return random_bytes(10); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7F, 1},
        Case{"AddressForms", [] { return random_bytes(10); }, {" 0X1000"}, 0x1000, 1, 1, 1, {}, 0x7E, 0},
        Case{"AddressWithH", [] { return random_bytes(10); }, {"+1fffFh"}, 0x1FFFF, 1, 1, 1, {}, 0x7E, 0},
        // The last address there is: one byte, and no more, still has one.
        Case{"AddressOfAll32Bits", [] { return random_bytes(1); }, {"00FFFFFFFF"}, 0xFFFFFFFF, 1, 1, 1, {}, 0x7E, 0},
        Case{"ExtraArgumentsIgnored",
             [] { return random_bytes(10); },
             {"10000", "20000", "x"},
             0x10000,
             1,
             1,
             1,
             {},
             0x7E,
             0}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(LargeDownload, SixtyFiveThousandFiveHundredAndThirtySevenBlocksArriveWhole)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{65537} * 128, 7);
    Download d = download({dir.file("big.bin", file), "0"}, accept_all);
    EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
    EXPECT_EQ(d.messages.size(), 3u + 65537u + 1u);
    EXPECT_TRUE(d.image == file);
}

// The deadline of a run that makes progress is the longest stretch without any, so that a long
// download on a slow machine is not taken for a hang; without progress it is the whole run.
TEST(ChildDeadline, FollowsProgressWhereThereIsSome)
{
    ChildOptions opt;
    opt.deadline = std::chrono::milliseconds(100);
    ChildResult stalled = run({"/bin/sleep", "0.5"}, opt);
    EXPECT_TRUE(stalled.timed_out);
    EXPECT_EQ(stalled.signal, SIGKILL);

    std::size_t ticks = 0;
    opt.progress = [&ticks] { return ++ticks; };
    ChildResult moving = run({"/bin/sleep", "0.5"}, opt);
    EXPECT_FALSE(moving.timed_out);
    EXPECT_EQ(moving.exit_code, 0);
}

// ---- a command line or data file that cannot be used: the port is never touched

struct UsageCase {
    const char *name;
    std::function<std::vector<std::string>(const TempDir &)> args;
    std::function<std::string(const std::vector<std::string> &)> output;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, OneLineAndStatus2)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args(dir);
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    opt.deadline = std::chrono::seconds(20);
    ChildResult r = run(kestrow(args), opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, GetParam().output(args));
    EXPECT_EQ(r.err, "");
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// 8 bytes at 0x1000, 4 at 0x1010 (a gap of 8 between them), and the end.
const char *const SREC_AT_1000 = "S00600004844521B\n"
                                 "S10B10000102030405060708C0\n"
                                 "S1071010A1A2A3A44E\n"
                                 "S5030002FA\n"
                                 "S9031000EC\n";
const Bytes IMAGE_AT_1000 = {1,    2,    3,    4,    5,    6,    7,    8,    0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3, 0xA4};

std::string nothing(const std::vector<std::string> & /*args*/) { return "Nothing load address\n"; }
// With no arguments at all, the usage line follows.
std::string nothing_at_all(const std::vector<std::string> & /*args*/)
{
    return "Nothing load address\n"
           "Usage: kestrow [--format FORMAT] [--] FILE [ADDRESS]\n"
           "kestrow --help lists the options and settings\n";
}
// The line as it always was, then the system's reason on a line of its own.
std::function<std::string(const std::vector<std::string> &)> cannot_open(const std::string &reason)
{
    return [reason](const std::vector<std::string> &a) {
        return "Can not open " + a[0] + "\n" + a[0] + ": " + reason + "\n";
    };
}
std::string bad_address(const std::vector<std::string> &a) { return "Bad load address: " + a[1] + "\n"; }

#define RATE_RULE "bit/s from 50 to 100000000, such as 115200"

// A rate that no line could take, wherever it stands: refused before the file or the port.
UsageCase rate_case(const char *name, const std::vector<std::string> &option, const std::string &shown)
{
    return UsageCase{
        name,
        [option](const TempDir &d) {
            std::vector<std::string> a = {d.path() + "/no-such-file", "0"};
            a.insert(a.begin() + 1, option.begin(), option.end());
            return a;
        },
        [shown](const std::vector<std::string> &) { return "Bad line rate: " + shown + " (" RATE_RULE ")\n"; }};
}

// A file and a mistyped address: each of these was once loaded, most of them at 0.
UsageCase address_case(const char *name, const char *address)
{
    return UsageCase{name,
                     [address](const TempDir &d) {
                         return std::vector<std::string>{d.file("f", {1}), address};
                     },
                     bad_address};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(
        UsageCase{"NoArguments", [](const TempDir &) { return std::vector<std::string>{}; }, nothing_at_all},
        UsageCase{"OnlyAFile", [](const TempDir &d) { return std::vector<std::string>{d.file("f", {1})}; }, nothing},
        UsageCase{"OnlyAMissingFile", [](const TempDir &d) { return std::vector<std::string>{d.path() + "/nope"}; },
                  cannot_open("No such file or directory")},
        UsageCase{"MissingFile",
                  [](const TempDir &d) {
                      return std::vector<std::string>{d.path() + "/nope", "10000"};
                  },
                  cannot_open("No such file or directory")},
        UsageCase{"Directory",
                  [](const TempDir &d) {
                      return std::vector<std::string>{d.path(), "10000"};
                  },
                  cannot_open("a folder, not a file")},
        UsageCase{"Fifo",
                  [](const TempDir &d) {
                      std::string p = d.path() + "/fifo";
                      mkfifo(p.c_str(), 0600);
                      return std::vector<std::string>{p, "10000"};
                  },
                  cannot_open("not a regular file")},
        UsageCase{"FourGiB",
                  [](const TempDir &d) {
                      std::string p = d.file("huge", {});
                      (void)!truncate(p.c_str(), 0x100000000LL);  // sparse: costs no disk
                      return std::vector<std::string>{p, "10000"};
                  },
                  [](const std::vector<std::string> &a) { return "File too large: " + a[0] + "\n"; }},
        address_case("AddressNoDigits", "zz"), address_case("AddressEmpty", ""),
        address_case("AddressPrefixAlone", "0x"), address_case("AddressTrailingJunk", "10000zz"),
        address_case("AddressTrailingG", "10000g"), address_case("AddressTrailingSpace", "10000 "),
        address_case("AddressNegative", "-1"), address_case("AddressWiderThan32Bits", "1FFFFFFFFF"),
        address_case("AddressNineDigits", "100000000"), address_case("AddressNegativeHex", "-1000"),
        UsageCase{"UnknownOption",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"-x", d.file("f", {1}), "0"};
                  },
                  [](const std::vector<std::string> &) {
                      return std::string("Unknown option -x (kestrow --help lists them; -- before a FILE that starts "
                                         "with -)\n");
                  }},
        UsageCase{"UnknownOptionAfterTheFile",
                  [](const TempDir &d) {
                      return std::vector<std::string>{d.file("f", {1}), "0", "-x"};
                  },
                  [](const std::vector<std::string> &) {
                      return std::string("Unknown option -x (kestrow --help lists them; -- before a FILE that starts "
                                         "with -)\n");
                  }},
        UsageCase{
            "FormatAfterTheAddressIsTaken",
            [](const TempDir &d) {
                return std::vector<std::string>{d.file("f.hex", text(":0400000001020304F1\n")), "0", "-f", "ihex"};
            },
            [](const std::vector<std::string> &a) {
                return a[0] + " (Intel HEX): line 1: checksum F1, the record's bytes need F2\n";
            }},
        UsageCase{"FormatWithoutAName", [](const TempDir &) { return std::vector<std::string>{"--format"}; },
                  [](const std::vector<std::string> &) {
                      return std::string("--format needs a format: binary, ihex, srec, elf or auto\n");
                  }},
        UsageCase{"UnknownFormat",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"-f", "hex", d.file("f", {1}), "0"};
                  },
                  [](const std::vector<std::string> &) {
                      return std::string("Unknown format hex: binary, ihex, srec, elf or auto\n");
                  }},
        UsageCase{"RateWithoutAValue",
                  [](const TempDir &d) {
                      return std::vector<std::string>{d.file("f", {1}), "0", "-b"};
                  },
                  [](const std::vector<std::string> &) { return std::string("-b needs a rate: " RATE_RULE "\n"); }},
        rate_case("RateWithAUnit", {"-b", "115k"}, "115k"), rate_case("RateJoined", {"-b9600x"}, "9600x"),
        rate_case("RateZero", {"--baud", "0"}, "0"), rate_case("RateNegative", {"-b", "-9600"}, "-9600"),
        rate_case("RateSigned", {"--baud=+9600"}, "+9600"), rate_case("RateEmpty", {"--baud="}, ""),
        rate_case("RateBelowAnyLine", {"-b", "49"}, "49"),
        rate_case("RatePastAnyLine", {"-b", "100000001"}, "100000001"),
        rate_case("RateWiderThan64Bits", {"-b", "99999999999999999999999"}, "99999999999999999999999"),
        UsageCase{"OptionsAndNoFile",
                  [](const TempDir &) {
                      return std::vector<std::string>{"-f", "ihex", "--"};
                  },
                  [](const std::vector<std::string> &) {
                      return std::string("Nothing to send: no FILE after the options\n");
                  }},
        UsageCase{"MalformedHex",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"--format=ihex", d.file("f.hex", text(":0400000001020304F1\n"))};
                  },
                  [](const std::vector<std::string> &a) {
                      return a[1] + " (Intel HEX): line 1: checksum F1, the record's bytes need F2\n";
                  }},
        UsageCase{"HexWithoutItsEnd",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"-fihex", d.file("f.hex", text(":0400000001020304F2\n"))};
                  },
                  [](const std::vector<std::string> &a) {
                      return a[1] + " (Intel HEX): no end-of-file record (:00000001FF) after line 1\n";
                  }},
        UsageCase{"AnotherAddressThanTheFilesOwn",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"-f", "auto", d.file("f.srec", text(SREC_AT_1000)), "0x2000"};
                  },
                  [](const std::vector<std::string> &a) {
                      return "Load address 0x2000 given, but " + a[2] + " starts at 0x1000\n";
                  }},
        UsageCase{"AutoFindsNoFormatAndNoAddress",
                  [](const TempDir &d) {
                      return std::vector<std::string>{"-f", "auto", d.file("f", {1, 2, 3})};
                  },
                  [](const std::vector<std::string> &a) {
                      return "Nothing load address: " + a[2] +
                             " is no Intel HEX, S-record or ELF, so it goes as it is\n";
                  }}),
    [](const ::testing::TestParamInfo<UsageCase> &i) { return std::string(i.param.name); });

// ---- --help and --version: exit 0, no port touched

struct AskCase {
    const char *arg;
    bool help;
};

void PrintTo(const AskCase &c, std::ostream *os) { *os << c.arg; }

class Asked : public ::testing::TestWithParam<AskCase> {};

TEST_P(Asked, AnswersAndExits0)
{
    TempDir dir;
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    // Whatever follows is not looked at.
    ChildResult r = run(kestrow({GetParam().arg, dir.path() + "/nope", "zz"}), opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    if (!GetParam().help) {
        EXPECT_EQ(r.out, "kestrow " KESTROW_VERSION "\n");
        return;
    }
    EXPECT_EQ(r.out.rfind("Usage: kestrow [--format FORMAT] [--] FILE [ADDRESS]\n", 0), 0u) << r.out;
    for (const char *word : {"--baud", "57600", "KESTROW_BAUD", "--format", "binary", "ihex", "srec", "elf", "auto",
                             "--version", "KESTROW_PORT", "KESTROW_CTS", "KESTROW_TIMEOUT", "KESTROW_PROGRESS",
                             "KESTROW_REPORT", "0 complete", "5 timed out", "man kestrow"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    // It fits a terminal.
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
}

INSTANTIATE_TEST_SUITE_P(Each, Asked,
                         ::testing::Values(AskCase{"--help", true}, AskCase{"-h", true}, AskCase{"--version", false},
                                           AskCase{"-V", false}),
                         [](const ::testing::TestParamInfo<AskCase> &i) {
                             std::string n = i.param.arg;
                             return n == "--help" ? "Help" : n == "-h" ? "H" : n == "--version" ? "Version" : "V";
                         });

// Options stand anywhere before "--", as GNU tools take them: help is help wherever it is asked.
TEST(Asked, AnywhereBeforeTheEndOfOptions)
{
    TempDir dir;
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-f", "ihex", "--help"},
                                                 std::vector<std::string>{dir.path() + "/nope", "zz", "-h"}}) {
        ChildResult r = run(kestrow(args), opt);
        EXPECT_EQ(r.exit_code, 0) << args.back();
        EXPECT_EQ(r.out.rfind("Usage: kestrow", 0), 0u) << r.out;
    }
    ChildResult v = run(kestrow({dir.path() + "/nope", "--version"}), opt);
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "kestrow " KESTROW_VERSION "\n");
}

// After "--", or spelt otherwise, they are what they always were: a file, an address.
TEST(Asked, AfterTheEndOfOptionsOrSpeltOtherwiseTheyAreArguments)
{
    TempDir dir;
    Bytes file = random_bytes(50);
    std::string named = dir.file("--help", file);
    Download d = download({named, "10000"}, accept_all);
    EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
    EXPECT_EQ(d.image, file);

    std::string was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Download after = download({"--", "--help", "10000"}, accept_all);
    std::filesystem::current_path(was);
    EXPECT_EQ(after.result.exit_code, 0) << after.result.out;
    EXPECT_EQ(after.image, file);

    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    for (const char *arg : {"--HELP", "-help", "--versio", "-v"}) {
        ChildResult r = run(kestrow({arg, "10000"}), opt);
        EXPECT_EQ(r.exit_code, 2) << arg;
        EXPECT_EQ(r.out.find("Usage"), std::string::npos) << arg;
    }
}

// ---- the line rate

// The pty's speed as kestrow set it, seen from the master (which reads the slave's termios)
// when the first message has come: before that the rate is not set yet.
speed_t rate_seen(const std::vector<std::string> &extra_args, const std::map<std::string, std::string> &env)
{
    TempDir dir;
    Bytes file = random_bytes(300);
    std::vector<std::string> args = {dir.file("f", file), "10000"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    Pty line;
    speed_t seen = B0;
    Board board(line.master(), [&](const Message &m, std::size_t i) {
        termios t{};
        if (i == 0 && tcgetattr(line.master(), &t) == 0)
            seen = cfgetospeed(&t);
        return accept_all(m, i);
    });
    ChildOptions opt{env};
    opt.env["KESTROW_PORT"] = line.path();
    opt.progress = [&board] { return board.count(); };
    ChildResult r = run(kestrow(args), opt);
    board.finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(board.image(), file);
    return seen;
}

TEST(Rate, TheLineRunsAtTheRateAskedTheOptionWinning)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        speed_t speed;
    } rows[] = {
        {"nothing set", {}, {}, B57600},
        {"empty variable", {}, {{"KESTROW_BAUD", ""}}, B57600},
        {"-b", {"-b", "115200"}, {}, B115200},
        {"-bRATE before the file", {"-b9600"}, {}, B9600},
        {"--baud=", {"--baud=38400"}, {}, B38400},
        {"variable", {}, {{"KESTROW_BAUD", "9600"}}, B9600},
        {"option over variable", {"--baud", "115200"}, {{"KESTROW_BAUD", "9600"}}, B115200},
        {"option over a bad variable", {"-b", "38400"}, {{"KESTROW_BAUD", "fast"}}, B38400},
    };
    for (const Row &row : rows)
        EXPECT_EQ(rate_seen(row.args, row.env), row.speed) << row.name;
}

// A board at another rate than the line's never answers: the time-out says the line's rate
// (a standard one, and where the system sets them one no Bnnn names).
TEST(Rate, NoAnswerAtAnotherRateNamesIt)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(10));
    for (const char *rate : {"115200", kestrow::ANY_RATE ? "250000" : "19200"}) {
        ChildOptions opt;
        opt.env["KESTROW_TIMEOUT"] = "0.2";
        Download d = download(
            {"-b", rate, file, "10000"}, [](const Message &, std::size_t) { return NO_ANSWER; }, opt);
        EXPECT_EQ(d.result.exit_code, 5) << d.result.out;
        EXPECT_EQ(d.result.out.substr(d.result.out.rfind("Send start ID...\n")),
                  "Send start ID...\nTimed out: no answer from the board in 0.2 s at " + std::string(rate) +
                      " bit/s\n");
    }
}

TEST(Rate, ABadVariableIsRefusedBeforeTheFileAndThePort)
{
    TempDir dir;
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    opt.env["KESTROW_BAUD"] = "57600 ";
    ChildResult r = run(kestrow({dir.path() + "/no-such-file", "10000"}), opt);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "Bad line rate in KESTROW_BAUD: 57600  (" RATE_RULE ")\n");
}

// ---- files with addresses

TEST(Formats, TheImageGoesWhereTheFileSaysWithItsGapsFilled)
{
    TempDir dir;
    std::string file = dir.file("f.srec", text(SREC_AT_1000));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--format", "srec", file}, std::vector<std::string>{"-f", "auto", file, "1000h"}}) {
        Download d = download(args, accept_all);
        EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
        EXPECT_EQ(d.result.out.substr(0, d.result.out.find('\n')), "file size = 20 load address = 0x1000");
        ASSERT_GE(d.messages.size(), 3u);
        EXPECT_EQ(d.messages[1].value(), 0x1000u);
        EXPECT_EQ(d.messages[2].value(), IMAGE_AT_1000.size());
        EXPECT_EQ(d.image, IMAGE_AT_1000);
    }
    // As binary (no option, or --format binary), the same file is its own bytes.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{file, "1000"}, std::vector<std::string>{"-f", "binary", "--", file, "1000"}}) {
        Download d = download(args, accept_all);
        EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
        EXPECT_EQ(d.image, text(SREC_AT_1000));
    }
}

TEST(Formats, AFileStartingWithADashAfterTheEndOfOptions)
{
    TempDir dir;
    Bytes content = random_bytes(300);
    dir.file("-x", content);
    std::string was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Download d = download({"--", "-x", "10000"}, accept_all);
    std::filesystem::current_path(was);
    EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
    EXPECT_EQ(d.image, content);
}

TEST(Formats, AHexFileChangedMidDownloadIsAReadFailureNotData)
{
    TempDir dir;
    std::string hex;
    for (unsigned a = 0; a < 0x10000; a += 16) {
        char rec[64];
        unsigned sum = 16 + (a >> 8) + (a & 0xFF);
        std::snprintf(rec, sizeof rec, ":10%04X00", a);
        hex += rec;
        for (unsigned k = 0; k < 16; k++) {
            std::snprintf(rec, sizeof rec, "%02X", (a + k) & 0xFF);
            hex += rec;
            sum += (a + k) & 0xFF;
        }
        std::snprintf(rec, sizeof rec, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        hex += rec;
    }
    hex += ":00000001FF\n";
    std::string file = dir.file("f.hex", text(hex));
    bool changed = false;
    Download d = download({"-f", "ihex", file}, [&](const Message &m, std::size_t) {
        if (m.kind == Message::FRAME && !changed) {
            std::string other = hex;
            std::size_t at = hex.size() * 3 / 4;       // past what has been read so far
            other[at] = other[at] == '0' ? '1' : '0';  // a checksum now wrong
            dir.file("f.hex", text(other));
            changed = true;
        }
        return m.kind == Message::COMPLETION ? 0x7E : 1;
    });
    EXPECT_EQ(d.result.exit_code, 4) << d.result.out;
    EXPECT_EQ(d.result.out.substr(d.result.out.rfind("Send packet data...\n")),
              "Send packet data...\nCan not read " + file + "\n");
    EXPECT_LT(d.image.size(), 0x10000u);
}

// ---- the port

// Opening it would make a new pty that nobody answers on, and wait for ever.
const std::string PTMX = "the pty multiplexer, not a serial line (open the pty's other end, /dev/pts/N)";

TEST(Port, ThatCannotBeOpenedSaysWhyAndExits4)
{
    TempDir dir;
    std::string file = dir.file("f", {1, 2, 3});
    struct Row {
        std::string port, why;
    } rows[] = {{dir.path() + "/ttyNONE", "No such file or directory"},
                {"/dev/null", "not a serial device"},
                {"/dev/ptmx", PTMX},
                {dir.path() + "/modem", PTMX}};  // a link to it
    ASSERT_EQ(symlink("/dev/ptmx", (dir.path() + "/modem").c_str()), 0);
    for (const Row &row : rows) {
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = row.port;
        ChildResult r = run(kestrow({file, "10000"}), opt);
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.out, "Can not open port " + row.port + ": " + row.why + "\n");
    }
}

TEST(Port, InUseByAnotherKestrowIsRefused)
{
    TempDir dir;
    std::string file = dir.file("f", {1, 2, 3});
    Pty line;
    Board board(line.master(), [](const Message &, std::size_t) { return NO_ANSWER; });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = line.path();
    Child first(kestrow({file, "10000"}), opt);
    ASSERT_TRUE(board.wait_for(1));
    ChildResult second = run(kestrow({file, "10000"}), opt);
    EXPECT_EQ(second.exit_code, 4);
    EXPECT_EQ(second.out, "Can not open port " + line.path() + ": in use by another program\n");
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait().signal, SIGTERM);
}

TEST(Port, BoardThatVanishesMidDownloadIsAPortError)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(1000));
    auto line = std::make_unique<Pty>();
    auto board = std::make_unique<Board>(
        line->master(), [](const Message &m, std::size_t) { return m.kind == Message::FRAME ? NO_ANSWER : 1; });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = line->path();
    opt.deadline = std::chrono::seconds(20);
    Child host(kestrow({file, "10000"}), opt);
    ASSERT_TRUE(board->wait_for(4));
    board->finish();
    line.reset();  // both ends of the pty go: the host's side hangs up
    ChildResult r = host.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out.substr(r.out.rfind("Send packet data...\n")),
              "Send packet data...\nPort error: the line hung up\n");
}

TEST(DataFile, ThatShrinksMidDownloadIsNotPaddedWithFiller)
{
    TempDir dir;
    Bytes original = random_bytes(20000);
    std::string file = dir.file("f", original);
    Download d = download({file, "10000"}, [&](const Message &m, std::size_t) {
        if (m.kind == Message::FRAME)
            (void)!truncate(file.c_str(), 200);
        return m.kind == Message::COMPLETION ? 0x7E : 1;
    });
    EXPECT_EQ(d.result.exit_code, 4);
    EXPECT_EQ(d.result.out.substr(d.result.out.rfind("Send packet data...\n")),
              "Send packet data...\nCan not read " + file + "\n");
    // What went out before the end was found is the file's own bytes, and no more.
    EXPECT_LT(d.image.size(), original.size());
    EXPECT_TRUE(std::equal(d.image.begin(), d.image.end(), original.begin()));
    EXPECT_EQ(d.messages.back().kind, Message::FRAME);
}

// ---- keys and signals during a wait

std::string waiting_transcript(std::size_t size)
{
    return "file size = " + std::to_string(size) + " load address = 0x10000\nSend start ID...\n";
}

tcflag_t local_modes(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return t.c_lflag;
}

// kestrow with a terminal on standard input, waiting on a board that never answers.
class WaitingOnATerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = dir_.file("f", random_bytes(10));
        before_ = local_modes(terminal_.slave());
        ASSERT_TRUE(before_ & ICANON);
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = line_.path();
        opt.stdin_fd = terminal_.slave();
        opt.controlling_tty = true;
        host_ = std::make_unique<Child>(kestrow({file_, "10000"}), opt);
        ASSERT_TRUE(board_.wait_for(1));
    }

    TempDir dir_;
    std::string file_;
    Pty line_;
    Pty terminal_{false};
    tcflag_t before_ = 0;
    Board board_{line_.master(), [](const Message &, std::size_t) { return NO_ANSWER; }};
    std::unique_ptr<Child> host_;
};

TEST_F(WaitingOnATerminal, KeyEndsTheWaitLeavesTheKeyAndRestoresTheTerminal)
{
    // A second of waiting with a silent board: a spinning wait would burn most of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(write(terminal_.master(), "q", 1), 1);
    ChildResult r = host_->wait();

    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, waiting_transcript(10) + "exit:RSgetch()\n");
    EXPECT_LT(r.cpu_seconds, 0.3);
    EXPECT_EQ(local_modes(terminal_.slave()), before_);
    // The key is still there for whatever reads the terminal next.
    termios t{};
    tcgetattr(terminal_.slave(), &t);
    t.c_lflag &= ~(tcflag_t)ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    tcsetattr(terminal_.slave(), TCSANOW, &t);
    char key = 0;
    EXPECT_EQ(read(terminal_.slave(), &key, 1), 1);
    EXPECT_EQ(key, 'q');
}

class SignalsWhileWaiting : public WaitingOnATerminal, public ::testing::WithParamInterface<int> {};

TEST_P(SignalsWhileWaiting, RestoreTheTerminalAndEndByTheSignal)
{
    kill(host_->pid(), GetParam());
    ChildResult r = host_->wait();
    EXPECT_EQ(r.signal, GetParam());
    EXPECT_EQ(r.out, waiting_transcript(10));
    EXPECT_EQ(local_modes(terminal_.slave()), before_);
}

INSTANTIATE_TEST_SUITE_P(Each, SignalsWhileWaiting, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT ? "Int" : i.param == SIGTERM ? "Term" : "Hup");
                         });

TEST(Keyboard, BytesWaitingOnAPipeAreAKeyAndNoInputIsNever)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(10));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    Download piped = download(
        {file, "10000"}, [](const Message &, std::size_t) { return NO_ANSWER; }, ChildOptions{{}, p[0]});
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(piped.result.exit_code, 3);
    EXPECT_EQ(piped.result.out, waiting_transcript(10) + "exit:RSgetch()\n");

    // Standard input closed: the data file must not take its place and pass for keys while
    // a slow board keeps kestrow waiting.
    ChildOptions closed;
    closed.stdin_closed = true;
    Script slow = [](const Message &m, std::size_t i) {
        if (m.kind == Message::ID)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return accept_all(m, i);
    };
    std::string big = dir.file("big", random_bytes(20000));  // more than stdio reads at once
    EXPECT_EQ(download({big, "10000"}, slow, closed).result.exit_code, 0);

    // Standard input at its end is no key: the board's late answers are waited for.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    close(q[1]);
    Download ended = download({file, "10000"}, accept_all, ChildOptions{{}, q[0]});
    close(q[0]);
    EXPECT_EQ(ended.result.exit_code, 0);
}

}  // namespace
