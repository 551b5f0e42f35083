// Streams over DOS file handles, for reading, and formatted output to handle 1.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include "dos.h"

struct dos_stream {
    uint16_t handle;
    bool open;
    uint32_t base;     // file offset of data[0]; DOS's own file pointer is base + len
    uint16_t len, at;  // bytes in data, and the next one fgetc gives
    unsigned char *data;
};

namespace {

constexpr uint16_t STDOUT_HANDLE = 1;

// One int 21h call per byte would be slow; a refused block is re-read from here.
unsigned char buffers[FOPEN_MAX][BUFSIZ];
dos_stream streams[FOPEN_MAX];
dos_stream console = {STDOUT_HANDLE, true, 0, 0, 0, nullptr};

bool read_only(const char *mode)
{
    if (*mode++ != 'r')
        return false;
    for (; *mode != '\0'; mode++) {
        if (*mode != 'b')
            return false;
    }
    return true;
}

bool refill(FILE *f)
{
    f->base += f->len;
    f->at = f->len = 0;
    int n = dos_read(f->handle, f->data, BUFSIZ);
    if (n <= 0)
        return false;
    f->len = (uint16_t)n;
    return true;
}

// Moves DOS's file pointer and empties the buffer.
int reposition(FILE *f, long off, uint8_t whence)
{
    uint32_t pos;
    if (dos_seek(f->handle, off, whence, &pos) != 0)
        return -1;
    f->base = pos;
    f->at = f->len = 0;
    return pos > (uint32_t)LONG_MAX ? -1 : 0;  // ftell could not tell it
}

}  // namespace

FILE *stdout = &console;

FILE *fopen(const char *path, const char *mode)
{
    if (!read_only(mode))
        return nullptr;
    for (int i = 0; i < FOPEN_MAX; i++) {
        FILE *f = &streams[i];
        if (f->open)
            continue;
        int h = dos_open(path);
        if (h < 0)
            return nullptr;
        *f = dos_stream{(uint16_t)h, true, 0, 0, 0, buffers[i]};
        return f;
    }
    return nullptr;
}

int fclose(FILE *f)
{
    f->open = false;
    return dos_close(f->handle) == 0 ? 0 : EOF;
}

long ftell(FILE *f)
{
    uint32_t pos = f->base + f->at;
    return pos > (uint32_t)LONG_MAX ? -1L : (long)pos;
}

int fseek(FILE *f, long off, int whence)
{
    if (whence == SEEK_END)
        return reposition(f, off, SEEK_END);
    if (whence == SEEK_CUR)
        off += ftell(f);
    else if (whence != SEEK_SET)
        return -1;
    if (off < 0)
        return -1;
    uint32_t to = (uint32_t)off;
    if (to >= f->base && to <= f->base + f->len) {
        f->at = (uint16_t)(to - f->base);
        return 0;
    }
    return reposition(f, off, SEEK_SET);
}

int fgetc(FILE *f)
{
    if (f->at == f->len && !refill(f))
        return EOF;
    return f->data[f->at++];
}

size_t fread(void *p, size_t size, size_t n, FILE *f)
{
    auto *out = static_cast<unsigned char *>(p);
    size_t want = size * n, got = 0;
    for (int c; got < want && (c = fgetc(f)) != EOF;)
        out[got++] = (unsigned char)c;
    return size != 0 ? got / size : 0;
}

// Output is never held back: every printf call ends by writing out what it made.
int setvbuf(FILE *, char *, int mode, size_t) { return (mode == _IOFBF || mode == _IOLBF || mode == _IONBF) ? 0 : -1; }

uint16_t dos_stream_handle(FILE *f) { return f->handle; }

namespace {

// Collects output and writes it to handle 1 in pieces, a new line as CR LF for DOS.
class Sink {
public:
    void put(char c)
    {
        if (c == '\n')
            raw('\r');
        raw(c);
        count_++;
    }
    void puts(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void number(unsigned long v, unsigned base)
    {
        char digits[sizeof v * CHAR_BIT];
        unsigned n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0)
            put(digits[--n]);
    }
    void signed_number(long v)
    {
        if (v < 0)
            put('-');
        number(v < 0 ? 0UL - (unsigned long)v : (unsigned long)v, 10);
    }
    int finish()
    {
        flush();
        return failed_ ? -1 : count_;
    }

private:
    void raw(char c)
    {
        if (len_ == sizeof buf_)
            flush();
        buf_[len_++] = c;
    }
    void flush()
    {
        if (len_ != 0 && dos_write(STDOUT_HANDLE, buf_, len_) != len_)
            failed_ = true;
        len_ = 0;
    }

    char buf_[128];
    uint16_t len_ = 0;
    int count_ = 0;
    bool failed_ = false;
};

bool integer(char c) { return c == 'd' || c == 'i' || c == 'u' || c == 'x'; }

// One directive after its '%' and an optional 'l'; false for one this runtime does not know.
bool convert(Sink &out, char c, bool wide, va_list &ap)
{
    if (wide && !integer(c))
        return false;
    switch (c) {
    case 'd':
    case 'i': out.signed_number(wide ? va_arg(ap, long) : va_arg(ap, int)); return true;
    case 'u':
    case 'x': out.number(wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), c == 'x' ? 16 : 10); return true;
    case 'c': out.put((char)va_arg(ap, int)); return true;
    case 's': {
        const char *s = va_arg(ap, const char *);
        out.puts(s != nullptr ? s : "(null)");
        return true;
    }
    case '%': out.put('%'); return true;
    default: return false;
    }
}

}  // namespace

int vprintf(const char *fmt, va_list ap)
{
    Sink out;
    va_list args;
    va_copy(args, ap);
    while (*fmt != '\0') {
        const char *start = fmt;
        if (*fmt++ != '%') {
            out.put(*start);
            continue;
        }
        bool wide = *fmt == 'l';
        fmt += wide;
        if (*fmt == '\0') {
            out.puts(start);
            break;
        }
        if (!convert(out, *fmt, wide, args)) {
            while (start <= fmt)  // shown as written
                out.put(*start++);
        }
        fmt++;
    }
    va_end(args);
    return out.finish();
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
