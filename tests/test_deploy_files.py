"""The deploy files agree with each other, checked without an engine (the container scenarios
build them for real): the root .dockerignore lets through exactly what deploy/Dockerfile
copies, and no secret that deploy/compose.yaml asks for beside it can be committed."""

import re
import subprocess

import pytest

from dockerfile_copies import deploy_sources
from kit import ROOT

COMPOSE = (ROOT / "deploy" / "compose.yaml").read_text()


def test_the_dockerignore_allows_exactly_the_dockerfiles_copy_sources():
    lines = [line.strip() for line in (ROOT / ".dockerignore").read_text().splitlines()]
    rules = [line for line in lines if line and not line.startswith("#")]
    assert rules[0] == "*", "an allow-list: everything out first"
    allowed = sorted(rule[1:].rstrip("/") for rule in rules if rule.startswith("!"))
    assert allowed == deploy_sources()
    assert not (ROOT / "deploy" / "Dockerfile.dockerignore").exists(), \
        "BuildKit would read that one instead of the root's, the legacy builder never"


def compose_secret_files():
    # The files compose.yaml names beside itself: its secrets' and its env file, commented
    # or not.
    return sorted(set(re.findall(r"file: \./(\S+)", COMPOSE)) |
                  set(re.findall(r"env_file: (\S+)", COMPOSE)))


def test_compose_yaml_names_its_secret_files():
    assert compose_secret_files() == ["deploy.env", "deploy_key", "git_token", "known_hosts",
                                      "webhook_secret"]


@pytest.mark.parametrize("name", compose_secret_files())
def test_the_secrets_beside_compose_yaml_are_ignored_by_git(name):
    done = subprocess.run(["git", "check-ignore", "-q", "--no-index", f"deploy/{name}"],
                          cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 0, f"deploy/{name} is not git-ignored"
