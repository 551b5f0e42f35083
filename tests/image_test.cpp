// The image module on files written here by hand: what each format places where, a table of
// malformed files, each refused with where and what is wrong, the limits at their edges, and
// the program's own file reader under any window.
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "image/image.h"
#include "platform/datafile.h"

namespace {

using namespace kestrow::image;
using Bytes = std::vector<uint8_t>;

const Format *const IHEX = format_named("ihex");
const Format *const SREC = format_named("srec");
const Format *const ELF = format_named("elf");

// The file in memory; past its text, zeros up to size (a sparse file of any size).
class Memory : public Source {
public:
    explicit Memory(std::string text, uint64_t size = 0) : data_(std::move(text)), size_(size) {}
    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        if (fail_)
            return -1;
        uint64_t size = std::max<uint64_t>(size_, data_.size());
        if (offset >= size)
            return 0;
        std::size_t k = (std::size_t)std::min<uint64_t>(n, size - offset);
        std::size_t text = offset < data_.size() ? std::min(k, data_.size() - (std::size_t)offset) : 0;
        std::memcpy(buf, data_.data() + std::min<uint64_t>(offset, data_.size()), text);
        std::memset(buf + text, 0, k - text);
        return (long)k;
    }
    uint64_t size() const { return std::max<uint64_t>(size_, data_.size()); }
    std::string data_;
    uint64_t size_;
    bool fail_ = false;
};

struct Loaded {
    Result result;
    Image image;
    Bytes bytes;  // the whole image, read in one go
};

Loaded load_text(const std::string &text, const Format *format)
{
    Memory src(text);
    Loaded l;
    l.result = load(src, text.size(), *format, l.image);
    if (l.result.outcome == Outcome::Ok) {
        Reader r(l.image, src);
        l.bytes.resize(l.image.size);
        long got = r.read(0, l.bytes.data(), l.bytes.size());
        EXPECT_EQ(got, (long)l.image.size);
        EXPECT_EQ(detect(src), format) << "--format auto would not read it as " << name_of(*format);
    }
    return l;
}

std::string hex2(unsigned v)
{
    char t[3];
    std::snprintf(t, sizeof t, "%02X", v & 0xFF);
    return t;
}

// One Intel HEX record, checksum and all.
std::string ihex(unsigned type, unsigned address, const Bytes &data)
{
    std::string s = ":" + hex2((unsigned)data.size()) + hex2(address >> 8) + hex2(address) + hex2(type);
    unsigned sum = (unsigned)data.size() + (address >> 8) + address + type;
    for (uint8_t b : data) {
        s += hex2(b);
        sum += b;
    }
    return s + hex2(0x100 - (sum & 0xFF)) + "\n";
}

