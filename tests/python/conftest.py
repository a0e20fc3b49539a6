# Makes the built module importable: TOLV_PY_BUILD names the folder that holds it;
# without it, PYTHONPATH is used, with <repository>/build/python as the fallback.
import os
import sys

_repository = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_build = os.environ.get("TOLV_PY_BUILD")
if _build:
    sys.path.insert(0, _build)
else:
    sys.path.append(os.path.join(_repository, "build", "python"))
