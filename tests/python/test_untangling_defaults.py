# Untangling with the settings a user gets: only the method is chosen (and for PRP whether
# it runs on the device untangling path); gravity, the floor, the energy line search and
# the swept bound stay at their defaults. Each tangled scene must come apart within a
# bounded number of frames by the resolver's pair count and by the independent brute-force
# crossing check; then, with the swept bound back in force, it goes on under gravity: the
# free cloth keeps moving and nothing tangles again.
import math

import numpy as np
import pytest

from converged_scenes import add_crossed_cloths
from helpers import default_solver, grid
from test_untangling_scenes import BOX_FACES, PATHS, box_vertices, crossings, frame


def add_cloth(s, name, vertices, triangles):
    w = s.create_world_data_from_array(name, vertices, triangles)
    w.set_physics_material_cloth(youngs_modulus=1e4, area_bending_stiffness=0.01)
    return s.register_world_data(w)


def add_box(s, half, at, rotation=(0.0, 0.0, 0.0)):
    w = s.create_world_data_from_array("box", box_vertices(half), BOX_FACES)
    w.set_physics_material_rigid(density=500.0)
    w.set_rotation(*rotation)
    w.set_translation(*at)
    return s.register_world_data(w)


def box_corner_through_cloth(s):
    """A 10 x 10 cloth (0.36 m) with the lower corner of a free, tilted 0.12 m box through it."""
    v, t = grid(10, 0.04)
    cloth = add_cloth(s, "cloth", v + np.array([-0.18, 0.5, -0.18]), t)
    add_box(s, 0.06, (0.011, 0.405, 0.007), (0.6, 0.0, 0.6))
    return cloth


def box_standing_through_cloth(s):
    """A 12 x 12 cloth (0.44 m) at mid-height of a 0.16 m box that stands on the floor."""
    v, t = grid(12, 0.04)
    cloth = add_cloth(s, "cloth", v + np.array([-0.22, 0.085, -0.22]), t)
    add_box(s, 0.08, (0.011, 0.085, 0.007))
    return cloth


def crossed_sheets(s):
    """Two 10 x 10 sheets (0.36 m) of a soft cloth at right angles, crossing along a line
    through the middle of both, from edge to edge, 1 m up."""
    v, t = grid(10, 0.04)
    cloth = add_cloth(s, "flat", v + np.array([-0.18, 1.0, -0.18]), t)
    add_cloth(s, "upright", v[:, [0, 2, 1]] + np.array([-0.18, 1.0 - 0.178, 0.013]), t)
    return cloth


def crossed_cloths(s):
    """Two 20 x 20 sheets (0.4 m) of the default cloth crossing from border to border,
    0.5 m up. GIA parts them before they land, at frame 15 in every measured run at any
    Newton cap (bench/README.md). GIA parts the soft 10 x 10 sheets above in about six runs
    of seven only (12 to 35 frames), so the GIA cases use these."""
    return add_crossed_cloths(s)


def turned_crossed_cloths(s):
    """Two 20 x 20 sheets (0.4 m) of the default cloth through each other from border to
    border, 0.5 m up: the flat one turned 15 degrees about z, the upright one -15 degrees
    about z and 40 degrees about y."""
    v, t = grid(20, 0.4 / 19)
    a, b, c = math.radians(15.0), math.radians(-15.0), math.radians(40.0)
    rz = lambda g: np.array([[math.cos(g), -math.sin(g), 0.0], [math.sin(g), math.cos(g), 0.0], [0.0, 0.0, 1.0]])
    ry = np.array([[math.cos(c), 0.0, math.sin(c)], [0.0, 1.0, 0.0], [-math.sin(c), 0.0, math.cos(c)]])
    flat = (v + np.array([-0.2, 0.0, -0.2])) @ rz(a).T
    upright = (v[:, [0, 2, 1]] + np.array([-0.2, -0.2 + 0.0007, 0.0103])) @ (ry @ rz(b)).T
    cloth = add_cloth_of_default_material(s, "flat", flat + np.array([0.0, 0.5, 0.0]), t)
    add_cloth_of_default_material(s, "upright", upright + np.array([0.0, 0.5, 0.0]), t)
    return cloth


def add_cloth_of_default_material(s, name, vertices, triangles):
    w = s.create_world_data_from_array(name, vertices, triangles)
    w.set_physics_material_cloth()
    return s.register_world_data(w)


def start(build, method, **settings):
    s = default_solver()
    cloth = build(s)
    c = s.get_config()
    for key, value in settings.items():
        setattr(c, key, value)
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.use_untangling = True
    c.use_untangling_ICM = method == "icm"
    c.use_untangling_GIA = method == "gia"
    c.use_untangling_PRP = method.startswith("prp")
    c.use_gpu_untangling = method == "prp-device"
    s.init_solver()
    return s, cloth


