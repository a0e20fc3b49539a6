# Frames that reach the Newton stop test keep the motion the physics gives, with the
# settings a user gets. A frame cut short at a Newton or CG cap commits an iterate that has
# lost momentum: a cloth sliding down a fixed slab (contact with a rigid mesh) then slid at
# a third of the frictionless pace and stopped at the slab's lower edge, and a cube dropped
# from higher sank less deep into a cloth. On both step paths.
import math
import tempfile

import numpy as np
import pytest

import tolv_py
from converged_scenes import (G, IMPACT_CLOTH_Y, SLAB_ANGLE, SLAB_CENTRE, SLAB_HALF, centroid,
                              damped_coulomb_distance, impact_frames, impact_scene, slab_scene, slope_axes)

PATHS = ["gpu", "cpu"]


def quiet(s, **settings):
    """Output switches only (the per-iteration lines), then the settings a case tests."""
    c = s.get_config()
    c.print_pcg_info = False
    c.print_collision_info = False
    for key, value in settings.items():
        setattr(c, key, value)


def step(s, path):
    (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()


def converged(s):
    return bool(s.get_prp_debug_info().bool_stats["newton_frame_converged"])


def slide(path, mu, on_floor, frames):
    """Distances slid down the slope after each frame, frames that met the stop test, lowest
    cloth point at the end."""
    with tempfile.TemporaryDirectory() as tmp:
        s = slab_scene(tmp, mu, on_floor)
    # The floor control tilts gravity by the slab's angle (the only setting it changes).
    tilt = tolv_py.Float3(G * math.sin(SLAB_ANGLE), -G * math.cos(SLAB_ANGLE), 0.0)
    quiet(s, **({"gravity": tilt} if on_floor else {}))
    s.init_solver()
    down = np.array([1.0, 0.0, 0.0]) if on_floor else slope_axes()[0]
    start = centroid(s, 0)
    distance, ok = [], []
    for _ in range(frames):
        step(s, path)
        distance.append(float((centroid(s, 0) - start) @ down))
        ok.append(converged(s))
    return s, np.array(distance), np.array(ok), float(np.asarray(s.get_sim_result()[0][0])[:, 1].min())


def coulomb(s, frames, mu):
    c = s.get_config()
    return damped_coulomb_distance(frames, c.implicit_dt, c.damping_rate, math.sin(SLAB_ANGLE), math.cos(SLAB_ANGLE),
                                   mu)


@pytest.mark.parametrize("path", PATHS)
def test_cloth_slides_down_a_frictionless_slab_and_off_its_edge(path):
    frames = 75
    s, d, ok, lowest = slide(path, 0.0, False, frames)
    # The damped frictionless slide: 0.64 m in 40 frames (was 0.21 m with frames cut at the
    # caps, 88 % of them unconverged).
    assert d[39] == pytest.approx(coulomb(s, 40, 0.0), rel=0.03), d[39]
    # It leaves the slab over its lower edge (0.29 m up) and lands on the floor.
    edge = SLAB_CENTRE[1] - SLAB_HALF[0] * math.sin(SLAB_ANGLE)
    assert lowest < 0.05 < edge, lowest
    # The frames of the slide meet the stop test (those of the fall over the edge and the
    # landing converge slowly and may reach the Newton cap).
    assert ok[:40].mean() >= 0.9, ok


@pytest.mark.parametrize("path", PATHS)
def test_cloth_on_a_slab_with_friction_slides_as_coulomb(path):
    # mu 0.2 on the rigid slab, against the same damped Coulomb distance as on the floor.
    # With the barrier weighted by the mean of the two sides' areas (the slab's faces are
    # 600 times a cloth vertex's) the lagged normal forces were rounding noise: 0.14 m in
    # 40 frames where Coulomb gives 0.37 (an effective mu of 0.36).
    frames = 40
    s, d, ok, _ = slide(path, 0.2, False, frames)
    assert d[-1] == pytest.approx(coulomb(s, frames, 0.2), rel=0.1), d[-1]


@pytest.mark.parametrize("path, mu", [(p, mu) for p in PATHS for mu in (0.0, 0.2)])
def test_cloth_on_the_floor_under_tilted_gravity_slides_as_coulomb(path, mu):
    # The control of the slab case: the same cloth and slope, on the floor.
    frames = 40
    s, d, ok, _ = slide(path, mu, True, frames)
    # From rest, a sticking first frame (the friction of a contact at rest is modelled as
    # stuck until it slips) loses a few millimetres at mu 0.2.
    assert d[-1] == pytest.approx(coulomb(s, frames, mu), rel=0.03 if mu == 0.0 else 0.1), d[-1]
    assert ok.mean() >= 0.9, ok


@pytest.mark.parametrize("path", PATHS)
def test_a_cube_dropped_from_higher_sinks_deeper_into_a_pinned_cloth(path):
    sinks = []
    for height in (2.0, 5.0):
        s = impact_scene(height)
        # No damping: the drop keeps its free-fall speed, which is what the two heights compare.
        quiet(s, damping_rate=0.0)
        s.init_solver()
        c = s.get_config()
        deepest, ok, capped_after_contact = np.inf, 0, []
        fall = int(math.sqrt(2.0 * height / G) / c.implicit_dt) - 2
        for frame in range(impact_frames(height, c.implicit_dt)):
            step(s, path)
            lowest = float(np.asarray(s.get_sim_result()[0][1])[:, 1].min())
            deepest = min(deepest, lowest)
            ok += frame < fall and converged(s)
            if capped_after_contact or lowest < IMPACT_CLOTH_Y + 0.01:
                capped_after_contact.append(not converged(s))
        sinks.append(IMPACT_CLOTH_Y - deepest)
        # The free fall converges in every frame.
        assert ok == fall, (height, ok, fall)
        # The frames after the touch converge too, all but a few: the folds of the cloth
        # wrapped round the cube (compressed faces, a nearly flat energy) stop on the step
        # size; only the vertices in contact must move less than a tenth of the friction
        # smoothing length. With that bound on every vertex, 7 to 8 of the 21 frames after
        # the touch from 5 m ended at the Newton cap; now 2 to 5 do, varying run to run
        # (the bottom of the bounce, cloth pinched between the cube and the floor).
        assert sum(capped_after_contact) <= 6, (height, capped_after_contact)
    # With no damping the cube's energy at the cloth grows with the height: so does the sink.
    # (Frames cut at the old caps gave 0.61 m from 2 m and 0.45 m from 5 m on the device path.)
    assert sinks[1] > sinks[0] + 0.1, sinks
