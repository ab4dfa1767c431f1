"""What the build delivers: two extension modules, exporting only their init functions."""

import subprocess
import sysconfig

import pytest

from kit import BUILD, ROOT

EXT = sysconfig.get_config_var("EXT_SUFFIX")
LIBS = {"sitenest": f"core/sitenest{EXT}", "shipwarden": f"shipwarden{EXT}"}


def test_build_python_holds_only_the_deliverables():
    found = sorted(str(p.relative_to(BUILD / "python")) for p in (BUILD / "python").rglob("*")
                   if p.is_file())
    allowed = set(LIBS.values()) | {"core/sitenest.pyi", "shipwarden.pyi"}
    assert set(LIBS.values()) <= set(found) and set(found) <= allowed


def dynamic(path, flag):
    return subprocess.run(["readelf", "--wide", flag, str(path)], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("name", LIBS)
def test_only_the_init_function_is_exported(name):
    table = dynamic(BUILD / "python" / LIBS[name], "--dyn-syms")
    exported = {line.split()[7] for line in table.splitlines()
                if len(line.split()) >= 8 and line.split()[6] != "UND" and line.split()[4] in ("GLOBAL", "WEAK")
                and line.split()[3] in ("FUNC", "OBJECT")}
    assert exported == {f"PyInit_{name}"}


@pytest.mark.parametrize("name", LIBS)
def test_links_against_no_libpython(name):
    needed = [line for line in dynamic(BUILD / "python" / LIBS[name], "--dynamic").splitlines()
              if "(NEEDED)" in line]
    assert needed and not any("libpython" in line for line in needed)


def test_cmake_install_places_the_modules(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    for rel in LIBS.values():
        assert (tmp_path / rel).is_file()
    assert not (tmp_path / "core" / "__init__.py").exists()
