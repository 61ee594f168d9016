"""The front end's protocol against the real program: every request type's reply, malformed
input, pushes, and two front ends at once. The media services behind the requests are whatever the
program has; this file pins what the front end sees of the protocol itself."""
import asyncio
import json

import pytest

from harness.frontend import ANY_PORTS, Frontend, await_endpoint, await_ports, http_server_plugin


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


@pytest.fixture
def program(installations):
    installation = installations(settings=ANY_PORTS, plugins={"coreSystem": [http_server_plugin()]})
    process = installation.start()
    ports = await_ports(installation)
    urls = ["ws://127.0.0.1:%d/signal" % ports[name] for name in sorted(ports)]
    await_endpoint(urls[0])
    yield installation, process, urls
    process.terminate()
    process.wait()


REPLIES = [
    # type, data sent, reply type, code, data expected (None: not compared)
    (1, None, 1, 1, {"version": "1.3.4.741"}),
    (100, {"liveId": "live-1", "streamType": 0}, 100, 1, {"liveId": "", "streamType": 0}),
    (100, {"liveId": "live-2"}, 100, 1, {"liveId": "live-2"}),          # a second live id
    (101, {"streamServersInfo": []}, 200, 1, None),                     # answered as 200
    (102, {"liveTitle": "标题", "userName": "主讲人"}, 102, 1, {}),
    (111, {"streamQuality": 7}, 111, 1, {"streamQuality": 7}),
    (112, {"id": "cam", "name": "Camera"}, 112, 1, {"id": "cam", "name": "Camera"}),
    (113, {"id": "mic", "name": "Mic"}, 113, 1, {"id": "mic", "name": "Mic"}),
    (114, {"enable": 0}, 114, 1, {"enable": 0}),
    (115, {"enable": 2}, 115, 1, {"enable": 2}),
    (116, {"enable": 1}, 116, 1, {"enable": 1}),
    (0, None, 0, 1, {}),
]


def test_every_request_type_gets_its_reply(program):
    installation, process, urls = program

    async def session():
        async with Frontend.connect(urls[0]) as fe:
            fe.start_heartbeat()
            for type_, data, reply_type, code, expected in REPLIES:
                await fe.send(type_, data)
                reply = await fe.expect(reply_type)
                assert reply["code"] == code, (type_, reply)
                assert reply["message"] == ""
                assert set(reply) == {"type", "code", "message", "data", "timestamp"}
                if expected is not None:
                    assert reply["data"] == expected, (type_, reply)
            lists = fe.of_type(200)[0]["data"]
            assert set(lists) == {"cameraList", "micList"}
    run(session())
    texts = installation.log_texts()
    # The live id is a stream key: the log shows only its beginning.
    assert not [t for t in texts if "live-1" in t]
    assert any("第一个采集端连接插件,UUID:live" in t for t in texts)


MALFORMED = [
    "not json",
    "[1, 2, 3]",
    "7",
    json.dumps({"type": 1, "code": 0, "message": "", "data": {}}),              # no timestamp
    json.dumps({"type": "1", "code": 0, "message": "", "timestamp": 0, "data": {}}),
    json.dumps({"type": 200, "code": 0, "message": "", "timestamp": 0, "data": {}}),
    json.dumps({"type": 110, "code": 0, "message": "", "timestamp": 0, "data": {"state": 5}}),
    json.dumps({"type": 110, "code": 0, "message": "", "timestamp": 0, "data": {"state": 1}}),
    json.dumps({"type": 102, "code": 0, "message": "", "timestamp": 0,
                "data": {"liveTitle": "t", "userName": 5}}),
    json.dumps({"type": 100, "code": 0, "message": "", "timestamp": 0, "data": {"liveId": "../x"}}),
    "[" * 100000 + "]" * 100000,
]


