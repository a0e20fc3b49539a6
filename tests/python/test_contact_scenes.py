# Whole contact scenes driven from Python on both step paths, checked after every frame by
# the independent intersection checker: no edge crosses a triangle, and no vertex-triangle
# or edge-edge pair comes closer than its pair thickness (each vertex's share is half its
# object's contact offset) less a small tolerance. Contact must be active in each scene.
# Friction: a box on a fixed slab under tilted gravity sticks below the friction angle and
# slides above it with the Coulomb acceleration.
import json
import os

import numpy as np
import pytest

import intersection_checker as ic
import tolv_py
from helpers import RESOURCES, grid

PATHS = ["gpu", "cpu"]
FRAMES = 100
DT = 0.01
G = 9.8
MU = 0.5  # the friction coefficient the Python material setters give every object
# Distances may fall below the pair thickness by this much (well inside the barrier band
# of 1 mm, far above float32 rounding of coordinates below 1 m).
TOLERANCE = 1e-4

# Outward-facing triangles of a box whose vertex k has the corner signs of bits (x, y, z) =
# (k >> 2, k >> 1, k) & 1.
BOX_OBJ = os.path.join(RESOURCES, "InputMesh", "box.obj")  # the box of BOX_FACES, unit size
BOX_FACES = np.array([[0, 3, 2], [0, 1, 3], [4, 6, 7], [4, 7, 5], [0, 5, 1], [0, 4, 5],
                      [2, 3, 7], [2, 7, 6], [0, 6, 4], [0, 2, 6], [1, 5, 7], [1, 7, 3]], dtype=np.int32)


def box_vertices(half):
    hx, hy, hz = half
    return np.array([[(2 * ((k >> 2) & 1) - 1) * hx, (2 * ((k >> 1) & 1) - 1) * hy, (2 * (k & 1) - 1) * hz]
                     for k in range(8)], dtype=np.float64)


# ---- Scene building -----------------------------------------------------------------------


class Scene:
    """Objects registered in layout order (cloths first, then rigid bodies, as setup sorts
    them), each with its contact offset, so that the per-vertex thickness shares line up
    with the concatenated result arrays."""

    def __init__(self):
        self.s = tolv_py.NewtonSolver()
        self.s.init_device()
        self.offsets = []

    def cloth(self, vertices, triangles, contact_offset=0.004, youngs_modulus=1e4, bending=0.01):
        w = self.s.create_world_data_from_array("cloth", vertices, triangles)
        w.set_physics_material_cloth(youngs_modulus=youngs_modulus, area_bending_stiffness=bending,
                                     contact_offset=contact_offset)
        self.offsets.append((len(vertices), contact_offset))
        return self.s.register_world_data(w)

    def box(self, half, at, rotation=(0.0, 0.0, 0.0), contact_offset=0.004, density=500.0, pinned=False):
        v = box_vertices(half)
        w = self.s.create_world_data_from_array("box", v, BOX_FACES)
        w.set_physics_material_rigid(density=density, contact_offset=contact_offset)
        w.set_rotation(*rotation)
        w.set_translation(*at)
        if pinned:
            w.add_fixed_point_by_indices(np.arange(8, dtype=np.int32), stiffness=1e6)
        self.offsets.append((8, contact_offset))
        return self.s.register_world_data(w)

    def boxes_from_file(self, tmp_path, boxes, friction_mu, contact_offset=0.004, density=500.0):
        """Boxes (half extents, centre, pinned) of one friction coefficient, through a scene
        file: the unit box mesh scaled and moved, the same mesh as box()."""
        shells = []
        for k, (half, at, pinned) in enumerate(boxes):
            shell = {"absolute_path": BOX_OBJ, "model_name": f"box_{k}", "material_type": "Rigid",
                     "translation": list(at), "scale": [2.0 * h for h in half],
                     "material": {"type": "Rigid", "density": density, "d_hat": 0.001,
                                  "contact_offset": contact_offset, "friction_mu": friction_mu}}
            if pinned:
                shell["fixed_points"] = [{"method": "All"}]
            shells.append(shell)
            self.offsets.append((8, contact_offset))
        path = tmp_path / "boxes.json"
        path.write_text(json.dumps({"shells": shells}))
        self.s.load_scene_from_json(str(path))

    def start(self, **settings):
        c = self.s.get_config()
        base = dict(
            use_self_collision=True, print_pcg_info=False, print_collision_info=False, consistent_solve=False,
            use_floor=True, floor=tolv_py.Float3(0.0, 0.0, 0.0), gravity=tolv_py.Float3(0.0, -G, 0.0),
            implicit_dt=DT, damping_rate=2.0, nonlinear_iter_count=8, pcg_iter_count=100,
            use_energy_linesearch=True, use_ccd_linesearch=True, use_global_ccd=True,
            use_quasi_static_mode=False, use_static_mode=False, fix_scene=False, current_frame=0,
            collect_iteration_debug=True,
        )
        for key, value in dict(base, **settings).items():
            setattr(c, key, value)
        self.s.init_solver()
        self.thickness = np.concatenate([np.full(n, 0.5 * off) for n, off in self.offsets])
        return self

    def step(self, path):
        (self.s.physics_step_gpu if path == "gpu" else self.s.physics_step_cpu)()

    def positions(self):
        return [np.asarray(p, dtype=np.float64) for p in self.s.get_sim_result()[0]]

    def check(self):
        v, f = ic.concatenate(*self.s.get_sim_result())
        return ic.check(v, f, self.thickness, TOLERANCE)

    def contact_pairs(self):
        """Contact pairs of the last line search, and friction pairs."""
        stats = self.s.get_prp_debug_info().uint_stats
        return int(stats.get("narrow_phase_count", 0)), int(stats.get("friction_pair_count", 0))


