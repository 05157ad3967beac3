#!/usr/bin/env python3
"""The keypoint scorer on our own annotation set: the set scored against itself
is perfect, and known faults (moved points, missing joints, extra people,
people in ignore boxes, a lower score for the right person) cost what the
formula says."""
import copy
import json
import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import keypoint_accuracy as scorer  # noqa: E402

ANNOTATIONS = os.path.join(HERE, "..", "data", "keypoints", "shared_media_keypoints.json")


def load():
    with open(ANNOTATIONS) as f:
        return json.load(f)


def perfect(annotations):
    """Results that give every annotated person exactly, score 1."""
    found = {}
    for a in annotations["annotations"]:
        found.setdefault(a["image_id"], []).append({"keypoints": list(a["keypoints"]), "score": 1.0})
    return found


class AnnotationSet(unittest.TestCase):
    def test_set_is_well_formed(self):
        annotations = load()
        images = {i["id"]: i for i in annotations["images"]}
        self.assertGreaterEqual(len(annotations["annotations"]), 40)
        self.assertEqual(len(annotations["keypoint_names"]), 17)
        for a in annotations["annotations"]:
            image = images[a["image_id"]]
            self.assertEqual(len(a["keypoints"]), 51)
            self.assertEqual(a["num_keypoints"], sum(1 for i in range(17) if a["keypoints"][3 * i + 2] > 0))
            self.assertGreater(a["area"], 0)
            for i in range(17):
                x, y, v = a["keypoints"][3 * i:3 * i + 3]
                self.assertIn(v, (0, 1, 2))
                if v:
                    self.assertTrue(0 <= x <= image["width"] and 0 <= y <= image["height"], (a["id"], i))
            for name in a.get("unsure", []):
                self.assertIn(name, annotations["keypoint_names"])


class Scorer(unittest.TestCase):
    def test_oks_of_a_moved_point(self):
        truth = [0.0] * 51
        truth[3 * 5:3 * 5 + 3] = [100.0, 100.0, 2]  # left shoulder only
        area = 400.0
        k = 2 * scorer.SIGMAS[5]
        cases = [(0.0, 1.0), (3.0, math.exp(-9.0 / (2 * area * k * k))), (1000.0, 0.0)]
        for shift, want in cases:
            found = list(truth)
            found[3 * 5] += shift
            self.assertAlmostEqual(scorer.oks(found, truth, area), want, places=6, msg=shift)

    def test_faults_cost_what_they_should(self):
        annotations = load()
        people = len(annotations["annotations"])
        self_scored = scorer.score(annotations, perfect(annotations))
        for key, want in [("AP", 100.0), ("AP50", 100.0), ("precision", 100.0), ("recall", 100.0), ("missing", 0.0)]:
            self.assertAlmostEqual(self_scored[key], want, places=6, msg=key)

        # One person fewer: recall drops by one person, precision stays.
        fewer = perfect(annotations)
        first = annotations["annotations"][0]["image_id"]
        fewer[first] = fewer[first][1:]
        figures = scorer.score(annotations, fewer)
        self.assertAlmostEqual(figures["recall"], 100.0 * (people - 1) / people)
        self.assertAlmostEqual(figures["precision"], 100.0)

        # A false person far from anyone, ranked first: precision drops, recall stays.
        extra = perfect(annotations)
        extra[first].insert(0, {"keypoints": [1.0, 1.0, 2] * 17, "score": 2.0})
        figures = scorer.score(annotations, extra)
        self.assertAlmostEqual(figures["recall"], 100.0)
        self.assertAlmostEqual(figures["precision"], 100.0 * people / (people + 1))
        self.assertLess(figures["AP"], 100.0)

        # The same false person inside an ignore box counts for nothing.
        box = annotations["ignore"][0]
        ignored = perfect(annotations)
        cx, cy = box["bbox"][0] + box["bbox"][2] / 2, box["bbox"][1] + box["bbox"][3] / 2
        ignored.setdefault(box["image_id"], []).insert(0, {"keypoints": [cx, cy, 2] * 17, "score": 2.0})
        self.assertAlmostEqual(scorer.score(annotations, ignored)["precision"], 100.0)

        # Every found person without its left wrist: those annotated are missing.
        no_wrist = copy.deepcopy(perfect(annotations))
        for people_found in no_wrist.values():
            for p in people_found:
                p["keypoints"][27:30] = [0, 0, 0]
        annotated = sum(1 for a in annotations["annotations"] if a["keypoints"][29] > 0)
        given = sum(1 for a in annotations["annotations"] for i in range(17) if a["keypoints"][3 * i + 2] > 0)
        figures = scorer.score(annotations, no_wrist)
        # The left wrist is still given by none, so it leaves the count: nothing is missing among the rest.
        self.assertAlmostEqual(figures["missing"], 0.0)
        # One person given back the wrist: every other annotated left wrist is missing.
        with_wrist = next(a for a in annotations["annotations"] if a["keypoints"][29] > 0)
        place = [a for a in annotations["annotations"] if a["image_id"] == with_wrist["image_id"]].index(with_wrist)
        no_wrist[with_wrist["image_id"]][place]["keypoints"][27:30] = with_wrist["keypoints"][27:30]
        figures = scorer.score(annotations, no_wrist)
        self.assertAlmostEqual(figures["missing"], 100.0 * (annotated - 1) / given)


if __name__ == "__main__":
    unittest.main()
