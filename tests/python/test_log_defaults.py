# Defaults a user gets without setting them: pins hold their targets.
import numpy as np
import pytest

import tolv_py
from helpers import grid


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("pin", ["by_indices", "by_method"])
def test_pinned_edge_with_default_stiffness_holds(path, pin):
    # Scene parameters at their defaults; only the pin's stiffness is left to the default.
    s = tolv_py.NewtonSolver()
    s.init_device()
    v, t = grid(6, spacing=0.1)  # 0.5 m cloth in the x-z plane, 0.3 m above the floor
    w = s.create_world_data_from_array("cloth", v, t).set_translation(0.0, 0.3, 0.0)
    w.set_physics_material_cloth(youngs_modulus=1e5, d_hat=0.002, contact_offset=0.002)
    if pin == "by_indices":
        w.add_fixed_point_by_indices(np.arange(6, dtype=np.int32))  # the edge at z = 0
    else:
        w.add_fixed_point_by_method("Front")  # the same edge
    assert w.get_fixed_point_indices() == list(range(6))
    cid = s.register_world_data(w)
    s.init_solver()
    rest = w.get_rest_positions()
    for _ in range(5):
        (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()
    x = s.get_sim_result()[0][cid]
    assert np.abs(x[:6] - rest[:6]).max() < 1e-3
    assert x[6:, 1].min() < rest[6:, 1].min() - 0.01  # the free part falls
