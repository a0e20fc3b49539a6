/*
 * Fixes the 80-byte, 16-byte-aligned layout of a record of five 16-byte vectors and checks it at
 * compile time, so that a change of layout stops the build.
 */
#pragma once
// Per-task summary that the device evaluation of candidate combinations accumulates.
#include <cstddef>
#include <type_traits>

#include "Solver/Core/float_n.h"

namespace tolv {

struct alignas(16) PRPDeviceComboSummary {
    uint4 counts0;
    float4 eval0;
    float4 eval1;
    uint4 frontier0;
    uint4 frontier1;
};
static_assert(sizeof(PRPDeviceComboSummary) == 80 && alignof(PRPDeviceComboSummary) == 16);
// The size check alone would miss two swapped members.
static_assert(offsetof(PRPDeviceComboSummary, eval0) == 16 && offsetof(PRPDeviceComboSummary, eval1) == 32 &&
              offsetof(PRPDeviceComboSummary, frontier0) == 48 && offsetof(PRPDeviceComboSummary, frontier1) == 64);
static_assert(std::is_trivially_copyable_v<PRPDeviceComboSummary>);

}  // namespace tolv
