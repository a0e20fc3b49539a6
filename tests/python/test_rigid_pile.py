# A pile of rigid boxes with the settings a user gets (contact, energy line search, swept
# bound, global CCD, gravity, floor), on both step paths: the boxes land on the floor and on
# each other and no two of them cross, by the independent intersection checker. The broad
# phase leaves out the pairs within one body; pairs between different bodies must all reach
# the contact and the step bound.
import numpy as np
import pytest

import intersection_checker as ic
from test_contact_defaults import solver
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]
HALF = 0.05
GAP = 0.004  # between neighbours and above the floor


def pile(side, layers):
    s = solver()
    rng = np.random.default_rng(3)
    pitch = 2 * HALF + GAP
    tilt = 0.1 * GAP / HALF  # a turned box keeps clear of its neighbours and the floor
    for layer in range(layers):
        for a in range(side):
            for b in range(side):
                w = s.create_world_data_from_array(f"box_{layer}_{a}_{b}", box_vertices((HALF,) * 3), BOX_FACES)
                w.set_physics_material_rigid()
                w.set_rotation(*rng.uniform(-tilt, tilt, 3))
                # Layers shifted by a third of a box: boxes land across two below them.
                shift = (layer % 3) * pitch / 3
                w.set_translation(a * pitch + shift + rng.uniform(-0.0005, 0.0005), HALF + GAP + layer * pitch,
                                  b * pitch + shift + rng.uniform(-0.0005, 0.0005))
                s.register_world_data(w)
    s.init_solver()
    return s


def positions(s):
    return [np.asarray(p, dtype=np.float64) for p in s.get_sim_result()[0]]


@pytest.mark.parametrize("path", PATHS)
def test_pile_of_boxes_lands_without_crossing(path):
    side, layers, frames = 3, 3, 14
    s = pile(side, layers)
    start = positions(s)
    v, f = ic.concatenate(*s.get_sim_result())
    assert len(ic.edge_triangle_crossings(v, f)) == 0  # the pile starts apart
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    pairs = 0
    for _ in range(frames):
        step()
        v, f = ic.concatenate(*s.get_sim_result())
        assert len(ic.edge_triangle_crossings(v, f)) == 0
        pairs = max(pairs, s.get_prp_debug_info().uint_stats["narrow_phase_count"])
    now = positions(s)
    assert pairs > 0  # the boxes touched
    # Every box fell (none is held in place).
    drop = np.array([(p0[:, 1] - p1[:, 1]).mean() for p0, p1 in zip(start, now)])
    assert drop.min() > 0.5 * GAP, drop
    bottom = [p[:, 1].min() for p in now]
    assert max(bottom[:side * side]) < GAP  # the lowest layer is on the floor
