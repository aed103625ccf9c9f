/* The string and memory functions of the corpus shim. */
#ifndef CORPUS_STRING_H
#define CORPUS_STRING_H
#include <stddef.h>
/* The two ranges must not overlap; memmove is the one that allows it. */
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
/* Only the sign of the result carries meaning, not its size. */
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strcoll(const char* a, const char* b);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strcpy(char* dst, const char* src);
/* Adds no terminator when src has n or more characters: copying "abcd" with n of 4 leaves dst
   unterminated. */
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strstr(const char* haystack, const char* needle);
char* strerror(int error);
#endif
