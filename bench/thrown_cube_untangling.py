# Crossings of a rigid cube thrown into a hanging cloth with untangling on (PRP), per frame,
# counted by the brute-force double-precision checker of the tests.
#
# Scene: a 30 x 30 cloth of 0.5 m in the xy plane, pinned along its top row, centre
# (0, 1, 0); a rigid 0.1 m cube at (0, 1.25, -0.75) given 20 m/s along +z through its
# velocity row of a saved state; damping_rate 0 and use_untangling on, everything else
# default.
#
# Usage: PYTHONPATH=build/python /usr/bin/python3 bench/thrown_cube_untangling.py PATH DRIVER FRAMES RUNS
#   PATH gpu (physics_step_gpu) or cpu (physics_step_cpu); DRIVER host or device (use_gpu_untangling).
# Prints one line per run: the crossing count after each frame.
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import intersection_checker as ic  # noqa: E402
import test_untangling_scenes as scenes  # noqa: E402
from helpers import add_hanging_cloth, default_solver  # noqa: E402

N, SIZE = 30, 0.5


def build(device_prp):
    s = default_solver()
    add_hanging_cloth(s, N, SIZE)
    b = s.create_world_data_from_array("cube", scenes.box_vertices(0.05), scenes.BOX_FACES)
    b.set_physics_material_rigid()
    b.set_translation(0.0, 1.25, -0.75)
    s.register_world_data(b)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False
    c.damping_rate = 0.0
    c.use_untangling = True
    c.use_gpu_untangling = device_prp
    s.init_solver()
    return s


def throw(s, speed, folder):
    state = os.path.join(folder, "state.txt")
    s.save_current_state(state)
    lines, section, row = [], None, 0
    for line in open(state).read().splitlines():
        if line.startswith("o "):
            section, row = line.split()[1], 0
        elif line.startswith("v ") and section == "Velocity":
            if row == N * N:
                line = f"v 0 0 {speed}"
            row += 1
        lines.append(line)
    open(state, "w").write("\n".join(lines) + "\n")
    s.load_target_state(state)


def main():
    path, driver, frames, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    folder = tempfile.mkdtemp()
    os.chdir(folder)  # the PRP profile files go below here
    for run in range(runs):
        s = build(driver == "device")
        throw(s, 20.0, folder)
        counts, t0 = [], time.time()
        for _ in range(frames):
            (s.physics_step_gpu if path == "gpu" else s.physics_step_cpu)()
            counts.append(len(ic.edge_triangle_crossings(*ic.concatenate(*s.get_sim_result()))))
        print(f"{path} {driver}-prp run {run}: {counts} ({time.time() - t0:.0f} s)", flush=True)
        del s


if __name__ == "__main__":
    main()
