/*
 * Turns a data record into a flat list of named and grouped byte counts, one entry per visited
 * array member. append_record_footprint is the way in: the record's type selects a
 * visit_record_arrays overload, which hands each listed member to a callback, and the callback
 * measures it with owned_bytes and contiguous_storage and stores a FootprintEntry. The records are
 * only read, and no state is kept between calls. Memory shared by a host and a device record is
 * counted on the host side alone. The member lists are written by hand, so a new field is counted
 * only after it is added to its visitor.
 */
#pragma once
// Bytes held by the data records, member by member, for the memory breakdown of a
// simulation. Host lists count their capacity (nested lists and sets their elements too),
// device buffers their size. Scalars and fixed-size members are not counted.
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/BroadPhase/lbvh_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// Each visited array gets exactly one group, so sums over the groups add up to the total without
// overlap. The visitors in this header never report Objects. Count must stay last, as its value is
// the number of groups before it; a new group goes in front of it and also needs a name in
// footprint_group_name.
enum class FootprintGroup : uint {
    State,           // DOF and vertex states, maps and flags
    Mesh,            // the flattened mesh record
    ElementData,     // element lists, rest data and per-DOF element lists of the energy terms
    ElementOutputs,  // per-element gradients, Hessian blocks and their triplet positions
    Clusters,        // conflict-free clusters
    HessianLayout,   // diagonal blocks, off-diagonal triplets, their layout and the DOF adjacency
    SolverWork,      // linear-solver vectors and scratch
    CollisionSets,   // collision vertex, edge and face sets with per-vertex contact parameters
    Hierarchy,       // broad-phase hierarchy buffers
    Contact,         // collision record: candidate lists, contact pairs and their blocks
    Untangling,      // intersection resolver buffers
    Objects,         // the registered objects' own copies of their meshes
    Count
};

const char *footprint_group_name(FootprintGroup group);

namespace detail {
// These traits match the bare type only: a const or reference-qualified vector or buffer falls to
// the false case. owned_bytes and contiguous_storage deduce T from a const T & parameter, which
// already drops both; other users have to strip them first.
template <typename T> struct is_std_vector : std::false_type {};
template <typename T, typename A> struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <typename T> struct is_std_set : std::false_type {};
template <typename T, typename C, typename A> struct is_std_set<std::set<T, C, A>> : std::true_type {};
template <typename T> struct is_buffer : std::false_type {};
template <typename T> struct is_buffer<nuvra::compute::Buffer<T>> : std::true_type {};
}  // namespace detail

// Heap bytes owned by a value: a list's capacity plus what its elements own, a set's
// nodes (value and an estimated 32 bytes of node links), a device buffer's size (none
// for a buffer over host memory: the host array counts it).
template <typename T> uint64_t owned_bytes(const T &value);

// Being a non-template, this overload wins over the template for a contour record, so a list of
// such records can be measured by the same recursion. It returns only what the three members own;
// the record's own size is already in the capacity term of the list that holds it. A further
// heap-owning member has to be added to the sum to be counted.
inline uint64_t owned_bytes(const PRPContourRecord &r) {
    return owned_bytes(r.loop_pairs) + owned_bytes(r.boundary_pairs) + owned_bytes(r.loop_pair_on_boundary);
}

// The branch is chosen at compile time from the type, so each instantiation compiles only calls
// that its type has. Nested containers are handled by recursion. With 24-byte vector objects, an
// outer list of capacity 4 holding three uint lists of capacity 2, 0 and 5 gives 4 x 24 + (2 + 0 +
// 5) x 4 = 124 bytes.
template <typename T> uint64_t owned_bytes(const T &value) {
    if constexpr (detail::is_buffer<T>::value) {
        // In the SharedWithHost form many device buffers lie over host arrays. Counting them here
        // as well would add the same memory twice when the host and device records are summed.
        return value.owns_memory() ? value.size_bytes() : 0;
    } else if constexpr (detail::is_std_vector<T>::value) {
        using E = typename T::value_type;
        // Capacity is what the list holds on the heap, so space reserved or left over from a
        // larger size is included. A list that was cleared but not shrunk therefore still shows
        // its old bytes.
        uint64_t bytes = uint64_t(value.capacity()) * sizeof(E);
        // Trivially copyable elements are taken to own no heap, which spares a walk over large
        // plain arrays. For other elements the loop visits the live ones only; slots between size
        // and capacity contain no objects that could own anything.
        if constexpr (!std::is_trivially_copyable_v<E>)
            for (const E &e : value) bytes += owned_bytes(e);
        return bytes;
    } else if constexpr (detail::is_std_set<T>::value) {
        // A set has no capacity, so its cost follows from the number of nodes: ten uint values
        // count as 10 x (4 + 32) = 360 bytes. The result is an estimate, unlike the vector and
        // buffer branches.
        return uint64_t(value.size()) * (sizeof(typename T::value_type) + 32u);
    } else {
        // The condition depends on T, so it is tested only for types that reach this branch. A
        // container that none of the branches knows, such as a map, stops the build instead of
        // being reported as zero bytes. Plain values pass and own nothing; that includes raw
        // pointers, whose targets are not followed.
        static_assert(std::is_trivially_copyable_v<T>, "owned_bytes: unknown container");
        return 0;
    }
}