std::string srec(int type, uint32_t address, const Bytes &data)
{
    static const int alen[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::string s = "S" + std::to_string(type);
    unsigned count = (unsigned)(alen[type] + data.size() + 1), sum = count;
    s += hex2(count);
    for (int i = alen[type] - 1; i >= 0; i--) {
        s += hex2(address >> (8 * i));
        sum += (address >> (8 * i)) & 0xFF;
    }
    for (uint8_t b : data) {
        s += hex2(b);
        sum += b;
    }
    return s + hex2(~sum) + "\n";
}

const std::string END = ":00000001FF\n";

std::string repeat(const std::string &s, std::size_t n)
{
    std::string all;
    for (std::size_t i = 0; i < n; i++)
        all += s;
    return all;
}

Bytes seq(std::size_t n, uint8_t from = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(from + i);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- what goes where

TEST(Ihex, ExtendedAddressesGapsAndRecordsOutOfOrder)
{
    std::string text = ihex(4, 0, {0x08, 0x00}) + ihex(0, 0x0010, seq(16, 0x10)) + ihex(0, 0x0000, seq(16)) +
                       ihex(5, 0, {0x08, 0, 0, 0}) + ihex(0, 0x0024, {0xAA, 0xBB}) + END;
    Loaded l = load_text(text, IHEX);
    ASSERT_EQ(l.result.outcome, Outcome::Ok) << l.result.why;
    EXPECT_EQ(l.image.base, 0x08000000u);
    EXPECT_EQ(l.bytes, cat({seq(32), Bytes(4, 0xFF), {0xAA, 0xBB}}));
}

TEST(Ihex, SegmentAddressesCrlfLowerCaseAndTrailingCtrlZ)
{
    std::string text = ihex(2, 0, {0x10, 0x00}) + ihex(0, 0xFFF0, seq(16));
    for (char &c : text)
        c = (char)std::tolower((unsigned char)c);
    std::string crlf;
    for (char c : text + END)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Loaded l = load_text(crlf + "\x1a", IHEX);
    ASSERT_EQ(l.result.outcome, Outcome::Ok) << l.result.why;
    EXPECT_EQ(l.image.base, 0x1FFF0u);
    EXPECT_EQ(l.bytes, seq(16));
}

TEST(Ihex, LinearRecordMayCrossA64KiBBoundary)
{
    Loaded l = load_text(ihex(4, 0, {0, 1}) + ihex(0, 0xFFF8, seq(16)) + END, IHEX);
    ASSERT_EQ(l.result.outcome, Outcome::Ok) << l.result.why;
    EXPECT_EQ(l.image.base, 0x1FFF8u);
    EXPECT_EQ(l.bytes, seq(16));
}

TEST(Ihex, AGapOfExactlyTheLimitIsFilled)
{
    std::string text = ihex(0, 0, {1}) + ihex(4, 0, {0, 1}) + ihex(0, 0x0001, {2}) + END;  // 0 and 0x10001
    Loaded l = load_text(text, IHEX);
    ASSERT_EQ(l.result.outcome, Outcome::Ok) << l.result.why;
    ASSERT_EQ(l.bytes.size(), GAP_LIMIT + 2);
    EXPECT_EQ(l.bytes.front(), 1);
    EXPECT_EQ(l.bytes.back(), 2);
    EXPECT_EQ(std::count(l.bytes.begin(), l.bytes.end(), 0xFF), (long)GAP_LIMIT);
}

TEST(Srec, HeaderCountsAndEachAddressWidth)
{
    std::string text = srec(0, 0, {'h', 'd', 'r'}) + srec(1, 0x1000, seq(8)) + srec(2, 0x1008, seq(8, 8)) +
                       srec(3, 0x1010, seq(8, 16)) + srec(5, 3, {}) + srec(9, 0x1000, {});
    Loaded l = load_text(text, SREC);
    ASSERT_EQ(l.result.outcome, Outcome::Ok) << l.result.why;
    EXPECT_EQ(l.image.base, 0x1000u);
    EXPECT_EQ(l.bytes, seq(24));
}

TEST(Detect, FromTheContent)
{
    struct Row {
        std::string text;
        const Format *want;
    } rows[] = {
        {ihex(0, 0, {1, 2}) + END, IHEX},
        {"\n\r\n" + ihex(0, 0, {1, 2}) + END, IHEX},
        // blank lines first, however many, as the readers pass over them
        {repeat("\r\n", 600) + ihex(0, 0, {1, 2}) + END, IHEX},
        {std::string(70000, '\n') + ihex(0, 0, {1, 2}) + END, IHEX},
        {repeat(" \t\r\n\x1a\n", 400) + srec(1, 0, {1}) + srec(9, 0, {}), SREC},
        {std::string(1100, ' ') + "\n" + ihex(0, 0, {1, 2}) + END, nullptr},  // longer than any record
        {srec(0, 0, {}) + srec(1, 0, {1}) + srec(9, 0, {}), SREC},
        {std::string("\177ELF\x01\x01\x01", 7), ELF},
        {":0000000100\n", nullptr},  // a bad checksum: no record
        {"S1 not a record\n", nullptr},
        {std::string(2000, ':'), nullptr},
        {"", nullptr},
        {std::string("\x00\x01\x02", 3), nullptr},
    };
    for (const Row &row : rows) {
        Memory src(row.text);
        EXPECT_EQ(detect(src), row.want) << row.text.substr(0, 40);
    }
}

// ---- the reader, as the download uses it: a seek per block, and again for a resend

TEST(Reader, AnyPositionAnyLengthGivesTheSameBytes)
{
    std::mt19937 gen(3);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases every run
    std::string text = ihex(4, 0, {0, 2});
    Bytes want;
    uint32_t at = 0;
    for (int i = 0; i < 2000; i++) {  // pieces split, a gap every 300 records
        Bytes data(1 + gen() % 32);
        for (auto &b : data)
            b = (uint8_t)gen();
        if (i % 300 == 299) {
            at += 100;
            want.insert(want.end(), 100, 0xFF);
        }
        if ((at & 0xFFFF) + data.size() > 0x10000)
            data.resize(0x10000 - (at & 0xFFFF));
        text += ihex(0, at & 0xFFFF, data);
        if (((at + data.size()) >> 16) != 0 && (at >> 16) == 0)
            text += ihex(4, 0, {0, 3});
        at += (uint32_t)data.size();
        want.insert(want.end(), data.begin(), data.end());
    }
    text += END;
    Memory src(text);
    Image image;
    ASSERT_EQ(load(src, text.size(), *IHEX, image).outcome, Outcome::Ok);
    ASSERT_EQ(image.size, want.size());
    EXPECT_GT(image.pieces.size(), 10u);
    Reader r(image, src);
    for (int i = 0; i < 3000; i++) {
        uint32_t pos = gen() % image.size;
        std::size_t n = 1 + gen() % 700;
        Bytes got(n);
        long k = r.read(pos, got.data(), n);
        ASSERT_EQ(k, (long)std::min<std::size_t>(n, image.size - pos));
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, want.begin() + pos)) << pos << " " << n;
    }
    Bytes past(4);
    EXPECT_EQ(r.read(image.size, past.data(), past.size()), 0);
}

TEST(Reader, AFileChangedSinceItWasCheckedIsAFailureNotData)
{
    std::string text = ihex(0, 0, seq(16)) + ihex(0, 16, seq(16, 16)) + END;
    Memory src(text);
    Image image;
    ASSERT_EQ(load(src, text.size(), *IHEX, image).outcome, Outcome::Ok);
    src.data_ = ihex(0, 0, seq(16)) + ihex(0, 32, seq(16, 16)) + END;  // same length, moved
    Reader r(image, src);
    Bytes got(32);
    EXPECT_EQ(r.read(0, got.data(), got.size()), -1);
    src.fail_ = true;
    Reader r2(image, src);
    EXPECT_EQ(r2.read(0, got.data(), got.size()), -1);
}

