# Scenes at the edges of single precision, with the settings a user gets, on both step paths:
# - small cloth triangles (10 mm and 1 mm edges), alone or joined to a 0.1 m cloth, from
#   youngs_modulus 1e5 (1e4 for the lone 1 mm one) up to the largest that init_solver
#   accepts, fall as implicit Euler says (their inertia across the face is a tiny fraction of
#   their stretch stiffness along it, and the solve must still move them across it); one
#   joined to vertices more than 15 times heavier than its own is refused at init_solver,
#   naming it;
# - a free piece of cloth smaller than the Newton stop distance (a lone 0.1 mm triangle, or
#   one in a larger cloth's mesh) is refused at init_solver, naming it, and a frame whose
#   implicit_dt was raised past it is refused before anything moves;
# - a state file that shrinks a rigid body's matrix column below about 1/sqrt(3), where the
#   orthogonality term's stiffness along the column is negative, is refused naming the
#   column; just above, the column springs back to unit length;
# - a free cloth or box so far from the origin that a frame's fall under gravity is below a
#   few float spacings of its coordinate is refused at init_solver, and a frame after gravity
#   was weakened so far is refused too; nearer, it falls right;
# - a cloth folded onto itself far from the origin, with a d_hat below the float spacing of
#   its coordinates there, keeps its two layers apart.
import math
import re

import numpy as np
import pytest

import tolv_py
from helpers import grid
from test_analytic_scenes import implicit_euler_flight
from test_analytic_scenes import positions, solver, stepper
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]


def expected_drop(s, frames):
    """How far a body released at rest falls in `frames` frames, frame by frame."""
    c = s.get_config()
    return -implicit_euler_flight((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), c.implicit_dt, c.damping_rate, frames)[:, 1]


# ---- Small cloth triangles ------------------------------------------------------------------


def small_triangle(s, edge, youngs_modulus, inside, spacing=0.025):
    """A right triangle of legs `edge` 1 m up, alone or joined at a corner to a 0.1 m cloth of
    `spacing` edges (sharing its vertex 0, outside the cloth)."""
    corner = np.array([[0.0, 0.0, 0.0], [-edge, 0.0, 0.0], [0.0, 0.0, -edge]])
    if inside:
        v, t = grid(int(round(0.1 / spacing)) + 1, spacing)
        v = np.vstack([v, corner[1:]])
        t = np.vstack([t, [[0, len(v) - 2, len(v) - 1]]]).astype(np.int32)
        material = {}
    else:
        v, t = corner, np.array([[0, 1, 2]], dtype=np.int32)
        # A lone 0.1 mm triangle is smaller than the default contact distance d_hat, which
        # init_solver refuses: the object's d_hat is the setting that must fit it.
        material = {"d_hat": edge / 2} if edge < 1e-3 else {}
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus, **material)
    w.set_translation(0.0, 1.0, 0.0)
    return s.register_world_data(w)


def largest_accepted_youngs_modulus(edge, inside, spacing=0.025):
    s = solver()
    small_triangle(s, edge, 1e16, inside, spacing)
    with pytest.raises(RuntimeError, match="is too stiff for a step") as e:
        s.init_solver()
    return float(re.search(r"lower youngs_modulus to at most (\S+),", str(e.value)).group(1))


def small_triangle_fall(edge, youngs_modulus, inside, path, frames, spacing=0.025):
    """Each frame's fall of every vertex, the expected fall and the final length of the small
    triangle's far edge."""
    s = solver()
    rid = small_triangle(s, edge, youngs_modulus, inside, spacing)
    s.init_solver()
    step = stepper(s, path)
    x0 = positions(s, rid)
    fallen = []
    for _ in range(frames):
        step()
        fallen.append(x0[:, 1] - positions(s, rid)[:, 1])
    x = positions(s, rid)
    return np.array(fallen), expected_drop(s, frames)[1:], np.linalg.norm(x[-1] - x[-2])


