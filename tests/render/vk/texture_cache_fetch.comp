#version 450
// Copies one level of a sampled texture, texel by texel, into a buffer of
// RGBA8 words.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 1, binding = 0) buffer Out { uint pixels[]; } result;
layout(push_constant) uniform Params { int lod; int width; int height; } params;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= params.width || p.y >= params.height) return;
  result.pixels[p.y * params.width + p.x] = packUnorm4x8(texelFetch(tex, p, params.lod));
}