// ---- ELF, built here field by field

constexpr uint64_t SAME = UINT64_MAX;

struct Segment {
    uint32_t type;
    uint64_t offset, paddr, filesz, memsz;
    uint64_t vaddr = SAME;  // the physical address unless given
};

constexpr uint32_t PT_LOAD = 1, PT_TLS = 7, SHT_PROGBITS = 1, SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 0x2, SHF_TLS = 0x400;

struct Section {
    uint32_t type;
    uint64_t flags, addr, offset, size;
};

const Section NULL_SECTION = {0, 0, 0, 0, 0};

// Bytes from 0x200 on are a pattern; the headers go where they are told, even past it.
struct ElfShape {
    bool wide = true, big = false;
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::size_t file_size = 0x400;
    std::size_t phoff = 0;        // 0: right after the ELF header
    std::size_t shoff = 0;        // 0: no section headers
    long phnum = -1, shnum = -1;  // -1: as many as given
    unsigned shentsize = 0;       // 0: the class's own
};

std::string elf(const ElfShape &e)
{
    std::string f(e.file_size, '\0');
    for (std::size_t i = 0x200; i < e.file_size; i++)
        f[i] = (char)(i * 7);
    auto put = [&](std::size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            f[at + (std::size_t)(e.big ? n - 1 - i : i)] = (char)(v >> (8 * i));
    };
    bool w = e.wide;
    int word = w ? 8 : 4;
    std::memcpy(f.data(), "\177ELF", 4);
    f[4] = w ? 2 : 1;
    f[5] = e.big ? 2 : 1;
    f[6] = 1;
    std::size_t phoff = e.phoff != 0 ? e.phoff : w ? 64 : 52, phentsize = w ? 56 : 32;
    std::size_t shentsize = e.shentsize != 0 ? e.shentsize : w ? 64 : 40;
    put(w ? 32 : 28, phoff, word);
    put(w ? 40 : 32, e.shoff, word);
    put(w ? 54 : 42, phentsize, 2);
    put(w ? 56 : 44, e.phnum >= 0 ? (uint64_t)e.phnum : e.segments.size(), 2);
    put(w ? 58 : 46, shentsize, 2);
    put(w ? 60 : 48, e.shnum >= 0 ? (uint64_t)e.shnum : e.sections.size(), 2);
    for (std::size_t i = 0; i < e.segments.size(); i++) {
        const Segment &s = e.segments[i];
        std::size_t at = phoff + i * phentsize;
        std::memset(&f[at], 0, phentsize);
        put(at, s.type, 4);
        put(at + (w ? 8 : 4), s.offset, word);
        put(at + (w ? 16 : 8), s.vaddr == SAME ? s.paddr : s.vaddr, word);
        put(at + (w ? 24 : 12), s.paddr, word);
        put(at + (w ? 32 : 16), s.filesz, word);
        put(at + (w ? 40 : 20), s.memsz, word);
    }
    for (std::size_t i = 0; i < e.sections.size(); i++) {
        const Section &s = e.sections[i];
        std::size_t at = e.shoff + i * shentsize;
        std::memset(&f[at], 0, shentsize);
        put(at + 4, s.type, 4);
        put(at + 8, s.flags, word);
        put(at + (w ? 16 : 12), s.addr, word);
        put(at + (w ? 24 : 16), s.offset, word);
        put(at + (w ? 32 : 20), s.size, word);
    }
    return f;
}

std::string elf(bool wide, bool big, const std::vector<Segment> &segments, std::size_t file_size, long phnum = -1)
{
    ElfShape e;
    e.wide = wide;
    e.big = big;
    e.segments = segments;
    e.file_size = file_size;
    e.phnum = phnum;
    return elf(e);
}

Bytes file_bytes(const std::string &f, std::size_t at, std::size_t n)
{
    return Bytes(f.begin() + (long)at, f.begin() + (long)(at + n));
}

TEST(Elf, EachClassAndByteOrderPlacesFileBytesAtThePhysicalAddress)
{
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            // .text, .data stored after it (memsz beyond filesz: .bss), a note, a segment of .bss alone
            std::string f = elf(wide, big,
                                {{1, 0x200, 0x8000, 0x40, 0x40},
                                 {4, 0x240, 0, 0x10, 0x10},
                                 {1, 0x300, 0x8048, 0x20, 0x80},
                                 {1, 0x400, 0x20000000, 0, 0x100}},
                                0x400);
            Loaded l = load_text(f, ELF);
            ASSERT_EQ(l.result.outcome, Outcome::Ok) << wide << big << ": " << l.result.why;
            EXPECT_EQ(l.image.base, 0x8000u);
            EXPECT_EQ(l.bytes, cat({file_bytes(f, 0x200, 0x40), Bytes(8, 0xFF), file_bytes(f, 0x300, 0x20)}));
        }
    }
}

