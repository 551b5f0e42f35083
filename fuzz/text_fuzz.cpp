// printable() and the core's ShownText on any bytes: what they give is UTF-8, decoded here
// from the encoding's own rules alone, with no C0 control, DEL or C1 control in it; each
// character of the input that is none of those stays as it was, and each that is becomes
// one '?'; and the two agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/text.h"
#include "platform/uart/text.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Decodes one UTF-8 character at s[i] strictly; -1 when the bytes there are none.
long utf8(const std::string &s, std::size_t i, std::size_t &len)
{
    auto b = [&](std::size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
    unsigned c = b(i);
    len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return -1;
    long v = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; k++) {
        if ((b(i + k) & 0xC0) != 0x80)
            return -1;
        v = v << 6 | (b(i + k) & 0x3F);
    }
    static const long MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < MIN[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return -1;
    return v;
}

bool control(long v) { return v < 0x20 || (v >= 0x7F && v <= 0x9F); }

// What the input should become, character by character.
std::string expected(const std::string &in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        std::size_t len = 0;
        long v = utf8(in, i, len);
        if (v < 0) {
            out += '?';
            i++;
        } else {
            out += control(v) ? std::string("?") : in.substr(i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string shown = kestrow::printable(in);
    check(shown == expected(in));
    for (std::size_t i = 0; i < shown.size();) {
        std::size_t len = 0;
        long v = utf8(shown, i, len);
        check(v >= 0 && !control(v));
        i += len;
    }
    std::string upto_nul = in.substr(0, in.find('\0'));
    if (upto_nul.size() <= TEXT_SHOWN_MAX)
        check(ShownText(upto_nul.c_str()) == kestrow::printable(upto_nul));
    return 0;
}
