// Black with alpha 1 - shadow scale (in the alpha_ref slot), so the
// darkening pass's source-alpha blend leaves colour * shadow scale; depth as
// for the polygons, so the volume passes test against them.
#version 450

layout(push_constant) uniform DrawConstants {
    layout(offset = 0) vec2 scale;
    layout(offset = 8) vec2 offset;
    layout(offset = 16) int flags;
    layout(offset = 20) float alpha_ref;
} pc;

layout(location = 0) in float in_z;

layout(location = 0) out vec4 out_colour;

void main() {
    out_colour = vec4(0.0, 0.0, 0.0, pc.alpha_ref);
    gl_FragDepth = clamp(log2(1.0 + max(100000.0 * in_z, -0.999999)) * (1.0 / 34.0), 0.0, 1.0);
}
