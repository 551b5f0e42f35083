#include "json_text.h"

namespace kestrow {

namespace {

const char HEX[] = "0123456789abcdef";

void unicode_escape(std::string &out, unsigned code)
{
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(code >> shift) & 0xF];
}

}  // namespace

std::size_t utf8_sequence(const unsigned char *p, std::size_t n)
{
    unsigned c = p[0];
    if (c < 0x80)
        return 1;
    std::size_t len = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            low = 0xA0;  // overlong below
        else if (c == 0xED)
            high = 0x9F;  // U+D800 to U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

std::string json_string(const char *bytes, std::size_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    std::string out = "\"";
    out.reserve(n + 2);
    for (std::size_t i = 0; i < n;) {
        unsigned c = p[i];
        std::size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) {
            unicode_escape(out, 0xDC00 | c);
            i++;
            continue;
        }
        if (len > 1) {
            out.append(bytes + i, len);
            i += len;
            continue;
        }
        i++;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                unicode_escape(out, c);
            else
                out += (char)c;
        }
    }
    out += '"';
    return out;
}

}  // namespace kestrow
