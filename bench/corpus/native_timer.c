/* main of a corpus program built natively: runs the program's own main
   (compiled as corpus_main) and writes to stderr how long it took, its
   output flushed included, so that the benchmark compares the programs'
   work without the process's start-up. */
#include <stdio.h>
#include <time.h>

int corpus_main(void);

int main(void) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int status = corpus_main();
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC, &end);
    fprintf(stderr, "work %.6f s\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9);
    return status;
}
