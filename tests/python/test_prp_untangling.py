# PRP untangling on the CPU untangling path (use_gpu_untangling off), driven from Python on
# the device step and the CPU step: tangled scenes come apart (the resolver's edge-face pair
# count falls to 0 within a bounded number of frames and the brute-force checker finds no
# crossing at the end), the determinism lines repeat from run to run, and the profile file
# of the latest call has the root scope first.
import json

import pytest

import tolv_py
from helpers import default_solver
from test_untangling_scenes import (cloth_pierced_by_box, crossings, frame, frame_until_apart, squares_crossing,
                                    strip_folded_through_itself)

# The CPU step also with its deterministic host contact assembly.
PATHS = ["gpu", "cpu", "consistent"]


@pytest.fixture(autouse=True)
def untangling_off_afterwards():
    """The scene parameters are one record for every solver: later tests must not inherit
    untangling or the PRP debug output."""
    yield
    c = tolv_py.NewtonSolver().get_config()
    c.use_untangling = c.use_untangling_ICM = c.use_untangling_GIA = c.use_untangling_PRP = False
    c.prp_debug = False


def start(build, path="gpu", **extra):
    """The scene with PRP chosen and every other setting as a user gets it."""
    s = default_solver()
    build(s)
    c = s.get_config()
    c.print_pcg_info = c.print_collision_info = False  # quiet logs; no effect on the step
    c.consistent_solve = path == "consistent"  # the CPU step's deterministic assembly, where tested
    c.use_untangling = True
    c.use_untangling_PRP = True
    for key, value in extra.items():
        setattr(c, key, value)
    s.init_solver()
    return s


# (scene, frames within which the count reaches 0)
TANGLED = [
    (cloth_pierced_by_box, 8),
    (squares_crossing, 16),
    (strip_folded_through_itself, 12),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("build, bound", TANGLED, ids=[b.__name__ for b, _ in TANGLED])
def test_tangled_scene_comes_apart(build, bound, path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the profile file goes to ResearchLog/Tmp/ below here
    s = start(build, path)
    assert len(crossings(s)) > 0
    counts = frame_until_apart(s, path, bound)
    assert counts[-1] == 0, counts
    left = crossings(s)
    assert len(left) == 0, f"{path}: {len(left)} edges still cross a triangle, first {left[:3]}"
    # Written on every call, prp_debug or not.
    assert (tmp_path / "ResearchLog" / "Tmp" / "prp_profile_latest_cpu.json").is_file()
    # Apart, the surfaces stay apart under gravity, with the swept bound the user has.
    assert s.get_config().use_ccd_linesearch
    for _ in range(3):
        assert frame(s, path) == 0
    assert len(crossings(s)) == 0


def det_lines(text):
    return [line[line.index("[DET]"):] for line in text.splitlines() if "[DET]" in line]


def test_determinism_lines_repeat_and_the_profile_has_its_root_first(capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runs = []
    for _ in range(2):
        # The consistent CPU step: its whole frame repeats bit for bit, not only the PRP stage.
        s = start(cloth_pierced_by_box, "consistent", prp_debug=True)
        capfd.readouterr()
        for _ in range(2):
            frame(s, "cpu")
        runs.append(det_lines(capfd.readouterr().out + capfd.readouterr().err))
        info = s.get_prp_debug_info()
        assert info.uint_stats["prp_response_contour_count"] >= 1
        assert "prp.c0.raw_hit_count" in info.uint_stats
        del s
    assert len(runs[0]) >= 20, runs[0][:5]
    assert runs[0] == runs[1]
    # The driver's checkpoints, in order, behind the resolver's own.
    tags = [line.split()[1] for line in runs[0]]
    p2 = tags.index("P2_contours")
    assert tags[p2:p2 + 3] == ["P2_contours", "P3_classify", "P4a_eval_scalars"]
    assert tags[p2 + 17:p2 + 20] == ["P4b_eval_hitlists", "P4c_canonical_hitsets", "P5_response_pairs"]

    profile = json.loads((tmp_path / "ResearchLog" / "Tmp" / "prp_profile_latest_cpu.json").read_text())
    first = profile["entries"][0]
    assert (first["rank"], first["path"], first["ratio_to_root"]) == (1, "total", 1)
    paths = {e["path"] for e in profile["entries"]}
    assert "total/find_contours_hits_batched" in paths
    assert all(p == "total" or p.startswith("total/") for p in paths)