// f(group, name, member) for every array member of a record, in declaration order.
template <template <typename...> class C, typename Index, typename F>
void visit_element_group(const char *name, const ElementGroups::Common<C, Index> &g, F &&f) {
    // The parameter is the common base of the element groups, so C and Index are deduced from
    // whichever group is passed and one function serves groups with different index types. Only
    // the shared members are reported here; the caller adds the group's own arrays afterwards
    // under the same name. The callback is called repeatedly and is therefore never forwarded.
    f(FootprintGroup::ElementOutputs, name, "triplet_indices", g.triplet_indices);
    f(FootprintGroup::ElementOutputs, name, "gradients", g.gradients);
    f(FootprintGroup::ElementOutputs, name, "hessians", g.hessians);
    // On the host these nested lists are freed by release_setup_only_lists, while the CSR form on
    // the next line stays. A footprint taken before that release is larger than one taken after
    // it.
    f(FootprintGroup::ElementData, name, "vert_adj_element_lists", g.vert_adj_element_lists);
    f(FootprintGroup::ElementData, name, "vert_adj_elements", g.vert_adj_elements);
    f(FootprintGroup::ElementData, name, "indices", g.indices);
}

// Works for the host and the device instance alike, since C is deduced from the record. The
// callback must accept any member type, in practice a generic lambda. The empty second argument
// marks a member outside the element groups. The name strings are not tied to the fields by the
// compiler, so a renamed field needs its string changed by hand.
template <template <typename...> class C, typename F> void visit_record_arrays(const SimulationData<C> &d, F &&f) {
    // The step states have their own memory in both records and count in each, even in the shared
    // storage form. The rest state and the vertex-DOF maps are shared in that form, so their
    // device entries then show zero bytes.
    f(FootprintGroup::State, "", "q_rest", d.q_rest);
    f(FootprintGroup::State, "", "q_v_rest", d.q_v_rest);
    f(FootprintGroup::State, "", "q_iter", d.q_iter);
    f(FootprintGroup::State, "", "q_v_iter", d.q_v_iter);
    f(FootprintGroup::State, "", "q_iter_start", d.q_iter_start);
    f(FootprintGroup::State, "", "q_step_start", d.q_step_start);
    f(FootprintGroup::State, "", "q_tilde", d.q_tilde);
    f(FootprintGroup::State, "", "q_direction", d.q_direction);
    f(FootprintGroup::State, "", "vert_property", d.vert_property);
    f(FootprintGroup::State, "", "q", d.q);
    f(FootprintGroup::State, "", "q_v", d.q_v);
    f(FootprintGroup::State, "", "x_local_rest", d.x_local_rest);
    f(FootprintGroup::State, "", "x_rest", d.x_rest);
    f(FootprintGroup::State, "", "v_rest", d.v_rest);
    f(FootprintGroup::State, "", "x_iter", d.x_iter);
    f(FootprintGroup::State, "", "x_direction", d.x_direction);
    f(FootprintGroup::State, "", "v_iter", d.v_iter);
    f(FootprintGroup::State, "", "x_step_start", d.x_step_start);
    f(FootprintGroup::State, "", "x_iter_start", d.x_iter_start);
    f(FootprintGroup::State, "", "ground_friction_carry", d.ground_friction_carry);
    f(FootprintGroup::State, "", "vert_to_dof", d.vert_to_dof);
    f(FootprintGroup::State, "", "dof_is_fixed", d.dof_is_fixed);
    f(FootprintGroup::State, "", "dof_property", d.dof_property);
    f(FootprintGroup::State, "", "x", d.x);
    f(FootprintGroup::State, "", "v", d.v);
    f(FootprintGroup::State, "", "dof_count", d.dof_count);
    f(FootprintGroup::State, "", "energy_per_term", d.energy_per_term);
    f(FootprintGroup::State, "", "vert_to_body", d.vert_to_body);
    f(FootprintGroup::State, "", "body_to_mesh", d.body_to_mesh);
    f(FootprintGroup::CollisionSets, "", "collision_verts", d.collision_verts);
    f(FootprintGroup::CollisionSets, "", "collision_edges", d.collision_edges);
    f(FootprintGroup::CollisionSets, "", "collision_faces", d.collision_faces);
    f(FootprintGroup::CollisionSets, "", "vert_d_hat", d.vert_d_hat);
    f(FootprintGroup::CollisionSets, "", "vert_thickness", d.vert_thickness);
    f(FootprintGroup::CollisionSets, "", "vert_friction_mu", d.vert_friction_mu);
    // Clustering is not part of setup: the cluster members that init_constraint_clusters builds
    // stay empty until it is called, and zero bytes here are then the normal result.
    f(FootprintGroup::Clusters, "", "clustered_spring_indices", d.clustered_spring_indices);
    f(FootprintGroup::Clusters, "", "clustered_spring_rest_length", d.clustered_spring_rest_length);
    f(FootprintGroup::Clusters, "", "clustered_bending_indices", d.clustered_bending_indices);
    f(FootprintGroup::Clusters, "", "clustered_bending_rest_angle", d.clustered_bending_rest_angle);
    f(FootprintGroup::Clusters, "", "clustered_bending_quadratic_form", d.clustered_bending_quadratic_form);
    f(FootprintGroup::Clusters, "", "spring_clusters", d.spring_clusters);
    f(FootprintGroup::Clusters, "", "spring_cluster_prefix", d.spring_cluster_prefix);
    f(FootprintGroup::Clusters, "", "clustered_spring_values", d.clustered_spring_values);
    f(FootprintGroup::Clusters, "", "bending_clusters", d.bending_clusters);
    f(FootprintGroup::Clusters, "", "bending_cluster_prefix", d.bending_cluster_prefix);
    f(FootprintGroup::Clusters, "", "clustered_bending_values", d.clustered_bending_values);
    f(FootprintGroup::Clusters, "", "vert_cluster_prefix", d.vert_cluster_prefix);
    f(FootprintGroup::Clusters, "", "vert_clusters", d.vert_clusters);
    f(FootprintGroup::Clusters, "", "vert_cluster_id", d.vert_cluster_id);
    f(FootprintGroup::Clusters, "", "vert_cluster_values", d.vert_cluster_values);
    f(FootprintGroup::Clusters, "", "vert_cluster_matrices", d.vert_cluster_matrices);
    f(FootprintGroup::SolverWork, "", "dof_locks", d.dof_locks);
    // When init_solver_work_arrays runs in the shared form, the device entries of the solution,
    // the preconditioner and the work vectors come out as zero. The right-hand side keeps its own
    // device memory and is counted in both records.
    f(FootprintGroup::SolverWork, "", "cg_x", d.cg_x);
    f(FootprintGroup::SolverWork, "", "cg_b", d.cg_b);
    // Groups interleave here, because the order follows the record and not the groups: solver work
    // arrays stand before and after these three. Totals per group must be summed by the group
    // value, not by taking runs of neighbouring entries.
    f(FootprintGroup::HessianLayout, "", "hessian_diag", d.hessian_diag);
    f(FootprintGroup::HessianLayout, "", "hessian_triplets", d.hessian_triplets);
    f(FootprintGroup::HessianLayout, "", "hessian_triplet_property", d.hessian_triplet_property);
    f(FootprintGroup::SolverWork, "", "cg_precond", d.cg_precond);
    f(FootprintGroup::SolverWork, "", "cg_work0", d.cg_work0);
    f(FootprintGroup::SolverWork, "", "cg_work1", d.cg_work1);
    f(FootprintGroup::SolverWork, "", "cg_work2", d.cg_work2);
    f(FootprintGroup::SolverWork, "", "cg_work3", d.cg_work3);
    f(FootprintGroup::SolverWork, "", "cg_block_sums", d.cg_block_sums);
    f(FootprintGroup::SolverWork, "", "cg_reduce_scratch", d.cg_reduce_scratch);
    // The nested lists are setup data that release_setup_only_lists frees on the host; the CSR
    // array below them keeps the same adjacency for later use.
    f(FootprintGroup::HessianLayout, "", "vert_adj_vert_lists", d.vert_adj_vert_lists);
    f(FootprintGroup::HessianLayout, "", "vert_adj_verts", d.vert_adj_verts);
    f(FootprintGroup::ElementData, "", "abd_mass_matrix_full", d.abd_mass_matrix_full);
    // Each term is reported as its common arrays followed by its own. The group name is part of an
    // entry's identity, as member names repeat: "gradients" occurs in all seven groups and
    // "stiffness" in four. The string passed here and the ones on the term's own lines must agree,
    // or the term is split in two in the breakdown.
    visit_element_group("stretch_spring", d.stretch_spring, f);
    f(FootprintGroup::ElementData, "stretch_spring", "rest_length", d.stretch_spring.rest_length);
    f(FootprintGroup::ElementData, "stretch_spring", "stiffness", d.stretch_spring.stiffness);
    visit_element_group("stretch_face", d.stretch_face, f);
    f(FootprintGroup::ElementData, "stretch_face", "rest_area", d.stretch_face.rest_area);
    f(FootprintGroup::ElementData, "stretch_face", "stiffness", d.stretch_face.stiffness);
    f(FootprintGroup::ElementData, "stretch_face", "inv_rest_shape", d.stretch_face.inv_rest_shape);
    visit_element_group("bending_edge", d.bending_edge, f);
    f(FootprintGroup::ElementData, "bending_edge", "rest_angle", d.bending_edge.rest_angle);
    f(FootprintGroup::ElementData, "bending_edge", "stiffness", d.bending_edge.stiffness);
    f(FootprintGroup::ElementData, "bending_edge", "quadratic_form", d.bending_edge.quadratic_form);
    f(FootprintGroup::ElementData, "bending_edge", "weight", d.bending_edge.weight);
    visit_element_group("abd_orthogonality", d.abd_orthogonality, f);
    f(FootprintGroup::ElementData, "abd_orthogonality", "stiffness", d.abd_orthogonality.stiffness);
    f(FootprintGroup::ElementData, "abd_orthogonality", "volume", d.abd_orthogonality.volume);
    visit_element_group("stress_tet", d.stress_tet, f);
    f(FootprintGroup::ElementData, "stress_tet", "rest_volume", d.stress_tet.rest_volume);
    f(FootprintGroup::ElementData, "stress_tet", "lame", d.stress_tet.lame);
    f(FootprintGroup::ElementData, "stress_tet", "inv_rest_shape", d.stress_tet.inv_rest_shape);
    visit_element_group("abd_inertia", d.abd_inertia, f);
    f(FootprintGroup::ElementData, "abd_inertia", "inertia_weight", d.abd_inertia.inertia_weight);
    f(FootprintGroup::ElementData, "abd_inertia", "mass_matrix", d.abd_inertia.mass_matrix);
    visit_element_group("soft_inertia", d.soft_inertia, f);
    f(FootprintGroup::ElementData, "soft_inertia", "mass", d.soft_inertia.mass);
    f(FootprintGroup::ElementData, "soft_inertia", "inertia_weight", d.soft_inertia.inertia_weight);
}

