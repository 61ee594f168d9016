"""Device removals during a live, with the real program (synthetic camera from a table file,
notifications from a FIFO), a private PulseAudio and a local nginx-rtmp: only the removal of the
camera or microphone in use, found by its id, switches it off and is reported (203 with 12 or 17,
then 204); a removal of anything else leaves the live alone, whatever name the front end gave the
device, and a device switched off is no longer in use."""
import asyncio
import time

from harness.devices import SYNTHETIC_CAMERA, PluggedDevices, go_live
from harness.frontend import Frontend
from harness.live_session import DrivenLive
from harness.pulse import MIC_DESCRIPTION, MIC_SOURCE

CAMERA_REMOVED, MICROPHONE_REMOVED = 12, 17
UNRELATED = "removal /dev/bus/usb/001/009"
SETTLE = 2.0  # after the removal's device list, for the pushes its checks would send


def removal_pushes(fe, since):
    """The removal errors (203 with 12 or 17) and live-state pushes (204) after index `since`."""
    found = []
    for envelope in fe.received[since:]:
        if not isinstance(envelope, dict):
            continue
        if envelope.get("type") == 203 and envelope["data"].get("errorCode") in (
                CAMERA_REMOVED, MICROPHONE_REMOVED):
            found.append((203, envelope["data"]["errorCode"]))
        elif envelope.get("type") == 204:
            found.append((204, envelope["data"].get("state")))
    return found


async def wait_pushes(fe, since, wanted, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not set(wanted) <= set(removal_pushes(fe, since)):
        assert time.monotonic() < deadline, removal_pushes(fe, since)
        await asyncio.sleep(0.05)


async def removal(fe, devices, line):
    """Sends a removal notification and waits for the device list it refreshes (200), then for
    the pushes of its checks to have come; (the index of the first frame after the notification,
    the lists)."""
    since = len(fe.received)
    listed = fe.expect_new(200, timeout=20)
    devices.notify(line)
    lists = (await listed)["data"]
    await asyncio.sleep(SETTLE)
    return since, lists


def run_live(session):
    """Runs session(live, devices) in a DrivenLive with the synthetic camera plugged in."""
    devices = PluggedDevices()
    try:
        with DrivenLive(env=devices.env()) as live:
            asyncio.run(asyncio.wait_for(session(live, devices), 240))
    finally:
        devices.close()


def test_devices_chosen_under_other_names_survive_unrelated_removals_until_unplugged():
    async def session(live, devices):
        async with Frontend.connect(live.url) as fe:
            await go_live(live, fe, {112: {"id": SYNTHETIC_CAMERA["id"], "name": "Webcam"},
                                     113: {"id": MIC_SOURCE, "name": "Mic"}})
            assert await asyncio.to_thread(devices.delivering)

            since, _ = await removal(fe, devices, UNRELATED)
            assert removal_pushes(fe, since) == [], "an unrelated removal stopped a device"
            assert await asyncio.to_thread(devices.delivering), "the camera was switched off"

            # Really unplugged: reported once and switched off; the microphone stays.
            since = len(fe.received)
            devices.set_cameras([])
            devices.notify("removal /dev/video0")
            await wait_pushes(fe, since, [(203, CAMERA_REMOVED), (204, 3)])
            await asyncio.sleep(SETTLE)
            assert sorted(removal_pushes(fe, since)) == [(203, CAMERA_REMOVED), (204, 3)]
            assert not await asyncio.to_thread(devices.delivering)

            # And the microphone in use, unplugged in its turn.
            since = len(fe.received)
            await asyncio.to_thread(live.pulse.remove_microphone)
            devices.notify("removal /dev/snd/pcmC1D0c")
            await wait_pushes(fe, since, [(203, MICROPHONE_REMOVED), (204, 3)])
            await asyncio.sleep(SETTLE)
            assert sorted(removal_pushes(fe, since)) == [(203, MICROPHONE_REMOVED), (204, 3)]

    run_live(session)


def test_devices_switched_off_are_not_in_use_when_unplugged():
    async def session(live, devices):
        async with Frontend.connect(live.url) as fe:
            await go_live(live, fe, {112: SYNTHETIC_CAMERA,
                                     113: {"id": MIC_SOURCE, "name": MIC_DESCRIPTION}})
            # Chosen by their listed names: an unrelated removal changes nothing.
            since, _ = await removal(fe, devices, UNRELATED)
            assert removal_pushes(fe, since) == []
            assert await asyncio.to_thread(devices.delivering)

            for type_ in (116, 114):
                await fe.send(type_, {"enable": 0})
                await fe.expect(type_)
            devices.set_cameras([])
            await asyncio.to_thread(live.pulse.remove_microphone)
            since, lists = await removal(fe, devices, "removal /dev/video0")
            assert lists["cameraList"] == [] and MIC_SOURCE not in [
                m["id"] for m in lists["micList"]], lists
            assert removal_pushes(fe, since) == [], "a device switched off was reported removed"

    run_live(session)
