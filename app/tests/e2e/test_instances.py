"""The program's single-instance and update-notice callbacks, with a second real instance and a
stand-in update plug-in in the update plug-in's place."""
import pytest

from harness.corvane import EXIT_OTHER_INSTANCE, plugin


def test_a_second_instance_signals_the_first_and_exits(installations):
    installation = installations(settings={"application.singleton": "true"})
    first = installation.start()
    first.wait_started()
    second = installation.start()
    assert second.wait() == EXIT_OTHER_INSTANCE
    assert "Other Instance Already Run, Now Exit" in second.output()
    first.wait_for_log("on other run~")
    first.terminate()
    assert first.wait() == 0


@pytest.mark.parametrize("tag, line, name", [
    ("", "   pkg.bin  from 1.0.0.1 to 1.0.0.2", ""),
    ("poster", "poster   pkg.bin  from 1.0.0.1 to 1.0.0.2", "poster"),
])
def test_a_finished_download_is_noted_for_the_exit(installations, tag, line, name):
    installation = installations(
        settings={"fakeupdate.active": "true", "fakeupdate.tag": tag},
        plugins={"customSystem": [plugin("FakeUpdate_vsystem")]})
    program = installation.start()
    program.wait_started()
    program.terminate()
    assert program.wait() == 0
    texts = installation.log_texts()
    assert line in texts
    assert f"fake update: callback returned true, haveupdate yes, updatename [{name}]" in texts


def test_without_an_active_update_component_nothing_is_installed(installations):
    installation = installations(plugins={"customSystem": [plugin("FakeUpdate_vsystem")]})
    program = installation.start()
    program.wait_started()
    program.terminate()
    assert program.wait() == 0
    texts = installation.log_texts()
    assert "[UpdateSystem] Initialize Fail" in texts
    assert not [t for t in texts if "pkg.bin" in t or "fake update" in t]


def test_the_exit_installs_the_noted_update_first(installations):
    installation = installations(
        settings={"fakeupdate.active": "true", "fakeupdate.tag": "poster"},
        plugins={"customSystem": [plugin("FakeUpdate_vsystem")]})
    program = installation.start()
    # No front end: the heartbeat check ends the program about 5 s after the start.
    assert program.wait(timeout=30) == 0
    texts = installation.log_texts()
    ends = [texts.index(t) for t in ("have update,excute and exit.name:poster",
                                     "fake update: setup [poster] flag true extra []",
                                     "exit!!!! TerminateProcess")]
    assert ends == sorted(ends)
