/*
 * Adds up the memory a solver holds and reports it as a list of named, grouped byte counts.
 * solver_footprint collects the entries from the solver's host and device records, then adds the
 * ones it sums by hand for the registered objects and the floor friction arrays. The two sum
 * methods work on that finished list and read nothing from the solver, so a result is a snapshot
 * that does not follow later allocations.
 */
#include "Solver/SimulationSolver/solver_footprint.h"

#include "Solver/SimulationSolver/newton_solver.h"

namespace tolv {

// The switch has no default, so a compiler that checks enum switches can point out a new group
// without a name. Count labels no entry and leaves the switch for the "?" below.
const char *footprint_group_name(FootprintGroup group) {
    switch (group) {
    case FootprintGroup::State: return "state";
    case FootprintGroup::Mesh: return "mesh data";
    case FootprintGroup::ElementData: return "element groups";
    case FootprintGroup::ElementOutputs: return "per-element outputs";
    case FootprintGroup::Clusters: return "clusters";
    case FootprintGroup::HessianLayout: return "Hessian layout and triplets";
    case FootprintGroup::SolverWork: return "solver work arrays";
    case FootprintGroup::CollisionSets: return "collision sets";
    case FootprintGroup::Hierarchy: return "hierarchies";
    case FootprintGroup::Contact: return "contact buffers";
    case FootprintGroup::Untangling: return "untangling buffers";
    case FootprintGroup::Objects: return "registered objects";
    case FootprintGroup::Count: break;
    }
    return "?";
}

// Sums host and device entries alike; device_live_bytes is a separate measure and is not added in.
uint64_t SolverFootprint::total() const {
    uint64_t bytes = 0;
    for (const FootprintEntry &e : entries) bytes += e.bytes;
    return bytes;
}

// A group without entries gives 0. The sum covers a subset of what total() adds, so total() minus
// a group cannot wrap below zero: entries of 100, 40 and 10 bytes with the last two in Contact
// give 150 - 50 = 100.
uint64_t SolverFootprint::group_total(FootprintGroup group) const {
    uint64_t bytes = 0;
    for (const FootprintEntry &e : entries)
        if (e.group == group) bytes += e.bytes;
    return bytes;
}

SolverFootprint solver_footprint(const NewtonSolver &solver) {
    SolverFootprint fp;
    std::vector<FootprintEntry> &out = fp.entries;
    append_record_footprint("host mesh data", solver.host_mesh_data, out);
    append_record_footprint("device mesh data", solver.mesh_data, out);
    append_record_footprint("host simulation data", solver.host_sim_data, out);
    append_record_footprint("device simulation data", solver.sim_data, out);
    append_record_footprint("device face hierarchy", solver.lbvh_data_face, out);
    append_record_footprint("device edge hierarchy", solver.lbvh_data_edge, out);
    append_record_footprint("host collision data", solver.host_collision_data, out);
    append_record_footprint("device collision data", solver.collision_data, out);
    append_record_footprint("host untangling data", solver.host_untangling_data, out);
    append_record_footprint("device untangling data", solver.untangling_data, out);
    // All registered objects share one entry: two objects of 300 and 200 bytes are reported as
    // 500. The arrays are listed by hand, so one added to the input mesh goes uncounted until it
    // is named here.
    uint64_t objects = 0;
    for (const Initializer::WorldData &w : solver.registered_world_data) {
        const Initializer::InputMesh &m = w.input_mesh;
        objects += owned_bytes(w.fixed_point_indices) + owned_bytes(w.fixed_point_stiffness) +
                   owned_bytes(w.fixed_point_infos) + owned_bytes(m.positions) + owned_bytes(m.uvs) +
                   owned_bytes(m.faces) + owned_bytes(m.face_normal_indices) + owned_bytes(m.face_uv_indices) +
                   owned_bytes(m.uv_to_vertex) + owned_bytes(m.edges) + owned_bytes(m.dihedral_edges) +
                   owned_bytes(m.tets) + owned_bytes(m.face_material_ids) + owned_bytes(m.invalid_faces);
    }
    // Pushed even when nothing is registered, with 0 bytes.
    out.push_back(FootprintEntry{"registered objects", FootprintGroup::Objects, "", "input meshes", objects});
    // The floor's friction anchors (committed and of the step) and the step-start vertex
    // velocities they are built from: empty until the first frame.
    out.push_back(FootprintEntry{"solver", FootprintGroup::SolverWork, "", "floor friction anchors",
                                 owned_bytes(solver.ground_friction_anchors.committed) +
                                     owned_bytes(solver.ground_friction_anchors.step) +
                                     owned_bytes(solver.step_start_vertex_velocities)});
    const NewtonSolver::DeviceResources &dev = solver.device_resources;
    if (dev.active_device) fp.device_live_bytes = dev.active_device->impl()->live_buffer_bytes();
    fp.num_verts = solver.host_mesh_data.num_verts;
    return fp;
}

}  // namespace tolv
