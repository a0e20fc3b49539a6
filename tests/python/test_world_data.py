# World data from arrays and OBJ files, its setters and queries, registration, scene
# files, and read-only views of registered objects.
import gc
import math
import os

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, TRIANGLE_F, TRIANGLE_V, grid

INVALID = 4294967295


@pytest.fixture
def solver():
    return tolv_py.NewtonSolver()


def test_from_arrays_converts_any_array_like(solver):
    w = solver.create_world_data_from_array("tri", TRIANGLE_V, TRIANGLE_F)
    rest = w.get_rest_positions()
    assert rest.dtype == np.float32 and rest.shape == (3, 3) and rest.flags.c_contiguous
    np.testing.assert_array_equal(rest, TRIANGLE_V.astype(np.float32))
    assert w.get_name() == "tri" and w.get_registration_index() == INVALID and w.get_id() == INVALID

    # Column-major, strided, other dtypes and nested lists are converted first.
    vertices = np.asfortranarray(np.array([[0.1, 0.2, 0.3], [1, 0, 0], [0, 1, 0]]))
    strided = np.zeros((3, 6))
    strided[:, ::2] = vertices
    for v, t in ((vertices, TRIANGLE_F.astype(np.int64)), (strided[:, ::2], TRIANGLE_F.tolist()),
                 (vertices.astype(np.float32), np.asfortranarray(TRIANGLE_F))):
        got = solver.create_world_data_from_array("c", v, t).get_rest_positions()
        np.testing.assert_array_equal(got, vertices.astype(np.float32))


@pytest.mark.parametrize("vertices, triangles, message", [
    (np.zeros((3, 2)), np.zeros((1, 2), np.int32), "vertices must be a (N,3) array of floats"),
    (np.zeros(9), TRIANGLE_F, "vertices must be a (N,3) array of floats"),
    (np.zeros((1, 3, 3)), TRIANGLE_F, "vertices must be a (N,3) array of floats"),
    (TRIANGLE_V, np.zeros((1, 4), np.int32), "triangles must be a (M,3) array of ints"),
    (TRIANGLE_V, np.array([0, 1, 2], np.int32), "triangles must be a (M,3) array of ints"),
    (TRIANGLE_V, np.array([[0, 1, 3]], np.int32), "triangles row 0 references vertex 3, but only 3 vertices are given"),
    (TRIANGLE_V, np.array([[0, 1, 2], [0, -1, 2]], np.int32),
     "triangles row 1 references vertex -1, but only 3 vertices are given"),
])
def test_from_arrays_refuses_bad_shapes_and_indices(solver, vertices, triangles, message):
    with pytest.raises(RuntimeError) as e:
        solver.create_world_data_from_array("bad", vertices, triangles)
    assert str(e.value) == message


def test_from_arrays_refuses_what_does_not_convert(solver):
    with pytest.raises(TypeError):
        solver.create_world_data_from_array("bad", "not an array", TRIANGLE_F)
    with pytest.raises(TypeError):
        solver.create_world_data_from_array(7, TRIANGLE_V, TRIANGLE_F)


def test_from_obj_files(solver, tmp_path):
    w = solver.create_world_data_from_file_path("box", os.path.join(RESOURCES, "InputMesh", "box.obj"))
    assert w.get_rest_positions().shape == (8, 3)
    obj = tmp_path / "quad.obj"
    obj.write_text("v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 2 3\nf 1 3 4\n")
    quad = solver.create_world_data_from_file_path("quad", str(obj))
    np.testing.assert_array_equal(quad.get_rest_positions(),
                                  np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], np.float32))
    with pytest.raises(RuntimeError):
        solver.create_world_data_from_file_path("missing", str(tmp_path / "missing.obj"))


