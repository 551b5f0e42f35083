#include "image.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestrow::image {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;  // read from the file at a time
constexpr std::size_t LINE_MAX = 1024;    // a record is at most 521 (HEX) or 514 (S-record) characters
constexpr uint32_t SPLIT = 4096;          // a piece ends at the record that passes this many bytes,
                                          // so that a seek into it decodes at most that much again
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

std::string say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string say(const char *fmt, ...)
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

Result refused(std::string why) { return Result{Outcome::Refused, std::move(why)}; }
Result unreadable() { return Result{Outcome::Unreadable, {}}; }

// The lines of a text file from an offset on, each without its LF and the CR, spaces and tabs
// before it.
class Lines {
public:
    enum { LINE = 1, END = 0, FAILED = -1, TOO_LONG = -2 };

    Lines(Source &src, uint64_t offset, uint32_t number) : src_(src), buf_at_(offset), number_(number) {}

    int next(const char *&text, std::size_t &len)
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

    // Goes to the line at offset, numbered number + 1; what is already read is kept.
    void reset(uint64_t offset, uint32_t number)
    {
        if (offset >= buf_at_ && offset < buf_at_ + len_) {
            pos_ = (std::size_t)(offset - buf_at_);
        } else {
            buf_at_ = offset;
            len_ = pos_ = 0;
        }
        number_ = number;
    }

    uint32_t number() const { return number_; }
    // Where the next line starts.
    uint64_t offset() const { return buf_at_ + pos_; }

private:
    Source &src_;
    std::unique_ptr<uint8_t[]> buf_{new uint8_t[CHUNK]};
    uint64_t buf_at_;
    std::size_t len_ = 0, pos_ = 0;
    uint32_t number_;
    char line_[LINE_MAX] = {};
};

// White space only, or the ^Z that MS-DOS tools leave at the end of a text file.
bool blank(const char *s, std::size_t n)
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
            v[c] = c >= '0' && c <= '9' ? (uint8_t)(c - '0')
                   : c >= 'A' && c <= 'F' ? (uint8_t)(c - 'A' + 10)
                   : c >= 'a' && c <= 'f' ? (uint8_t)(c - 'a' + 10)
                                          : 0xFF;
    }
};
constexpr HexTable HEX;

struct Record {
    int type = 0;
    uint32_t address = 0;
    unsigned len = 0;
    uint8_t data[256] = {};
};

// The bytes written as hex digits in s[0..n), or what is wrong with them (column counted from 1).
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
            unsigned char c = (unsigned char)s[i];
            if (c >= 0x20 && c < 0x7F)
                return say("column %u: '%c' is not a hex digit", (unsigned)(column + i), c);
            return say("column %u: byte 0x%02x is not a hex digit", (unsigned)(column + i), c);
        }
    }
    return "an odd number of hex digits";
}

// ':' LL AAAA TT data CC, with CC making the sum of every byte 0.
std::string ihex_record(const char *s, std::size_t n, Record &r)
{
    if (s[0] != ':')
        return "a record starts with ':'";
    uint8_t raw[(LINE_MAX + 1) / 2];
    std::size_t k = 0;
    std::string bad = hex_bytes(s + 1, n - 1, 2, raw, k);
    if (!bad.empty())
        return bad;
    if (k < 5)
        return say("%u bytes are too few for a record (5 at least)", (unsigned)k);
    if (k != raw[0] + 5u)
        return say("the length byte says %u data bytes, the record has %u", raw[0], (unsigned)(k - 5));
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < k; i++)
        sum += raw[i];
    if (((sum + raw[k - 1]) & 0xFF) != 0)
        return say("checksum %02X, the record's bytes need %02X", raw[k - 1], (0x100 - (sum & 0xFF)) & 0xFF);
    r.len = raw[0];
    r.address = (uint32_t)raw[1] << 8 | raw[2];
    r.type = raw[3];
    std::memcpy(r.data, raw + 4, r.len);
    return {};
}