# The 3 mm triangle on 10 mm faces is the largest mass ratio that init_solver accepts (12 of
# at most 15): it falls at the bound too. A lone 1 mm triangle is the smallest measured one
# that falls flat at every youngs_modulus; a lone 0.1 mm one is refused (below).
@pytest.mark.parametrize("edge, inside, spacing, moduli", [
    (1e-2, False, 0.025, (1e5, 1e7, "bound")),
    (1e-2, True, 0.025, (1e5, 1e7, "bound")),
    (3e-3, True, 0.01, (1e5, 1e7, "bound")),
    (1e-3, False, 0.025, (1e4, 1e5, 1e7, "bound")),
], ids=["10mm-alone", "10mm-joined", "3mm-joined-10mm", "1mm-alone"])
def test_small_triangles_fall_freely_up_to_the_stretch_bound(edge, inside, spacing, moduli):
    bound = largest_accepted_youngs_modulus(edge, inside, spacing)
    for youngs_modulus in (0.99 * bound if e == "bound" else e for e in moduli):
        assert youngs_modulus <= bound
        for path in PATHS:
            fallen, drop, far_edge = small_triangle_fall(edge, youngs_modulus, inside, path, 6, spacing)
            # Every vertex, the small triangle's included, falls with the rest.
            np.testing.assert_allclose(fallen, np.repeat(drop[:, None], fallen.shape[1], axis=1), rtol=1e-3,
                                       err_msg=f"E {youngs_modulus:g} {path}")
            # A free fall does not stretch the triangle.
            np.testing.assert_allclose(far_edge, math.sqrt(2) * edge, rtol=1e-3)


# A triangle whose free vertices differ in mass by more than 15 times lags the cloth it is
# joined to (1 mm on 25 mm faces: 4 to 8 % of the fall, at any youngs_modulus) or tears (0.1 mm);
# init_solver refuses it, naming it. Mass ratios: 2.5 mm on 10 mm faces 17, 1 mm on 25 mm 626,
# 0.1 mm on 25 mm 1042 (its vertices weigh at least the 1e-7 kg floor of a vertex mass).
@pytest.mark.parametrize("edge, spacing, youngs_modulus, ratio", [
    (2.5e-3, 0.01, 1e6, 17.0),
    (1e-3, 0.025, 1e5, 626.0),
    (1e-3, 0.025, 1e7, 626.0),
    (1e-4, 0.025, 1e7, 1042.0),
], ids=["2.5mm-on-10mm", "1mm-on-25mm-1e5", "1mm-on-25mm-1e7", "0.1mm-on-25mm"])
def test_a_small_triangle_joined_to_much_heavier_vertices_is_refused(edge, spacing, youngs_modulus, ratio):
    s = solver()
    small_triangle(s, edge, youngs_modulus, True, spacing)
    n = (int(round(0.1 / spacing)) + 1) ** 2
    with pytest.raises(RuntimeError, match=rf"init_solver: the triangle of vertex {n} of object 'cloth' \(registration "
                                           rf"id 0\) \(local vertices 0, {n}, {n + 1}; edges {edge:g} to "
                                           rf"{math.sqrt(2) * edge:g} m\) joins .* to vertex 0 of object 'cloth' .* "
                                           rf"(\S+) times heavier, more than 15: .* Change the mesh") as e:
        s.init_solver()
    assert float(re.search(r"kg, (\S+) times heavier", str(e.value)).group(1)) == pytest.approx(ratio, rel=0.01)


def test_a_small_triangle_hanging_from_a_pinned_vertex_is_accepted():
    # Only free vertices count: the pinned one follows its target, whatever its mass.
    s = solver()
    v, t = grid(5, 0.025)
    corner = np.array([[-1e-3, 0.0, 0.0], [0.0, 0.0, -1e-3]])
    v = np.vstack([v, corner])
    t = np.vstack([t, [[0, len(v) - 2, len(v) - 1]]]).astype(np.int32)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.array([0], dtype=np.int32))
    w.set_translation(0.0, 1.0, 0.0)
    s.register_world_data(w)
    s.init_solver()


# A piece of cloth smaller than the Newton stop distance (0.01 implicit_dt: 1.67e-4 m at the
# default 1/60 s) is refused at init_solver, naming it: no Newton step shows its turn, and a
# lone 0.1 mm triangle tipped over (1e4) or lagged free fall by 23 % (1e5) as it fell. The
# rule is the piece's, not the object's: a 0.1 mm triangle beside a 0.1 m cloth in the same
# mesh is refused as well; a piece without a free vertex is not.
def lone_triangle(s, youngs_modulus):
    small_triangle(s, 1e-4, youngs_modulus, False)