def run_checked(scene, path, frames=FRAMES, on_frame=None):
    """Steps and checks every frame; returns the largest contact and friction pair counts
    seen."""
    most = np.zeros(2, dtype=np.int64)
    for frame in range(frames):
        scene.step(path)
        report = scene.check()
        assert report.ok, f"{path} frame {frame}:\n{report.describe()}"
        most = np.maximum(most, scene.contact_pairs())
        if on_frame:
            on_frame(scene)
    return most


def cloth_sheet(n, spacing, at):
    v, t = grid(n, spacing)
    return v + np.asarray(at, dtype=np.float64), t


# ---- The gate -----------------------------------------------------------------------------


# ---- Scenes -------------------------------------------------------------------------------

BOX_HALF = 0.1


def cloth_over_box(use_self_collision):
    sc = Scene()
    n, spacing = 16, 0.025
    side = (n - 1) * spacing
    sc.cloth(*cloth_sheet(n, spacing, (-0.5 * side, 2 * BOX_HALF + 0.08, -0.5 * side)))
    sc.box((BOX_HALF,) * 3, (0.0, BOX_HALF + 0.003, 0.0))
    return sc.start(use_self_collision=use_self_collision)


@pytest.mark.parametrize("path", PATHS)
def test_without_contact_the_cloth_falls_through_the_box_and_the_checker_sees_it(path):
    sc = cloth_over_box(use_self_collision=False)
    crossed = False
    for frame in range(40):
        sc.step(path)
        r = sc.check()
        if len(r.crossings):
            crossed = True
            # The crossing edges belong to the cloth and the crossed triangles to the box
            # (or the other way round): the two objects interpenetrate.
            cloth_vertices = sc.offsets[0][0]
            cloth_triangles = 2 * 15 * 15
            e_is_cloth = r.crossings[:, 0] < cloth_vertices
            t_is_cloth = r.crossings[:, 2] < cloth_triangles
            assert np.all(e_is_cloth != t_is_cloth)
            break
    assert crossed, "the cloth never crossed the box"


