"""docs/frontend-protocol.md against the real program: its sample session is played to the program
(with a real nginx-rtmp as the server and a virtual display and sound server as sources) and
every reply and push it shows must arrive with the same members, JSON types and code; its
tables of requests and pushes must name every type the program handles and sends, and its error
table the codes and texts the program defines."""
import asyncio
import json
import os
import re

import pytest

from harness.frontend import Frontend
from harness.live_session import LiveSession

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "frontend-protocol.md")


def doc_text():
    with open(DOC, encoding="utf-8") as f:
        return f.read()


def sample_session(text):
    """The sample's lines in order: ("send"|"receive", envelope)."""
    block = re.search(r"```session\n(.*?)```", text, re.S)
    assert block, "no sample session"
    lines = []
    for line in block.group(1).splitlines():
        direction, _, body = line.partition(" ")
        assert direction in (">", "<"), line
        lines.append(("send" if direction == ">" else "receive", json.loads(body)))
    return lines


def kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    return type(value).__name__


def shape_errors(documented, received, where="data"):
    """How `received` differs in shape from `documented`: members, JSON types, and every element
    of a list against the documented first element."""
    if kind(documented) != kind(received):
        return ["%s: %s documented, %s received (%r)" % (where, kind(documented), kind(received),
                                                         received)]
    if isinstance(documented, dict):
        if set(documented) != set(received):
            return ["%s: members %s documented, %s received" % (where, sorted(documented),
                                                                 sorted(received))]
        return [e for key in documented
                for e in shape_errors(documented[key], received[key], where + "." + key)]
    if isinstance(documented, list) and documented:
        return [e for i, item in enumerate(received)
                for e in shape_errors(documented[0], item, "%s[%d]" % (where, i))]
    return []


def test_the_shape_checker_finds_each_kind_of_difference():
    doc = {"a": [{"id": "x", "n": 1}], "r": 0.5}
    assert shape_errors(doc, {"a": [{"id": "y", "n": 2}, {"id": "z", "n": 3}], "r": 1.5}) == []
    for wrong in ({"a": [{"id": "y", "n": 2}]},                       # a member missing
                  {"a": [{"id": "y", "n": 2}], "r": 1.5, "extra": 1},  # one more
                  {"a": [{"id": "y", "n": "2"}], "r": 1.5},           # a string for an integer
                  {"a": [{"id": "y", "n": 2}, {"id": 3, "n": 2}], "r": 1.5},  # a later element
                  {"a": {}, "r": 1.5}):                               # an object for a list
        assert shape_errors(doc, wrong), wrong


def documented_types(text, heading):
    """The message types in the first column of the table under `heading`."""
    section = re.split(r"\n#+ ", text.split(heading, 1)[1], maxsplit=1)[0]
    return {int(m) for m in re.findall(r"^\| (\d+) \|", section, re.M)}


def test_the_tables_name_every_type_the_program_handles_and_sends():
    text = doc_text()
    requests = {0, 1, 100, 101, 102, 110, 111, 112, 113, 114, 115, 116}
    pushes = {101, 200, 202, 203, 204}
    assert documented_types(text, "## Requests and their replies") == requests
    assert documented_types(text, "## Pushes") == pushes
    sent = {e["type"] for d, e in sample_session(text) if d == "send"}
    assert sent == requests, "the sample session sends every request once at least"


def test_the_error_table_is_the_program_own():
    """The codes and texts of push 203 as the program defines them."""
    def read(name):
        path = os.path.join(os.path.dirname(DOC), "..", "app", "bus", name)
        with open(path, encoding="utf-8") as f:
            return f.read()
    codes = {name: int(value)
             for name, value in re.findall(r"constexpr int (k\w+) = (\d+);", read("common_error_msg.h"))}
    program = {codes[name]: detail for name, detail in re.findall(
        r'\{ErrorCode::(k\w+), "[^"]*", "([^"]*)"\}', read("common_error_msg.cpp"))}
    section = doc_text().split("### Error codes", 1)[1].split("\n## ", 1)[0]
    documented = {int(c): text for c, text in re.findall(r"^\| (\d+) \| (.+?) \|", section, re.M)}
    assert program and documented == program


def adapt(envelope, live, devices):
    """A sample request made to fit this machine: the local server's ports, and the first camera
    and microphone the program listed."""
    request = json.loads(json.dumps(envelope))
    data = request["data"]
    if request["type"] == 101:
        for server in data["streamServersInfo"]:
            server.update(rtmpPort=live.nginx.rtmp_port, httpPort=live.nginx.http_port)
    for type_, name in ((112, "cameraList"), (113, "micList")):
        if request["type"] == type_ and devices.get(name):
            data.update(id=devices[name][0]["id"], name=devices[name][0]["name"])
    return request


async def play(live, session):
    """Plays the session; returns the problems found."""
    problems = []
    async with Frontend.connect(live.url) as fe:
        fe.start_heartbeat()
        devices = {}
        for direction, envelope in session:
            if direction == "send":
                request = adapt(envelope, live, devices)
                await fe.send_raw(json.dumps(request))
                if request["type"] == 110 and request["data"].get("state") == 2:
                    await asyncio.sleep(3)  # a short live before the pause
                continue
            try:
                got = await fe.expect(envelope["type"], timeout=90)
            except (asyncio.TimeoutError, ConnectionError) as e:
                problems.append("type %d: nothing arrived (%s)" % (envelope["type"], e))
                continue
            if got["type"] == 200:
                devices = got["data"]
            where = "type %d" % envelope["type"]
            if set(got) != set(envelope):
                problems.append("%s: envelope members %s" % (where, sorted(got)))
                continue
            if got["code"] != envelope["code"] or got["message"] != envelope["message"]:
                problems.append("%s: code %r, message %r" % (where, got["code"], got["message"]))
            if kind(got["timestamp"]) != "integer":
                problems.append("%s: timestamp %r" % (where, got["timestamp"]))
            problems += [where + " " + e for e in shape_errors(envelope["data"], got["data"])]
        # The sample ends with the stop: the program ends and closes the connection.
        await asyncio.wait_for(fe.closed.wait(), 30)
    return problems


def test_the_sample_session_is_what_the_program_answers():
    session = sample_session(doc_text())
    with LiveSession() as live:
        problems = asyncio.run(asyncio.wait_for(play(live, session), 240))
        assert live.process.wait(timeout=30) == 0
        assert problems == [], "\n".join(problems)
        # The live of the sample reached the server.
        assert live.nginx.recordings("demo-live-1")
