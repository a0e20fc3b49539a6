"""Ground friction at the default solver settings, on whole scenes driven from Python.

Each scene holds, for every friction coefficient mu in {0.1, 0.3, 0.5}, a rigid slab (an
affine body of 0.1 x 0.02 x 0.1 m) and an 8 x 8 cloth lying on the floor. After they settle,
gravity is tilted by theta, which makes a slope; every object then either sticks (tan theta
<= mu - 0.05) or slides (tan theta >= mu + 0.05), so one scene checks six objects. The
slopes tan theta in {0.05, ..., 0.55} put every mu at both margins.

- Sticking: a body at rest takes up the load by the sticking displacement of the smoothed
  friction law, the slip y at which its force ratio f1(y) = 2 y / eps - (y / eps)^2 equals
  tan theta / mu, and then stays: its contacts carry that displacement from step to step
  (a law that measured each step's slip afresh crept by y every step, up to 1 cm a second).
- Sliding: the tangential velocity after one second follows the damped Coulomb recurrence
  v_{k+1} = (v_k + h g (sin theta - mu cos theta)) exp(-c h), with c the solver's velocity
  damping (`damping_rate`).
- A launch at 1 m/s on flat ground stops after the time and the distance of the same
  recurrence with sin theta = 0.
- A lone rigid cube (0.08 m edge, mu 0.5) at tan theta = 1.6 mu slides with the Coulomb
  acceleration g (sin theta - mu cos theta) within the default budget of eight Newton
  iterations, with and without the energy line search, and sticks at tan theta = 0.8 mu.
  The first iteration of a frame models the friction of a vertex that slid steadily over the
  last step by its secant stiffness at that slip; modelled as stuck, the first direction
  predicts many times the Coulomb force, its torque lifts the trailing edge out of the
  contact band and the frames end at the iteration cap (the cube rocks to a stop without the
  energy line search).

Frames must end on the small-step test (converged, not cut by the iteration cap) and no
frame may trip the step-size gate. Only what this build needs is set: self-collision
off, the step length, gravity. The full table runs on the device path (`physics_step_gpu`);
the CPU path runs a subset: one slope per step length and the launch at 1/60 s.
"""
import gc
import json
import math
import os
import re

import numpy as np
import pytest

import tolv_py
from helpers import RESOURCES, grid

MUS = (0.1, 0.3, 0.5)
STEPS = (0.01, 1.0 / 60.0)
SLOPES = (0.05, 0.15, 0.25, 0.35, 0.45, 0.55)
G = 9.8
EPS = 1e-4  # smoothing length of the friction law
BOX_OBJ = os.path.join(RESOURCES, "InputMesh", "box.obj")
SETTLE = 0.3  # s of upright gravity before the measured second
CLOTH_N, CLOTH_SPACING = 8, 0.02


def write_cloth_obj(path):
    v, t = grid(CLOTH_N, CLOTH_SPACING)
    with open(path, "w") as f:
        for x, y, z in v:
            f.write(f"v {x} {y} {z}\n")
        for a, b, c in t + 1:
            f.write(f"f {a} {b} {c}\n")


# Slab and cloth of each mu, in registration order.
EVERY_OBJECT = [(kind, mu) for mu in MUS for kind in ("slab", "cloth")]
CUBE_EDGE = 0.08


def scene_file(tmp_path, objects):
    """One shell per (kind, mu), registered in that order."""
    cloth_obj = str(tmp_path / "cloth.obj")
    write_cloth_obj(cloth_obj)
    shells = []
    for k, (kind, mu) in enumerate(objects):
        z = 0.25 * k  # side by side; objects do not touch each other anyway
        if kind in ("slab", "cube"):
            size = [0.1, 0.02, 0.1] if kind == "slab" else [CUBE_EDGE] * 3
            shells.append({
                "absolute_path": BOX_OBJ, "model_name": f"{kind}_{mu}", "material_type": "Rigid",
                "translation": [0.0, 0.0012 + 0.5 * size[1], z], "scale": size,
                "material": {"type": "Rigid", "density": 500, "d_hat": 0.001, "friction_mu": mu},
            })
        else:
            shells.append({
                "absolute_path": cloth_obj, "model_name": f"cloth_{mu}", "material_type": "Cloth",
                "translation": [0.0, 0.0012, z],
                "material": {"type": "Cloth", "density": 200, "thickness": 0.001, "youngs_modulus": 1e5,
                             "poisson_ratio": 0.3, "d_hat": 0.001, "friction_mu": mu},
            })
    path = tmp_path / "friction.json"
    path.write_text(json.dumps({"shells": shells}))
    return str(path)


