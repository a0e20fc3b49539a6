# Whole scenes with the settings a user gets, on both step paths, against closed forms:
# - a thrown rigid cube (damping 0: the implicit-Euler parabola; default damping: the damped
#   recurrence), a cube spinning in the air (it stays rigid, gains no energy and loses spin
#   as implicit Euler projected onto rotations does), a cube pinned as a whole following a
#   moving, turning target;
# - a rigid cube given its mass against the same cube given the density of that mass;
# - a cloth strip hanging from its top row: its static stretch rho g H^2 / (2 t mu), for
#   the default density and a denser one from a scene file; a cloth pendulum (damping 0)
#   whose kinetic plus potential energy never exceeds its start;
# - a box resting on a box, on a cloth on the floor (no creep, no jitter), a tall box under
#   a slope that stands below tan theta = width / height and tips above, a cube on a pinned
#   box and a cube or a cloth on the floor under a tilted load (held below mu, sliding at
#   the Coulomb rate above), a cube launched on a cloth lying on the floor stopping after
#   the damped Coulomb distance.
import json
import math

import numpy as np
import pytest

import tolv_py
from helpers import default_solver, grid, read_state, set_velocities
from test_contact_scenes import BOX_FACES, box_vertices

PATHS = ["gpu", "cpu"]
G = 9.8
GAP = 0.0012  # start height above a surface: inside the barrier band of the default d_hat


def solver():
    s = default_solver()
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    return s


def stepper(s, path):
    return s.physics_step_gpu if path == "gpu" else s.physics_step_cpu


def positions(s, i):
    return np.asarray(s.get_object_sim_result_by_registration_id(i)[0], dtype=np.float64)


def box(s, half, at, rotation=(0.0, 0.0, 0.0), pinned=False, **material):
    half = (half,) * 3 if np.isscalar(half) else half
    w = s.create_world_data_from_array("box", box_vertices(half), BOX_FACES)
    w.set_physics_material_rigid(**material)
    w.set_rotation(*rotation)
    w.set_translation(*at)
    if pinned:
        w.add_fixed_point_by_method("All")
    return s.register_world_data(w)


def skew(w):
    return np.array([[0.0, -w[2], w[1]], [w[2], 0.0, -w[0]], [-w[1], w[0], 0.0]])


def angular_velocity(A, A_dot):
    W = A_dot @ np.linalg.inv(A)
    return 0.5 * np.array([W[2, 1] - W[1, 2], W[0, 2] - W[2, 0], W[1, 0] - W[0, 1]])


def polar(M):
    u, _, vt = np.linalg.svd(M)
    return u @ vt


# ---- Rigid bodies in the air ----------------------------------------------------------------


def implicit_euler_flight(x0, v0, h, damping, steps):
    """Centre of a body in free flight under gravity, step by step: each step moves by
    h (v + h g) and keeps that move's velocity damped by exp(-damping h)."""
    g = np.array([0.0, -G, 0.0])
    p, v, path = np.array(x0, dtype=float), np.array(v0, dtype=float), [np.array(x0, dtype=float)]
    for _ in range(steps):
        moved = p + h * (v + h * g)
        v, p = (moved - p) / h * math.exp(-damping * h), moved
        path.append(p)
    return np.array(path)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("damping", [0.0, None], ids=["undamped", "default-damping"])
def test_thrown_cube_follows_the_implicit_euler_parabola(path, damping, tmp_path):
    s = solver()
    if damping is not None:
        s.get_config().damping_rate = damping  # free flight without damping: the case under test
    cube = box(s, 0.05, (0.0, 5.0, 0.0))
    s.init_solver()
    h, c = s.get_config().implicit_dt, s.get_config().damping_rate
    _, q_v = read_state(s, tmp_path / "state.txt")
    v0 = np.array([2.0, 5.0, 1.0])
    q_v[0] = v0
    set_velocities(s, q_v, tmp_path / "state.txt")
    step = stepper(s, path)
    x = [positions(s, cube).mean(axis=0)]
    for _ in range(60):
        step()
        x.append(positions(s, cube).mean(axis=0))
    np.testing.assert_allclose(np.array(x), implicit_euler_flight(x[0], v0, h, c, 60), rtol=0, atol=2e-4)
    if damping == 0.0:
        # Against the exact parabola: the implicit step falls behind by h g t / 2.
        g = np.array([0.0, -G, 0.0])
        t = h * np.arange(61)[:, None]
        lag = (x[0] + v0 * t + 0.5 * g * t**2) - np.array(x)
        np.testing.assert_allclose(lag[:, 1], 0.5 * h * G * t[:, 0], rtol=0, atol=2e-4)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("omega", [(0.0, 10.0, 0.0), (3.0, 6.0, 2.0)], ids=["about-y", "oblique"])
