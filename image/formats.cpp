// The table of formats: a new one is a file of its own (ihex.cpp shows what it supplies) and a
// row here.
#include "format.h"

namespace kestrow::image {

extern const Format IHEX, SREC, ELF;

namespace {

const Format *const FORMATS[] = {&IHEX, &SREC, &ELF};

// Enough of the file's start for any row's magic.
constexpr std::size_t START = 64;

}  // namespace

const Format *format_at(std::size_t i) { return i < sizeof FORMATS / sizeof FORMATS[0] ? FORMATS[i] : nullptr; }

const Format *format_named(const char *name)
{
    for (const Format *f : FORMATS)
        if (std::strcmp(name, f->name) == 0)
            return f;
    return nullptr;
}

const char *name_of(const Format &format) { return format.name; }
const char *title_of(const Format &format) { return format.title; }

const Format *detect(Source &src)
{
    uint8_t start[START];
    long got = src.read_at(0, start, sizeof start);
    Head head;
    head.start = start;
    head.start_len = got > 0 ? (std::size_t)got : 0;
    // The first line as the text formats' readers take it: blank lines first, however many.
    Lines lines(src, 0, 0);
    const char *text = nullptr;
    std::size_t len = 0;
    while (lines.next(text, len) == Lines::LINE) {
        if (!blank(text, len)) {
            head.line = text;
            head.line_len = len;
            break;
        }
    }
    for (const Format *f : FORMATS)
        if (f->detect(head))
            return f;
    return nullptr;
}

Result load(Source &src, uint64_t file_size, const Format &format, Image &img)
{
    Result r = format.load(src, file_size, img);
    if (r.outcome == Outcome::Ok)
        img.format = &format;
    return r;
}

}  // namespace kestrow::image
