"""The Python module against the program: the same people as pose_demo --json on every shared clip and
picture, the interpreter's lock released while the network runs, and every bad input refused clearly."""
import json
import math
import os
import re
import stat
import subprocess
import sys
import threading
import time
import warnings

import cv2
import numpy as np
import pytest

import pose_demo

# Two engine threads per estimator: the machine is shared with the other tests.
THREADS = 2
MEDIA_SUFFIXES = (".mp4", ".avi", ".png", ".jpg")


def shared_media():
    shared = os.environ.get("POSE_SHARED_DIR") or os.environ.get("POSE_SHARED_DIR_DEFAULT", "../shared")
    folder = os.path.join(shared, "media")
    return sorted(name for name in os.listdir(folder) if name.endswith(MEDIA_SUFFIXES)) if os.path.isdir(folder) else []


def is_picture(name):
    return name.endswith((".png", ".jpg"))


def frames_of(path):
    """Every frame of a clip, or the picture as one frame, as OpenCV's Python bindings read them."""
    if is_picture(path):
        picture = cv2.imread(path, cv2.IMREAD_COLOR)
        assert picture is not None, path
        yield picture
        return
    capture = cv2.VideoCapture(path)
    assert capture.isOpened(), path
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        yield frame


def program_records(programs, model, path, tmp_path, extra=()):
    out = tmp_path / "program.jsonl"
    source = ["--image", path] if is_picture(path) else [path]
    subprocess.run([programs["pose_demo"], "--no-window", "--quiet", "--model", model["model"], "--keys",
                    model["keys"], "--json", str(out), *extra, *source], check=True)
    with open(out, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines]


def without_person_scores(people):
    return [{key: value for key, value in person.items() if key != "score"} for person in people]


def key_texts(key_file):
    """Each key of the file and every 16-digit piece of it: none may show in a message."""
    pieces = []
    with open(key_file, encoding="ascii") as lines:
        for line in lines:
            fields = line.split()
            if len(fields) == 2 and len(fields[1]) >= 16:
                key = fields[1].lower()
                pieces += [key[i:i + 16] for i in range(0, len(key) - 15, 8)]
    assert pieces
    return pieces


def assert_no_key(text, key_file):
    lowered = text.lower()
    for piece in key_texts(key_file):
        assert piece not in lowered, "key material in: " + text


@pytest.fixture(scope="module")
def estimator(packed_model):
    with pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS) as loaded:
        yield loaded


@pytest.fixture(scope="module")
def picture(media_dir):
    return cv2.imread(str(media_dir / "img_classroom_4p_seated.png"), cv2.IMREAD_COLOR)


# --- The same answers as the program -------------------------------------------------------------------------

# (tracker options of the program, estimator keywords) for each run on every shared input; the memory
# tracker keeps a missed person 15 frames in both.
TRACKERS = [
    pytest.param([], {}, id="frame"),
    pytest.param(["--tracker", "memory", "--track-memory", "15"], {"tracker": "memory", "track_memory": 15},
                 id="memory"),
]


@pytest.mark.parametrize("tracker_options,keywords", TRACKERS)
@pytest.mark.parametrize("name", shared_media())
def test_same_people_as_the_program_frame_by_frame(programs, packed_model, media_dir, tmp_path, name,
                                                    tracker_options, keywords):
    if tracker_options and is_picture(name):
        pytest.skip("a tracker has nothing to carry on one picture")
    path = str(media_dir / name)
    records = program_records(programs, packed_model, path, tmp_path, tracker_options)
    with pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS, **keywords) as mine:
        count = 0
        for index, frame in enumerate(frames_of(path)):
            assert index < len(records), "the program gave fewer frames"
            people = mine.estimate(frame)
            assert without_person_scores(people) == records[index]["people"], f"frame {index}"
            for person in people:
                scores = [joint["score"] for joint in person["keypoints"]]
                assert person["score"] == pytest.approx(sum(scores) / len(scores))
            count += 1
    assert count == len(records)


