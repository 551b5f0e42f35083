// int 21h calls. In a .COM every segment register holds the same segment, so the low 16 bits
// of a pointer are its offset for DS:DX.
#include "dos.h"

namespace {

uint16_t offset(const void *p) { return (uint16_t)(uintptr_t)p; }

}  // namespace

int dos_open(const char *path)
{
    bool cf;
    uint16_t ax;
    asm volatile("int $0x21" : "=@ccc"(cf), "=a"(ax) : "a"((uint16_t)0x3D00), "d"(offset(path)) : "memory");
    return cf ? -1 : ax;
}

int dos_close(uint16_t handle)
{
    bool cf;
    uint16_t ax;
    asm volatile("int $0x21" : "=@ccc"(cf), "=a"(ax) : "a"((uint16_t)0x3E00), "b"(handle));
    return cf ? -1 : 0;
}

int dos_read(uint16_t handle, void *buf, uint16_t n)
{
    bool cf;
    uint16_t ax;
    asm volatile("int $0x21"
                 : "=@ccc"(cf), "=a"(ax)
                 : "a"((uint16_t)0x3F00), "b"(handle), "c"(n), "d"(offset(buf))
                 : "memory");
    return cf ? -1 : ax;
}

int dos_write(uint16_t handle, const void *buf, uint16_t n)
{
    bool cf;
    uint16_t ax;
    asm volatile("int $0x21"
                 : "=@ccc"(cf), "=a"(ax)
                 : "a"((uint16_t)0x4000), "b"(handle), "c"(n), "d"(offset(buf))
                 : "memory");
    return cf ? -1 : ax;
}

int dos_seek(uint16_t handle, int32_t off, uint8_t whence, uint32_t *pos)
{
    bool cf;
    uint16_t ax, dx;
    asm volatile("int $0x21"
                 : "=@ccc"(cf), "=a"(ax), "=d"(dx)
                 : "a"((uint16_t)(0x4200 | whence)), "b"(handle), "c"((uint16_t)((uint32_t)off >> 16)),
                   "d"((uint16_t)off));
    if (cf)
        return -1;
    *pos = (uint32_t)dx << 16 | ax;
    return 0;
}

int dos_is_device(uint16_t handle)
{
    bool cf;
    uint16_t ax, dx;
    asm volatile("int $0x21" : "=@ccc"(cf), "=a"(ax), "=d"(dx) : "a"((uint16_t)0x4400), "b"(handle));
    return cf || (dx & 0x80) != 0;
}

int dos_key_waiting(void)
{
    uint8_t al;
    asm volatile("int $0x21" : "=a"(al) : "a"((uint16_t)0x0B00) : "memory");
    return al != 0;
}

void dos_exit(uint8_t status)
{
    asm volatile("int $0x21" : : "a"((uint16_t)(0x4C00 | status)));
    __builtin_unreachable();
}
