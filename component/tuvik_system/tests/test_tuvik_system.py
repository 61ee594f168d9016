"""The event-report plug-in in the real program: the start-up report of each configured
instance, the module reports under the default instance, and the component as another
plug-in uses it, all captured by a loopback report sink."""
import json
import os
import re

from harness.corvane import build_dir, installations  # noqa: F401
from harness.http_service import HttpService

TUVIK = os.path.join(build_dir(), "bin", "internalSystem", "Tuvik_vsystem.dll")
PROBE = os.path.join(build_dir(), "tests", "component_plugins", "TuvikProbe_vsystem.dll")
MODULE = os.path.join(build_dir(), "tests", "plugin_libs", "X_vmodule.dll")
TEST_MODE_ID = "4311de8f4186e51862497de7991663f1"
MAC = re.compile(r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$")
VERSION = re.compile(r"^\d+\.\d+\.\d+\.\d+$")


def events(sink):
    found = []
    for request in sink.requests:
        found += [json.loads(line) for line in request.text().splitlines() if line.strip()]
    return found


def wait_events(sink, predicate, count=1, timeout=30):
    sink.wait_for(lambda _: len([e for e in events(sink) if predicate(e)]) >= count, timeout)
    return [e for e in events(sink) if predicate(e)]


def test_default_instance_sends_its_start_up_report_with_the_common_properties(installations):
    with HttpService() as sink:
        installation = installations(plugins={"internalSystem": [TUVIK]},
                                     env={"TUVIK_REPORT_URL": sink.url("/report")})
        program = installation.start(runmode="test")
        program.wait_started()
        (startup,) = wait_events(sink, lambda e: e["event"] == "Startup")
        program.terminate()
        assert program.wait() == 0
    assert sink.requests[0].method == "POST" and sink.requests[0].path == "/report"
    assert startup["id"] == TEST_MODE_ID
    assert startup["version"] == "1.0.0.0"
    assert MAC.match(startup["tid"]), startup
    properties = startup["properties"]
    assert properties["exe_name"] == "Corvane"
    assert VERSION.match(properties["exe_version"]), properties
    assert set(properties) == {"exe_name", "exe_version", "product_version"}
    line = installation.log_lines()
    line = [l for l in line if l.text.startswith("Initialize Tuvik [fn1]")]
    assert line and line[0].function == "Vorlan::TuvikSystem::Initialize", line
    assert line[0].text.startswith(f"Initialize Tuvik [fn1] id : {TEST_MODE_ID} version : 1.0.0.0 tid : ")
    # The terminal id is the hardware address: the log shows only its end.
    assert startup["tid"] not in line[0].text
    assert line[0].text.endswith(startup["tid"][-4:])


def test_instances_module_reports_and_the_component_as_another_plug_in_sees_it(installations):
    settings = {
        "tuvik": {
            "b": {"id": "idb", "tid": "T-B"},
            "a": {"id": "ida", "version": "2.0.0.0", "cachemax": "10"},
            "m": {"id": "idm", "module": "true", "version": "3.0.0.0", "tid": "T-M"},
            "noid": {"version": "9.9.9.9"},
        },
        "probe": {"tuvik": ["", "XModule", "nope"], "common": "c1"},
    }
    with HttpService() as sink:
        installation = installations(
            settings=settings,
            plugins={"internalSystem": [TUVIK], "customSystem": [PROBE], "module": [MODULE]},
            env={"TUVIK_REPORT_URL": sink.url("/report")})
        program = installation.start()
        program.wait_started()
        program.wait_for_log("tuvik probe nope:")
        probes = wait_events(sink, lambda e: e["event"].startswith("probe-"), count=2)
        startups = wait_events(sink, lambda e: e["event"] == "Startup", count=3)
        program.terminate()
        assert program.wait() == 0
    # One start-up report per instance with an id, none for the module instance.
    assert sorted(e["id"] for e in startups) == sorted(["ida", "idb", startups_release_id(startups)])
    by_id = {e["id"]: e for e in startups}
    assert by_id["ida"]["version"] == "2.0.0.0"
    assert by_id["idb"]["tid"] == "T-B" and by_id["idb"]["version"] == "1.0.0.0"
    assert "idm" not in by_id
    # "" gives the instance of the smallest name; a module name its module report, made under
    # the module instance's settings.
    by_event = {e["event"]: e for e in probes}
    assert by_event["probe-"]["id"] == "ida"
    module = by_event["probe-XModule"]
    assert (module["id"], module["version"], module["tid"]) == ("idm", "3.0.0.0", "T-M")
    assert module["properties"]["module_name"] == "XModule"
    assert module["properties"]["module_version"] == "1.2.3.4"
    assert module["properties"]["exe_name"] == "Corvane"
    assert module["properties"]["probe_common"] == "c1"
    assert by_event["probe-"]["properties"]["probe_common"] == "c1"
    texts = installation.log_texts()
    assert any(t.startswith("Initialize Module Tuvik [XModule] id : idm version : 3.0.0.0 tid : ")
               for t in texts), texts
    assert any(t.endswith("tuvik probe nope: TuvikInstance [nope] not found") or
               "TuvikInstance [nope] not found" in t for t in texts if "tuvik probe nope" in t)
    assert not [t for t in texts if "[noid]" in t]


def startups_release_id(startups):
    """The release run mode's own instance fn1 reports too; its id is the deployment's."""
    ids = [e["id"] for e in startups if e["id"] not in ("ida", "idb")]
    assert len(ids) == 1, startups
    return ids[0]