SETTERS = [
    ("set_name", ("renamed",)), ("set_simulation_type", (tolv_py.Rigid,)), ("set_auto_scaling", (False,)),
    ("set_physics_material_cloth", ()), ("set_physics_material_tet", ()), ("set_physics_material_rigid", ()),
    ("set_physics_material_rod", ()), ("add_fixed_point_by_method", ("All",)),
    ("add_fixed_point_by_indices", (np.array([0], np.int32),)), ("set_translation", (1, 2, 3)),
    ("set_rotation", (0, 0, 0)), ("set_scale", (1,)), ("set_face_orientation", ()),
]


def test_every_setter_returns_the_object_it_was_called_on(solver):
    w = solver.create_world_data_from_array("w", TRIANGLE_V, TRIANGLE_F)
    for name, args in SETTERS:
        assert getattr(w, name)(*args) is w, name
    # Chained calls change one record.
    w.set_translation(1, 2, 3).set_scale(2.0).set_name("chained")
    assert w.get_name() == "chained"
    assert w.get_rest_translation() == [1.0, 2.0, 3.0] and w.get_rest_scale() == [2.0, 2.0, 2.0]
    with pytest.raises(TypeError):
        w.set_translation(x=1, y=2, z=3)
    w.set_physics_material_rod(d_hat=0.01, contact_offset=0.002)  # keywords of named arguments work


def test_transform_reaches_the_rest_positions(solver):
    w = solver.create_world_data_from_array("w", TRIANGLE_V, TRIANGLE_F)
    w.set_scale(2.0).set_rotation(0.0, 0.0, math.pi / 2).set_translation(0.0, 0.0, 5.0)
    # Scale first, then turn about z, then translate: (1, 0, 0) -> (0, 2, 5).
    np.testing.assert_allclose(w.get_rest_positions()[1], [0.0, 2.0, 5.0], atol=1e-6)
    assert w.get_rest_rotation() == pytest.approx([0.0, 0.0, math.pi / 2])


def test_auto_scaling_switch_and_scale(solver):
    v, t = grid(5, spacing=1.0)  # span 4 m
    w = solver.create_world_data_from_array("big", v, t)
    w.set_auto_scaling(True)
    assert np.ptp(w.get_rest_positions()[:, 0]) == pytest.approx(0.5, rel=1e-6)
    w.set_scale(0.5)  # raw span 2 m after the scale: scaled again to 0.5 m
    assert np.ptp(w.get_rest_positions()[:, 0]) == pytest.approx(0.5, rel=1e-6)
    w.set_auto_scaling(False)
    assert np.ptp(w.get_rest_positions()[:, 0]) == pytest.approx(2.0, rel=1e-6)


def test_fixed_points_by_indices_and_by_method(solver):
    v, t = grid(3)
    w = solver.create_world_data_from_array("g", v, t)
    # Negative entries are skipped, whatever the integer dtype: 3, -1, 5 pins 3 and 5.
    for dtype in (np.int32, np.int64, np.int8):
        u = solver.create_world_data_from_array("n", v, t)
        u.add_fixed_point_by_indices(np.array([3, -1, 5, -7], dtype))
        assert u.get_fixed_point_indices() == [3, 5], dtype
    u = solver.create_world_data_from_array("n", v, t)
    u.add_fixed_point_by_indices(np.array([-1, -2], np.int32))
    assert u.get_fixed_point_indices() == []
    w.add_fixed_point_by_indices(np.array([3, -1, 5], np.int32))
    assert w.get_fixed_point_indices() == [3, 5]
    w.add_fixed_point_by_indices([8, 12])  # converted; beyond the mesh is stored as given
    assert w.get_fixed_point_indices() == [3, 5, 8, 12]
    with pytest.raises(RuntimeError, match=r"^indices must be a 1-D array of ints$"):
        w.add_fixed_point_by_indices(np.zeros((2, 2), np.int32))
    assert w.get_fixed_point_indices() == [3, 5, 8, 12]

    left = solver.create_world_data_from_array("l", v, t).add_fixed_point_by_method("Left", range=0.25)
    assert left.get_fixed_point_indices() == [0, 3, 6]
    every = solver.create_world_data_from_array("a", v, t).add_fixed_point_by_method("All")
    assert every.get_fixed_point_indices() == list(range(9))
    none = solver.create_world_data_from_array("n", v, t)
    with pytest.raises(RuntimeError, match=r"^Unsupported FixedPointsType 0 in provided fix point info\.$"):
        none.add_fixed_point_by_method("None")
    assert none.get_fixed_point_indices() == []


