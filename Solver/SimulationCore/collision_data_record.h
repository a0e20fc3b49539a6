#pragma once
// The collision record: broad-phase candidate lists, contact pairs and contact Hessian
// blocks of the narrow phase, edge-face intersection pairs, their counters, the
// contact energy and the time of impact of the line search. The same 25 members exist
// on the host (downloaded copies and host-path data) and on the device.
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// Container is std::vector on the host and nuvra::compute::Buffer on the device.
template <template <typename...> class Container> struct CollisionData {
    Container<uint> broad_phase_collision_count;   // word 2 VF, 3 EE, 4 EF candidate pairs
    Container<uint> narrow_phase_collision_count;  // word 0 contact pairs, word 1 EF pairs, ...
    Container<uint> broad_phase_list_vf;           // two words per candidate pair
    Container<uint> broad_phase_list_ee;
    Container<float> toi_per_dof;     // time of impact of the line-search collision test
    Container<float> contact_energy;  // contact and friction energy accumulators
    Container<CollisionPair::CollisionPairTemplate> narrow_phase_list;
    Container<uint2> narrow_phase_list_indices;
    Container<uint> sa_triplet_info;
    Container<MatrixTriplet3x3> sa_cgA_contact_offdiag_triplet;
    Container<uint2> sa_cgA_contact_offdiag_triplet_indices;
    Container<uint2> sa_cgA_contact_offdiag_triplet_indices2;
    Container<uint> sa_cgA_contact_offdiag_triplet_property;
    Container<uint> sa_cgA_contact_offdiag_triplet_property2;
    Container<uint> contact_dof_work0;
    Container<uint> contact_dof_work1;
    Container<uint> contact_dof_count0;
    Container<uint> contact_dof_count1;
    Container<uint> contact_dof_offset0;
    Container<uint> contact_dof_offset1;
    Container<uint> narrow_phase_count_saved;  // contact-pair count of the first Newton iteration
    Container<uint> vert_collision_work;
    Container<uint> broad_phase_list_ef;
    Container<CollisionPair::EfPair> narrow_phase_list_ef;
    Container<uint2> narrow_phase_list_ef_indices;

    // The 25 members in declaration order (the contact kernels' binding groups read them).
    auto buffers() const {
        return std::tie(broad_phase_collision_count, narrow_phase_collision_count, broad_phase_list_vf,
                        broad_phase_list_ee, toi_per_dof, contact_energy, narrow_phase_list, narrow_phase_list_indices,
                        sa_triplet_info, sa_cgA_contact_offdiag_triplet, sa_cgA_contact_offdiag_triplet_indices,
                        sa_cgA_contact_offdiag_triplet_indices2, sa_cgA_contact_offdiag_triplet_property,
                        sa_cgA_contact_offdiag_triplet_property2, contact_dof_work0, contact_dof_work1,
                        contact_dof_count0, contact_dof_count1, contact_dof_offset0, contact_dof_offset1,
                        narrow_phase_count_saved, vert_collision_work, broad_phase_list_ef, narrow_phase_list_ef,
                        narrow_phase_list_ef_indices);
    }
};

// Bytes of the collision-detection working set: element count times element size over
// every member except the per-vertex work array and the edge-face candidate list. The
// host record counts its current array lengths, the device record its buffer sizes.
template <template <typename...> class Container> uint64_t count_collision_buffer_bytes(const CollisionData<Container> &c) {
    uint64_t bytes = 0;
    auto add = [&](const auto &array) {
        bytes += uint64_t(array.size()) * sizeof(typename std::decay_t<decltype(array)>::value_type);
    };
    add(c.broad_phase_collision_count);
    add(c.narrow_phase_collision_count);
    add(c.broad_phase_list_vf);
    add(c.broad_phase_list_ee);
    add(c.toi_per_dof);
    add(c.contact_energy);
    add(c.narrow_phase_list);
    add(c.narrow_phase_list_indices);
    add(c.sa_triplet_info);
    add(c.sa_cgA_contact_offdiag_triplet);
    add(c.sa_cgA_contact_offdiag_triplet_indices);
    add(c.sa_cgA_contact_offdiag_triplet_indices2);
    add(c.sa_cgA_contact_offdiag_triplet_property);
    add(c.sa_cgA_contact_offdiag_triplet_property2);
    add(c.contact_dof_work0);
    add(c.contact_dof_work1);
    add(c.contact_dof_count0);
    add(c.contact_dof_count1);
    add(c.contact_dof_offset0);
    add(c.contact_dof_offset1);
    add(c.narrow_phase_count_saved);
    add(c.narrow_phase_list_ef);
    add(c.narrow_phase_list_ef_indices);
    return bytes;
}

}  // namespace tolv
