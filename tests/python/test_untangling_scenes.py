# Tangled scenes come apart: whole scenes driven from Python on both step paths, with the
# ICM and the GIA untangling methods. The edge-face pair count of the resolver (statistics)
# must fall to 0 within a bounded number of frames and stay there, and the independent
# brute-force checker must agree that no edge crosses a triangle at the end. Scenes that
# start untangled stay so, with the count at 0 throughout.
#
# Settings as a user gets them: gravity, the floor, the energy line search and the swept
# bound at their defaults; the tests choose only the method (and the CPU step's
# deterministic assembly where that path is what they test).
import re

import numpy as np
import pytest

import intersection_checker as ic
import tolv_py
from helpers import default_solver, grid

PATHS = ["gpu", "cpu"]
# The CPU step also with its deterministic host contact assembly.
TANGLED_PATHS = PATHS + ["consistent"]
EF_COUNT = "intersection_resolver_input_ef_pair_count"

# Outward-facing triangles of a box whose vertex k has the corner signs of bits (x, y, z) =
# (k >> 2, k >> 1, k) & 1.
BOX_FACES = np.array([[0, 3, 2], [0, 1, 3], [4, 6, 7], [4, 7, 5], [0, 5, 1], [0, 4, 5],
                      [2, 3, 7], [2, 7, 6], [0, 6, 4], [0, 2, 6], [1, 5, 7], [1, 7, 3]], dtype=np.int32)


def box_vertices(half):
    return np.array([[(2 * ((k >> 2) & 1) - 1) * half, (2 * ((k >> 1) & 1) - 1) * half, (2 * (k & 1) - 1) * half]
                     for k in range(8)], dtype=np.float64)


def strip_triangles(rows, cols):
    t = []
    for j in range(rows - 1):
        for i in range(cols - 1):
            a = j * cols + i
            t += [[a, a + 1, a + cols], [a + 1, a + cols + 1, a + cols]]
    return np.array(t, dtype=np.int32)


@pytest.fixture(autouse=True)
def untangling_off_afterwards():
    """The scene parameters are one record for every live solver: later tests must not
    inherit untangling."""
    yield
    c = tolv_py.NewtonSolver().get_config()
    c.use_untangling = c.use_untangling_ICM = c.use_untangling_GIA = c.use_untangling_PRP = False
    c.accumulate_ICM_correction = c.GIA_use_EF_response = True
    c.use_ccd_linesearch = True
    c.consistent_solve = False


# ---- Scenes ---------------------------------------------------------------------------------


def add_cloth(s, name, vertices, triangles, **material):
    w = s.create_world_data_from_array(name, vertices, triangles)
    w.set_physics_material_cloth(**material)
    s.register_world_data(w)


def add_box(s, half, at, rotation, pinned=False):
    w = s.create_world_data_from_array("box", box_vertices(half), BOX_FACES)
    w.set_physics_material_rigid(density=500.0)
    w.set_rotation(*rotation)
    w.set_translation(*at)
    if pinned:
        w.add_fixed_point_by_indices(np.arange(8, dtype=np.int32), stiffness=1e6)
    s.register_world_data(w)


def cloth_pierced_by_box(s):
    """A 10 x 10 cloth (0.36 m) with the corner of a free rigid box (0.12 m, standing on a
    corner) through it."""
    v, t = grid(10, 0.04)
    add_cloth(s, "cloth", v + np.array([-0.18, 0.5, -0.18]), t, youngs_modulus=1e4, area_bending_stiffness=0.01)
    add_box(s, 0.06, (0.011, 0.405, 0.007), (0.6, 0.0, 0.6))


def squares_crossing(s):
    """Two 6 x 6 squares (0.2 m) at right angles, the upright one through the middle of the
    flat one and past one of its sides: the contour runs from boundary to boundary."""
    v, t = grid(6, 0.04)
    add_cloth(s, "flat", v + np.array([0.0, 0.5, 0.0]), t)
    add_cloth(s, "upright", v[:, [0, 2, 1]] + np.array([0.018, 0.41, 0.1]), t)


