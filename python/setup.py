# SPDX-License-Identifier: MIT
"""Builds quorbel._core with the project's CMake (the QUORBEL_PYTHON target),
so that the engine is compiled with the project's own flags.

  QUORBEL_CMAKE_ARGS   extra arguments for cmake, e.g. -DQUORBEL_WERROR=ON
  QUORBEL_BUILD_DIR    CMake's build folder, an absolute path (default: one under build/)
  CMAKE_BUILD_PARALLEL_LEVEL  jobs of the build (default: the processors)
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    if not (ROOT / "src" / "engine").is_dir():
        raise SystemExit(f"build the package from the Quorbel source tree (python/ in it); {ROOT} is not one")
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Quorbel VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        import pybind11

        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        given = os.environ.get("QUORBEL_BUILD_DIR")
        if given and not os.path.isabs(given):
            raise SystemExit(f"QUORBEL_BUILD_DIR must be an absolute path (pip builds from elsewhere): {given}")
        build_dir = Path(given or Path(self.build_temp) / "cmake").resolve()
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUORBEL_PYTHON=ON", "-DQUORBEL_BUILD_TESTS=OFF", "-DQUORBEL_BUILD_BENCH=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DQUORBEL_PYTHON_OUTPUT_DIR={build_dir / 'module'}",
        ] + shlex.split(os.environ.get("QUORBEL_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quorbel_python", "-j", jobs], check=True)
        # Built in CMake's own folder, then copied: setuptools' build/ is
        # shared by every build of this source tree.
        built = build_dir / "module" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("quorbel._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
