"""The real program's start-up and orderly end: Init, Start and Main with the program's
configuration layers in their order, the run-mode values, and SIGINT / SIGTERM."""
import signal

import pytest

from harness.corvane import plugin

PROBE = plugin("ConfigProbe_vsystem")


def start_and_stop(installation, **start):
    program = installation.start(**start)
    program.wait_started()
    program.terminate()
    assert program.wait() == 0, installation.log_tail()
    return program


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_runs_init_start_main_and_ends_cleanly_on_a_signal(installations, sig):
    installation = installations()
    program = installation.start()
    program.wait_started()
    program.signal(sig)
    assert program.wait() == 0
    texts = installation.log_texts()
    steps = ["Internal SubSystem Init Complete", "SubSystem Init Complete",
             "InternalSubSystem Start Complete", "PostLaunchSignal",
             "Application Main Complete code:0", "PostShutdownSignal",
             "InternalSubSystem Stop Complete", "Exit Application Corvane"]
    positions = [texts.index(step) for step in steps]
    assert positions == sorted(positions), texts
    assert not [line for line in installation.log_lines() if line.level >= 3]


def test_a_signal_during_start_up_still_ends_the_program(installations):
    # The signal may land before the Qt loop exists; the program must not wait forever.
    installation = installations()
    program = installation.start()
    program.wait_for_log("System Load Complete")
    program.interrupt()
    assert program.wait() == 0


@pytest.mark.parametrize("beside, hardware, data, expected", [
    # application.customsingal (read at the end of Start) from the layer that should win
    ("yes", "no", None, "PostLaunchSignal"),   # hardware.json over the executable's folder
    ("no", "yes", None, "Custom Signal"),
    (None, "yes", "no", "PostLaunchSignal"),   # the data folder over hardware.json
    (None, "no", "yes", "Custom Signal"),
])
def test_configuration_layers_in_order(installations, beside, hardware, data, expected):
    installation = installations(
        settings=None if beside is None else {"application.customsingal": beside},
        data_settings=None if data is None else {"application.customsingal": data},
        hardware={"encoder.hardware.disable": "no", "application.customsingal": hardware})
    program = installation.start()
    assert program.wait_started().text == expected
    program.terminate()
    assert program.wait() == 0


RUN_MODE_KEYS = ["tuvik.fn1.id", "tuvik.fn1.version", "sabrel.url", "sabrel.dataId"]


def probe_run_mode(installations, runmode):
    installation = installations(settings={"probe.keys": RUN_MODE_KEYS},
                                 plugins={"customSystem": [PROBE]})
    start_and_stop(installation, runmode=runmode)
    values = {}
    for text in installation.log_texts():
        if text.startswith("probe ") and "=" in text:
            key, value = text[len("probe "):].split("=", 1)
            values[key] = value
    return values


def test_each_run_mode_reads_its_own_deployment_values(installations):
    modes = {mode: probe_run_mode(installations, mode) for mode in ["dev", "test", ""]}
    for mode, values in modes.items():
        assert sorted(values) == sorted(RUN_MODE_KEYS), mode
        assert values["tuvik.fn1.version"] == "1.0.0.0"
        assert values["sabrel.url"].endswith("/sabrel/api/report/raw")
        assert len(values["tuvik.fn1.id"]) == 32
        assert values["sabrel.dataId"].startswith("cloud_") and len(values["sabrel.dataId"]) == 22
    assert len({values["tuvik.fn1.id"] for values in modes.values()}) == 3
    assert modes["dev"]["sabrel.dataId"] == modes["test"]["sabrel.dataId"]
    assert modes["test"]["sabrel.dataId"] != modes[""]["sabrel.dataId"]
    assert modes["dev"]["sabrel.url"].startswith("http://")
    assert modes["test"]["sabrel.url"] == "https://" + modes["dev"]["sabrel.url"][len("http://"):]
    assert modes[""]["sabrel.url"].startswith("https://")
    assert modes[""]["sabrel.url"] != modes["test"]["sabrel.url"]
    # A run mode of no configuration falls back to the release values, as the run-mode switch
    # does for every name it does not know.
    assert probe_run_mode(installations, "foo") == modes[""]
