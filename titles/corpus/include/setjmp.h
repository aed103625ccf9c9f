/* r8-r15, pr and fr12-fr15: what a call must keep (crt0.S). */
#ifndef CORPUS_SETJMP_H
#define CORPUS_SETJMP_H
typedef unsigned long jmp_buf[13];
int setjmp(jmp_buf env) __attribute__((returns_twice));
__attribute__((noreturn)) void longjmp(jmp_buf env, int value);
#endif
