#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrow::board {

namespace {

constexpr uint64_t MIN_BAUD = 50, MAX_BAUD = 4000000;

enum Opt {
    OPT_PTY = 256,
    OPT_TCP,
    OPT_RFC2217,
    OPT_NULLMODEM,
    OPT_LISTEN,
    OPT_ONCE,
    OPT_IMAGE,
    OPT_LOG,
    OPT_SEED,
    OPT_REFUSE,
    OPT_NAK,
    OPT_NAK_RATE,
    OPT_NOISE,
    OPT_FAIL,
    OPT_HEADER_ANSWER,
    OPT_SILENT,
    OPT_STALL,
    OPT_HANG_UP,
    OPT_RESET,
    OPT_PAUSE,
    OPT_TURNAROUND,
    OPT_BAUD,
    OPT_CTS_HOLD,
    OPT_MEMORY,
    OPT_HELP,
    OPT_VERSION
};

const option LONG_OPTIONS[] = {
    {"pty", no_argument, nullptr, OPT_PTY},
    {"tcp", required_argument, nullptr, OPT_TCP},
    {"rfc2217", required_argument, nullptr, OPT_RFC2217},
    {"nullmodem", required_argument, nullptr, OPT_NULLMODEM},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"once", no_argument, nullptr, OPT_ONCE},
    {"image", required_argument, nullptr, OPT_IMAGE},
    {"log", required_argument, nullptr, OPT_LOG},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"refuse", required_argument, nullptr, OPT_REFUSE},
    {"nak", required_argument, nullptr, OPT_NAK},
    {"nak-rate", required_argument, nullptr, OPT_NAK_RATE},
    {"noise", required_argument, nullptr, OPT_NOISE},
    {"fail", no_argument, nullptr, OPT_FAIL},
    {"header-answer", required_argument, nullptr, OPT_HEADER_ANSWER},
    {"silent", no_argument, nullptr, OPT_SILENT},
    {"stall", required_argument, nullptr, OPT_STALL},
    {"hang-up", required_argument, nullptr, OPT_HANG_UP},
    {"reset", required_argument, nullptr, OPT_RESET},
    {"pause", required_argument, nullptr, OPT_PAUSE},
    {"turnaround", required_argument, nullptr, OPT_TURNAROUND},
    {"baud", required_argument, nullptr, OPT_BAUD},
    {"cts-hold", required_argument, nullptr, OPT_CTS_HOLD},
    {"memory", required_argument, nullptr, OPT_MEMORY},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

std::string name_of(int opt)
{
    for (const option &o : LONG_OPTIONS)
        if (o.val == opt)
            return std::string("--") + o.name;
    return "?";
}

[[noreturn]] void bad(int opt, const std::string &text, const std::string &wants)
{
    throw UsageError(name_of(opt) + " wants " + wants + ", not '" + text + "'");
}

// A whole decimal number from 0 to max, with nothing around it.
bool whole(const std::string &text, uint64_t max, uint64_t &value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max)
        return false;
    value = v;
    return true;
}

uint64_t number(int opt, const std::string &text, uint64_t min, uint64_t max)
{
    uint64_t v = 0;
    if (!whole(text, max, v) || v < min)
        bad(opt, text, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return v;
}

// A share: 0 <= value <= 1, or < 1 when one would never let a download end.
double share(int opt, const std::string &text, bool one_allowed)
{
    const char *wants = one_allowed ? "a number from 0 to 1" : "a number from 0 up to, not including, 1";
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 1 || (v == 1 && !one_allowed) ||
        text.find_first_not_of("0123456789.eE-+") != std::string::npos)
        bad(opt, text, wants);
    return v;
}

// 0 (unpaced) or a rate a UART can be set to.
uint32_t rate(const std::string &text)
{
    uint64_t v = 0;
    if (!whole(text, MAX_BAUD, v) || (v != 0 && v < MIN_BAUD))
        bad(OPT_BAUD, text,
            "0 (unpaced) or a rate from " + std::to_string(MIN_BAUD) + " to " + std::to_string(MAX_BAUD));
    return (uint32_t)v;
}

