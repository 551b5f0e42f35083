// Reading the image back, piece by piece, as the download asks for it.
#include <algorithm>

#include "format.h"

namespace kestrow::image {

struct Reader::State {
    State(const Image &i, Source &s) : img(i), src(s) {}

    const Image &img;
    Source &src;
    std::size_t piece = SIZE_MAX;  // the piece being read, and how much of it came out
    uint32_t done = 0;
    // text formats: the records from the piece's first on
    std::unique_ptr<Lines> lines;
    Record rec;
    unsigned used = 0;  // of rec's data
    uint64_t next = 0;  // the address the next data record must have
    Cursor cur;

    bool raw() const { return img.format->reread == nullptr; }

    void start(std::size_t k)
    {
        const Piece &p = img.pieces[k];
        piece = k;
        done = 0;
        used = rec.len = 0;
        next = p.address;
        cur = Cursor{p.ext, p.mode};
        if (raw())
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
            Reread got = img.format->reread(text, len, rec, cur, address);
            if (got == Reread::Bad)
                return false;
            if (got == Reread::Skip || rec.len == 0)
                continue;
            if (address != next)
                return false;
            next += rec.len;
            used = 0;
            return true;
        }
    }

    bool take_raw(uint8_t *out, std::size_t n)
    {
        const Piece &p = img.pieces[piece];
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

    // n bytes of the piece from done on (skipped where out is null); false when the file no
    // longer holds them.
    bool take(uint8_t *out, std::size_t n)
    {
        if (raw())
            return take_raw(out, n);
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
        if (s.done < at && !s.raw() && !s.take(nullptr, at - s.done))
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