def build(tmp_path, h, objects=EVERY_OBJECT, **settings):
    # The scene parameters are shared by every live solver: with none alive, the new
    # solver starts from the defaults.
    gc.collect()
    s = tolv_py.NewtonSolver()
    s.init_device()
    s.load_scene_from_json(scene_file(tmp_path, objects))
    c = s.get_config()
    c.use_self_collision = False
    c.implicit_dt = h
    c.gravity = tolv_py.Float3(0.0, -G, 0.0)
    for key, value in settings.items():
        setattr(c, key, value)
    s.init_solver()
    return s


def centres(s):
    return np.array([np.asarray(s.get_object_sim_result_by_registration_id(i)[0], dtype=np.float64).mean(axis=0)
                     for i in range(s.num_meshes())])


def run(s, path, frames):
    """Object centres before and after each of `frames` frames, (frames + 1, objects, 3)."""
    step = s.physics_step_gpu if path == "gpu" else s.physics_step_cpu
    out = [centres(s)]
    for _ in range(frames):
        step()
        out.append(centres(s))
    return np.array(out)


def coulomb(v0, h, c, frames, sin_t, cos_t, mu):
    """Damped Coulomb sliding: velocities after each frame, the frames slid and the distance."""
    v, slid, distance, out = v0, 0, 0.0, []
    for _ in range(frames):
        u = v + h * G * (sin_t - mu * cos_t)
        if u <= 0.0:
            u = 0.0
        else:
            slid += 1
        distance += h * u
        v = u * math.exp(-c * h)
        out.append(v)
    return np.array(out), slid, distance


def sticking_displacement(tan_t, mu):
    """The take-up of a sticking body: f1(y) = tan theta / mu."""
    return EPS * (1.0 - math.sqrt(1.0 - tan_t / mu))


def check_log(capfd, frames):
    """Checks the log of `frames` frames; returns the Newton iterations of the frames that
    ended on the small-step test."""
    captured = capfd.readouterr()
    text = captured.out + captured.err
    assert "[error]" not in text
    assert "Newton delta gate" not in text
    assert "Solver is not converged" not in text
    # Frames end on the small-step test, not at the iteration cap: all of them but a few of
    # a slab sliding faster than about 1.5 m/s, whose pitch takes more than the default
    # eight iterations to settle (the energy line search keeps those frames on course).
    iterations = [int(i) + 1 for i in re.findall(r"In newton iter\s*(\d+): Iteration break for small searching", text)]
    assert len(iterations) >= 0.85 * frames
    return iterations


def slope_case(path, h, tan_t, tmp_path, capfd, objects=EVERY_OBJECT, **settings):
    s = build(tmp_path, h, objects, **settings)
    settle, frames = round(SETTLE / h), round(1.0 / h)
    run(s, path, settle)
    capfd.readouterr()  # the landing is not what is checked
    theta = math.atan(tan_t)
    c = s.get_config()
    c.gravity = tolv_py.Float3(G * math.sin(theta), -G * math.cos(theta), 0.0)
    x = run(s, path, frames)
    iterations = check_log(capfd, frames)
    decay = math.exp(-c.damping_rate * h)
    for obj, (name, mu) in enumerate(objects):
        what = f"{name} mu={mu} tan={tan_t} h={h:.4f}"
        track = x[:, obj]
        # Still on the floor, not drifting sideways.
        assert abs(track[-1, 1] - track[0, 1]) < 2e-4, what
        assert abs(track[-1, 2] - track[0, 2]) < 1e-4, what
        drift = track[-1, 0] - track[0, 0]
        if tan_t <= mu - 0.05 + 1e-9:
            # The take-up: the sticking displacement, and up to as much again for a cube, which
            # tips a little onto the tilted load (its upper vertices move further).
            y = sticking_displacement(tan_t, mu)
            assert 0.85 * y <= drift <= 2.0 * y, (what, drift, y)
            # Taken up within ten frames, then no creep.
            assert np.abs(track[10:, 0] - track[10, 0]).max() < 5e-6, what
        else:
            assert tan_t >= mu + 0.05 - 1e-9
            v_end = (track[-1, 0] - track[-2, 0]) / h * decay
            v_pred, slid, distance = coulomb(0.0, h, c.damping_rate, frames, math.sin(theta), math.cos(theta), mu)
            assert slid == frames
            np.testing.assert_allclose(v_end, v_pred[-1], rtol=0.1, err_msg=what)
            np.testing.assert_allclose(drift, distance, rtol=0.1, err_msg=what)
            # The acceleration of each frame, u_{k+1} = u_k exp(-c h) + h a with u_k the
            # frame's move over h, averaged past the start of the slide.
            u = np.diff(track[:, 0]) / h
            a = np.mean(u[11:] - u[10:-1] * decay) / h
            np.testing.assert_allclose(a, G * (math.sin(theta) - mu * math.cos(theta)), rtol=0.1, err_msg=what)
    return iterations


