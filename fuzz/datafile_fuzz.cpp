// Any bytes as a data file, read through the program's own file reader (OpenData's, with a
// window of a few bytes so that every header and line crosses it) as the core reads it: a
// seek per block, a byte at a time. Each format, and auto, must give what the image readers
// give on the same bytes in memory: the same refusal, or the same image at the same address.
// And auto must read whatever a format accepts as that format, and anything else as it is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "download/status.h"
#include "image/image.h"
#include "platform/datafile.h"

namespace {

using namespace kestrow;
using Bytes = std::vector<uint8_t>;

constexpr long CHECKED = long{256} * 1024;  // of each image, read through
const std::size_t WINDOWS[] = {1, 2, 13, 56, 57, 64, 100, 255, 4096};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

class Memory : public image::Source {
public:
    explicit Memory(const std::string &d) : data(d) {}
    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        if (offset >= data.size())
            return 0;
        std::size_t k = std::min<std::size_t>(n, data.size() - (std::size_t)offset);
        std::memcpy(buf, data.data() + offset, k);
        return (long)k;
    }
    const std::string &data;
};

// One file for every input, written over each time, and removed when the run ends.
struct TempFile {
    std::string path = (std::filesystem::temp_directory_path() / "kestrow-datafile-fuzz-XXXXXX").string();
    TempFile()
    {
        int fd = mkstemp(path.data());
        check(fd >= 0);
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

const std::string &file_of(const std::string &input)
{
    static const TempFile file;
    const std::string &path = file.path;
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    check(fd >= 0 && write(fd, input.data(), input.size()) == (ssize_t)input.size());
    close(fd);
    return path;
}

// Up to CHECKED bytes of the stream, as the core reads them.
Bytes by_blocks(FILE *f, long &size)
{
    check(std::fseek(f, 0, SEEK_END) == 0);
    size = std::ftell(f);
    Bytes out;
    for (long at = 0; at < std::min(size, CHECKED); at += 128) {
        check(std::fseek(f, at, SEEK_SET) == 0);
        for (long j = at; j < std::min(size, at + 128); j++) {
            int c = std::fgetc(f);
            check(c != EOF);
            out.push_back((uint8_t)c);
        }
    }
    return out;
}

// What the readers make of the input in memory, as the program would say it.
struct Expected {
    bool refused = false;
    std::string why;
    int fmt = FMT_BINARY;
    uint32_t base = 0;
    long size = 0;
    Bytes bytes;
};

Expected in_memory(const std::string &input, const image::Format *format, const char *path)
{
    Expected e;
    if (format == nullptr) {
        e.size = (long)input.size();
        e.bytes.assign(input.begin(), input.begin() + std::min(e.size, CHECKED));
        return e;
    }
    Memory src(input);
    image::Image img;
    image::Result r = image::load(src, input.size(), *format, img);
    if (r.outcome != image::Outcome::Ok) {
        char why[sizeof DataImage{}.why];
        std::snprintf(why, sizeof why, "%s (%s): %s", path, image::title_of(*format), r.why.c_str());
        e.refused = true;
        e.why = why;
        return e;
    }
    e.fmt = FormatNamed(image::name_of(*format));
    e.base = img.base;
    e.size = img.size;
    e.bytes.resize((std::size_t)std::min(e.size, CHECKED));
    image::Reader reader(img, src);
    check(reader.read(0, e.bytes.data(), e.bytes.size()) == (long)e.bytes.size());
    return e;
}

void through_the_file(const char *path, const char *asked, std::size_t window, const Expected &e)
{
    DataImage d{};
    d.fmt = FormatNamed(asked);
    FILE *f = datafile::open_data(path, &d, window);
    if (e.refused) {
        check(f == nullptr && e.why == d.why && d.sts == ST_USAGE);
        return;
    }
    check(f != nullptr && d.fmt == e.fmt && d.base == (e.fmt == FMT_BINARY ? 0 : e.base));
    long size = 0;
    check(by_blocks(f, size) == e.bytes && size == e.size);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    const char *path = file_of(input).c_str();
    std::size_t window = WINDOWS[size % (sizeof WINDOWS / sizeof WINDOWS[0])];
    Memory src(input);
    const image::Format *found = image::detect(src);
    for (std::size_t i = 0; const image::Format *f = image::format_at(i); i++) {
        Expected e = in_memory(input, f, path);
        through_the_file(path, image::name_of(*f), window, e);
        check(e.refused || found == f);  // what a format accepts, auto reads as that format
    }
    // auto: what detection finds, or the bytes as they are.
    through_the_file(path, "auto", window, in_memory(input, found, path));
    return 0;
}
