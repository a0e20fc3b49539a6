# A rigid cube thrown at a free body (struck_scenes.py) with the settings a user gets: the
# struck body takes the momentum and moves on, the striker stays behind it, no committed
# frame intersects and the straight motion from one committed frame to the next (what a
# renderer draws) passes through no body, on both step paths. Checked by the independent
# intersection checker (double precision) at every frame and along the straight motion.
# Without the frame split the striker passed the struck body in the first frame at 30 to
# 50 m/s (the box moved 0 mm and the cube flew on at 44 m/s), or slid round it.
import math

import numpy as np
import pytest

import intersection_checker as ic
import struck_scenes as ss

FRAMES = 3
# The default damping_rate: velocities fall by exp(-2 dt) per frame of dt.
DAMPING_RATE = 2.0


def straight_motion_samples(before, after):
    """Points along the straight motion, no vertex moving more than half the cube's half
    size between two of them, so a body cannot pass a 0.1 m cube unseen."""
    move = max(float(np.abs(np.asarray(b) - np.asarray(a)).max()) for a, b in zip(before, after))
    n = max(2, math.ceil(move / (0.5 * ss.CUBE_HALF)))
    return tuple(k / n for k in range(1, n))


def behind_back_face(striker, struck, faces):
    """Distance of the striker's centroid outside the plane of the struck body's back face."""
    x = np.asarray(struck, np.float64)
    centre = x.mean(axis=0)
    best = None
    for f in faces:
        a, b, c = x[f]
        n = np.cross(b - a, c - a)
        n /= np.linalg.norm(n)
        if np.dot(n, a - centre) < 0:
            n = -n  # outward
        if best is None or n[0] < best[1][0]:
            best = (a, n)
    a, n = best
    return float(np.dot(np.asarray(striker, np.float64).mean(axis=0) - a, n))


# At 30 m/s square on a box on the floor the iterates of the whole impact frame slid the cube
# 0.12 m sideways along the box's face, a straight motion that neither crosses nor grazes the
# box, and the cube then passed beside it: the frame is split because the straight path to
# the inertial targets goes through the box.
CASES = [(target, speed, offset) for target in ss.TARGETS for speed in (10.0, 30.0, 50.0) for offset in (0.0, 0.04)]


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("target, speed, offset", CASES)
def test_a_struck_free_body_takes_the_momentum_and_is_not_passed(target, speed, offset, path, tmp_path):
    s, halves, struck = ss.struck_scene(target, speed, offset, tmp_path)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    dt = s.get_config().implicit_dt
    start, _ = ss.centres_and_velocities(s, tmp_path)
    before = s.get_sim_result()[0]
    for frame in range(FRAMES):
        step()
        after, faces = s.get_sim_result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(after, faces))
        assert len(crossing) == 0, ("frame intersects", frame, crossing[:4])
        passed = ss.straight_motion_crossings(before, after, faces, straight_motion_samples(before, after))
        assert passed == [], ("straight motion crosses at (t, crossings)", frame, passed)
        before = after
        centres, velocities = ss.centres_and_velocities(s, tmp_path)
        if offset == 0.0:
            # Square on: the striker's centre stays outside the struck body's back face (its
            # face turned most towards -x), by at least half of its own half size.
            assert behind_back_face(after[0], after[struck], faces[struck]) > 0.5 * ss.CUBE_HALF, frame
        elif frame == 0:
            # Off centre, in the frame of the impact, the striker stays behind the struck
            # body's centre; later both turn and the striker may glance off its side.
            assert centres[0][0] < centres[struck][0], (frame, centres[:, 0])
    moved = centres[struck][0] - start[struck][0]
    assert moved > 0.01, ("the struck body hardly moved", moved)
    assert velocities[struck][0] > 0.0
    if target == "cube":
        # Zero gravity, nothing else touches the pair: its momentum (equal masses) is kept
        # but for the damping. The stop test leaves each body's velocity within about
        # 0.01 m/s of the solved one; 1 % of the throw covers that and the float rounding.
        # (Off centre, at 50 m/s, device-path runs lost up to a quarter of it when a part of
        # the impact frame stopped on the tiny direction of the step-size gate's damped
        # re-solve.)
        momentum = velocities[0][0] + velocities[struck][0]
        expected = speed * math.exp(-DAMPING_RATE * dt * FRAMES)
        assert momentum == pytest.approx(expected, rel=0.01), (velocities[:, 0], expected)
        # Each cube keeps a share of it: the striker cannot have gone round.
        assert velocities[struck][0] > 0.25 * expected