METHODS = ("None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, LeftBack, LeftFront, RightBack, "
           "RightFront, All")


@pytest.mark.parametrize("method, range_, message", [
    # A name outside the table would pin every vertex.
    ("leftback", 0.3, f"Unknown fixed-point method 'leftback' for 'g': the methods are {METHODS} (exact, case-sensitive names)."),
    ("", 0.001, "Unknown fixed-point method '' for 'g': the methods are None, FromIndices,"),
    ("no such method", 0.001, "Unknown fixed-point method 'no such method' for 'g'"),
    # A NaN or negative range would pin nothing, one above 1 the whole box.
    ("Left", float("nan"), "Fixed-point range nan of 'g' is invalid: it must be a fraction of the bounding box from 0 to 1."),
    ("All", float("inf"), "Fixed-point range inf of 'g' is invalid"),
    ("Right", -0.25, "Fixed-point range -0.25 of 'g' is invalid"),
    ("LeftBack", 1.5, "Fixed-point range 1.5 of 'g' is invalid"),
])
def test_unknown_fixed_point_methods_and_unusable_ranges_are_refused(solver, method, range_, message):
    v, t = grid(3)
    w = solver.create_world_data_from_array("g", v, t).add_fixed_point_by_indices([4])
    with pytest.raises(RuntimeError) as e:
        w.add_fixed_point_by_method(method, range=range_)
    assert str(e.value).startswith(message), str(e.value)
    assert w.get_fixed_point_indices() == [4]


def test_make_fixed_points_interface_defaults():
    f = tolv_py.MakeFixedPointsInterface()
    assert f.method == 21 and f.range == pytest.approx(0.001) and f.range == float(np.float32(0.001))
    f.method, f.range = 3, 0.5
    assert (f.method, f.range) == (3, 0.5)


def test_registration_gives_consecutive_ids_in_order(solver):
    a = solver.create_world_data_from_array("a", TRIANGLE_V, TRIANGLE_F)
    b = solver.create_world_data_from_array("b", TRIANGLE_V, TRIANGLE_F)
    assert [solver.register_world_data(x) for x in (a, a, b)] == [0, 1, 2]
    assert a.get_registration_index() == INVALID  # only the registered copy carries the id
    a.set_name("changed later")  # does not reach the registered copies
    assert solver.num_meshes() == 3 and solver.get_mesh_names() == ["a", "a", "b"]
    view = solver.get_object_by_registration_id(1)
    assert isinstance(view, tolv_py.ConstWorldData)
    assert (view.get_name(), view.get_registration_index()) == ("a", 1)
    assert not hasattr(view, "get_id")
    with pytest.raises(TypeError):
        solver.register_world_data("not a world data")
    with pytest.raises(RuntimeError, match=r"^Invalid registration_id 3\. Out of range\.$"):
        solver.get_object_by_registration_id(3)
    solver.print_registered_meshes_info()


def world_data_state(w):
    return (w.get_name(), w.get_fixed_point_indices(), w.get_rest_translation(), w.get_rest_rotation(),
            w.get_rest_scale(), w.get_rest_positions().tobytes())


