#ifndef KESTROW_DOS_STRING_H
#define KESTROW_DOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The compiler emits calls to these itself, even when freestanding. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif
