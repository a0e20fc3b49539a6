#!/usr/bin/python3
"""Writes the meshes and the scene that ship in Resources/.

Run from anywhere with /usr/bin/python3 Resources/generate_resources.py; the
output is deterministic and committed with the repository.

  InputMesh/cloth_grid_20.obj   20 x 20 vertex cloth, 1 m square in the xz plane, normals +y, uvs
  InputMesh/box.obj             closed unit cube, 8 vertices, 12 outward triangles
  InputMesh/sphere.obj          icosphere (2 subdivisions) of radius 0.5, outward
  InputMesh/quad_plane.obj/.mtl 4 x 4 quads with uvs and two materials (checkerboard)
  InputMesh/vtks/tet_block.txt  3 x 3 x 3 cubes of 6 positive tetrahedra each, text format
  InputMesh/vtks/tet_block.vtk  the same block as a legacy ASCII VTK unstructured grid
  Scenes/cloth_and_box.json     a cloth pinned at two corners above a rigid box on the floor
  Scenes/demo_cloth_and_box.json  the demo: a pinned cloth beside a rigid box that falls to the
                                  floor, self-collision off (the two never touch)
"""
import json
import math
import os

ROOT = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.path.join(ROOT, "InputMesh")
VTK_DIR = os.path.join(MESH_DIR, "vtks")
SCENE_DIR = os.path.join(ROOT, "Scenes")


def num(x):
    """Shortest text that reads back as the same float32-representable decimal."""
    x = round(x, 6)
    if x == 0:
        x = 0.0  # no "-0"
    return f"{x:.6g}"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write(text)


def obj_text(header, vertices, faces, uvs=None):
    lines = [f"# {header}"]
    lines += [f"v {num(x)} {num(y)} {num(z)}" for x, y, z in vertices]
    if uvs:
        lines += [f"vt {num(u)} {num(v)}" for u, v in uvs]
        lines += ["f " + " ".join(f"{i + 1}/{i + 1}" for i in f) for f in faces]
    else:
        lines += ["f " + " ".join(str(i + 1) for i in f) for f in faces]
    return "\n".join(lines) + "\n"


def cloth_grid(n, size):
    """n x n vertices on y = 0, x and z in [-size/2, size/2]; triangles face +y."""
    step = size / (n - 1)
    vertices, uvs, faces = [], [], []
    for j in range(n):  # z
        for i in range(n):  # x
            vertices.append((-size / 2 + i * step, 0.0, -size / 2 + j * step))
            uvs.append((i / (n - 1), j / (n - 1)))
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            b, c, d = a + 1, a + n, a + n + 1
            # (c - a) x (b - a) points along +y for this layout.
            faces.append((a, c, b))
            faces.append((b, c, d))
    return vertices, uvs, faces


def box():
    h = 0.5
    vertices = [(x, y, z) for x in (-h, h) for y in (-h, h) for z in (-h, h)]
    idx = lambda x, y, z: x * 4 + y * 2 + z  # noqa: E731
    faces = []
    # Each side as two triangles, wound counter-clockwise seen from outside.
    for axis in range(3):
        for side in (0, 1):
            corners = []
            for u in (0, 1):
                for v in (0, 1):
                    c = [0, 0, 0]
                    c[axis] = side
                    c[(axis + 1) % 3] = u
                    c[(axis + 2) % 3] = v
                    corners.append(idx(*c))
            p00, p01, p10, p11 = corners
            # (axis+1, axis+2) is right-handed about +axis: (p10 - p00) x (p01 - p00) = +axis.
            quad = [(p00, p10, p11), (p00, p11, p01)]
            if side == 0:
                quad = [(a, c, b) for a, b, c in quad]
            faces += quad
    return vertices, faces


