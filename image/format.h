// What a format supplies (one row of the table in formats.cpp), and the parts the formats
// share: the lines of a text file, and the pieces an image is collected into.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "image.h"

namespace kestrow::image {

constexpr std::size_t LINE_MAX = 1024;  // a record is at most 521 (HEX) or 514 (S-record) characters
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

// A record of a text format, decoded.
struct Record {
    int type = 0;
    uint32_t address = 0;
    unsigned len = 0;
    uint8_t data[256] = {};
};

// What a detector is shown: the file's first bytes, and its first line that is not blank as
// the text formats' readers see it (null when there is none: the file ends first, the line
// is longer than any record, or the file cannot be read).
struct Head {
    const uint8_t *start = nullptr;
    std::size_t start_len = 0;
    const char *line = nullptr;
    std::size_t line_len = 0;
};

// A text format's state between records, as a piece is read back from its first record.
struct Cursor {
    uint32_t ext = 0;
    uint8_t mode = 0;
};

enum class Reread { Data, Skip, Bad };

struct Format {
    const char *name;   // as --format takes it
    const char *title;  // as messages name it
    bool (*detect)(const Head &head);
    Result (*load)(Source &src, uint64_t file_size, Image &img);
    // For a text format, a record met again as a piece is read back: Data (rec and address
    // set), one to pass over, or one unlike what was checked. Null where a piece is the
    // file's own bytes.
    Reread (*reread)(const char *text, std::size_t len, Record &rec, Cursor &cur, uint64_t &address);
};

std::string say(const char *fmt, ...)  // NOLINT(cert-dcl50-cpp): printf's checks on every message
    __attribute__((format(printf, 1, 2)));
inline Result refused(std::string why) { return Result{Outcome::Refused, std::move(why)}; }
inline Result unreadable() { return Result{Outcome::Unreadable, {}}; }

// White space only, or the ^Z that MS-DOS tools leave at the end of a text file.
inline bool blank(const char *s, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\x1a')
            return false;
    return true;
}

// Each character's value as a hex digit, or 0xFF: a table, as every byte of a file is one.
struct HexTable {
    uint8_t v[256];
    constexpr HexTable() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9'   ? (uint8_t)(c - '0')
                   : c >= 'A' && c <= 'F' ? (uint8_t)(c - 'A' + 10)
                   : c >= 'a' && c <= 'f' ? (uint8_t)(c - 'a' + 10)
                                          : 0xFF;
    }
};
inline constexpr HexTable HEX;

// What is wrong with the hex digits in s[0..n), column being s[0]'s, counted from 1.
std::string hex_fault(const char *s, std::size_t n, std::size_t column);

// The bytes written as hex digits in s[0..n) into out, count of them; false when they are no
// such thing (hex_fault says why). Inline: it is most of the time a text format takes.
inline bool hex_bytes(const char *s, std::size_t n, uint8_t *out, std::size_t &count)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    unsigned bad = n % 2 != 0 ? 0xFF : 0;
    std::size_t k = n / 2;
    for (std::size_t i = 0; i < k; i++) {
        unsigned hi = HEX.v[u[2 * i]], lo = HEX.v[u[2 * i + 1]];
        bad |= hi | lo;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    count = k;
    return bad < 16;
}

// A record's bytes as its hex digits spell them, and the sum of all but the last: the last is
// the checksum in both text formats.
struct RecordBytes {
    uint8_t raw[(LINE_MAX + 1) / 2];
    std::size_t count = 0;
    unsigned sum = 0;

    // False when s[0..n) is not hex digits (hex_fault says why).
    bool decode(const char *s, std::size_t n)
    {
        if (!hex_bytes(s, n, raw, count))
            return false;
        sum = 0;
        for (std::size_t i = 0; i + 1 < count; i++)
            sum += raw[i];
        return true;
    }
};

// The lines of a text file from an offset on, each without its LF and the CR, spaces and tabs
// before it.
class Lines {
public:
    enum { LINE = 1, END = 0, FAILED = -1, TOO_LONG = -2 };

