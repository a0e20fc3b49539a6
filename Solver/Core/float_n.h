#pragma once
// Vector and matrix helpers used by kernels and host loops alike.
#include <cmath>

#include "nuvra/vector.h"

namespace tolv {

using nuvra::float2;
using nuvra::float2x2;
using nuvra::float3;
using nuvra::float3x3;
using nuvra::float4;
using nuvra::float4x4;
using nuvra::int2;
using nuvra::int3;
using nuvra::int4;
using nuvra::uint;
using nuvra::uint2;
using nuvra::uint3;
using nuvra::uint4;
using nuvra::ulong;
using nuvra::ushort;

// True when at least one component is NaN.
inline bool is_nan_float3(const float3 &v) {
    bool r = false;
    for (int i = 0; i < 3; ++i)
        if (std::isnan(v[i])) r = true;
    return r;
}

// True when at least one component is +inf or -inf.
inline bool is_inf_float3(const float3 &v) {
    bool r = false;
    for (int i = 0; i < 3; ++i)
        if (std::isinf(v[i])) r = true;
    return r;
}

// a * b^T: column j is a * b[j], so entry (row i, column j) is a[i] * b[j].
inline float3x3 outer_product(const float3 &a, const float3 &b) {
    return nuvra::make_float3x3(a * b[0], a * b[1], a * b[2]);
}

}  // namespace tolv