def test_cube_spinning_in_the_air_stays_rigid_and_loses_spin_as_implicit_euler_does(path, omega, tmp_path):
    s = solver()
    c = s.get_config()
    c.damping_rate = 0.0  # no velocity damping: the spin's own evolution is what is tested
    # High enough to fall for the whole second without reaching the floor; gravity moves
    # only the centre, which follows the free-flight steps.
    cube = box(s, 0.05, (0.0, 6.0, 0.0))
    s.init_solver()
    h = c.implicit_dt
    rest = positions(s, cube)
    q, q_v = read_state(s, tmp_path / "state.txt")
    w0 = np.array(omega)
    q_v[1:4] = (skew(w0) @ q[1:4].T).T
    set_velocities(s, q_v, tmp_path / "state.txt")
    # The implicit step of a free affine body with the (stiff) orthogonality term: the
    # inertial prediction projected onto the rotations, velocity the move over h. It loses
    # spin at first order in h (a cube at 10 rad/s keeps 48 % after 1 s at h = 1/60).
    A, A_dot = np.eye(3), skew(w0)
    step = stepper(s, path)
    edges = lambda x: np.linalg.norm(x[:, None] - x[None], axis=2)
    centre = [rest.mean(axis=0)]
    for frame in range(60):
        step()
        A_next = polar(A + h * A_dot)
        A_dot, A = (A_next - A) / h, A_next
        x = positions(s, cube)
        assert np.abs(edges(x) - edges(rest)).max() < 1e-5, frame  # the shape is kept
        centre.append(x.mean(axis=0))
    q, q_v = read_state(s, tmp_path / "state.txt")
    A_sim, w_sim = q[1:4].T, angular_velocity(q[1:4].T, q_v[1:4].T)
    np.testing.assert_allclose(A_sim.T @ A_sim, np.eye(3), atol=1e-4)
    np.testing.assert_allclose(np.array(centre), implicit_euler_flight(centre[0], np.zeros(3), h, 0.0, 60),
                               rtol=0, atol=2e-4)
    w_model = angular_velocity(A, A_dot)
    # Never more spin than it started with, and the model's to within 5 %.
    assert np.linalg.norm(w_sim) < np.linalg.norm(w0)
    np.testing.assert_allclose(w_sim, w_model, rtol=0, atol=0.05 * np.linalg.norm(w_model))


def euler_rotation(r):
    """The object-matrix rotation of angles r: Rx(-rx) Ry(-ry) Rz(rz), right-handed."""
    cx, cy, cz = np.cos(r)
    sx, sy, sz = np.sin(r)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rx.T @ ry.T @ rz


@pytest.mark.parametrize("path", PATHS)
def test_gravity_changed_after_init_solver_is_what_the_next_frames_use(path, tmp_path):
    # Gravity is a live scene parameter: a change after init_solver, by assignment or in place,
    # is the acceleration of the frames after it (the change is the case under test).
    s = solver()
    cube = box(s, 0.05, (0.0, 5.0, 0.0))
    s.init_solver()
    c = s.get_config()
    step = stepper(s, path)
    x = [positions(s, cube).mean(axis=0)]
    c.gravity = tolv_py.Float3(1.0, -4.9, 0.0)
    for _ in range(3):
        step()
        x.append(positions(s, cube).mean(axis=0))
    c.gravity.y = -19.6
    for _ in range(3):
        step()
        x.append(positions(s, cube).mean(axis=0))
    h, damping = c.implicit_dt, c.damping_rate
    expected, p, v = [x[0]], np.array(x[0]), np.zeros(3)
    for g in [np.array([1.0, -4.9, 0.0])] * 3 + [np.array([1.0, -19.6, 0.0])] * 3:
        moved = p + h * (v + h * g)
        v, p = (moved - p) / h * math.exp(-damping * h), moved
        expected.append(p)
    np.testing.assert_allclose(np.array(x), np.array(expected), rtol=0, atol=2e-5)


