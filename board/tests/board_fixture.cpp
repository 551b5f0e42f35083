#include "board_fixture.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestrow::test {

int ms_until(Deadline d)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : (int)left;
}

Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

Bytes file_data(std::size_t n)
{
    Bytes d(n);
    uint32_t x = 2463534242u;
    for (uint8_t &b : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)x;
    }
    return d;
}

Bytes slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

Log Log::read(const std::string &path)
{
    Log log;
    Bytes text = slurp(path);
    for (const std::string &l : lines(std::string(text.begin(), text.end()))) {
        std::istringstream in(l);
        Record r;
        in >> r.t >> r.kind;
        std::getline(in >> std::ws, r.text);
        if (r.kind == "rx" || r.kind == "tx" || r.kind == "noise") {
            std::istringstream hex(r.text);
            for (unsigned b; hex >> std::hex >> b;)
                r.bytes.push_back((uint8_t)b);
        }
        log.records.push_back(r);
    }
    return log;
}

Bytes Log::all(const char *kind) const
{
    Bytes v;
    for (const Record &r : records)
        if (r.kind == kind)
            v.insert(v.end(), r.bytes.begin(), r.bytes.end());
    return v;
}

Bytes Log::sent_by_host() const
{
    Bytes v;
    int undo = -1;
    for (const Record &r : records) {
        if (r.kind == "noise") {
            undo = r.bytes.at(0);
            EXPECT_NE(r.bytes.at(0), r.bytes.at(1));
        } else if (r.kind == "rx") {
            for (uint8_t b : r.bytes) {
                v.push_back(undo >= 0 ? (uint8_t)undo : b);
                undo = -1;
            }
        }
    }
    return v;
}

int Log::refused_frames() const
{
    int n = 0;
    for (const Record &r : records)
        n += r.kind == "board" && r.text.rfind("block ", 0) == 0 && has(r.text, " refused: ");
    return n;
}

int Log::count(const std::string &kind, const std::string &part) const
{
    int n = 0;
    for (const Record &r : records)
        n += r.kind == kind && has(r.text, part);
    return n;
}

std::size_t Log::find_line(const std::string &event, std::size_t from) const
{
    for (std::size_t i = from; i < records.size(); i++)
        if (records[i].is_line(event))
            return i;
    return records.size();
}

Bytes host_stream(const Bytes &file, uint32_t address, const Bytes &answers)
{
    Bytes s{'D', 'A', 'T'};
    for (uint32_t v : {address, (uint32_t)file.size()}) {
        Bytes b = be32(v);
        s.insert(s.end(), b.begin(), b.end());
    }
    std::size_t blocks = (file.size() + 127) / 128, block = 0;
    for (std::size_t a = 3; block < blocks && a < answers.size(); a++) {
        std::size_t at = block * 128, n = std::min<std::size_t>(128, file.size() - at);
        uint8_t sum = 0;
        for (std::size_t i = 0; i < n; i++)
            sum = (uint8_t)(sum + file[at + i]);
        s.push_back((uint8_t)n);
        s.push_back(sum);
        s.insert(s.end(), file.begin() + (long)at, file.begin() + (long)(at + n));
        if (answers[a] == 0x01)
            block++;
    }
    return s;
}

std::vector<std::string> transcript(std::size_t size, Refused r, bool complete)
{
    std::vector<std::string> t{"file size = " + std::to_string(size) + " load address = 0x10000", "Send start ID..."};
    if (r.id)
        t.push_back("conect error!");
    t.push_back("Send load address...");
    if (r.address)
        t.push_back("Can not send load address!");
    t.push_back("Send file size...");
    if (r.size)
        t.push_back("Can not send file size!");
    t.insert(t.end(), {"Send packet data...", "Data transfer finished.", complete ? "complete!" : "Download failed"});
    return t;
}

const char *line_name(Line line)
{
    switch (line) {
    case Line::Pty: return "--pty";
    case Line::Tcp: return "--tcp";
    case Line::Rfc2217: return "--rfc2217";
    case Line::NullModem: return "--nullmodem";
    }
    return "";
}

void BoardTest::SetUp()
{
    char tmpl[] = "/tmp/kestrow-target-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
}

void BoardTest::TearDown() { std::filesystem::remove_all(dir_); }

std::string BoardTest::write(const std::string &name, const Bytes &data) const
{
    std::ofstream(path(name), std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    return path(name);
}

std::unique_ptr<Child> BoardTest::start_board(std::vector<std::string> args, std::string &where) const
{
    std::vector<std::string> argv{KESTROW_TARGET_BIN, line_name(line_)};
    if (line_ != Line::Pty)
        argv.emplace_back("0");  // any free port: tests run side by side
    // Unpaced unless args say otherwise: the cases check what was said, not how fast.
    argv.insert(argv.end(), {"--baud", "0", "--image", path("image"), "--log", path("log")});
    argv.insert(argv.end(), args.begin(), args.end());
    auto board = std::make_unique<Child>(argv);
    std::string first;
    EXPECT_TRUE(board->read_line(first, within(RUN_LIMIT))) << board->err();
    const std::string expected = line_ == Line::Pty ? "listening on /dev/pts/" : "listening on 127.0.0.1:";
    EXPECT_EQ(first.rfind(expected, 0), 0u) << first;
    where = first.substr(std::string("listening on ").size());
    return board;
}

std::string BoardTest::port_for(const std::string &where) const
{
    switch (line_) {
    case Line::Tcp: return "socket://" + where;
    case Line::Rfc2217: return "rfc2217://" + where;
    default: return where;
    }
}

std::unique_ptr<Child> BoardTest::start_host(const std::string &where, const std::string &file,
                                             const std::map<std::string, std::string> &env) const
{
    ChildOptions opt;
    opt.env = env;
    opt.env["KESTROW_PORT"] = port_for(where);
    return std::make_unique<Child>(std::vector<std::string>{KESTROW_BIN, file, "10000"}, opt);
}

void BoardTest::finish_host(Child &host, Outcome &o)
{
    EXPECT_TRUE(host.read_to_end(within(RUN_LIMIT)));
    o.host_status = host.wait(within(RUN_LIMIT));
    o.host_lines = lines(host.out());
}

void BoardTest::finish_board(Child &board, Outcome &o) const
{
    EXPECT_TRUE(board.read_to_end(within(RUN_LIMIT)));
    o.board_status = board.wait(within(RUN_LIMIT));
    o.summaries = lines(board.out());
    o.board_err = board.err();
    o.image = slurp(path("image"));
    o.log = Log::read(path("log"));
}

bool BoardTest::log_has(const std::string &kind, const std::string &part) const
{
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, path("log").c_str(), IN_MODIFY) < 0) {
        if (watch >= 0)
            close(watch);
        return false;
    }
    Deadline end = within(RUN_LIMIT);
    for (;;) {
        pollfd p{watch, POLLIN, 0};
        char buf[4096];
        bool seen = Log::read(path("log")).count(kind, part) > 0;
        if (seen || poll(&p, 1, ms_until(end)) != 1 || read(watch, buf, sizeof buf) <= 0) {
            close(watch);
            return seen;
        }
    }
}

Outcome BoardTest::download(const Bytes &file, const std::vector<std::string> &args)
{
    std::vector<std::string> with_once = args;
    with_once.push_back("--once");
    std::string where;
    auto board = start_board(with_once, where);
    Outcome o;
    auto host = start_host(where, write("file", file));
    finish_host(*host, o);
    finish_board(*board, o);
    return o;
}

}  // namespace kestrow::test
