# A rigid 0.1 m cube thrown into a hanging cloth (30 x 30, 0.5 m, in the xy plane, pinned
# along its top row), with the settings a user gets but for `damping_rate` 0 (the throw keeps
# its speed). Every committed frame is checked by the independent intersection checker
# (double precision): the cube's edges never end through the cloth. Without the mends the
# cube hooked through a cloth edge in the first frames of contact: at 80 m/s in every run,
# at 20 m/s in about half of them.
import numpy as np
import pytest

import intersection_checker as ic
from helpers import add_hanging_cloth, default_solver
from test_prp_hooked_cube import push_cube
from test_contact_scenes import BOX_FACES, box_vertices

N, SIDE, HALF = 30, 0.5, 0.05


def hanging_cloth_and_cube():
    s = default_solver()
    # Free flight at full speed: no velocity damping.
    s.get_config().damping_rate = 0.0
    add_hanging_cloth(s, N, SIDE)
    b = s.create_world_data_from_array("cube", box_vertices((HALF,) * 3), BOX_FACES)
    b.set_physics_material_rigid()
    b.set_translation(0.0, 1.25, -0.75)
    s.register_world_data(b)
    s.init_solver()
    return s


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("speed, frames", [(20.0, 6), (80.0, 4)])
def test_a_cube_thrown_into_a_hanging_cloth_never_ends_through_it(path, speed, frames, tmp_path):
    s = hanging_cloth_and_cube()
    push_cube(s, speed, tmp_path, cloth_vertices=N * N)
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    cube_front, cloth_front = -np.inf, -np.inf
    for frame in range(frames):
        step()
        vertices, faces = s.get_sim_result()
        crossing = ic.edge_triangle_crossings(*ic.concatenate(vertices, faces))
        assert len(crossing) == 0, ("crossing", frame, crossing[:4])
        cube_front = max(cube_front, float(np.asarray(vertices[1])[:, 2].max()))
        cloth_front = max(cloth_front, float(np.asarray(vertices[0])[:, 2].max()))
    # The cube reached the cloth (0.75 m away) and pushed it along +z. It meets the cloth at
    # its pinned top row, whose pins (1e6 N/m each) stop it within a few centimetres and
    # throw it back, once the impact frame runs in parts short enough to resolve that.
    assert cube_front > -0.05
    assert cloth_front > 0.01