@pytest.mark.parametrize("path", PATHS)
def test_cube_pinned_as_a_whole_follows_a_moving_turning_target(path):
    s = solver()
    cube = box(s, 0.05, (0.0, 1.0, 0.0), pinned=True)
    s.init_solver()
    h = s.get_config().implicit_dt
    local = box_vertices((0.05,) * 3)
    step = stepper(s, path)
    for frame in range(1, 41):
        t = frame * h
        translation = np.array([0.5 * t, 1.0 - 0.3 * t, 0.2 * t * t])
        rotation = np.array([0.4 * t, 1.0 * t, 0.3 * t])
        s.update_per_body_animation(cube, translation.astype(np.float32), rotation.astype(np.float32))
        step()
        expected = local @ euler_rotation(rotation).T + translation
        np.testing.assert_allclose(positions(s, cube), expected, rtol=0, atol=1e-5, err_msg=f"frame {frame}")


# ---- Mass ---------------------------------------------------------------------------------


def cube_on_a_hammock(**material):
    """A 0.1 m cube resting on an 11 x 11 cloth of 0.4 m pinned at its corners."""
    s = solver()
    n = 11
    v, t = grid(n, 0.4 / (n - 1))
    w = s.create_world_data_from_array("cloth", v + np.array([-0.2, 0.5, -0.2]), t)
    w.set_physics_material_cloth(youngs_modulus=1e5)
    w.add_fixed_point_by_indices(np.array([0, n - 1, n * (n - 1), n * n - 1], np.int32))
    s.register_world_data(w)
    cube = box(s, 0.05, (0.0, 0.5 + 0.0025 + 0.05, 0.0), **material)
    s.init_solver()
    return s, cube