def triangle_beside_cloth(s, youngs_modulus):
    v, t = grid(5, 0.025)
    corner = np.array([[0.2, 0.0, 0.0], [0.2 - 1e-4, 0.0, 0.0], [0.2, 0.0, -1e-4]])
    t = np.vstack([t, [[25, 26, 27]]]).astype(np.int32)
    w = s.create_world_data_from_array("cloth", np.vstack([v, corner]), t)
    w.set_physics_material_cloth(youngs_modulus=youngs_modulus, d_hat=5e-5)
    w.set_translation(0.0, 1.0, 0.0)
    s.register_world_data(w)


SMALL = (r"spans 0.00014142\d m \(the diagonal of its rest bounding box\), less than the Newton stop distance "
         r"0.000166667 m \(0.01 x implicit_dt 0.0166667 s\)\. .* Enlarge the piece beyond 0.000166667 m \(its "
         r"mesh or the object's scale\)")


@pytest.mark.parametrize("scene, youngs_modulus, message", [
    (lone_triangle, 1e4, r"^init_solver: Cloth object 'cloth' \(registration id 0\) " + SMALL),
    (lone_triangle, 1e5, r"^init_solver: Cloth object 'cloth' \(registration id 0\) " + SMALL),
    (lone_triangle, 1e7, r"^init_solver: Cloth object 'cloth' \(registration id 0\) " + SMALL),
    (triangle_beside_cloth, 1e5,
     r"^init_solver: The piece of cloth object 'cloth' \(registration id 0\) that holds its vertex 25 " + SMALL),
], ids=["0.1mm-1e4", "0.1mm-1e5", "0.1mm-1e7", "0.1mm-in-a-cloth"])
def test_a_piece_of_cloth_smaller_than_the_stop_distance_is_refused(scene, youngs_modulus, message):
    s = solver()
    scene(s, youngs_modulus)
    with pytest.raises(RuntimeError, match=message):
        s.init_solver()


def test_a_pinned_piece_smaller_than_the_stop_distance_is_accepted():
    # No free vertex: the piece follows its pins, whatever the stop test sees.
    s = solver()
    v, t = np.array([[0.0, 0.0, 0.0], [-1e-4, 0.0, 0.0], [0.0, 0.0, -1e-4]]), np.array([[0, 1, 2]], dtype=np.int32)
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth(d_hat=5e-5)
    w.add_fixed_point_by_indices(np.array([0, 1, 2], dtype=np.int32))
    w.set_translation(0.0, 1.0, 0.0)
    s.register_world_data(w)
    s.init_solver()
    s.physics_step_gpu()


@pytest.mark.parametrize("path", PATHS)
def test_a_step_raised_after_init_solver_past_a_piece_is_refused_before_the_frame(path):
    s = solver()
    c = s.get_config()
    c.implicit_dt = 1.0 / 120.0  # a stop distance of 8.3e-5 m, below the triangle's 1.41e-4 m
    rid = small_triangle(s, 1e-4, 1e5, False)
    s.init_solver()
    step = stepper(s, path)
    step()
    before = positions(s, rid)
    c.implicit_dt = 1.0 / 60.0
    with pytest.raises(RuntimeError, match=r"^Cannot step frame 1: Cloth object 'cloth' \(registration id 0\) " + SMALL):
        step()
    np.testing.assert_array_equal(positions(s, rid), before)  # nothing moved
    assert c.current_frame == 1
    c.implicit_dt = 1.0 / 120.0
    step()
    assert positions(s, rid)[:, 1].max() < before[:, 1].min()


# ---- Shrunk rigid-body columns in a state file ------------------------------------------------


def box_with_columns(tmp_path, columns):
    """A free 0.1 m box 1 m up whose state file gives its matrix the columns of the given
    lengths along x, y and z; returns the solver, the body and the state file."""
    s = solver()
    w = s.create_world_data_from_array("box", box_vertices((0.05,) * 3), BOX_FACES)
    w.set_physics_material_rigid()
    w.set_translation(0.0, 1.0, 0.0)
    rid = s.register_world_data(w)
    s.init_solver()
    path = tmp_path / "state.txt"
    s.save_current_state(str(path))
    rows = path.read_text().splitlines()  # "o State", translation, the three columns, ...
    for i, length in enumerate(columns):
        rows[2 + i] = "v " + " ".join(repr(length if k == i else 0.0) for k in range(3))
    path.write_text("\n".join(rows) + "\n")
    return s, rid, path