// With section headers: what objcopy -O binary --gap-fill 0xff writes, the allocated sections
// with contents at their load addresses, 0xFF between them.
struct Layout {
    const char *name;
    ElfShape shape;
    uint32_t base;
    std::function<Bytes(const std::string &)> want;  // of the file; null: refused, saying says
    const char *says = nullptr;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class ElfSections : public ::testing::TestWithParam<Layout> {};

TEST_P(ElfSections, LoadAsObjcopyDoes)
{
    const Layout &l = GetParam();
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            ElfShape shape = l.shape;
            shape.wide = wide;
            shape.big = big;
            std::string f = elf(shape);
            Loaded got = load_text(f, ELF);
            if (l.want == nullptr) {
                EXPECT_EQ(got.result.outcome, Outcome::Refused) << wide << big;
                EXPECT_NE(got.result.why.find(l.says), std::string::npos) << wide << big << ": " << got.result.why;
                continue;
            }
            ASSERT_EQ(got.result.outcome, Outcome::Ok) << wide << big << ": " << got.result.why;
            EXPECT_EQ(got.image.base, l.base) << wide << big;
            EXPECT_EQ(got.bytes, l.want(f)) << wide << big;
        }
    }
}

// The host's way: the first loadable segment holds the ELF and program headers (and no
// section), .rodata and its neighbour have padding between them, .data is stored after the
// code but runs in RAM, and .bss and .comment have nothing to send.
// Section headers past the data, at 0x400.
ElfShape sectioned()
{
    ElfShape e;
    e.file_size = 0x600;
    e.shoff = 0x400;
    return e;
}

ElfShape host_like()
{
    ElfShape e = sectioned();
    e.segments = {{PT_LOAD, 0, 0x7000, 0x1c0, 0x1c0},
                  {PT_LOAD, 0x200, 0x7200, 0x70, 0x70},
                  {PT_LOAD, 0x280, 0x7280, 0x30, 0x80, 0x20000000}};
    e.sections = {NULL_SECTION,
                  {SHT_PROGBITS, SHF_ALLOC, 0x7200, 0x200, 0x40},
                  {SHT_PROGBITS, SHF_ALLOC, 0x7250, 0x250, 0x20},
                  {SHT_PROGBITS, SHF_ALLOC, 0x20000000, 0x280, 0x30},
                  {SHT_NOBITS, SHF_ALLOC, 0x20000030, 0x2b0, 0x50},
                  {SHT_PROGBITS, 0, 0, 0x2b0, 0x20}};
    return e;
}

ElfShape with(ElfShape e, std::size_t i, const Section &s)
{
    e.sections.resize(std::max(e.sections.size(), i + 1), NULL_SECTION);
    e.sections[i] = s;
    return e;
}

