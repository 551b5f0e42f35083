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

std::string hex_fault(const char *s, std::size_t n, std::size_t column)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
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

namespace {

std::string over_4gib_less_1(uint64_t from, uint64_t end)
{
    return say("the image from 0x%" PRIx64 " to 0x%" PRIx64 " is over 4 GiB - 1 bytes", from, end - 1);
}

}  // namespace

bool Builder::add_piece(uint64_t address, uint64_t len, uint64_t offset, uint32_t line, uint32_t ext, uint8_t mode)
{
    // Every caller has kept address + len within 4 GiB; a length is kept whole or not at all.
    if (len > UINT32_MAX) {
        why_ = over_4gib_less_1(address, address + len);
        return false;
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
    std::stable_sort(pieces_.begin(), pieces_.end(),
                     [](const Piece &a, const Piece &b) { return a.address < b.address; });
    for (std::size_t i = 1; i < pieces_.size(); i++) {
        const Piece &a = pieces_[i - 1], &b = pieces_[i];
        uint64_t end = (uint64_t)a.address + a.length;
        if (b.address < end)
            return refused(say(
                "0x%" PRIx32 "-0x%" PRIx64 " (%s %" PRIu32 ") overlaps 0x%" PRIx32 "-0x%" PRIx64 " (%s %" PRIu32 ")",
                b.address, (uint64_t)b.address + b.length - 1, unit_, b.line, a.address, end - 1, unit_, a.line));
        if (b.address - end > GAP_LIMIT)
            return refused(say("a gap of %" PRIu64 " bytes from 0x%" PRIx64 " to 0x%" PRIx32 " is over the %" PRIu32
                               " KiB that are filled with 0xFF",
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

Result load_records(Source &src, const RecordFormat &format, Image &img)
{
    RecordLines lines(src, format.end_record);
    Builder pieces("line", true);
    Record r;
    Cursor c;
    const char *text = nullptr;
    std::size_t len = 0;
    uint64_t at = 0, data_records = 0;
    uint32_t line = 0;
    Result out;
    while (lines.next(text, len, at, line, out)) {
        Step step;
        std::string bad = format.read(text, len, data_records, r, c, step);
        if (!bad.empty())
            return refused(say("line %" PRIu32 ": %s", line, bad.c_str()));
        if (step.end)
            lines.end_at(line);
        if (!step.data)
            continue;
        data_records++;
        if (r.len == 0)
            continue;
        if (step.address + r.len > FOUR_GIB)
            return refused(say("line %" PRIu32 ": data at 0x%" PRIx64 " runs past 4 GiB", line, step.address));
        if (!pieces.add(step.address, r.len, at, line, c.ext, c.mode))
            return pieces.refusal();
    }
    if (out.outcome != Outcome::Ok)
        return out;
    if (lines.ended() == 0)
        return refused(say("no %s (%s) after line %" PRIu32, format.end_record, format.end_looks, lines.number()));
    return pieces.finish(img);
}

}  // namespace kestrow::image