def column_lengths(s, tmp_path):
    path = tmp_path / "now.txt"
    s.save_current_state(str(path))
    rows = path.read_text().splitlines()[2:5]
    return np.array([np.linalg.norm([float(x) for x in r.split()[1:]]) for r in rows])


@pytest.mark.parametrize("columns, short", [((0.55, 1.0, 1.0), 0), ((1.0, 1.0, 0.57), 2), ((0.5, 0.5, 0.5), 0)])
def test_a_state_column_below_the_spring_back_length_is_refused(tmp_path, columns, short):
    s, _, path = box_with_columns(tmp_path, columns)
    before = column_lengths(s, tmp_path)
    with pytest.raises(RuntimeError, match=rf"object 'box' \(registration id 0\) .* the body would be shrunk: "
                                           rf"column {short} \(line {3 + short}\) has length {columns[short]:.3g}\. "
                                           rf".*from 0\.578 to 2\."):
        s.load_target_state(str(path))
    np.testing.assert_array_equal(column_lengths(s, tmp_path), before)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("columns", [(0.58, 1.0, 1.0), (0.6, 0.6, 0.6)], ids=["one-0.58", "all-0.6"])
def test_a_state_column_at_the_spring_back_length_returns_to_unit_length(tmp_path, path, columns):
    s, _, state = box_with_columns(tmp_path, columns)
    s.load_target_state(str(state))
    step = stepper(s, path)
    for _ in range(10):
        step()
    np.testing.assert_allclose(column_lengths(s, tmp_path), 1.0, atol=0.02)


# ---- Far from the origin ----------------------------------------------------------------------


def far_object(s, at, kind="cloth", pinned=False):
    if kind == "cloth":
        v, t = grid(5, 0.025)
        w = s.create_world_data_from_array("cloth", v, t)
        w.set_physics_material_cloth()
    else:
        w = s.create_world_data_from_array("box", box_vertices((0.05,) * 3), BOX_FACES)
        w.set_physics_material_rigid()
    w.set_translation(*at)
    if pinned:
        w.add_fixed_point_by_method("All")
    return s.register_world_data(w)


# At the default step of 1/60 s a frame's first fall is g dt^2 = 2.7 mm; float spacings are
# 2.4e-4 m on [2048, 4096) (11 per fall) and 4.9e-4 m on [4096, 8192) (5.6 per fall).
@pytest.mark.parametrize("at, kind, gravity, refused", [
    ((0.0, 4000.0, 0.0), "cloth", None, None),
    ((0.0, 4100.0, 0.0), "cloth", None, "y = 4100"),
    ((0.0, 3e4, 0.0), "cloth", None, "y = 30000"),
    ((0.0, 6e4, 0.0), "cloth", None, "y = 60000"),
    ((0.0, 1e6, 0.0), "cloth", None, "y = 1e\\+06"),
    ((0.0, 5000.0, 0.0), "box", None, "y = 5000[.\\d]*"),
    # Far along an axis without gravity the fall is resolved.
    ((1e5, 1.0, 0.0), "cloth", None, None),
    ((1e5, 1.0, 0.0), "cloth", (-9.8, 0.0, 0.0), "x = 100000"),
    # An object pinned whole does not fall.
    ((0.0, 1e5, 0.0), "pinned", None, None),
])
def test_an_object_too_far_for_a_frame_to_resolve_its_fall_is_refused(at, kind, gravity, refused):
    def init(place, dt=None):
        s = solver()
        if gravity is not None:
            s.get_config().gravity = tolv_py.Float3(*gravity)  # the axis of the fall is the case under test
        if dt is not None:
            s.get_config().implicit_dt = dt  # the step the refusal offers
        far_object(s, place, "cloth" if kind == "pinned" else kind, pinned=kind == "pinned")
        s.init_solver()

    if refused is None:
        init(at)
        return
    with pytest.raises(RuntimeError, match=rf"init_solver: vertex \d+ of object '{'box' if kind == 'box' else 'cloth'}' "
                                           rf"\(registration id 0\) lies too far from the origin .* its {refused}, ") as e:
        init(at)
    message = str(e.value)
    del e  # its traceback holds the refused solver, whose settings are changed
    # What the message offers resolves the fall: the nearest distance, or a longer step.
    nearest = float(re.search(r"below (\S+) at this step", message).group(1))
    dt = float(re.search(r"raise implicit_dt to at least (\S+) s", message).group(1))
    axis = "xyz".index(refused[0])
    nearer = list(at)
    nearer[axis] = math.copysign(0.99 * nearest, at[axis])
    init(nearer)
    init(at, 1.01 * dt)


