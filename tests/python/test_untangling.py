# The untangling queries from Python: intersection curves, contour data and the contour
# export read the resolver's state of the last step.
import numpy as np
import pytest

import tolv_py
from helpers import grid


def tangled_sheets():
    s = tolv_py.NewtonSolver()
    s.init_device()
    v, t = grid(5, 0.25)
    # Both sheets above the floor band; the second stands upright through the first.
    a = s.create_world_data_from_array("a", v + np.array([0.0, 1.0, 0.0]), t)
    a.set_physics_material_cloth()
    s.register_world_data(a)
    b = s.create_world_data_from_array("b", v[:, [0, 2, 1]] + np.array([0.11, 0.57, 0.43]), t)
    b.set_physics_material_cloth()
    s.register_world_data(b)
    s.init_solver()
    return s


def test_before_any_resolution_the_queries_are_empty_and_the_export_refuses(tmp_path):
    s = tangled_sheets()
    points, segments, colors = s.get_visualize_curves()
    assert points.shape[0] == 0 and segments.shape[0] == 0 and colors.shape[0] == 0
    data = s.get_intersection_contour_data()
    assert int(np.asarray(data["num_contours"])[0]) == 0
    with pytest.raises(RuntimeError, match="No intersection contours available"):
        s.export_contour_submeshes(str(tmp_path), 0, 1)
