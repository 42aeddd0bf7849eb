import os
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1]
SOURCE = PACKAGE.parents[1]
sys.path.insert(0, str(PACKAGE))


@pytest.fixture
def veltor_program():
    """The real-mode simulator (UART0 carries the link)."""
    path = os.environ.get("VELTOR", str(SOURCE / "build/host-real/sim/veltor"))
    if not os.path.exists(path):
        pytest.fail(f"{path} not built (cmake --build --preset host-real)")
    return path


@pytest.fixture
def examples():
    return SOURCE / "examples"
