# A rigid 0.1 m box dropped from 5 m onto a cloth pinned at its four corners, with the
# settings a user gets, on both step paths: the box arrives at about 10 m/s (16 cm per
# step) and the frames after the impact end unconverged. Each committed frame is checked by
# the independent intersection checker (double precision): the box and the cloth never
# cross. The device path is not repeatable run to run once contact starts (its float
# accumulations depend on the thread schedule), so each path runs a few times.
import numpy as np
import pytest

import intersection_checker as ic
from helpers import grid
from test_contact_defaults import solver
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]
N = 30  # cloth vertices per side
SIDE = 0.5
HEIGHT = 1.0
DROP = 5.0  # from the cloth to the bottom of the box
HALF = 0.05
IMPACT_FRAME = 60  # free fall of DROP at the default step of 1/60 s
AFTER = 15  # frames checked after the impact


def drop_scene():
    s = solver()
    c = s.get_config()
    # The scene under test: cloth against itself and the box, no velocity damping.
    c.use_self_collision = True
    c.damping_rate = 0.0
    v, t = grid(N, SIDE / (N - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([0.0, HEIGHT, 0.0]), t)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.array([0, N - 1, N * (N - 1), N * N - 1], dtype=np.int32))
    s.register_world_data(w)
    b = s.create_world_data_from_array("box", box_vertices((HALF,) * 3), BOX_FACES)
    b.set_physics_material_rigid()
    b.set_translation(SIDE / 2, HEIGHT + DROP + HALF, SIDE / 2)
    s.register_world_data(b)
    s.init_solver()
    return s


@pytest.mark.parametrize("path", PATHS)
def test_box_dropped_on_a_pinned_cloth_never_crosses_it(path):
    for run in range(3):
        s = drop_scene()
        step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
        lowest = np.inf
        for frame in range(1, IMPACT_FRAME + AFTER + 1):
            step()
            vertices, faces = s.get_sim_result()
            v, f = ic.concatenate(vertices, faces)
            crossing = ic.edge_triangle_crossings(v, f)
            assert len(crossing) == 0, (run, frame, crossing)
            lowest = min(lowest, np.asarray(vertices[1])[:, 1].min())
        # The box landed on the cloth and pushed it down (it did not stop above it, nor fall
        # through it).
        assert HEIGHT - 0.6 < lowest < HEIGHT - 0.2, (run, lowest)
