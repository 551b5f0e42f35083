// Intel HEX: ':' LL AAAA TT data CC records, with 02 and 04 records setting the base address.
#include <cinttypes>

#include "format.h"

namespace kestrow::image {

namespace {

// ':' LL AAAA TT data CC, with CC making the sum of every byte 0.
std::string record(const char *s, std::size_t n, Record &r)
{
    if (s[0] != ':')
        return "a record starts with ':'";
    RecordBytes b;
    if (!b.decode(s + 1, n - 1))
        return hex_fault(s + 1, n - 1, 2);
    const uint8_t *raw = b.raw;
    std::size_t k = b.count;
    if (k < 5)
        return say("%u bytes are too few for a record (5 at least)", (unsigned)k);
    if (k != raw[0] + 5u)
        return say("the length byte says %u data bytes, the record has %u", raw[0], (unsigned)(k - 5));
    if (((b.sum + raw[k - 1]) & 0xFF) != 0)
        return say("checksum %02X, the record's bytes need %02X", raw[k - 1], (0x100 - (b.sum & 0xFF)) & 0xFF);
    r.len = raw[0];
    r.address = (uint32_t)raw[1] << 8 | raw[2];
    r.type = raw[3];
    std::memcpy(r.data, raw + 4, r.len);
    return {};
}

// The address of a data record's first byte. Outside linear addressing a record may not run
// past its 64 KiB segment: the format would wrap it to the segment's start, which no linker
// means.
std::string address_of(const Record &r, const Cursor &c, uint64_t &address)
{
    if (c.mode != 4 && r.address + r.len > 0x10000)
        return say("the record runs past the end of its 64 KiB segment (offset %04X, %u bytes)", r.address, r.len);
    address = (uint64_t)c.ext + r.address;
    return {};
}

void set_base(const Record &r, Cursor &c)
{
    c.ext = ((uint32_t)r.data[0] << 8 | r.data[1]) << (r.type == 2 ? 4 : 16);
    c.mode = (uint8_t)r.type;
}

bool is_ihex(const Head &head)
{
    Record r;
    return head.line != nullptr && head.line[0] == ':' && record(head.line, head.line_len, r).empty() && r.type <= 5;
}

// What a record other than data means; empty when it is one the file may hold.
std::string other(const Record &r, Cursor &c, Step &step)
{
    switch (r.type) {
    case 1:
        if (r.len != 0)
            return "an end-of-file record has no data";
        step.end = true;
        return {};
    case 2:
    case 4:
        if (r.len != 2)
            return say("an extended address record has 2 data bytes, not %u", r.len);
        set_base(r, c);
        return {};
    case 3:
    case 5:  // where execution starts: a loader has no use for it
        if (r.len != 4)
            return say("a start address record has 4 data bytes, not %u", r.len);
        return {};
    default: return say("record type %02X is not Intel HEX (00 to 05)", r.type);
    }
}

std::string read_ihex(const char *text, std::size_t len, uint64_t, Record &r, Cursor &c, Step &step)
{
    std::string bad = record(text, len, r);
    if (!bad.empty())
        return bad;
    if (r.type != 0)
        return other(r, c, step);
    step.data = true;
    return address_of(r, c, step.address);
}

const RecordFormat RECORDS = {"end-of-file record", ":00000001FF", read_ihex};

Result load_ihex(Source &src, uint64_t, Image &img) { return load_records(src, RECORDS, img); }

Reread reread_ihex(const char *text, std::size_t len, Record &r, Cursor &c, uint64_t &address)
{
    if (!record(text, len, r).empty())
        return Reread::Bad;
    if (r.type == 2 || r.type == 4) {
        if (r.len != 2)
            return Reread::Bad;
        set_base(r, c);
        return Reread::Skip;
    }
    if (r.type == 3 || r.type == 5)
        return Reread::Skip;
    if (r.type != 0 || !address_of(r, c, address).empty())
        return Reread::Bad;
    return Reread::Data;
}

}  // namespace

extern const Format IHEX = {"ihex", "Intel HEX", is_ihex, load_ihex, reread_ihex};

}  // namespace kestrow::image
