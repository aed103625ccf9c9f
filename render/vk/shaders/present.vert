#version 450
// One triangle over the picture's rectangle: the coordinates (0,0), (2,0),
// (0,2) put the rectangle's corner at 1,1, so the part with coordinates from
// 0 to 1 is the picture, placed by the push constants.

layout(push_constant) uniform PresentConstants {
    vec2 scale;
    vec2 offset;
    vec2 texel_size;
    vec2 source_per_pixel;
    vec2 keep_alpha;
} pc;

layout(location = 0) out vec2 coordinate;

void main() {
    coordinate = vec2((gl_VertexIndex * 2) & 2, gl_VertexIndex & 2);
    gl_Position = vec4((coordinate * 2.0 - 1.0) * pc.scale + pc.offset, 0.0, 1.0);
}
