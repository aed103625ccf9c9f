// Modifier-volume triangles and the darkening quad: position only.
#version 450

layout(push_constant) uniform DrawConstants {
    layout(offset = 0) vec2 scale;
    layout(offset = 8) vec2 offset;
    layout(offset = 16) int flags;
    layout(offset = 20) float alpha_ref;
} pc;

layout(location = 0) in vec3 in_position;  // x, y in guest pixels, z = 1/w

layout(location = 0) out float out_z;

void main() {
    gl_Position = vec4(in_position.xy * pc.scale + pc.offset, 0.0, 1.0);
    out_z = in_position.z;
}
