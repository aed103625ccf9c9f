// Fixed tables of the channel voice path: gains, envelope rates, resonance
// and pitch LFO.
#pragma once

#include "runtime/types.h"

namespace quarl::aica::tables {

// 32768 * 2^(-i/16), rounded down; 16 steps halve the amplitude.
const s32* attenuation();
// Attenuation steps of a 4-bit level or pan value (DISDL, IMXL, DIPAN).
extern const u32 level[16];
// Envelope increment per sample in 1/65536 of a 10-bit step, by effective rate.
extern const u32 rate[64];
// Divisor of the attack step, by effective rate; 0 holds the attack.
extern const u32 attack[64];
// Filter resonance adjustment in 1/4096, by Q.
extern const s32 resonance[32];
// Pitch LFO multipliers in 1/1024: plfo(depth)[wave value].
const s32* plfo(u32 depth);

}  // namespace quarl::aica::tables
