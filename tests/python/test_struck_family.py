# Fast small strikers at free bodies (struck_family_scenes.py) with the settings a user
# gets: no committed frame intersects, the straight motion from one committed frame to the
# next (what a renderer draws) passes through no body, the striker never ends a frame past
# the struck body in line with it, and in zero gravity the momentum is kept but for the
# damping; on both step paths, checked by the independent double-precision checker.
# Capped at 16 parts, a frame of these strikes still moved the striker by 8 to 20 times
# its size (or 30 times a thin slab's thickness) per part: the iterates of a part took it
# round the struck body's edge to its inertial target beyond, and the frame was committed
# with the crossing.
import math

import numpy as np
import pytest

import intersection_checker as ic
import struck_family_scenes as fs

FRAMES = 3
# The default damping_rate: velocities fall by exp(-2 dt) per frame of dt.
DAMPING_RATE = 2.0

# At 150 m/s the default rigid stiffness (1e6) does not hold these bodies rigid: the striker
# or the slab would be crushed through itself and the frame is refused as such
# (test_input_errors.py). Every rigid body is made stiff enough to stay rigid, so that what
# is tested is the path of a rigid striker, not its crushing.
RIGID_STIFFNESS = 1e8

# (striker edge m, struck, speed m/s, aim offset m, lean degrees, gravity)
CASES = [
    (0.02, "box", 150.0, 0.0, 60.0, True),
    (0.02, "column", 150.0, 0.0, 60.0, True),
    (0.1, "slab20", 150.0, 0.04, 0.0, False),
    # Off centre the slab spins away pressed by the cube: parts that move the cube by more than
    # half the slab's thickness take it through the slab along the straight motion.
    (0.1, "slab5", 150.0, 0.04, 0.0, False),
    (0.1, "box", 150.0, 0.04, 30.0, False),
]


def spacing(strike):
    """Half the thinnest rigid body's least side: the straight motion is sampled at moves
    below it, so no body can pass another between two samples."""
    return 0.5 * min(float(np.ptp(b.vertices, axis=0).min()) for b in strike.bodies if b.kind == "rigid")


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("size, struck, speed, offset, angle, gravity", CASES)
def test_a_fast_small_striker_does_not_pass_the_struck_body(size, struck, speed, offset, angle, gravity, path,
                                                             tmp_path):
    st = fs.Strike("cube", size, struck, speed, offset, angle, gravity, tmp_path=tmp_path, stiffness=RIGID_STIFFNESS)
    d = st.velocity / np.linalg.norm(st.velocity)
    p0 = float(st.momentum() @ d)
    before, faces = st.result()
    for frame in range(FRAMES):
        st.step(path)
        after, faces = st.result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(after, faces))
        assert len(crossing) == 0, ("frame intersects", frame, crossing[:4])
        passed = fs.straight_motion_crossings(before, after, faces, spacing(st))
        assert passed == [], ("straight motion crosses at (t, crossings)", frame, passed)
        lead, in_line, _ = st.lead(after)
        assert not (lead > 0.0 and in_line), ("striker beyond the struck body", frame, lead)
        before = after
    if not gravity:
        # Zero gravity, no floor: the momentum along the throw is kept but for the damping.
        # The stop test leaves each body's velocity within about 0.01 m/s of the solved one,
        # and the struck body is the heavier: 2 % covers that and the float rounding.
        expected = p0 * math.exp(-DAMPING_RATE * st.dt * FRAMES)
        assert float(st.momentum() @ d) == pytest.approx(expected, rel=0.02)
