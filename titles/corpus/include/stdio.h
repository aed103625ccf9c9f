/* Output of the corpus shim: stdout and stderr both go to the program's
   output (file descriptor 1), so a comparison sees every byte; no files. */
#ifndef CORPUS_STDIO_H
#define CORPUS_STDIO_H
#include <stdarg.h>
#include <stddef.h>
typedef struct corpus_file FILE;
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;
#define EOF (-1)
#define BUFSIZ 1024
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int sprintf(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* format, va_list ap);
int vfprintf(FILE* f, const char* format, va_list ap);
int puts(const char* s);
int fputs(const char* s, FILE* f);
int putchar(int c);
int fputc(int c, FILE* f);
size_t fwrite(const void* data, size_t size, size_t count, FILE* f);
size_t fread(void* data, size_t size, size_t count, FILE* f);
int fflush(FILE* f);
/* No file system: opening fails, reading sees the end. */
FILE* fopen(const char* path, const char* mode);
FILE* freopen(const char* path, const char* mode, FILE* f);
int fclose(FILE* f);
int getc(FILE* f);
int ungetc(int c, FILE* f);
int feof(FILE* f);
int ferror(FILE* f);
void clearerr(FILE* f);
char* fgets(char* buf, int size, FILE* f);
#endif
