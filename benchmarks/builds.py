"""The builds the benchmark measures: keldrin's two, made through scripts/ where they are missing or
behind, and the baseline module, built here with the module's own C++ compiler and flags."""

import json
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11

from project import CACHE, ROOT, STANDIN_BUILD, fail, run_project_step

BASELINE_SOURCES = Path(__file__).resolve().parent / "baseline"
BASELINE_BUILD = CACHE / "baseline"
# What the module's build settles and the baseline's takes over (the build type's own flags too).
TAKEN_OVER = ("CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_MODULE_LINKER_FLAGS", "Python_EXECUTABLE",
              "pybind11_DIR")


def installed_module():
    return next(Path(sysconfig.get_paths()["platlib"]).glob("keldrin.*.so"), None)


def prepare_module_builds(standin_build):
    """The pip-installed module, installed when it is missing; the stand-in build, brought up to date
    by its own build step (quick when nothing changed), or one built elsewhere, taken as it is. Both
    through scripts/, as the project's commands make them. Returns the two modules' files."""
    if installed_module() is None:
        run_project_step("install_module")
    # CMake's file API answers at the next configure, which the build step runs. Another build is
    # left to its owner to configure again: it may need what only they know (CUDACXX, say).
    ask_file_api(standin_build)
    if standin_build == STANDIN_BUILD:
        run_project_step("build_standin")
    if not file_api_replied(standin_build):
        fail(f"{standin_build} has no answer of CMake's file API yet, which tells its compile flags: "
             f"configure it once more (cmake {standin_build}), with the environment it was made in")
    standin_module = next(standin_build.glob("keldrin.*.so"), None)
    if standin_module is None:
        fail(f"no stand-in build of keldrin in {standin_build}")
    return standin_module, installed_module()


def file_api(build_dir, part):
    return build_dir / ".cmake" / "api" / "v1" / part


def ask_file_api(build_dir):
    query = file_api(build_dir, "query")
    query.mkdir(parents=True, exist_ok=True)
    for kind in ("codemodel-v2", "toolchains-v1"):
        (query / kind).touch()


def read_cache(build_dir):
    entries = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line and not line.startswith(("#", "//")) and "=" in line:
            key, value = line.split("=", 1)
            entries[key.split(":", 1)[0]] = value
    return entries


def file_api_replied(build_dir):
    return any(file_api(build_dir, "reply").glob("index-*.json"))


def cxx_settings(build_dir, target):
    """The C++ compiler and what CMake passes it for `target`'s C++ files and link, from the build's
    file API reply: the same for any generator. Paths to the exports map are left out."""
    reply = file_api(build_dir, "reply")
    indexes = sorted(reply.glob("index-*.json"))  # the newest sorts last
    if not indexes:
        fail(f"CMake left no file API reply in {reply}")

    def load(name):
        return json.loads((reply / name).read_text())

    objects = {o["kind"]: o["jsonFile"] for o in load(indexes[-1].name)["objects"]}
    targets = load(objects["codemodel"])["configurations"][0]["targets"]
    details = load(next(t["jsonFile"] for t in targets if t["name"] == target))
    group = next(g for g in details["compileGroups"] if g["language"] == "CXX")
    link = [f["fragment"] for f in details["link"]["commandFragments"]
            if f["role"] == "flags" and f["fragment"] and "--version-script=" not in f["fragment"]]
    toolchains = load(objects["toolchains"])["toolchains"]
    compiler = next(t["compiler"] for t in toolchains if t["language"] == "CXX")
    return {"compiler": compiler["path"], "version": f"{compiler['id']} {compiler['version']}",
            "compile": " ".join(f["fragment"] for f in group.get("compileCommandFragments", [])),
            "link": " ".join(link)}


def build_baseline(standin_build):
    """Builds benchmarks/baseline with the stand-in build's compiler, build type and flags, and checks
    that CMake gave the two the same compile and link flags. Returns the baseline's module file and
    the settings."""
    module_cache = read_cache(standin_build)
    build_type = module_cache.get("CMAKE_BUILD_TYPE", "")
    names = [*TAKEN_OVER, "CMAKE_BUILD_TYPE"]
    if build_type:
        names += [f"CMAKE_CXX_FLAGS_{build_type.upper()}", f"CMAKE_MODULE_LINKER_FLAGS_{build_type.upper()}"]
    settings = {name: module_cache[name] for name in names if name in module_cache}
    # Another compiler needs a new cache: CMake keeps the first one it found.
    if (BASELINE_BUILD / "CMakeCache.txt").exists() and \
            read_cache(BASELINE_BUILD).get("CMAKE_CXX_COMPILER") != settings.get("CMAKE_CXX_COMPILER"):
        shutil.rmtree(BASELINE_BUILD)
    ask_file_api(BASELINE_BUILD)
    steps = [["cmake", "-S", str(BASELINE_SOURCES), "-B", str(BASELINE_BUILD),
              *[f"-D{name}={value}" for name, value in settings.items()]],
             ["cmake", "--build", str(BASELINE_BUILD), "--parallel"]]
    for step in steps:
        process = subprocess.run(step, capture_output=True, text=True)
        if process.returncode != 0:
            fail(f"building the baseline failed:\n{' '.join(step)}\n{process.stdout}{process.stderr}")
    module = cxx_settings(standin_build, "keldrin")
    baseline = cxx_settings(BASELINE_BUILD, "keldrin_baseline")
    if module != baseline:
        fail(f"the baseline is not built like the module: module {module}, baseline {baseline}")
    built = next(BASELINE_BUILD.glob("keldrin_baseline.*.so"), None)
    if built is None:
        fail(f"the baseline build made no module in {BASELINE_BUILD.relative_to(ROOT)}")
    return built, {**module, "pybind11": pybind11.__version__}