def squares_corner_through(s):
    """The same squares at right angles, the upright one turned by 45 degrees in its plane
    so that its lower corner pokes 1.5 cm through the flat one."""
    v, t = grid(6, 0.04)
    add_cloth(s, "flat", v + np.array([0.0, 0.5, 0.0]), t)
    q = v[:, [0, 2]] - 0.1
    c = np.cos(np.pi / 4)
    u = np.stack([c * (q[:, 0] - q[:, 1]), c * (q[:, 0] + q[:, 1])], axis=1)
    upright = np.stack([u[:, 0] + 0.093, u[:, 1] + 0.485 + 0.1 * np.sqrt(2.0), np.full(len(u), 0.107)], axis=1)
    add_cloth(s, "upright", upright, t)


def strip_folded_through_itself(s):
    """A 4 x 25 strip bent into a loop whose end passes through its start: the path
    (t^2 - 1, t^3 - t) / 10 crosses itself at t = -1 and t = 1."""
    cols, rows = 4, 25
    t = np.linspace(-1.35, 1.35, rows)
    x, y = 0.1 * (t**2 - 1), 0.1 * t * (t**2 - 1)
    v = np.array([[x[j], 0.5 + y[j], 0.03 * i] for j in range(rows) for i in range(cols)])
    add_cloth(s, "strip", v, strip_triangles(rows, cols), youngs_modulus=1e4, area_bending_stiffness=1e-3)


def strip_end_through_itself(s):
    """The same loop with its end cut on the slant, so that the end passes through the
    start only over part of the strip's width (the strip is 9 cm wide)."""
    cols, rows = 4, 25
    v = []
    for j in range(rows):
        for i in range(cols):
            t = -1.35 + (0.95 + 0.12 * i / (cols - 1) + 1.35) * j / (rows - 1)
            v.append([0.1 * (t**2 - 1), 0.5 + 0.1 * t * (t**2 - 1), 0.03 * i])
    add_cloth(s, "strip", np.array(v), strip_triangles(rows, cols), youngs_modulus=1e4, area_bending_stiffness=1e-3)


def cloth_above_box(s):
    """A cloth 3 cm above a pinned box, falling onto it: contact, never an intersection."""
    v, t = grid(10, 0.04)
    add_cloth(s, "cloth", v + np.array([-0.18, 0.19, -0.18]), t, youngs_modulus=1e4, area_bending_stiffness=0.01)
    add_box(s, 0.08, (0.011, 0.08, 0.007), (0.0, 0.0, 0.0), pinned=True)


def start(build, method, path="gpu"):
    s = default_solver()
    build(s)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.consistent_solve = path == "consistent"  # the CPU step's deterministic assembly, where tested
    c.use_untangling = True
    c.use_untangling_ICM = method.startswith("icm")
    c.use_untangling_GIA = method == "gia"
    c.accumulate_ICM_correction = method != "icm-pair"
    s.init_solver()
    return s


def crossings(s):
    v, f = ic.concatenate(*s.get_sim_result())
    return ic.edge_triangle_crossings(v, f)


