"""The opt-in settings main() reads beside the contract's five: unset or valid values log
nothing, a value that does not parse logs one line naming it and the default it falls back to,
and none of them changes what main() hands to the loop."""

import pytest

import shipwarden
from entry_support import OPT_IN, LoopRecorder, log_lines
from gitfixtures import init_repo, isolate_git


@pytest.fixture
def run_main(monkeypatch, tmp_path, capsys):
    isolate_git(monkeypatch, tmp_path)
    for name in OPT_IN:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(init_repo(tmp_path / "app")))
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    loop = LoopRecorder()
    monkeypatch.setattr(shipwarden, "watch_loop", loop)

    def run(**env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        capsys.readouterr()
        calls = len(loop.calls)
        shipwarden.main()
        assert len(loop.calls) == calls + 1
        return log_lines(capsys.readouterr().out)

    yield run
    # Settings live in module state: leave the defaults behind for the tests that follow.
    for name in OPT_IN:
        monkeypatch.delenv(name, raising=False)
    run()


def test_unset_and_valid_values_log_nothing(run_main):
    assert run_main() == []
    assert run_main(
        QUOLVAT_AUTO_DEPLOY_VERIFY="1", QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND="pytest -q 'a b'",
        QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S="90.5", QUOLVAT_AUTO_DEPLOY_ROLLBACK="0",
        QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S=" 60 ", QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS="1_0",
        QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S="1", QUOLVAT_AUTO_DEPLOY_SELF_HEAL="yes",
        QUOLVAT_AUTO_DEPLOY_STATUS_FILE="", QUOLVAT_AUTO_DEPLOY_JITTER="1",
    ) == []
    # The longest span a setting takes, and a listener on any port the system chooses.
    assert run_main(QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S="1e9",
                    QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0") == []


@pytest.mark.parametrize(
    "name, value, default",
    [
        ("QUOLVAT_AUTO_DEPLOY_JITTER", "abc", "0"),
        ("QUOLVAT_AUTO_DEPLOY_JITTER", "1.5", "0"),
        ("QUOLVAT_AUTO_DEPLOY_JITTER", "nan", "0"),
        ("QUOLVAT_AUTO_DEPLOY_JITTER", "-0.1", "0"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", "", "60"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S", "inf", "300"),
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", "5m", "300"),
        # 0 would switch the feature off silently (no run ever ends within a settle time or
        # a window of 0) or refuse every commit (a check with no time at all).
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", "0", "60"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S", "0", "300"),
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", "0", "300"),
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", "-0.0", "300"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", "-5", "60"),
        # Below a second a span is no shorter, it is broken: a time-out that fails every
        # commit, a settle time that every start outlasts, a window no crash loop fits in.
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", "1e-9", "300"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", "0.999", "60"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S", "0.5", "300"),
        # Beyond a billion seconds (31 years) a span is a typing slip, not a wish.
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", "1e10", "300"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", "1000000001", "60"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS", "0", "3"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS", "2.5", "3"),
        ("QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS", "9" * 30, "3"),
        ("QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND", "run 'unclosed", "no command"),
    ],
)
def test_a_value_that_does_not_parse_logs_one_line(run_main, name, value, default):
    assert run_main(**{name: value}) == [f"Invalid {name}={value!r}, using default {default}"]


@pytest.mark.parametrize("value", ["localhost:9420", "127.0.0.1", "127.0.0.1:65536", "[::1]9420"])
def test_an_address_that_does_not_parse_leaves_the_listener_off(run_main, value):
    # The listener has no default to fall back to: the line says so instead.
    assert run_main(QUOLVAT_AUTO_DEPLOY_HTTP=value) == [
        f"Invalid QUOLVAT_AUTO_DEPLOY_HTTP={value!r} (expected ADDRESS:PORT, for example "
        "127.0.0.1:9420), no HTTP listener"]
