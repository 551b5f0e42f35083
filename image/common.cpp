#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "format.h"

namespace kestrow::image {

std::string say(const char *fmt, ...)  // NOLINT(cert-dcl50-cpp): printf's checks on every message
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

bool blank(const char *s, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\x1a')
            return false;
    return true;
}

namespace {

// Each character's value as a hex digit, or 0xFF: a table, as every byte of a file is one.
struct HexTable {
    uint8_t v[256];
    constexpr HexTable() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9' ? (uint8_t)(c - '0')
                   : c >= 'A' && c <= 'F' ? (uint8_t)(c - 'A' + 10)
                   : c >= 'a' && c <= 'f' ? (uint8_t)(c - 'a' + 10)
                                          : 0xFF;
    }
};
constexpr HexTable HEX;

}  // namespace

std::string hex_bytes(const char *s, std::size_t n, std::size_t column, uint8_t *out, std::size_t &count)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    unsigned bad = 0;
    std::size_t k = n / 2;
    for (std::size_t i = 0; i < k; i++) {
        unsigned hi = HEX.v[u[2 * i]], lo = HEX.v[u[2 * i + 1]];
        bad |= hi | lo;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    if (n % 2 != 0)
        bad |= HEX.v[u[n - 1]];
    if (bad < 16 && n % 2 == 0) {
        count = k;
        return {};
    }
    for (std::size_t i = 0; i < n; i++) {
        if (HEX.v[u[i]] > 15) {
            unsigned char c = u[i];
            if (c >= 0x20 && c < 0x7F)
                return say("column %u: '%c' is not a hex digit", (unsigned)(column + i), c);
            return say("column %u: byte 0x%02x is not a hex digit", (unsigned)(column + i), c);
        }
    }
    return "an odd number of hex digits";
}

int Lines::next(const char *&text, std::size_t &len)
{
    std::size_t n = 0;
    bool any = false;
    for (;;) {
        if (pos_ == len_) {
            buf_at_ += len_;
            long r = src_.read_at(buf_at_, buf_.get(), CHUNK);
            if (r < 0)
                return FAILED;
            len_ = (std::size_t)r;
            pos_ = 0;
            if (r == 0) {
                if (!any)
                    return END;
                break;
            }
        }
        const uint8_t *p = buf_.get() + pos_;
        const auto *nl = static_cast<const uint8_t *>(std::memchr(p, '\n', len_ - pos_));
        std::size_t take = nl != nullptr ? (std::size_t)(nl - p) : len_ - pos_;
        any = true;
        if (n + take > LINE_MAX) {
            number_++;
            return TOO_LONG;
        }
        std::memcpy(line_ + n, p, take);
        n += take;
        pos_ += take;
        if (nl != nullptr) {
            pos_++;
            break;
        }
    }
    number_++;
    while (n > 0 && (line_[n - 1] == '\r' || line_[n - 1] == ' ' || line_[n - 1] == '\t'))
        n--;
    text = line_;
    len = n;
    return LINE;
}

void Lines::reset(uint64_t offset, uint32_t number)
{
    if (offset >= buf_at_ && offset < buf_at_ + len_) {
        pos_ = (std::size_t)(offset - buf_at_);
    } else {
        buf_at_ = offset;
        len_ = pos_ = 0;
    }
    number_ = number;
}

bool RecordLines::next(const char *&text, std::size_t &len, uint64_t &at, uint32_t &line, Result &out)
{
    for (;;) {
        at = lines_.offset();
        int got = lines_.next(text, len);
        if (got == Lines::FAILED) {
            out = unreadable();
            return false;
        }
        if (got == Lines::END)
            return false;
        line = lines_.number();
        if (got == Lines::TOO_LONG) {
            out = refused(say("line %" PRIu32 ": longer than any record", line));
            return false;
        }
        if (blank(text, len))
            continue;
        if (ended_ != 0) {
            out = refused(say("line %" PRIu32 ": more after the %s on line %" PRIu32, line, end_record_, ended_));
            return false;
        }
        return true;
    }
}

namespace {

constexpr uint32_t SPLIT = 4096;  // a piece ends at the record that passes this many bytes,
                                  // so that a seek into it decodes at most that much again

std::string over_4gib_less_1(uint64_t from, uint64_t end)
{
    return say("the image from 0x%" PRIx64 " to 0x%" PRIx64 " is over 4 GiB - 1 bytes", from, end - 1);
}

}  // namespace

bool Builder::add(uint64_t address, uint64_t len, uint64_t offset, uint32_t line, uint32_t ext, uint8_t mode)
{
    // Every caller has kept address + len within 4 GiB; a length is kept whole or not at all.
    if (len > UINT32_MAX) {
        why_ = over_4gib_less_1(address, address + len);
        return false;
    }
    if (merge_ && !pieces_.empty()) {
        Piece &p = pieces_.back();
        if ((uint64_t)p.address + p.length == address && p.length < SPLIT) {
            p.length += (uint32_t)len;
            return true;
        }
    }
    if (pieces_.size() == PIECE_LIMIT) {
        why_ = say("%s %" PRIu32 ": more than %u separate pieces%s", unit_, line, (unsigned)PIECE_LIMIT,
                   merge_ ? " (records out of address order?)" : "");
        return false;
    }
    pieces_.push_back(Piece{(uint32_t)address, (uint32_t)len, offset, line, ext, mode});
    return true;
}

Result Builder::finish(Image &img)
{
    if (pieces_.empty())
        return refused("no data to send in it");
    std::stable_sort(pieces_.begin(), pieces_.end(), [](const Piece &a, const Piece &b) { return a.address < b.address; });
    for (std::size_t i = 1; i < pieces_.size(); i++) {
        const Piece &a = pieces_[i - 1], &b = pieces_[i];
        uint64_t end = (uint64_t)a.address + a.length;
        if (b.address < end)
            return refused(say("0x%" PRIx32 "-0x%" PRIx64 " (%s %" PRIu32 ") overlaps 0x%" PRIx32 "-0x%" PRIx64
                               " (%s %" PRIu32 ")",
                               b.address, (uint64_t)b.address + b.length - 1, unit_, b.line, a.address, end - 1, unit_,
                               a.line));
        if (b.address - end > GAP_LIMIT)
            return refused(say("a gap of %" PRIu64 " bytes from 0x%" PRIx64 " to 0x%" PRIx32
                               " is over the %" PRIu32 " KiB that are filled with 0xFF",
                               b.address - end, end, b.address, GAP_LIMIT / 1024));
    }
    const Piece &last = pieces_.back();
    uint64_t end = (uint64_t)last.address + last.length;
    if (end - pieces_[0].address > UINT32_MAX)
        return refused(over_4gib_less_1(pieces_[0].address, end));
    img.base = pieces_[0].address;
    img.size = (uint32_t)(end - pieces_[0].address);
    img.pieces = std::move(pieces_);
    return {};
}

}  // namespace kestrow::image