uint32_t memory(const std::string &text)
{
    static const struct {
        const char *suffix;
        uint64_t scale;
    } UNITS[] = {{"KiB", 1u << 10}, {"MiB", 1u << 20}, {"GiB", 1u << 30},
                 {"K", 1u << 10},   {"M", 1u << 20},   {"G", 1u << 30}};
    uint64_t scale = 1;
    std::string digits = text;
    for (const auto &u : UNITS) {
        std::size_t n = std::strlen(u.suffix);
        if (digits.size() > n && digits.compare(digits.size() - n, n, u.suffix) == 0) {
            digits.resize(digits.size() - n);
            scale = u.scale;
            break;
        }
    }
    uint64_t v = 0;
    if (!whole(digits, UINT32_MAX, v) || v * scale > UINT32_MAX)
        bad(OPT_MEMORY, text, "a size in bytes up to 4294967295 (K, M, G for KiB, MiB, GiB)");
    return (uint32_t)(v * scale);
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos)
            return parts;
        at = comma + 1;
    }
}

void refuse(const std::string &text, FaultPlan &f)
{
    for (const std::string &part : split(text)) {
        if (part == "id")
            f.refuse_id = true;
        else if (part == "address")
            f.refuse_address = true;
        else if (part == "size")
            f.refuse_size = true;
        else
            bad(OPT_REFUSE, text, "a list of id, address and size");
    }
}

void nak(const std::string &text, FaultPlan &f)
{
    for (const std::string &part : split(text)) {
        uint64_t block = 0;
        if (!whole(part, UINT32_MAX, block))
            bad(OPT_NAK, text, "a list of block indexes, such as 3,7");
        f.nak.insert((uint32_t)block);
    }
}

// A byte that accepts a header: 1 to 255, in decimal or as 0x01 to 0xff.
uint8_t header_answer(const std::string &text)
{
    uint64_t v = 0;
    bool hex = text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0);
    bool ok = hex ? text.size() <= 4 && text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos
                  : whole(text, 255, v);
    if (hex && ok)
        v = std::strtoul(text.c_str() + 2, nullptr, 16);
    if (!ok || v == 0)
        bad(OPT_HEADER_ANSWER, text, "a byte from 1 to 255 (0x01 to 0xff): 0x00 would refuse");
    return (uint8_t)v;
}

// A message of the download: a header by name, a block by its index, or the completion byte.
Place place(int opt, const std::string &text)
{
    static const std::pair<const char *, Place::Kind> NAMED[] = {
        {"id", Place::ID}, {"address", Place::ADDRESS}, {"size", Place::SIZE}, {"completion", Place::COMPLETION}};
    for (const auto &n : NAMED)
        if (text == n.first)
            return Place{n.second};
    uint64_t block = 0;
    if (!whole(text, UINT32_MAX, block))
        bad(opt, text, "id, address, size, completion or a block index (from 0)");
    return Place{Place::BLOCK, (uint32_t)block};
}

CtsHoldPlan cts_hold(const std::string &text)
{
    CtsHoldPlan plan;
    std::size_t at = text.find('@');
    uint64_t ms = 0, after = 0;
    if (!whole(text.substr(0, at), 3600000, ms) || ms == 0 ||
        (at != std::string::npos && !whole(text.substr(at + 1), UINT64_MAX / 2, after)))
        bad(OPT_CTS_HOLD, text, "MS or MS@BYTES, MS from 1 to 3600000");
    plan.ms = (uint32_t)ms;
    plan.after = after;
    return plan;
}

// The lines given so far, by their options, to tell a second one apart.
struct Given {
    std::vector<std::string> lines;
    bool listen = false;
};

void tcp_line(int opt, const std::string &arg, TcpLine kind, Options &o)
{
    o.tcp = true;
    o.tcp_line = kind;
    o.tcp_port = (uint16_t)number(opt, arg, 0, 65535);
}

void listen_address(const std::string &arg, Options &o)
{
    if (!numeric_address(arg))
        bad(OPT_LISTEN, arg, "a numeric IPv4 or IPv6 address, such as 127.0.0.1 or ::1");
    o.listen = arg;
}

