"""The update plug-in in the real program: it loads from its folder, is active only with a check
interval and an app key, and asks the loopback update service at start-up."""
import os
from urllib.parse import parse_qs, urlparse

from harness.corvane import build_dir, installations  # noqa: F401
from harness.http_service import HttpService

UPDATE = os.path.join(build_dir(), "bin", "internalSystem", "Update_vsystem.dll")


def test_active_plug_in_queries_the_service_at_start_up(installations):
    with HttpService(lambda request: (200, '{"update": false, "mac": "trace-1"}')) as service:
        installation = installations(
            settings={"update": {"check_interval": "1", "url": service.url("/v3"),
                                 "publickey": "ab" * 32},
                      "peldo": {"appid": "APPKEY-123"}},
            plugins={"internalSystem": [UPDATE]})
        program = installation.start(runmode="test")
        program.wait_started()
        request = service.wait_for(lambda r: r.path.startswith("/v3/query"))
        program.wait_for_log("query update  fail:1 no update mac:trace-1")
        program.terminate()
        assert program.wait() == 0
    query = parse_qs(urlparse(request.path).query, keep_blank_values=True)
    assert query["appKey"] == ["APPKEY-123"] and query["name"] == ["Corvane"]
    assert query["tag"] == [""] and query["noPeldoLimit"] == ["0"]
    texts = installation.log_texts()
    assert "Load DynamicSystem [Update_vsystem:UpdateSystem] Success" in texts
    assert "update check_interval 1 minutes" in texts
    (software,) = [t for t in texts if t.startswith("update softeare peldokey: ")]
    assert "APPKEY-123" not in software and software.startswith("update softeare peldokey: APPK****")


def test_without_a_check_interval_the_plug_in_stays_out(installations):
    with HttpService() as service:
        installation = installations(
            settings={"update": {"url": service.url("/v3")}, "peldo": {"appid": "APPKEY-123"}},
            plugins={"internalSystem": [UPDATE]})
        program = installation.start(runmode="test")
        program.wait_started()
        program.terminate()
        assert program.wait() == 0
        assert service.requests == []
    assert not [t for t in installation.log_texts() if "update check_interval" in t]