// The address bytes of each S-record type; 0 for S4, which has none defined.
const unsigned SREC_ADDRESS[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// 'S' T CC address data SS, with SS the ones' complement of the sum of the count, address and data.
std::string srec_record(const char *s, std::size_t n, Record &r)
{
    if (s[0] != 'S')
        return "a record starts with 'S'";
    if (n < 2 || s[1] < '0' || s[1] > '9' || s[1] == '4')
        return say("S%.1s is not a record type (S0 to S9, but S4)", n < 2 ? "" : s + 1);
    r.type = s[1] - '0';
    uint8_t raw[(LINE_MAX + 1) / 2];
    std::size_t k = 0;
    std::string bad = hex_bytes(s + 2, n - 2, 3, raw, k);
    if (!bad.empty())
        return bad;
    unsigned alen = SREC_ADDRESS[r.type];
    if (k < 1 || raw[0] != k - 1)
        return say("the count byte says %u bytes follow it, %u do", k < 1 ? 0u : raw[0], k < 1 ? 0u : (unsigned)(k - 1));
    if (k < alen + 2)
        return say("%u bytes are too few for an S%d record", (unsigned)k, r.type);
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < k; i++)
        sum += raw[i];
    if ((~sum & 0xFF) != raw[k - 1])
        return say("checksum %02X, the record's bytes need %02X", raw[k - 1], ~sum & 0xFF);
    r.address = 0;
    for (unsigned i = 0; i < alen; i++)
        r.address = r.address << 8 | raw[1 + i];
    r.len = (unsigned)(k - 2 - alen);
    std::memcpy(r.data, raw + 1 + alen, r.len);
    return {};
}

// Intel HEX: the address of a data record's first byte. Outside linear addressing a record
// may not run past its 64 KiB segment: the format would wrap it to the segment's start,
// which no linker means.
std::string ihex_address(const Record &r, uint32_t ext, uint8_t mode, uint64_t &address)
{
    if (mode != 4 && r.address + r.len > 0x10000)
        return say("the record runs past the end of its 64 KiB segment (offset %04X, %u bytes)", r.address, r.len);
    address = (uint64_t)ext + r.address;
    return {};
}

// Collects pieces as the records come, and checks the whole when they are all in.
class Builder {
public:
    // unit: what a piece's line counts ("line", "segment"); merge: whether a piece that follows
    // on from the last one in memory also follows it in the file.
    Builder(const char *unit, bool merge) : unit_(unit), merge_(merge) {}

    bool add(uint64_t address, uint32_t len, uint64_t offset, uint32_t line, uint32_t ext = 0, uint8_t mode = 0)
    {
        if (merge_ && !pieces_.empty()) {
            Piece &p = pieces_.back();
            if ((uint64_t)p.address + p.length == address && p.length < SPLIT) {
                p.length += len;
                return true;
            }
        }
        if (pieces_.size() == PIECE_LIMIT)
            return false;
        pieces_.push_back(Piece{(uint32_t)address, len, offset, line, ext, mode});
        return true;
    }

    Result finish(Format format, Image &img)
    {
        if (pieces_.empty())
            return refused("no data to send in it");
        std::stable_sort(pieces_.begin(), pieces_.end(),
                         [](const Piece &a, const Piece &b) { return a.address < b.address; });
        for (std::size_t i = 1; i < pieces_.size(); i++) {
            const Piece &a = pieces_[i - 1], &b = pieces_[i];
            uint64_t end = (uint64_t)a.address + a.length;
            if (b.address < end)
                return refused(say("0x%" PRIx32 "-0x%" PRIx64 " (%s %" PRIu32 ") overlaps 0x%" PRIx32 "-0x%" PRIx64
                                   " (%s %" PRIu32 ")",
                                   b.address, (uint64_t)b.address + b.length - 1, unit_, b.line, a.address, end - 1,
                                   unit_, a.line));
            if (b.address - end > GAP_LIMIT)
                return refused(say("a gap of %" PRIu64 " bytes from 0x%" PRIx64 " to 0x%" PRIx32
                                   " is over the %" PRIu32 " KiB that are filled with 0xFF",
                                   b.address - end, end, b.address, GAP_LIMIT / 1024));
        }
        const Piece &last = pieces_.back();
        uint64_t span = (uint64_t)last.address + last.length - pieces_[0].address;
        if (span > 0xFFFFFFFFu)
            return refused(say("the image from 0x%" PRIx32 " to 0x%" PRIx64 " is over 4 GiB - 1 bytes",
                               pieces_[0].address, (uint64_t)last.address + last.length - 1));
        img.format = format;
        img.base = pieces_[0].address;
        img.size = (uint32_t)span;
        img.pieces = std::move(pieces_);
        return {};
    }

private:
    const char *unit_;
    bool merge_;
    std::vector<Piece> pieces_;
};

