#include "board.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testing_support {

uint32_t Message::value() const
{
    uint32_t v = 0;
    for (uint8_t b : bytes)
        v = v << 8 | b;
    return v;
}

int accept_all(const Message &m, std::size_t /*index*/) { return m.kind == Message::COMPLETION ? 0x7E : 0x01; }

Board::Board(int master, Script script) : master_(master), script_(std::move(script))
{
    reader_ = std::thread([this] { serve(); });
}

Board::~Board() { finish(); }

void Board::finish()
{
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
}

bool Board::read_exact(uint8_t *p, std::size_t n)
{
    while (n > 0) {
        pollfd pf{master_, POLLIN, 0};
        int ready = poll(&pf, 1, 20);
        if (ready == 0) {
            if (stop_)
                return false;  // the host has ended and everything it sent is read
            continue;
        }
        ssize_t r = ready > 0 ? read(master_, p, n) : -1;
        if (r > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            wire_.insert(wire_.end(), p, p + r);
            p += r;
            n -= (std::size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;  // EIO: no one has the line open any more
        }
    }
    return true;
}

void Board::record(Message m)
{
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
}

int Board::answer(const Message &m)
{
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        index = messages_.size();
    }
    int a = silent_ ? NO_ANSWER : script_(m, index);
    record(m);
    if (a == NO_ANSWER) {
        silent_ = true;
        return NO_ANSWER;
    }
    uint8_t b = (uint8_t)a;
    return write(master_, &b, 1) == 1 ? a : NO_ANSWER;
}

void Board::talk()
{
    static const std::size_t HEADER_LEN[] = {3, 4, 4};
    uint32_t size = 0;
    for (int k = Message::ID; k <= Message::SIZE; k++) {
        Message m{(Message::Kind)k, std::vector<uint8_t>(HEADER_LEN[k])};
        if (!read_exact(m.bytes.data(), m.bytes.size()))
            return;
        if (k == Message::SIZE)
            size = m.value();
        answer(m);
    }
    for (uint32_t received = 0; received < size;) {
        Message m{Message::FRAME, std::vector<uint8_t>(2)};
        if (!read_exact(m.bytes.data(), 2))
            return;
        std::size_t len = m.bytes[0];
        if (len == 0)
            break;  // never sent by a sound host; the completion tells it so
        m.bytes.resize(2 + len);
        if (!read_exact(m.bytes.data() + 2, len))
            return;
        if (answer(m) == 1) {
            std::lock_guard<std::mutex> lock(mu_);
            image_.insert(image_.end(), m.bytes.begin() + 2, m.bytes.end());
            received += (uint32_t)len;
        }
    }
    answer(Message{Message::COMPLETION, {}});
    uint8_t stray;
    while (read_exact(&stray, 1)) {
        // whatever comes after the end stays on record in wire_
    }
}

void Board::serve()
{
    talk();
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

bool Board::wait_for(std::size_t n, int deadline_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    while (messages_.size() < n && !ended_) {
        std::size_t seen = messages_.size();
        if (!cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                          [&] { return messages_.size() != seen || ended_; }))
            return false;  // deadline_ms with no message
    }
    return messages_.size() >= n;
}

std::size_t Board::count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
}

std::vector<Message> Board::messages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::vector<uint8_t> Board::wire() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
}

std::vector<uint8_t> Board::image() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return image_;
}

}  // namespace testing_support
