"""The Kubernetes example of docs/fleet.md, checked as far as a machine without a cluster can:
it parses as a Deployment, and it sets what deploy/ sets for the same reasons (the settings
of deploy/stack.yaml, the image's entry point and health rules, the volumes of the stack and
compose files, the token as a file of a Secret mounted whole), its probe and scrape go to the
watcher's listener, and the Secret of docs/running-the-watcher.md is the one it mounts."""

import posixpath
import re

import pytest
import yaml

from kit import ROOT

DOCS = ROOT / "docs"
DEPLOY = ROOT / "deploy"


def yaml_blocks(text):
    return re.findall(r"^```yaml\n(.*?)^```", text, flags=re.M | re.S)


def section(text, heading):
    """The lines of a Markdown section, up to the next heading of its level or above (a line
    of a code block is never a heading)."""
    level = len(heading.split(" ")[0])
    lines = text.splitlines(keepends=True)
    start = lines.index(heading + "\n") + 1
    fenced = False
    for end in range(start, len(lines)):
        fenced ^= lines[end].startswith("```")
        if not fenced and re.match(rf"#{{1,{level}}} ", lines[end]):
            break
    else:
        end = len(lines)
    return "".join(lines[start:end])


@pytest.fixture(scope="module")
def deployment():
    [block] = yaml_blocks(section((DOCS / "fleet.md").read_text(), "## Kubernetes, on paper"))
    return yaml.safe_load(block)


@pytest.fixture(scope="module")
def pod(deployment):
    return deployment["spec"]["template"]


@pytest.fixture(scope="module")
def app(pod):
    [container] = pod["spec"]["containers"]
    return container


@pytest.fixture(scope="module")
def stack():
    return yaml.safe_load((DEPLOY / "stack.yaml").read_text())["services"]["app"]


def env_of(container):
    return {e["name"]: e["value"] for e in container["env"]}


def mounts_of(container):
    return {m["mountPath"]: m for m in container["volumeMounts"]}


def volumes_of(pod):
    return {v["name"]: v for v in pod["spec"]["volumes"]}


def dockerfile_seconds(option):
    """A HEALTHCHECK option of deploy/Dockerfile, in seconds."""
    line = next(l for l in (DEPLOY / "Dockerfile").read_text().splitlines()
                if l.startswith("HEALTHCHECK"))
    return int(re.search(rf"--{option}=(\d+)s", line).group(1))


def test_it_is_a_deployment_of_the_stacks_image_with_the_images_entry_point(deployment, pod,
                                                                             app, stack):
    assert (deployment["apiVersion"], deployment["kind"]) == ("apps/v1", "Deployment")
    labels = pod["metadata"]["labels"]
    assert deployment["spec"]["selector"]["matchLabels"].items() <= labels.items()
    assert deployment["spec"]["replicas"] == stack["deploy"]["replicas"]
    assert app["image"] == stack["image"]
    # deploy/entrypoint.sh, the image's ENTRYPOINT, is process 1: no command of the pod's own.
    assert "command" not in app and "args" not in app
    assert 'ENTRYPOINT ["/usr/local/bin/entrypoint.sh"]' in (DEPLOY / "Dockerfile").read_text()


def test_the_settings_are_the_stack_files_and_each_is_in_the_settings_table(app, stack):
    env = env_of(app)
    table = set(re.findall(r"^\| `([A-Z_]+)` \|", (DOCS / "settings.md").read_text(), re.M))
    assert set(env) <= table
    # The stack file's settings, with the listener it shows commented switched on; the
    # image's own (check, rollback, self-heal, status file) are left to the image.
    listener = re.search(r"#\s*(QUOLVAT_AUTO_DEPLOY_HTTP): (\S+)",
                         (DEPLOY / "stack.yaml").read_text())
    expected = dict(stack["environment"], **{listener.group(1): listener.group(2)})
    token_file = expected.pop("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE")
    assert env.pop("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE").startswith("/run/secrets/")
    assert token_file.startswith("/run/secrets/")
    assert env == expected
    assert not {"VERIFY", "ROLLBACK", "SELF_HEAL", "STATUS_FILE"} & {
        name.removeprefix("QUOLVAT_AUTO_DEPLOY_") for name in env}


