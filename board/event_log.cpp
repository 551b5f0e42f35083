#include "event_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/run/text.h"

namespace kestrow::board {

namespace {

constexpr std::size_t GROUP_LIMIT = 256;

std::string stamp(std::chrono::microseconds us)
{
    char s[32];
    std::snprintf(s, sizeof s, "%lld.%06lld ", (long long)(us.count() / 1000000), (long long)(us.count() % 1000000));
    return s;
}

}  // namespace

EventLog::~EventLog()
{
    if (file_ != nullptr) {
        end_group();
        std::fclose(file_);
    }
}

void EventLog::begin(Clock::time_point t, const char *kind)
{
    end_group();
    std::fputs(stamp(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_)).c_str(), file_);
    std::fputs(kind, file_);
}

void EventLog::end_group()
{
    if (group_bytes_ == 0)
        return;
    group_ += '\n';
    std::fputs(group_.c_str(), file_);
    group_.clear();
    group_bytes_ = 0;
}

void EventLog::rx(Clock::time_point t, uint8_t byte)
{
    if (file_ == nullptr)
        return;
    if (group_bytes_ == 0)
        group_ = stamp(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_)) + "rx";
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte);
    group_ += hex;
    if (++group_bytes_ == GROUP_LIMIT)
        end_group();
}

void EventLog::tx(Clock::time_point t, uint8_t byte)
{
    if (file_ == nullptr)
        return;
    begin(t, "tx");
    std::fprintf(file_, " %02x\n", byte);
}

void EventLog::noise(Clock::time_point t, uint8_t sent, uint8_t received)
{
    if (file_ == nullptr)
        return;
    begin(t, "noise");
    std::fprintf(file_, " %02x %02x\n", sent, received);
}

void EventLog::record(Clock::time_point t, const char *kind, const std::string &text)
{
    if (file_ == nullptr)
        return;
    begin(t, kind);
    std::fprintf(file_, " %s\n", printable(text).c_str());  // it may quote the host
}

// errno as the failed write left it: a failure seen only by ferror() carries none.
[[noreturn]] void EventLog::fail() const
{
    throw std::runtime_error("cannot write " + name_ + ": " +
                             (errno != 0 ? std::strerror(errno) : "records were lost"));
}

void EventLog::clock()
{
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(epoch_.time_since_epoch());
    std::string at = stamp(since);
    record(epoch_, "clock", at.substr(0, at.size() - 1));
}

void EventLog::flush()
{
    errno = 0;
    if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_)))
        fail();
}

void EventLog::close()
{
    if (file_ == nullptr)
        return;
    end_group();
    std::FILE *f = file_;
    file_ = nullptr;
    bool failed = std::ferror(f) != 0;
    errno = 0;
    if (std::fclose(f) != 0 || failed)
        fail();
}

}  // namespace kestrow::board