@pytest.mark.parametrize("path", PATHS)
def test_a_rigid_body_given_its_mass_weighs_that_mass(path):
    # The 0.1 m cube's volume is 1e-3 m^3: mass 0.25 is density 250, mass 0.5 density 500.
    # Before the mend the mass was ignored (the default density 1000 acted instead).
    lowest = {}
    for name, material in [("density 250", dict(density=250.0)), ("mass 0.25", dict(mass=0.25)),
                           ("density 500", dict(density=500.0)), ("mass 0.5", dict(mass=0.5))]:
        s, cube = cube_on_a_hammock(**material)
        step = stepper(s, path)
        for _ in range(60):
            step()
        lowest[name] = positions(s, cube)[:, 1].min()
        del s, step  # the next scene starts from fresh scene parameters
    assert lowest["density 250"] - lowest["density 500"] > 0.03, lowest  # the mass shows in the sag
    assert lowest["mass 0.25"] == pytest.approx(lowest["density 250"], abs=5e-4), lowest
    assert lowest["mass 0.5"] == pytest.approx(lowest["density 500"], abs=5e-4), lowest


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("material, mass", [({}, 1000.0 * 0.08**3), ({"mass": 0.1}, 0.1)], ids=["density", "mass"])
def test_cube_thrown_into_a_floating_cloth_keeps_the_momentum(path, material, mass, tmp_path):
    # Contact forces are internal: without damping (what this test is about) the momentum of
    # the cube plus the cloth is M v0 plus what gravity adds, M g t, through the impact. The
    # scene falls freely, high enough never to reach the floor.
    s = solver()
    c = s.get_config()
    c.damping_rate = 0.0  # undamped: damping is a force from outside
    n = 11
    v, t = grid(n, 0.03)
    v = v + np.array([-0.15, 5.0, -0.15])
    w = s.create_world_data_from_array("cloth", v, t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    box(s, 0.04, (0.0, 5.2, 0.0), **material)
    s.init_solver()
    _, q_v = read_state(s, tmp_path / "state.txt")
    q_v[:] = 0.0
    q_v[n * n] = (0.0, -2.0, 0.0)  # the cube's translation row (its centre) follows the cloth's rows
    set_velocities(s, q_v, tmp_path / "state.txt")
    m = lumped_masses(v, t, 1.0)  # area density: 1000 kg/m^3 times 1 mm
    start = np.array([0.0, -2.0 * mass, 0.0])
    weight = np.array([0.0, -G * (m.sum() + mass), 0.0])
    h = c.implicit_dt
    step = stepper(s, path)
    for frame in range(40):
        step()
        _, q_v = read_state(s, tmp_path / "state.txt")
        momentum = (m[:, None] * q_v[: n * n]).sum(axis=0) + mass * q_v[n * n]
        expected = start + weight * h * (frame + 1)
        # Within what the frames' stop test leaves unbalanced (2e-4 of it measured).
        np.testing.assert_allclose(momentum, expected, rtol=0, atol=1e-3 * abs(start[1]), err_msg=f"frame {frame}")
    # The cube hit the cloth and handed on momentum: it falls slower than free flight.
    assert q_v[n * n, 1] > -0.9 * 2.0 - G * h * 40


# ---- Cloth --------------------------------------------------------------------------------

COLS, ROWS, WIDTH, HEIGHT = 5, 21, 0.1, 0.5


def strip_mesh():
    """A strip of WIDTH x HEIGHT in the xy plane, its top row at y = 1."""
    xs, ys = np.meshgrid(np.linspace(-WIDTH / 2, WIDTH / 2, COLS), 1.0 - np.linspace(0.0, HEIGHT, ROWS))
    v = np.stack([xs.ravel(), ys.ravel(), np.zeros(COLS * ROWS)], axis=1)
    cells = [j * COLS + i for j in range(ROWS - 1) for i in range(COLS - 1)]
    f = np.array([t for a in cells for t in ([a, a + 1, a + COLS], [a + 1, a + COLS + 1, a + COLS])], np.int32)
    return v, f


def hanging_strip(source, tmp_path, density):
    v, f = strip_mesh()
    s = solver()
    if source == "python":
        w = s.create_world_data_from_array("strip", v, f)
        w.set_physics_material_cloth()  # density 1000, thickness 1 mm, E 1e6, nu 0.35
        w.add_fixed_point_by_indices(np.arange(COLS, dtype=np.int32))
        s.register_world_data(w)
    else:
        obj = tmp_path / "strip.obj"
        obj.write_text("".join(f"v {x!r} {y!r} {z!r}\n" for x, y, z in v) +
                       "".join(f"f {a} {b} {c}\n" for a, b, c in f + 1))
        scene = {"shells": [{"absolute_path": str(obj), "model_name": "strip", "material_type": "Cloth",
                             "material": {"type": "Cloth", "density": density, "thickness": 0.001,
                                          "youngs_modulus": 1e6, "poisson_ratio": 0.35},
                             "fixed_points": [{"method": "Up", "range": 0.01}]}]}
        (tmp_path / "strip.json").write_text(json.dumps(scene))
        s.load_scene_from_json(str(tmp_path / "strip.json"))
    s.init_solver()
    return s, v


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("source, density", [("python", 1000.0), ("file", 4000.0)])
def test_hanging_strip_stretches_by_its_weight_and_stays(path, source, density, tmp_path):
    s, rest = hanging_strip(source, tmp_path, density)
    step = stepper(s, path)
    # The stretch energy per area is t mu ((l0 - 1)^2 + (l1 - 1)^2) / 2 (mu = E / (2 (1 + nu))),
    # so the tension at depth y is rho t g (H - y) and the strip extends by
    # rho t g H^2 / (2 t mu), exactly for the lumped grid too.
    mu = 1e6 / (2.0 * 1.35)
    expected = density * 0.001 * G * HEIGHT**2 / (2.0 * 0.001 * mu)
    sag = []
    for _ in range(120):
        step()
        x = positions(s, 0)
        sag.append(rest[-COLS:, 1].mean() - x[-COLS:, 1].mean())
    assert sag[-1] == pytest.approx(expected, rel=2e-3), sag[-10:]
    assert np.ptp(sag[-20:]) < 1e-3 * expected, sag[-20:]  # at rest
    # Straight down: the strip narrows only where its lumped edge masses differ.
    assert np.abs(x[:, 2]).max() < 1e-6 and np.abs(x[:, 0] - rest[:, 0]).max() < 0.1 * expected


def lumped_masses(v, f, area_density):
    m = np.zeros(len(v))
    for t in f:
        m[t] += area_density * 0.5 * np.linalg.norm(np.cross(v[t[1]] - v[t[0]], v[t[2]] - v[t[0]])) / 3.0
    return m


@pytest.mark.parametrize("path", PATHS)
def test_cloth_pendulum_without_damping_never_gains_energy(path, tmp_path):
    # A strip pinned along one short edge, released horizontal: kinetic plus potential energy
    # of the free vertices (elastic energy left out, it is never negative) stays below the
    # start and shrinks only by implicit Euler's own dissipation.
    s = solver()
    s.get_config().damping_rate = 0.0  # the undamped pendulum is what is tested
    v, f = strip_mesh()
    v = np.stack([v[:, 0], np.full(len(v), 1.0), 1.0 - v[:, 1]], axis=1)
    w = s.create_world_data_from_array("pendulum", v, f)
    w.set_physics_material_cloth()
    w.add_fixed_point_by_indices(np.arange(COLS, dtype=np.int32))
    s.register_world_data(w)
    s.init_solver()
    m = lumped_masses(v, f, 1.0)[COLS:]
    start = (m * G * v[COLS:, 1]).sum()
    step = stepper(s, path)
    energy, kinetic = [], []
    for _ in range(60):
        step()
        q, q_v = read_state(s, tmp_path / "state.txt")
        kinetic.append(0.5 * (m * (q_v[COLS:] ** 2).sum(axis=1)).sum())
        energy.append(kinetic[-1] + (m * G * q[COLS:, 1]).sum() - start)
    energy = np.array(energy)
    assert energy.max() < 0.0, energy
    assert np.all(np.diff(energy) < 1e-6 * abs(start)), energy
    assert max(kinetic) > 0.2 * m.sum() * G * HEIGHT / 2  # it swung


# ---- At rest and sliding ------------------------------------------------------------------


def box_on_box(s):
    box(s, 0.1, (0.0, GAP + 0.1, 0.0))
    return box(s, 0.05, (0.02, 0.2 + 2 * GAP + 0.05, 0.01))


def box_on_cloth_on_floor(s):
    v, t = grid(11, 0.04)
    w = s.create_world_data_from_array("cloth", v + np.array([-0.2, GAP, -0.2]), t)
    w.set_physics_material_cloth()
    s.register_world_data(w)
    return box(s, 0.05, (0.0, 2 * GAP + 0.05, 0.0))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("build", [box_on_box, box_on_cloth_on_floor], ids=["on-a-box", "on-a-cloth-on-the-floor"])
def test_box_resting_on_a_box_or_a_cloth_stays_at_rest(path, build):
    s = solver()
    top = build(s)
    s.init_solver()
    step = stepper(s, path)
    h = s.get_config().implicit_dt
    track = []
    for _ in range(200):
        step()
        track.append(positions(s, top).mean(axis=0))
    track = np.array(track)
    # Settled within the first 30 frames; after that no creep and no jitter.
    assert np.abs(track[30:] - track[30]).max() < 5e-6, np.abs(track[30:] - track[30]).max(axis=0)
    assert np.abs(np.diff(track[30:], axis=0)).max() / h < 1e-4


def mean_moves(s, step, top, frames):
    """The mean position of object `top` after each of `frames` steps, less its start."""
    start = positions(s, top).mean(axis=0)
    track = []
    for _ in range(frames):
        step()
        track.append(positions(s, top).mean(axis=0) - start)
    return np.array(track)


def settle_then_tilt_gravity(s, step, tan_theta):
    """Ten frames to settle, then gravity tilted along +x by atan(tan_theta): the slope or
    the tilted load that the tests using it are about. Returns the angle."""
    for _ in range(10):
        step()
    theta = math.atan(tan_theta)
    # The tilted gravity is the setting under test in every caller (a slope, a tilted load).
    s.get_config().gravity = tolv_py.Float3(G * math.sin(theta), -G * math.cos(theta), 0.0)
    return theta


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("tan_theta, tips", [(0.28, False), (0.40, True)])
def test_tall_box_on_a_slope_tips_above_width_over_height(path, tan_theta, tips):
    # 0.1 x 0.3 x 0.1 m on the floor, mu 0.5: it does not slide below tan theta = 0.5, and
    # it tips once the weight's line leaves its base, tan theta > 0.1 / 0.3.
    s = solver()
    half = (0.05, 0.15, 0.05)
    tall = box(s, half, (0.0, GAP + half[1], 0.0))
    s.init_solver()
    step = stepper(s, path)
    settle_then_tilt_gravity(s, step, tan_theta)
    start = positions(s, tall).mean(axis=0)
    for _ in range(90):
        step()
    x = positions(s, tall)
    if tips:
        assert x[:, 1].max() < 0.11, x[:, 1].max()  # lying on its side: 0.1 m high
    else:
        assert x[:, 1].max() > 0.3, x[:, 1].max()
        assert abs(x.mean(axis=0)[0] - start[0]) < 0.01  # only the smoothed friction's creep


def cube_on_a_pinned_box(s, half):
    box(s, (0.4, 0.1, 0.2), (0.2, GAP + 0.1, 0.0), pinned=True)  # room for the slide along +x
    return box(s, half, (0.0, 0.2 + 2 * GAP + half, 0.0))


def cube_on_the_floor(s, half):
    return box(s, half, (0.0, GAP + half, 0.0))


def cloth_on_the_floor(s, half):
    # 11 x 11 vertices over 2 half widths.
    v, t = grid(11, 0.2 * half)
    w = s.create_world_data_from_array("cloth", v + np.array([-half, GAP, -half]), t)
    w.set_physics_material_cloth()
    return s.register_world_data(w)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "build, tan_theta, half",
    [(cube_on_a_pinned_box, 0.15, 0.05), (cube_on_a_pinned_box, 0.3, 0.03), (cube_on_a_pinned_box, 0.3, 0.05),
     (cube_on_a_pinned_box, 0.3, 0.08), (cube_on_a_pinned_box, 0.45, 0.05), (cube_on_a_pinned_box, 0.6, 0.05),
     (cube_on_the_floor, 0.15, 0.05), (cube_on_the_floor, 0.3, 0.08), (cube_on_the_floor, 0.45, 0.03),
     (cube_on_the_floor, 0.6, 0.05), (cloth_on_the_floor, 0.15, 0.2), (cloth_on_the_floor, 0.45, 0.2),
     (cloth_on_the_floor, 0.6, 0.2)],
    ids=lambda x: x.__name__.replace("_", "-") if callable(x) else None,
)
def test_body_at_rest_under_a_tilted_load_holds_below_mu_and_slides_above(path, build, tan_theta, half):
    # Pair friction (a cube on a pinned box) and floor friction (a cube, a cloth), mu 0.5,
    # against a load tilted by theta: below tan theta = mu a body at rest stays put frame
    # after frame (a contact that measured its slip afresh each frame slid up to half the
    # friction smoothing length per frame, 0.6 to 2.7 mm over these 40 frames); above it the
    # body slides at g (sin theta - mu cos theta).
    s = solver()
    top = build(s, half)
    s.init_solver()
    step = stepper(s, path)
    theta = settle_then_tilt_gravity(s, step, tan_theta)
    track = mean_moves(s, step, top, 50)
    if tan_theta < 0.5:
        # Ten frames to take up the load, then no creep. The take-up is the sticking
        # displacement, f1(y) = tan theta / mu (y = 0.68 of the 1e-4 m smoothing length at
        # tan theta = 0.45), and the body settling onto the tilted load.
        assert np.abs(track[10:] - track[10]).max() < 5e-6, np.abs(track[10:] - track[10]).max(axis=0)
        assert np.abs(track[10]).max() < 2e-4, track[10]
    else:
        c = s.get_config()
        h, decay, u, distance = c.implicit_dt, math.exp(-c.damping_rate * c.implicit_dt), 0.0, 0.0
        for _ in range(50):
            u += h * G * (math.sin(theta) - 0.5 * math.cos(theta))
            distance += h * u
            u *= decay
        assert track[-1, 0] == pytest.approx(distance, rel=0.03)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("half", [0.05, 0.08])
