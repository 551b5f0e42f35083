// The image decoders on any bytes, as Intel HEX, S-record and ELF. Whatever is accepted must
// read back the same whether read in the download's blocks or anywhere at random, and must
// survive a round trip: the image written out again as records of each format, and as an
// ELF file, reads back as the same bytes at the same address. And what a format accepts,
// detection (--format auto) takes for that format.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

using namespace kestrow::image;
using Bytes = std::vector<uint8_t>;

class Memory : public Source {
public:
    explicit Memory(std::string d) : data(std::move(d)) {}
    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        if (offset >= data.size())
            return 0;
        std::size_t k = std::min<std::size_t>(n, data.size() - (std::size_t)offset);
        std::memcpy(buf, data.data() + offset, k);
        return (long)k;
    }
    std::string data;
};

constexpr uint32_t CHECKED = 1u << 20;  // images read whole up to this size; larger ones in part

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The image in the download's blocks of 128, each sought first.
Bytes by_blocks(const Image &img, Source &src, uint32_t limit)
{
    Reader r(img, src);
    uint32_t size = std::min(img.size, limit);
    Bytes out(size);
    for (uint32_t at = 0; at < size; at += 128) {
        std::size_t n = std::min<std::size_t>(128, size - at);
        check(r.read(at, out.data() + at, n) == (long)n);
    }
    return out;
}

std::string hex2(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

std::string record(char lead, const Bytes &fields, bool ones_complement)
{
    unsigned sum = 0;
    std::string s(1, lead);
    if (lead == 'S') {
        s += (char)fields[0];
        for (std::size_t i = 1; i < fields.size(); i++) {
            s += hex2(fields[i]);
            sum += fields[i];
        }
    } else {
        for (uint8_t b : fields) {
            s += hex2(b);
            sum += b;
        }
    }
    return s + hex2(ones_complement ? ~sum : 0x100 - (sum & 0xFF)) + "\n";
}

std::string as_ihex(uint32_t base, const Bytes &data)
{
    std::string out;
    uint32_t upper = 0xFFFFFFFF;
    for (std::size_t i = 0; i < data.size();) {
        uint32_t a = base + (uint32_t)i;
        if (a >> 16 != upper) {
            upper = a >> 16;
            out += record(':', {2, 0, 0, 4, (uint8_t)(upper >> 8), (uint8_t)upper}, false);
        }
        std::size_t n = std::min<std::size_t>({std::size_t{16}, data.size() - i, std::size_t{0x10000} - (a & 0xFFFF)});
        Bytes f = {(uint8_t)n, (uint8_t)(a >> 8), (uint8_t)a, 0};
        f.insert(f.end(), data.begin() + (long)i, data.begin() + (long)(i + n));
        out += record(':', f, false);
        i += n;
    }
    return out + ":00000001FF\n";
}

std::string as_srec(uint32_t base, const Bytes &data)
{
    std::string out = record('S', {'0', 3, 0, 0}, true);
    for (std::size_t i = 0; i < data.size(); i += 32) {
        std::size_t n = std::min<std::size_t>(32, data.size() - i);
        uint32_t a = base + (uint32_t)i;
        Bytes f = {'3', (uint8_t)(n + 5), (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
        f.insert(f.end(), data.begin() + (long)i, data.begin() + (long)(i + n));
        out += record('S', f, true);
    }
    return out + record('S', {'7', 5, 0, 0, 0, 0}, true);
}

std::string as_elf(uint32_t base, const Bytes &data, bool big)
{
    std::string f(52 + 32, '\0');
    auto put = [&](std::size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            f[at + (std::size_t)(big ? n - 1 - i : i)] = (char)(v >> (8 * i));
    };
    std::memcpy(f.data(), "\177ELF\x01", 5);
    f[5] = big ? 2 : 1;
    f[6] = 1;
    put(28, 52, 4);
    put(42, 32, 2);
    put(44, 1, 2);
    put(52, 1, 4);
    put(56, 84, 4);
    put(64, base, 4);
    put(68, (uint32_t)data.size(), 4);
    put(72, (uint32_t)data.size() + 16, 4);
    f.append(data.begin(), data.end());
    return f;
}

void round_trip(const std::string &text, const Format &format, uint32_t base, const Bytes &want)
{
    Memory src(text);
    Image img;
    check(load(src, text.size(), format, img).outcome == Outcome::Ok);
    check(img.base == base && img.size == want.size());
    check(by_blocks(img, src, CHECKED) == want);
}

// Whether format accepts input; what it accepts is checked through.
bool one(const std::string &input, const Format &format)
{
    Memory src(input);
    Image img;
    Result r = load(src, input.size(), format, img);
    if (r.outcome != Outcome::Ok) {
        check(!r.why.empty() && r.why.find('\n') == std::string::npos);
        return false;
    }
    check(img.size > 0 && (uint64_t)img.base + img.size - 1 <= 0xFFFFFFFFu);
    Bytes whole = by_blocks(img, src, CHECKED);
    // Anywhere, in any length, the same bytes.
    Reader r2(img, src);
    uint32_t seed = (uint32_t)input.size() * 2654435761u;
    for (int i = 0; i < 16 && !whole.empty(); i++) {
        seed = seed * 1103515245u + 12345u;
        uint32_t at = seed % (uint32_t)whole.size();
        std::size_t n = 1 + (seed >> 8) % 300;
        Bytes got(n);
        long k = r2.read(at, got.data(), n);
        check(k == (long)std::min<std::size_t>(n, whole.size() - at));
        check(std::memcmp(got.data(), whole.data() + at, (std::size_t)k) == 0);
    }
    if (img.size > CHECKED)
        return true;
    round_trip(as_ihex(img.base, whole), *format_named("ihex"), img.base, whole);
    round_trip(as_srec(img.base, whole), *format_named("srec"), img.base, whole);
    round_trip(as_elf(img.base, whole, input.size() % 2 == 0), *format_named("elf"), img.base, whole);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    Memory src(input);
    const Format *found = detect(src);
    // Whatever a format accepts, detection finds that format for: --format auto reads it the same.
    for (std::size_t i = 0; const Format *f = format_at(i); i++)
        if (one(input, *f))
            check(found == f);
    return 0;
}
