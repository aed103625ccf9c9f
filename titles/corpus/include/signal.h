/*
 * Supplies sig_atomic_t as a plain int and declares no signal functions.
 */
#ifndef CORPUS_SIGNAL_H
#define CORPUS_SIGNAL_H
typedef int sig_atomic_t;
#endif
