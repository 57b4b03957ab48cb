"""The module refuses to load under another interpreter version."""

import glob
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import sorvane


def other_python(minor: str) -> str:
    found = shutil.which(f"python3.{minor}")
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    candidates = sorted(glob.glob(os.path.join(root, "versions", f"3.{minor}.*", "bin", "python3")))
    for candidate in [found, *candidates]:
        if candidate and subprocess.run([candidate, "-V"], capture_output=True).returncode == 0:
            return candidate
    pytest.fail(f"no Python 3.{minor} on this machine to check the version guard with")


def import_under(python: str, tmp_path: Path) -> subprocess.CompletedProcess:
    shutil.copy(sorvane.__file__, tmp_path / "sorvane.so")  # a plain name any version will try
    code = "import sorvane"
    return subprocess.run([python, "-c", code], cwd=tmp_path, capture_output=True, text=True)


def test_python_311_gets_the_version_mismatch_text(tmp_path):
    python = other_python("11")
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    run = import_under(python, tmp_path)
    assert run.returncode != 0
    expected = (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
    assert expected in run.stderr


def test_python_313_refuses_with_an_import_error(tmp_path):
    run = import_under(other_python("13"), tmp_path)
    assert run.returncode != 0
    assert "ImportError" in run.stderr
