"""Set-up: the packages the bench needs, the tool's build and the C baselines."""

import os
import shutil
import subprocess

from .env import BENCH, BUILD, CBIN, QB, ROOT, log

def ensure_tools(build):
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
    os.makedirs(CBIN, exist_ok=True)
    for prog in ("echo_server", "floor_client", "pingpong", "loadgen", "lo_capture", "syscall_cost"):
        src = os.path.join(BENCH, "c", f"{prog}.c")
        dst = os.path.join(CBIN, prog)
        deps = [src, os.path.join(BENCH, "c", "common.h")]
        if not os.path.exists(dst) or any(os.path.getmtime(d) > os.path.getmtime(dst) for d in deps):
            subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", dst, src, "-lpthread"], check=True)