std::vector<Layout> layouts()
{
    ElfShape host = host_like();
    ElfShape unset = sectioned();  // every physical address 0, two loadable segments: each section's own address
    unset.segments = {{PT_LOAD, 0x200, 0, 0x10, 0x10, 0x1000}, {PT_LOAD, 0x210, 0, 0x10, 0x10, 0x1010}};
    unset.sections = {
        NULL_SECTION, {SHT_PROGBITS, SHF_ALLOC, 0x1000, 0x200, 0x10}, {SHT_PROGBITS, SHF_ALLOC, 0x1010, 0x210, 0x10}};
    ElfShape outside = sectioned();  // a section no segment holds goes at its own address
    outside.segments = {{PT_LOAD, 0x300, 0x5100, 0x10, 0x10, 0x9100}};
    outside.sections = {
        NULL_SECTION, {SHT_PROGBITS, SHF_ALLOC, 0x5000, 0x200, 0x10}, {SHT_PROGBITS, SHF_ALLOC, 0x9100, 0x300, 0x10}};
    ElfShape tls = sectioned();  // thread-local data placed by PT_TLS, the rest by PT_LOAD
    tls.segments = {{PT_LOAD, 0x200, 0x8000, 0x20, 0x20, 0x3000}, {PT_TLS, 0x200, 0x8100, 0x10, 0x10, 0x3000}};
    tls.sections = {NULL_SECTION,
                    {SHT_PROGBITS, SHF_ALLOC | SHF_TLS, 0x3000, 0x200, 0x10},
                    {SHT_PROGBITS, SHF_ALLOC, 0x3010, 0x210, 0x10}};
    ElfShape many = host;  // more sections than the ELF header counts: section 0's size holds the count
    many.shnum = 0;
    many.sections[0].size = many.sections.size();
    ElfShape across = host;     // the section headers across the end of the first 16 KiB of the file
    across.file_size = 0x4400;  // the headers past the pattern's start: the data stays where it was
    across.shoff = 16384 - 100;
    auto host_bytes = [](const std::string &f) {
        return cat({file_bytes(f, 0x200, 0x40), Bytes(0x10, 0xFF), file_bytes(f, 0x250, 0x20), Bytes(0x10, 0xFF),
                    file_bytes(f, 0x280, 0x30)});
    };
    return {
        {"HostLikeLink", host, 0x7200, host_bytes},
        {"PhysicalAddressesUnset", unset, 0x1000, [](const std::string &f) { return file_bytes(f, 0x200, 0x20); }},
        {"SectionInNoSegment", outside, 0x5000,
         [](const std::string &f) {
             return cat({file_bytes(f, 0x200, 0x10), Bytes(0xF0, 0xFF), file_bytes(f, 0x300, 0x10)});
         }},
        {"ThreadLocalData", tls, 0x8010,
         [](const std::string &f) {
             return cat({file_bytes(f, 0x210, 0x10), Bytes(0xE0, 0xFF), file_bytes(f, 0x200, 0x10)});
         }},
        {"ExtendedSectionCount", many, 0x7200, host_bytes},
        {"SectionHeadersAcrossTheWindow", across, 0x7200, host_bytes},
        {"SectionPastTheEnd", with(host, 6, {SHT_PROGBITS, SHF_ALLOC, 0x7300, 0x500, 0x200}), 0, nullptr,
         "section 6 (offset 0x500, 512 bytes) runs past the end of the file (1536 bytes)"},
        {"SectionsOverlap", with(host, 6, {SHT_PROGBITS, SHF_ALLOC, 0x7230, 0x230, 0x10}), 0, nullptr,
         "0x7230-0x723f (section 6) overlaps 0x7200-0x723f (section 1)"},
        {"SectionPast4GiB", with(host, 6, {SHT_PROGBITS, SHF_ALLOC, 0xFFFFFFF8, 0x300, 0x10}), 0, nullptr,
         "section 6 at 0xfffffff8 (16 bytes) runs past 4 GiB"},
        {"SectionFarAway", with(host, 6, {SHT_PROGBITS, SHF_ALLOC, 0x20000000, 0x300, 0x10}), 0, nullptr, "a gap of"},
        {"SectionHeadersPastTheEnd",
         [&] {
             ElfShape e = host;
             e.shnum = 20;
             return e;
         }(),
         0, nullptr, "the section headers (offset 0x400, 20 of"},
        {"SectionHeadersTooShort",
         [&] {
             ElfShape e = host;
             e.shentsize = 16;
             e.sections.clear();
             e.shnum = 6;
             return e;
         }(),
         0, nullptr, "section headers of 16 bytes, too short for"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, ElfSections, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });

// ---- refused, with where and what

struct Bad {
    const char *name;
    const Format *format;
    std::string text;
    const char *says;
};

void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

class Malformed : public ::testing::TestWithParam<Bad> {};

TEST_P(Malformed, IsRefusedSayingWhereAndWhat)
{
    Memory src(GetParam().text);
    Image image;
    Result r = load(src, GetParam().text.size(), *GetParam().format, image);
    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_NE(r.why.find(GetParam().says), std::string::npos) << r.why;
    EXPECT_EQ(r.why.find('\n'), std::string::npos) << r.why;
}

std::string with_checksum(std::string record, const char *cc)
{
    record.replace(record.size() - 3, 2, cc);
    return record;
}

std::vector<Bad> malformed()
{
    std::string d = ihex(0, 0x100, seq(16));
    return {
        {"IhexBadChecksum", IHEX, d + with_checksum(ihex(0, 0x110, seq(4)), "00") + END,
         "line 2: checksum 00, the record's bytes need"},
        {"IhexTruncatedRecord", IHEX, d.substr(0, 21) + "\n" + END,
         "line 1: the length byte says 16 data bytes, the record has"},
        {"IhexOddDigits", IHEX, ":1\n" + END, "line 1: an odd number"},
        {"IhexNotHex", IHEX, d + ":02000000XY00FE\n" + END, "line 2: column 10: 'X' is not a hex digit"},
        {"IhexNoColon", IHEX, d + "00000001FF\n", "line 2: a record starts with ':'"},
        {"IhexMissingEof", IHEX, d, "no end-of-file record (:00000001FF) after line 1"},
        {"IhexDataAfterEof", IHEX, d + END + d, "line 3: more after the end-of-file record on line 2"},
        {"IhexUnknownType", IHEX, d + ihex(6, 0, {}) + END, "line 2: record type 06"},
        {"IhexBadExtendedLength", IHEX, ihex(4, 0, {1}) + d + END, "line 1: an extended address record has 2"},
        {"IhexOverlap", IHEX, d + ihex(0, 0x108, seq(16)) + END, "0x108-0x117 (line 2) overlaps 0x100-0x10f (line 1)"},
        {"IhexOverlapOutOfOrder", IHEX, ihex(0, 0x108, seq(16)) + d + END, "overlaps"},
        {"IhexGapOverTheLimit", IHEX, d + ihex(4, 0, {0, 2}) + ihex(0, 0x0000, {1}) + END,
         "a gap of 130800 bytes from 0x110 to 0x20000 is over the 64 KiB"},
        {"IhexWrapsInItsSegment", IHEX, ihex(0, 0xFFF8, seq(16)) + END,
         "line 1: the record runs past the end of its 64 KiB segment"},
        {"IhexPast4GiB", IHEX, ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFF8, seq(16)) + END, "runs past 4 GiB"},
        {"IhexNoData", IHEX, END, "no data"},
        {"IhexLineTooLong", IHEX, ":" + std::string(3000, '0') + "\n" + END, "line 1: longer than any record"},
        {"SrecBadChecksum", SREC, with_checksum(srec(1, 0, seq(4)), "00") + srec(9, 0, {}), "line 1: checksum 00"},
        {"SrecCountByteWrong", SREC, "S1050000010203F0\n" + srec(9, 0, {}), "line 1: the count byte says 5"},
        {"SrecS4", SREC, "S4030000FC\n", "line 1: S4 is not a record type"},
        {"SrecNoEnd", SREC, srec(1, 0, seq(4)), "no end record (S7, S8 or S9) after line 1"},
        {"SrecCountWrong", SREC, srec(1, 0, seq(4)) + srec(1, 4, seq(4)) + srec(5, 3, {}) + srec(9, 0, {}),
         "line 3: S5 counts 3 data records, 2 come before it"},
        {"SrecAfterEnd", SREC, srec(1, 0, seq(4)) + srec(9, 0, {}) + srec(1, 4, seq(4)),
         "line 3: more after the end record on line 2"},
        {"SrecOverlap", SREC, srec(3, 0x1000, seq(8)) + srec(3, 0x1004, seq(8)) + srec(7, 0, {}), "overlaps"},
        {"SrecPast4GiB", SREC, srec(3, 0xFFFFFFFC, seq(8)) + srec(7, 0, {}), "runs past 4 GiB"},
        {"ElfSegmentPastTheEnd", ELF, elf(false, false, {{1, 0x300, 0x8000, 0x200, 0x200}}, 0x400),
         "segment 0 (offset 0x300, 512 bytes) runs past the end of the file (1024 bytes)"},
        {"ElfNoMagic", ELF, std::string(64, 'x'), "offset 0: no ELF magic"},
        {"ElfBadClass", ELF, "\177ELF\x03\x01" + std::string(60, '\0'), "offset 4: class 3"},
        {"ElfCutInTheHeader", ELF, "\177ELF\x02\x01\x01" + std::string(20, '\0'), "inside the ELF header"},
        {"ElfNoProgramHeaders", ELF, elf(true, false, {}, 0x400), "no program headers"},
        {"ElfProgramHeadersPastTheEnd", ELF, elf(false, true, {{1, 0x200, 0, 0x10, 0x10}}, 0x60, 40),
         "the program headers"},
        {"ElfFileszOverMemsz", ELF, elf(false, false, {{1, 0x200, 0x8000, 0x40, 0x20}}, 0x400),
         "segment 0: 64 bytes in the file, more than its 32 in memory"},
        {"ElfSegmentsOverlap", ELF,
         elf(true, true, {{1, 0x200, 0x8000, 0x40, 0x40}, {1, 0x300, 0x8020, 0x40, 0x40}}, 0x400),
         "0x8020-0x805f (segment 1) overlaps 0x8000-0x803f (segment 0)"},
        {"ElfGapOverTheLimit", ELF,
         elf(false, false, {{1, 0x200, 0x8000, 0x40, 0x40}, {1, 0x300, 0x20000000, 0x40, 0x40}}, 0x400), "a gap of"},
        {"ElfPast4GiB", ELF, elf(true, false, {{1, 0x200, 0x100000000, 0x40, 0x40}}, 0x400), "runs past 4 GiB"},
        {"ElfOnlyBss", ELF, elf(false, false, {{1, 0x200, 0x8000, 0, 0x40}}, 0x400), "no data"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, Malformed, ::testing::ValuesIn(malformed()),
                         [](const ::testing::TestParamInfo<Bad> &i) { return std::string(i.param.name); });

// ---- the 4 GiB limits at their exact edges: 4 GiB - 1 bytes in an image, the last byte at
// 0xFFFFFFFF, in each format alike; file sizes past 4 GiB as a sparse file has them

// A byte at each 64 KiB from 0 to 0xFFFF0000, and one at last: an image from 0 to last.
std::string ihex_span(uint32_t last)
{
    std::string text;
    for (uint32_t k = 0; k <= 0xFFFF; k++)
        text += ihex(4, 0, {(uint8_t)(k >> 8), (uint8_t)k}) + ihex(0, 0, {1});
    return text + ihex(0, last & 0xFFFF, {2}) + END;
}

std::string srec_span(uint32_t last)
{
    std::string text;
    for (uint32_t k = 0; k <= 0xFFFF; k++)
        text += srec(3, k << 16, {1});
    return text + srec(3, last, {2}) + srec(7, 0, {});
}

std::string elf64(const std::vector<Segment> &segments) { return elf(true, false, segments, 0x400); }

std::string elf64_section(uint64_t lma, uint64_t size)
{
    ElfShape e = sectioned();
    e.segments = {{PT_LOAD, 0x600, lma, size, size}};
    e.sections = {NULL_SECTION, {SHT_PROGBITS, SHF_ALLOC, lma, 0x600, size}};
    return elf(e);
}

constexpr uint64_t G4 = uint64_t{1} << 32;

struct Edge {
    const char *name;
    const Format *format;
    std::string (*text)();  // made when the test runs: the spans are megabytes
    uint64_t file_size;     // past the text: zeros
    uint32_t base;
    uint64_t size;  // of the image, or 0: refused, saying says
    const char *says;
};

void PrintTo(const Edge &e, std::ostream *os) { *os << e.name; }

class FourGiB : public ::testing::TestWithParam<Edge> {};

TEST_P(FourGiB, HoldsAtItsEdge)
{
    const Edge &e = GetParam();
    Memory src(e.text(), e.file_size);
    Image image;
    Result r = load(src, src.size(), *e.format, image);
    if (e.size == 0) {
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_NE(r.why.find(e.says), std::string::npos) << r.why;
        return;
    }
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.why;
    EXPECT_EQ(image.base, e.base);
    EXPECT_EQ(image.size, e.size);
    Reader reader(image, src);  // the last byte, and nothing after it
    uint8_t last[2];
    EXPECT_EQ(reader.read(image.size - 1, last, sizeof last), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FourGiB,
    ::testing::Values(
        Edge{"IhexSpanOf4GiBLess1", IHEX, [] { return ihex_span(0xFFFFFFFE); }, 0, 0, 0xFFFFFFFF, nullptr},
        Edge{"IhexSpanOf4GiB", IHEX, [] { return ihex_span(0xFFFFFFFF); }, 0, 0, 0,
             "the image from 0x0 to 0xffffffff is over 4 GiB - 1 bytes"},
        Edge{"IhexEndsAt4GiB", IHEX,
             [] {
                 return ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFF0, seq(16)) + END;
             },
             0, 0xFFFFFFF0, 16, nullptr},
        Edge{"IhexOneBytePast", IHEX,
             [] {
                 return ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFF1, seq(16)) + END;
             },
             0, 0, 0, "line 2: data at 0xfffffff1 runs past 4 GiB"},
        Edge{"SrecSpanOf4GiBLess1", SREC, [] { return srec_span(0xFFFFFFFE); }, 0, 0, 0xFFFFFFFF, nullptr},
        Edge{"SrecSpanOf4GiB", SREC, [] { return srec_span(0xFFFFFFFF); }, 0, 0, 0,
             "the image from 0x0 to 0xffffffff is over 4 GiB - 1 bytes"},
        Edge{"SrecEndsAt4GiB", SREC, [] { return srec(3, 0xFFFFFFF0, seq(16)) + srec(7, 0, {}); }, 0, 0xFFFFFFF0, 16,
             nullptr},
        Edge{"SrecOneBytePast", SREC, [] { return srec(3, 0xFFFFFFF1, seq(16)) + srec(7, 0, {}); }, 0, 0, 0,
             "line 1: data at 0xfffffff1 runs past 4 GiB"},
        Edge{"ElfSegmentOf4GiBLess1", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 0, G4 - 1, G4 - 1}});
             },
             0x200 + G4, 0, G4 - 1, nullptr},
        Edge{"ElfSegmentOf4GiB", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 0, G4, G4}});
             },
             0x200 + G4, 0, 0, "the image from 0x0 to 0xffffffff is over 4 GiB - 1 bytes"},
        Edge{"ElfSegmentOf4GiBAndOneInIt", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 0, G4, G4}, {PT_LOAD, 0x200, 0x10, 16, 16}});
             },
             0x200 + G4, 0, 0, "over 4 GiB - 1 bytes"},
        Edge{"ElfSegmentOf4GiBLess1AndOneInIt", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 0, G4 - 1, G4 - 1}, {PT_LOAD, 0x200, 0x10, 16, 16}});
             },
             0x200 + G4, 0, 0, "0x10-0x1f (segment 1) overlaps 0x0-0xfffffffe (segment 0)"},
        Edge{"ElfSegmentEndsAt4GiB", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 1, G4 - 1, G4 - 1}});
             },
             0x200 + G4, 1, G4 - 1, nullptr},
        Edge{"ElfSegmentOneBytePast", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, 2, G4 - 1, G4 - 1}});
             },
             0x200 + G4, 0, 0, "segment 0 at 0x2 (4294967295 bytes) runs past 4 GiB"},
        Edge{"ElfSegmentAtTheTopOfMemory", ELF,
             [] {
                 return elf64({{PT_LOAD, 0x200, UINT64_MAX - 8, 16, 16}});
             },
             0, 0, 0, "runs past 4 GiB"},
        Edge{"ElfSectionOf4GiBLess1", ELF, [] { return elf64_section(0, G4 - 1); }, 0x600 + G4, 0, G4 - 1, nullptr},
        Edge{"ElfSectionOf4GiB", ELF, [] { return elf64_section(0, G4); }, 0x600 + G4, 0, 0, "over 4 GiB - 1 bytes"},
        Edge{"ElfSectionAtTheTopOfMemory", ELF, [] { return elf64_section(UINT64_MAX - 8, 16); }, 0x700, 0, 0,
             "runs past 4 GiB"}),
    [](const ::testing::TestParamInfo<Edge> &i) { return std::string(i.param.name); });

