"""Set-up: the packages the bench needs, the tool's build and the C baselines."""

import os
import shutil
import subprocess

from .env import BENCH, BUILD, CBIN, PREV_BUILD, PREV_COMMIT, PREV_SRC, QB, QB_PREV, ROOT, log


def ensure_prev():
    """The previous runtime: a Release build of PREV_COMMIT from `git archive`
    (never the working tree), made once and kept, stamped with its commit."""
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", f"{PREV_COMMIT}^{{commit}}"], capture_output=True,
                            text=True, check=True, timeout=60).stdout.strip()
    stamp = os.path.join(PREV_BUILD, ".prev-build")
    try:
        if open(stamp).read().strip() == commit and os.access(QB_PREV, os.X_OK):
            return
    except OSError:
        pass
    log(f"building the previous runtime ({commit[:7]}) into {os.path.relpath(PREV_BUILD, ROOT)}/ (Release)")
    for d in (PREV_SRC, PREV_BUILD):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(PREV_SRC)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", "--format=tar", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", PREV_SRC], stdin=archive.stdout, check=True, timeout=300)
    archive.stdout.close()
    if archive.wait(timeout=60) != 0:
        raise RuntimeError(f"git archive {commit} failed")
    subprocess.run(["cmake", "-S", PREV_SRC, "-B", PREV_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQB_BUILD_TESTS=OFF", "-DQB_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run(["cmake", "--build", PREV_BUILD, "-j2", "--target", "quillbarrow"], check=True,
                   stdout=subprocess.DEVNULL, timeout=3600)
    with open(stamp, "w") as f:
        f.write(commit + "\n")


def ensure_tools(build, prev=False):
    # The project's own packages first (a quick check when all are there).
    subprocess.run([os.path.join(ROOT, "scripts", "bootstrap")], check=True, stdout=subprocess.DEVNULL)
    need = [p for p, b in (("irtt", "irtt"), ("sockperf", "sockperf")) if not shutil.which(b)]
    if need:
        log(f"installing {' '.join(need)} from Debian")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *need], check=True, env=env)
    if build or not os.path.exists(QB):
        if not os.path.exists(os.path.join(BUILD, "build.ninja")):
            subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "quillbarrow"], check=True,
                       stdout=subprocess.DEVNULL)
    if prev:
        ensure_prev()
    os.makedirs(CBIN, exist_ok=True)
    for prog in ("echo_server", "floor_client", "pingpong", "loadgen", "lo_capture", "syscall_cost"):
        src = os.path.join(BENCH, "c", f"{prog}.c")
        dst = os.path.join(CBIN, prog)
        deps = [src, os.path.join(BENCH, "c", "common.h")]
        if not os.path.exists(dst) or any(os.path.getmtime(d) > os.path.getmtime(dst) for d in deps):
            subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", dst, src, "-lpthread"], check=True)
