"""Bad input tried from Python as a new user would, each attempt in its own interpreter with
a timeout. Each attempt is tallied as

  crash   the interpreter died on a signal (segfault, abort)
  hang    it did not finish within the timeout
  wrong   accepted, and the scene then did something plainly wrong (NaN positions, a free
          cloth that does not fall or explodes, a refusal that changed the scene, a value
          ignored), or a refusal that was not a clear Python exception
  clear   refused with a clear exception (RuntimeError, or pybind's TypeError for a wrong
          argument type) and nothing changed
  fine    accepted, and the scene did what the input asks

Usage: PYTHONPATH=build/python python3 bench/bad_input_audit.py [-j 3] [-k substring] [-v]
"""
import argparse
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.join(os.path.dirname(HERE), "Resources")

PRELUDE = r'''
import json, math, os, sys, tempfile
import numpy as np
import tolv_py
RES = %r
BOX = os.path.join(RES, "InputMesh", "box.obj")
TMP = tempfile.mkdtemp()
def out(kind, text=""):
    print("RESULT", kind, text.replace("\n", " ")[:300]); sys.stdout.flush(); os._exit(0)
def grid(n, spacing):
    xs, zs = np.meshgrid(np.arange(n) * spacing, np.arange(n) * spacing)
    v = np.stack([xs.ravel(), np.zeros(n * n), zs.ravel()], axis=1)
    t = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            t += [[a, a + 1, a + n], [a + 1, a + n + 1, a + n]]
    return v, np.array(t, np.int32)
V, T = grid(5, 0.1)
def solver():
    s = tolv_py.NewtonSolver(); s.init_device(); return s
def cloth(s, v=None, t=None, at=(0.0, 0.5, 0.0), name="cloth", material=True, **mat):
    v = V if v is None else v; t = T if t is None else t
    w = s.create_world_data_from_array(name, v, t)
    if material: w.set_physics_material_cloth(**mat)
    w.set_translation(*at)
    return w
def box(s, at=(0.0, 0.5, 0.0), name="box", path=None, **mat):
    w = s.create_world_data_from_file_path(name, path or BOX)
    w.set_physics_material_rigid(**mat)
    w.set_translation(*at).set_scale(0.2)
    return w
def positions(s):
    return [p.astype(np.float64).copy() for p in s.get_sim_result()[0]]
def snapshot(s):
    p = os.path.join(TMP, "snap.txt"); s.save_current_state(p)
    return open(p).read(), s.get_config().current_frame
def frames(s, n=3, path="cpu"):
    for _ in range(n): (s.physics_step_cpu if path == "cpu" else s.physics_step_gpu)()
def falls(s, before, n=3, path="cpu", drop=1e-3, limit=1.0):
    """Steps n frames and says WRONG unless every position stays finite, no object leaps
    more than `limit`, and the lowest point of each object sank at least `drop`."""
    frames(s, n, path)
    after = positions(s)
    for k, (a, b) in enumerate(zip(before, after)):
        if not np.all(np.isfinite(b)): out("wrong", f"object {k}: non-finite positions after {n} frames")
        if np.abs(b - a).max() > limit: out("wrong", f"object {k}: moved {np.abs(b - a).max():.3g} m in {n} frames")
        if drop is not None and not (b[:, 1].min() < a[:, 1].min() - drop):
            out("wrong", f"object {k}: lowest point went {a[:, 1].min():.6g} -> {b[:, 1].min():.6g} (did not fall)")
    return after
def refused_unchanged(s, call):
    """call must raise a clear error and leave the solver's state as it was."""
    before = snapshot(s)
    try:
        call()
    except (RuntimeError, TypeError, ValueError, IndexError) as e:
        if snapshot(s) != before: out("wrong", f"refused ({e}) but the state changed")
        out("clear", f"{type(e).__name__}: {e}")
    return before
def body():
''' % RESOURCES

EPILOGUE = r'''
try:
    body()
    out("fine")
except (RuntimeError, TypeError, ValueError, IndexError, MemoryError, OverflowError) as e:
    out("clear", f"{type(e).__name__}: {e}")
except Exception as e:
    out("wrong", f"unexpected {type(e).__name__}: {e}")
'''

ATTEMPTS = []


def attempt(name, code):
    ATTEMPTS.append((name, code))


def indent(code):
    return "\n".join("    " + line for line in code.strip("\n").splitlines()) + "\n"


# ---- Configuration values: set, then a falling cloth over 3 frames on the host path ------------
FLOAT_FIELDS = ["implicit_dt", "damping_rate", "stiffness_collision", "stiffness_bending_ui", "stiffness_untangling",
                "stiffness_dirichlet", "d_hat", "explicit_dt", "pcg_relative_tolerance", "pcg_lm_escalation_factor",
                "untangling_response_depth", "PRP_intrinsic_tau", "PRP_intrinsic_blend_weight",
                "PRP_solid_interior_adjacency_normal_eps", "PRP_solid_interior_adjacency_dist_eps"]
UINT_FIELDS = ["nonlinear_iter_count", "pcg_iter_count", "current_frame", "collision_detection_frequece",
               "contact_energy_type", "scene_id", "load_state_frame", "PRP_cpu_contour_batch_size",
               "untangling_process_contours_count", "PRP_direction_optimization_iterations"]
for field in FLOAT_FIELDS:
    for value in ("-1.0", "0.0", "float('nan')", "float('inf')", "1e30", "1e-30"):
        attempt(f"config {field} = {value}", f"""
s = solver(); c = s.get_config()
try:
    setattr(c, {field!r}, {value})
except (RuntimeError, TypeError) as e:
    now = getattr(c, {field!r})
    if not (now == now) or now == {value}: out("wrong", f"refused but set: {{now}}")
    out("clear", str(e))
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002))
s.init_solver()
falls(s, positions(s), drop=None if {field!r} in ("implicit_dt",) else 1e-3)
""")
for field in UINT_FIELDS:
    for value in ("-1", "0", "2**32", "2**32 - 1", "3"):
        attempt(f"config {field} = {value}", f"""
s = solver(); c = s.get_config()
try:
    setattr(c, {field!r}, {value})
except (RuntimeError, TypeError) as e:
    out("clear", str(e))
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002))
s.init_solver()
falls(s, positions(s), n=2)
""")
attempt("config update_dt(0) then step", """
s = solver(); c = s.get_config(); c.update_dt(0.0)
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
falls(s, positions(s))
""")
attempt("config update_dt(nan) then step", """
s = solver(); c = s.get_config(); c.update_dt(float('nan'))
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
falls(s, positions(s))
""")
for dt in ("1e-7", "1e-5", "1000.0", "100.0"):
    attempt(f"config implicit_dt = {dt} falling cloth", f"""
s = solver(); s.get_config().implicit_dt = {dt}
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
p = positions(s); frames(s, 1)
q = positions(s)[0]
if not np.all(np.isfinite(q)): out("wrong", "non-finite")
fall = p[0][:, 1].mean() - q[:, 1].mean()
if fall < 0: out("wrong", f"rose by {{-fall}}")
""")
for a, b in (("use_static_mode", "use_quasi_static_mode"),):
    attempt("config static and quasi-static both on", f"""
s = solver(); c = s.get_config(); c.{a} = True; c.{b} = True
w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.add_fixed_point_by_indices(np.array([0, 4], np.int32))
s.register_world_data(w); s.init_solver()
falls(s, positions(s), drop=None)
""")
for gy in ("1e9", "-1e9", "-1e6"):
    attempt(f"config gravity y = {gy}", f"""
s = solver(); s.get_config().gravity = tolv_py.Float3(0.0, {gy}, 0.0)
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
frames(s, 2)
if not all(np.all(np.isfinite(p)) for p in positions(s)): out("wrong", "non-finite")
""")
attempt("config floor.y = nan in place, then a frame", """
s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
p = positions(s); s.get_config().floor.y = float("nan")
refused_unchanged(s, lambda: frames(s, 1))
out("wrong", "a frame ran on a NaN floor")
""")
attempt("config gravity.y = nan in place, then a frame", """
s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
p = positions(s); s.get_config().gravity.y = float("nan")
refused_unchanged(s, lambda: frames(s, 1))
out("wrong", "a frame ran on a NaN gravity")
""")
attempt("config floor above the cloth", """
s = solver(); s.get_config().floor = tolv_py.Float3(0.0, 2.0, 0.0)
s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver()
frames(s, 2)
""")