// Records in no order need an entry each: past the limit the file is refused, not held.
TEST(Bounds, RecordsInReverseOrderPastThePieceLimit)
{
    std::string text = ihex(4, 0, {0, 0x20});
    text.reserve(PIECE_LIMIT * 14 + 64);
    uint32_t at = 0x200000;
    for (std::size_t i = 0; i <= PIECE_LIMIT; i++) {
        at--;
        if ((at & 0xFFFF) == 0xFFFF)
            text += ihex(4, 0, {(uint8_t)(at >> 24), (uint8_t)(at >> 16)});
        text += ihex(0, at & 0xFFFF, {(uint8_t)i});
    }
    text += END;
    Loaded l = load_text(text, IHEX);
    EXPECT_EQ(l.result.outcome, Outcome::Refused);
    EXPECT_NE(l.result.why.find("more than 1048576 separate pieces"), std::string::npos) << l.result.why;
}

TEST(Unreadable, AFileThatFailsIsNotAMalformedOne)
{
    Memory src(ihex(0, 0, seq(4)) + END);
    src.fail_ = true;
    Image image;
    EXPECT_EQ(load(src, 100, *IHEX, image).outcome, Outcome::Unreadable);
    EXPECT_EQ(load(src, 100, *ELF, image).outcome, Outcome::Unreadable);
}