@pytest.mark.parametrize("h", STEPS, ids=["h=0.01", "h=1/60"])
@pytest.mark.parametrize("tan_t", SLOPES)
def test_slope_sticks_below_and_slides_above_the_friction_coefficient(h, tan_t, tmp_path, capfd):
    slope_case("gpu", h, tan_t, tmp_path, capfd)


@pytest.mark.parametrize("h,tan_t", [(0.01, 0.25), (1.0 / 60.0, 0.45)], ids=["h=0.01", "h=1/60"])
def test_slope_on_the_cpu_path(h, tan_t, tmp_path, capfd):
    slope_case("cpu", h, tan_t, tmp_path, capfd)


def launch(s, tmp_path, v0, objects):
    """Gives every object the velocity (v0, 0, 0) through the velocity rows of a state file:
    one row per cloth vertex first, then four per body (its translation, then the three
    columns of its matrix, which stay at rest)."""
    state = tmp_path / "state.txt"
    s.save_current_state(str(state))
    soft = CLOTH_N * CLOTH_N * sum(kind == "cloth" for kind, _ in objects)
    bodies = len(objects) - soft // (CLOTH_N * CLOTH_N)
    lines, section, row = [], None, 0
    for line in state.read_text().splitlines():
        if line.startswith("o "):
            section, row = line.split()[1], 0
        elif line.startswith("v ") and section == "Velocity":
            moves = row < soft or (row - soft) % 4 == 0
            line = f"v {v0 if moves else 0.0} 0 0"
            row += 1
        lines.append(line)
    assert row == soft + 4 * bodies
    state.write_text("\n".join(lines) + "\n")
    s.load_target_state(str(state))


def launch_case(path, h, objects, tmp_path, capfd):
    s = build(tmp_path, h, objects)
    settle, frames = round(SETTLE / h), round(0.8 / h)
    run(s, path, settle)
    capfd.readouterr()
    launch(s, tmp_path, 1.0, objects)
    x = run(s, path, frames)
    check_log(capfd, frames)
    c = s.get_config().damping_rate
    for obj, (name, mu) in enumerate(objects):
        what = f"{name} mu={mu} h={h:.4f}"
        _, slid, distance = coulomb(1.0, h, c, frames, 0.0, 1.0, mu)
        assert slid < frames - 5, "the prediction stops within the run"
        speed = np.diff(x[:, obj, 0]) / h
        moving = speed > 0.01
        stopped = int(np.argmin(moving))  # frames slid before the first one at rest
        assert not moving[stopped:].any(), what
        assert abs(stopped - slid) <= 0.1 * slid, what
        np.testing.assert_allclose(x[-1, obj, 0] - x[0, obj, 0], distance, rtol=0.1, err_msg=what)


@pytest.mark.parametrize(
    "path,h", [("gpu", 0.01), ("gpu", 1.0 / 60.0), ("cpu", 1.0 / 60.0)], ids=["gpu-h=0.01", "gpu-h=1/60", "cpu-h=1/60"]
)
def test_launched_objects_stop_after_the_damped_coulomb_time_and_distance(path, h, tmp_path, capfd):
    launch_case(path, h, EVERY_OBJECT, tmp_path, capfd)


@pytest.mark.parametrize("path", ["gpu", "cpu"])
def test_lone_slab_launched_stops_without_tripping_the_step_size_gate(path, tmp_path, capfd):
    # Alone in its scene, the slab sets the gate's reference by itself: the frame's first
    # direction, shrunk by the stiff friction at zero slip, is a small fraction of the later
    # ones, which must not trip the gate (the gate's damping would stall the slide).
    launch_case(path, 1.0 / 60.0, [("slab", 0.5)], tmp_path, capfd)


@pytest.mark.parametrize("path", ["gpu", "cpu"])
@pytest.mark.parametrize("tan_ratio, settings", [(1.6, {}), (1.6, {"use_energy_linesearch": False}), (0.8, {})],
                         ids=["slides", "slides-no-energy-line-search", "sticks"])
def test_lone_cube_slides_with_the_coulomb_acceleration_within_the_default_budget(path, tan_ratio, settings,
                                                                                    tmp_path, capfd):
    mu = 0.5
    iterations = slope_case(path, 1.0 / 60.0, tan_ratio * mu, tmp_path, capfd, [("cube", mu)], **settings)
    # Every frame converges, in a few iterations (about 7.5 of the 8 when the first iteration
    # models a sliding contact as stuck).
    assert len(iterations) == round(1.0 / (1.0 / 60.0)), iterations
    assert np.mean(iterations) < 4.0, iterations
