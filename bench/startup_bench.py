#!/usr/bin/env python3
"""Start-up time (process start to the server accepting connections) and idle resident memory of
Клипсор, next to `python3 -m http.server` measured the same way in the same run.

Usage: bench/startup_bench.py [build/klipsor] [runs]"""
import os, socket, subprocess, sys, tempfile, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(argv, env, port):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.05):
                break
        except OSError:
            time.sleep(0.001)
    ready = time.perf_counter() - t0
    time.sleep(1.5)  # idle: start-up work (tool checks, browser timer) is over
    with open(f"/proc/{p.pid}/status") as f:
        rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    p.kill()
    p.wait()
    return ready, rss_kb


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/klipsor")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tmp = tempfile.mkdtemp(prefix="klbench_")
    results = {"klipsor": [], "python3 -m http.server": []}
    for _ in range(runs):
        port = free_port()
        env = dict(os.environ, KL_PORT=str(port), KL_LOG=os.path.join(tmp, "bench.log"),
                   PATH=os.path.join(tmp, "empty"), FFMPEG_BIN="/usr/bin/ffmpeg", FFPROBE_BIN="/usr/bin/ffprobe")
        results["klipsor"].append(measure([program], env, port))
        port = free_port()
        results["python3 -m http.server"].append(
            measure([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", tmp],
                    dict(os.environ), port))
    med = lambda xs: sorted(xs)[len(xs) // 2]
    ref_t = med([r[0] for r in results["python3 -m http.server"]])
    ref_m = med([r[1] for r in results["python3 -m http.server"]])
    print(f"{'program':28} {'ready (median ms)':>18} {'ratio':>7} {'idle RSS (KiB)':>15} {'ratio':>7}")
    for name, rs in results.items():
        t, m = med([r[0] for r in rs]), med([r[1] for r in rs])
        print(f"{name:28} {t * 1000:18.1f} {t / ref_t:7.2f} {m:15d} {m / ref_m:7.2f}")


if __name__ == "__main__":
    main()
