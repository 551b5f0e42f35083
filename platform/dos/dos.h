// The MS-DOS services that the runtime uses, one int 21h function each.
#ifndef KESTROW_PLATFORM_DOS_DOS_H
#define KESTROW_PLATFORM_DOS_DOS_H

#include <stdint.h>

// Each returns -1 where DOS reports an error through the carry flag.
int dos_open(const char *path);
int dos_close(uint16_t handle);
int dos_read(uint16_t handle, void *buf, uint16_t n);
int dos_write(uint16_t handle, const void *buf, uint16_t n);
int dos_seek(uint16_t handle, int32_t off, uint8_t whence, uint32_t *pos);
int dos_is_device(uint16_t handle);
int dos_key_waiting(void);
[[noreturn]] void dos_exit(uint8_t status);

// Set by the Ctrl-C handler in start.S.
extern "C" volatile uint8_t dos_break;

// The handle behind a stream opened by fopen.
uint16_t dos_stream_handle(struct dos_stream *f);

#endif