# (scene, method, frames within which it is apart). PRP parts the crossed sheets in 8 frames
# as a rule; with many threads competing for the cores the order of the hits the drivers
# gather varies and it took up to 13 (48 runs at 12 processes on 8 cores), hence 20.
CASES = [
    (box_corner_through_cloth, "prp", 6),
    (box_standing_through_cloth, "prp", 10),
    (crossed_sheets, "prp", 20),
    (box_corner_through_cloth, "prp-device", 6),
    (box_standing_through_cloth, "prp-device", 10),
    (crossed_sheets, "prp-device", 20),
    (box_corner_through_cloth, "gia", 6),
    (box_corner_through_cloth, "icm", 6),
]
# GIA on the crossed cloths at the default settings: the growing-tangle test below, on both
# paths (it checks what comes_apart_and_goes_on does, and more).
CROSSED_GIA = (crossed_cloths, "gia", 20)


def comes_apart_and_goes_on(build, method, bound, path, **settings):
    s, cloth = start(build, method, **settings)
    assert len(crossings(s)) > 0
    counts = []
    while len(counts) < bound:
        counts.append(frame(s, path))
        if counts[-1] == 0 and len(crossings(s)) == 0:
            break
    left = crossings(s)
    assert counts[-1] == 0 and len(left) == 0, f"{path}: pair counts {counts}, {len(left)} crossings left"
    # The user's swept bound was never switched off for good.
    assert s.get_config().use_ccd_linesearch
    # Apart, the scene goes on under gravity without tangling again, and the cloth moves.
    before = np.asarray(s.get_sim_result()[0][cloth]).copy()
    for _ in range(4):
        assert frame(s, path) == 0
        assert len(crossings(s)) == 0
    moved = np.abs(np.asarray(s.get_sim_result()[0][cloth]) - before).max()
    assert moved > 1e-3, f"the cloth stood still ({moved} m in 4 frames)"


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("build, method, bound", CASES, ids=[f"{b.__name__}-{m}" for b, m, _ in CASES])
def test_tangled_scene_comes_apart_with_default_settings(build, method, bound, path):
    comes_apart_and_goes_on(build, method, bound, path)


# The energy line search off, the other value of that default, which every method must
# work with too (that setting is what these cases test).
@pytest.mark.parametrize("build, method, bound", [CASES[0], CASES[2], CROSSED_GIA, CASES[7]],
                         ids=["box_corner-prp", "crossed_sheets-prp", "crossed_cloths-gia", "box_corner-icm"])
def test_tangled_scene_comes_apart_without_the_energy_line_search(build, method, bound):
    comes_apart_and_goes_on(build, method, bound, "gpu",
                            use_energy_linesearch=False)  # off: the setting these cases test


# GIA's edge-face penalties act on the Newton direction through the intersection Hessian
# product, and a frame's pushes are bounded by its motion: the pair count of the crossed
# cloths never climbs above that of the first frame, give or take a frame's noise, and from
# the frame they are apart every frame is checked by the independent checker.
@pytest.mark.parametrize("path", PATHS)
def test_crossed_sheets_part_under_gia_without_the_tangle_growing(path):
    s, cloth = start(crossed_cloths, "gia")
    assert len(crossings(s)) > 0
    counts = []
    while len(counts) < 20 and (not counts or counts[-1] != 0):
        counts.append(frame(s, path))
    assert counts[-1] == 0, counts
    assert max(counts) <= 1.1 * counts[0], counts
    assert s.get_config().use_ccd_linesearch
    # Apart, the sheets go on under gravity without tangling again, and they move.
    before = np.asarray(s.get_sim_result()[0][cloth]).copy()
    for _ in range(3):
        assert len(crossings(s)) == 0, counts
        counts.append(frame(s, path))
        assert counts[-1] == 0, counts
    assert len(crossings(s)) == 0, counts
    moved = np.abs(np.asarray(s.get_sim_result()[0][cloth]) - before).max()
    assert moved > 1e-3, f"the cloth stood still ({moved} m in 3 frames)"


# GIA's regions follow the cut, not the order the detection wrote the pairs in, and each push
# asks for the whole way, bounded by the frame's motion: the turned crossed sheets part before
# they land at any Newton cap, on both paths (frames 10 to 17 in 17 runs at caps 8, 24 and 50,
# bench/README.md). With the regions counted along the pair list and pushes of at most 2 mm
# per iteration they landed still crossed at this cap and parted at frames 18 to 32, or not.
@pytest.mark.parametrize("path", PATHS)
def test_turned_crossed_sheets_part_under_gia_at_a_lowered_newton_cap(path):
    s, cloth = start(turned_crossed_cloths, "gia",
                     nonlinear_iter_count=8)  # lowered from 50: the cap is what this case tests
    assert len(crossings(s)) > 0
    counts = []
    while len(counts) < 17 and (not counts or counts[-1] != 0):
        counts.append(frame(s, path))
    assert counts[-1] == 0 and len(crossings(s)) == 0, counts
    for _ in range(2):
        assert frame(s, path) == 0 and len(crossings(s)) == 0, counts
