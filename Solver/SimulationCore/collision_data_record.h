#pragma once
// The collision record: broad-phase candidate lists, contact pairs and contact Hessian
// blocks of the narrow phase, edge-face intersection pairs, their counters, the
// contact energy and the time of impact of the line search. The same 25 members exist
// on the host (downloaded copies and host-path data) and on the device.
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
};

}  // namespace tolv