def test_reset_starts_the_ids_afresh(packed_model, media_dir):
    """The memory tracker keeps the people of another clip in mind: without a reset the same frames get other
    ids than the first time, after one the same."""
    clip = list(frames_of(str(media_dir / "clip_corridor_walk_2p.mp4")))[:6]
    other = list(frames_of(str(media_dir / "clip_store_aisle_3p.mp4")))[:6]
    def memory_estimator():
        return pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS, tracker="memory",
                                   track_memory=15)

    with memory_estimator() as fresh:
        first = [fresh.estimate(frame) for frame in clip]
    assert any(first), "the clip shows nobody: the case tells nothing"
    with memory_estimator() as mine:
        for frame in other:
            mine.estimate(frame)
        carried = [mine.estimate(frame) for frame in clip]
        mine.reset()
        restarted = [mine.estimate(frame) for frame in clip]
    assert restarted == first

    def ids(sequence):
        return [[person["id"] for person in people] for people in sequence]

    assert ids(carried) != ids(first), "the tracker forgot the other clip without a reset"


@pytest.mark.parametrize("program_options,keywords", [
    pytest.param(["--scale", "0.75", "--min-limbs", "3", "--complete-limbs"],
                 {"scale": 0.75, "min_limbs": 3, "complete_limbs": True}, id="scale-and-limbs"),
    pytest.param(["--accurate"], {"accurate": True}, id="accurate"),
    pytest.param(["--accurate", "--peak-threshold", "0.2"], {"accurate": True, "peak_threshold": 0.2},
                 id="accurate-with-own-peak"),
    pytest.param(["--peak-threshold", "0.15", "--limb-threshold", "0.05"],
                 {"peak_threshold": 0.15, "limb_threshold": 0.05}, id="thresholds"),
    pytest.param(["--flip"], {"flip": True}, id="flip"),
    pytest.param(["--scales", "1,0.75,1.25"], {"scales": [1, 0.75, 1.25]}, id="scales"),
    pytest.param(["--backend", "opencv"], {"backend": "opencv"}, id="opencv"),
])
def test_options_follow_the_program(programs, packed_model, media_dir, tmp_path, program_options, keywords):
    path = str(media_dir / "img_classroom_4p_seated.png")
    records = program_records(programs, packed_model, path, tmp_path, program_options)
    with pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS, **keywords) as mine:
        people = mine.estimate(cv2.imread(path, cv2.IMREAD_COLOR))
    assert people, "nobody found: the case tells nothing"
    assert without_person_scores(people) == records[0]["people"]


def test_the_input_size_follows_the_scale(packed_model):
    with pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS, scale=0.75) as mine:
        assert mine.input_size == (342, 192)


def test_keys_from_the_environment(packed_model, picture, monkeypatch):
    monkeypatch.setenv("POSE_MODEL_KEYS", packed_model["keys"])
    with pose_demo.Estimator(packed_model["model"], threads=THREADS) as mine:
        assert mine.estimate(picture)


def test_a_read_only_array_and_a_contiguous_view_are_taken(estimator, picture):
    estimator.reset()
    expected = estimator.estimate(picture)
    estimator.reset()
    frozen = picture.copy()
    frozen.flags.writeable = False
    assert estimator.estimate(frozen) == expected
    estimator.reset()
    stacked = np.stack([picture, picture])
    assert estimator.estimate(stacked[1]) == expected
    estimator.reset()


# --- The interpreter's lock --------------------------------------------------------------------------------

def test_two_estimators_in_two_threads_run_at_once(packed_model, picture):
    """With the lock held while the network runs, no call could start while another is in the engine: the
    middle thirds of two calls could never overlap."""
    loaded = [pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=1) for _ in range(2)]
    spans = [[], []]
    start = threading.Barrier(2)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)

    def run(index):
        start.wait()
        for _ in range(6):
            began = time.perf_counter()
            loaded[index].estimate(picture)
            spans[index].append((began, time.perf_counter()))

    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
        for one in loaded:
            one.close()

    def middle(span):
        third = (span[1] - span[0]) / 3
        return span[0] + third, span[1] - third

    overlaps = sum(1 for a in spans[0] for b in spans[1]
                   if middle(a)[0] < middle(b)[1] and middle(b)[0] < middle(a)[1])
    assert overlaps > 0, f"no two calls ran at once: {spans}"


