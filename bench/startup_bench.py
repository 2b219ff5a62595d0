#!/usr/bin/env python3
"""Start-up time (process start to the server accepting connections), idle resident memory and
mapped shared libraries of Клипсор in browser mode (no display named, so a window module beside
the program stays unloaded), next to `python3 -m http.server` measured the same way in the same run.
Several programs (say, two builds) are measured in turn in the same run.

Usage: bench/startup_bench.py [program ...] [runs]   (default: build/klipsor, 10 runs)"""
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
    with open(f"/proc/{p.pid}/maps") as f:
        libs = len({l.split()[-1] for l in f if ".so" in l.split()[-1]})
    p.kill()
    p.wait()
    return ready, rss_kb, libs


def main():
    args = sys.argv[1:]
    runs = int(args.pop()) if args and args[-1].isdigit() else 10
    programs = [os.path.abspath(a) for a in args] or [os.path.abspath("build/klipsor")]
    tmp = tempfile.mkdtemp(prefix="klbench_")
    results = {p: [] for p in programs}
    results["python3 -m http.server"] = []
    for _ in range(runs):
        for program in programs:
            port = free_port()
            env = dict(os.environ, KL_PORT=str(port), KL_LOG=os.path.join(tmp, "bench.log"),
                       PATH=os.path.join(tmp, "empty"), FFMPEG_BIN="/usr/bin/ffmpeg", FFPROBE_BIN="/usr/bin/ffprobe")
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            results[program].append(measure([program], env, port))
        port = free_port()
        results["python3 -m http.server"].append(
            measure([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", tmp],
                    dict(os.environ), port))
    med = lambda xs: sorted(xs)[len(xs) // 2]
    ref_t = med([r[0] for r in results["python3 -m http.server"]])
    ref_m = med([r[1] for r in results["python3 -m http.server"]])
    for program in programs:
        module = os.path.join(os.path.dirname(program), "klipsor-window.so")
        print(f"{program}: window module beside it: {'yes' if os.path.exists(module) else 'no'}")
    width = max(28, *(len(n) for n in results))
    print(f"{'program':{width}} {'ready (median ms)':>18} {'ratio':>7} {'idle RSS (KiB)':>15} {'ratio':>7} {'libs':>5}")
    for name, rs in results.items():
        t, m, n = med([r[0] for r in rs]), med([r[1] for r in rs]), med([r[2] for r in rs])
        print(f"{name:{width}} {t * 1000:18.1f} {t / ref_t:7.2f} {m:15d} {m / ref_m:7.2f} {n:5d}")


if __name__ == "__main__":
    main()
