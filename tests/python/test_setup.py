# init_solver driven from Python: object ordering, the id queries, topology and rest
# positions after setup, repeated setup, and bad scenes that fail with a clear error.
import os

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, grid

MESHES = os.path.join(RESOURCES, "InputMesh")
SCENE = os.path.join(RESOURCES, "Scenes", "cloth_and_box.json")

BOX_V = np.array([[x, y, z] for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)])
# Outward-facing triangles of the cube above (vertex index = 4x + 2y + z).
BOX_F = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], dtype=np.int32)


def error_of(call, *args):
    with pytest.raises(RuntimeError) as e:
        call(*args)
    return str(e.value)


def solver_with_device():
    s = tolv_py.NewtonSolver()
    s.init_device()
    # These scenes are never stepped; some objects lie below the floor's height.
    s.get_config().use_floor = False
    return s


def check_id_maps(s, vertex_counts):
    """The id queries agree with each other and with the per-object results."""
    vertices, faces = s.get_sim_result()
    assert [len(v) for v in vertices] == vertex_counts
    total = sum(vertex_counts)
    seen = set()
    for reg, count in enumerate(vertex_counts):
        one_v, one_f = s.get_object_sim_result_by_registration_id(reg)
        np.testing.assert_array_equal(one_v, vertices[reg])
        np.testing.assert_array_equal(one_f, faces[reg])
        for local in range(count):
            g = s.query_global_vid_from_registration_id_and_local_vid(reg, local)
            assert s.query_registration_id_from_global_vid(g) == reg
            assert s.query_local_vid_from_global_vid(g) == local
            seen.add(g)
    assert seen == set(range(total))
    assert s.query_registration_id_from_global_vid(total) == 4294967295


def test_scene_file_lays_out_cloth_before_box_and_ids_answer_consistently():
    s = solver_with_device()
    s.load_scene_from_json(SCENE)
    s.init_solver()
    assert s.get_mesh_names() == ["cloth", "box"]
    check_id_maps(s, [400, 8])
    # Both objects are registered cloth first, so sorted and registration order agree.
    assert s.query_global_vid_from_registration_id_and_local_vid(1, 0) == 400
    # Each box vertex touches three or more edges of the box only.
    for g in range(400, 408):
        edges = s.query_vert_adj_edges(g)
        assert len(edges) >= 3
        assert all(e >= 1121 for e in edges)
    assert len(s.get_surface_edges()[1]) == 18


def test_rigid_registered_first_sorts_after_the_cloth():
    s = solver_with_device()
    box = s.create_world_data_from_file_path("box", os.path.join(MESHES, "box.obj"))
    box.set_physics_material_rigid()
    v, f = grid(4)
    cloth = s.create_world_data_from_array("cloth", v, f)
    cloth.set_translation(0.0, 2.0, 0.0)
    assert s.register_world_data(box) == 0
    assert s.register_world_data(cloth) == 1
    s.init_solver()
    check_id_maps(s, [8, 16])
    assert s.query_registration_id_from_global_vid(0) == 1
    assert s.query_global_vid_from_registration_id_and_local_vid(0, 0) == 16
    # Rest positions come back per registration id with the object transform applied.
    vertices, faces = s.get_sim_result()
    np.testing.assert_allclose(vertices[1], v + [0.0, 2.0, 0.0], atol=1e-6)
    np.testing.assert_array_equal(faces[1], f)
    assert s.get_object_by_registration_id(0).get_name() == "box"
    # Material-space positions: (x, z) of the input, per registration id.
    data = s.get_material_position_data()
    np.testing.assert_allclose(data["mesh_positions"][1], v[:, [0, 2]])