def test_cube_on_a_pinned_box_holds_near_mu_at_a_short_step(path, half):
    # A 0.1 or 0.16 m cube on a pinned box at 0.9 of mu (tan theta 0.45, mu 0.5) with a
    # 0.01 s step: its contact pairs' normal forces shift between steps as the body settles
    # onto the load. Pairs that kept the force they held lost their anchors one by one and
    # the cube crept by the sticking displacement every step (68 um a frame).
    s = solver()
    s.get_config().implicit_dt = 0.01  # the step is the setting under test
    top = cube_on_a_pinned_box(s, half)
    s.init_solver()
    step = stepper(s, path)
    settle_then_tilt_gravity(s, step, 0.45)
    track = mean_moves(s, step, top, 40)
    assert np.abs(track[10:] - track[9]).max() < 5e-6, np.abs(track[10:] - track[9]).max(axis=0)
    assert np.abs(track[9]).max() < 2e-4, track[9]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "build, half, restore",
    [(cube_on_a_pinned_box, 0.05, "state"), (cube_on_the_floor, 0.05, "state"), (cloth_on_the_floor, 0.2, "state"),
     (cloth_on_the_floor, 0.2, "positions")],
    ids=lambda x: x.__name__.replace("_", "-") if callable(x) else None,
)
def test_state_set_from_outside_starts_without_the_friction_it_replaces(path, build, half, restore, tmp_path):
    # A body holds a tilted load below mu (its contacts stick, displaced by the take-up);
    # gravity is set upright again and the state from before the tilt is restored, from a
    # state file or (a cloth) as positions. The restored body is at rest under no tangential
    # load: it stays put. Had its contacts kept the displacement they held, they would push
    # it back (12 um for the cube on the box, 69 um on the floor).
    s = solver()
    top = build(s, half)
    s.init_solver()
    step = stepper(s, path)
    theta = settle_then_tilt_gravity(s, step, 0.45)
    s.save_current_state(str(tmp_path / "state.txt"))
    before = positions(s, top)
    for _ in range(20):
        step()
    assert np.abs(positions(s, top) - before).max() > 2e-5  # the take-up
    # Upright gravity again: the setting under test is the restored state.
    s.get_config().gravity = tolv_py.Float3(0.0, -G, 0.0)
    if restore == "state":
        s.load_target_state(str(tmp_path / "state.txt"))
    else:
        s.set_object_vertex_positions(top, before.astype(np.float32))
    np.testing.assert_allclose(positions(s, top), before, rtol=0, atol=1e-7)  # a body's vertices from its rows
    for _ in range(20):
        step()
    assert np.abs(positions(s, top) - before).max() < 5e-6, np.abs(positions(s, top) - before).max()