// All members go to the one group Mesh. The host-only tables are plain vectors in the device
// instance too, where they stay empty, so a device mesh record also yields entries that are marked
// as host memory and hold zero bytes. Host and device totals should be split by the entry's device
// flag, not by the record's name.
template <template <typename...> class C, typename F> void visit_record_arrays(const MeshData<C> &d, F &&f) {
    f(FootprintGroup::Mesh, "", "sa_rest_x", d.sa_rest_x);
    // This array and the others that MeshData marks as freed after setup stay in the list. They
    // show their full size while the records are being built and nothing once they have been
    // released.
    f(FootprintGroup::Mesh, "", "sa_rest_v", d.sa_rest_v);
    f(FootprintGroup::Mesh, "", "sa_model_x", d.sa_model_x);
    f(FootprintGroup::Mesh, "", "sa_scaled_model_x", d.sa_scaled_model_x);
    f(FootprintGroup::Mesh, "", "sa_material_x", d.sa_material_x);
    f(FootprintGroup::Mesh, "", "sa_faces", d.sa_faces);
    f(FootprintGroup::Mesh, "", "sa_edges", d.sa_edges);
    f(FootprintGroup::Mesh, "", "sa_dihedral_edges", d.sa_dihedral_edges);
    f(FootprintGroup::Mesh, "", "sa_tets", d.sa_tets);
    f(FootprintGroup::Mesh, "", "sa_mesh_face_orientation", d.sa_mesh_face_orientation);
    f(FootprintGroup::Mesh, "", "sa_mesh_mass", d.sa_mesh_mass);
    f(FootprintGroup::Mesh, "", "sa_vert_mass", d.sa_vert_mass);
    f(FootprintGroup::Mesh, "", "sa_vert_mass_inv", d.sa_vert_mass_inv);
    f(FootprintGroup::Mesh, "", "sa_is_fixed", d.sa_is_fixed);
    f(FootprintGroup::Mesh, "", "sa_fixed_stiffness", d.sa_fixed_stiffness);
    f(FootprintGroup::Mesh, "", "sa_vert_mesh_type", d.sa_vert_mesh_type);
    f(FootprintGroup::Mesh, "", "sa_vert_local_id", d.sa_vert_local_id);
    f(FootprintGroup::Mesh, "", "sa_vert_mesh_id", d.sa_vert_mesh_id);
    f(FootprintGroup::Mesh, "", "sa_face_mesh_id", d.sa_face_mesh_id);
    f(FootprintGroup::Mesh, "", "sa_edge_mesh_id", d.sa_edge_mesh_id);
    f(FootprintGroup::Mesh, "", "sa_dihedral_edge_mesh_id", d.sa_dihedral_edge_mesh_id);
    f(FootprintGroup::Mesh, "", "sa_tet_mesh_id", d.sa_tet_mesh_id);
    f(FootprintGroup::Mesh, "", "sa_mesh_surface_area", d.sa_mesh_surface_area);
    f(FootprintGroup::Mesh, "", "sa_mesh_volume", d.sa_mesh_volume);
    f(FootprintGroup::Mesh, "", "sa_vert_area", d.sa_vert_area);
    f(FootprintGroup::Mesh, "", "sa_edge_area", d.sa_edge_area);
    f(FootprintGroup::Mesh, "", "sa_face_area", d.sa_face_area);
    f(FootprintGroup::Mesh, "", "sa_tet_volume", d.sa_tet_volume);
    f(FootprintGroup::Mesh, "", "sa_vert_volume", d.sa_vert_volume);
    f(FootprintGroup::Mesh, "", "sa_vert_thickness", d.sa_vert_thickness);
    f(FootprintGroup::Mesh, "", "sa_edge_thickness", d.sa_edge_thickness);
    f(FootprintGroup::Mesh, "", "sa_face_thickness", d.sa_face_thickness);
    f(FootprintGroup::Mesh, "", "sa_mesh_translation", d.sa_mesh_translation);
    f(FootprintGroup::Mesh, "", "sa_mesh_scale", d.sa_mesh_scale);
    f(FootprintGroup::Mesh, "", "sa_mesh_rotation", d.sa_mesh_rotation);
    // A CSR array costs its begin positions plus the concatenated lists. For a single tetrahedron
    // with 4 vertices and 6 edges, vert_neighbors holds 4 + 1 positions and 2 x 6 neighbours, as
    // each edge appears at both ends: 17 uints or 68 bytes.
    f(FootprintGroup::Mesh, "", "vert_neighbors", d.vert_neighbors);
    f(FootprintGroup::Mesh, "", "vert_adj_faces", d.vert_adj_faces);
    f(FootprintGroup::Mesh, "", "vert_adj_edges", d.vert_adj_edges);
    f(FootprintGroup::Mesh, "", "vert_adj_dihedral_edges", d.vert_adj_dihedral_edges);
    f(FootprintGroup::Mesh, "", "vert_adj_tets", d.vert_adj_tets);
    // The fixed-size tables cost the same for each edge or face however many neighbours it has,
    // since empty slots are stored as well. The full lists are counted separately in the CSR
    // arrays below.
    f(FootprintGroup::Mesh, "", "edge_adj_faces", d.edge_adj_faces);
    f(FootprintGroup::Mesh, "", "edge_adj_edges", d.edge_adj_edges);
    f(FootprintGroup::Mesh, "", "face_edges", d.face_edges);
    f(FootprintGroup::Mesh, "", "face_adj_faces", d.face_adj_faces);
    f(FootprintGroup::Mesh, "", "edge_adj_faces_csr", d.edge_adj_faces_csr);
    f(FootprintGroup::Mesh, "", "edge_adj_edges_csr", d.edge_adj_edges_csr);
    f(FootprintGroup::Mesh, "", "face_adj_faces_csr", d.face_adj_faces_csr);
    f(FootprintGroup::Mesh, "", "vert_prefix", d.vert_prefix);
    f(FootprintGroup::Mesh, "", "face_prefix", d.face_prefix);
    f(FootprintGroup::Mesh, "", "edge_prefix", d.edge_prefix);
    f(FootprintGroup::Mesh, "", "dihedral_edge_prefix", d.dihedral_edge_prefix);
    f(FootprintGroup::Mesh, "", "tet_prefix", d.tet_prefix);
    f(FootprintGroup::Mesh, "", "sorted_index_to_registration_id", d.sorted_index_to_registration_id);
    f(FootprintGroup::Mesh, "", "registration_id_to_sorted_index", d.registration_id_to_sorted_index);
    f(FootprintGroup::Mesh, "", "vert_component_id", d.vert_component_id);
    // Each inner list costs a vector object in the outer array even when it is empty, plus a heap
    // block of its own when it is not, so these tables take more than their CSR forms. After
    // release_setup_only_lists only the vertex-face and vertex-edge lists still hold memory; the
    // other six are reported with nothing.
    f(FootprintGroup::Mesh, "", "vert_neighbor_lists", d.vert_neighbor_lists);
    f(FootprintGroup::Mesh, "", "vert_adj_face_lists", d.vert_adj_face_lists);
    f(FootprintGroup::Mesh, "", "vert_adj_edge_lists", d.vert_adj_edge_lists);
    f(FootprintGroup::Mesh, "", "vert_adj_dihedral_edge_lists", d.vert_adj_dihedral_edge_lists);
    f(FootprintGroup::Mesh, "", "vert_adj_tet_lists", d.vert_adj_tet_lists);
    f(FootprintGroup::Mesh, "", "edge_adj_face_lists", d.edge_adj_face_lists);
    f(FootprintGroup::Mesh, "", "edge_adj_edge_lists", d.edge_adj_edge_lists);
    f(FootprintGroup::Mesh, "", "face_adj_face_lists", d.face_adj_face_lists);
    f(FootprintGroup::Mesh, "", "fixed_verts", d.fixed_verts);
    f(FootprintGroup::Mesh, "", "fixed_verts_per_mesh", d.fixed_verts_per_mesh);
}