Result too_many(uint32_t line)
{
    return refused(say("line %" PRIu32 ": more than %u separate pieces (records out of address order?)", line,
                       (unsigned)PIECE_LIMIT));
}

Result over_4gib(uint32_t line, uint64_t address)
{
    return refused(say("line %" PRIu32 ": data at 0x%" PRIx64 " runs past 4 GiB", line, address));
}

// The lines of a record file that hold records, for the two text formats alike: blank lines
// are passed over; a line too long for any record, or a record after the end record, refuses
// the file.
class RecordLines {
public:
    RecordLines(Source &src, const char *end_record) : lines_(src, 0, 0), end_record_(end_record) {}

    // True with the next record's line; false at the end of the file, or with out set where
    // the file is refused or cannot be read.
    bool next(const char *&text, std::size_t &len, uint64_t &at, uint32_t &line, Result &out)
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

    void end_at(uint32_t line) { ended_ = line; }
    uint32_t ended() const { return ended_; }
    uint32_t number() const { return lines_.number(); }

private:
    Lines lines_;
    const char *end_record_;
    uint32_t ended_ = 0;
};

Result load_ihex(Source &src, Image &img)
{
    RecordLines lines(src, "end-of-file record");
    Builder pieces("line", true);
    Record r;
    uint32_t ext = 0;
    uint8_t mode = 0;
    const char *text = nullptr;
    std::size_t len = 0;
    uint64_t at = 0;
    uint32_t line = 0;
    Result out;
    while (lines.next(text, len, at, line, out)) {
        std::string bad = ihex_record(text, len, r);
        if (!bad.empty())
            return refused(say("line %" PRIu32 ": %s", line, bad.c_str()));
        switch (r.type) {
        case 0: {
            uint64_t address = 0;
            bad = ihex_address(r, ext, mode, address);
            if (!bad.empty())
                return refused(say("line %" PRIu32 ": %s", line, bad.c_str()));
            if (address + r.len > FOUR_GIB)
                return over_4gib(line, address);
            if (r.len > 0 && !pieces.add(address, r.len, at, line, ext, mode))
                return too_many(line);
            break;
        }
        case 1:
            if (r.len != 0)
                return refused(say("line %" PRIu32 ": an end-of-file record has no data", line));
            lines.end_at(line);
            break;
        case 2:
        case 4:
            if (r.len != 2)
                return refused(say("line %" PRIu32 ": an extended address record has 2 data bytes, not %u", line, r.len));
            ext = ((uint32_t)r.data[0] << 8 | r.data[1]) << (r.type == 2 ? 4 : 16);
            mode = (uint8_t)r.type;
            break;
        case 3:
        case 5:  // where execution starts: a loader has no use for it
            if (r.len != 4)
                return refused(say("line %" PRIu32 ": a start address record has 4 data bytes, not %u", line, r.len));
            break;
        default: return refused(say("line %" PRIu32 ": record type %02X is not Intel HEX (00 to 05)", line, r.type));
        }
    }
    if (out.outcome != Outcome::Ok)
        return out;
    if (lines.ended() == 0)
        return refused(say("no end-of-file record (:00000001FF) after line %" PRIu32, lines.number()));
    return pieces.finish(Format::Ihex, img);
}

