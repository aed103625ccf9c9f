// Display-list polygons. Positions leave with w = 1, so the rasteriser
// interpolates linearly in screen space; every perspective-corrected
// attribute is pre-multiplied by z = 1/w and divided again per fragment.
#version 450

layout(push_constant) uniform DrawConstants {
    layout(offset = 0) vec2 scale;
    layout(offset = 8) vec2 offset;
    layout(offset = 16) int flags;
    layout(offset = 20) float alpha_ref;
    layout(offset = 32) vec4 fog_vertex_colour;
    layout(offset = 48) vec4 fog_table_colour;
    layout(offset = 64) vec4 clip_rect;
} pc;

layout(location = 0) in vec3 in_position;  // x, y in guest pixels, z = 1/w
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_base;
layout(location = 3) in vec4 in_offset;
layout(location = 4) in float in_fog;

layout(location = 0) out vec4 out_base;    // base * z
layout(location = 1) out vec4 out_offset;  // offset * z
layout(location = 2) out vec3 out_uvz;     // u * z, v * z, z
layout(location = 3) out float out_fog;

void main() {
    // A vertex at exactly z = 0 would make every attribute 0 / 0 in the
    // fragment program; a tiny weight keeps them finite and the depth 0.
    float z = in_position.z == 0.0 ? 1e-20 : in_position.z;
    gl_Position = vec4(in_position.xy * pc.scale + pc.offset, 0.0, 1.0);
    out_base = in_base * z;
    out_offset = in_offset * z;
    out_uvz = vec3(in_uv * z, z);
    out_fog = in_fog;
}