def test_the_token_is_a_file_of_a_secret_mounted_whole_and_read_only(pod, app):
    path = env_of(app)["QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE"]
    mount = mounts_of(app)[posixpath.dirname(path)]
    assert mount["readOnly"] is True
    assert "subPath" not in mount  # a subPath mount never receives the Secret's updates
    secret = volumes_of(pod)[mount["name"]]["secret"]
    assert secret["defaultMode"] & 0o077 == 0  # the token readable by its owner alone
    assert not any("GIT_TOKEN" in e["name"] and not e["name"].endswith("_FILE")
                   for e in app["env"])
    # The Secret and the pod-template lines of the token's section in the watcher guide.
    guide = section((DOCS / "running-the-watcher.md").read_text(),
                    "### The token from a secret file")
    [block] = [b for b in yaml_blocks(guide) if "kind: Secret" in b]
    made, template = yaml.safe_load_all(block)
    assert made["kind"] == "Secret" and made["metadata"]["name"] == secret["secretName"]
    assert posixpath.basename(path) in made["stringData"]
    [shown] = template["containers"]
    assert env_of(shown)["QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE"] == path
    assert mounts_of(shown)[mount["mountPath"]] == mount
    assert volumes_of({"spec": template})[mount["name"]] == volumes_of(pod)[mount["name"]]


def test_the_working_copy_and_the_profiles_are_volumes_where_the_stack_has_them(pod, app, stack):
    mounts = mounts_of(app)
    stack_mounts = dict(reversed(v.split(":", 1)) for v in stack["volumes"])
    compose = yaml.safe_load((DEPLOY / "compose.yaml").read_text())["services"]["app"]
    assert {v.split(":", 1)[1] for v in compose["volumes"]} <= set(stack_mounts)
    for path in stack_mounts:  # /app and the profile store's root
        assert volumes_of(pod)[mounts[path]["name"]], path
    # /app is the working copy of the image (its WORKDIR) that the watcher updates.
    assert "WORKDIR /app" in (DEPLOY / "Dockerfile").read_text()
    assert env_of(app)["QUOLVAT_AUTO_DEPLOY_REPO"] == "/app"


def test_the_init_container_seeds_the_app_volume_from_the_same_image_once(pod, app):
    [seed] = pod["spec"]["initContainers"]
    assert seed["image"] == app["image"]
    [mount] = seed["volumeMounts"]
    assert mount["name"] == mounts_of(app)["/app"]["name"] and mount["mountPath"] != "/app"
    target = mount["mountPath"]
    assert seed["command"] == ["sh", "-c", f"[ -d {target}/.git ] || cp -a /app/. {target}/"]


def test_the_probe_and_the_scrape_go_to_the_watchers_listener(pod, app, stack):
    host, port = env_of(app)["QUOLVAT_AUTO_DEPLOY_HTTP"].rsplit(":", 1)
    assert host == "0.0.0.0"  # the kubelet and Prometheus come to the pod's address
    [named] = [p for p in app["ports"] if p["containerPort"] == int(port)]
    probe = app["livenessProbe"]
    # /healthz judges as `shipwarden-status --liveness`, the stack's health check, does.
    assert stack["healthcheck"]["test"] == ["CMD", "shipwarden-status", "--liveness"]
    assert probe["httpGet"] == {"path": "/healthz", "port": named["name"]}
    assert probe["timeoutSeconds"] == dockerfile_seconds("timeout")
    assert probe["failureThreshold"] == int(re.search(
        r"--retries=(\d+)", (DEPLOY / "Dockerfile").read_text()).group(1))
    # Failing probes span an interval of the watcher's at least: a check under way is no
    # reason to restart.
    interval = int(env_of(app)["QUOLVAT_AUTO_DEPLOY_INTERVAL"])
    assert probe["periodSeconds"] * probe["failureThreshold"] >= interval
    assert probe["initialDelaySeconds"] >= dockerfile_seconds("start-period")
    assert "readinessProbe" not in app  # /readyz is for alerting, not for the Service
    annotations = pod["metadata"]["annotations"]
    assert annotations == {"prometheus.io/scrape": "true", "prometheus.io/port": port,
                           "prometheus.io/path": "/metrics"}