Result load_srec(Source &src, Image &img)
{
    RecordLines lines(src, "end record");
    Builder pieces("line", true);
    Record r;
    uint32_t records = 0;
    const char *text = nullptr;
    std::size_t len = 0;
    uint64_t at = 0;
    uint32_t line = 0;
    Result out;
    while (lines.next(text, len, at, line, out)) {
        std::string bad = srec_record(text, len, r);
        if (!bad.empty())
            return refused(say("line %" PRIu32 ": %s", line, bad.c_str()));
        switch (r.type) {
        case 1:
        case 2:
        case 3:
            records++;
            if ((uint64_t)r.address + r.len > FOUR_GIB)
                return over_4gib(line, r.address);
            if (r.len > 0 && !pieces.add(r.address, r.len, at, line))
                return too_many(line);
            break;
        case 5:
        case 6:
            if (r.len != 0)
                return refused(say("line %" PRIu32 ": a count record has no data", line));
            if (r.address != records)
                return refused(say("line %" PRIu32 ": S%d counts %" PRIu32 " data records, %" PRIu32 " come before it",
                                   line, r.type, r.address, records));
            break;
        case 7:
        case 8:
        case 9: lines.end_at(line); break;
        default: break;  // S0, the header: nothing to load
        }
    }
    if (out.outcome != Outcome::Ok)
        return out;
    if (lines.ended() == 0)
        return refused(say("no end record (S7, S8 or S9) after line %" PRIu32, lines.number()));
    return pieces.finish(Format::Srec, img);
}

// ELF: the fields kestrow reads, in either byte order and either size.
struct ElfReader {
    const uint8_t *p;
    bool big;
    uint64_t u(std::size_t at, int n) const
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v |= (uint64_t)p[at + (std::size_t)(big ? n - 1 - i : i)] << (8 * i);
        return v;
    }
};

constexpr uint32_t PT_LOAD = 1;

Result load_elf(Source &src, uint64_t file_size, Image &img)
{
    uint8_t h[64] = {};
    long got = src.read_at(0, h, sizeof h);
    if (got < 0)
        return unreadable();
    if (got < 16 || std::memcmp(h, "\x7f" "ELF", 4) != 0)
        return refused("offset 0: no ELF magic (7F 45 4C 46)");
    if (h[4] != 1 && h[4] != 2)
        return refused(say("offset 4: class %u is neither 32-bit (1) nor 64-bit (2)", h[4]));
    if (h[5] != 1 && h[5] != 2)
        return refused(say("offset 5: byte order %u is neither little (1) nor big endian (2)", h[5]));
    bool wide = h[4] == 2;
    std::size_t hsize = wide ? 64 : 52;
    if ((std::size_t)got < hsize)
        return refused(say("the file ends at offset %u, inside the ELF header (%u bytes)", (unsigned)got, (unsigned)hsize));
    ElfReader e{h, h[5] == 2};
    uint64_t phoff = wide ? e.u(32, 8) : e.u(28, 4);
    unsigned phentsize = (unsigned)e.u(wide ? 54 : 42, 2);
    unsigned phnum = (unsigned)e.u(wide ? 56 : 44, 2);
    unsigned want = wide ? 56 : 32;
    if (phnum == 0)
        return refused("no program headers: an object file, not one linked for a board");
    if (phnum == 0xFFFF)
        return refused("more program headers than the ELF header can count (65535 or more)");
    if (phentsize < want)
        return refused(say("offset %d: program headers of %u bytes, too short for %u", wide ? 54 : 42, phentsize, want));
    if (phoff > file_size || (uint64_t)phentsize * phnum > file_size - phoff)
        return refused(say("the program headers (offset 0x%" PRIx64 ", %u of %u bytes) run past the end of the "
                           "file (%" PRIu64 " bytes)",
                           phoff, phnum, phentsize, file_size));
    Builder pieces("segment", false);
    for (unsigned i = 0; i < phnum; i++) {
        uint8_t ph[56] = {};
        uint64_t at = phoff + (uint64_t)i * phentsize;
        long r = src.read_at(at, ph, want);
        if (r < 0)
            return unreadable();
        if (r != (long)want)
            return refused(say("offset 0x%" PRIx64 ": program header %u is cut short", at, i));
        ElfReader q{ph, e.big};
        if (q.u(0, 4) != PT_LOAD)
            continue;
        uint64_t offset = wide ? q.u(8, 8) : q.u(4, 4);
        uint64_t paddr = wide ? q.u(24, 8) : q.u(12, 4);
        uint64_t filesz = wide ? q.u(32, 8) : q.u(16, 4);
        uint64_t memsz = wide ? q.u(40, 8) : q.u(20, 4);
        if (filesz == 0)
            continue;  // .bss alone: memory the program clears itself, nothing to send
        if (filesz > memsz)
            return refused(say("segment %u: %" PRIu64 " bytes in the file, more than its %" PRIu64 " in memory", i,
                               filesz, memsz));
        if (offset > file_size || filesz > file_size - offset)
            return refused(say("segment %u (offset 0x%" PRIx64 ", %" PRIu64 " bytes) runs past the end of the file "
                               "(%" PRIu64 " bytes)",
                               i, offset, filesz, file_size));
        if (paddr >= FOUR_GIB || filesz > FOUR_GIB - paddr)
            return refused(say("segment %u at 0x%" PRIx64 " (%" PRIu64 " bytes) runs past 4 GiB", i, paddr, filesz));
        // A piece per segment, however long: its bytes are read where they lie.
        pieces.add(paddr, (uint32_t)filesz, offset, i);
    }
    return pieces.finish(Format::Elf, img);
}

}  // namespace