@pytest.mark.parametrize("path", PATHS)
def test_cloth_drapes_over_a_rigid_box_and_rests(path):
    sc = cloth_over_box(use_self_collision=True)
    assert run_checked(sc, path)[0] > 0
    cloth, box = sc.positions()
    top = box[:, 1].max()
    n = 16
    centre = cloth[(n // 2) * n + n // 2]
    # The middle lies on the box top (pair thickness 4 mm, barrier band 1 mm); the free
    # edges hang well below it.
    assert top + 0.004 - TOLERANCE <= centre[1] <= top + 0.004 + 0.003
    assert cloth[:, 1].min() < top - 0.05
    # The box stays put on the floor.
    assert abs(box[:, 1].min() - 0.002) < 0.002
    before = sc.positions()[0]
    sc.step(path)
    assert np.abs(sc.positions()[0] - before).max() < 0.01  # near rest after one second


@pytest.mark.parametrize("path", PATHS)
def test_cloth_strip_dropped_on_its_end_folds_onto_itself(path):
    sc = Scene()
    # A narrow vertical strip, bottom end 5 cm above the floor, with a slight wave along
    # its length so that it buckles into folds when its end hits the floor.
    cols, rows, spacing = 4, 24, 0.015
    xs, ys = np.meshgrid(np.arange(cols) * spacing, np.arange(rows) * spacing, indexing="xy")
    length = (rows - 1) * spacing
    v = np.stack([xs.ravel(), ys.ravel() + 0.05, 0.01 * np.sin(3 * np.pi * ys.ravel() / length)], axis=1)
    t = []
    for j in range(rows - 1):
        for i in range(cols - 1):
            a = j * cols + i
            t += [[a, a + 1, a + cols], [a + 1, a + cols + 1, a + cols]]
    sc.cloth(v, np.array(t, dtype=np.int32), youngs_modulus=1e4, bending=1e-3)
    sc.start()
    assert run_checked(sc, path)[0] > 0  # the only pairs are the strip's own
    x = sc.positions()[0]
    # It has collapsed onto the floor: nothing stands higher than a third of its length.
    assert x[:, 1].max() < length / 3


@pytest.mark.parametrize("path", PATHS)
def test_two_stacked_cloths_dropped_onto_the_floor(path):
    sc = Scene()
    n, spacing = 12, 0.03
    sc.cloth(*cloth_sheet(n, spacing, (0.0, 0.06, 0.0)))
    sc.cloth(*cloth_sheet(n, spacing, (0.05, 0.09, 0.04)))
    sc.start()
    assert run_checked(sc, path)[0] > 0
    lower, upper = sc.positions()
    # Both lie on the floor, the upper one on top of the lower one where they overlap.
    assert lower[:, 1].max() < 0.01
    overlap = (upper[:, 0] < lower[:, 0].max() - 0.02) & (upper[:, 2] < lower[:, 2].max() - 0.02)
    assert overlap.sum() > 20
    assert np.all(upper[overlap, 1] > lower[:, 1].min() + 0.004 - TOLERANCE)


@pytest.mark.parametrize("path", PATHS)
def test_rigid_box_dropped_onto_another_rigid_box(path):
    sc = Scene()
    sc.box((BOX_HALF,) * 3, (0.0, BOX_HALF + 0.003, 0.0))
    sc.box((0.06, 0.06, 0.06), (0.02, 2 * BOX_HALF + 0.15, 0.01), rotation=(0.3, 0.2, 0.1))
    sc.start()
    assert run_checked(sc, path)[0] > 0
    lower, upper = sc.positions()
    # The small box came to rest on the big one's top (it lands near the middle).
    assert upper[:, 1].min() > lower[:, 1].max() + 0.004 - TOLERANCE
    assert upper[:, 1].min() < lower[:, 1].max() + 0.004 + 0.003


# ---- Friction -----------------------------------------------------------------------------


def box_on_tilted_slab(theta, newton_budget=8, mu=MU, tmp_path=None, z=0.0):
    """A small box resting on a fixed slab at depth z; gravity tilted by theta along +x.
    Another friction coefficient than the material setters' one comes through a scene file
    (in tmp_path)."""
    sc = Scene()
    slab_half = (0.8, 0.02, 0.2)  # long enough for one second of sliding
    small = 0.04
    # The box bottom starts inside the barrier band above the slab top (pair thickness 4 mm).
    box_at = (-0.7, slab_half[1] + 0.004 + 0.0005 + small, z)
    if mu == MU:
        sc.box(slab_half, (0.0, 0.0, 0.0), pinned=True)
        sc.box((small,) * 3, box_at)
    else:
        sc.boxes_from_file(tmp_path, [(slab_half, (0.0, 0.0, 0.0), True), ((small,) * 3, box_at, False)], mu)
    # No floor and no damping: the slab carries the box, and the analytic slide of a box on
    # a tilted plane (undamped) is what these cases test.
    sc.start(use_floor=False, damping_rate=0.0, nonlinear_iter_count=newton_budget,
             gravity=tolv_py.Float3(G * np.sin(theta), -G * np.cos(theta), 0.0))
    return sc


@pytest.mark.parametrize("path, mu", [(p, mu) for p in PATHS for mu in (MU, 0.3)])
def test_box_on_a_slab_sticks_below_the_friction_angle(path, mu, tmp_path):
    theta = np.arctan(0.6 * mu)
    sc = box_on_tilted_slab(theta, mu=mu, tmp_path=tmp_path)
    start = sc.positions()[1].mean(axis=0)
    assert np.all(run_checked(sc, path) > 0)  # contact and friction pairs
    drift = sc.positions()[1].mean(axis=0) - start
    # Over one second, against 0.5 g sin(theta) t^2 = 1.4 m for a frictionless slide.
    # The smoothed friction law lets a sticking contact creep slowly: under 1 cm in 1 s.
    assert abs(drift[0]) < 1e-2, drift
    slab = sc.positions()[0]
    assert np.abs(slab[:, 1]).max() <= 0.02 + 1e-4  # the slab stays fixed


# The first Newton iteration of a step models the friction of a contact that slid steadily
# over the last step by its secant stiffness at that slip. Modelled as stuck instead, the
# first direction would predict a friction force many times the Coulomb force; its torque
# lifts the trailing edge out of the barrier band, the next direction drops it deep into the
# band, and the barrier pulls it back only by about half an iteration: the frames end
# unconverged within the default budget of 8 and the box rocks to a stop. Every case must
# give the Coulomb slide, the default budget with nearly every frame converged before its
# last iteration. The box at mu 0.3 slides off the centre line, on one triangle of the slab
# top: crossing the slab's interior edge can still take a frame about 12 iterations.
@pytest.mark.parametrize("path, newton_budget, mu, z",
                         [(p, b, mu, z) for p in PATHS for b, mu, z in ((8, MU, 0.0), (30, MU, 0.0), (8, 0.3, 0.1))])
def test_box_on_a_slab_slides_above_the_friction_angle_with_coulomb_acceleration(path, newton_budget, mu, z,
                                                                                  tmp_path):
    theta = np.arctan(1.6 * mu)
    sc = box_on_tilted_slab(theta, newton_budget, mu, tmp_path, z)
    x, iterations = [], []

    def on_frame(sc):
        x.append(sc.positions()[1].mean(axis=0)[0])
        iterations.append(int(sc.s.get_prp_debug_info().uint_stats["nonlinear_iter"]) + 1)

    pairs = run_checked(sc, path, on_frame=on_frame)
    assert np.all(pairs > 0)
    # About 1.15 m (mu 0.5) or 0.8 m (mu 0.3) of sliding in one second from x = -0.7: the
    # box is still on the slab, whose end is at 0.8.
    assert x[-1] < 0.8 - 0.04
    t = DT * np.arange(1, FRAMES + 1)
    # Fit x = x0 + v0 t + a t^2 / 2 past the first frames.
    a = 2.0 * np.polyfit(t[10:], np.array(x[10:]), 2)[0]
    expected = G * (np.sin(theta) - mu * np.cos(theta))
    assert a == pytest.approx(expected, rel=0.1)
    # Frames end on the small-step test: only the start of the slide may use the whole
    # default budget, and a sliding frame takes a few iterations (about 12 when the first
    # iteration models the contact as stuck).
    assert sum(n >= 8 for n in iterations) <= 3, iterations
    assert np.mean(iterations[10:]) < 4, iterations