def test_malformed_messages_get_no_reply_and_later_ones_still_do(program):
    installation, process, urls = program

    async def session():
        async with Frontend.connect(urls[1]) as fe:
            fe.start_heartbeat()
            for frame in MALFORMED:
                await fe.send_raw(frame)
            await fe.send(1, {"fence": True})
            fence = await fe.expect(1)
            assert fence["data"]["fence"] is True
            await asyncio.sleep(1)
            replied = [e["type"] for e in fe.received if isinstance(e, dict)
                       and e["type"] not in (0, 202)]
            # The refused live id is answered with a failure; nothing else is answered.
            assert replied == [100, 1], replied
            assert fe.of_type(100)[0]["code"] == 0
    run(session())
    assert process.running()


def test_statistics_reach_every_front_end_once_a_second_and_replies_only_the_asker(program):
    installation, process, urls = program

    async def session():
        async with Frontend.connect(urls[0]) as a, Frontend.connect(urls[2], subprotocol=None) as b:
            a.start_heartbeat()
            await asyncio.sleep(4.5)
            for fe in (a, b):
                pushes = fe.of_type(202)
                assert 3 <= len(pushes) <= 6, len(pushes)
                assert set(pushes[-1]["data"]) == {"codeRate", "fps", "cpu", "memory", "droppedPictures",
                                                   "encoderDroppedPictures", "encoderStep", "servers"}
            await b.send(111, {"streamQuality": 1})
            await b.expect(111)
            await a.expect_none(111, within=1.0)
    run(session())


def test_a_burst_of_one_front_end_is_handled_in_its_order(program):
    installation, process, urls = program
    sent = [i % 2 for i in range(30)]

    async def session():
        async with Frontend.connect(urls[3]) as fe:
            fe.start_heartbeat()
            for enable in sent:
                await fe.send(114, {"enable": enable, "n": len(fe.received)})
            for _ in sent:
                await fe.expect(114)
    run(session())
    # Each message is logged as its handling starts.
    seen = []
    for text in installation.log_texts():
        if text.startswith("****receive webfrontend json msg:") and '"type" : 114' in text:
            seen.append(json.loads(text.split(":", 1)[1])["data"]["enable"])
    assert seen == sent


EMPTY_REFUSED = {"code": 0, "message": "liveId empty", "data": {}}


def refusal(reply):
    return {key: reply[key] for key in EMPTY_REFUSED}


def test_an_empty_live_id_is_refused_and_the_first_real_one_is_checked(program):
    """A fresh program: the empty id is refused, not kept, and the id sent next names the live
    the server check finds."""
    from harness.nginx import Nginx
    installation, process, urls = program

    async def session(nginx):
        async with Frontend.connect(urls[0]) as fe:
            fe.start_heartbeat()
            for data in ({"liveId": "", "streamType": 0}, {"streamType": 0}):
                await fe.send(100, data)
                assert refusal(await fe.expect(100)) == EMPTY_REFUSED
            await fe.send(100, {"liveId": "fresh-live", "streamType": 0})
            assert (await fe.expect(100))["data"] == {"liveId": "", "streamType": 0}
            await fe.send(101, {"streamServersInfo": [nginx.server_info("local")]})
            return await fe.expect(101, timeout=60)
    with Nginx() as nginx:
        check = run(session(nginx))
    assert check["code"] == 1, check
    assert [entry["liveUrl"].rsplit("/", 1)[-1] for entry in check["data"]] == ["fresh-live"]


def test_an_empty_live_id_after_a_live_is_refused_and_the_next_start_keeps_the_first():
    from harness.live_session import LIVE_ID, DrivenLive
    from harness.nginx import wait_until

    with DrivenLive() as live:
        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [live.nginx.server_info("local")])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1
                assert (await live.switch(fe, 3))[0] == 1
                await fe.send(100, {"liveId": "", "streamType": 0})
                refused = await fe.expect(100)
                assert (await live.switch(fe, 2))[0] == 1
                published = await asyncio.to_thread(
                    wait_until, lambda: LIVE_ID in live.nginx.publishers(), 20)
                assert (await live.switch(fe, 3))[0] == 1
                return refused, published
        refused, published = asyncio.run(asyncio.wait_for(session(), 240))
        assert refusal(refused) == EMPTY_REFUSED
        assert published