void apply(int opt, const std::string &arg, Options &o, Given &given)
{
    if (opt == OPT_PTY || opt == OPT_TCP || opt == OPT_RFC2217 || opt == OPT_NULLMODEM)
        given.lines.push_back(name_of(opt));
    switch (opt) {
    case OPT_PTY: o.pty = true; break;
    case OPT_TCP: tcp_line(opt, arg, TcpLine::Raw, o); break;
    case OPT_RFC2217: tcp_line(opt, arg, TcpLine::Rfc2217, o); break;
    case OPT_NULLMODEM: tcp_line(opt, arg, TcpLine::NullModem, o); break;
    case OPT_LISTEN:
        listen_address(arg, o);
        given.listen = true;
        break;
    case OPT_ONCE: o.board.once = true; break;
    case OPT_IMAGE: o.board.image = arg; break;
    case OPT_LOG: o.log = arg; break;
    case OPT_SEED: o.faults.seed = number(opt, arg, 0, UINT64_MAX); break;
    case OPT_REFUSE: refuse(arg, o.faults); break;
    case OPT_NAK: nak(arg, o.faults); break;
    case OPT_NAK_RATE: o.faults.nak_rate = share(opt, arg, true); break;
    case OPT_NOISE: o.faults.noise = share(opt, arg, false); break;
    case OPT_FAIL: o.faults.fail = true; break;
    case OPT_HEADER_ANSWER: o.faults.header_answer = header_answer(arg); break;
    case OPT_SILENT:
        o.faults.stall = Place{Place::ID};
        o.faults.silent = true;
        break;
    case OPT_STALL:
        o.faults.stall = place(opt, arg);
        o.faults.silent = false;
        break;
    case OPT_HANG_UP:
    case OPT_RESET:
        o.faults.hang_up = place(opt, arg);
        o.faults.reset = opt == OPT_RESET;
        break;
    case OPT_PAUSE: o.faults.pause = place(opt, arg); break;
    case OPT_TURNAROUND: o.board.turnaround_ms = (uint32_t)number(opt, arg, 0, 60000); break;
    case OPT_BAUD: o.board.baud = rate(arg); break;
    case OPT_CTS_HOLD: o.board.cts_hold = cts_hold(arg); break;
    case OPT_MEMORY: o.board.memory = memory(arg); break;
    case OPT_HELP:
    case 'h': o.help = true; break;
    case OPT_VERSION:
    case 'V': o.version = true; break;
    default: break;
    }
}

void check_lines(const Given &given, const Options &o)
{
    if (given.lines.empty())
        throw UsageError("no line given: use --pty, --tcp PORT, --rfc2217 PORT or --nullmodem PORT"
                         " (kestrow-target --help shows every option)");
    if (given.lines.size() > 1)
        throw UsageError("one line at a time: " + given.lines[0] + " and " + given.lines[1] + " given");
    if (given.listen && given.lines[0] == "--pty")
        throw UsageError("--listen is for the TCP lines (--tcp, --rfc2217, --nullmodem), not --pty");
    if (o.faults.reset && given.lines[0] == "--pty")
        throw UsageError("--reset is for the TCP lines (--tcp, --rfc2217, --nullmodem); a pty hangs up (--hang-up)");
}

}  // namespace

Options parse_options(int argc, char **argv)
{
    Options o;
    Given lines;
    opterr = 0;
    optind = 1;
    for (;;) {
        int prev = optind;
        int opt = getopt_long(argc, argv, ":hV", LONG_OPTIONS, nullptr);
        if (opt == -1)
            break;
        std::string given = prev < argc ? argv[prev] : "";
        if (opt == ':')
            throw UsageError(name_of(optopt) + " needs a value");
        if (opt == '?')
            throw UsageError("unknown option '" + given + "'");
        apply(opt, optarg != nullptr ? optarg : "", o, lines);
    }
    if (o.help || o.version)
        return o;
    if (optind < argc)
        throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    check_lines(lines, o);
    return o;
}

