// The image a loader would place in memory from a file with addresses (Intel HEX, S-record,
// ELF): read once to check everything and to note where each piece of the image lies in the
// file, then read again piece by piece as the download asks for it, so that memory stays
// small however large the image is. Each format is one file and one row of the table in
// formats.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::image {

struct Format;  // a row of the table: what format.h says a format supplies

// The formats, in the order --format lists them: the i-th, or null past the last.
const Format *format_at(std::size_t i);
// The one --format names so ("ihex", "srec", "elf"), or null.
const Format *format_named(const char *name);
const char *name_of(const Format &format);   // "ihex"
const char *title_of(const Format &format);  // "Intel HEX", as messages name it

// The largest gap between two pieces that is sent filled with 0xFF: more is a file meant for
// two places (flash and RAM, say) that no single download can serve.
constexpr uint32_t GAP_LIMIT = 64 * 1024;
// Pieces kept for an image: each record that does not follow on from the last one starts a
// piece, so a file of records in no order would need an entry for every record.
constexpr std::size_t PIECE_LIMIT = std::size_t{1} << 20;

// The data file, read at any offset.
class Source {
public:
    virtual ~Source() = default;
    // Up to n bytes at offset into buf: the count, short only at the end of the file; -1 when
    // the file cannot be read.
    virtual long read_at(uint64_t offset, uint8_t *buf, std::size_t n) = 0;
};

// Bytes of the image at address..address+length, found in the file from offset on: raw bytes
// for ELF, the records from the one on that line for the text formats.
struct Piece {
    uint32_t address = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    uint32_t line = 0;  // the first record's line, or the ELF section's or segment's index
    uint32_t ext = 0;   // the format's state at that record (Intel HEX: the base address)
    uint8_t mode = 0;   // and how it was set (Intel HEX: 0 none, 2 segment, 4 linear)
};

struct Image {
    const Format *format = nullptr;
    uint32_t base = 0;          // the lowest address
    uint32_t size = 0;          // from base to the end of the highest piece, gaps included
    std::vector<Piece> pieces;  // by address
};

enum class Outcome { Ok, Refused, Unreadable };

struct Result {
    Outcome outcome = Outcome::Ok;
    std::string why;  // for Refused: the line or offset and what is wrong
};

// The format the content is in, by the detector of each row; null for none (a binary file).
// Whatever a format's reader accepts, this finds that format for.
const Format *detect(Source &src);

// Reads and checks the whole file as format.
Result load(Source &src, uint64_t file_size, const Format &format, Image &img);

// The image's bytes, as the download asks for them.
class Reader {
public:
    Reader(const Image &img, Source &src);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Up to n bytes of the image from pos (fewer only at its end), gaps as 0xFF; -1 when the
    // file cannot be read or no longer holds what it held when it was loaded.
    long read(uint32_t pos, uint8_t *out, std::size_t n);

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace kestrow::image
