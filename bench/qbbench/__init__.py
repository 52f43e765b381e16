"""bench/run's parts, and the helpers bench/profile, bench/depth and
bench/metrics borrow from it.

  env        paths, ports, the key, log() and median()
  proc       Proc (a time-bounded child), cpu_ns, mem_kib, udp_drops, waits
  programs   the tool, the C baselines and irtt started as Procs; records
  capture    the AF_PACKET capture of lo and the send-grid statistics
  build      packages, the tool's build, the C baselines
  scenarios  idle, rtt, rate, server, memory: run(cfg) each
  report     targets, verdicts and the Markdown table
  main       options, the run loop, the result files

The names the sibling scripts use are re-exported here. The scratch
directory is not (it is reassigned): set and read it as env.TMP.
"""

from .build import ensure_tools  # noqa: F401
from .env import *  # noqa: F401,F403
from .proc import *  # noqa: F401,F403
from .programs import *  # noqa: F401,F403
