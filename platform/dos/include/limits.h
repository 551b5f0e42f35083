#ifndef KESTROW_DOS_LIMITS_H
#define KESTROW_DOS_LIMITS_H

#define CHAR_BIT __CHAR_BIT__
#define INT_MAX __INT_MAX__
#define LONG_MAX __LONG_MAX__
#define UINT_MAX (__INT_MAX__ * 2U + 1U)
#define ULONG_MAX (__LONG_MAX__ * 2UL + 1UL) /* 0xFFFFFFFF under -m16 */

#endif
