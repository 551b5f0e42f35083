// ELF executables, 32 or 64 bit, either byte order: what objcopy -O binary would write, the
// allocated sections' bytes at their load addresses; the loadable segments' file bytes for a
// file without section headers.
#include <cinttypes>
#include <vector>

#include "format.h"

namespace kestrow::image {

namespace {

constexpr unsigned char ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
constexpr uint32_t PT_LOAD = 1, PT_TLS = 7;
constexpr uint32_t SHT_NULL = 0, SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 0x2, SHF_TLS = 0x400;

// The fields kestrow reads, in the file's byte order.
struct Fields {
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

struct Header {
    bool wide = false, big = false;
    uint64_t phoff = 0, shoff = 0, shnum = 0;
    unsigned phentsize = 0, phnum = 0, shentsize = 0;
};

struct Segment {
    uint32_t type;
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

struct Section {
    uint32_t type;
    uint64_t flags, addr, offset, size;
};

// Whether n bytes from at reach past the 4 GiB that 32-bit addresses hold; no sum can wrap.
bool past_4gib(uint64_t at, uint64_t n) { return at > FOUR_GIB || n > FOUR_GIB - at; }

// Whether from..from+n lies within start..start+len, without a sum that could wrap.
bool within(uint64_t from, uint64_t n, uint64_t start, uint64_t len)
{
    return from >= start && from - start <= len && n <= len - (from - start);
}

Result read_header(Source &src, Header &h)
{
    uint8_t b[64] = {};
    long got = src.read_at(0, b, sizeof b);
    if (got < 0)
        return unreadable();
    if (got < 16 || std::memcmp(b, ELF_MAGIC, 4) != 0)
        return refused("offset 0: no ELF magic (7F 45 4C 46)");
    if (b[4] != 1 && b[4] != 2)
        return refused(say("offset 4: class %u is neither 32-bit (1) nor 64-bit (2)", b[4]));
    if (b[5] != 1 && b[5] != 2)
        return refused(say("offset 5: byte order %u is neither little (1) nor big endian (2)", b[5]));
    h.wide = b[4] == 2;
    h.big = b[5] == 2;
    std::size_t size = h.wide ? 64 : 52;
    if ((std::size_t)got < size)
        return refused(
            say("the file ends at offset %u, inside the ELF header (%u bytes)", (unsigned)got, (unsigned)size));
    Fields e{b, h.big};
    h.phoff = h.wide ? e.u(32, 8) : e.u(28, 4);
    h.shoff = h.wide ? e.u(40, 8) : e.u(32, 4);
    h.phentsize = (unsigned)e.u(h.wide ? 54 : 42, 2);
    h.phnum = (unsigned)e.u(h.wide ? 56 : 44, 2);
    h.shentsize = (unsigned)e.u(h.wide ? 58 : 46, 2);
    h.shnum = e.u(h.wide ? 60 : 48, 2);
    return {};
}

// The table of count entries of entsize bytes at offset, each at least want: what is wrong
// with it, or empty.
std::string table_fault(const char *what, int field, uint64_t offset, unsigned entsize, uint64_t count, unsigned want,
                        uint64_t file_size)
{
    if (entsize < want)
        return say("offset %d: %s of %u bytes, too short for %u", field, what, entsize, want);
    if (offset > file_size || count > (file_size - offset) / entsize)
        return say("the %s (offset 0x%" PRIx64 ", %" PRIu64 " of %u bytes) run past the end of the file (%" PRIu64
                   " bytes)",
                   what, offset, count, entsize, file_size);
    return {};
}

// Entry i of a table whose bounds are checked: false when the file no longer holds it.
bool entry(Source &src, uint64_t offset, unsigned entsize, uint64_t i, uint8_t *out, unsigned want, long &r)
{
    r = src.read_at(offset + i * entsize, out, want);
    return r == (long)want;
}

Result read_segment(Source &src, const Header &h, unsigned i, Segment &s)
{
    uint8_t b[56] = {};
    unsigned want = h.wide ? 56 : 32;
    long r = 0;
    if (!entry(src, h.phoff, h.phentsize, i, b, want, r))
        return r < 0 ? unreadable()
                     : refused(say("offset 0x%" PRIx64 ": program header %u is cut short",
                                   h.phoff + (uint64_t)i * h.phentsize, i));
    Fields q{b, h.big};
    s.type = (uint32_t)q.u(0, 4);
    s.offset = h.wide ? q.u(8, 8) : q.u(4, 4);
    s.vaddr = h.wide ? q.u(16, 8) : q.u(8, 4);
    s.paddr = h.wide ? q.u(24, 8) : q.u(12, 4);
    s.filesz = h.wide ? q.u(32, 8) : q.u(16, 4);
    s.memsz = h.wide ? q.u(40, 8) : q.u(20, 4);
    return {};
}

Result read_segments(Source &src, uint64_t file_size, const Header &h, std::vector<Segment> &segs)
{
    if (h.phnum == 0)
        return refused("no program headers: an object file, not one linked for a board");
    if (h.phnum == 0xFFFF)
        return refused("more program headers than the ELF header can count (65535 or more)");
    std::string bad =
        table_fault("program headers", h.wide ? 54 : 42, h.phoff, h.phentsize, h.phnum, h.wide ? 56 : 32, file_size);
    if (!bad.empty())
        return refused(bad);
    segs.resize(h.phnum);
    for (unsigned i = 0; i < h.phnum; i++) {
        Segment &s = segs[i];
        Result r = read_segment(src, h, i, s);
        if (r.outcome != Outcome::Ok)
            return r;
        if (s.type != PT_LOAD || s.filesz == 0)
            continue;  // .bss alone: memory the program clears itself, nothing to send
        if (s.filesz > s.memsz)
            return refused(say("segment %u: %" PRIu64 " bytes in the file, more than its %" PRIu64 " in memory", i,
                               s.filesz, s.memsz));
        if (!within(s.offset, s.filesz, 0, file_size))
            return refused(say("segment %u (offset 0x%" PRIx64 ", %" PRIu64 " bytes) runs past the end of the file "
                               "(%" PRIu64 " bytes)",
                               i, s.offset, s.filesz, file_size));
    }
    return {};
}

Result read_section(Source &src, const Header &h, uint64_t i, Section &s)
{
    uint8_t b[64] = {};
    unsigned want = h.wide ? 64 : 40;
    long r = 0;
    if (!entry(src, h.shoff, h.shentsize, i, b, want, r))
        return r < 0 ? unreadable()
                     : refused(say("offset 0x%" PRIx64 ": section header %" PRIu64 " is cut short",
                                   h.shoff + i * h.shentsize, i));
    Fields q{b, h.big};
    s.type = (uint32_t)q.u(4, 4);
    s.flags = h.wide ? q.u(8, 8) : q.u(8, 4);
    s.addr = h.wide ? q.u(16, 8) : q.u(12, 4);
    s.offset = h.wide ? q.u(24, 8) : q.u(16, 4);
    s.size = h.wide ? q.u(32, 8) : q.u(20, 4);
    return {};
}

// The section headers' count: past 0xFEFF the ELF header holds 0 and section 0's size the count.
Result count_sections(Source &src, uint64_t file_size, Header &h)
{
    if (h.shoff == 0) {
        h.shnum = 0;
        return {};
    }
    unsigned want = h.wide ? 64 : 40;
    std::string bad = table_fault("section headers", h.wide ? 58 : 46, h.shoff, h.shentsize, h.shnum == 0 ? 1 : h.shnum,
                                  want, file_size);
    if (bad.empty() && h.shnum == 0) {
        Section first{};
        Result r = read_section(src, h, 0, first);
        if (r.outcome != Outcome::Ok)
            return r;
        h.shnum = first.size;
        bad = table_fault("section headers", h.wide ? 58 : 46, h.shoff, h.shentsize, h.shnum, want, file_size);
    }
    return bad.empty() ? Result{} : refused(bad);
}

// Linkers that leave every physical address 0: binutils then takes each section's own address
// as its load address, not one that would put every segment at 0.
bool physical_unset(const std::vector<Segment> &segs)
{
    unsigned loads = 0;
    for (const Segment &s : segs) {
        if (s.paddr != 0)
            return false;
        loads += s.type == PT_LOAD && s.memsz != 0;
    }
    return loads > 1;
}

// Where a section's bytes are stored (its LMA), as binutils places it: in the segment that holds
// it, as far from the segment's physical address as from its start in the file; its own address
// where no segment holds it.
uint64_t load_address(const Section &s, const std::vector<Segment> &segs, bool unset)
{
    if (unset)
        return s.addr;
    for (const Segment &p : segs) {
        bool kind = (s.flags & SHF_TLS) != 0 ? p.type == PT_TLS : p.type == PT_LOAD;
        if (!kind || !within(s.offset, s.size, p.offset, p.filesz) || !within(s.addr, s.size, p.vaddr, p.memsz))
            continue;
        uint64_t from = s.offset - p.offset;
        return p.paddr > UINT64_MAX - from ? UINT64_MAX : p.paddr + from;
    }
    return s.addr;
}

Result add_sections(Source &src, uint64_t file_size, const Header &h, const std::vector<Segment> &segs, Builder &pieces)
{
    bool unset = physical_unset(segs);
    for (uint64_t i = 0; i < h.shnum; i++) {
        Section s{};
        Result r = read_section(src, h, i, s);
        if (r.outcome != Outcome::Ok)
            return r;
        if ((s.flags & SHF_ALLOC) == 0 || s.type == SHT_NULL || s.type == SHT_NOBITS || s.size == 0)
            continue;  // nothing a loader places, or memory the program clears itself
        if (!within(s.offset, s.size, 0, file_size))
            return refused(say("section %" PRIu64 " (offset 0x%" PRIx64 ", %" PRIu64 " bytes) runs past the end of the "
                               "file (%" PRIu64 " bytes)",
                               i, s.offset, s.size, file_size));
        uint64_t lma = load_address(s, segs, unset);
        if (past_4gib(lma, s.size))
            return refused(
                say("section %" PRIu64 " at 0x%" PRIx64 " (%" PRIu64 " bytes) runs past 4 GiB", i, lma, s.size));
        if (!pieces.add(lma, s.size, s.offset, (uint32_t)i))
            return pieces.refusal();
    }
    return {};
}

Result add_segments(const std::vector<Segment> &segs, Builder &pieces)
{
    for (unsigned i = 0; i < segs.size(); i++) {
        const Segment &s = segs[i];
        if (s.type != PT_LOAD || s.filesz == 0)
            continue;
        if (past_4gib(s.paddr, s.filesz))
            return refused(
                say("segment %u at 0x%" PRIx64 " (%" PRIu64 " bytes) runs past 4 GiB", i, s.paddr, s.filesz));
        // A piece per segment, however long: its bytes are read where they lie.
        if (!pieces.add(s.paddr, s.filesz, s.offset, i))
            return pieces.refusal();
    }
    return {};
}

bool is_elf(const Head &head) { return head.start_len >= 4 && std::memcmp(head.start, ELF_MAGIC, 4) == 0; }

Result load_elf(Source &src, uint64_t file_size, Image &img)
{
    Header h;
    std::vector<Segment> segs;
    Result r = read_header(src, h);
    if (r.outcome == Outcome::Ok)
        r = read_segments(src, file_size, h, segs);
    if (r.outcome == Outcome::Ok)
        r = count_sections(src, file_size, h);
    if (r.outcome != Outcome::Ok)
        return r;
    Builder pieces(h.shnum != 0 ? "section" : "segment", false);
    r = h.shnum != 0 ? add_sections(src, file_size, h, segs, pieces) : add_segments(segs, pieces);
    return r.outcome == Outcome::Ok ? pieces.finish(img) : r;
}

}  // namespace

extern const Format ELF = {"elf", "ELF", is_elf, load_elf, nullptr};

}  // namespace kestrow::image
