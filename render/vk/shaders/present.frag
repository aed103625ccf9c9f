#version 450
// The picture, box-filtered when it is larger than its place on the output:
// up to 4 x 4 taps per output pixel. The 0.05 of slack keeps exact 1:1 and
// 2:1 ratios at 1 and 2 taps.

layout(push_constant) uniform PresentConstants {
    vec2 scale;
    vec2 offset;
    vec2 texel_size;
    vec2 source_per_pixel;
    vec2 keep_alpha;
} pc;

layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec2 coordinate;
layout(location = 0) out vec4 colour;

void main() {
    // Outside the picture the bars keep what the pass cleared them to.
    if (coordinate.x < 0.0 || coordinate.y < 0.0 || coordinate.x > 1.0 || coordinate.y > 1.0) discard;

    ivec2 n = ivec2(clamp(ceil(pc.source_per_pixel - 0.05), vec2(1.0), vec2(4.0)));
    vec4 c;
    if (n.x == 1 && n.y == 1) {
        c = texture(picture, coordinate);
    } else {
        vec2 start = coordinate - vec2(n - 1) * 0.5 * pc.texel_size;
        vec4 sum = vec4(0.0);
        for (int j = 0; j < n.y; ++j) {
            for (int i = 0; i < n.x; ++i) {
                sum += texture(picture, start + vec2(i, j) * pc.texel_size);
            }
        }
        c = sum / float(n.x * n.y);
    }
    if (!(pc.keep_alpha.x > 0.5)) c.a = 1.0;
    colour = c;
}