def test_changes_after_init_solver_are_refused_and_change_nothing():
    # The solver simulates the copy it took at registration and takes no more objects once
    # init_solver has completed: a pin or material set on the object later had no effect
    # (while get_fixed_point_indices listed the pin). Every setter is refused then, naming
    # itself and the object, with the object as it was.
    s = tolv_py.NewtonSolver()
    s.init_device()
    v, t = grid(3, 0.1)
    w = s.create_world_data_from_array("cloth", v, t).set_physics_material_cloth().set_translation(0.0, 0.5, 0.0)
    s.register_world_data(w)
    w.set_translation(0.0, 1.0, 0.0)  # before init_solver: allowed (it reaches the next registration)
    s.register_world_data(w)
    s.init_solver()
    before = world_data_state(w)
    for name, args in SETTERS:
        with pytest.raises(RuntimeError, match=rf"^Cannot call {name} on WorldData 'cloth' after init_solver\(\): the "
                                               r"solver it was registered with simulates the copy it took at "
                                               r"register_world_data\(\), so the change would have no effect\."):
            getattr(w, name)(*args)
        assert world_data_state(w) == before, name
    # The registered copies are as they were: the second one 0.5 m above the first, neither pinned.
    assert [s.get_object_by_registration_id(i).get_rest_translation() for i in (0, 1)] == [[0, 0.5, 0], [0, 1, 0]]
    assert s.get_object_by_registration_id(0).get_fixed_point_indices() == []
    # An object never registered with an initialised solver, and one whose solver is gone,
    # can still be changed.
    fresh = s.create_world_data_from_array("fresh", v, t)
    for name, args in SETTERS:
        getattr(fresh, name)(*args)
    del s
    gc.collect()
    w.add_fixed_point_by_indices(np.array([2], np.int32))
    assert w.get_fixed_point_indices() == [2]


def test_scene_file_appends_one_object_per_shell_after_earlier_ones(solver):
    for _ in range(2):
        solver.register_world_data(solver.create_world_data_from_array("tri", TRIANGLE_V, TRIANGLE_F))
    solver.load_scene_from_json(os.path.join(RESOURCES, "Scenes", "cloth_and_box.json"))
    assert solver.get_mesh_names() == ["tri", "tri", "cloth", "box"]
    cloth, box = solver.get_object_by_registration_id(2), solver.get_object_by_registration_id(3)
    assert cloth.get_registration_index() == 2 and box.get_registration_index() == 3
    assert cloth.get_rest_translation() == pytest.approx([0.0, 0.7, 0.0])
    assert box.get_rest_scale() == [0.5, 0.5, 0.5]
    assert len(cloth.get_fixed_point_indices()) > 0
    assert solver.get_config().implicit_dt == float(np.float32(0.01))
    with pytest.raises(RuntimeError, match="^Cannot find scene file 'no_such_scene.json'"):
        solver.load_scene_from_json("no_such_scene.json")
    assert solver.num_meshes() == 4


def test_views_stay_valid_across_registrations_and_refuse_once_the_solver_is_gone():
    s = tolv_py.NewtonSolver()
    v, t = grid(3)
    first = s.create_world_data_from_array("first", v, t).set_translation(1, 0, 0).add_fixed_point_by_indices([4])
    s.register_world_data(first)
    view = s.get_object_by_registration_id(0)
    expected = view.get_rest_positions()
    for k in range(200):  # enough to move the list of registered objects many times
        s.register_world_data(s.create_world_data_from_array("o%d" % k, TRIANGLE_V, TRIANGLE_F))
    assert view.get_name() == "first" and view.get_fixed_point_indices() == [4]
    np.testing.assert_array_equal(view.get_rest_positions(), expected)
    assert view.get_rest_translation() == [1.0, 0.0, 0.0]
    late = s.get_object_by_registration_id(150)
    assert late.get_name() == "o149"

    # A view belongs to its solver: another solver's objects do not change it.
    other = tolv_py.NewtonSolver()
    other.register_world_data(other.create_world_data_from_array("other", TRIANGLE_V, TRIANGLE_F))
    assert view.get_name() == "first" and other.get_object_by_registration_id(0).get_name() == "other"

    del s
    gc.collect()
    for call in (view.get_name, view.get_registration_index, view.get_fixed_point_indices, view.get_rest_positions,
                 view.get_rest_translation, view.get_rest_rotation, view.get_rest_scale):
        with pytest.raises(RuntimeError, match=r"^Invalid world data handle\.$"):
            call()