// ---- the program's own file reader, whatever its window

// The OS's reads cut short, as a pipe's or a network file system's may be.
class Trickle : public kestrow::datafile::Window {
public:
    Trickle(std::string data, std::size_t window, std::size_t most)
        : Window(window), data_(std::move(data)), most_(most)
    {
    }

private:
    long read_file(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        if (offset >= data_.size())
            return 0;
        std::size_t k = std::min({n, most_, data_.size() - (std::size_t)offset});
        std::memcpy(buf, data_.data() + offset, k);
        return (long)k;
    }

    std::string data_;
    std::size_t most_;
};

TEST(Window, ShortOnlyAtTheEndOfTheFile)
{
    std::mt19937 gen(5);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases every run
    std::string data(5000, '\0');
    for (char &c : data)
        c = (char)gen();
    for (std::size_t window : {1, 7, 64, 4096}) {
        for (std::size_t most : {1, 5, 100000}) {
            Trickle file(data, window, most);
            for (int i = 0; i < 2000; i++) {
                uint64_t offset = gen() % 5100;
                std::size_t n = 1 + gen() % 300;
                uint8_t buf[300];
                long want = offset >= data.size() ? 0 : (long)std::min<uint64_t>(n, data.size() - offset);
                ASSERT_EQ(file.read_at(offset, buf, n), want) << window << " " << most << " " << offset << " " << n;
                ASSERT_EQ(std::memcmp(buf, data.data() + std::min<uint64_t>(offset, data.size()), (std::size_t)want),
                          0);
            }
        }
    }
}