def frame(s, path):
    (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()  # consistent_solve: set by start
    return int(s.get_prp_debug_info().uint_stats[EF_COUNT])


def frame_until_apart(s, path, bound):
    """Frames until one ends apart: no edge-face pair left and no edge crossing a triangle.

    The pair count is that of the frame's last detection; with the swept bound off the
    final update of that frame can still carry an edge through a triangle, so both must
    hold at a frame's end. Returns the per-frame pair counts (at most bound frames)."""
    counts = []
    while len(counts) < bound:
        counts.append(frame(s, path))
        if counts[-1] == 0 and len(crossings(s)) == 0:
            break
    return counts


# ---- Tangled scenes come apart ----------------------------------------------------------------

# (scene, method, frames within which the count reaches 0). The strip whose end crosses its
# start over the whole width runs with GIA only: its contour is one straight line from side
# to side, along which the ICM responses of the two triangles at each edge cancel, and at
# the strip's sides they point along the contour. "icm-pair" is ICM with per-pair responses
# (accumulate_ICM_correction off, the setting these cases test): around a flat sheet crossed
# by another the accumulated contour correction cancels, so only the per-pair form parts
# those scenes. GIA parts the square whose corner passes through another in its first frame
# (120 of 120 runs, three paths); 2 leaves a frame's slack and still fails where the flat
# square gets no region and the corner is not pushed (without pushes it parts at frame 3 or
# 8, from the squares' own motion, or stays).
TANGLED = [
    (cloth_pierced_by_box, "icm", 4),
    (cloth_pierced_by_box, "gia", 6),
    (squares_crossing, "icm-pair", 8),
    (squares_crossing, "gia", 16),
    (squares_corner_through, "icm-pair", 4),
    (squares_corner_through, "gia", 2),
    (strip_end_through_itself, "icm-pair", 6),
    (strip_end_through_itself, "gia", 10),
    (strip_folded_through_itself, "gia", 10),
]


@pytest.mark.parametrize("path", TANGLED_PATHS)
@pytest.mark.parametrize("build, method, bound", TANGLED, ids=[f"{b.__name__}-{m}" for b, m, _ in TANGLED])
def test_tangled_scene_comes_apart(build, method, bound, path):
    s = start(build, method, path=path)
    assert len(crossings(s)) > 0
    counts = frame_until_apart(s, path, bound)
    assert counts[-1] == 0, counts
    left = crossings(s)
    assert len(left) == 0, f"{path}: {len(left)} edges still cross a triangle, first {left[:3]}"
    # The user's swept bound was never switched off; apart, the scene goes on under
    # gravity without tangling again, and it moves.
    assert s.get_config().use_ccd_linesearch
    before = ic.concatenate(*s.get_sim_result())[0].copy()
    for _ in range(3):
        assert frame(s, path) == 0
    assert len(crossings(s)) == 0
    assert np.abs(ic.concatenate(*s.get_sim_result())[0] - before).max() > 1e-3


# ---- Untangled scenes stay so ---------------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("method", ["icm", "gia"])
def test_a_cloth_falling_onto_a_box_never_tangles(method, path):
    s = start(cloth_above_box, method)
    low = []
    for _ in range(30):
        assert frame(s, path) == 0
        assert len(crossings(s)) == 0
        low.append(np.asarray(s.get_sim_result()[0][0])[:, 1].min())
    # The cloth came down onto the box top (y = 0.16) and drapes over it.
    assert low[-1] < 0.16
    assert s.get_config().use_ccd_linesearch


def test_contour_submeshes_export_returns_the_written_paths(tmp_path):
    s = start(cloth_pierced_by_box, "icm")
    # One Newton iteration, so that the frame ends with the contour still there (a
    # converged frame of ICM parts the cloth from the box).
    s.get_config().nonlinear_iter_count = 1
    assert frame(s, "gpu") > 0
    paths = s.export_contour_submeshes(str(tmp_path), 0, 1)
    assert isinstance(paths, list) and len(paths) >= 1
    for p in paths:
        assert isinstance(p, str)
        text = open(p).read()
        assert text.count("\nv ") > 0 and text.count("\nf ") > 0, p


# ---- A tangle ICM cannot part keeps the swept bound elsewhere -----------------------------------


def grid_cloth(s, name, n, size, at, corner_pins=False):
    v, t = grid(n, size / (n - 1))
    w = s.create_world_data_from_array(name, v + np.array(at), t)
    w.set_physics_material_cloth()
    if corner_pins:
        w.add_fixed_point_by_indices(np.array([0, n - 1, n * (n - 1), n * n - 1], dtype=np.int32), stiffness=1e6)
    return s.register_world_data(w)


def box_standing_through_whole_cloth(s):
    """A 12 x 12 cloth (0.6 m) at y = 0.15 with a free rigid box (0.2 x 0.249 x 0.2 m) standing
    on the floor through its middle; the cloth falls onto the floor within 10 frames."""
    grid_cloth(s, "near", 12, 0.6, (0.0, 0.15, 0.0))
    w = s.create_world_data_from_array(
        "box", box_vertices(0.5) * np.array([0.2, 0.249, 0.2]) + np.array([0.3, 0.1255, 0.3]), BOX_FACES)
    w.set_physics_material_rigid(density=500.0)
    s.register_world_data(w)


@pytest.mark.parametrize("path", PATHS)
def test_crossings_next_to_the_box_bottom_stay_detected_once_the_cloth_lies_on_the_floor(path):
    """Once on the floor the cloth crosses the box's walls some 25 um above their bottom edge
    and the box's upright edges just above their lower end: the detection must go on
    reporting about as many edge-face crossings as the checker finds (they fell from 38 to 5
    at frame 10 when crossings next to a border of the face were left out)."""
    s = default_solver()
    box_standing_through_whole_cloth(s)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.use_untangling = c.use_untangling_ICM = True
    s.init_solver()
    for k in range(14):
        detected = frame(s, path)
        found = len(crossings(s))
        # The count is that of the frame's last detection, the checker's of its end.
        assert found > 0 and detected >= 0.9 * found, f"{path}: frame {k}: {detected} pairs, {found} crossings"
    assert np.asarray(s.get_sim_result()[0][0])[:, 1].max() < 0.01  # the cloth lies on the floor


@pytest.mark.parametrize("path", PATHS)
def test_far_pair_keeps_the_swept_bound_beside_a_tangle_icm_cannot_part(path):
    """A box standing through a whole cloth (ICM cannot part it), and 3 m away a cloth
    falling onto one pinned at its corners: the far pair lands at frame 14 and must never
    cross, while the tangle stays."""
    s = default_solver()
    box_standing_through_whole_cloth(s)
    top = grid_cloth(s, "top", 12, 0.5, (3.05, 0.45, 0.05))
    base = grid_cloth(s, "base", 12, 0.6, (3.0, 0.2, 0.0), corner_pins=True)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.use_untangling = c.use_untangling_ICM = True
    s.init_solver()
    for k in range(20):
        frame(s, path)
        pos, faces = s.get_sim_result()
        far = ic.edge_triangle_crossings(*ic.concatenate([pos[top], pos[base]], [faces[top], faces[base]]))
        assert len(far) == 0, f"{path}: frame {k}: the far pair crosses ({len(far)} edges)"
    assert len(crossings(s)) > 0  # the tangle is still there
    # The top cloth has come down onto the base (its corners at 0.2, sagging below).
    assert np.asarray(pos[top])[:, 1].min() < 0.2


# ---- Statistics and the warning of a growing tangle ------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_pass_statistics_read_zero_once_the_scene_is_apart(path):
    """PRP writes its pass counts while pairs are left; once apart they read 0, not the
    count of the last pass."""
    from test_untangling_defaults import box_standing_through_cloth
    s = default_solver()
    box_standing_through_cloth(s)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.collect_iteration_debug = True  # the statistics under test are collected with it
    c.use_untangling = c.use_untangling_PRP = True
    s.init_solver()
    counts = frame_until_apart(s, path, 10)
    assert counts[0] > 0 and counts[-1] == 0, counts
    stats = s.get_prp_debug_info().uint_stats
    assert (stats["ef_pair_count"], stats["num_pairs"], stats["contour_count"]) == (0, 0, 0)
    c.collect_iteration_debug = False


# ---- The warning that a tangle is not coming apart ------------------------------------------


def box_driven_up_through_held_cloth(s):
    """A cloth held at its border with the corner of a pinned, tilted box through it."""
    v, t = grid(10, 0.04)
    w = s.create_world_data_from_array("cloth", v + np.array([-0.18, 0.5, -0.18]), t)
    w.set_physics_material_cloth(youngs_modulus=1e4, area_bending_stiffness=0.01)
    border = [i for i in range(100) if i < 10 or i >= 90 or i % 10 in (0, 9)]
    w.add_fixed_point_by_indices(np.array(border, dtype=np.int32), stiffness=1e6)
    s.register_world_data(w)
    add_box(s, 0.06, (0.011, 0.405, 0.007), (0.6, 0.0, 0.6), pinned=True)


FRAME_START_COUNT = "frame_start_ef_pair_count"
WARNING = re.compile(r"Frame (\d+): the tangle has not come apart in (\d+) frames under the (\w+) untangling method: "
                     r"its count of intersecting edge-face pairs has set no new lowest for (\d+) frames and has stayed "
                     r"well above it in the last (\d+) \(lowest (\d+), now (\d+)\)")


def check_warning_figures(line, counts):
    """Every figure of a tangle warning against the frame-start pair counts (one per frame
    from frame 0): the warning says only what they show."""
    m = WARNING.search(line)
    assert m, line
    frame, lasted, method, since, last, lowest, now = m.groups()
    frame, lasted, since, last, lowest, now = map(int, (frame, lasted, since, last, lowest, now))
    run = counts[:frame + 1]
    start = max((k + 1 for k, c in enumerate(run) if c == 0), default=0)
    tangle = run[start:]
    assert lasted == len(tangle) and all(c > 0 for c in tangle), (line, counts)
    assert now == run[-1] and lowest == min(tangle), (line, counts)
    assert since == len(tangle) - 1 - tangle.index(lowest), (line, counts)
    assert all(c - lowest >= max(lowest // 2, 4) for c in tangle[-last:]), (line, counts)
    return method


# Under ICM, a box driven up 12 mm a frame through a held cloth first tangles it more, then
# the tangle parts: no warning. (At 6 mm a frame the first solve of each frame, which solves
# the driven box's rows with its contacts and then the cloth for its move, carries the cloth
# along and the tangle of 8 pairs parts in the first frame: no rise to test.) With GIA's pushes off (so that
# only the driven box decides the counts), the box driven up 3 cm, held for nine frames and
# driven on tangles the cloth, lets it part to 8 pairs, tangles it again to 20 (the warning,
# at frame 20) and then leaves it apart (frame 27): the warning is given for a tangle that
# parts later, so it may state only what the counts show, and each figure must be so.
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("method, warnings", [("icm", 0), ("gia", 1)])
def test_the_tangle_warning_states_only_what_the_counts_show(method, warnings, path, capfd):
    s = start(box_driven_up_through_held_cloth, method)
    c = s.get_config()
    c.collect_iteration_debug = True  # the frame-start counts under test are collected with it
    c.GIA_use_EF_response = False  # GIA without pushes: the driven box alone tangles and parts the cloth
    capfd.readouterr()
    rotation = np.array([0.6, 0.0, 0.6], dtype=np.float32)
    counts, starts = [], []
    for k in range(20 if method == "icm" else 30):
        lift = 2 * (k + 1) if method == "icm" else min(k + 1, 5) + max(k - 13, 0)
        s.update_per_body_animation(1, np.array([0.011, 0.405 + 0.006 * lift, 0.007], dtype=np.float32), rotation)
        counts.append(frame(s, path))
        starts.append(int(s.get_prp_debug_info().uint_stats[FRAME_START_COUNT]))
    out = capfd.readouterr()
    found = [line for line in (out.out + out.err).splitlines() if "the tangle has not come apart" in line]
    assert max(counts) >= 2 * max(counts[0], 1) + 4, counts  # the count did rise
    assert counts[-1] == 0 and len(crossings(s)) == 0, counts  # and the tangle parted in the end
    assert len(found) == warnings, (starts, found)
    if warnings:
        assert check_warning_figures(found[0], starts) == "GIA"
        # The tangle parts later: the warning advises no switch of method.
        assert "Known limits" not in found[0] and "instead" not in found[0], found[0]
