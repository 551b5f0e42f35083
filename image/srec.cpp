// Motorola S-records: S1, S2, S3 carry data at 16-, 24- and 32-bit addresses; S5 and S6
// count them; S7, S8 or S9 ends the file.
#include <cinttypes>

#include "format.h"

namespace kestrow::image {

namespace {

// The address bytes of each record type; 0 for S4, which has none defined.
const unsigned ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// 'S' T CC address data SS, with SS the ones' complement of the sum of the count, address and data.
std::string record(const char *s, std::size_t n, Record &r)
{
    if (s[0] != 'S')
        return "a record starts with 'S'";
    if (n < 2 || s[1] < '0' || s[1] > '9' || s[1] == '4')
        return say("S%.1s is not a record type (S0 to S9, but S4)", n < 2 ? "" : s + 1);
    r.type = s[1] - '0';
    RecordBytes b;
    if (!b.decode(s + 2, n - 2))
        return hex_fault(s + 2, n - 2, 3);
    const uint8_t *raw = b.raw;
    std::size_t k = b.count;
    unsigned alen = ADDRESS_BYTES[r.type];
    if (k < 1 || raw[0] != k - 1)
        return say("the count byte says %u bytes follow it, %u do", k < 1 ? 0u : raw[0],
                   k < 1 ? 0u : (unsigned)(k - 1));
    if (k < alen + 2)
        return say("%u bytes are too few for an S%d record", (unsigned)k, r.type);
    if ((~b.sum & 0xFF) != raw[k - 1])
        return say("checksum %02X, the record's bytes need %02X", raw[k - 1], ~b.sum & 0xFF);
    r.address = 0;
    for (unsigned i = 0; i < alen; i++)           // raw[0..k) is all set, and k > alen + 1
        r.address = r.address << 8 | raw[1 + i];  // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
    r.len = (unsigned)(k - 2 - alen);
    std::memcpy(r.data, raw + 1 + alen, r.len);
    return {};
}

bool is_srec(const Head &head)
{
    Record r;
    return head.line != nullptr && head.line[0] == 'S' && record(head.line, head.line_len, r).empty();
}

bool is_data(const Record &r) { return r.type >= 1 && r.type <= 3; }

// What a record other than data means; empty when it is one the file may hold.
std::string other(const Record &r, uint64_t records, Step &step)
{
    if (r.type == 5 || r.type == 6) {
        if (r.len != 0)
            return "a count record has no data";
        if (r.address != records)
            return say("S%d counts %" PRIu32 " data records, %" PRIu64 " come before it", r.type, r.address, records);
    } else if (r.type >= 7) {
        step.end = true;
    }
    return {};  // S0, the header: nothing to load
}

std::string read_srec(const char *text, std::size_t len, uint64_t data_records, Record &r, Cursor &, Step &step)
{
    std::string bad = record(text, len, r);
    if (!bad.empty())
        return bad;
    if (!is_data(r))
        return other(r, data_records, step);
    step.data = true;
    step.address = r.address;
    return {};
}

const RecordFormat RECORDS = {"end record", "S7, S8 or S9", read_srec};

Result load_srec(Source &src, uint64_t, Image &img) { return load_records(src, RECORDS, img); }

Reread reread_srec(const char *text, std::size_t len, Record &r, Cursor &, uint64_t &address)
{
    if (!record(text, len, r).empty() || r.type > 6)
        return Reread::Bad;
    if (!is_data(r))
        return Reread::Skip;
    address = r.address;
    return Reread::Data;
}

}  // namespace

extern const Format SREC = {"srec", "S-record", is_srec, load_srec, reread_srec};

}  // namespace kestrow::image