// The candidate and contact lists are counted at their allocated size. The collision counts stored
// beside them say how much of a list is in use, but they do not enter the byte figures, so a step
// with few contacts shows the same footprint as a crowded one while the allocations are unchanged.
template <template <typename...> class C, typename F> void visit_record_arrays(const CollisionData<C> &d, F &&f) {
    f(FootprintGroup::Contact, "", "broad_phase_collision_count", d.broad_phase_collision_count);
    f(FootprintGroup::Contact, "", "narrow_phase_collision_count", d.narrow_phase_collision_count);
    f(FootprintGroup::Contact, "", "broad_phase_list_vf", d.broad_phase_list_vf);
    f(FootprintGroup::Contact, "", "broad_phase_list_ee", d.broad_phase_list_ee);
    f(FootprintGroup::Contact, "", "toi_per_dof", d.toi_per_dof);
    f(FootprintGroup::Contact, "", "contact_energy", d.contact_energy);
    f(FootprintGroup::Contact, "", "narrow_phase_list", d.narrow_phase_list);
    f(FootprintGroup::Contact, "", "narrow_phase_list_indices", d.narrow_phase_list_indices);
    f(FootprintGroup::Contact, "", "sa_triplet_info", d.sa_triplet_info);
    f(FootprintGroup::Contact, "", "sa_cgA_contact_offdiag_triplet", d.sa_cgA_contact_offdiag_triplet);
    f(FootprintGroup::Contact, "", "sa_cgA_contact_offdiag_triplet_indices", d.sa_cgA_contact_offdiag_triplet_indices);
    f(FootprintGroup::Contact, "", "sa_cgA_contact_offdiag_triplet_indices2", d.sa_cgA_contact_offdiag_triplet_indices2);
    f(FootprintGroup::Contact, "", "sa_cgA_contact_offdiag_triplet_property", d.sa_cgA_contact_offdiag_triplet_property);
    f(FootprintGroup::Contact, "", "sa_cgA_contact_offdiag_triplet_property2", d.sa_cgA_contact_offdiag_triplet_property2);
    f(FootprintGroup::Contact, "", "contact_dof_work0", d.contact_dof_work0);
    f(FootprintGroup::Contact, "", "contact_dof_work1", d.contact_dof_work1);
    f(FootprintGroup::Contact, "", "contact_dof_count0", d.contact_dof_count0);
    f(FootprintGroup::Contact, "", "contact_dof_count1", d.contact_dof_count1);
    f(FootprintGroup::Contact, "", "contact_dof_offset0", d.contact_dof_offset0);
    f(FootprintGroup::Contact, "", "contact_dof_offset1", d.contact_dof_offset1);
    f(FootprintGroup::Contact, "", "narrow_phase_count_saved", d.narrow_phase_count_saved);
    f(FootprintGroup::Contact, "", "vert_collision_work", d.vert_collision_work);
    // The group follows the record that owns an array, not the code that uses it: these ef lists
    // belong to Contact, while the ef_pair arrays of the untangling record are reported as
    // Untangling.
    f(FootprintGroup::Contact, "", "broad_phase_list_ef", d.broad_phase_list_ef);
    f(FootprintGroup::Contact, "", "narrow_phase_list_ef", d.narrow_phase_list_ef);
    f(FootprintGroup::Contact, "", "narrow_phase_list_ef_indices", d.narrow_phase_list_ef_indices);
}