    Lines(Source &src, uint64_t offset, uint32_t number) : src_(src), buf_at_(offset), number_(number) {}
    inline int next(const char *&text, std::size_t &len);
    // Goes to the line at offset, numbered number + 1; what is already read is kept.
    void reset(uint64_t offset, uint32_t number);
    uint32_t number() const { return number_; }
    uint64_t offset() const { return buf_at_ + pos_; }  // where the next line starts

private:
    static constexpr std::size_t CHUNK = std::size_t{64} * 1024;  // read from the file at a time
    Source &src_;
    std::unique_ptr<uint8_t[]> buf_{new uint8_t[CHUNK]};
    uint64_t buf_at_;
    std::size_t len_ = 0, pos_ = 0;
    uint32_t number_;
    char line_[LINE_MAX] = {};
};

// Inline: the loop every line of a text file goes through.
inline int Lines::next(const char *&text, std::size_t &len)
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

// The lines of a record file that hold records, for the text formats alike: blank lines are
// passed over; a line too long for any record, or a record after the end record, refuses the
// file.
class RecordLines {
public:
    RecordLines(Source &src, const char *end_record) : lines_(src, 0, 0), end_record_(end_record) {}
    // True with the next record's line; false at the end of the file, or with out set where
    // the file is refused or cannot be read.
    inline bool next(const char *&text, std::size_t &len, uint64_t &at, uint32_t &line, Result &out);
    void end_at(uint32_t line) { ended_ = line; }
    uint32_t ended() const { return ended_; }
    uint32_t number() const { return lines_.number(); }

private:
    Lines lines_;
    const char *end_record_;
    uint32_t ended_ = 0;
};

inline bool RecordLines::next(const char *&text, std::size_t &len, uint64_t &at, uint32_t &line, Result &out)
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

// What a text format's reader makes of one record, for load_records.
struct Step {
    bool data = false;  // a data record, its bytes (the record's len of them) at address
    uint64_t address = 0;
    bool end = false;  // the end record: only blank lines may follow
};

// A text format of records, one a line (Intel HEX, S-records), as load_records reads it.
struct RecordFormat {
    const char *end_record;  // its end record's name: "end record"
    const char *end_looks;   // and how one looks: "S7, S8 or S9"
    // Decodes the record in text[0..len) and says what it is, the data records before it being
    // counted: empty, or what is wrong with it.
    std::string (*read)(const char *text, std::size_t len, uint64_t data_records, Record &r, Cursor &c, Step &step);
};

// Every record of the file in turn, into img's pieces: the walk both text formats share.
Result load_records(Source &src, const RecordFormat &format, Image &img);

// Collects pieces as the records, sections or segments come, and checks the whole when they
// are all in.
class Builder {
public:
    // unit: what a piece's line counts ("line", "section"); merge: whether a piece that follows
    // on from the last one in memory also follows it in the file.
    Builder(const char *unit, bool merge) : unit_(unit), merge_(merge) {}

    // False when the piece cannot be kept (too many, or over 4 GiB - 1 bytes): refusal() says why.
    bool add(uint64_t address, uint64_t len, uint64_t offset, uint32_t line, uint32_t ext = 0, uint8_t mode = 0)
    {
        if (merge_ && !pieces_.empty()) {
            Piece &p = pieces_.back();
            if ((uint64_t)p.address + p.length == address && p.length < SPLIT && len <= SPLIT) {
                p.length += (uint32_t)len;
                return true;
            }
        }
        return add_piece(address, len, offset, line, ext, mode);
    }
    Result refusal() const { return refused(why_); }
    Result finish(Image &img);

private:
    static constexpr uint32_t SPLIT = 4096;  // a piece ends at the record that passes this many bytes,
                                             // so that a seek into it decodes at most that much again
    bool add_piece(uint64_t address, uint64_t len, uint64_t offset, uint32_t line, uint32_t ext, uint8_t mode);

    const char *unit_;
    bool merge_;
    std::vector<Piece> pieces_;
    std::string why_;
};

}  // namespace kestrow::image
