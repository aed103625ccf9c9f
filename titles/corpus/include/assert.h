/*
 * When an assert fails, the expression's text, file and line go to a handler that does not return.
 */
#ifndef CORPUS_ASSERT_H
#define CORPUS_ASSERT_H
void corpus_assert_fail(const char* what, const char* file, int line) __attribute__((noreturn));
#ifdef NDEBUG
#define assert(x) ((void)0)
#else
#define assert(x) ((x) ? (void)0 : corpus_assert_fail(#x, __FILE__, __LINE__))
#endif
#endif
