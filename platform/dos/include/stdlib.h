#ifndef KESTROW_DOS_STDLIB_H
#define KESTROW_DOS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long strtoul(const char *s, char **end, int base);
[[noreturn]] void exit(int status);
/* A copy, made again by the next call, with control characters as '?' (for echoing). */
char *getenv(const char *name);

#ifdef __cplusplus
}
#endif

#endif
