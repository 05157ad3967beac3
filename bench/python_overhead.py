#!/usr/bin/env python3
"""The Python module's overhead over the C++ library, per frame, on the same clip.

    python3 bench/python_overhead.py BUILD_DIR MODEL KEYS CLIP [THREADS] [ROUNDS]

Run with the build's module on PYTHONPATH (BUILD_DIR/python). Each round times the library in C++
(BUILD_DIR/bench/estimate_timing, a process of its own) and then the module here, on the clip's frames decoded
beforehand, each with one untimed frame first: the median per frame of each, and the overhead of the module as
the ratio of the two. The rounds alternate so that a change in the machine's load meets both alike. Last, one
run of the whole program (pose_demo --threads THREADS, decoding included) and of a Python loop reading the clip
with OpenCV, each as wall time per frame.
"""
import re
import statistics
import subprocess
import sys
import time

import cv2

import pose_demo


def python_median(estimator, frames):
    estimator.estimate(frames[0])
    estimator.reset()
    times = []
    for frame in frames:
        start = time.perf_counter()
        estimator.estimate(frame)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    build, model, keys, clip = sys.argv[1:5]
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    capture = cv2.VideoCapture(clip)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    estimator = pose_demo.Estimator(model, keys, threads=threads)
    cpp, python = [], []
    for _ in range(rounds):
        out = subprocess.run([f"{build}/bench/estimate_timing", model, keys, clip, str(threads)], check=True,
                             capture_output=True, text=True).stdout
        cpp.append(float(re.search(r"ms per frame: ([0-9.]+)", out).group(1)))
        python.append(python_median(estimator, frames))
    print(f"{len(frames)} frames, {threads} engine threads, {rounds} rounds")
    print("C++ library   ms per frame: " + " ".join(f"{value:.2f}" for value in cpp))
    print("Python module ms per frame: " + " ".join(f"{value:.2f}" for value in python))
    overhead = statistics.median(python) / statistics.median(cpp) - 1.0
    print(f"overhead of the module: {overhead * 100:+.1f}% (median of the rounds' medians)")

    report = subprocess.run([f"{build}/src/demo/pose_demo", "--no-window", "--quiet", "--profile", "--threads",
                             str(threads), "--model", model, "--keys", keys, "--json", "/dev/null", clip], check=True,
                            capture_output=True, text=True).stderr
    program = float(re.search(r"wall time per frame ([0-9.]+) ms", report).group(1))
    estimator.reset()
    start = time.perf_counter()
    capture = cv2.VideoCapture(clip)
    count = 0
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        estimator.estimate(frame)
        count += 1
    loop = (time.perf_counter() - start) * 1000.0 / count
    print(f"whole runs, wall time per frame: pose_demo {program:.2f} ms, Python loop reading with OpenCV {loop:.2f} ms")


if __name__ == "__main__":
    main()
