#pragma once
// Shared pieces of the per-element energy math: result records, status bits and the
// inertia switches. Everything here is plain inline code on the vector types, so the
// same functions run inside thread kernels and inside the CPU loops.
#include <cmath>
#include <limits>

#include "Application/scene_params.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// Status bits of one element evaluation. When any bit is set the element's gradients
// and blocks are all zero, so no NaN reaches the assembly; the caller counts and logs.
enum ElementStatusBits : uint {
    kElementOk = 0u,
    kElementBadInput = 1u << 0,  // a non-finite position, target or step parameter
    kElementBadRest = 1u << 1,   // non-finite or degenerate rest data or material constants
    kElementSingular = 1u << 2,  // the configuration has no finite value (overflow, barrier at or below zero distance)
};

// Statuses for which the element has no finite value at its positions (its energy is
// +inf, so a line search rejects the state). Bad rest data gives zero outputs and energy.
// In the solver every flagged element fails the frame: the gradient kernels and loops
// hand it on with NaN gradients (see expose_non_finite), so the assembly refuses the
// system instead of silently leaving the element out. Setup refuses rest data without a
// finite value, so bad rest data in a frame is data that turned invalid.
inline constexpr uint kElementNonFinite = kElementBadInput | kElementSingular;

// Text for a log line; the first set bit wins.
inline const char *element_status_message(uint status) {
    if (status & kElementBadInput) return "non-finite position or parameter";
    if (status & kElementBadRest) return "non-finite or degenerate rest data";
    if (status & kElementSingular) return "singular configuration";
    return "ok";
}

inline bool is_finite(float v) { return std::isfinite(v); }
inline bool is_finite(const float2 &v) { return std::isfinite(v.x) && std::isfinite(v.y); }
inline bool is_finite(const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool is_finite(const float4 &v) { return is_finite(v.xyz()) && std::isfinite(v.w); }
inline bool is_finite(const float2x2 &m) { return is_finite(m[0]) && is_finite(m[1]); }
inline bool is_finite(const float3x3 &m) { return is_finite(m[0]) && is_finite(m[1]) && is_finite(m[2]); }
inline bool is_finite(const float4x4 &m) {
    return is_finite(m[0]) && is_finite(m[1]) && is_finite(m[2]) && is_finite(m[3]);
}

inline constexpr float kElementInfinity = std::numeric_limits<float>::infinity();

// Energy of one element. A flagged element reports +inf (bad input, singular
// configuration: the state cannot be accepted by a line search) or 0 (bad rest data:
// the element has no valid rest state and is left out).
struct ElementEnergy {
    float energy = 0.0f;
    uint status = kElementOk;
};

inline ElementEnergy flagged_energy(uint status) {
    return {(status & (kElementBadInput | kElementSingular)) ? kElementInfinity : 0.0f, status};
}

// Gradients and 3x3 blocks of an element of N points: gradients[i] belongs to point i,
// hessians[N * i + j] is the block (i, j), column-major (column c holds the derivatives
// with respect to component c of point j).
template <uint N> struct ElementGradientHessian {
    float3 gradients[N]{};
    float3x3 hessians[N * N]{};
    uint status = kElementOk;

    float3x3 &block(uint i, uint j) { return hessians[N * i + j]; }
    const float3x3 &block(uint i, uint j) const { return hessians[N * i + j]; }

    bool outputs_finite() const {
        bool ok = true;
        for (uint i = 0; i < N; ++i) ok = ok && is_finite(gradients[i]);
        for (uint i = 0; i < N * N; ++i) ok = ok && is_finite(hessians[i]);
        return ok;
    }
    // Sets the status and zeroes every output.
    void flag(uint status_bits) {
        *this = ElementGradientHessian{};
        status = status_bits;
    }
    // Turns non-finite outputs of otherwise valid inputs into a flagged, zeroed result.
    void check_outputs() {
        if (status == kElementOk && !outputs_finite()) flag(kElementSingular);
    }
    // For any flagged status: NaN gradients (blocks stay zero) for the assembly to find.
    void expose_non_finite() {
        if (status == kElementOk) return;
        for (uint i = 0; i < N; ++i) gradients[i] = float3(std::numeric_limits<float>::quiet_NaN());
    }
};

// Which parts of an inertia term are on, shared by the soft-vertex and affine-body inertia.
struct InertiaSwitches {
    bool gradient = true;  // gradient and energy
    bool hessian = true;   // diagonal blocks
};

// In quasi-static mode a free point keeps only what the inertia mode asks for, a fixed
// point keeps its whole term; static mode drops the blocks of every point.
inline InertiaSwitches inertia_switches(bool fixed, bool quasi_static, bool static_mode, QuasiStaticInertiaMode mode) {
    InertiaSwitches s;
    s.gradient = !quasi_static || fixed || mode == QuasiStaticInertiaMode::Full;
    s.hessian = !static_mode && (!quasi_static || fixed || mode != QuasiStaticInertiaMode::Off);
    return s;
}

}  // namespace tolv
