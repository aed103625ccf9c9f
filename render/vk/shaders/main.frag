// Display-list polygons: PowerVR2 texturing, offset colour, fog and
// punch-through chosen per draw by the flags word, and depth from 1/w.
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

layout(set = 0, binding = 0) uniform sampler2D tex;

layout(location = 0) in vec4 in_base;
layout(location = 1) in vec4 in_offset;
layout(location = 2) in vec3 in_uvz;
layout(location = 3) in float in_fog;

layout(location = 0) out vec4 out_colour;

const int kShading = 0x3;
const int kTextured = 1 << 2;
const int kIgnoreTextureAlpha = 1 << 3;
const int kOffsetColour = 1 << 4;
const int kPunchThrough = 1 << 5;
const int kUseAlpha = 1 << 6;
const int kClipOutside = 1 << 9;

void main() {
    int flags = pc.flags;
    float z = in_uvz.z;
    // Sampled before any discard so the derivatives stay defined; an
    // untextured draw has the white texture bound.
    vec4 t = texture(tex, in_uvz.xy / z);

    if ((flags & kClipOutside) != 0) {
        vec2 p = gl_FragCoord.xy;
        if (p.x >= pc.clip_rect.x && p.x < pc.clip_rect.z && p.y >= pc.clip_rect.y && p.y < pc.clip_rect.w)
            discard;
    }

    vec4 base = in_base / z;
    vec4 offs = in_offset / z;
    if ((flags & kUseAlpha) == 0) base.a = 1.0;

    int fog_mode = (flags >> 7) & 3;
    vec4 colour = base;
    if (fog_mode == 3) colour = vec4(pc.fog_table_colour.rgb, in_fog);

    if ((flags & kTextured) != 0) {
        if ((flags & kIgnoreTextureAlpha) != 0) t.a = 1.0;
        int shading = flags & kShading;
        if (shading == 0)
            colour = t;
        else if (shading == 1)
            colour = vec4(t.rgb * base.rgb, t.a);
        else if (shading == 2)
            colour = vec4(mix(base.rgb, t.rgb, t.a), base.a);
        else
            colour = vec4(t.rgb * base.rgb, t.a * base.a);
    }

    if ((flags & kOffsetColour) != 0) colour.rgb += offs.rgb;

    if (fog_mode == 0)
        colour.rgb = mix(colour.rgb, pc.fog_table_colour.rgb, clamp(in_fog, 0.0, 1.0));
    else if (fog_mode == 1 && (flags & kOffsetColour) != 0)
        colour.rgb = mix(colour.rgb, pc.fog_vertex_colour.rgb, clamp(offs.a, 0.0, 1.0));

    if ((flags & kPunchThrough) != 0) {
        float a = round(colour.a * 255.0) * (1.0 / 255.0);
        if (a < pc.alpha_ref) discard;
        colour.a = 1.0;
    }

    out_colour = clamp(colour, 0.0, 1.0);
    // Depth grows toward the viewer; clamped because values outside [0, 1]
    // are left to the driver when depth clamping is off.
    gl_FragDepth = clamp(log2(1.0 + max(100000.0 * z, -0.999999)) * (1.0 / 34.0), 0.0, 1.0);
}
