"""Fixtures of the container scenarios. They run only through `make container-test`, which
makes the engine and the images (scripts/container-env.sh); without them the run fails with
one line that says why."""

import pytest

import harness


def pytest_sessionstart(session):
    if not harness.IMAGE or not harness.BROWSER_IMAGE:
        pytest.exit("container tests: CONTAINER_TEST_IMAGE is not set; run them with "
                    "`make container-test`", returncode=1)
    done = harness.docker("info", "--format", "{{.ServerVersion}}", check=False)
    if done.returncode != 0:
        pytest.exit("container tests: no Docker engine answers: " +
                    (done.stderr.strip().splitlines() or ["?"])[-1], returncode=1)
    names, volumes = harness.leftovers()
    if names:
        harness.docker("rm", "-f", "-v", *names, check=False)
    if volumes:
        harness.docker("volume", "rm", "-f", *volumes, check=False)


@pytest.fixture
def made(tmp_path):
    """The containers, volumes and remotes of one test, removed afterwards."""
    owner = harness.Containers(tmp_path)
    yield owner
    owner.close()


@pytest.fixture(scope="module")
def made_for_module(tmp_path_factory):
    """As `made`, shared by the tests of one module (for scenarios whose checks build on
    one another)."""
    owner = harness.Containers(tmp_path_factory.mktemp("containers"))
    yield owner
    owner.close()


def pytest_terminal_summary(terminalreporter):
    """The figures the scenarios measured (record_property), one line per test."""
    lines = []
    for report in terminalreporter.getreports("passed") + terminalreporter.getreports("failed"):
        if report.when == "call" and report.user_properties:
            figures = ", ".join(f"{k}={v}" for k, v in report.user_properties)
            lines.append(f"{report.nodeid}: {figures}")
    if lines:
        terminalreporter.write_sep("-", "measured")
        for line in lines:
            terminalreporter.write_line(line)
