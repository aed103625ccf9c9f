/* The configuration header a newlib build generates, for building its libm
   alone for SH-4 with the corpus shim underneath. */
#ifndef CORPUS_NEWLIB_H
#define CORPUS_NEWLIB_H
#define _NEWLIB_VERSION "3.3.0"
#define __NEWLIB__ 3
#define __NEWLIB_MINOR__ 3
#define __NEWLIB_PATCHLEVEL__ 0
#define _LDBL_EQ_DBL 1
#define _WANT_REENT_SMALL 1
#endif