# ---- Materials ------------------------------------------------------------------------------------
CLOTH_PARAMS = {"thickness": [], "youngs_modulus": [], "poisson_ratio": ["0.5", "0.4999", "-0.99", "-1.0", "1.0"],
                "area_bending_stiffness": [], "d_hat": ["0.5"], "contact_offset": ["0.5"]}
for p, extra in CLOTH_PARAMS.items():
    for value in ["0.0", "-1.0", "float('nan')", "float('inf')", "1e30", "1e-30"] + extra:
        attempt(f"cloth material {p} = {value}", f"""
s = solver()
w = s.create_world_data_from_array("cloth", V, T).set_translation(0.0, 0.5, 0.0)
kw = dict(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); kw[{p!r}] = {value}
w.set_physics_material_cloth(**kw)
s.register_world_data(w); s.init_solver()
falls(s, positions(s))
""")
RIGID_PARAMS = {"thickness": [], "stiffness": [], "density": [], "mass": ["1e-6"], "d_hat": ["0.5"],
                "contact_offset": ["0.5"]}
for p, extra in RIGID_PARAMS.items():
    for value in ["0.0", "-1.0", "float('nan')", "float('inf')", "1e30", "1e-30"] + extra:
        attempt(f"rigid material {p} = {value}", f"""
s = solver()
kw = dict(d_hat=0.002, contact_offset=0.002); kw[{p!r}] = {value}
s.register_world_data(box(s, **kw)); s.init_solver()
falls(s, positions(s))
""")
for kind in ("tet", "rod"):
    attempt(f"{kind} material on a triangle mesh", f"""
s = solver()
w = s.create_world_data_from_array("c", V, T).set_translation(0.0, 0.5, 0.0)
w.set_physics_material_{kind}()
s.register_world_data(w); s.init_solver()
falls(s, positions(s))
""")
for value in ("0.0", "-1.0", "float('nan')", "1e30"):
    attempt(f"rod material radius = {value}", f"""
s = solver(); w = s.create_world_data_from_array("c", V, T).set_translation(0.0, 0.5, 0.0)
w.set_physics_material_rod(radius={value}); s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")
    attempt(f"tet material poisson = {value}", f"""
s = solver(); w = s.create_world_data_from_array("c", V, T).set_translation(0.0, 0.5, 0.0)
w.set_physics_material_tet(poisson_ratio={value}); s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")
attempt("material models by unknown names", """
s = solver(); w = s.create_world_data_from_array("c", V, T)
w.set_physics_material_tet(model="nonsense"); w.set_physics_material_rod(model="")
""")

# ---- Meshes from arrays ---------------------------------------------------------------------------
MESHES = {
    "no vertices, no faces": "np.zeros((0, 3)), np.zeros((0, 3), np.int32)",
    "vertices, no faces": "V, np.zeros((0, 3), np.int32)",
    "one unused vertex": "np.vstack([V, [[5.0, 0.0, 5.0]]]), T",
    "repeated-index triangle": "V, np.vstack([T, [[0, 0, 1]]])",
    "collinear triangle": "np.vstack([V, [[0.05, 0.0, 0.0]]]), np.vstack([T, [[0, 1, 25]]])",
    "coincident vertices": "np.vstack([V, V[:1]]), np.vstack([T, [[25, 1, 5]]])",
    "duplicated triangle": "V, np.vstack([T, T[:1]])",
    "reversed duplicate triangle": "V, np.vstack([T, T[:1, ::-1]])",
    "three faces on one edge": "np.vstack([V, [[0.05, 0.1, 0.05]]]), np.vstack([T, [[0, 1, 25]]])",
    "two vertex-joined pieces": "np.vstack([V, [[-0.1, 0.0, 0.0], [0.0, 0.0, -0.1]]]), np.vstack([T, [[0, 25, 26]]])",
    "inconsistent winding": "V, np.vstack([T[:1, ::-1], T[1:]])",
    "float32 vertices": "V.astype(np.float32), T",
    "Fortran-order vertices": "np.asfortranarray(V), T",
    "strided vertices": "np.hstack([V, V])[:, ::2][:, :3], T",
    "non-contiguous triangles": "V, np.asfortranarray(T)",
    "list input": "V.tolist(), T.tolist()",
    "tiny cloth 1e-3": "V * 1e-3, T",
    "huge cloth 1e6": "V * 1e6, T",
    "vertices at 1e9": "V + 1e9, T",
    "vertices at 1.1e9": "V + 1.1e9, T",
    "vertices 1e39 (overflow float)": "V * 1e40, T",
    "denormal vertices": "V * 1e-40, T",
    "vertices (N, 4)": "np.hstack([V, np.ones((25, 1))]), T",
    "vertices (N,)": "V.ravel(), T",
    "vertices (N, 3, 1)": "V[:, :, None], T",
    "triangles (M, 4)": "V, np.hstack([T, T[:, :1]])",
    "triangles (M*3,)": "V, T.ravel()",
    "triangles int8 negative": "V, (T.astype(np.int8) - 1)",
    "vertices as strings": "V.astype(str), T",
    "vertices object dtype": "V.astype(object), T",
    "vertices None": "None, T",
    "triangles None": "V, None",
    "triangles float NaN": "V, np.full((1, 3), np.nan)",
    "triangles integral floats": "V, T.astype(np.float64)",
    "bool triangles": "V, T.astype(bool)",
    "vertices with NaN": "np.where(np.arange(75).reshape(25, 3) == 4, np.nan, V), T",
    "vertices with inf": "np.where(np.arange(75).reshape(25, 3) == 4, np.inf, V), T",
    "empty name": None,
}
for label, args in MESHES.items():
    if args is None:
        continue
    attempt(f"array mesh: {label}", f"""
s = solver()
v, t = {args}
w = s.create_world_data_from_array("m", v, t)
w.set_physics_material_cloth(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.set_translation(0.0, 0.5, 0.0)
s.register_world_data(w); s.init_solver()
p = positions(s)
if not np.all(np.isfinite(p[0])): out("wrong", "non-finite start")
falls(s, p, limit=5.0)
""")
attempt("array mesh: name with NUL and empty name, two objects of one name", """
s = solver()
for name in ("", "a\\0b", "same", "same"):
    w = s.create_world_data_from_array(name, V, T).set_physics_material_cloth(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
    w.set_translation(0.0, 0.5 + 0.2 * len(s.get_mesh_names()), 0.0)
    s.register_world_data(w)
s.init_solver(); names = s.get_mesh_names()
if names != ["", "a\\0b", "same", "same"]: out("wrong", f"names {names}")
falls(s, positions(s))
""")
attempt("rigid body from a single triangle array", """
s = solver(); w = s.create_world_data_from_array("r", V, T).set_translation(0.0, 0.5, 0.0)
w.set_physics_material_rigid(); s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")

# Rigid meshes: inside-out, mirrored, flat.
BOX_TEXT = open(os.path.join(RESOURCES, "InputMesh", "box.obj")).read()
attempt("rigid box with its faces reversed (inside out)", f"""
lines = {BOX_TEXT!r}.splitlines()
flip = lambda l: "f " + " ".join(reversed(l.split()[1:])) if l.startswith("f ") else l
open(os.path.join(TMP, "inv.obj"), "w").write("\\n".join(map(flip, lines)) + "\\n")
s = solver(); s.register_world_data(box(s, path=os.path.join(TMP, "inv.obj"))); s.init_solver()
falls(s, positions(s), n=5)
""")
attempt("rigid box mirrored by a negative scale", """
s = solver(); w = box(s); w.set_scale(-0.2); s.register_world_data(w); s.init_solver()
falls(s, positions(s), n=5)
""")
attempt("rigid box scaled by 1e-20", """
s = solver(); w = box(s); w.set_scale(1e-20); s.register_world_data(w); s.init_solver()
falls(s, positions(s), n=3, drop=1e-4)
""")
attempt("rigid box scaled by 1e20", """
s = solver(); w = box(s); w.set_scale(1e20); s.register_world_data(w); s.init_solver()
falls(s, positions(s), n=3)
""")
attempt("cloth scaled by -1", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.set_scale(-1.0)
s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")
attempt("rigid flat closed mesh (two triangles back to back)", """
v = np.array([[0, 0, 0], [0.2, 0, 0], [0, 0, 0.2]], float); t = np.array([[0, 1, 2], [0, 2, 1]], np.int32)
s = solver(); w = s.create_world_data_from_array("flat", v, t).set_translation(0.0, 0.5, 0.0)
w.set_physics_material_rigid(); s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")
attempt("auto scaling on a tiny and a huge mesh", """
s = solver()
for k, f in enumerate((1e-4, 1e4)):
    w = s.create_world_data_from_array(f"m{k}", V * f, T).set_auto_scaling(True)
    w.set_physics_material_cloth(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002).set_translation(2.0 * k, 0.5, 0.0)
    s.register_world_data(w)
s.init_solver(); falls(s, positions(s))
""")
attempt("rotation of 1e30 radians", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.set_rotation(1e30, 1e30, 0.0)
s.register_world_data(w); s.init_solver(); falls(s, positions(s))
""")

# ---- Pins -----------------------------------------------------------------------------------------
for value in ("0.0", "-1.0", "float('nan')", "float('inf')", "1e30", "1e-30", "1e12"):
    attempt(f"pin by indices stiffness = {value}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_indices(np.array([0, 4], np.int32), stiffness={value})
s.register_world_data(w); s.init_solver(); p = positions(s); frames(s, 5)
q = positions(s)[0]
if not np.all(np.isfinite(q)): out("wrong", "non-finite")
if np.abs(q[[0, 4]] - p[0][[0, 4]]).max() > 0.01: out("wrong", f"pins moved {{np.abs(q[[0, 4]] - p[0][[0, 4]]).max()}}")
""")
    attempt(f"pin by method stiffness = {value}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_method("Left", stiffness={value}, range=0.01)
s.register_world_data(w); s.init_solver(); p = positions(s); frames(s, 5)
if not np.all(np.isfinite(positions(s)[0])): out("wrong", "non-finite")
""")
for method in ("None", "FromIndices", "FromFunction", "Left", "Right", "Front", "Back", "Up", "Down", "LeftBack",
               "LeftFront", "RightBack", "RightFront", "All", "left", "", "All ", "Left\\0"):
    attempt(f"pin by method {method!r}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_method({method!r}, range=0.01)
s.register_world_data(w); s.init_solver(); p = positions(s); frames(s, 3)
q = positions(s)[0]
if not np.all(np.isfinite(q)): out("wrong", "non-finite")
moved = np.abs(q - p[0]).max(axis=1) < 1e-4
out("fine", f"{{int(moved.sum())}} of 25 held")
""")
for r in ("-0.1", "1.5", "float('nan')", "0.0", "1.0"):
    attempt(f"pin by method range = {r}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_method("Left", range={r}); s.register_world_data(w); s.init_solver(); frames(s, 2)
""")
attempt("pin index beyond the mesh", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_indices(np.array([0, 25], np.int32)); s.register_world_data(w); s.init_solver(); frames(s, 2)
""")
attempt("pin index 2**31", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_indices(np.array([2**31], np.int64)); s.register_world_data(w); s.init_solver(); frames(s, 2)
""")
attempt("pin the same vertex three times", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_indices(np.array([0, 0, 0], np.int32)); w.add_fixed_point_by_indices(np.array([0], np.int32), stiffness=5.0)
s.register_world_data(w); s.init_solver(); p = positions(s); frames(s, 3)
if np.abs(positions(s)[0][0] - p[0][0]).max() > 1e-3: out("wrong", "pinned vertex moved")
""")
attempt("pin 2-D index array", """
s = solver(); w = cloth(s); w.add_fixed_point_by_indices(np.array([[0, 1]], np.int32))
""")
attempt("pin every vertex of a rigid body, then animate it", """
s = solver(); w = box(s); w.add_fixed_point_by_method("All"); rid = s.register_world_data(w); s.init_solver()
s.update_per_body_animation(rid, np.array([0.0, 0.6, 0.0]), np.array([0.0, 0.0, 0.0])); frames(s, 3)
""")

# ---- Animation calls --------------------------------------------------------------------------------
ANIM = {
    "vertex target of an unpinned vertex": "s.update_per_vertex_animation(rid, 7, np.array([0.0, 1.0, 0.0]))",
    "vertex target, mesh_idx 5": "s.update_per_vertex_animation(5, 0, np.array([0.0, 1.0, 0.0]))",
    "vertex target, local_vid 1000": "s.update_per_vertex_animation(rid, 1000, np.array([0.0, 1.0, 0.0]))",
    "vertex target, mesh_idx -1": "s.update_per_vertex_animation(-1, 0, np.array([0.0, 1.0, 0.0]))",
    "vertex target of 2 values": "s.update_per_vertex_animation(rid, 0, np.array([0.0, 1.0]))",
    "vertex target of 4 values": "s.update_per_vertex_animation(rid, 0, np.array([0.0, 1.0, 0.0, 1.0]))",
    "vertex target NaN": "s.update_per_vertex_animation(rid, 0, np.array([0.0, np.nan, 0.0]))",
    "vertex target list": "s.update_per_vertex_animation(rid, 0, [0.0, 0.6, 0.0])",
    "vertex target (1, 3)": "s.update_per_vertex_animation(rid, 0, np.array([[0.0, 0.6, 0.0]]))",
    "body animation of a cloth": "s.update_per_body_animation(rid, np.zeros(3), np.zeros(3))",
    "body animation mesh_idx 9": "s.update_per_body_animation(9, np.zeros(3), np.zeros(3))",
    "body rotation inf": "s.update_per_body_animation(rid, np.zeros(3), np.array([np.inf, 0, 0]))",
    "object targets wrong count": "s.update_object_vertex_animation_targets(rid, np.zeros((24, 3), np.float32))",
    "object targets (25, 2)": "s.update_object_vertex_animation_targets(rid, np.zeros((25, 2), np.float32))",
    "object targets NaN": "s.update_object_vertex_animation_targets(rid, np.full((25, 3), np.nan, np.float32))",
    "set positions wrong count": "s.set_object_vertex_positions(rid, np.zeros((26, 3), np.float32))",
    "set positions empty": "s.set_object_vertex_positions(rid, np.zeros((0, 3), np.float32))",
    "set positions NaN": "s.set_object_vertex_positions(rid, np.full((25, 3), np.nan, np.float32))",
    "set positions 1e10": "s.set_object_vertex_positions(rid, np.full((25, 3), 1e10, np.float32))",
    "set positions float64 (25, 3)": "s.set_object_vertex_positions(rid, positions(s)[0] + 0.01)",
    "set positions into floor": "s.set_object_vertex_positions(rid, (positions(s)[0] - [0, 0.5, 0]).astype(np.float32))",
    "set positions of registration 7": "s.set_object_vertex_positions(7, np.zeros((25, 3), np.float32))",
    "set positions int array": "s.set_object_vertex_positions(rid, np.ones((25, 3), np.int64))",
    "set positions with targets wrong count": "s.set_object_vertex_positions_with_animation_targets(rid, np.zeros((3, 3), np.float32))",
    "object result of registration 3": "s.get_object_sim_result_by_registration_id(3)",
    "object by registration 3": "s.get_object_by_registration_id(3)",
    "query adjacent edges of vertex 10**6": "print(s.query_vert_adj_edges(10**6))",
    "query local vid of 2**32-1": "print(s.query_local_vid_from_global_vid(2**32 - 1))",
    "query global vid of (5, 0)": "print(s.query_global_vid_from_registration_id_and_local_vid(5, 0))",
    "query global vid of (0, 999)": "print(s.query_global_vid_from_registration_id_and_local_vid(rid, 999))",
    "export contour submeshes with none": "s.export_contour_submeshes(TMP, 0, 1)",
    "export contour 2**32-1": "s.export_contour_submeshes(TMP, 2**32 - 1, 2**32 - 1)",
    "contour data with no contours": "(s.get_intersection_contour_data(), s.get_response_pair_data(), s.get_visualize_curves())",
    "material position data": "s.get_material_position_data()",
}
for label, call in ANIM.items():
    attempt(f"animation/query: {label}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)
w.add_fixed_point_by_indices(np.array([0, 4], np.int32)); rid = s.register_world_data(w); s.init_solver()
frames(s, 1)
refused_unchanged(s, lambda: ({call}))
frames(s, 2)
q = positions(s)[0]
if not np.all(np.isfinite(q)): out("wrong", "non-finite after the call")
""")

# ---- Order of calls -----------------------------------------------------------------------------------
ORDER = {
    "step before init_solver": "s = solver(); s.physics_step_cpu()",
    "step gpu before init_solver": "s = solver(); s.register_world_data(cloth(s)); s.physics_step_gpu()",
    "init_solver without objects": "s = solver(); s.init_solver(); s.physics_step_cpu(); print(s.get_sim_result())",
    "init_solver without init_device": "s = tolv_py.NewtonSolver(); s.register_world_data(cloth(s)); s.init_solver()",
    "init_solver twice": "s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); s.init_solver(); falls(s, positions(s))",
    "init_device twice": "s = solver(); s.init_device(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); falls(s, positions(s))",
    "init_device with unknown backend": "s = tolv_py.NewtonSolver(); s.init_device('nonesuch')",
    "init_device with bad binary path": "s = tolv_py.NewtonSolver(); s.init_device(None, '/no/such'); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); falls(s, positions(s))",
    "set_device null pointers": "s = tolv_py.NewtonSolver(); s.set_device(0, 0); s.register_world_data(cloth(s)); s.init_solver()",
    "set_device garbage pointers": "s = tolv_py.NewtonSolver(); s.set_device(8, 16); s.register_world_data(cloth(s)); s.init_solver()",
    "cleanup_device then init_solver": "s = solver(); s.register_world_data(cloth(s)); s.cleanup_device(); s.init_solver()",
    "cleanup_device twice": "s = solver(); s.cleanup_device(); s.cleanup_device()",
    "cleanup_device then init_device and run": "s = solver(); s.cleanup_device(); s.init_device(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); falls(s, positions(s))",
    "register the same WorldData twice (no collision)": "s = solver(); s.get_config().use_self_collision = False; w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "register one WorldData with two solvers, init both": "a = solver(); b = solver(); w = cloth(a, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); a.register_world_data(w); b.register_world_data(w); a.init_solver(); b.init_solver(); falls(a, positions(a)); falls(b, positions(b))",
    "two solvers, step alternately": "a = solver(); b = solver(); a.register_world_data(cloth(a, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); b.register_world_data(cloth(b, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); a.init_solver(); b.init_solver(); pa = positions(a); pb = positions(b); a.physics_step_cpu(); b.physics_step_cpu(); a.physics_step_cpu(); falls(a, pa, n=0 or 1); falls(b, pb, n=1)",
    "set material after register": "s = solver(); w = cloth(s); s.register_world_data(w); w.set_physics_material_cloth(youngs_modulus=1e3); s.init_solver()",
    "setter after init_solver": "s = solver(); w = cloth(s); s.register_world_data(w); s.init_solver(); w.set_translation(0, 1, 0)",
    "register after init_solver": "s = solver(); s.register_world_data(cloth(s)); s.init_solver(); s.register_world_data(cloth(s, name='b'))",
    "load_scene_from_json after init_solver": "s = solver(); s.register_world_data(cloth(s)); s.init_solver(); s.load_scene_from_json(os.path.join(RES, 'Scenes', 'demo_cloth_and_box.json'))",
    "restart_system before init": "s = solver(); s.restart_system()",
    "restart_system after frames": "s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); p = positions(s); frames(s, 3); s.restart_system(); q = positions(s)\nif not np.array_equal(p[0], q[0]): out('wrong', 'restart did not restore the rest')\nfalls(s, q)",
    "get_sim_result before init": "s = solver(); s.get_sim_result()",
    "save_current_state before init": "s = solver(); s.save_current_state(os.path.join(TMP, 'x.txt'))",
    "get_prp_debug_info before init": "s = solver(); print(s.get_prp_debug_info().bool_stats)",
    "step after a failed frame (non-finite gravity)": "s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); p = positions(s)\ntry:\n    s.get_config().gravity = tolv_py.Float3(0, float('nan'), 0)\nexcept RuntimeError: pass\ns.get_config().gravity = tolv_py.Float3(0, -9.8, 0); falls(s, p)",
    "step after a refused frame (implicit_dt raised past the stretch bound)": "s = solver(); w = cloth(s, youngs_modulus=5e8, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.get_config().implicit_dt = 1e-3; s.init_solver(); p = positions(s); s.get_config().implicit_dt = 1.0\ntry:\n    s.physics_step_cpu()\nexcept RuntimeError as e: print(e)\nif positions(s)[0].tolist() != p[0].tolist(): out('wrong', 'refused frame moved the cloth')\ns.get_config().implicit_dt = 1e-3; falls(s, p, drop=1e-6)",
    "solver deleted while WorldData alive": "s = solver(); w = cloth(s); s.register_world_data(w); s.init_solver(); del s; import gc; gc.collect(); w.set_translation(0, 1, 0); print(w.get_name())",
    "ConstWorldData after its solver died": "s = solver(); s.register_world_data(cloth(s)); c = s.get_object_by_registration_id(0); del s; import gc; gc.collect(); c.get_rest_positions()",
    "current_frame changed mid-run": "s = solver(); s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); p = positions(s); frames(s, 2); s.get_config().current_frame = 2**32 - 1; falls(s, positions(s), n=2)",
}
for label, code in ORDER.items():
    attempt(f"order: {label}", code)

# ---- OBJ files ------------------------------------------------------------------------------------------
QUAD = "v 0 0 0\nv 0.2 0 0\nv 0.2 0 0.2\nv 0 0 0.2\n"
OBJS = {
    "quad face": QUAD + "f 1 2 3 4\n",
    "pentagon face": QUAD + "v 0.1 0 0.3\nf 1 2 3 5 4\n",
    "two-vertex face": QUAD + "f 1 2\nf 1 2 3\n",
    "one-vertex face": QUAD + "f 1\nf 1 2 3\n",
    "empty face line": QUAD + "f\nf 1 2 3\n",
    "relative indices": QUAD + "f -4 -3 -2\nf -4 -2 -1\n",
    "relative index too far": QUAD + "f -5 -3 -2\n",
    "index 0": QUAD + "f 0 1 2\n",
    "index beyond": QUAD + "f 1 2 5\n",
    "slash forms": QUAD + "vt 0 0\nvn 0 1 0\nf 1/1/1 2/1/1 3/1/1\nf 1//1 3//1 4//1\n",
    "slash with bad vt": QUAD + "f 1/x 2 3\n",
    "face with words": QUAD + "f a b c\n",
    "face with float indices": QUAD + "f 1.5 2 3\n",
    "face with huge index": QUAD + "f 1 2 99999999999999999999\n",
    "vertex with w": "v 0 0 0 1\nv 0.2 0 0 1\nv 0.2 0 0.2 1\nf 1 2 3\n",
    "vertex with colour": "v 0 0 0 1 0 0\nv 0.2 0 0 1 0 0\nv 0.2 0 0.2 1 0 0\nf 1 2 3\n",
    "vertex with 8 numbers": "v 0 0 0 1 0 0 0 0\nv 0.2 0 0\nv 0.2 0 0.2\nf 1 2 3\n",
    "vertex 1e39": QUAD + "v 1e39 0 0\nf 1 2 3\n",
    "vertex hex float": "v 0x1p-2 0 0\nv 0.2 0 0\nv 0.2 0 0.2\nf 1 2 3\n",
    "vertex trailing garbage": "v 0 0 0abc\nv 0.2 0 0\nv 0.2 0 0.2\nf 1 2 3\n",
    "tabs and CRLF": "v\t0 0 0\r\nv 0.2\t0 0\r\nv 0.2 0 0.2\r\nf 1\t2 3\r\n",
    "no final newline": QUAD + "f 1 2 3",
    "only vertices": QUAD,
    "only comments": "# nothing\n\n",
    "empty file": "",
    "binary garbage": "\x00\x01\x02\xff\xfe" * 100,
    "faces before vertices": "f 1 2 3\n" + QUAD,
    "line continuation": "v 0 0 \\\n0\nv 0.2 0 0\nv 0.2 0 0.2\nf 1 2 3\n",
    "unknown statements": QUAD + "g grp\ns 1\nusemtl m\nmtllib x.mtl\nl 1 2\np 1\nvp 0.5\nf 1 2 3\n",
    "degenerate face": QUAD + "f 1 1 2\nf 1 2 3\n",
    "zero-area face": "v 0 0 0\nv 0.1 0 0\nv 0.2 0 0\nf 1 2 3\n",
    "duplicate face": QUAD + "f 1 2 3\nf 1 2 3\n",
    "leading spaces": "  v 0 0 0\n v 0.2 0 0\n v 0.2 0 0.2\n  f 1 2 3\n",
    "vertex line 'vx'": "vx 0 0 0\n" + QUAD + "f 1 2 3\n",
}
for label, text in OBJS.items():
    attempt(f"obj: {label}", f"""
p = os.path.join(TMP, "m.obj"); open(p, "w", newline="").write({text!r})
s = solver(); w = s.create_world_data_from_file_path("m", p)
w.set_physics_material_cloth(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002).set_translation(0.0, 0.5, 0.0)
s.register_world_data(w); s.init_solver(); pos = positions(s)
print("VERTICES", [len(x) for x in pos], "FACES", [len(f) for f in s.get_sim_result()[1]])
falls(s, pos)
""")
attempt("obj: a file of 300 MB", """
p = os.path.join(TMP, "big.obj")
with open(p, "w") as f:
    line = "v 0.1 0.2 0.3\\n" * 100000
    for _ in range(220): f.write(line)
s = solver(); s.create_world_data_from_file_path("m", p)
""")
attempt("obj: a directory", "s = solver(); s.create_world_data_from_file_path('m', TMP)")
attempt("obj: missing file", "s = solver(); s.create_world_data_from_file_path('m', '/no/such.obj')")
attempt("obj: rigid mesh with a quad face box", """
text = "v 0 0 0\\nv 1 0 0\\nv 1 1 0\\nv 0 1 0\\nv 0 0 1\\nv 1 0 1\\nv 1 1 1\\nv 0 1 1\\nf 1 4 3 2\\nf 5 6 7 8\\nf 1 2 6 5\\nf 2 3 7 6\\nf 3 4 8 7\\nf 4 1 5 8\\n"
p = os.path.join(TMP, "qbox.obj"); open(p, "w").write(text)
s = solver(); s.register_world_data(box(s, path=p)); s.init_solver(); falls(s, positions(s))
""")

# ---- Scene files ----------------------------------------------------------------------------------------
def shell(**kw):
    d = {"absolute_path": "BOXPATH", "model_name": "box", "translation": [0, 0.5, 0], "scale": 0.2,
         "material_type": "Rigid", "material": {"type": "Rigid", "d_hat": 0.002, "contact_offset": 0.002}}
    d.update(kw)
    return d


import json as _json

SCENES = {
    "empty object": "{}",
    "array at top": "[]",
    "shells empty": '{"shells": []}',
    "shells of numbers": '{"shells": [1, 2]}',
    "shell empty object": '{"shells": [{}]}',
    "implicit_dt string": '{"implicit_dt": "0.01"}',
    "implicit_dt negative": '{"implicit_dt": -0.01}',
    "implicit_dt zero": '{"implicit_dt": 0}',
    "implicit_dt 1e-30": '{"implicit_dt": 1e-30}',
    "use_floor 1": '{"use_floor": 1}',
    "use_floor string true": '{"use_floor": "true"}',
    "nonlinear_iter_count 0": '{"nonlinear_iter_count": 0}',
    "nonlinear_iter_count -1": '{"nonlinear_iter_count": -1}',
    "nonlinear_iter_count 2.5": '{"nonlinear_iter_count": 2.5}',
    "pcg_iter_count 0": '{"pcg_iter_count": 0}',
    "contact_energy_type 2": '{"contact_energy_type": 2}',
    "contact_energy_type -1": '{"contact_energy_type": -1}',
    "stiffness_collision 0": '{"stiffness_collision": 0}',
    "stiffness_collision -1": '{"stiffness_collision": -1}',
    "gravity two elements": '{"gravity": [0, -9.8]}',
    "gravity four elements": '{"gravity": [0, -9.8, 0, 7]}',
    "gravity 1e30": '{"gravity": [0, 1e30, 0]}',
    "gravity object": '{"gravity": {"x": 0}}',
    "duplicate key implicit_dt": '{"implicit_dt": 0.02, "implicit_dt": 0.03}',
    "deep nesting": '{"a": ' + "[" * 5000 + "]" * 5000 + "}",
    "very deep nesting": '{"a": ' + "[" * 200000 + "]" * 200000 + "}",
    "huge number": '{"scene_id": 1e400}',
    "NaN literal": '{"implicit_dt": NaN}',
    "comments": '{"implicit_dt": 0.01 /* c */}',
    "unicode escape keys": '{"use_\\u0066loor": false}',
    "invalid UTF-8": b'{"shells": [], "x": "\xff\xfe"}'.decode("latin-1"),
    "lone surrogate": '{"x": "\\ud800"}',
    "scale zero": None, "scale negative": None, "scale 1e30": None, "scale [1, 1]": None, "scale string": None,
    "translation 1e10": None, "translation [0, 0.5]": None, "rotation NaN-ish string": None,
    "material empty array": None, "material number": None, "material type 5": None, "material type empty": None,
    "material_type lowercase": None, "material density -1": None, "material density 0": None,
    "material friction_mu -1": None, "material friction_mu 1e30": None, "material mass -1": None,
    "material stiffness 0": None, "material d_hat 0": None, "material is_shell string": None,
    "material model unknown": None, "material thickness 0 cloth": None, "material poisson 0.5 cloth": None,
    "fixed_points object": None, "fixed_points of numbers": None, "fixed_points method lowercase": None,
    "fixed_points range 2": None, "fixed_points range -1": None, "fixed_points stiffness 5": None,
    "fixed_points fixed_info number": None, "fixed_info rotAngVelDeg string": None,
    "model_name number": None, "absolute_path number": None, "relative_path ../../": None,
    "two shells one name": None, "duplicate key in shell": None,
}
SHELLS = {
    "scale zero": shell(scale=0), "scale negative": shell(scale=-0.2), "scale 1e30": shell(scale=1e30),
    "scale [1, 1]": shell(scale=[1, 1]), "scale string": shell(scale="big"),
    "translation 1e10": shell(translation=[0, 1e10, 0]), "translation [0, 0.5]": shell(translation=[0, 0.5]),
    "rotation NaN-ish string": shell(rotation=["nan", 0, 0]),
    "material empty array": shell(material=[]), "material number": shell(material=3),
    "material type 5": shell(material={"type": 5}), "material type empty": shell(material={"type": ""}),
    "material_type lowercase": shell(material_type="rigid", material={"d_hat": 0.002}),
    "material density -1": shell(material={"type": "Rigid", "density": -1}),
    "material density 0": shell(material={"type": "Rigid", "density": 0}),
    "material friction_mu -1": shell(material={"type": "Rigid", "friction_mu": -1}),
    "material friction_mu 1e30": shell(material={"type": "Rigid", "friction_mu": 1e30}),
    "material mass -1": shell(material={"type": "Rigid", "mass": -1}),
    "material stiffness 0": shell(material={"type": "Rigid", "stiffness": 0}),
    "material d_hat 0": shell(material={"type": "Rigid", "d_hat": 0}),
    "material is_shell string": shell(material={"type": "Rigid", "is_shell": "no"}),
    "material model unknown": shell(material={"type": "Rigid", "model": "Squishy"}),
    "material thickness 0 cloth": shell(material_type="Cloth", material={"type": "Cloth", "thickness": 0}),
    "material poisson 0.5 cloth": shell(material_type="Cloth", material={"type": "Cloth", "poisson_ratio": 0.5}),
    "fixed_points object": shell(fixed_points={"method": "All"}),
    "fixed_points of numbers": shell(fixed_points=[1, 2]),
    "fixed_points method lowercase": shell(fixed_points=[{"method": "all"}]),
    "fixed_points range 2": shell(fixed_points=[{"method": "Left", "range": 2}]),
    "fixed_points range -1": shell(fixed_points=[{"method": "Left", "range": -1}]),
    "fixed_points stiffness 5": shell(fixed_points=[{"method": "All", "stiffness": 5}]),
    "fixed_points fixed_info number": shell(fixed_points=[{"method": "All", "fixed_info": 3}]),
    "fixed_info rotAngVelDeg string": shell(fixed_points=[{"method": "All", "fixed_info": {"rotAngVelDeg": "x"}}]),
    "model_name number": shell(model_name=7), "absolute_path number": shell(absolute_path=7),
    "relative_path ../../": shell(absolute_path=None, relative_path="../../../../../../../etc/passwd"),
}
for label in list(SCENES):
    if SCENES[label] is None and label in SHELLS:
        d = SHELLS[label]
        d = {k: v for k, v in d.items() if v is not None}
        SCENES[label] = _json.dumps({"shells": [d]})
SCENES["two shells one name"] = _json.dumps({"shells": [shell(), shell(translation=[0, 1.0, 0])]})
SCENES["duplicate key in shell"] = _json.dumps({"shells": [shell()]}).replace('"scale": 0.2', '"scale": 0.2, "scale": 5')
for label, text in SCENES.items():
    attempt(f"scene: {label}", f"""
text = {text!r}.replace("BOXPATH", BOX)
p = os.path.join(TMP, "s.json"); open(p, "w", encoding="latin-1").write(text)
s = solver(); c = s.get_config(); dt0 = c.implicit_dt
s.load_scene_from_json(p)
print("LOADED", s.num_meshes(), "implicit_dt", c.implicit_dt, "iters", c.nonlinear_iter_count)
if s.num_meshes() == 0: out("fine", f"no objects, implicit_dt {{c.implicit_dt}}")
s.init_solver(); pos = positions(s)
falls(s, pos)
""")

# ---- State files -------------------------------------------------------------------------------------------
STATES = {
    "empty": "",
    "sections only": "o State\no Velocity\n",
    "positions only": "o State\n" + "v 0 0.5 0\n" * 25,
    "one row short": "o State\n" + "v 0 0.5 0\n" * 24 + "o Velocity\n" + "v 0 0 0\n" * 24,
    "one row more": "o State\n" + "v 0 0.5 0\n" * 26 + "o Velocity\n" + "v 0 0 0\n" * 26,
    "NaN row": "o State\n" + "v nan 0.5 0\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "row of 2 numbers": "o State\n" + "v 0 0.5\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "row of 4 numbers": "o State\n" + "v 0 0.5 0 1\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "sections swapped": "o Velocity\n" + "v 0 0 0\n" * 25 + "o State\n" + "v 0 0.5 0\n" * 25,
    "State twice": "o State\n" + "v 0 0.5 0\n" * 25 + "o State\n" + "v 0 0.5 0\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "truncated last line": "o State\n" + "v 0 0.5 0\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 24 + "v 0 0",
    "all vertices at one point": "o State\n" + "v 0 0.5 0\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "words": "o State\n" + "v a b c\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25,
    "CRLF": ("o State\n" + "v 0 0.5 0\n" * 25 + "o Velocity\n" + "v 0 0 0\n" * 25).replace("\n", "\r\n"),
    "velocity 1e6": "o State\nROWS" + "o Velocity\n" + "v 0 1e6 0\n" * 25,
    "positions into the floor": "o State\nFLOOR" + "o Velocity\n" + "v 0 0 0\n" * 25,
    "binary": "\x00" * 1000,
}
for label, text in STATES.items():
    attempt(f"state: {label}", f"""
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.init_solver()
rows = "".join("v %r %r %r\\n" % tuple(map(float, r)) for r in positions(s)[0])
floor = "".join("v %r %r %r\\n" % (r[0], -0.01, r[2]) for r in positions(s)[0])
p = os.path.join(TMP, "st.txt"); open(p, "w", newline="").write({text!r}.replace("ROWS", rows).replace("FLOOR", floor))
refused_unchanged(s, lambda: s.load_target_state(p))
q = positions(s)[0]
print("ACCEPTED", q[:2])
frames(s, 2)
if not np.all(np.isfinite(positions(s)[0])): out("wrong", "non-finite after loading")
""")
attempt("state: obj target with wrong count", """
s = solver(); w = cloth(s); s.register_world_data(w); s.init_solver()
p = os.path.join(TMP, "t.obj"); open(p, "w").write("v 0 0 0\\nv 1 0 0\\nv 0 0 1\\nf 1 2 3\\n")
refused_unchanged(s, lambda: s.load_target_state_from_obj(p))
""")
attempt("state: obj target with NaN", """
s = solver(); w = cloth(s); s.register_world_data(w); s.init_solver()
p = os.path.join(TMP, "t.obj"); open(p, "w").write("v nan 0 0\\n" * 25)
refused_unchanged(s, lambda: s.load_target_state_from_obj(p))
""")
attempt("state: obj target of a saved result with faces", """
s = solver(); w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.init_solver()
p = os.path.join(TMP, "t.obj"); frames(s, 2); s.save_sim_result(p); q = positions(s); s.restart_system()
s.load_target_state_from_obj(p)
if np.abs(positions(s)[0] - q[0]).max() > 1e-6: out("wrong", "result obj did not restore the positions")
""")

# ---- Saving -------------------------------------------------------------------------------------------------
SAVES = {
    "into a missing folder": "os.path.join(TMP, 'no', 'such', 'x.obj')",
    "into /proc": "'/proc/x.obj'",
    "empty path": "''",
    "a folder": "TMP",
    "read-only file": "ro",
    "path through a file": "os.path.join(TMP, 'file', 'x.obj')",
    "very long name": "os.path.join(TMP, 'a' * 300)",
    "/dev/full": "'/dev/full'",
}
for label, path in SAVES.items():
    for fn in ("save_sim_result", "save_current_state"):
        attempt(f"save: {fn} {label}", f"""
s = solver(); s.register_world_data(cloth(s)); s.init_solver()
ro = os.path.join(TMP, "ro.txt"); open(ro, "w").write("keep"); os.chmod(ro, 0o444)
open(os.path.join(TMP, "file"), "w").write("x")
path = {path}
s.{fn}(path)
if path == ro and open(ro).read() == "keep": out("wrong", "accepted, but the file was not written")
if not os.path.isfile(path): out("wrong", f"accepted, but {{path}} is not a file")
""")


# ---- Moves from Python during a run, and extreme but accepted values over longer runs --------
MOVES = {
    "pin target 1e3 m away": "w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.add_fixed_point_by_indices(np.array([0], np.int32)); rid = s.register_world_data(w); s.init_solver(); s.update_per_vertex_animation(rid, 0, np.array([1e3, 0.5, 0.0])); frames(s, 3)",
    "pin target 1e8 m away": "w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.add_fixed_point_by_indices(np.array([0], np.int32)); rid = s.register_world_data(w); s.init_solver(); s.update_per_vertex_animation(rid, 0, np.array([1e8, 0.5, 0.0])); frames(s, 3)",
    "pin target under the floor": "w = cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); w.add_fixed_point_by_indices(np.array([0], np.int32)); rid = s.register_world_data(w); s.init_solver(); s.update_per_vertex_animation(rid, 0, np.array([0.0, -1.0, 0.0])); frames(s, 10)",
    "body target 1e4 m away": "w = box(s); w.add_fixed_point_by_method('All'); rid = s.register_world_data(w); s.init_solver(); s.update_per_body_animation(rid, np.array([1e4, 0.5, 0.0]), np.zeros(3)); frames(s, 3)",
    "body target turned by 1e6 rad": "w = box(s); w.add_fixed_point_by_method('All'); rid = s.register_world_data(w); s.init_solver(); s.update_per_body_animation(rid, np.array([0.0, 0.5, 0.0]), np.array([1e6, 0.0, 0.0])); frames(s, 3)",
    "body animation of an unpinned body": "rid = s.register_world_data(box(s)); s.init_solver(); s.update_per_body_animation(rid, np.zeros(3), np.zeros(3))",
    "vertex animation of a pinned rigid body": "w = box(s); w.add_fixed_point_by_method('All'); rid = s.register_world_data(w); s.init_solver(); s.update_per_vertex_animation(rid, 0, np.array([0.0, 0.6, 0.0])); frames(s, 3)",
    "vertex positions of a rigid body made non-rigid": "rid = s.register_world_data(box(s)); s.init_solver(); x = positions(s)[0]; x[0] += 0.05; s.set_object_vertex_positions(rid, x.astype(np.float32)); frames(s, 3)",
    "rigid body positions scaled by 10": "rid = s.register_world_data(box(s)); s.init_solver(); x = positions(s)[0]; c = x.mean(0); s.set_object_vertex_positions(rid, (c + (x - c) * 10).astype(np.float32)); frames(s, 3)",
    "rigid body positions mirrored": "rid = s.register_world_data(box(s)); s.init_solver(); x = positions(s)[0]; c = x.mean(0); y = x.copy(); y[:, 0] = 2 * c[0] - x[:, 0]; s.set_object_vertex_positions(rid, y.astype(np.float32)); frames(s, 3)",
    "rigid body positions collapsed to a point": "rid = s.register_world_data(box(s)); s.init_solver(); x = positions(s)[0]; s.set_object_vertex_positions(rid, np.repeat(x.mean(0, keepdims=True), len(x), 0).astype(np.float32)); frames(s, 3)",
    "cloth vertex moved 10 m": "rid = s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); x = positions(s)[0]; x[12, 1] += 10; s.set_object_vertex_positions(rid, x.astype(np.float32)); frames(s, 3)",
    "cloth moved into a box": "s.register_world_data(box(s, at=(0.0, 0.3, 0.0))); rid = s.register_world_data(cloth(s, at=(-0.2, 0.6, -0.2), youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); x = positions(s)[1]; x[:, 1] = 0.3; s.set_object_vertex_positions(rid, x.astype(np.float32)); frames(s, 3)",
    "cloth moved onto a box face exactly": "s.register_world_data(box(s, at=(0.0, 0.3, 0.0))); rid = s.register_world_data(cloth(s, at=(-0.2, 0.6, -0.2), youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); top = positions(s)[0][:, 1].max(); x = positions(s)[1]; x[:, 1] = top; s.set_object_vertex_positions(rid, x.astype(np.float32)); frames(s, 3)",
    "soft box (stiffness 0) lands on the floor": "s.register_world_data(box(s, at=(0.0, 0.5, 0.0), stiffness=0.0)); s.init_solver(); frames(s, 40); s.save_current_state(os.path.join(TMP, 'b.txt')); q = [l.split()[1:] for l in open(os.path.join(TMP, 'b.txt')) if l.startswith('v ')][1:4]; d = np.linalg.det(np.array(q, float))\nif d < 0.5: out('wrong', f'box crushed: det {d:.3g}')",
    "soft box (stiffness 1e3) lands on the floor": "s.register_world_data(box(s, at=(0.0, 0.5, 0.0), stiffness=1e3)); s.init_solver(); frames(s, 40); s.save_current_state(os.path.join(TMP, 'b.txt')); q = [l.split()[1:] for l in open(os.path.join(TMP, 'b.txt')) if l.startswith('v ')][1:4]; d = np.linalg.det(np.array(q, float))\nif d < 0.5: out('wrong', f'box crushed: det {d:.3g}')",
    "cloth poisson -0.05 falls 30 frames": "s.register_world_data(cloth(s, poisson_ratio=-0.05, d_hat=0.002, contact_offset=0.002)); s.init_solver(); p = positions(s)[0]; frames(s, 30); q = positions(s)[0]; e = np.linalg.norm(q[T[:, 0]] - q[T[:, 1]], axis=1) / np.linalg.norm(p[T[:, 0]] - p[T[:, 1]], axis=1)\nif np.abs(e - 1).max() > 0.01: out('wrong', f'edges stretched by {np.abs(e - 1).max():.3g} in free fall')",
    "cloth contact_offset 0.5 on 0.1 m edges rests at": "s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.5)); log = os.path.join(TMP, 'log.txt'); saved = os.dup(1); f = os.open(log, os.O_WRONLY | os.O_CREAT); os.dup2(f, 1); s.init_solver(); os.dup2(saved, 1); frames(s, 60); y = positions(s)[0][:, 1].min(); said = 'contact thickness is cut' in open(log).read()\nif abs(y - 0.25) > 0.01 and not said: out('wrong', f'rests at {y:.4f}, not at half the offset 0.25, without a word')",
    "light box (mass 1e-6) lands on the floor": "s.register_world_data(box(s, at=(0.0, 0.3, 0.0), mass=1e-6)); s.init_solver(); frames(s, 40); x = positions(s)[0]\nif not (0.0 < x[:, 1].min() < 0.01): out('wrong', f'min y {x[:, 1].min()}')",
    "heavy box (mass 1e6) lands on the floor": "s.register_world_data(box(s, at=(0.0, 0.3, 0.0), mass=1e6)); s.init_solver(); frames(s, 40); x = positions(s)[0]\nif not (-1e-3 < x[:, 1].min() < 0.01): out('wrong', f'min y {x[:, 1].min()}')",
    "heavy box (mass 1e4) on a cloth": "s.register_world_data(cloth(s, at=(-0.2, 0.2, -0.2), youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002).add_fixed_point_by_method('Left', range=0.01).add_fixed_point_by_method('Right', range=0.01)); s.register_world_data(box(s, at=(0.0, 0.35, 0.0), mass=1e4)); s.init_solver(); frames(s, 20)",
    "box with friction from a scene file of 1e30 on a tilted floor": "s.get_config().gravity = tolv_py.Float3(3.0, -9.8, 0.0); s.register_world_data(box(s, at=(0.0, 0.101, 0.0))); s.init_solver(); frames(s, 20)",
    "load_target_state then restart_system": "rid = s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); p0 = positions(s); frames(s, 5); st = os.path.join(TMP, 'a.txt'); s.save_current_state(st); s.restart_system(); s.load_target_state(st); s.restart_system()\nif not np.array_equal(positions(s)[0], p0[0]): out('wrong', 'restart after a load is not the rest')",
    "save and load across solvers with the same counts": "a = s; a.register_world_data(cloth(a, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); a.init_solver(); frames(a, 3); st = os.path.join(TMP, 'a.txt'); a.save_current_state(st); b = solver(); b.register_world_data(cloth(b, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); b.init_solver(); b.load_target_state(st)\nif not np.array_equal(positions(a)[0], positions(b)[0]): out('wrong', 'not loaded')",
    "state file of 1e5 m/s everywhere": "rid = s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); st = os.path.join(TMP, 'a.txt'); s.save_current_state(st); t = open(st).read().split('o Velocity')[0] + 'o Velocity\\n' + 'v 1e5 0 0\\n' * 25; open(st, 'w').write(t); s.load_target_state(st); frames(s, 2)\nif not np.all(np.isfinite(positions(s)[0])): out('wrong', 'non-finite')",
    "state file: cloth of one row moved 1e8": "rid = s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); s.init_solver(); st = os.path.join(TMP, 'a.txt'); s.save_current_state(st); L = open(st).read().splitlines(); L[1] = 'v 1e8 0.5 0'; open(st, 'w').write('\\n'.join(L) + '\\n'); s.load_target_state(st); frames(s, 2)",
    "scene: cloth density 0": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Cloth', 'density': 0}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: cloth density 1e-30": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Cloth', 'density': 1e-30}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: cloth density 1e30": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Cloth', 'density': 1e30}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: cloth mass 1e-9 given": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Cloth', 'mass': 1e-9}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: cloth mass 10 given": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Cloth', 'mass': 10, 'youngs_modulus': 1e4}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: tet material on a surface mesh": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': BOX, 'translation': [0, 0.5, 0], 'material': {'type': 'Tet'}}]})); s.load_scene_from_json(p); s.init_solver()",
    "scene: rod material on a cloth": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Rod', 'radius': 0}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "scene: rod with a box": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': os.path.join(RES, 'InputMesh', 'cloth_grid_20.obj'), 'translation': [0, 0.5, 0], 'material': {'type': 'Rod'}}, {'absolute_path': BOX, 'translation': [3, 0.5, 0], 'scale': 0.2, 'material': {'type': 'Rigid'}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "rigid is_shell box": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': BOX, 'translation': [0, 0.5, 0], 'scale': 0.2, 'material': {'type': 'Rigid', 'is_shell': True, 'thickness': 0}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "rigid is_shell box, thickness 1": "p = os.path.join(TMP, 's.json'); open(p, 'w').write(json.dumps({'shells': [{'absolute_path': BOX, 'translation': [0, 0.5, 0], 'scale': 0.2, 'material': {'type': 'Rigid', 'is_shell': True, 'thickness': 1.0}}]})); s.load_scene_from_json(p); s.init_solver(); falls(s, positions(s))",
    "rigid model Spring": "w = s.create_world_data_from_file_path('b', BOX); w.set_physics_material_rigid(model='Spring'); w.set_translation(0, 0.5, 0).set_scale(0.2); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "rigid model ARAP": "w = s.create_world_data_from_file_path('b', BOX); w.set_physics_material_rigid(model='ARAP'); w.set_translation(0, 0.5, 0).set_scale(0.2); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "cloth bending QuadraticBending": "w = cloth(s, bending_model='QuadraticBending', youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "cloth stretch Empty, bending Empty": "w = cloth(s, stretch_model='Empty', bending_model='Empty', youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "cloth stretch Spring": "w = cloth(s, stretch_model='Spring', youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "simulation type Rod on a cloth": "w = s.create_world_data_from_array('c', V, T).set_translation(0, 0.5, 0).set_simulation_type(tolv_py.Rod); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "simulation type Tetrahedral on a cloth": "w = s.create_world_data_from_array('c', V, T).set_translation(0, 0.5, 0).set_simulation_type(tolv_py.Tetrahedral); s.register_world_data(w); s.init_solver()",
    "face orientation flipped on a box": "w = box(s); w.set_face_orientation(False); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "auto scaling on a box": "w = box(s); w.set_auto_scaling(True); s.register_world_data(w); s.init_solver(); falls(s, positions(s))",
    "auto scaling then set_scale": "w = s.create_world_data_from_array('c', V * 10, T).set_auto_scaling(True).set_scale(2.0); w.set_physics_material_cloth(youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002).set_translation(0, 0.5, 0); s.register_world_data(w); s.init_solver(); print('SPAN', np.ptp(positions(s)[0], axis=0)); falls(s, positions(s))",
    "mixed: cloth + rod + rigid": "s.register_world_data(cloth(s, youngs_modulus=1e4, d_hat=0.002, contact_offset=0.002)); w = s.create_world_data_from_array('r', V, T).set_translation(2, 0.5, 0); w.set_physics_material_rod(); s.register_world_data(w); s.register_world_data(box(s, at=(4.0, 0.5, 0.0))); s.init_solver()",
}
for label, code in MOVES.items():
    attempt(f"b2: {label}", "s = solver()\n" + code.replace("; ", "\n"))


# ---- Running ---------------------------------------------------------------------------------------------------
def run_one(item, timeout):
    name, code = item
    script = PRELUDE + indent(code) + EPILOGUE
    env = dict(os.environ, OMP_NUM_THREADS="2")
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(script)
    try:
        r = subprocess.run([sys.executable, f.name], capture_output=True, text=True, timeout=timeout, env=env,
                           cwd=tempfile.gettempdir(), errors="replace")
    except subprocess.TimeoutExpired:
        return name, "hang", f"no result within {timeout} s"
    finally:
        os.unlink(f.name)
    if r.returncode < 0:
        return name, "crash", f"signal {-r.returncode}: " + (r.stderr.strip().splitlines() or [""])[-1][:200]
    for line in reversed(r.stdout.splitlines()):
        if line.startswith("RESULT "):
            _, kind, *rest = line.split(" ", 2)
            return name, kind, rest[0] if rest else ""
    return name, "crash", f"exit {r.returncode}: " + (r.stderr.strip().splitlines() or [""])[-1][:200]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-j", type=int, default=3)
    ap.add_argument("-k", default="")
    ap.add_argument("-v", action="store_true", help="print every attempt, not only the faults")
    ap.add_argument("--timeout", type=float, default=120.0)
    a = ap.parse_args()
    items = [it for it in ATTEMPTS if a.k in it[0]]
    tally = {k: 0 for k in ("crash", "hang", "wrong", "clear", "fine")}
    rows = []
    with concurrent.futures.ThreadPoolExecutor(a.j) as ex:
        for name, kind, text in ex.map(lambda it: run_one(it, a.timeout), items):
            tally[kind] = tally.get(kind, 0) + 1
            rows.append((name, kind, text))
            if a.v or kind in ("crash", "hang", "wrong"):
                print(f"{kind:6s} {name}: {text}", flush=True)
    print(f"\n{len(items)} attempts: " + ", ".join(f"{k} {v}" for k, v in tally.items()))


if __name__ == "__main__":
    main()
