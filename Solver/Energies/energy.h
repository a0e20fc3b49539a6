#pragma once
// The abstract energy term. Each term owns the kernels of its energy, its per-element
// gradient and Hessian blocks, and reports its entry of the per-term energy array.
#include <cstddef>
#include <vector>

#include "Solver/Core/float_n.h"
#include "nuvra/runtime.h"

namespace tolv {

struct AsyncCompiler;

// Entries of the per-term energy array (eight floats on the device).
enum class EnergyTerm : uint {
    SoftInertia = 0,
    GroundCollision = 1,
    StretchSpring = 2,
    StretchFace = 3,
    ClothBending = 4,
    RigidInertia = 5,
    AbdOrthogonality = 6,
    GroundFriction = 7,
};
inline constexpr size_t kNumEnergyTerms = 8;
inline constexpr const char *kEnergyTermNames[kNumEnergyTerms] = {
    "Inertia Soft Body", "Ground Collision",   "Stretch Spring",    "Stretch Face",
    "Cloth Bending",     "Inertia Rigid Body", "ABD Orthogonality", "Ground Friction"};

class Energy {
public:
    virtual ~Energy() = default;
    // Builds the term's kernels on the compiler's device.
    virtual void compile(AsyncCompiler &compiler) = 0;
    // Does nothing in every term.
    virtual void noop_hook() {}
    // The term's own entry of the host copy of the per-term energy array.
    virtual double get_energy(const std::vector<float> &host_energy_per_term) const = 0;

protected:
    Energy() = default;
    Energy(const Energy &) = delete;
    Energy &operator=(const Energy &) = delete;

    static double energy_entry(const std::vector<float> &host_energy_per_term, EnergyTerm term) {
        const size_t i = size_t(term);
        if (i >= host_energy_per_term.size())
            nuvra::log_fatal("Per-term energy array holds {} entries, entry {} requested", host_energy_per_term.size(), i);
        return double(host_energy_per_term[i]);
    }
};

}  // namespace tolv
