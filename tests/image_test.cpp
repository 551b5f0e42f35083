// The image module on files written here by hand: what each format places where, and a table
// of malformed files, each refused with where and what is wrong.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"

namespace {

using namespace kestrow::image;
using Bytes = std::vector<uint8_t>;

const Format *const IHEX = format_named("ihex");
const Format *const SREC = format_named("srec");
const Format *const ELF = format_named("elf");

class Memory : public Source {
public:
    explicit Memory(std::string text) : data_(std::move(text)) {}
    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        if (fail_)
            return -1;
        if (offset >= data_.size())
            return 0;
        std::size_t k = std::min<std::size_t>(n, data_.size() - (std::size_t)offset);
        std::memcpy(buf, data_.data() + offset, k);
        return (long)k;
    }
    std::string data_;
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
        {srec(0, 0, {}) + srec(1, 0, {1}) + srec(9, 0, {}), SREC},
        {std::string("\x7f" "ELF\x01\x01\x01", 7), ELF},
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
    std::mt19937 gen(3);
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

struct Segment {
    uint32_t type;
    uint64_t offset, paddr, filesz, memsz;
};

std::string elf(bool wide, bool big, const std::vector<Segment> &segments, std::size_t file_size, uint16_t phnum = 0xFFFE)
{
    std::string f(file_size, '\0');
    auto put = [&](std::size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            f[at + (std::size_t)(big ? n - 1 - i : i)] = (char)(v >> (8 * i));
    };
    std::memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = wide ? 2 : 1;
    f[5] = big ? 2 : 1;
    f[6] = 1;
    std::size_t phoff = wide ? 64 : 52, phentsize = wide ? 56 : 32;
    put(wide ? 32 : 28, phoff, wide ? 8 : 4);
    put(wide ? 54 : 42, phentsize, 2);
    put(wide ? 56 : 44, phnum == 0xFFFE ? segments.size() : phnum, 2);
    for (std::size_t i = 0; i < segments.size(); i++) {
        const Segment &s = segments[i];
        std::size_t at = phoff + i * phentsize;
        put(at, s.type, 4);
        if (wide) {
            put(at + 8, s.offset, 8);
            put(at + 24, s.paddr, 8);
            put(at + 32, s.filesz, 8);
            put(at + 40, s.memsz, 8);
        } else {
            put(at + 4, s.offset, 4);
            put(at + 12, s.paddr, 4);
            put(at + 16, s.filesz, 4);
            put(at + 20, s.memsz, 4);
        }
    }
    for (std::size_t i = 0x200; i < file_size; i++)
        f[i] = (char)(i * 7);
    return f;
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
        {"IhexTruncatedRecord", IHEX, d.substr(0, 21) + "\n" + END, "line 1: the length byte says 16 data bytes, the record has"},
        {"IhexOddDigits", IHEX, ":1\n" + END, "line 1: an odd number"},
        {"IhexNotHex", IHEX, d + ":02000000XY00FE\n" + END, "line 2: column 10: 'X' is not a hex digit"},
        {"IhexNoColon", IHEX, d + "00000001FF\n", "line 2: a record starts with ':'"},
        {"IhexMissingEof", IHEX, d, "no end-of-file record (:00000001FF) after line 1"},
        {"IhexDataAfterEof", IHEX, d + END + d, "line 3: more after the end-of-file record on line 2"},
        {"IhexUnknownType", IHEX, d + ihex(6, 0, {}) + END, "line 2: record type 06"},
        {"IhexBadExtendedLength", IHEX, ihex(4, 0, {1}) + d + END, "line 1: an extended address record has 2"},
        {"IhexOverlap", IHEX, d + ihex(0, 0x108, seq(16)) + END,
         "0x108-0x117 (line 2) overlaps 0x100-0x10f (line 1)"},
        {"IhexOverlapOutOfOrder", IHEX, ihex(0, 0x108, seq(16)) + d + END, "overlaps"},
        {"IhexGapOverTheLimit", IHEX, d + ihex(4, 0, {0, 2}) + ihex(0, 0x0000, {1}) + END,
         "a gap of 130800 bytes from 0x110 to 0x20000 is over the 64 KiB"},
        {"IhexWrapsInItsSegment", IHEX, ihex(0, 0xFFF8, seq(16)) + END, "line 1: the record runs past the end of its 64 KiB segment"},
        {"IhexPast4GiB", IHEX, ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFF8, seq(16)) + END, "runs past 4 GiB"},
        {"IhexNoData", IHEX, END, "no data"},
        {"IhexLineTooLong", IHEX, ":" + std::string(3000, '0') + "\n" + END, "line 1: longer than any record"},
        {"SrecBadChecksum", SREC, with_checksum(srec(1, 0, seq(4)), "00") + srec(9, 0, {}), "line 1: checksum 00"},
        {"SrecCountByteWrong", SREC, "S1050000010203F0\n" + srec(9, 0, {}), "line 1: the count byte says 5"},
        {"SrecS4", SREC, "S4030000FC\n", "line 1: S4 is not a record type"},
        {"SrecNoEnd", SREC, srec(1, 0, seq(4)), "no end record (S7, S8 or S9) after line 1"},
        {"SrecCountWrong", SREC, srec(1, 0, seq(4)) + srec(1, 4, seq(4)) + srec(5, 3, {}) + srec(9, 0, {}),
         "line 3: S5 counts 3 data records, 2 come before it"},
        {"SrecAfterEnd", SREC, srec(1, 0, seq(4)) + srec(9, 0, {}) + srec(1, 4, seq(4)), "line 3: more after the end record on line 2"},
        {"SrecOverlap", SREC, srec(3, 0x1000, seq(8)) + srec(3, 0x1004, seq(8)) + srec(7, 0, {}), "overlaps"},
        {"SrecPast4GiB", SREC, srec(3, 0xFFFFFFFC, seq(8)) + srec(7, 0, {}), "runs past 4 GiB"},
        {"ElfSegmentPastTheEnd", ELF, elf(false, false, {{1, 0x300, 0x8000, 0x200, 0x200}}, 0x400),
         "segment 0 (offset 0x300, 512 bytes) runs past the end of the file (1024 bytes)"},
        {"ElfNoMagic", ELF, std::string(64, 'x'), "offset 0: no ELF magic"},
        {"ElfBadClass", ELF, "\x7f" "ELF\x03\x01" + std::string(60, '\0'), "offset 4: class 3"},
        {"ElfCutInTheHeader", ELF, "\x7f" "ELF\x02\x01\x01" + std::string(20, '\0'), "inside the ELF header"},
        {"ElfNoProgramHeaders", ELF, elf(true, false, {}, 0x400), "no program headers"},
        {"ElfProgramHeadersPastTheEnd", ELF, elf(false, true, {{1, 0x200, 0, 0x10, 0x10}}, 0x60, 40),
         "the program headers"},
        {"ElfFileszOverMemsz", ELF, elf(false, false, {{1, 0x200, 0x8000, 0x40, 0x20}}, 0x400),
         "segment 0: 64 bytes in the file, more than its 32 in memory"},
        {"ElfSegmentsOverlap", ELF,
         elf(true, true, {{1, 0x200, 0x8000, 0x40, 0x40}, {1, 0x300, 0x8020, 0x40, 0x40}}, 0x400),
         "0x8020-0x805f (segment 1) overlaps 0x8000-0x803f (segment 0)"},
        {"ElfGapOverTheLimit", ELF,
         elf(false, false, {{1, 0x200, 0x8000, 0x40, 0x40}, {1, 0x300, 0x20000000, 0x40, 0x40}}, 0x400),
         "a gap of"},
        {"ElfPast4GiB", ELF, elf(true, false, {{1, 0x200, 0x100000000, 0x40, 0x40}}, 0x400), "runs past 4 GiB"},
        {"ElfOnlyBss", ELF, elf(false, false, {{1, 0x200, 0x8000, 0, 0x40}}, 0x400), "no data"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, Malformed, ::testing::ValuesIn(malformed()),
                         [](const ::testing::TestParamInfo<Bad> &i) { return std::string(i.param.name); });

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

}  // namespace
