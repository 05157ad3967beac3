"""Settings of the Python module's tests: where the programs, the packed model and the shared media are.

Run by CTest (test python_module), which sets POSE_DEMO_BIN, POSE_MODEL_TOOL_BIN, E2E_WORK (the packed model
of the e2e_model fixture: model.bin, model.keys) and PYTHONPATH (the built module). POSE_SHARED_DIR overrides
the shared folder the build was configured with (POSE_SHARED_DIR_DEFAULT).
"""
import os
import pathlib

import pytest


def _setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"{name} is not set: run these tests through ctest -R python_module", returncode=2)
    return value


@pytest.fixture(scope="session")
def programs():
    return {"pose_demo": _setting("POSE_DEMO_BIN"), "pose_model_tool": _setting("POSE_MODEL_TOOL_BIN")}


@pytest.fixture(scope="session")
def packed_model():
    work = pathlib.Path(_setting("E2E_WORK"))
    return {"model": str(work / "model.bin"), "keys": str(work / "model.keys")}


@pytest.fixture(scope="session")
def media_dir():
    shared = os.environ.get("POSE_SHARED_DIR") or _setting("POSE_SHARED_DIR_DEFAULT")
    return pathlib.Path(shared) / "media"