def icosphere(subdivisions, radius):
    t = (1 + math.sqrt(5)) / 2
    vertices = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0),
                (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
                (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    vertices = [tuple(c / math.sqrt(1 + t * t) for c in v) for v in vertices]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11),
             (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6), (7, 1, 8),
             (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9),
             (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        cache = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in cache:
                p = [(vertices[a][k] + vertices[b][k]) / 2 for k in range(3)]
                length = math.sqrt(sum(c * c for c in p))
                vertices.append(tuple(c / length for c in p))
                cache[key] = len(vertices) - 1
            return cache[key]

        new_faces = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            new_faces += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = new_faces
    return [tuple(radius * c for c in v) for v in vertices], faces


def quad_plane(n, size):
    """(n+1) x (n+1) vertices on y = 0, n x n quads facing +y, two materials."""
    step = size / n
    m = n + 1
    vertices = [(-size / 2 + i * step, 0.0, -size / 2 + j * step) for j in range(m) for i in range(m)]
    uvs = [(i / n, j / n) for j in range(m) for i in range(m)]
    lines = ["# quad plane with two materials", "mtllib quad_plane.mtl"]
    lines += [f"v {num(x)} {num(y)} {num(z)}" for x, y, z in vertices]
    lines += [f"vt {num(u)} {num(v)}" for u, v in uvs]
    for material in ("cloth_red", "cloth_blue"):
        lines.append(f"usemtl {material}")
        for j in range(n):
            for i in range(n):
                if ((i + j) % 2 == 0) != (material == "cloth_red"):
                    continue
                a = j * m + i
                quad = (a, a + m, a + m + 1, a + 1)  # counter-clockwise seen from +y
                lines.append("f " + " ".join(f"{k + 1}/{k + 1}" for k in quad))
    mtl = "\n".join([
        "# two plain materials",
        "newmtl cloth_red", "Kd 0.8 0.1 0.1", "Ka 0 0 0", "d 1", "",
        "newmtl cloth_blue", "Kd 0.1 0.2 0.8", "Ka 0 0 0", "d 1", "",
    ])
    return "\n".join(lines) + "\n", mtl


def tet_block(n, size):
    """(n+1)^3 vertices, n^3 cubes, six tetrahedra per cube around the main diagonal."""
    m = n + 1
    step = size / n
    vertices = [(i * step, j * step, k * step) for k in range(m) for j in range(m) for i in range(m)]
    vid = lambda i, j, k: (k * m + j) * m + i  # noqa: E731
    tets = []
    # Paths from corner (0,0,0) to (1,1,1) along the three axes in every order; the
    # same split on every cube makes neighbouring faces agree.
    orders = [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]
    for k in range(n):
        for j in range(n):
            for i in range(n):
                for order in orders:
                    c = [i, j, k]
                    path = [vid(*c)]
                    for axis in order:
                        c[axis] += 1
                        path.append(vid(*c))
                    a, b, cc, d = path
                    pa, pb, pc, pd = (vertices[x] for x in path)
                    e1 = [pb[q] - pa[q] for q in range(3)]
                    e2 = [pc[q] - pa[q] for q in range(3)]
                    e3 = [pd[q] - pa[q] for q in range(3)]
                    det = (e1[0] * (e2[1] * e3[2] - e2[2] * e3[1])
                           - e1[1] * (e2[0] * e3[2] - e2[2] * e3[0])
                           + e1[2] * (e2[0] * e3[1] - e2[1] * e3[0]))
                    tets.append((a, b, cc, d) if det > 0 else (a, cc, b, d))
    return vertices, tets


def tet_text(vertices, tets):
    lines = [f"Vertex {i} {num(x)} {num(y)} {num(z)}" for i, (x, y, z) in enumerate(vertices)]
    lines += [f"Tet {i} {a} {b} {c} {d}" for i, (a, b, c, d) in enumerate(tets)]
    return "\n".join(lines) + "\n"


def tet_vtk(vertices, tets):
    lines = ["# vtk DataFile Version 2.0", "tet block", "ASCII", "DATASET UNSTRUCTURED_GRID",
             f"POINTS {len(vertices)} float"]
    lines += [f"{num(x)} {num(y)} {num(z)}" for x, y, z in vertices]
    lines += ["", f"CELLS {len(tets)} {5 * len(tets)}"]
    lines += [f"4 {a} {b} {c} {d}" for a, b, c, d in tets]
    lines += ["", f"CELL_TYPES {len(tets)}"]
    lines += ["10"] * len(tets)
    return "\n".join(lines) + "\n"


def cloth_and_box_scene():
    return {
        "scene_id": 0,
        "use_floor": True,
        "use_gpu": False,
        "use_self_collision": True,
        "use_ccd_linesearch": True,
        "use_global_ccd": True,
        "use_energy_linesearch": False,
        "print_pcg_info": False,
        "print_collision_info": False,
        "implicit_dt": 0.01,
        "stiffness_collision": 1e8,
        "stiffness_dirichlet": 1e9,
        "load_state_frame": 0,
        "nonlinear_iter_count": 8,
        "pcg_iter_count": 200,
        "gravity": [0.0, -9.8, 0.0],
        "contact_energy_type": 1,
        "shells": [
            {
                "relative_path": "cloth_grid_20.obj",
                "model_name": "cloth",
                "translation": [0.0, 0.7, 0.0],
                "rotation": [0.0, 0.0, 0.0],
                "scale": 1.0,
                "material_type": "Cloth",
                "material": {
                    "type": "Cloth",
                    "thickness": 0.001,
                    "youngs_modulus": 1e5,
                    "poisson_ratio": 0.3,
                    "area_bending_stiffness": 0.05,
                    "density": 200,
                    "d_hat": 0.002,
                    "friction_mu": 0.3,
                    "stretch_model": "FEM_Membrane",
                    "bending_model": "DihedralAngle",
                },
                "fixed_points": [
                    {"method": "LeftBack", "range": 0.01},
                    {"method": "RightBack", "range": 0.01},
                ],
            },
            {
                "relative_path": "box.obj",
                "model_name": "box",
                "translation": [0.0, 0.26, 0.0],
                "rotation": [0.0, 0.0, 0.0],
                "scale": [0.5, 0.5, 0.5],
                "material_type": "Rigid",
                "material": {
                    "type": "Rigid",
                    "density": 500,
                    "stiffness": 1e6,
                    "thickness": 0.001,
                    "d_hat": 0.002,
                    "friction_mu": 0.3,
                    "is_shell": False,
                    "model": "Orthogonality",
                },
            },
        ],
    }


def demo_cloth_and_box_scene():
    """Cloth hanging from its two back corners at x < 0, a box dropped at x > 0."""
    scene = cloth_and_box_scene()
    scene["scene_id"] = 1
    scene["use_self_collision"] = False
    cloth, box_shell = scene["shells"]
    cloth["translation"] = [-0.75, 1.2, 0.0]
    box_shell["translation"] = [0.5, 0.8, 0.0]
    box_shell["scale"] = [0.4, 0.4, 0.4]
    for shell in (cloth, box_shell):
        shell["material"]["contact_offset"] = 0.004
    return scene


def main():
    v, uv, f = cloth_grid(20, 1.0)
    write(os.path.join(MESH_DIR, "cloth_grid_20.obj"), obj_text("cloth grid 20 x 20, 1 m", v, f, uv))
    v, f = box()
    write(os.path.join(MESH_DIR, "box.obj"), obj_text("closed unit box", v, f))
    v, f = icosphere(2, 0.5)
    write(os.path.join(MESH_DIR, "sphere.obj"), obj_text("icosphere radius 0.5", v, f))
    obj, mtl = quad_plane(4, 1.0)
    write(os.path.join(MESH_DIR, "quad_plane.obj"), obj)
    write(os.path.join(MESH_DIR, "quad_plane.mtl"), mtl)
    v, t = tet_block(3, 0.3)
    write(os.path.join(VTK_DIR, "tet_block.txt"), tet_text(v, t))
    write(os.path.join(VTK_DIR, "tet_block.vtk"), tet_vtk(v, t))
    write(os.path.join(SCENE_DIR, "cloth_and_box.json"), json.dumps(cloth_and_box_scene(), indent=2) + "\n")
    write(os.path.join(SCENE_DIR, "demo_cloth_and_box.json"), json.dumps(demo_cloth_and_box_scene(), indent=2) + "\n")


if __name__ == "__main__":
    main()
