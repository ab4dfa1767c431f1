#!/bin/sh
# A Docker engine and the images of the container tests, made on this machine from Debian's
# own packages (no image registry is used), then a command run against them:
#
#   container-env.sh run COMMAND [ARG...]
#
# Steps, each skipped when already done:
#   1. docker.io, mmdebstrap and Debian 12's docker-compose (Compose 1.29) are installed
#      when missing;
#   2. a Docker engine is started when none answers (and stopped again at the end, by the pid
#      it was started with, once no other run of this script uses it);
#   3. the base images (a build image and a host image with Python 3.14 and git, the host
#      image with Debian's chromium, and an image with Debian's Compose v2 that drives this
#      engine through its socket, and one with sshd for a code host over ssh) are made with
#      mmdebstrap from the Debian archive of the machine's apt sources, cached by a hash of
#      their package list;
#   4. deploy/Dockerfile is built on them with `docker build --network none`, as a user would,
#      once plain and once on the browser host image.
# COMMAND then runs with CONTAINER_TEST_IMAGE and CONTAINER_TEST_BROWSER_IMAGE naming the two
# deploy images, CONTAINER_TEST_COMPOSE_IMAGE the Compose v2 one and CONTAINER_TEST_SSHD_IMAGE
# the sshd one; its status is this script's. Any step that fails ends the run with one line
# on standard error that says why.
#
# CONTAINER_ENV_CACHE (default ~/.cache/quolvat-container) keeps the tarballs and the engine's
# log. Runs at the same time share one engine, through two locks in ~/.cache/quolvat-container
# (wherever the cache is): engine-start.lock while an engine is checked, started or stopped,
# engine.lock (shared) for as long as a run uses it.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
locks=${XDG_CACHE_HOME:-$HOME/.cache}/quolvat-container
cache=${CONTAINER_ENV_CACHE:-$locks}
started_pid=

say() { printf 'container-env: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }

usage() {
    echo "usage: container-env.sh run COMMAND [ARG...]" >&2
    exit 2
}

ensure_packages() {
    missing=
    command -v dockerd >/dev/null 2>&1 || missing="$missing docker.io"
    command -v mmdebstrap >/dev/null 2>&1 || missing="$missing mmdebstrap"
    # Debian 12's own Compose (1.29), which users of that release run: deploy/compose.yaml is
    # brought up with it as well as with Compose v2.
    command -v docker-compose >/dev/null 2>&1 || missing="$missing docker-compose"
    [ -z "$missing" ] && return 0
    [ "$(id -u)" -eq 0 ] || fail "cannot install$missing: not root"
    say "installing$missing"
    apt-get update -qq >/dev/null 2>&1 || true
    # $missing is a list of package names of our own: split on purpose.
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing >"$cache/apt.log" 2>&1 ||
        fail "could not install$missing (see $cache/apt.log)"
}

engine_answers() { docker info >/dev/null 2>&1; }

start_engine() {
    engine_answers && return 0
    [ "$(id -u)" -eq 0 ] || fail "no Docker engine answers, and starting one needs root"
    command -v docker >/dev/null 2>&1 || fail "no docker client on PATH"
    say "starting a Docker engine (log: $cache/dockerd.log)"
    # No bridge and no firewall rules: every test container runs with --network none, and
    # an engine of ours leaves the machine's network as it found it.
    # A session of its own: other runs share the engine, so a signal meant for this run (a
    # Ctrl-C, a kill of its process group) must not end it under them; stop_engine stops it
    # once none uses it. (The background child leads no process group, so setsid makes the
    # session in place and execs dockerd: $! is the engine's pid.)
    setsid dockerd --bridge=none --iptables=false --ip6tables=false \
        --pidfile "$cache/dockerd.pid" >"$cache/dockerd.log" 2>&1 7>&- 8>&- &
    started_pid=$!
    tries=0
    until engine_answers; do
        kill -0 "$started_pid" 2>/dev/null ||
            fail "the Docker engine exited at start: $(tail -n 1 "$cache/dockerd.log")"
        tries=$((tries + 1))
        [ "$tries" -lt 120 ] || fail "the Docker engine did not answer within 60 s"
        sleep 0.5
    done
}

# Called by the EXIT trap only.
# shellcheck disable=SC2317
stop_engine() {
    [ -n "$started_pid" ] || return 0
    # No run may find the engine while it goes down; the runs using it are waited for.
    flock -x 7
    flock -x 8
    kill -TERM "$started_pid" 2>/dev/null || return 0
    tries=0
    while kill -0 "$started_pid" 2>/dev/null && [ "$tries" -lt 60 ]; do
        sleep 0.5
        tries=$((tries + 1))
    done
}

archive_uri() {
    # The machine's own Debian mirror (first non-security entry); nothing is written into the
    # project about where it is.
    for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        [ -f "$f" ] || continue
        case $f in
            *.sources) awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f" ;;
            *) awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' "$f" ;;
        esac
    done | head -n 1
}

