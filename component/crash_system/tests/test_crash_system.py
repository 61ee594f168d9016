"""The crash plug-in in the real program: the test crash and its report, the crash message, the
device id, and the dump type from a loopback remote-setting service."""
import glob
import hashlib
import json
import os
import re

import pytest

from harness.corvane import build_dir, installations  # noqa: F401
from harness.http_service import HttpService

CRASH = os.path.join(build_dir(), "bin", "coreSystem", "Crash_vsystem.dll")
TUVIK = os.path.join(build_dir(), "bin", "internalSystem", "Tuvik_vsystem.dll")
SIGFPE = 8


def reports(installation):
    texts = []
    for path in sorted(glob.glob(os.path.join(installation.data_dir, "crash-*.txt"))):
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    return texts


def field(report, name):
    match = re.search(rf"^{name}: (.*)$", report, re.MULTILINE)
    return match.group(1) if match else None


def crash_once(installations, name=None, appid="app-1"):
    settings = {"crash": {"test": "true"}}
    if appid is not None:
        settings["peldo"] = {"appid": appid}
    if name is not None:
        settings["application"] = {"name": name}
    installation = installations(settings=settings,
                                 plugins={"coreSystem": [CRASH]})
    program = installation.start()
    assert program.wait() == -SIGFPE, installation.log_tail()
    return installation


def test_test_crash_dies_by_the_division_fault_and_leaves_a_report_naming_it(installations):
    installation = crash_once(installations)
    (report,) = reports(installation)
    assert field(report, "signal") == f"{SIGFPE} SIGFPE"
    backtrace = report[report.index("backtrace:"):report.index("extra_info:")]
    # The frames after the signal trampoline: the crashing function comes first.
    frames = backtrace.splitlines()[1:]
    trampoline = next(i for i, frame in enumerate(frames) if "__restore_rt" in frame or
                      "sigaction" in frame)
    assert "TestCrash" in frames[trampoline + 1], backtrace
    assert field(report, "app_id") == "app-1"
    assert field(report, "app_version") and re.match(r"^\d+\.\d+\.\d+\.\d+$",
                                                     field(report, "app_version"))
    assert field(report, "append_file").endswith("/Corvane.log")
    assert field(report, "message") == "Corvane crashed"
    events = [line.split("\t")[-1] for line in open(
        os.path.join(installation.platform_root, "eventlog", "Corvane.log"), encoding="utf-8")]
    # The test crash comes before the event-log line of Initialize.
    assert not any("Vorlan brakvo init" in e for e in events)


@pytest.mark.parametrize("name", ["Demo", "Démo直播"])
def test_crash_message_is_the_application_name_and_crashed(installations, name):
    installation = crash_once(installations, name=name)
    (report,) = reports(installation)
    assert field(report, "message") == f"{name} crashed"


def test_device_id_is_the_digest_of_mac_and_app_id_and_stays_across_starts(installations):
    ids = []
    for _ in range(2):
        installation = crash_once(installations, appid="app-7")
        (report,) = reports(installation)
        ids.append(field(report, "device_id"))
    assert ids[0] == ids[1]
    # The hardware address as the program sees it (`system.mac`): the event-report plug-in sends
    # it as terminal id.
    with HttpService() as sink:
        probe = installations(plugins={"internalSystem": [TUVIK]},
                              env={"TUVIK_REPORT_URL": sink.url("/report")})
        program = probe.start()
        request = sink.wait_for()
        program.terminate()
        program.wait()
    address = json.loads(request.text().splitlines()[0])["tid"]
    assert ids[0] == hashlib.md5((address + "app-7").encode()).hexdigest()


def test_test_crash_without_an_app_id_crashes_without_a_report(installations):
    installation = crash_once(installations, appid=None)
    assert reports(installation) == []


KEY_PATH = re.compile(r"^/tavro-iot-app-admin/v1/setting/key/VORLAN_CORVANE_\d+_\d+_\d+_\d+$")


@pytest.mark.parametrize("status, body, level, text", [
    (200, {"data": json.dumps({"dump_type": 4})}, 1, "remote dump config :4"),
    (200, {"data": json.dumps({"dump_type": "4"})}, 1, "remote dump config :4"),
    (200, {"data": json.dumps({"dump_type": "abc"})}, 3, "remote dump config fail:"),
    (200, {"data": json.dumps({"dump_type": "4294967296"})}, 3, "remote dump config fail:"),
    (200, {"data": json.dumps({"dump_type": True})}, None, None),
    (200, {"data": {"dump_type": 4}}, 3, "remote dump config fail:"),
    (500, {"data": json.dumps({"dump_type": 4})}, None, None),
    # Full memory would put the process's secrets into dumps: never from the network.
    (200, {"data": json.dumps({"dump_type": 2})}, 2, "remote dump config refused:2"),
])
def test_remote_dump_type_from_the_settings_service(installations, status, body, level, text):
    with HttpService(lambda request: (status, json.dumps(body))) as service:
        installation = installations(settings={
            "peldo": {"appid": "app-1"},
            "crash": {"pullconfig": "true", "settinghost": f"127.0.0.1:{service.port}"}},
            plugins={"coreSystem": [CRASH]})
        program = installation.start(runmode="test")
        program.wait_started()
        request = service.wait_for()
        if text:
            program.wait_for_log(text.split(":")[0] + ":")
        program.terminate()
        assert program.wait() == 0
    assert KEY_PATH.match(request.path), request.path
    lines = [line for line in installation.log_lines() if "remote dump config" in line.text]
    if text is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].text.startswith(text), lines
        assert lines[0].level == level
        assert lines[0].function == "Vorlan::CrashSystem::PullRemoteConfig"
