#version 450
layout(push_constant) uniform Fill { vec4 colour; } fill;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = fill.colour; }
