"""Cubes at rest on a pinned box under a tilted load: do their contact pairs creep?

A cube (half sizes 0.03, 0.05, 0.08 m) settles on a pinned 0.8 x 0.2 x 0.4 m box for ten
frames; gravity is then tilted along +x by atan(tan theta) and the run goes on for --frames
frames, with the default friction coefficient 0.5. Prints the same figures as
bench/ground_creep.py: take-up and creep below mu, the slide against the damped Coulomb
recurrence above it, and the frames that ended at the Newton cap.

    PYTHONPATH=build/python python3 bench/pair_creep.py [--frames 200] [--paths gpu,cpu]
        [--dts default,0.01] [--tans 0.45] [--halves 0.03,0.05,0.08]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from ground_creep import report  # noqa: E402
from test_analytic_scenes import cube_on_a_pinned_box  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--paths", default="gpu,cpu")
    parser.add_argument("--dts", default="default,0.01")
    parser.add_argument("--tans", default="0.45")
    parser.add_argument("--halves", default="0.03,0.05,0.08")
    args = parser.parse_args()
    dts = [None if d == "default" else float(d) for d in args.dts.split(",")]
    tans = [float(t) for t in args.tans.split(",")]

    bodies = [(f"cube {half:g}", lambda s, half=half: cube_on_a_pinned_box(s, half))
              for half in (float(h) for h in args.halves.split(","))]
    report(bodies, args.paths.split(","), dts, tans, args.frames, "pair_creep_")


if __name__ == "__main__":
    main()
