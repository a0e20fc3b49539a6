# Tangled scenes come apart with the PRP method on the device untangling path, on both step
# paths: the edge-face pair count of the resolver falls to 0 within a bounded number of
# frames, the brute-force checker finds no edge crossing a triangle, and the surfaces stay
# apart afterwards under gravity, with the swept bound on as a user has it.
import pytest

import test_untangling_scenes as scenes
from test_untangling_scenes import untangling_off_afterwards  # noqa: F401 (autouse: config reset)

# (scene, frames within which the count reaches 0)
TANGLED = [
    (scenes.cloth_pierced_by_box, 4),
    (scenes.squares_crossing, 8),
    (scenes.squares_corner_through, 4),
    (scenes.strip_end_through_itself, 6),
    (scenes.strip_folded_through_itself, 8),
]


def start_prp(build, path):
    s = scenes.start(build, "prp", path=path)
    s.get_config().use_gpu_untangling = True  # the device untangling path, what these cases test
    return s


@pytest.mark.parametrize("path", scenes.PATHS)
@pytest.mark.parametrize("build, bound", TANGLED, ids=[b.__name__ for b, _ in TANGLED])
def test_tangled_scene_comes_apart_with_device_prp(build, bound, path):
    s = start_prp(build, path)
    assert len(scenes.crossings(s)) > 0
    counts = scenes.frame_until_apart(s, path, bound)
    assert counts[-1] == 0, counts
    assert len(scenes.crossings(s)) == 0
    stats = s.get_prp_debug_info().uint_stats
    assert stats["prp_ray_retry_count"] == 0
    assert s.get_config().use_ccd_linesearch
    for _ in range(3):
        assert scenes.frame(s, path) == 0
    assert len(scenes.crossings(s)) == 0
