// A board for tests, written from the protocol's message table: it reads the host's messages
// off a pty master by their layout alone and answers each as a script says. It stays beside
// kestrow-target on purpose: sharing no code with it, answering any byte at any message as a
// test scripts, and handing the exact wire bytes back in the test's own process, it judges
// kestrow by a board that is not ours.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

struct Message {
    enum Kind { ID, ADDRESS, SIZE, FRAME, COMPLETION } kind;
    std::vector<uint8_t> bytes;  // as they came; empty for COMPLETION
    uint32_t value() const;      // ADDRESS and SIZE: the big-endian 32-bit value
};

// The answer to a message: a byte, or NO_ANSWER to stay silent from then on.
constexpr int NO_ANSWER = -1;
using Script = std::function<int(const Message &, std::size_t index)>;

// Accepts every header and block and completes with success.
int accept_all(const Message &m, std::size_t index);

class Board {
public:
    Board(int master, Script script);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Blocks until n messages have come (true), or the line ends, or deadline_ms pass with no
    // message coming: a slow host is not a hung one (kestrow.exe's first message under Wine
    // on two busy cores took over 20 s).
    bool wait_for(std::size_t n, int deadline_ms = 60000);
    std::size_t count() const;  // messages so far
    // Reads what the host left on the line, then stops the reader.
    void finish();

    std::vector<Message> messages() const;
    std::vector<uint8_t> wire() const;   // every byte the host sent, in order
    std::vector<uint8_t> image() const;  // the data of the accepted blocks, in order

private:
    void serve();
    void talk();
    int answer(const Message &m);
    bool read_exact(uint8_t *p, std::size_t n);
    void record(Message m);

    int master_;
    Script script_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    std::vector<uint8_t> wire_, image_;
    bool ended_ = false;
    bool silent_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace testing_support
