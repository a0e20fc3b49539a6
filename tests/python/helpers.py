# Small scenes shared by the Python tests.
import numpy as np

import tolv_py


def grid(n, spacing=1.0):
    """An n x n vertex grid in the x-z plane with two triangles per cell."""
    xs, zs = np.meshgrid(np.arange(n, dtype=np.float64), np.arange(n, dtype=np.float64), indexing="xy")
    vertices = np.stack([xs.ravel() * spacing, np.zeros(n * n), zs.ravel() * spacing], axis=1)
    triangles = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            triangles.append([a, a + 1, a + n])
            triangles.append([a + 1, a + n + 1, a + n])
    return vertices, np.array(triangles, dtype=np.int32)


TRIANGLE_V = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
TRIANGLE_F = np.array([[0, 1, 2]], dtype=np.int32)

import os

RESOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "Resources"))


# Scene parameters a stepped test depends on. They are one record shared by every live
# solver, so each test states all of them.
BASELINE = dict(
    use_self_collision=False,
    print_pcg_info=False,
    print_collision_info=False,
    consistent_solve=False,
    use_floor=True,
    floor=tolv_py.Float3(0.0, 0.0, 0.0),
    gravity=tolv_py.Float3(0.0, -9.8, 0.0),
    implicit_dt=0.01,
    damping_rate=2.0,
    nonlinear_iter_count=8,
    pcg_iter_count=100,
    use_energy_linesearch=True,
    use_ccd_linesearch=True,
    use_global_ccd=True,
    use_quasi_static_mode=False,
    use_static_mode=False,
    fix_scene=False,
    current_frame=0,
)


def add_hanging_cloth(s, n, side):
    """Registers an n x n cloth of side `side` in the xy plane, centred on x = 0 with its
    middle 1 m up, pinned along its top row, with the default cloth material."""
    v, t = grid(n, side / (n - 1))
    v = v[:, [0, 2, 1]] + np.array([-side / 2, 1.0 - side / 2, 0.0])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.nonzero(np.isclose(v[:, 1], v[:, 1].max()))[0].astype(np.int32))
    return s.register_world_data(w)


def parse_state_file(path, dtype=np.float64):
    """(q, q_v) rows of a state file; a body's rows are its translation, then the three
    columns of its matrix."""
    rows, section = {"State": [], "Velocity": []}, None
    with open(path) as f:
        for line in f:
            if line.startswith("o "):
                section = line.split()[1]
            elif line.startswith("v "):
                rows[section].append([float(x) for x in line.split()[1:4]])
    return np.array(rows["State"], dtype=dtype), np.array(rows["Velocity"], dtype=dtype)


def read_state(s, path):
    """Saves the solver's state to path and returns its rows (q, q_v)."""
    s.save_current_state(str(path))
    return parse_state_file(path)


def set_velocities(s, q_v, path):
    """Loads the solver's state with its velocity rows replaced by q_v, the library's way:
    a saved state edited under "o Velocity"."""
    s.save_current_state(str(path))
    lines, section, row = [], None, 0
    for line in path.read_text().splitlines():
        if line.startswith("o "):
            section, row = line.split()[1], 0
        elif line.startswith("v ") and section == "Velocity":
            line = "v {!r} {!r} {!r}".format(*map(float, q_v[row]))
            row += 1
        lines.append(line)
    assert row == len(q_v)
    path.write_text("\n".join(lines) + "\n")
    s.load_target_state(str(path))


def configure(s, **settings):
    """The baseline settings, then the given ones, into the solver's config."""
    c = s.get_config()
    for key, value in dict(BASELINE, **settings).items():
        setattr(c, key, value)


def step(s, path):
    (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()


def default_solver():
    """A solver with the scene parameters a user gets. The parameters are one record shared
    by every live solver; with none alive, a new solver starts a fresh record, which is
    checked here so that a test cannot silently inherit another test's settings."""
    import gc

    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    c = s.get_config()
    fresh = (c.use_energy_linesearch, c.use_ccd_linesearch, c.use_global_ccd, c.use_floor, c.use_self_collision,
             c.use_untangling, c.consistent_solve, c.gravity.y, c.current_frame)
    assert fresh == (True, True, True, True, True, False, False, np.float32(-9.8), 0), \
        f"another solver is alive with changed scene parameters: {fresh}"
    return s


def run_isolated(code, *args, timeout=120):
    """Runs code in a fresh interpreter that imports the same tolv_py, so that a crash or a
    blocked call fails the calling test instead of ending or stalling the test run. Returns
    the completed process (stdout and stderr as text)."""
    import subprocess
    import sys

    import pytest

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tolv_py.__file__), env.get("PYTHONPATH", "")])
    try:
        return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                              env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the call did not finish within {timeout} s (blocked?): {e.stdout!r}")