@pytest.mark.parametrize("path", PATHS)
def test_cube_launched_on_a_cloth_on_the_floor_stops_after_the_coulomb_distance(path, tmp_path):
    # Pair friction (cube on cloth) and ground friction (cloth on floor), both mu 0.5: the
    # cloth, held by the floor under the cube's weight and its own, stays; the cube stops
    # after the damped Coulomb recurrence u' = (u - h mu g) exp(-c h).
    s = solver()
    n = 16
    v, t = grid(n, 0.04)
    w = s.create_world_data_from_array("cloth", v + np.array([-0.3, GAP, -0.3]), t)
    w.set_physics_material_cloth()
    cloth = s.register_world_data(w)
    cube = box(s, 0.04, (-0.15, 2 * GAP + 0.04, 0.0))
    s.init_solver()
    step = stepper(s, path)
    for _ in range(20):
        step()
    _, q_v = read_state(s, tmp_path / "state.txt")
    q_v[:] = 0.0
    q_v[n * n] = (1.0, 0.0, 0.0)  # the cube's translation row follows the cloth's rows
    set_velocities(s, q_v, tmp_path / "state.txt")
    cloth_start, x = positions(s, cloth), [positions(s, cube).mean(axis=0)]
    for _ in range(30):
        step()
        x.append(positions(s, cube).mean(axis=0))
    x = np.array(x)
    c = s.get_config()
    h, decay, u, distance = c.implicit_dt, math.exp(-c.damping_rate * c.implicit_dt), 1.0, 0.0
    for _ in range(30):
        u = max(u - h * 0.5 * G, 0.0)
        distance += h * u
        u *= decay
    assert x[-1, 0] - x[0, 0] == pytest.approx(distance, rel=0.03)
    assert np.abs(np.diff(x[-10:, 0])).max() < 1e-5  # at rest
    assert np.abs(positions(s, cloth) - cloth_start).max() < 2e-3
