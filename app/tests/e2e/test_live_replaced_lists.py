"""Server lists replaced during a live, with the real program and real peers: twenty times a new
list that holds the live's server again (every other time with a second one) and a start while
live. The server's sessions follow one another on one timeline, also when a replaced list's
publisher still lives while the new one begins: a player that stays on the server sees no stamp
go back on either track, and the live goes on to the end."""
import asyncio

from harness.frontend import Frontend
from harness.live_session import LIVE_ID, DrivenLive
from harness.nginx import Nginx, until
from harness.rtmp_player import Player, time_going_back

REPLACEMENTS = 20


def test_a_server_on_every_replaced_list_never_steps_a_players_time_back():
    with DrivenLive() as live:
        other = live.own(Nginx().start())
        same = live.nginx.server_info("a")

        async def session():
            async with Frontend.connect(live.url) as fe:
                check = await live.open(fe, 0, [same])
                assert check["code"] == 1, check
                assert (await live.switch(fe, 2))[0] == 1, live.installation.log_tail()
                assert await until(lambda: LIVE_ID in live.nginx.publishers()), "not publishing"
                player = Player(live.nginx.rtmp_url(LIVE_ID))
                try:
                    codes = []
                    for i in range(REPLACEMENTS):
                        servers = [same] + ([other.server_info("b")] if i % 2 else [])
                        had = len(fe.of_type(101))
                        await fe.send(101, {"streamServersInfo": servers})
                        assert await until(lambda: len(fe.of_type(101)) > had, 60), "no check"
                        codes.append((await live.switch(fe, 2))[0])
                        await asyncio.sleep(0.5)
                    # The last list's sessions stand and send.
                    await asyncio.sleep(3)
                finally:
                    packets = await asyncio.to_thread(player.packets)
                await live.switch(fe, 3)
                return codes, packets

        codes, packets = asyncio.run(asyncio.wait_for(session(), 400))
        sessions = live.installation.log_text().count(
            "rtmp url: rtmp://127.0.0.1:%d/" % live.nginx.rtmp_port)

    video = [p.dts for p in packets if p.kind == "video"]
    back = time_going_back(packets)
    gaps = [b - a for a, b in zip(video, video[1:])]
    print("starts answered %r; %d publishers made for the server; the player: %d pictures, %d sound frames, %d stamps back %r, "
          "the longest step between pictures %d ms" % (
              codes, sessions, len(video), sum(p.kind == "audio" for p in packets), len(back), back[:5],
              max(gaps, default=-1)))
    assert codes == [1] * REPLACEMENTS, codes
    assert back == []
    assert len(video) >= 100, len(video)