# base_image NAME SUITE VARIANT PACKAGES: prints the image's tag, made when it is missing.
# The tag is a hash of everything that decides the image's content, so a changed package
# list makes a new image and an unchanged one is never made twice.
base_image() {
    name=$1 suite=$2 variant=$3 packages=$4
    key=$(printf '%s\n' "$suite" "$variant" "$packages" "$uri" | sha256sum | cut -c1-16)
    tag="quolvat-ct-base/$name:$key"
    if ! docker image inspect "$tag" >/dev/null 2>&1; then
        tarball="$cache/$name-$key.tar"
        if [ ! -s "$tarball" ]; then
            # mmdebstrap picks its output format from the name's ending: keep ".tar" last.
            say "making $tag from the Debian archive ($suite: $packages)"
            # Debian unstable's archive snapshot carries an expired Release file.
            mmdebstrap --quiet --variant="$variant" --include="$packages" \
                --aptopt='Acquire::Check-Valid-Until "false"' \
                "$suite" "$cache/$name-$key.part.tar" "$uri" >"$cache/mmdebstrap-$name.log" 2>&1 ||
                fail "mmdebstrap failed for $name (see $cache/mmdebstrap-$name.log)"
            mv "$cache/$name-$key.part.tar" "$tarball"
        fi
        docker import "$tarball" "$tag" >/dev/null || fail "docker import of $tarball failed"
    fi
    echo "$tag"
}

# deploy_image TAG HOST_IMAGE: deploy/Dockerfile built on the base images, with the legacy
# builder (Debian 12's default) and the repository's root as the context, as a user's
# `docker build` sends it: the root .dockerignore keeps that to what the Dockerfile copies.
deploy_image() {
    log="$cache/build-$(echo "$1" | tr '/:' '__').log"
    DOCKER_BUILDKIT=0 docker build --network none -q -f "$root/deploy/Dockerfile" \
        --build-arg PYTHON_IMAGE="$build_image" --build-arg HOST_IMAGE="$2" \
        -t "$1" "$root" >"$log" 2>&1 ||
        fail "docker build of deploy/Dockerfile failed (see $log)"
}

[ "${1:-}" = run ] || usage
shift
[ "$#" -gt 0 ] || usage

mkdir -p "$cache" "$locks"
ensure_packages
exec 7>"$locks/engine-start.lock" 8>"$locks/engine.lock"
flock -x 7
flock -s 8
start_engine
trap stop_engine EXIT
# A stop signal ends the run through the EXIT trap, which stops an engine this run started.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
flock -u 7

uri=$(archive_uri)
[ -n "$uri" ] || fail "no Debian archive in the apt sources"
build_image=$(base_image build sid apt python3.14,python3.14-dev,g++,cmake,make,git,ca-certificates)
# git's ssh client too: deploy/Dockerfile installs it, and its build has no network.
host_image=$(base_image host sid apt python3.14,git,openssh-client,ca-certificates)
browser_image=$(base_image browser sid apt python3.14,git,openssh-client,ca-certificates,chromium)
# Compose v2 from Debian unstable (Debian 12's docker-compose, installed above, is 1.29):
# deploy/compose.yaml is brought up with both.
compose_image=$(base_image compose sid apt docker-compose,ca-certificates)
# A code host over ssh for the deploy-key scenario: OpenSSH's sshd and git's git-shell, run
# in the network namespace of the container it serves.
sshd_image=$(base_image sshd sid apt openssh-server,git)

# One tag per checkout: runs from two checkouts at once share the engine, never an image.
checkout=$(printf '%s' "$root" | sha256sum | cut -c1-12)
deploy_image "quolvat-ct/app:$checkout" "$host_image"
deploy_image "quolvat-ct/app-browser:$checkout" "$browser_image"

status=0
CONTAINER_TEST_IMAGE="quolvat-ct/app:$checkout" CONTAINER_TEST_BROWSER_IMAGE="quolvat-ct/app-browser:$checkout" \
    CONTAINER_TEST_COMPOSE_IMAGE="$compose_image" CONTAINER_TEST_SSHD_IMAGE="$sshd_image" \
    "$@" 7>&- 8>&- || status=$?
exit "$status"
