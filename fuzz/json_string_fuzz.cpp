// The run report's string escaper on any bytes: what it writes is a JSON string that a
// reader written from RFC 8259 alone takes whole, with no raw control byte in it, and that
// reader's code points, turned back into bytes as Python's surrogateescape does (U+DC80 to
// U+DCFF a byte each, the rest UTF-8), are the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/report/json_text.h"

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one UTF-8 character at s[i] strictly; -1 when it is none.
long utf8(const std::string &s, std::size_t &i)
{
    auto b = [&](std::size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
    unsigned c = b(i);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return -1;
    long v = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; k++) {
        if ((b(i + k) & 0xC0) != 0x80)
            return -1;
        v = v << 6 | (b(i + k) & 0x3F);
    }
    static const long MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < MIN[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return -1;
    i += len;
    return v;
}

// A JSON string (the whole of s) as code points, lone surrogates kept; false when s is none.
bool parse(const std::string &s, std::vector<long> &out)
{
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    std::string body = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < body.size();) {
        unsigned char c = body[i];
        if (c < 0x20 || c == 0x7F || c == '"')  // raw controls are JSON's; DEL is ours to keep out
            return false;
        if (c != '\\') {
            long v = utf8(body, i);
            if (v < 0)
                return false;
            out.push_back(v);
            continue;
        }
        if (++i >= body.size())
            return false;
        char e = body[i++];
        static const char SIMPLE[] = "\"\\/bfnrt", VALUE[] = "\"\\/\b\f\n\r\t";
        std::size_t k = std::string(SIMPLE).find(e);
        if (e != 'u') {
            if (k == std::string::npos)
                return false;
            out.push_back(VALUE[k]);
            continue;
        }
        if (i + 4 > body.size())
            return false;
        long v = 0;
        for (int d = 0; d < 4; d++) {
            int h = hex(body[i++]);
            if (h < 0)
                return false;
            v = v << 4 | h;
        }
        out.push_back(v);
    }
    return true;
}

std::string surrogateescape(const std::vector<long> &points)
{
    std::string s;
    for (long v : points) {
        if (v >= 0xDC80 && v <= 0xDCFF) {
            s += (char)(v - 0xDC00);
        } else if (v < 0x80) {
            s += (char)v;
        } else if (v < 0x800) {
            s += (char)(0xC0 | v >> 6), s += (char)(0x80 | (v & 0x3F));
        } else if (v < 0x10000) {
            if (v >= 0xD800 && v <= 0xDFFF)
                std::abort();  // a surrogate that stands for no byte: lossy
            s += (char)(0xE0 | v >> 12), s += (char)(0x80 | (v >> 6 & 0x3F)), s += (char)(0x80 | (v & 0x3F));
        } else {
            s += (char)(0xF0 | v >> 18), s += (char)(0x80 | (v >> 12 & 0x3F)), s += (char)(0x80 | (v >> 6 & 0x3F));
            s += (char)(0x80 | (v & 0x3F));
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string json = kestrow::json_string(bytes);
    std::vector<long> points;
    if (!parse(json, points) || surrogateescape(points) != bytes)
        std::abort();
    return 0;
}
