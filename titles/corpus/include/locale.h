/*
 * Declares a small locale interface whose lconv carries only the decimal point.
 */
#ifndef CORPUS_LOCALE_H
#define CORPUS_LOCALE_H
struct lconv {
    char* decimal_point;
};
struct lconv* localeconv(void);
#define LC_ALL 0
char* setlocale(int category, const char* locale);
#endif
