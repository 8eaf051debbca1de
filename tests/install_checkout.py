"""Set-up step of tests/run: brings the running interpreter's environment up to date.

    python tests/install_checkout.py [--deps-only]

Installs the build requirements (pyproject's build-system table, plus CMake and Ninja where the
machine lacks them), the runtime and `test` requirements, and then (unless --deps-only) the package
itself from this checkout, built without isolation in scikit-build-core's persistent build
directory so that a change rebuilds only what it touches.

A stamp per environment under build/tests-run/ records what was installed. When the stamp still
matches (same pyproject, same sources, the installed copy still the one built from this checkout)
nothing is installed and nothing is printed.
"""
import hashlib
import importlib.metadata as md
import json
import re
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Folders that do not go into the installed package: a change there needs no reinstall.
NOT_INSTALLED = ("tests/", "bench/", "examples/", ".ci/")


def say(line):
    print(f"tests/run: {line}", flush=True)


def fail(line):
    print(f"tests/run: {line}", file=sys.stderr, flush=True)
    sys.exit(1)


def digest(chunks):
    h = hashlib.sha256()
    for chunk in chunks:
        h.update(chunk)
        h.update(b"\0")
    return h.hexdigest()


def source_files():
    """The files of the checkout that the package is built from, in a fixed order."""
    try:
        out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             cwd=ROOT, capture_output=True, check=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):  # not a git checkout: every file outside build/
        names = [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                 if p.is_file() and not any(part.startswith(".") or part in ("build", "__pycache__")
                                            for part in p.relative_to(ROOT).parts)]
    return sorted(n for n in names if not n.startswith(NOT_INSTALLED) and (ROOT / n).is_file())


def sources_digest():
    return digest(x for n in source_files() for x in (n.encode(), (ROOT / n).read_bytes()))


def requirement_name(req):
    return re.match(r"[A-Za-z0-9._-]+", req).group(0)


def missing(reqs):
    """Requirements with no installed distribution of that name (versions are pip's business)."""
    out = []
    for req in reqs:
        try:
            md.distribution(requirement_name(req))
        except md.PackageNotFoundError:
            out.append(req)
    return out


def pip(*args):
    cmd = [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args]
    if subprocess.run(cmd, cwd=ROOT).returncode != 0:
        fail("pip could not install " + " ".join(a for a in args if not a.startswith("-")))


def installed_copy():
    """(direct-url, RECORD digest) of the installed velmora, or None where it is not installed."""
    try:
        dist = md.distribution("velmora")
    except md.PackageNotFoundError:
        return None
    url = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
    return url, digest([(dist.read_text("RECORD") or "").encode()])


def check_environment():
    if sys.prefix == sys.base_prefix and (Path(sysconfig.get_path("stdlib")) / "EXTERNALLY-MANAGED").exists():
        fail(f"{sys.executable} belongs to the system and takes no packages; run tests/run in a virtual "
             "environment (python3 -m venv .venv && . .venv/bin/activate)")


def build_requirements(project):
    """pyproject's build requirements, then what scikit-build-core adds on this machine (cmake, ninja)."""
    reqs = project["build-system"]["requires"]
    if missing(reqs):
        pip(*reqs)
    extra = subprocess.run(
        [sys.executable, "-c", "from scikit_build_core.build import get_requires_for_build_wheel as g; "
                               "print(*g(), sep='\\n')"],
        cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()
    return reqs + extra


def main():
    deps_only = "--deps-only" in sys.argv[1:]
    stamp_dir = ROOT / "build" / "tests-run"
    env_key = hashlib.sha256(sys.prefix.encode()).hexdigest()[:16]
    deps_stamp = stamp_dir / f"{env_key}.deps"
    pkg_stamp = stamp_dir / f"{env_key}.package"

    pyproject = (ROOT / "pyproject.toml").read_bytes()
    project = tomllib.loads(pyproject.decode())
    runtime = project["project"].get("dependencies", []) + project["project"]["optional-dependencies"]["test"]
    deps_key = digest([pyproject])

    stale_deps = (not deps_stamp.exists() or deps_stamp.read_text() != deps_key
                  or missing(project["build-system"]["requires"] + runtime))
    if stale_deps:
        check_environment()
        say("installing the build and test requirements into " + sys.prefix)
        build = build_requirements(project)
        pip(*build, *runtime)
        if missing(build + runtime):
            fail("still missing after pip install: " + ", ".join(missing(build + runtime)))
        stamp_dir.mkdir(parents=True, exist_ok=True)
        deps_stamp.write_text(deps_key)

    if deps_only:
        return
    src = sources_digest()
    here = ROOT.as_uri()
    copy = installed_copy()
    if copy and copy[0] == here and pkg_stamp.exists() and pkg_stamp.read_text() == f"{src}\n{copy[1]}":
        return
    check_environment()
    say("building velmora from this checkout and installing it into " + sys.prefix)
    pip("--no-build-isolation", f"{ROOT}[test]")
    copy = installed_copy()
    if not copy or copy[0] != here:
        fail("the installed velmora is not the one of this checkout")
    stamp_dir.mkdir(parents=True, exist_ok=True)
    pkg_stamp.write_text(f"{src}\n{copy[1]}")


if __name__ == "__main__":
    main()
