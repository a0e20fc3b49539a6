# Cloth at rest and cloth settling on a rigid body, with the settings a user gets, on both
# step paths: frames end on the stop test, nothing passes through (the independent
# intersection checker, every frame), and a cloth at rest stays where it rests.
import numpy as np
import pytest

import intersection_checker as ic
from converged_scenes import DEMO, fresh_solver
from helpers import step
from settle_scenes import sphere_scene

PATHS = ["gpu", "cpu"]
SPHERE_CLOTH_N, SPHERE_FRAMES = 20, 25


def quiet(s):
    c = s.get_config()
    c.print_pcg_info = False
    c.print_collision_info = False
    c.collect_iteration_debug = True  # the frame statistics under test


def run_checked(s, path, frames, on_frame=None):
    """Steps `frames` frames; returns the frames that missed the stop test and those whose
    surfaces cross."""
    missed, crossed = [], []
    for frame in range(frames):
        step(s, path)
        if not s.get_prp_debug_info().bool_stats["newton_frame_converged"]:
            missed.append(frame)
        v, f = ic.concatenate(*s.get_sim_result())
        if len(ic.edge_triangle_crossings(v, f)):
            crossed.append(frame)
        if on_frame:
            on_frame(frame)
    return missed, crossed


@pytest.mark.parametrize("path", PATHS)
def test_demo_cloth_at_rest_stays_at_rest(path):
    # The demo: its cloth lands on the box by frame 100 and hangs at rest from about frame
    # 200 (kinetic energy below 2e-4 J), held by friction on the box's top edges and on the
    # floor.
    s = fresh_solver()
    s.load_scene_from_json(DEMO)
    quiet(s)
    s.init_solver()
    at = {}

    def watch(frame):
        if frame + 1 in (200, 260):
            at[frame + 1] = np.asarray(s.get_sim_result()[0][0], dtype=np.float64)

    missed, crossed = run_checked(s, path, 260, watch)
    assert missed == [] and crossed == []
    # A contact that sticks keeps the friction force it has built up. When every step
    # started its friction afresh, the contacts slid by a fraction of the smoothing length
    # per step under the hanging cloth's pull and the cloth crept up over the box: in these
    # 60 frames its part above the box's top moved by a median 0.52 mm (up to 1.5 mm) and
    # its highest point rose 0.32 mm (3.7 mm over 1000 frames); now 0.14 to 0.18 mm and at
    # most 0.04 mm, settling. The median leaves out a single contact that slips once, as one
    # device-path run in about twenty shows; the hanging flaps below swing freely and are
    # left out too.
    on_top = at[200][:, 1] > 0.41
    moved = np.median(np.linalg.norm(at[260][on_top] - at[200][on_top], axis=1))
    rise = at[260][:, 1].max() - at[200][:, 1].max()
    assert moved < 3.5e-4, f"the cloth on the box moved by a median {1e3 * moved:.3f} mm at rest"
    assert abs(rise) < 1.5e-4, f"the highest point moved {1e3 * rise:.3f} mm at rest"


@pytest.mark.parametrize("path", PATHS)
def test_soft_cloth_settles_on_a_free_sphere(path):
    # A soft cloth (youngs_modulus 1e4, the rest of the default material) dropped from 2 cm
    # onto a free rigid sphere of radius 0.2 m resting on the floor: it wraps the sphere and
    # drapes to the floor within these frames, every frame on the stop test.
    s, cloth, sphere, _ = sphere_scene(1e4, n=SPHERE_CLOTH_N)
    quiet(s)
    s.init_solver()
    missed, crossed = run_checked(s, path, SPHERE_FRAMES)
    assert missed == [] and crossed == []
    x = [np.asarray(p, dtype=np.float64) for p in s.get_sim_result()[0]]
    top, low = x[cloth][:, 1].max(), x[cloth][:, 1].min()
    centre = x[sphere].mean(axis=0)
    assert 0.4 < top < 0.41, f"cloth top at {top:.4f} m: not resting on the sphere's top (0.402 m)"
    assert low < 0.01, f"cloth lowest at {low:.4f} m: not draped to the floor"
    assert np.hypot(centre[0], centre[2]) < 0.01 and abs(centre[1] - 0.202) < 0.002, f"sphere moved to {centre}"
