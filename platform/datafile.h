// What the POSIX and Windows data-file layers share, the OS left out: the format names the
// command line takes (from the image table), the window the file is read through, and the
// image checked whole before the port is opened.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "../download/kestrow.h"
#include "../image/image.h"

namespace kestrow::datafile {

constexpr std::size_t WINDOW = 16384;  // the program's: a few headers, or a few blocks

// The data file read through a window onto its last stretch: the checks ask for a header at a
// time, the download for a block. Short only at the end of the file, wherever the window ends.
class Window : public image::Source {
public:
    explicit Window(std::size_t size) : buf_(new uint8_t[size]), size_(size) {}
    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override;

protected:
    // The OS's read: up to n bytes at offset, 0 at the end of the file; -1 when it fails.
    virtual long read_file(uint64_t offset, uint8_t *buf, std::size_t n) = 0;

private:
    long read_full(uint64_t offset, uint8_t *buf, std::size_t n);

    std::unique_ptr<uint8_t[]> buf_;
    std::size_t size_;
    uint64_t at_ = 0;  // where the window starts in the file, and what it holds
    std::size_t len_ = 0;
};

enum class Opened { Binary, Image, Refused };

// The file in src as d->fmt asks. Binary: it is sent as it is (with d->why saying so when its
// format was to be found from the content); Image: img loaded, d->fmt and d->base set;
// Refused: d->why and d->sts set.
Opened open_image(image::Source &src, uint64_t file_size, const char *path, DataImage *d, image::Image &img);

// Each OS's own: OpenData with the file read through a window of window bytes, so that a test
// can make it small.
FILE *open_data(const char *path, DataImage *d, std::size_t window);

}  // namespace kestrow::datafile
