#!/usr/bin/env python3
"""Scores pose_demo against our own hand-checked keypoints of the shared media.

Runs pose_demo once per picture and clip of the annotation set (clips up to
the last annotated frame) with --coco-json and the options given after --,
then scores the results with the public object keypoint similarity (OKS):

  OKS = sum_i exp(-d_i^2 / (2 s^2 k_i^2)) * [v_i > 0] / sum_i [v_i > 0]

d_i the distance between found and annotated point i, s^2 the person's area
(the annotated box's width times height: we have no outlines), k_i twice the
point's published constant. People are matched greedily, highest score first,
at most 20 per image; a found person in an ignore box is neither right nor
wrong. Prints AP (mean over OKS 0.50:0.05:0.95, 101-point interpolated),
AP50, AP75, recall and precision at OKS 0.5, the share of annotated joints
the matched people lack (over the joints the program ever gives), and the
frames per second of the runs.

  keypoint_accuracy.py --pose-demo BIN --model M --keys K [--label L] [--json] -- [OPTIONS...]
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ANNOTATIONS = os.path.join(HERE, "..", "tests", "data", "keypoints", "shared_media_keypoints.json")
DEFAULT_MEDIA = os.path.join(os.environ.get("POSE_SHARED_DIR", os.path.join(HERE, "..", "..", "shared")), "media")

# The published per-point constants of the 17 COCO body points.
SIGMAS = [0.026, 0.025, 0.025, 0.035, 0.035, 0.079, 0.079, 0.072, 0.072, 0.062, 0.062, 0.107, 0.107, 0.087, 0.087,
          0.089, 0.089]
THRESHOLDS = [0.5 + 0.05 * i for i in range(10)]
MAX_PEOPLE = 20


def oks(found, truth, area):
    total, count = 0.0, 0
    for i, sigma in enumerate(SIGMAS):
        if truth[3 * i + 2] <= 0:
            continue
        count += 1
        dx = found[3 * i] - truth[3 * i]
        dy = found[3 * i + 1] - truth[3 * i + 1]
        k = 2.0 * sigma
        total += math.exp(-(dx * dx + dy * dy) / (2.0 * max(area, 1.0) * k * k))
    return total / count if count else 0.0


def inside_ignore(found, boxes):
    points = [(found[3 * i], found[3 * i + 1]) for i in range(17) if found[3 * i + 2] > 0]
    if not points:
        return False
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    return any(b[0] <= cx <= b[0] + b[2] and b[1] <= cy <= b[1] + b[3] for b in boxes)


def match_image(found, truths, ignores, threshold):
    """Per found person (score order): the matched truth index, -1 wrong, None ignored."""
    taken = set()
    result = []
    for person in found:
        best, best_oks = -1, threshold
        for t, truth in enumerate(truths):
            if t in taken:
                continue
            value = oks(person["keypoints"], truth["keypoints"], truth["area"])
            if value >= best_oks:
                best, best_oks = t, value
        if best >= 0:
            taken.add(best)
            result.append(best)
        elif inside_ignore(person["keypoints"], ignores):
            result.append(None)
        else:
            result.append(-1)
    return result


def average_precision(scored, truth_count):
    """scored: (score, right) over all images; 101-point interpolated AP."""
    scored.sort(key=lambda s: -s[0])
    right = wrong = 0
    precision, recall = [], []
    for _, ok in scored:
        right += ok
        wrong += not ok
        precision.append(right / (right + wrong))
        recall.append(right / truth_count)
    for i in range(len(precision) - 2, -1, -1):
        precision[i] = max(precision[i], precision[i + 1])
    total = 0.0
    j = 0
    for step in range(101):
        level = step / 100.0
        while j < len(recall) and recall[j] < level:
            j += 1
        total += precision[j] if j < len(recall) else 0.0
    return total / 101.0


def score(annotations, found_by_image):
    truths = {}
    for a in annotations["annotations"]:
        truths.setdefault(a["image_id"], []).append(a)
    ignores = {}
    for g in annotations.get("ignore", []):
        ignores.setdefault(g["image_id"], []).append(g["bbox"])
    truth_count = len(annotations["annotations"])
    given = set()
    for people in found_by_image.values():
        for p in people:
            given.update(i for i in range(17) if p["keypoints"][3 * i + 2] > 0)
    aps = []
    at_half = None
    for threshold in THRESHOLDS:
        scored = []
        matches = {}
        for image in annotations["images"]:
            found = sorted(found_by_image.get(image["id"], []), key=lambda p: -p["score"])[:MAX_PEOPLE]
            result = match_image(found, truths.get(image["id"], []), ignores.get(image["id"], []), threshold)
            matches[image["id"]] = (found, result)
            scored.extend((p["score"], m is not None and m >= 0) for p, m in zip(found, result) if m is not None)
        aps.append(average_precision(scored, truth_count))
        if threshold == THRESHOLDS[0]:
            at_half = matches
    right = wrong = missing = annotated = 0
    for image_id, (found, result) in at_half.items():
        for person, m in zip(found, result):
            if m is None:
                continue
            if m < 0:
                wrong += 1
                continue
            right += 1
            truth = truths[image_id][m]["keypoints"]
            for i in given:
                if truth[3 * i + 2] > 0:
                    annotated += 1
                    missing += person["keypoints"][3 * i + 2] <= 0
    return {
        "AP": 100.0 * sum(aps) / len(aps),
        "AP50": 100.0 * aps[0],
        "AP75": 100.0 * aps[5],
        "recall": 100.0 * right / truth_count,
        "precision": 100.0 * right / (right + wrong) if right + wrong else 0.0,
        "missing": 100.0 * missing / annotated if annotated else 0.0,
        "people": truth_count,
    }


def run_program(args, annotations, options, folder):
    """Runs pose_demo per media file; returns the found people by annotation image id, and frames and seconds."""
    by_file = {}
    for image in annotations["images"]:
        by_file.setdefault(image["file"], []).append(image)
    found = {}
    frames = seconds = 0.0
    for index, (name, images) in enumerate(sorted(by_file.items())):
        path = os.path.join(args.media, name)
        results = os.path.join(folder, "run%d.json" % index)
        command = [args.pose_demo, "--model", args.model, "--keys", args.keys, "--no-window", "--quiet", "--profile",
                   "--coco-json", results]
        if name.endswith(".png"):
            command += ["--image", path, "--max-frames", "1"]
        else:
            command += ["--max-frames", str(max(i["frame"] for i in images) + 1), path]
        run = subprocess.run(command + options, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("keypoint_accuracy: pose_demo failed on %s: %s" % (name, run.stderr.strip()))
        rate = re.search(r"frames: (\d+) in ([\d.]+) s", run.stderr)
        if rate:
            frames += float(rate.group(1))
            seconds += float(rate.group(2))
        with open(results) as f:
            people = json.load(f)
        with open(os.path.join(folder, "run%d.images.json" % index)) as f:
            run_images = json.load(f)["images"]
        id_of_frame = {i.get("frame", 0): i["id"] for i in run_images}
        for image in images:
            run_id = id_of_frame.get(image["frame"])
            found[image["id"]] = [p for p in people if p["image_id"] == run_id]
    return found, frames, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pose-demo", default=os.path.join(HERE, "..", "build", "src", "demo", "pose_demo"))
    parser.add_argument("--model", default="model.bin")
    parser.add_argument("--keys", default=os.environ.get("POSE_MODEL_KEYS", ""))
    parser.add_argument("--annotations", default=DEFAULT_ANNOTATIONS)
    parser.add_argument("--media", default=DEFAULT_MEDIA)
    parser.add_argument("--label", default="", help="the first column of the table row")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    parser.add_argument("options", nargs="*", help="pose_demo options, after --")
    args = parser.parse_args()
    with open(args.annotations) as f:
        annotations = json.load(f)
    with tempfile.TemporaryDirectory() as folder:
        started = time.time()
        found, frames, seconds = run_program(args, annotations, args.options, folder)
    figures = score(annotations, found)
    figures["fps"] = frames / seconds if seconds else 0.0
    figures["frames"] = int(frames)
    figures["wall_seconds"] = time.time() - started
    if args.json:
        print(json.dumps(figures))
        return
    label = args.label or (" ".join(args.options) if args.options else "default")
    print("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f%% | %.1f |" %
          (label, figures["AP"], figures["AP50"], figures["AP75"], figures["precision"], figures["recall"],
           figures["missing"], figures["fps"]))


if __name__ == "__main__":
    main()