def test_one_estimator_shared_by_threads_takes_turns(estimator, picture):
    errors = []

    def run():
        try:
            for _ in range(3):
                assert estimator.estimate(picture)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    estimator.reset()
    assert errors == []


# --- Bad input ----------------------------------------------------------------------------------------------

def bad_frames():
    frame = np.zeros((48, 64, 3), np.uint8)
    return [
        pytest.param(None, TypeError, "numpy array", id="none"),
        pytest.param([[[0, 0, 0]]], TypeError, "numpy array", id="nested-list"),
        pytest.param(b"\0" * 9, TypeError, "numpy array", id="bytes"),
        pytest.param(frame.astype(np.float32), TypeError, "dtype uint8", id="float32"),
        pytest.param(frame.astype(np.uint16), TypeError, "dtype uint8", id="uint16"),
        pytest.param(frame.astype(np.int8), TypeError, "dtype uint8", id="int8"),
        pytest.param(frame[:, :, 0], ValueError, "HxWx3", id="grey"),
        pytest.param(np.zeros((48, 64, 4), np.uint8), ValueError, "HxWx3", id="four-channels"),
        pytest.param(np.zeros((2, 48, 64, 3), np.uint8), ValueError, "HxWx3", id="batch"),
        pytest.param(np.zeros((0, 64, 3), np.uint8), ValueError, "empty", id="no-rows"),
        pytest.param(np.zeros((48, 0, 3), np.uint8), ValueError, "empty", id="no-columns"),
        pytest.param(frame[:, ::2], ValueError, "C-contiguous", id="strided"),
        pytest.param(np.asfortranarray(frame), ValueError, "C-contiguous", id="fortran-order"),
        pytest.param(frame.transpose(1, 0, 2), ValueError, "C-contiguous", id="transposed"),
    ]


@pytest.mark.parametrize("frame,error,message", bad_frames())
def test_bad_frames_are_refused(estimator, frame, error, message):
    with pytest.raises(error, match=re.escape(message)):
        estimator.estimate(frame)
    with pytest.raises(error, match=re.escape(message)):
        estimator.draw(frame, [])


def joint(**fields):
    entry = {"type": 1, "x": 1, "y": 1, "nx": 0.5, "ny": 0.5, "score": 0.9}
    entry.update(fields)
    return entry


@pytest.mark.parametrize("people,error,message", [
    pytest.param(None, TypeError, "people must be a list", id="none"),
    pytest.param({"id": 1}, TypeError, "people must be a list", id="a-dict"),
    pytest.param([1], TypeError, "a person must be a dict", id="a-number"),
    pytest.param([{"keypoints": []}], TypeError, "no 'id'", id="no-id"),
    pytest.param([{"id": 1}], TypeError, "no 'keypoints'", id="no-keypoints"),
    pytest.param([{"id": "1", "keypoints": []}], TypeError, "id must be an int", id="text-id"),
    pytest.param([{"id": 1, "keypoints": 5}], TypeError, "keypoints must be a list", id="keypoints-number"),
    pytest.param([{"id": 1, "keypoints": [{"type": 1, "nx": 0.5}]}], TypeError, "no 'ny'", id="no-ny"),
    pytest.param([{"id": 1, "keypoints": [joint(nx="0.5")]}], TypeError, "nx must be a number", id="text-nx"),
    pytest.param([{"id": 1, "keypoints": [joint(type=10)]}], ValueError, "joint type", id="unknown-type"),
    pytest.param([{"id": 1, "keypoints": [joint(type=-3)]}], ValueError, "joint type", id="negative-type"),
    pytest.param([{"id": 1, "keypoints": [joint(nx=math.nan)]}], ValueError, "finite", id="nan"),
    pytest.param([{"id": 1, "keypoints": [joint(ny=math.inf)]}], ValueError, "finite", id="infinite"),
    pytest.param([{"id": 1, "keypoints": [joint(nx=1e12)]}], ValueError, "finite", id="far-away"),
    pytest.param([{"id": 2**40, "keypoints": []}], ValueError, "out of range", id="huge-id"),
])
def test_bad_people_are_refused(estimator, people, error, message):
    with pytest.raises(error, match=re.escape(message)):
        estimator.draw(np.zeros((48, 64, 3), np.uint8), people)