const char *usage()
{
    return "Usage: kestrow-target --pty [OPTION]...\n"
           "       kestrow-target --tcp|--rfc2217|--nullmodem PORT [OPTION]...\n"
           "A simulated target board for kestrow: it receives downloads on a line, answers\n"
           "them as a board does, and reports what it received.\n"
           "\n"
           "The line (one of):\n"
           "  --pty              create a pty pair; the first line of output is\n"
           "                     \"listening on PATH\", the port to give kestrow (KESTROW_PORT)\n"
           "  --tcp PORT         a raw TCP byte stream, for KESTROW_PORT=socket://HOST:PORT;\n"
           "                     no modem lines\n"
           "  --rfc2217 PORT     an RFC 2217 serial server, for\n"
           "                     KESTROW_PORT=rfc2217://HOST:PORT; CTS reported to the host,\n"
           "                     RTS and DTR taken from it\n"
           "  --nullmodem PORT   DOSBox's nullmodem line (serial1=nullmodem server:HOST\n"
           "                     port:PORT), for KESTROW.COM in DOSBox; CTS, RTS and DTR\n"
           "                     in band\n"
           "  --listen ADDR      the numeric address the TCP lines listen on (default\n"
           "                     127.0.0.1: this machine only); the address of a network\n"
           "                     interface lets other machines connect, and 0.0.0.0 or ::\n"
           "                     every machine that can reach this one\n"
           "A TCP line serves one host at a time; others wait their turn. With PORT 0 it\n"
           "takes a free port; the first line of output is \"listening on ADDR:PORT\".\n"
           "\n"
           "Reports:\n"
           "  --image FILE       write the bytes of each download to FILE\n"
           "  --log FILE         record every byte on the line, in hex, and every line event\n"
           "  --once             serve one download, then exit: 0 if it was complete and\n"
           "                     every check passed, 1 if not (without it, serve again)\n"
           "\n"
           "Faults (each repeats exactly with the same --seed):\n"
           "  --refuse LIST      refuse any of the headers id,address,size (the download goes\n"
           "                     on, and ends with a failing completion byte)\n"
           "  --nak LIST         refuse the first transmission of these blocks (from 0): 3,7\n"
           "  --nak-rate R       refuse the first transmission of each block with chance R\n"
           "  --noise P          flip one bit of a frame byte with chance P per byte (below 1);\n"
           "                     at most one per frame, so the board always sees it\n"
           "  --fail             end every download with a failing completion byte\n"
           "  --header-answer B  accept each header with the byte B (default 0x01), as a\n"
           "                     board whose monitor answers otherwise; any but 0x00 accepts\n"
           "  --silent           never answer: take every byte and say nothing, as a board\n"
           "                     that is off; the same as --stall id\n"
           "  --stall AT         answer until AT, then nothing more; AT is id, address,\n"
           "                     size, completion, or a block index (from 0)\n"
           "  --hang-up AT       hang up at AT instead of answering: a TCP line closes the\n"
           "                     connection and serves the next host; a pty is closed, and\n"
           "                     the board ends\n"
           "  --reset AT         as --hang-up, by a TCP reset (the TCP lines only)\n"
           "  --pause AT         hold the answer at AT until the board gets SIGUSR1\n"
           "                     (kill -USR1 PID), to change something at that very point\n"
           "  --turnaround MS    wait MS milliseconds before each answer (0 to 60000)\n"
           "  --baud N           the board's rate: both directions paced at N bit/s, 10 bits\n"
           "                     a byte (default 57600); a host that sets another rate (on\n"
           "                     the pty, or with RFC 2217's SET-BAUDRATE) hears garbage, as\n"
           "                     from a real board; 0: unpaced, any rate\n"
           "  --cts-hold MS[@N]  hold CTS off for MS ms at the start of a download (on TCP\n"
           "                     lines, from the connection), or once N bytes of it are in;\n"
           "                     on --rfc2217 and --nullmodem (elsewhere it has no effect)\n"
           "  --memory BYTES     the board's memory (default 16M); a larger size is refused\n"
           "  --seed N           seed for --nak-rate and --noise (default 1)\n"
           "  -h, --help         show this and exit\n"
           "  -V, --version      show the version and exit\n"
           "\n"
           "Each download ends with a summary line on standard output. Line bytes are only\n"
           "ever shown in hex. Exit status: 0 complete (--once), 1 not complete or the line\n"
           "failed, 2 a bad command line.\n";
}

const char *version() { return "kestrow-target " KESTROW_VERSION "\n"; }

}  // namespace kestrow::board
