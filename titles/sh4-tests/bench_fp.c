/* Floating-point work for the translator benchmark: 4x4 matrix transforms
   of vertex arrays, vector normalisation and a polynomial sine, repeated
   for a few seconds of guest time. The same source is built for the guest
   and for the host. */
void out(const void* data, int size);

#define VERTS 512

static float verts[VERTS][4];
static float result[VERTS][4];
static float matrix[16];

static float sine(float x) {
    const float x2 = x * x;
    /* Taylor terms up to x^7 in nested form, with no range reduction, so the error grows as x
       moves away from 0. */
    return x * (1.0f - x2 * (0.16666667f - x2 * (0.008333333f - x2 * 0.0001984127f)));
}

static void transform(void) {
    for (int i = 0; i < VERTS; ++i) {
        const float* v = verts[i];
        float* r = result[i];
        /* The matrix is stored by columns: elements 12 to 14 are the translation, scaled by v[3]. */
        for (int row = 0; row < 4; ++row)
            r[row] = matrix[row] * v[0] + matrix[4 + row] * v[1] + matrix[8 + row] * v[2] + matrix[12 + row] * v[3];
    }
}

static float normalise_all(void) {
    float total = 0.0f;
    for (int i = 0; i < VERTS; ++i) {
        float* r = result[i];
        const float len2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        /* The small term keeps the divisor above zero, so a zero vector stays zero instead of
           becoming NaN. */
        const float inv = 1.0f / __builtin_sqrtf(len2 + 1e-6f);
        r[0] *= inv;
        r[1] *= inv;
        r[2] *= inv;
        total += r[0] + r[1] * 0.5f + r[2] * 0.25f;
    }
    return total;
}

int test_main(void) {
    for (int i = 0; i < VERTS; ++i) {
        verts[i][0] = (float)(i % 17) - 8.0f;
        verts[i][1] = (float)(i % 11) * 0.5f;
        verts[i][2] = (float)(i % 7) * 0.25f - 1.0f;
        /* With w at 1 the translation column takes full effect. */
        verts[i][3] = 1.0f;
    }
    float acc = 0.0f;
    for (int round = 0; round < 3000; ++round) {
        /* The angle repeats every 64 rounds, from -1.5 to about 1.59. */
        const float a = (float)(round % 64) * 0.049f - 1.5f;
        const float s = sine(a), c = sine(a + 1.5707964f);
        for (int k = 0; k < 16; ++k) matrix[k] = 0.0f;
        matrix[0] = c;
        matrix[4] = -s;
        matrix[1] = s;
        matrix[5] = c;
        matrix[10] = 1.0f;
        matrix[15] = 1.0f;
        matrix[12] = 0.5f;
        matrix[13] = -0.25f;
        matrix[14] = 2.0f;
        transform();
        acc += normalise_all();
        /* Keeps the sum small enough that a round's total, below 600 in size, still registers in a
           float: just over 1000000 drops to about 1000. */
        if (acc > 1e6f || acc < -1e6f) acc *= 0.001f;
    }
    union {
        float f;
        unsigned u;
    } bits;
    /* Printing the bit pattern exposes a difference in even the last bit of the sum. */
    bits.f = acc;
    char digits[9];
    for (int i = 0; i < 8; ++i) digits[i] = "0123456789abcdef"[(bits.u >> (28 - 4 * i)) & 15];
    digits[8] = '\n';
    out(digits, 9);
    return 0;
}
