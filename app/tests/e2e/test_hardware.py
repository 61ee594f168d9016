"""hardware.json in the data folder: made on the first start, repaired when unusable, left alone
when valid, and never a reason for the start to fail."""
import json
import os

import pytest

from harness.corvane import plugin

KEY = "encoder.hardware.disable"


def flatten(value, prefix=""):
    if not isinstance(value, dict):
        return {prefix: value}
    flat = {}
    for name, member in value.items():
        flat.update(flatten(member, f"{prefix}.{name}" if prefix else name))
    return flat


def run(installations, hardware=None, prepare=None):
    installation = installations(settings={"probe.bools": [KEY]},
                                 plugins={"customSystem": [plugin("ConfigProbe_vsystem")]},
                                 hardware=hardware)
    if prepare:
        prepare(installation)
    program = installation.start()
    program.wait_started()
    program.terminate()
    assert program.wait() == 0, installation.log_tail()
    return installation


def hardware_lines(installation):
    """(level, text) of the lines about hardware.json, and the probe's reading of the key."""
    path = installation.hardware_path
    lines = [(line.level, line.text) for line in installation.log_lines() if path in line.text]
    seen = [t for t in installation.log_texts() if t.startswith(f"probe {KEY} ")]
    return lines, seen[0][len(f"probe {KEY} "):] if seen else None


@pytest.mark.parametrize("case, content, warning, kept", [
    ("missing", None, "Cannot open {p}, delete now.", False),
    ("not JSON", '{"encoder": {"hardware": ', "Detect syntax error on {p}, delete now.", True),
    # Valid JSON but no configuration: as unusable, and it must not stop the start.
    ("list at the top", "[1, 2]", "Detect syntax error on {p}, delete now.", True),
])
def test_unusable_file_is_replaced_by_a_fresh_one(installations, case, content, warning, kept):
    installation = run(installations, hardware=content)
    path = installation.hardware_path
    lines, seen = hardware_lines(installation)
    assert lines[:2] == [(2, warning.format(p=path)), (1, f"Delete result of {path}: 0 | Success")]
    assert flatten(json.loads(installation.read_hardware())) == {KEY: "no"}
    assert seen == "is false"
    # What could not be read stays beside it, so keys a user added by hand are not lost.
    if kept:
        with open(path + ".bad", encoding="utf-8") as f:
            assert f.read() == content
        assert (1, f"Kept it as {path}.bad") in lines
    else:
        assert not os.path.exists(path + ".bad")


@pytest.mark.parametrize("value, seen", [("yes", "is true"), ("on", "is true"), ("1", "is true"),
                                         ("no", "is false")])
def test_valid_value_leaves_the_file_untouched(installations, value, seen):
    content = json.dumps({"encoder": {"hardware": {"disable": value}}, "user": {"note": "mine"}},
                         indent=3)
    installation = run(installations, hardware=content)
    assert installation.read_hardware() == content
    assert hardware_lines(installation) == ([], seen)


@pytest.mark.parametrize("content", [
    "",
    json.dumps({KEY: "maybe", "user.note": "mine"}),
    # Digits beyond the integer range are no boolean either; they must not stop the start.
    json.dumps({KEY: "99999999999", "user.note": "mine"}),
])
def test_empty_file_or_unknown_value_gets_the_key_written(installations, content):
    installation = run(installations, hardware=content)
    lines, seen = hardware_lines(installation)
    assert lines == [], "no warning, nothing deleted"
    expected = {KEY: "no", **({"user.note": "mine"} if content else {})}
    assert flatten(json.loads(installation.read_hardware())) == expected
    assert seen == "is false"


def test_a_file_that_cannot_be_written_is_reported_and_the_start_goes_on(installations):
    def block(installation):
        # A non-empty folder in the file's place can be neither removed nor replaced, also
        # for root.
        os.makedirs(os.path.join(installation.hardware_path, "inside"))

    installation = run(installations, prepare=block)
    path = installation.hardware_path
    lines, seen = hardware_lines(installation)
    assert lines[0] == (2, f"Cannot open {path}, delete now.")
    assert lines[1][1].startswith(f"Delete result of {path}: 39 | ")
    assert lines[2][0] == 3 and lines[2][1].startswith(f"Error on saving config file: {path}, ")
    assert seen == "is false"
    assert os.path.isdir(os.path.join(path, "inside"))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_a_file_that_cannot_be_opened_is_kept_beside_its_fresh_one(installations):
    content = json.dumps({KEY: "yes", "user.note": "mine"})
    installation = run(installations, hardware=content,
                       prepare=lambda installation: os.chmod(installation.hardware_path, 0))
    path = installation.hardware_path
    lines, seen = hardware_lines(installation)
    assert lines[:3] == [(2, f"Cannot open {path}, delete now."),
                         (1, f"Delete result of {path}: 0 | Success"),
                         (1, f"Kept it as {path}.bad")]
    assert flatten(json.loads(installation.read_hardware())) == {KEY: "no"}
    os.chmod(path + ".bad", 0o600)
    with open(path + ".bad", encoding="utf-8") as f:
        assert f.read() == content


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")
def test_a_data_folder_that_cannot_be_written_is_reported_and_the_start_goes_on(installations):
    installation = installations()
    log_dir = os.path.join(installation.root, "log")
    installation.write_settings({"log.path": log_dir})
    os.chmod(installation.data_dir, 0o555)
    try:
        program = installation.start()
        program.wait_started()
        program.terminate()
        assert program.wait() == 0
    finally:
        os.chmod(installation.data_dir, 0o755)
    path = installation.hardware_path
    texts = installation.log_texts()
    assert f"Cannot open {path}, delete now." in texts
    assert any(t.startswith(f"Error on saving config file: {path}, ") for t in texts)