@pytest.mark.parametrize("path", PATHS)
def test_gravity_weakened_after_init_solver_below_what_far_positions_resolve_refuses_the_frame(path):
    # Gravity is a live setting: at 4000 m a fall of |g| dt^2 below 8 float spacings (2.4e-4 m)
    # can no longer be resolved, whenever gravity is changed (the change is the case under test).
    s = solver()
    rid = far_object(s, (0.0, 4000.0, 0.0))
    s.init_solver()
    step = stepper(s, path)
    x0 = positions(s, rid)
    s.get_config().gravity.y = -2.0
    with pytest.raises(RuntimeError, match=r"Cannot step frame 0: vertex \d+ of object 'cloth' \(registration id 0\) "
                                           r"lies too far from the origin .* its y = 4000, .* raise implicit_dt"):
        step()
    np.testing.assert_array_equal(positions(s, rid), x0)
    s.get_config().gravity.y = -9.8
    step()
    assert x0[0, 1] - positions(s, rid)[0, 1] == pytest.approx(expected_drop(s, 1)[1], rel=0.02)


@pytest.mark.parametrize("path", PATHS)
def test_a_cloth_just_near_enough_falls_as_implicit_euler_says(path):
    s = solver()
    rid = far_object(s, (0.0, 4000.0, 0.0))
    s.init_solver()
    step = stepper(s, path)
    x0 = positions(s, rid)
    frames = 20
    drop = expected_drop(s, frames)
    for f in range(1, frames + 1):
        step()
        np.testing.assert_allclose(x0[:, 1] - positions(s, rid)[:, 1], drop[f], rtol=0.02, err_msg=f"frame {f}")


# ---- Contact far from the origin ------------------------------------------------------------


def folded_cloth(s, offset, d_hat, n=12, spacing=0.03, gap=0.04):
    """An n-wide strip of 2n rows folded at its middle about a half circle of diameter `gap`:
    the lower layer 5 cm over the floor, the upper one `gap` above it, both layers ending at the
    same x; moved by `offset`."""
    rows = [(0.0, j * spacing) for j in range(n)]
    length = (n - 1) * spacing
    rows += [(0.5 * gap * (1 - math.cos(math.pi * k / 4)), length + 0.5 * gap * math.sin(math.pi * k / 4))
             for k in (1, 2, 3)]
    rows += [(gap, j * spacing) for j in reversed(range(n))]
    v = np.array([[i * spacing, y + 0.05, z] for (y, z) in rows for i in range(n)])
    t = [[a, a + 1, a + n] for j in range(len(rows) - 1) for a in range(j * n, j * n + n - 1)]
    t += [[a + 1, a + n + 1, a + n] for j in range(len(rows) - 1) for a in range(j * n, j * n + n - 1)]
    w = s.create_world_data_from_array("folded cloth", v, np.array(t, dtype=np.int32))
    w.set_physics_material_cloth(d_hat=d_hat)
    w.set_translation(*offset)
    return s.register_world_data(w)


# The fold's upper layer lands on its lower one at frame 3 and presses it to the floor. Its
# boundary vertices lie at the same x as the lower layer's; with d_hat 1e-4 (the setting under
# test, 10 times below its default) the broad phase's margin is below half the float spacing
# of x at 3000 m (2.4e-4 m) and at 1e4 m (9.8e-4 m), where it once rounded away: the two
# boundaries' boxes only touched, no stage saw their pairs, and the upper boundary went
# through the lower one (frame 11 at 3000 m, frame 9 at 1e4 m, on both paths).
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("offset", [(3000.0, 0.0, 0.0), (1e4, 0.0, 0.0)], ids=["x3000", "x1e4"])
def test_a_cloth_folded_onto_itself_far_from_the_origin_keeps_its_layers_apart(path, offset):
    import intersection_checker as ic
    s = solver()
    rid = folded_cloth(s, offset, d_hat=1e-4)
    s.init_solver()
    step = stepper(s, path)
    for frame in range(1, 17):
        step()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(*s.get_sim_result()))
        assert len(crossing) == 0, (frame, crossing[:4])
    # Both layers lie on the floor, the upper one on the lower one.
    y = positions(s, rid)[:, 1]
    assert y.max() < 0.03, y.max()
