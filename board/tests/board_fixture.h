// The real kestrow against kestrow-target on one of its lines: starting both, reading the
// board's summary, image and log back, and what a host following the protocol sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace kestrow::test {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::Deadline;
using testing_support::within;
using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds RUN_LIMIT{120000};  // only a hang gets near it
constexpr std::size_t KIB = 1024;

Bytes be32(uint32_t v);
Bytes file_data(std::size_t n);
Bytes slurp(const std::string &path);
std::vector<std::string> lines(const std::string &text);
inline bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }
int ms_until(Deadline d);

// The board's --log, read back.
struct Log {
    struct Record {
        double t;
        std::string kind, text;
        Bytes bytes;  // rx, tx, noise

        bool is_line(const std::string &event) const { return kind == "line" && text == event; }
    };
    std::vector<Record> records;

    static Log read(const std::string &path);
    Bytes all(const char *kind) const;
    Bytes answers() const { return all("tx"); }
    // What the host sent: the bytes received, each damaged one put back as it was sent.
    Bytes sent_by_host() const;
    int refused_frames() const;
    int count(const std::string &kind, const std::string &part = "") const;
    // The index of the first record at or after from that is the line event, or the end.
    std::size_t find_line(const std::string &event, std::size_t from = 0) const;
};

// The bytes a host following the protocol sends, given the board's answers to it.
Bytes host_stream(const Bytes &file, uint32_t address, const Bytes &answers);

struct Refused {
    bool id = false, address = false, size = false;
};

std::vector<std::string> transcript(std::size_t size, Refused r, bool complete);

struct Outcome {
    int host_status = -1;
    std::vector<std::string> host_lines;
    int board_status = -1;
    std::vector<std::string> summaries;
    std::string board_err;
    Bytes image;
    Log log;
};

// The lines the board offers kestrow.
enum class Line : uint8_t { Pty, Tcp, Rfc2217, NullModem };

const char *line_name(Line line);

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const Bytes &data) const;

    // Starts a board on line_, unpaced, with the given options (a --baud among them wins)
    // and returns the address it listens on: the pty's path, or 127.0.0.1:N.
    std::unique_ptr<Child> start_board(std::vector<std::string> args, std::string &where) const;
    // The port to give kestrow for what start_board returned.
    std::string port_for(const std::string &where) const;
    std::unique_ptr<Child> start_host(const std::string &where, const std::string &file,
                                      const std::map<std::string, std::string> &env = {}) const;

    static void finish_host(Child &host, Outcome &o);
    void finish_board(Child &board, Outcome &o) const;
    // One download by kestrow to a board started with --once and args.
    Outcome download(const Bytes &file, const std::vector<std::string> &args);
    // Waits until the board's log has a record of kind whose text holds part (the board
    // writes its log out before each sleep, and each write wakes this); false at the deadline.
    bool log_has(const std::string &kind, const std::string &part) const;

    Line line_ = Line::Pty;
    std::string dir_;
};

}  // namespace kestrow::test