def test_collision_buffer_bytes_follow_the_scene_counts():
    s = solver_with_device()
    s.load_scene_from_json(SCENE)
    s.init_solver()
    nv, ne, dofs = 408, 1139, 400 + 4
    E = 2 * (nv + ne)
    # Counters and per-DOF arrays, then the contact blocks; the host keeps no pair lists.
    expected = (8 + 12 + 1 + 4) * 4 + dofs * 4 + 4 * dofs * 4 + 2 * (dofs + 1) * 4 + max(256, E) * 48
    assert s.get_collision_buffer_bytes() == expected


def test_second_init_solver_rebuilds_instead_of_appending():
    s = solver_with_device()
    s.load_scene_from_json(SCENE)
    s.init_solver()
    before = [s.query_vert_adj_edges(g) for g in (0, 57, 399, 403)]
    positions = s.get_sim_result()[0]
    bytes_before = s.get_collision_buffer_bytes()
    s.init_solver()
    assert [s.query_vert_adj_edges(g) for g in (0, 57, 399, 403)] == before
    for a, b in zip(s.get_sim_result()[0], positions):
        np.testing.assert_array_equal(a, b)
    assert s.get_collision_buffer_bytes() == bytes_before


def test_init_solver_without_device_fails_with_the_described_message():
    s = tolv_py.NewtonSolver()
    s.load_scene_from_json(SCENE)
    assert error_of(s.init_solver) == "Device not initialized. Call create_device() or set_device_from_pointers() first."
    s.init_device()
    s.init_solver()


def bad_fixed_index(s):
    w = s.create_world_data_from_array("cloth", *grid(3))
    w.add_fixed_point_by_indices(np.array([0, 9], dtype=np.int32))
    s.register_world_data(w)


def open_rigid(s):
    w = s.create_world_data_from_file_path("plane", os.path.join(MESHES, "quad_plane.obj"))
    w.set_physics_material_rigid()
    s.register_world_data(w)


def zero_thickness(s):
    w = s.create_world_data_from_array("flat", *grid(3))
    w.set_physics_material_cloth(thickness=0.0)
    s.register_world_data(w)


def isolated_vertex(s):
    v, f = grid(3)
    s.register_world_data(s.create_world_data_from_array("loose", np.vstack([v, [[5.0, 5.0, 5.0]]]), f))


def inward_box(s):
    w = s.create_world_data_from_array("inside out", BOX_V, BOX_F[:, [0, 2, 1]])
    w.set_physics_material_rigid()
    s.register_world_data(w)


@pytest.mark.parametrize("make_scene, message", [
    (bad_fixed_index, "Mesh 'cloth' (sorted index 0): fixed point 1 references vertex 9, but the mesh has 9 vertices."),
    (open_rigid, "The solid mesh is not closed (rigid body 'plane'): 16 of its 56 edges are not shared by exactly "
                 "two triangles. A rigid body must be a closed surface: close the mesh, or simulate the object as "
                 "cloth."),
    (zero_thickness, "Mesh 'flat' (sorted index 0) is a shell of thickness 0: its volume 0 must be positive for "
                     "vertex masses; give it a positive thickness."),
    (isolated_vertex, "Vertex 9 has no adjacent face!"),
    (inward_box, "Mesh 'inside out' (sorted index 0) encloses volume -1: a closed mesh must be wound with its "
                 "triangles facing outward."),
])
def test_bad_scenes_raise_and_leave_the_module_usable(make_scene, message):
    s = solver_with_device()
    make_scene(s)
    assert error_of(s.init_solver) == message
    assert error_of(s.get_sim_result) == "Solver not initialized. Call init_solver() first."
    assert error_of(s.init_solver) == message  # again, the same answer
    s.cleanup_device()

    fresh = solver_with_device()
    fresh.load_scene_from_json(SCENE)
    fresh.init_solver()
    check_id_maps(fresh, [400, 8])


def test_outward_box_is_accepted():
    s = solver_with_device()
    w = s.create_world_data_from_array("box", BOX_V, BOX_F)
    w.set_physics_material_rigid()
    s.register_world_data(w)
    s.init_solver()
    check_id_maps(s, [8])