// Nothing here depends on how a member is stored: owned_bytes selects its branch from the type, so
// flat arrays, nested lists and sets can stand side by side in the list. A member of a new kind
// needs a branch or an overload there before it can be visited, otherwise the build stops.
template <template <typename...> class C, typename F> void visit_record_arrays(const UntanglingData<C> &d, F &&f) {
    f(FootprintGroup::Untangling, "", "ef_pair_adj_pairs", d.ef_pair_adj_pairs);
    f(FootprintGroup::Untangling, "", "ef_pair_contour_index", d.ef_pair_contour_index);
    f(FootprintGroup::Untangling, "", "ef_pair_mesh_index", d.ef_pair_mesh_index);
    f(FootprintGroup::Untangling, "", "ef_pair_region_code", d.ef_pair_region_code);
    f(FootprintGroup::Untangling, "", "ef_pair_length", d.ef_pair_length);
    f(FootprintGroup::Untangling, "", "contour_count", d.contour_count);
    f(FootprintGroup::Untangling, "", "intersection_contours", d.intersection_contours);
    f(FootprintGroup::Untangling, "", "contour_records", d.contour_records);
    f(FootprintGroup::Untangling, "", "target_point_template_pairs", d.target_point_template_pairs);
    f(FootprintGroup::Untangling, "", "target_point_template_pairs_indices", d.target_point_template_pairs_indices);
    f(FootprintGroup::Untangling, "", "region_vertex_sets", d.region_vertex_sets);
    f(FootprintGroup::Untangling, "", "region_seed_sets", d.region_seed_sets);
    f(FootprintGroup::Untangling, "", "ef_pair_pos_2d", d.ef_pair_pos_2d);
    f(FootprintGroup::Untangling, "", "ef_pair_pos_3D", d.ef_pair_pos_3D);
    f(FootprintGroup::Untangling, "", "loop_vertex_list", d.loop_vertex_list);
    f(FootprintGroup::Untangling, "", "ef_pair_adjacency", d.ef_pair_adjacency);
    f(FootprintGroup::Untangling, "", "refined_positions", d.refined_positions);
    f(FootprintGroup::Untangling, "", "refined_edges", d.refined_edges);
    f(FootprintGroup::Untangling, "", "refined_ef_pair_indices", d.refined_ef_pair_indices);
    f(FootprintGroup::Untangling, "", "ef_pair_adjacency_parity", d.ef_pair_adjacency_parity);
    f(FootprintGroup::Untangling, "", "vert_region_indices_csr", d.vert_region_indices_csr);
    f(FootprintGroup::Untangling, "", "edge_region_indices_csr", d.edge_region_indices_csr);
    f(FootprintGroup::Untangling, "", "face_region_indices_csr", d.face_region_indices_csr);
    f(FootprintGroup::Untangling, "", "face_normals", d.face_normals);
    f(FootprintGroup::Untangling, "", "edge_normals", d.edge_normals);
    f(FootprintGroup::Untangling, "", "vertex_normals", d.vertex_normals);
    f(FootprintGroup::Untangling, "", "prp_vert_adj_contours_csr", d.prp_vert_adj_contours_csr);
    f(FootprintGroup::Untangling, "", "prp_total_counts", d.prp_total_counts);
    f(FootprintGroup::Untangling, "", "prp_scratch_per_edge", d.prp_scratch_per_edge);
    f(FootprintGroup::Untangling, "", "prp_runtime_count", d.prp_runtime_count);
    f(FootprintGroup::Untangling, "", "prp_runtime_prefix", d.prp_runtime_prefix);
    f(FootprintGroup::Untangling, "", "prp_runtime_flags", d.prp_runtime_flags);
    f(FootprintGroup::Untangling, "", "prp_keyed_csr_fill_counts", d.prp_keyed_csr_fill_counts);
    f(FootprintGroup::Untangling, "", "prp_runtime_uint2_indices", d.prp_runtime_uint2_indices);
    f(FootprintGroup::Untangling, "", "prp_runtime_hit_attrs", d.prp_runtime_hit_attrs);
    f(FootprintGroup::Untangling, "", "prp_batch_uint2_indices", d.prp_batch_uint2_indices);
    f(FootprintGroup::Untangling, "", "prp_batch_hit_attrs", d.prp_batch_hit_attrs);
    f(FootprintGroup::Untangling, "", "prp_batch_combo_dirs", d.prp_batch_combo_dirs);
    f(FootprintGroup::Untangling, "", "prp_batch_hit_combo_id", d.prp_batch_hit_combo_id);
    f(FootprintGroup::Untangling, "", "prp_batch_selected_roots", d.prp_batch_selected_roots);
    f(FootprintGroup::Untangling, "", "prp_batch_vf_request_src_ids", d.prp_batch_vf_request_src_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_vf_request_task_id", d.prp_batch_vf_request_task_id);
    f(FootprintGroup::Untangling, "", "prp_batch_ee_request_src_ids", d.prp_batch_ee_request_src_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_ee_request_ray_max_dist", d.prp_batch_ee_request_ray_max_dist);
    f(FootprintGroup::Untangling, "", "prp_batch_ee_request_task_id", d.prp_batch_ee_request_task_id);
    f(FootprintGroup::Untangling, "", "prp_batch_fv_request_dst_ids", d.prp_batch_fv_request_dst_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_fv_request_task_id", d.prp_batch_fv_request_task_id);
    f(FootprintGroup::Untangling, "", "prp_batch_task_contour_idx", d.prp_batch_task_contour_idx);
    f(FootprintGroup::Untangling, "", "prp_batch_task_target_face_range", d.prp_batch_task_target_face_range);
    f(FootprintGroup::Untangling, "", "prp_batch_task_target_edge_range", d.prp_batch_task_target_edge_range);
    f(FootprintGroup::Untangling, "", "prp_batch_task_target_edge_proj_min", d.prp_batch_task_target_edge_proj_min);
    f(FootprintGroup::Untangling, "", "prp_batch_task_source_face_range", d.prp_batch_task_source_face_range);
    f(FootprintGroup::Untangling, "", "prp_batch_task_src_face_prefix", d.prp_batch_task_src_face_prefix);
    f(FootprintGroup::Untangling, "", "prp_batch_task_src_face_ids", d.prp_batch_task_src_face_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_task_dst_face_prefix", d.prp_batch_task_dst_face_prefix);
    f(FootprintGroup::Untangling, "", "prp_batch_task_dst_face_ids", d.prp_batch_task_dst_face_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_task_dst_edge_prefix", d.prp_batch_task_dst_edge_prefix);
    f(FootprintGroup::Untangling, "", "prp_batch_task_dst_edge_ids", d.prp_batch_task_dst_edge_ids);
    f(FootprintGroup::Untangling, "", "prp_batch_task_boundary_hop_dense", d.prp_batch_task_boundary_hop_dense);
    f(FootprintGroup::Untangling, "", "prp_batch_task_boundary_geom_dense", d.prp_batch_task_boundary_geom_dense);
    f(FootprintGroup::Untangling, "", "prp_batch_task_locality_max_hop", d.prp_batch_task_locality_max_hop);
    f(FootprintGroup::Untangling, "", "prp_batch_task_hit_range", d.prp_batch_task_hit_range);
    f(FootprintGroup::Untangling, "", "prp_batch_compact_task_id", d.prp_batch_compact_task_id);
    f(FootprintGroup::Untangling, "", "prp_batch_combo_summary", d.prp_batch_combo_summary);
    f(FootprintGroup::Untangling, "", "prp_keyed_csr_count_src", d.prp_keyed_csr_count_src);
    f(FootprintGroup::Untangling, "", "prp_csr_touched_rows", d.prp_csr_touched_rows);
    f(FootprintGroup::Untangling, "", "prp_keyed_csr_prefix_src", d.prp_keyed_csr_prefix_src);
    f(FootprintGroup::Untangling, "", "prp_csr_touched_counts", d.prp_csr_touched_counts);
    f(FootprintGroup::Untangling, "", "prp_keyed_csr_data_src", d.prp_keyed_csr_data_src);
    f(FootprintGroup::Untangling, "", "prp_csr_touched_prefix", d.prp_csr_touched_prefix);
    f(FootprintGroup::Untangling, "", "prp_runtime_cc_parent", d.prp_runtime_cc_parent);
    f(FootprintGroup::Untangling, "", "prp_runtime_cc_changed", d.prp_runtime_cc_changed);
    f(FootprintGroup::Untangling, "", "prp_scratch_word", d.prp_scratch_word);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_task_idx", d.prp_runtime_root_task_idx);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_hit_count", d.prp_runtime_root_hit_count);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_kept_hit_count", d.prp_runtime_root_kept_hit_count);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_boundary_attached", d.prp_runtime_root_boundary_attached);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_coverage_count", d.prp_runtime_root_coverage_count);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_canonical_key", d.prp_runtime_root_canonical_key);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_canonical_key_high", d.prp_runtime_root_canonical_key_high);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_max_kept_tgt_geom", d.prp_runtime_root_max_kept_tgt_geom);
    f(FootprintGroup::Untangling, "", "prp_keyed_csr_hash_keys", d.prp_keyed_csr_hash_keys);
    f(FootprintGroup::Untangling, "", "prp_runtime_coverage_dense_mask", d.prp_runtime_coverage_dense_mask);
    f(FootprintGroup::Untangling, "", "prp_runtime_root_dense_id", d.prp_runtime_root_dense_id);
    f(FootprintGroup::Untangling, "", "prp_runtime_valid_root_count", d.prp_runtime_valid_root_count);
    f(FootprintGroup::Untangling, "", "prp_batch_task_ef_prefix", d.prp_batch_task_ef_prefix);
    f(FootprintGroup::Untangling, "", "prp_batch_task_ef_edges", d.prp_batch_task_ef_edges);
    f(FootprintGroup::Untangling, "", "prp_batch_task_ef_faces", d.prp_batch_task_ef_faces);
    f(FootprintGroup::Untangling, "", "prp_batch_selected_boundary_counts", d.prp_batch_selected_boundary_counts);
    f(FootprintGroup::Untangling, "", "prp_batch_selected_hit_counts", d.prp_batch_selected_hit_counts);
    f(FootprintGroup::Untangling, "", "prp_batch_selected_keys", d.prp_batch_selected_keys);
    f(FootprintGroup::Untangling, "", "prp_batch_selected_key_highs", d.prp_batch_selected_key_highs);
    f(FootprintGroup::Untangling, "", "prp_batch_task_component_count", d.prp_batch_task_component_count);
    f(FootprintGroup::Untangling, "", "prp_batch_task_largest_component_hits", d.prp_batch_task_largest_component_hits);
    f(FootprintGroup::Untangling, "", "prp_batch_task_max_kept_tgt_geom", d.prp_batch_task_max_kept_tgt_geom);
    f(FootprintGroup::Untangling, "", "vertex_locks", d.vertex_locks);
}

// The entries carry no hint of which hierarchy they come from, as the member names are the same
// for any LbvhData. When several are appended to one list, the record name passed to
// append_record_footprint is what tells them apart.
template <template <typename...> class C, typename F> void visit_record_arrays(const LbvhData<C> &d, F &&f) {
    f(FootprintGroup::Hierarchy, "", "sa_primitive_center", d.sa_primitive_center);
    f(FootprintGroup::Hierarchy, "", "sa_block_aabb", d.sa_block_aabb);
    f(FootprintGroup::Hierarchy, "", "sa_morton_key", d.sa_morton_key);
    f(FootprintGroup::Hierarchy, "", "sa_sorted_morton_key", d.sa_sorted_morton_key);
    f(FootprintGroup::Hierarchy, "", "sa_sorted_id", d.sa_sorted_id);
    f(FootprintGroup::Hierarchy, "", "sa_parent", d.sa_parent);
    f(FootprintGroup::Hierarchy, "", "sa_children", d.sa_children);
    f(FootprintGroup::Hierarchy, "", "sa_node_primitive", d.sa_node_primitive);
    f(FootprintGroup::Hierarchy, "", "sa_node_aabb", d.sa_node_aabb);
    f(FootprintGroup::Hierarchy, "", "sa_is_healthy", d.sa_is_healthy);
    f(FootprintGroup::Hierarchy, "", "sa_num_leaves", d.sa_num_leaves);
    // The host_ prefix plays no part in the accounting. Whether an entry counts as device or host
    // memory is decided from the member's type alone.
    f(FootprintGroup::Hierarchy, "", "host_morton_key", d.host_morton_key);
    f(FootprintGroup::Hierarchy, "", "host_sorted_id", d.host_sorted_id);
    f(FootprintGroup::Hierarchy, "", "host_parent", d.host_parent);
    f(FootprintGroup::Hierarchy, "", "host_children", d.host_children);
    f(FootprintGroup::Hierarchy, "", "host_node_aabb", d.host_node_aabb);
    f(FootprintGroup::Hierarchy, "", "host_node_aabb_swept", d.host_node_aabb_swept);
    f(FootprintGroup::Hierarchy, "", "host_node_primitive", d.host_node_primitive);
    f(FootprintGroup::Hierarchy, "", "host_is_healthy", d.host_is_healthy);
}

// One counted array: which record instance holds it, its group and names, and its bytes.
struct FootprintEntry {
    // The names are copied into strings, so they outlive the record that was measured. The fields
    // are filled by position in append_record_footprint; swapping two of the same type, such as
    // element_group and member, would still compile and mix them up there.
    std::string record;   // e.g. "host simulation data"
    FootprintGroup group;
    std::string element_group;  // the energy term's group for element members, else empty
    std::string member;
    // The total from owned_bytes, nested storage included. It is therefore at least
    // contiguous_bytes; for the nested list of 124 bytes worked out at owned_bytes,
    // contiguous_bytes is 96.
    uint64_t bytes = 0;
    // Stays true for a buffer over host memory, whose byte counts are zero and whose data is null.
    bool device = false;          // a device buffer (else host memory)
    // The array's own contiguous storage (a nested list's outer array only; none for a
    // buffer over host memory), for counting its resident pages.
    const void *data = nullptr;
    // Length of the range that starts at data. That pointer is not owning and goes stale as soon
    // as the array is resized, freed or recreated, so the pages have to be inspected before the
    // record changes.
    uint64_t contiguous_bytes = 0;
};

namespace detail {
// Returns the block that can be examined as one address range, without descending into the
// elements. For a vector the range covers the whole capacity, so reserved pages that were never
// touched lie inside it and can be told from resident ones. An empty vector may give a non-null
// pointer, hence the length decides whether there is anything to look at.
template <typename T> std::pair<const void *, uint64_t> contiguous_storage(const T &array) {
    if constexpr (is_buffer<T>::value) {
        if (array.owns_memory()) return {array.data(), array.size_bytes()};
    } else if constexpr (is_std_vector<T>::value) {
        return {array.data(), uint64_t(array.capacity()) * sizeof(typename T::value_type)};
    }
    // Reached by a buffer over host memory, whose pages belong to the host array's entry, and by
    // types without one contiguous block, such as a set.
    return {nullptr, 0};
}
}  // namespace detail

// Appends one entry per array member of the record.
template <typename Record> void append_record_footprint(const char *record_name, const Record &record,
                                                        std::vector<FootprintEntry> &out) {
    // Entries are added behind those already in out, so several records can be collected into one
    // list. The record must not change during the call, as nested lists are walked while they are
    // measured. Members without memory get an entry as well, which keeps the set of rows the same
    // from one measurement to the next. record_name must not be null, since a string is built from
    // it for each entry.
    visit_record_arrays(record, [&](FootprintGroup group, const char *element_group, const char *member,
                                    const auto &array) {
        // decltype(array) is a const reference, which is_buffer does not match; without stripping
        // it, device buffers would be labelled as host memory.
        const bool device = detail::is_buffer<std::remove_cvref_t<decltype(array)>>::value;
        const auto [data, contiguous] = detail::contiguous_storage(array);
        out.push_back(FootprintEntry{record_name, group, element_group, member, owned_bytes(array), device, data,
                                     contiguous});
    });
}

}  // namespace tolv
