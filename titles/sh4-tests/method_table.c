/* Functions reached only through pointers in data: a table of methods in
   read-only data, a table of callbacks in writable data, and a callback
   passed as an argument. Nothing calls them by name, so without symbols
   only the pointers show that they are code. */
void out(const void* data, int size);

struct shape {
    int (*area)(int, int);
    int (*perimeter)(int, int);
};

__attribute__((noinline)) static int rect_area(int w, int h) { return w * h; }
__attribute__((noinline)) static int rect_perimeter(int w, int h) { return 2 * (w + h); }
__attribute__((noinline)) static int tri_area(int w, int h) { return (w * h) >> 1; }
__attribute__((noinline)) static int tri_perimeter(int w, int h) { return w + h + (w > h ? w : h); }

/* Not static, so that gcc cannot take the calls through them for direct
   calls. */
const struct shape shapes[] = {{rect_area, rect_perimeter}, {tri_area, tri_perimeter}};

__attribute__((noinline)) static int square(int x) { return x * x; }
__attribute__((noinline)) static int negate(int x) { return -x; }
__attribute__((noinline)) static int add_seven(int x) { return x + 7; }

int (*callbacks[])(int) = {square, negate};

__attribute__((noinline)) static int apply(int (*f)(int), int x) { return f(x) + 1; }

static volatile int count = 4;
static int results[16];

int test_main(void) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const struct shape* s = &shapes[i & 1];
        results[n++] = s->area(i + 3, i + 5);
        results[n++] = s->perimeter(i + 4, i + 2);
        results[n++] = callbacks[i >> 1](i + 6);
        results[n++] = apply(add_seven, i);
    }
    out(results, n * 4);
    return 0;
}
