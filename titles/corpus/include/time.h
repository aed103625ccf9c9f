/* A clock that never moves, so two runs of a program are alike. */
#ifndef CORPUS_TIME_H
#define CORPUS_TIME_H
typedef long time_t;
typedef long clock_t;
#define CLOCKS_PER_SEC 1000000L
time_t time(time_t* t);
clock_t clock(void);
#endif
