// The solver's state and result files: thin wrappers that hand the host data
// records to the file formats of sim_files.
#include <algorithm>
#include <cmath>

#include "Application/sim_files.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// The work arrays are made with the lengths of the arrays they are copied into;
// a disagreement is a broken invariant of the host data.
void copy_checked(std::vector<float3> &dst, const std::vector<float3> &src) {
    if (dst.size() != src.size()) nuvra::log_fatal("Buffer size mismatch {} != {}", dst.size(), src.size());
    std::copy(src.begin(), src.end(), dst.begin());
}

}  // namespace

void NewtonSolver::save_current_state(std::string_view state_path) {
    const SimulationData<std::vector> &sim = host_sim_data;
    if (sim.q.size() != sim.num_dofs || sim.q_v.size() != sim.num_dofs)
        nuvra::log_fatal("Buffer size mismatch {} != {}", sim.q.size(), sim.q_v.size());
    write_state_file(state_path, sim.q, sim.q_v);
}

void NewtonSolver::load_target_state(std::string_view state_path) {
    SimulationData<std::vector> &sim = host_sim_data;
    // Parsed completely first: a bad file changes nothing.
    const StateRows rows = read_state_file(state_path, sim.num_dofs);
    // Affine bodies follow the soft vertices' rows, four rows each.
    require_invertible_affine_rows(state_path, rows, sim.num_verts_soft, sim.num_affine_bodies, [&](uint32_t b) {
        return b < sim.body_to_mesh.size()
                   ? describe_object(query_registration_id_from_sorted_index(sim.body_to_mesh[b]))
                   : fmt::format("affine body {}", b);
    });
    std::vector<float3> x(sim.x.size()), v(sim.v.size());
    recompute_vertices_from_dofs(rows.q, rows.q_v, sim.x_local_rest, sim.vert_to_dof, x, v);
    require_outside_floor_band(x, 0, uint(x.size()), fmt::format("State file {}", state_path));
    copy_checked(sim.q, rows.q);
    copy_checked(sim.q_v, rows.q_v);
    copy_checked(sim.x, x);
    copy_checked(sim.v, v);
    // The loaded state starts without friction carries: those held belong to the state it replaces.
    clear_friction_anchors();
    nuvra::log_info("State file loaded: {}", state_path);
}

void NewtonSolver::load_target_state_from_obj(std::string_view obj_path) {
    SimulationData<std::vector> &sim = host_sim_data;
    std::istringstream in = open_input_file(obj_path, "Unable to open OBJ file: {}");
    // Affine bodies stand for many vertices with four rows: vertex positions
    // cannot be taken as DOF rows then.
    if (sim.x.size() != sim.q.size())
        file_input_error("Size of position buffer and q buffer do not match in sim data. Cannot load OBJ file.");
    const std::vector<float3> positions = read_obj_vertex_lines(in, obj_path);
    if (positions.size() != sim.num_verts)
        file_input_error(fmt::format("Loaded vertex count {} does not match the number of vertices {} in the sim data.",
                                     positions.size(), sim.num_verts));
    require_outside_floor_band(positions, 0, uint(positions.size()), fmt::format("OBJ file {}", obj_path));
    copy_checked(sim.x, positions);
    copy_checked(sim.q, positions);
    clear_friction_anchors();
    nuvra::log_info("OBJ file loaded: {}", obj_path);
}

void NewtonSolver::save_sim_result(std::string_view obj_path) {
    write_result_obj(obj_path, host_sim_data.x, host_mesh_data.sa_faces, host_mesh_data.vert_prefix,
                     host_mesh_data.face_prefix);
}

}  // namespace tolv
