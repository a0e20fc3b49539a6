# What a frame reports about itself: the frame statistics describe the frame just run (or
# refused), and a scene that starts with surfaces crossing, stepped with untangling off,
# says so once.
import re

import numpy as np
import pytest

from helpers import default_solver, grid, step
from test_step_parameter_errors import PATHS, small_cloth
from test_untangling_scenes import BOX_FACES, box_vertices


def frame_statistics(s):
    info = s.get_prp_debug_info()
    return (info.bool_stats["newton_frame_converged"], info.uint_stats["newton_frame_iterations"],
            info.uint_stats["pcg_solve_capped_count"])


def spoil_gravity(s, path):
    c = s.get_config()
    c.gravity.y = 2e9  # written in place: the frame refuses it
    with pytest.raises(RuntimeError, match="^gravity must be finite"):
        step(s, path)
    c.gravity.y = -9.8


# Each leaves the statistics of a frame that did not run: not converged, no iterations, no
# capped solves, whatever the frame before them reported.
CLEARED_BY = [
    ("refused frame", spoil_gravity),
    ("restart_system", lambda s, path: s.restart_system()),
    ("init_solver", lambda s, path: s.init_solver()),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name, action", CLEARED_BY, ids=[c[0] for c in CLEARED_BY])
def test_frame_statistics_describe_the_last_frame(name, action, path):
    s = small_cloth()
    assert frame_statistics(s) == (False, 0, 0)  # present before the first frame
    c = s.get_config()
    c.pcg_iter_count = 1  # the solves of this frame stop at the cap
    step(s, path)
    converged, iterations, capped = frame_statistics(s)
    assert iterations > 0 and 0 < capped <= 2 * iterations  # at most two solves per iteration
    c.pcg_iter_count = 1000
    step(s, path)
    converged, iterations, capped = frame_statistics(s)
    assert (converged, capped) == (True, 0)  # counted for this frame alone
    assert 0 < iterations < c.nonlinear_iter_count
    action(s, path)
    assert frame_statistics(s) == (False, 0, 0)


def strip_and_crate(s, through):
    lift = np.array([0.0, 0.5, 0.0])
    v, t = grid(5, 0.05)  # a 0.2 m sheet, centred over the crate
    v = v - np.array([0.1, 0.0, 0.1]) + lift + np.array([0.0, 0.013 if through else 0.1, 0.0])
    w = s.create_world_data_from_array("sheet", v, t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    b = s.create_world_data_from_array("crate", box_vertices(0.04) + lift, BOX_FACES)
    b.set_physics_material_rigid()
    s.register_world_data(b)
    s.init_solver()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("through", [True, False], ids=["through", "apart"])
def test_a_scene_that_starts_intersecting_with_untangling_off_is_reported_once(through, path, capfd):
    # Default settings: self collision on, use_untangling off.
    s = default_solver()
    strip_and_crate(s, through)
    capfd.readouterr()
    for _ in range(2):
        step(s, path)
    out = capfd.readouterr()
    lines = [line for line in (out.out + out.err).splitlines() if "starts intersecting" in line]
    if not through:
        assert lines == []
        return
    assert len(lines) == 1, lines
    assert "[warning]" in lines[0] and "use_untangling is off" in lines[0]
    assert "'sheet'" in lines[0] and "'crate'" in lines[0]


# A frame whose system overflows names the term that broke it, with its element, vertex and
# value: one vertex 1e9 from its neighbours (a position within the input range) gives face
# gradients near 1e30, whose squares overflow the solver's residual norm.
@pytest.mark.parametrize("path", PATHS)
def test_a_frame_whose_system_overflows_names_the_term_and_the_value(path):
    s = small_cloth()
    x = np.asarray(s.get_sim_result()[0][0]).copy()
    x[5, 0] = 1e9
    s.set_object_vertex_positions(0, x)
    with pytest.raises(RuntimeError) as failure:
        step(s, path)
    message = str(failure.value)
    assert "residual is invalid" in message or "right-hand-side norm is invalid" in message, message
    found = re.search(r"The largest entry of the (gradient|Hessian) of term 'Stretch Face' is ([-0-9.e+]+) "
                      r"\(element \d+, vertex 5 of object 'cloth'", message)
    assert found, message
    assert 1e20 < abs(float(found.group(2))) < 3.4e38
    assert s.get_config().current_frame == 0