// The file on disk, for as long as the test runs.
class TempFile {
public:
    explicit TempFile(const std::string &content)
    {
        std::string name = (std::filesystem::temp_directory_path() / "kestrow-image-XXXXXX").string();
        int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        path_ = name;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// The stream as the core reads it: a seek per block, then a byte at a time.
Bytes by_blocks(FILE *f)
{
    Bytes all;
    EXPECT_EQ(std::fseek(f, 0, SEEK_END), 0);
    long size = std::ftell(f);
    for (long at = 0; at < size; at += 128) {
        EXPECT_EQ(std::fseek(f, at, SEEK_SET), 0);
        for (long j = at; j < std::min(size, at + 128); j++) {
            int c = std::fgetc(f);
            if (c == EOF)
                return {};
            all.push_back((uint8_t)c);
        }
    }
    return all;
}

struct Stored {
    const char *name;
    const char *format;
    std::string text;
};

void PrintTo(const Stored &s, std::ostream *os) { *os << s.name; }

class ProgramsReader : public ::testing::TestWithParam<std::tuple<Stored, std::size_t>> {};

TEST_P(ProgramsReader, ReadsWhatMemoryHolds)
{
    const auto &[stored, window] = GetParam();
    Memory src(stored.text);
    Image image;
    ASSERT_EQ(load(src, stored.text.size(), *format_named(stored.format), image).outcome, Outcome::Ok);
    Reader reader(image, src);
    Bytes want(image.size);
    ASSERT_EQ(reader.read(0, want.data(), want.size()), (long)want.size());
    TempFile file(stored.text);
    for (const char *asked : {stored.format, "auto"}) {
        DataImage d{};
        d.fmt = FormatNamed(asked);
        FILE *f = window == kestrow::datafile::WINDOW ? OpenData(file.path(), &d)
                                                      : kestrow::datafile::open_data(file.path(), &d, window);
        ASSERT_NE(f, nullptr) << asked << ": " << d.why;
        EXPECT_EQ(d.fmt, FormatNamed(stored.format)) << asked;
        EXPECT_EQ(d.base, image.base) << asked;
        EXPECT_EQ(by_blocks(f), want) << asked;
        std::fclose(f);
    }
}

std::vector<Stored> stored()
{
    ElfShape late;  // a program header across the first 16 KiB
    late.phoff = 16360;
    late.file_size = 16640;
    late.segments = {{PT_LOAD, 0x200, 0x8000, 0x100, 0x100}};
    ElfShape many;  // 300 program headers from offset 64 on
    many.file_size = 0x5000 + 300 * 16;
    for (uint64_t i = 0; i < 300; i++)
        many.segments.push_back({PT_LOAD, 0x5000 + 16 * i, 0x1000 + 16 * i, 16, 16});
    ElfShape sections = host_like();  // the section headers across the first 16 KiB
    sections.file_size = 0x4400;
    sections.shoff = 16384 - 100;
    std::string hex = ihex(4, 0, {0, 8});
    for (uint32_t at = 0; at < 40000; at += 16)
        hex += ihex(0, at, seq(16, (uint8_t)at));
    return {{"ProgramHeaderAcrossTheWindow", "elf", elf(late)},
            {"ThreeHundredProgramHeaders", "elf", elf(many)},
            {"SectionHeadersAcrossTheWindow", "elf", elf(sections)},
            {"HexPastWhatIsReadAtATime", "ihex", std::string(600, '\n') + hex + END}};
}

INSTANTIATE_TEST_SUITE_P(Windows, ProgramsReader,
                         ::testing::Combine(::testing::ValuesIn(stored()),
                                            ::testing::Values(kestrow::datafile::WINDOW, 1, 57, 100, 1000)),
                         [](const ::testing::TestParamInfo<std::tuple<Stored, std::size_t>> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