bool format_named(const char *name, Format &format)
{
    static const struct {
        const char *name;
        Format format;
    } names[] = {{"binary", Format::Binary}, {"ihex", Format::Ihex}, {"srec", Format::Srec},
                 {"elf", Format::Elf},       {"auto", Format::Auto}};
    for (const auto &n : names) {
        if (std::strcmp(name, n.name) == 0) {
            format = n.format;
            return true;
        }
    }
    return false;
}

const char *format_title(Format format)
{
    switch (format) {
    case Format::Ihex: return "Intel HEX";
    case Format::Srec: return "S-record";
    case Format::Elf: return "ELF";
    default: return "binary";
    }
}

Format detect(Source &src)
{
    uint8_t head[LINE_MAX + 2];
    long got = src.read_at(0, head, sizeof head);
    if (got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return Format::Elf;
    std::size_t n = got > 0 ? (std::size_t)got : 0, at = 0;
    while (at < n) {
        std::size_t end = at;
        while (end < n && head[end] != '\n')
            end++;
        std::size_t len = end - at;
        const char *s = reinterpret_cast<const char *>(head + at);
        while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == ' ' || s[len - 1] == '\t'))
            len--;
        if (!blank(s, len)) {
            Record r;
            if (end == n && (std::size_t)got == sizeof head)
                return Format::Binary;  // no line end where a record's would be
            if (s[0] == ':' && ihex_record(s, len, r).empty() && r.type <= 5)
                return Format::Ihex;
            if (s[0] == 'S' && srec_record(s, len, r).empty())
                return Format::Srec;
            return Format::Binary;
        }
        at = end + 1;
    }
    return Format::Binary;
}

Result load(Source &src, uint64_t file_size, Format format, Image &img)
{
    switch (format) {
    case Format::Ihex: return load_ihex(src, img);
    case Format::Srec: return load_srec(src, img);
    case Format::Elf: return load_elf(src, file_size, img);
    default: return refused("not a format with addresses");
    }
}

// ---- reading the image back

struct Reader::State {
    State(const Image &i, Source &s) : img(i), src(s) {}

    const Image &img;
    Source &src;
    std::size_t piece = SIZE_MAX;  // the piece being read, and how much of it came out
    uint32_t done = 0;
    // text formats: the records from the piece's first on
    std::unique_ptr<Lines> lines;
    Record rec;
    unsigned used = 0;      // of rec's data
    uint64_t next = 0;      // the address the next data record must have
    uint32_t ext = 0;
    uint8_t mode = 0;

    void start(std::size_t k)
    {
        const Piece &p = img.pieces[k];
        piece = k;
        done = 0;
        used = rec.len = 0;
        next = p.address;
        ext = p.ext;
        mode = p.mode;
        if (img.format == Format::Elf)
            return;
        if (lines == nullptr)
            lines = std::make_unique<Lines>(src, p.offset, p.line - 1);
        else
            lines->reset(p.offset, p.line - 1);
    }

