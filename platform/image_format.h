// The core names a data file's format by a plain number (FMT_*); the image readers by an enum.
#pragma once

#include "../download/kestrow.h"
#include "../image/image.h"

namespace kestrow::image {

inline Format format_of(int fmt)
{
    switch (fmt) {
    case FMT_IHEX: return Format::Ihex;
    case FMT_SREC: return Format::Srec;
    case FMT_ELF: return Format::Elf;
    case FMT_AUTO: return Format::Auto;
    default: return Format::Binary;
    }
}

inline int fmt_of(Format format)
{
    switch (format) {
    case Format::Ihex: return FMT_IHEX;
    case Format::Srec: return FMT_SREC;
    case Format::Elf: return FMT_ELF;
    default: return FMT_BINARY;
    }
}

}  // namespace kestrow::image