def test_draw_is_the_programs_drawing_on_a_copy(estimator, picture):
    people = estimator.estimate(picture)
    estimator.reset()
    assert people
    before = picture.copy()
    drawn = estimator.draw(picture, people)
    assert np.array_equal(picture, before), "the frame itself was drawn on"
    assert drawn.shape == picture.shape and drawn.dtype == np.uint8
    changed = np.argwhere(np.any(drawn != picture, axis=2))
    assert len(changed) > 0
    # Every joint gets a filled dot in the person's colour.
    for person in people:
        for point in person["keypoints"]:
            assert np.any(drawn[point["y"], point["x"]] != picture[point["y"], point["x"]])
    assert np.array_equal(estimator.draw(picture, []), picture)


@pytest.mark.parametrize("keywords,error,message", [
    pytest.param({"backend": "cuda"}, ValueError, "backend must be onednn or opencv", id="backend"),
    pytest.param({"backend": 1}, TypeError, "backend must be a str", id="backend-type"),
    pytest.param({"threads": 0}, ValueError, "threads must be from 1 to 1024", id="no-threads"),
    pytest.param({"threads": 2000}, ValueError, "threads must be from 1 to 1024", id="many-threads"),
    pytest.param({"threads": 1.5}, TypeError, "threads must be an int", id="threads-float"),
    pytest.param({"threads": True}, TypeError, "threads must be an int", id="threads-bool"),
    pytest.param({"tracker": "kalman"}, ValueError, "tracker must be frame or memory, got 'kalman'", id="tracker"),
    pytest.param({"tracker": "memory", "track_memory": -1}, ValueError, "track_memory must not be negative",
                 id="memory-negative"),
    pytest.param({"min_limbs": 0}, ValueError, "min_limbs must be between 1 and 19", id="min-limbs-0"),
    pytest.param({"min_limbs": 20}, ValueError, "min_limbs must be between 1 and 19", id="min-limbs-20"),
    pytest.param({"min_limbs": None}, TypeError, "min_limbs must be an int", id="min-limbs-none"),
    pytest.param({"scale": 0.0}, ValueError, "scale must be from 0.05 to 5", id="scale-0"),
    pytest.param({"scale": 6}, ValueError, "scale must be from 0.05 to 5", id="scale-6"),
    pytest.param({"scale": math.nan}, ValueError, "scale must be from 0.05 to 5", id="scale-nan"),
    pytest.param({"scale": "1"}, TypeError, "scale must be a number", id="scale-text"),
    pytest.param({"complete_limbs": 1}, TypeError, "complete_limbs must be a bool", id="complete-limbs-int"),
    pytest.param({"weights": 3}, TypeError, "weights must be a path", id="weights-number"),
    pytest.param({"peak_threshold": 2.0}, ValueError, "peak_threshold must be from 0.01 to 1", id="peak-high"),
    pytest.param({"peak_threshold": "0.2"}, TypeError, "peak_threshold must be a number", id="peak-text"),
    pytest.param({"limb_threshold": -0.1}, ValueError, "limb_threshold must be from 0 to 1", id="limb-negative"),
    pytest.param({"accurate": 1}, TypeError, "accurate must be a bool", id="accurate-int"),
    pytest.param({"flip": "yes"}, TypeError, "flip must be a bool", id="flip-text"),
    pytest.param({"scales": []}, ValueError, "scales must be 1 to 4 numbers from 0.05 to 5", id="scales-empty"),
    pytest.param({"scales": [1, 1, 1, 1, 1]}, ValueError, "scales must be 1 to 4 numbers", id="scales-five"),
    pytest.param({"scales": [1, 9]}, ValueError, "scales must be 1 to 4 numbers", id="scales-large"),
    pytest.param({"scales": "1,2"}, TypeError, "scales must be a list", id="scales-text"),
    pytest.param({"scales": [1, 0.5], "scale": 0.5}, ValueError, "scale and scales do not go together",
                 id="scale-and-scales"),
])
def test_bad_arguments_are_refused(packed_model, keywords, error, message):
    with pytest.raises(error, match=re.escape(message)):
        pose_demo.Estimator(packed_model["model"], packed_model["keys"], **keywords)