    // The next data record of the piece into rec; false when the file no longer has it.
    bool next_record()
    {
        for (;;) {
            const char *text = nullptr;
            std::size_t len = 0;
            if (lines->next(text, len) != Lines::LINE)
                return false;
            if (blank(text, len))
                continue;
            uint64_t address = 0;
            if (img.format == Format::Ihex) {
                if (!ihex_record(text, len, rec).empty())
                    return false;
                if (rec.type == 2 || rec.type == 4) {
                    if (rec.len != 2)
                        return false;
                    ext = ((uint32_t)rec.data[0] << 8 | rec.data[1]) << (rec.type == 2 ? 4 : 16);
                    mode = (uint8_t)rec.type;
                    continue;
                }
                if (rec.type == 3 || rec.type == 5)
                    continue;
                if (rec.type != 0 || !ihex_address(rec, ext, mode, address).empty())
                    return false;
            } else {
                if (!srec_record(text, len, rec).empty())
                    return false;
                if (rec.type == 0 || rec.type == 5 || rec.type == 6)
                    continue;
                if (rec.type > 3)
                    return false;
                address = rec.address;
            }
            if (rec.len == 0)
                continue;
            if (address != next)
                return false;
            next += rec.len;
            used = 0;
            return true;
        }
    }

    // n bytes of the piece from done on; false when the file no longer holds them.
    bool take(uint8_t *out, std::size_t n)
    {
        const Piece &p = img.pieces[piece];
        if (img.format == Format::Elf) {
            while (n > 0) {
                long r = src.read_at(p.offset + done, out, n);
                if (r <= 0)
                    return false;
                out += r;
                n -= (std::size_t)r;
                done += (uint32_t)r;
            }
            return true;
        }
        while (n > 0) {
            if (used == rec.len && !next_record())
                return false;
            std::size_t k = std::min<std::size_t>(n, rec.len - used);
            if (out != nullptr) {
                std::memcpy(out, rec.data + used, k);
                out += k;
            }
            used += (unsigned)k;
            done += (uint32_t)k;
            n -= k;
        }
        return true;
    }

    // The piece holding address, or the one before the gap it is in.
    std::size_t find(uint64_t address) const
    {
        if (piece < img.pieces.size()) {
            const Piece &p = img.pieces[piece];
            bool before_next = piece + 1 == img.pieces.size() || address < img.pieces[piece + 1].address;
            if (address >= p.address && before_next)
                return piece;
        }
        auto it = std::upper_bound(img.pieces.begin(), img.pieces.end(), address,
                                   [](uint64_t a, const Piece &p) { return a < p.address; });
        return (std::size_t)(it - img.pieces.begin()) - 1;
    }
};

Reader::Reader(const Image &img, Source &src) : st_(std::make_unique<State>(img, src)) {}

Reader::~Reader() = default;

long Reader::read(uint32_t pos, uint8_t *out, std::size_t n)
{
    State &s = *st_;
    if (pos >= s.img.size)
        return 0;
    n = std::min<std::size_t>(n, s.img.size - pos);
    std::size_t got = 0;
    while (got < n) {
        uint64_t address = (uint64_t)s.img.base + pos + got;
        std::size_t k = s.find(address);
        const Piece &p = s.img.pieces[k];
        uint64_t end = (uint64_t)p.address + p.length;
        if (address >= end) {
            std::size_t fill = (std::size_t)std::min<uint64_t>(n - got, s.img.pieces[k + 1].address - address);
            std::memset(out + got, 0xFF, fill);
            got += fill;
            continue;
        }
        uint32_t at = (uint32_t)(address - p.address);
        if (s.piece != k || s.done > at)
            s.start(k);
        if (s.done < at && s.img.format != Format::Elf && !s.take(nullptr, at - s.done))
            return -1;
        s.done = at;
        std::size_t want = (std::size_t)std::min<uint64_t>(n - got, end - address);
        if (!s.take(out + got, want))
            return -1;
        got += want;
    }
    return (long)got;
}

}  // namespace kestrow::image
