/* Heap, conversions and exit of the corpus shim. */
#ifndef CORPUS_STDLIB_H
#define CORPUS_STDLIB_H
#include <stddef.h>
#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* p, size_t size);
void free(void* p);
/* Callers may be compiled with nothing after the call, so an implementation must not come back. */
__attribute__((noreturn)) void abort(void);
__attribute__((noreturn)) void exit(int status);
/* A non-null end receives the first unconverted character; end equal to s means no number was
   found. */
double strtod(const char* s, char** end);
float strtof(const char* s, char** end);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
long long strtoll(const char* s, char** end, int base);
unsigned long long strtoull(const char* s, char** end, int base);
/* With no end pointer, bad input cannot be told from a real 0. */
int atoi(const char* s);
int abs(int v);
long labs(long v);
char* getenv(const char* name);
int system(const char* command);
#endif
