# A run on the host path repeats bit for bit: the same scene stepped twice from the same
# input, with the default settings, gives the same positions in every frame once contact
# has started. A small cloth dropped onto a rigid box shows it from its first contact frame.
import numpy as np

from helpers import grid
from test_contact_defaults import solver
from test_contact_scenes import BOX_FACES, box_vertices

FRAMES = 10


def cloth_on_box_run(frames=FRAMES):
    """Positions of every frame (one float32 array per frame) and the largest pair count of
    a 6 x 6 cloth of 0.3 m dropped from 1 cm onto a 0.2 m rigid box on the floor."""
    s = solver()
    s.get_config().collect_iteration_debug = True
    n, side = 6, 0.3
    v, t = grid(n, side / (n - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([-0.5 * side, 0.213, -0.5 * side]), t)
    w.set_physics_material_cloth(youngs_modulus=1e5, d_hat=0.002, contact_offset=0.002)
    s.register_world_data(w)
    b = s.create_world_data_from_array("box", box_vertices((0.1,) * 3), BOX_FACES)
    b.set_physics_material_rigid(density=500.0, d_hat=0.002, contact_offset=0.002)
    b.set_translation(0.0, 0.1015, 0.0)
    s.register_world_data(b)
    s.init_solver()
    positions, pairs = [], 0
    for _ in range(frames):
        s.physics_step_cpu()
        positions.append(np.concatenate([np.asarray(x, dtype=np.float32) for x in s.get_sim_result()[0]]))
        pairs = max(pairs, int(s.get_prp_debug_info().uint_stats.get("narrow_phase_count", 0)))
    return positions, pairs


def test_host_path_repeats_bitwise_once_contact_starts():
    first, pairs = cloth_on_box_run()
    second, _ = cloth_on_box_run()
    assert pairs > 10, "the cloth lies on the box"
    for frame, (a, b) in enumerate(zip(first, second)):
        assert a.tobytes() == b.tobytes(), f"frame {frame}: largest difference {np.abs(a - b).max():.3e} m"