def test_track_memory_without_the_memory_tracker_warns(packed_model):
    with pytest.warns(RuntimeWarning, match="track_memory has no effect without tracker='memory'"):
        pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS, track_memory=3).close()


def test_a_closed_estimator_refuses_every_call(packed_model, picture):
    with pose_demo.Estimator(packed_model["model"], packed_model["keys"], threads=THREADS) as mine:
        assert not mine.closed
    assert mine.closed
    mine.close()
    for call in (lambda: mine.estimate(picture), mine.reset, lambda: mine.draw(picture, []),
                 lambda: mine.input_size):
        with pytest.raises(ValueError, match="the estimator is closed"):
            call()


# --- Models and keys ---------------------------------------------------------------------------------------

def write(path, text, mode=0o600):
    path.write_text(text)
    path.chmod(mode)
    return str(path)


def test_model_and_key_failures_never_show_a_key(programs, packed_model, tmp_path, monkeypatch):
    other_keys = str(tmp_path / "other.keys")
    subprocess.run([programs["pose_model_tool"], "keygen", other_keys], check=True, stdout=subprocess.DEVNULL)
    right = open(packed_model["keys"], encoding="ascii").read()
    short_key = re.sub(r"^((?:zip|xml|bin) [0-9a-fA-F]+)[0-9a-fA-F]{2}$", r"\1", right, count=1, flags=re.M)
    assert short_key != right
    cases = [
        ("missing model", str(tmp_path / "none.bin"), packed_model["keys"], "does not exist"),
        ("model is a folder", str(tmp_path), packed_model["keys"], "is a directory"),
        ("not a model", write(tmp_path / "junk.bin", "junk"), packed_model["keys"], "Fail."),
        ("other keys", packed_model["model"], other_keys, "could not be deciphered with these keys"),
        ("missing key file", packed_model["model"], str(tmp_path / "none.keys"), "none.keys"),
        ("a key cut short", packed_model["model"], write(tmp_path / "short.keys", short_key), "short.keys"),
    ]
    monkeypatch.delenv("POSE_MODEL_KEYS", raising=False)
    for name, model, keys, message in cases:
        with pytest.raises(pose_demo.Error) as raised:
            pose_demo.Estimator(model, keys, threads=THREADS)
        text = str(raised.value)
        assert message in text, name
        assert_no_key(text, packed_model["keys"])
        assert_no_key(text, other_keys)
    with pytest.raises(pose_demo.Error) as raised:
        pose_demo.Estimator(packed_model["model"], threads=THREADS)
    assert "POSE_MODEL_KEYS" in str(raised.value) or "key" in str(raised.value).lower()
    assert_no_key(str(raised.value), packed_model["keys"])


def test_a_key_file_others_may_read_warns_without_its_content(packed_model, tmp_path):
    loose = tmp_path / "loose.keys"
    loose.write_bytes(open(packed_model["keys"], "rb").read())
    loose.chmod(0o644)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pose_demo.Estimator(packed_model["model"], str(loose), threads=THREADS).close()
    texts = [str(warning.message) for warning in caught]
    assert any("loose.keys" in text for text in texts), texts
    for text in texts:
        assert_no_key(text, packed_model["keys"])


def test_paths_may_be_path_objects(packed_model, picture):
    import pathlib
    with pose_demo.Estimator(pathlib.Path(packed_model["model"]), pathlib.Path(packed_model["keys"]),
                             threads=THREADS) as mine:
        assert mine.estimate(picture)
