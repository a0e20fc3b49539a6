# Objects of a scene that start touching (a vertex on another object's edge or face, a
# triangle in a cloth's plane, two coincident cloths), with the settings a user gets. With
# use_untangling off such a start has no side for contact to keep, and init_solver refuses
# it, naming both primitives; the same scenes a little apart run on both step paths and no
# committed frame crosses, by the independent intersection checker. With use_untangling on
# the touching starts are accepted: its stages part them.
import numpy as np
import pytest

import intersection_checker as ic
from helpers import default_solver, grid, step
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]
HEIGHT = 0.5  # of the pinned cloth


def quiet_solver():
    s = default_solver()
    c = s.get_config()
    # Output only.
    c.print_pcg_info = False
    c.print_collision_info = False
    return s


def cloth(s, name, lift=0.0, pinned=True):
    """A 5x5 cloth of 0.2 m in the plane y = HEIGHT + lift."""
    v, t = grid(5, 0.05)
    v = v + np.array([0.0, HEIGHT + lift, 0.0])
    w = s.create_world_data_from_array(name, v, t)
    w.set_physics_material_cloth()
    if pinned:
        w.add_fixed_point_by_indices(np.arange(len(v), dtype=np.int32))
    s.register_world_data(w)


def triangle(s, corners):
    w = s.create_world_data_from_array("triangle", np.asarray(corners, dtype=np.float64),
                                       np.array([[0, 1, 2]], dtype=np.int32))
    w.set_physics_material_cloth()
    s.register_world_data(w)


def on_edge(along, lift):
    # The first corner on the cloth edge from (0.05, y, 0.1) to (0.1, y, 0.1), the others above.
    return [(0.05 + 0.05 * along, HEIGHT + lift, 0.1), (0.11, HEIGHT + 0.03, 0.12), (0.06, HEIGHT + 0.04, 0.14)]


def in_plane(lift):
    return [(0.06, HEIGHT + lift, 0.06), (0.14, HEIGHT + lift, 0.07), (0.08, HEIGHT + lift, 0.13)]


def box_on_cloth(s, lift):
    # A body's vertices are its translation plus its frame times their rest offsets: a half
    # size and a height of few binary digits put its bottom exactly at the cloth's height.
    half = 2.0**-5
    w = s.create_world_data_from_array("box", box_vertices((half,) * 3), BOX_FACES)
    w.set_physics_material_rigid()
    w.set_translation(0.1, HEIGHT + half + lift, 0.1)
    s.register_world_data(w)


# Each scene: a pinned cloth and a free object `lift` above the place where it touches.
SCENES = {
    "vertex on an edge": lambda s, lift: triangle(s, on_edge(0.5, lift)),
    "vertex a third along an edge": lambda s, lift: triangle(s, on_edge(0.3, lift)),
    "vertex on a vertex": lambda s, lift: triangle(s, on_edge(0.0, lift)),
    "triangle in the plane": lambda s, lift: triangle(s, in_plane(lift)),
    "coincident cloths": lambda s, lift: cloth(s, "upper", lift, pinned=False),
    "box on the cloth": lambda s, lift: box_on_cloth(s, lift),
}


def scene(kind, lift):
    s = quiet_solver()
    cloth(s, "cloth")
    SCENES[kind](s, lift)
    return s


def crossings(s):
    v, f = ic.concatenate(*s.get_sim_result())
    return ic.edge_triangle_crossings(v, f)


def assert_on_the_cloth(s, what):
    """The free object rests on the pinned cloth: none of its vertices over the cloth (the
    rim of a coincident cloth may droop past the edge) is below the pinned cloth's lowest
    vertex. Under the load the pins let the cloth sag by some micrometres (up to 17 on the
    device path); a vertex through it ends some 0.5 mm below."""
    pinned, free = (np.asarray(x, dtype=np.float64) for x in s.get_sim_result()[0][:2])
    over = np.all((free[:, [0, 2]] > 0.001) & (free[:, [0, 2]] < 0.199), axis=1)
    floor = min(pinned[:, 1].min(), HEIGHT)
    assert over.any() and free[over, 1].min() > floor - 1e-5, (what, free[over, 1].min(), floor)


@pytest.mark.parametrize("kind", SCENES)
def test_a_start_that_touches_another_object_is_refused_at_init_solver(kind):
    s = scene(kind, 0.0)
    with pytest.raises(RuntimeError) as refused:
        s.init_solver()
    message = str(refused.value)
    free = "'upper'" if kind == "coincident cloths" else ("'box'" if kind == "box on the cloth" else "'triangle'")
    assert "init_solver" in message and "'cloth'" in message and free in message, message
    assert " touches " in message and "0 m apart" in message, message
    assert ("vertex " in message and "face " in message) or message.count("edge (") == 2, message
    assert "use_untangling" in message and "contact thickness" in message, message
    # Nothing runs on a refused scene.
    with pytest.raises(RuntimeError):
        step(s, "cpu")


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", SCENES)
def test_the_same_start_just_apart_keeps_its_side(kind, path):
    # 2e-7 m: the least gap the floats show at this height (two units in the last place of
    # 0.5); 1e-3 m: the contact distance d_hat, where contact starts.
    for lift in (2e-7, 1e-3):
        s = scene(kind, lift)
        s.init_solver()
        assert len(crossings(s)) == 0, (kind, lift)
        for frame in range(6):
            step(s, path)
            assert len(crossings(s)) == 0, (kind, lift, frame)
        assert_on_the_cloth(s, (kind, lift))
        del s


def test_two_pinned_objects_touching_are_not_refused():
    # Pairs of pinned vertices on both sides are no contact pairs: nothing between them moves.
    s = quiet_solver()
    cloth(s, "cloth")
    cloth(s, "upper")
    s.init_solver()
    step(s, "cpu")


@pytest.mark.parametrize("path", PATHS)
def test_with_untangling_a_touching_start_is_accepted_and_parted(path):
    # use_untangling on is the setting under test: its stages part starts that touch.
    # Coincident surfaces have no side to part them to, and stay together.
    for kind in [k for k in SCENES if k != "coincident cloths"]:
        s = scene(kind, 0.0)
        s.get_config().use_untangling = True
        s.init_solver()
        counts = [len(crossings(s))]
        for _ in range(5):
            step(s, path)
            counts.append(len(crossings(s)))
        assert all(b <= a for a, b in zip(counts, counts[1:])) and counts[-1] == 0, (kind, counts)
        assert_on_the_cloth(s, kind)
        del s
