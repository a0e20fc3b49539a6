# A struck cloth, for tests/python/test_struck_cloth.py and bench/struck_cloth.py: a rigid
# 0.1 m cube (1 kg) thrown along +z into a hanging cloth (30 x 30, 0.5 m, in the xy plane,
# its middle 1 m up, pinned along its top row), the settings a user gets but for
# `damping_rate` 0 (the throw keeps its speed). The cube starts GAP in front of the cloth,
# at height `height` (the cloth's middle by default, its pinned top row at 1.25).
import numpy as np

from helpers import add_hanging_cloth, default_solver
from test_contact_scenes import BOX_FACES, box_vertices
from test_prp_hooked_cube import push_cube

N, SIDE, HALF = 30, 0.5, 0.05
GAP = 0.1  # from the cube's front face to the cloth


def struck_cloth(speed, tmp_path, height=1.0, gap=GAP):
    """The solver, initialised, with the cube moving at `speed` m/s toward the cloth."""
    s = default_solver()
    # Free flight at full speed: no velocity damping.
    s.get_config().damping_rate = 0.0
    add_hanging_cloth(s, N, SIDE)
    b = s.create_world_data_from_array("cube", box_vertices((HALF,) * 3), BOX_FACES)
    b.set_physics_material_rigid()
    b.set_translation(0.0, height, -(gap + HALF))
    s.register_world_data(b)
    s.init_solver()
    push_cube(s, speed, tmp_path, cloth_vertices=N * N)
    return s
