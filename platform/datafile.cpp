#include "datafile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../serial/status.h"

namespace kestrow::datafile {

namespace {

// The command line's numbers for the formats: binary, each row of the image table, auto.
int count()
{
    int n = 0;
    while (image::format_at((std::size_t)n) != nullptr)
        n++;
    return n;
}

int automatic() { return count() + 1; }

const image::Format *format_of(int fmt) { return fmt > 0 ? image::format_at((std::size_t)(fmt - 1)) : nullptr; }

int number_of(const image::Format *format)
{
    for (int i = 0; image::format_at((std::size_t)i) != nullptr; i++)
        if (image::format_at((std::size_t)i) == format)
            return i + 1;
    return FMT_BINARY;
}

// "a, b or c".
std::string joined(const std::vector<const char *> &items)
{
    std::string all;
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            all += i + 1 == items.size() ? " or " : ", ";
        all += items[i];
    }
    return all;
}

// What each row of the image table says, with first and last around it where given.
std::string listed(const char *(*of)(const image::Format &), const char *first = nullptr, const char *last = nullptr)
{
    std::vector<const char *> items;
    if (first != nullptr)
        items.push_back(first);
    for (std::size_t i = 0; image::format_at(i) != nullptr; i++)
        items.push_back(of(*image::format_at(i)));
    if (last != nullptr)
        items.push_back(last);
    return joined(items);
}

}  // namespace

long Window::read_full(uint64_t offset, uint8_t *buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        long r = read_file(offset + got, buf + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (std::size_t)r;
    }
    return (long)got;
}

long Window::read_at(uint64_t offset, uint8_t *buf, std::size_t n)
{
    if (n >= size_)
        return read_full(offset, buf, n);
    // Not all of it in the window: the window moves to offset, so that a window that ends
    // short of the request is never taken for the file's end.
    if (offset < at_ || offset - at_ > len_ || n > len_ - (offset - at_)) {
        long r = read_full(offset, buf_.get(), size_);
        if (r < 0)
            return -1;
        at_ = offset;
        len_ = (std::size_t)r;
    }
    std::size_t from = (std::size_t)(offset - at_), k = std::min(n, len_ - from);
    std::memcpy(buf, buf_.get() + from, k);
    return (long)k;
}

Opened open_image(image::Source &src, uint64_t file_size, const char *path, DataImage *d, image::Image &img)
{
    const image::Format *format = format_of(d->fmt);
    if (format == nullptr)
        format = image::detect(src);
    if (format == nullptr) {
        static const std::string titles = listed(image::title_of);
        std::snprintf(d->why, sizeof d->why, "%s is no %s, so it goes as it is", path, titles.c_str());
        d->fmt = FMT_BINARY;
        return Opened::Binary;
    }
    image::Result r = image::load(src, file_size, *format, img);
    if (r.outcome == image::Outcome::Unreadable) {
        d->sts = ST_IOERR;
        std::snprintf(d->why, sizeof d->why, "Can not read %s", path);
        return Opened::Refused;
    }
    if (r.outcome == image::Outcome::Refused) {
        d->sts = ST_USAGE;
        std::snprintf(d->why, sizeof d->why, "%s (%s): %s", path, image::title_of(*format), r.why.c_str());
        return Opened::Refused;
    }
    d->fmt = number_of(format);
    d->base = img.base;
    return Opened::Image;
}

}  // namespace kestrow::datafile

int FormatNamed(const char *name)
{
    if (std::strcmp(name, "binary") == 0)
        return FMT_BINARY;
    if (std::strcmp(name, "auto") == 0)
        return kestrow::datafile::automatic();
    const kestrow::image::Format *f = kestrow::image::format_named(name);
    return f != nullptr ? kestrow::datafile::number_of(f) : -1;
}

const char *FormatNames(void)
{
    static const std::string names = kestrow::datafile::listed(kestrow::image::name_of, "binary", "auto");
    return names.c_str();
}
