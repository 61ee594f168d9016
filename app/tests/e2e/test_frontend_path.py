"""The path from a front end's frame to its handler under hostile input, against the real program:
frames far longer than any request (a flood on one connection: test_frontend_flood.py)."""
import asyncio
import json

import pytest

from harness.frontend import ANY_PORTS, Frontend, await_endpoint, await_ports, http_server_plugin


def run(coroutine, limit=120):
    return asyncio.run(asyncio.wait_for(coroutine, limit))


def envelope(type_, data):
    return json.dumps({"type": type_, "code": 0, "message": "", "data": data, "timestamp": 0})


@pytest.fixture
def traced(installations):
    """The program with trace lines on, so that the log shows each received frame."""
    installation = installations(settings=ANY_PORTS,
                                 plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start(runmode="test")
    url = "ws://127.0.0.1:%d/signal" % await_ports(installation)["websocket1"]
    await_endpoint(url)
    yield installation, process, url
    process.terminate()
    process.wait()


@pytest.mark.parametrize("id_size", [30 * 1024, 1024 * 1024 - 200])
def test_a_huge_live_id_is_refused_masked_in_the_log_and_the_program_answers_on(traced, id_size):
    installation, process, url = traced
    frame = envelope(100, {"liveId": "a" * id_size, "streamType": 0})
    assert len(frame) <= 1024 * 1024  # within the message limit: it reaches the controllers

    async def session():
        async with Frontend.connect(url) as fe:
            fe.start_heartbeat()
            await fe.send_raw(frame)
            refused = await fe.expect(100, timeout=30)
            assert refused["code"] == 0 and refused["message"] == "liveId refused"
            await fe.send(1, {})
            assert (await fe.expect(1, timeout=30))["data"]["version"] == "1.3.4.741"
    run(session())
    assert process.running()
    texts = installation.log_texts()
    received = [t for t in texts if "收到前端发送数据,文本:" in t and '"type": 100' in t]
    assert len(received) == 1
    # A prefix, masked from the id's fifth character, and the frame's length.
    assert '"liveId": "aaaa****' in received[0]
    assert received[0].endswith("...(%d bytes)" % len(frame))
    assert len(received[0]) < 8192
    assert not [t for t in texts if "aaaaa" in t]

