# A crossing that exists at the start comes apart on both step paths and with both PRP
# drivers: a rigid cube hooked with one edge through a hanging cloth and still moving into
# it. Every frame is checked by the brute-force double-precision checker: the crossings
# never grow, are gone within a few frames and do not come back.
import numpy as np
import pytest

import intersection_checker as ic
import test_untangling_scenes as scenes
from helpers import add_hanging_cloth, default_solver, read_state, set_velocities
from test_untangling_scenes import untangling_off_afterwards  # noqa: F401 (autouse: config reset)

CLOTH_N, CLOTH_SIZE, HALF = 12, 0.25, 0.05


def hooked_cube(s, depth):
    """A hanging cloth (12 x 12, 0.25 m, in the xy plane, pinned along its top row) and a
    rigid 0.1 m cube turned 45 degrees about x whose lower back edge lies `depth` behind
    the cloth, across its middle."""
    add_hanging_cloth(s, CLOTH_N, CLOTH_SIZE)
    b = s.create_world_data_from_array("cube", scenes.box_vertices(HALF), scenes.BOX_FACES)
    b.set_physics_material_rigid()
    b.set_rotation(np.pi / 4, 0.0, 0.0)
    b.set_translation(0.0, 1.0, HALF * np.sqrt(2.0) - depth)
    s.register_world_data(b)


def push_cube(s, speed, tmp_path, cloth_vertices=CLOTH_N * CLOTH_N):
    """The cube's velocity along +z, the library's way: its translation row under
    "o Velocity" of a saved state (the cloth's `cloth_vertices` rows come first)."""
    state = tmp_path / "state.txt"
    _, q_v = read_state(s, state)
    q_v[cloth_vertices] = (0.0, 0.0, speed)
    set_velocities(s, q_v, state)


@pytest.mark.parametrize("device_prp", [False, True], ids=["host-prp", "device-prp"])
@pytest.mark.parametrize("path", scenes.PATHS)
def test_cube_hooked_through_a_hanging_cloth_comes_apart(path, device_prp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the PRP profile file goes below here
    s = default_solver()
    hooked_cube(s, depth=0.005)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.use_untangling = True  # PRP, the default method: what this test is about
    c.use_gpu_untangling = device_prp  # the PRP driver under test
    s.init_solver()
    push_cube(s, 2.0, tmp_path)
    counts = [len(scenes.crossings(s))]
    assert counts[0] > 0
    for _ in range(6):
        scenes.frame(s, path)
        counts.append(len(scenes.crossings(s)))
    assert max(counts[1:]) <= counts[0], counts
    apart = counts.index(0) if 0 in counts else len(counts)
    assert apart <= 3 and not any(counts[apart:]), counts
    # The cube went on into the cloth and carried it along.
    pos = s.get_sim_result()[0]
    assert np.asarray(pos[1])[:, 2].mean() > 0.05
