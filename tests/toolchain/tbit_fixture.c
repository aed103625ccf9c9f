/* The smallest code that gcc's T-bit combine pass miscompiles: the test of
   b is dropped and the branch uses the loop's T bit. The copy marked
   unoptimised must pass the check; the other must be named by it. */
volatile unsigned a, b;
void f(void);

void poll_then_test(void) {
    while (a != 3) {}
    if (b == 0) f();
}

__attribute__((optimize("O0"))) void poll_then_test_unoptimised(void) {
    while (a != 3) {}
    if (b == 0) f();
}

/* Tests gcc leaves alone. */
int byte_test(const unsigned char* p) { return *p ? 5 : 7; }
