/* The per-thread state newlib's libm reaches for lgamma's sign. */
#include <reent.h>

static struct _reent state;
struct _reent* _impure_ptr = &state;
