// What a format supplies (one row of the table in formats.cpp), and the parts the formats
// share: the lines of a text file, and the pieces an image is collected into.
#pragma once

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
bool blank(const char *s, std::size_t n);

// The bytes written as hex digits in s[0..n) into out (count of them), or what is wrong with
// them; column is s[0]'s, counted from 1.
std::string hex_bytes(const char *s, std::size_t n, std::size_t column, uint8_t *out, std::size_t &count);

// The lines of a text file from an offset on, each without its LF and the CR, spaces and tabs
// before it.
class Lines {
public:
    enum { LINE = 1, END = 0, FAILED = -1, TOO_LONG = -2 };

    Lines(Source &src, uint64_t offset, uint32_t number) : src_(src), buf_at_(offset), number_(number) {}
    int next(const char *&text, std::size_t &len);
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

// The lines of a record file that hold records, for the text formats alike: blank lines are
// passed over; a line too long for any record, or a record after the end record, refuses the
// file.
class RecordLines {
public:
    RecordLines(Source &src, const char *end_record) : lines_(src, 0, 0), end_record_(end_record) {}
    // True with the next record's line; false at the end of the file, or with out set where
    // the file is refused or cannot be read.
    bool next(const char *&text, std::size_t &len, uint64_t &at, uint32_t &line, Result &out);
    void end_at(uint32_t line) { ended_ = line; }
    uint32_t ended() const { return ended_; }
    uint32_t number() const { return lines_.number(); }

private:
    Lines lines_;
    const char *end_record_;
    uint32_t ended_ = 0;
};

// Collects pieces as the records, sections or segments come, and checks the whole when they
// are all in.
class Builder {
public:
    // unit: what a piece's line counts ("line", "section"); merge: whether a piece that follows
    // on from the last one in memory also follows it in the file.
    Builder(const char *unit, bool merge) : unit_(unit), merge_(merge) {}

    // False when the piece cannot be kept (too many, or over 4 GiB - 1 bytes): refusal() says why.
    bool add(uint64_t address, uint64_t len, uint64_t offset, uint32_t line, uint32_t ext = 0, uint8_t mode = 0);
    Result refusal() const { return refused(why_); }
    Result finish(Image &img);

private:
    const char *unit_;
    bool merge_;
    std::vector<Piece> pieces_;
    std::string why_;
};

}  // namespace kestrow::image
