"""Why a publish failed, in the real program's log: a server whose liveness page answers but whose
RTMP port refuses every connection gives one warning for the whole run of failed attempts,
naming the server (stream name masked) and the reason."""
import asyncio

from harness.frontend import Frontend
from harness.live_session import DrivenLive, rtmp_server
from harness.nginx import free_port



def test_a_refused_publish_is_one_warning_naming_the_server_and_the_reason():
    with DrivenLive() as live:
        refused = free_port()  # nothing listens there
        server = rtmp_server("refusing", refused, live.nginx.http_port)

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [server])
                assert check["code"] == 1, check
                # Each start makes new publishers, whose attempt is refused: one run of failures.
                return [(await live.switch(fe, 2))[0] for _ in range(3)]

        codes = asyncio.run(asyncio.wait_for(session(), 120))
        lines = live.installation.log_lines()
    assert 1 not in codes, codes
    starts = [line for line in lines if "no rtmp server accepted the publication" in line.text]
    warned = [line for line in lines if "cannot publish to" in line.text and line.level >= 2]
    print("%d refused starts, warned: %r" % (len(starts), warned))
    assert len(starts) == 3, starts
    assert [(w.level, w.text.split(" (")[0]) for w in warned] == [
        (2, "strevo_log: cannot publish to rtmp://127.0.0.1:%d/live/***: refused" % refused)]
