#pragma once
// Memory breakdown of a set-up solver: every array of its host and device records, the
// registered objects' mesh copies, and the device's live buffer bytes for comparison.
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/record_footprint.h"

namespace tolv {

class NewtonSolver;

struct SolverFootprint {
    std::vector<FootprintEntry> entries;
    uint64_t device_live_bytes = 0;  // all buffers alive on the solver's device (0 without a device)
    uint num_verts = 0;

    uint64_t total() const;
    // Bytes of one group; contact = false leaves out the collision record (contact buffers).
    uint64_t group_total(FootprintGroup group) const;
    uint64_t total_without_contact() const { return total() - group_total(FootprintGroup::Contact); }
};

SolverFootprint solver_footprint(const NewtonSolver &solver);

}  // namespace tolv
