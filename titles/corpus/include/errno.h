/*
 * Declares errno as one plain global int, with two error codes.
 */
#ifndef CORPUS_ERRNO_H
#define CORPUS_ERRNO_H
extern int errno;
#define EDOM 33
#define ERANGE 34
#endif
