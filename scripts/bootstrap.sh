#!/usr/bin/env bash
# Provides a CPython 3.14 toolchain (interpreter, headers, venv with the test tools).
# Uses a python3.14 on PATH when it has its headers; otherwise unpacks Debian's unstable
# binary packages into .toolchain/ (never installed system-wide: the unstable C library
# rides along inside the prefix only). Idempotent: a finished run leaves a stamp.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tc="$root/.toolchain"
prefix="$tc/prefix"
venv="$root/.venv"
env_file="$tc/env.mk"
req="$root/requirements-dev.txt"

pkgs=(python3.14 python3.14-minimal python3.14-dev libpython3.14-dev libpython3.14
      libpython3.14-stdlib libpython3.14-minimal python3-pip-whl libc6 libffi8 libssl3t64
      libexpat1 zlib1g libbz2-1.0 liblzma5 libzstd1 libsqlite3-0 libuuid1 libncursesw6
      libtinfo6 libreadline8t64 libdb5.3t64 libmpdec4 libcrypt1 libgcc-s1 libstdc++6)

debug_pkgs=(python3.14-dbg libpython3.14-dbg)
want_debug=0
[ "${1:-}" = "--debug" ] && want_debug=1

log() { printf 'bootstrap: %s\n' "$*" >&2; }

need_system_pkg() {
    # Debian 12 packages the build and the tests rely on.
    local missing=()
    for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
    if ((${#missing[@]})); then
        log "installing ${missing[*]}"
        apt-get update -qq >/dev/null 2>&1 || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
            "${missing[@]}" >/dev/null
    fi
}

optional_system_pkgs() {
    # Debian packages only some tests, demo scenes and benchmarks use: the real browser for
    # the profile store (chromium, chromium-driver), an init process for the container checks
    # (tini), fault injection and system-call counts (strace), instruction counts (valgrind),
    # a TLS certificate for the loopback https servers (openssl), the shell-script check
    # (shellcheck), a user-space file system for the profile store's lock rule (bindfs), a real
    # metrics server that scrapes the watcher's HTTP endpoint (prometheus), a parallel
    # disk-usage tool the listing's benchmark compares with (gdu), real code hosts that the
    # tests start on loopback (nginx with fcgiwrap and htpasswd of apache2-utils for git over
    # https, openssh-server's sshd and the ssh client for git over ssh). A failure leaves those
    # tests skipped instead of stopping the set-up, except in a CI run (CI=true), where a
    # skipped test would be a test not run: there the set-up fails.
    local missing=()
    for p in chromium chromium-driver tini strace valgrind openssl shellcheck bindfs prometheus gdu \
             nginx fcgiwrap apache2-utils openssh-server openssh-client; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    log "installing ${missing[*]} (optional)"
    apt-get update -qq >/dev/null 2>&1 || true
    # Servers the tests start themselves must not also start as the machine's services (an
    # nginx on port 80, an sshd on 22): Debian's maintainer scripts ask policy-rc.d, so one
    # that refuses every start stands in while they install, unless the machine has its own.
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
    fi
    local ok=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null 2>&1 && ok=1
    ((own_policy)) && rm -f "$policy"
    ((ok)) && return 0
    if [ "${CI:-}" = true ]; then
        log "could not install ${missing[*]}, which the tests need"
        exit 1
    fi
    log "could not install ${missing[*]}; the tests that need them will skip"
}

archive_uri() {
    # The machine's own Debian mirror; no host name is written into the project.
    local f
    for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        [ -f "$f" ] || continue
        if [[ $f == *.sources ]]; then
            awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f"
        else
            awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' "$f"
        fi | head -n1 && return 0
    done
    return 1
}

# Downloads Debian unstable binary packages into a directory, with private apt state.
fetch_debs() {
    local dest=$1; shift
    local uri; uri=$(archive_uri)
    [ -n "$uri" ] || { log "no Debian archive found in the apt sources"; exit 1; }
    local apt="$tc/apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dest"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri unstable main" >"$apt/sources.list"
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -qq)
    if [ ! -f "$apt/.updated" ]; then
        log "fetching the unstable package lists"
        apt-get "${opts[@]}" update
        touch "$apt/.updated"
    fi
    log "downloading $*"
    (cd "$dest" && apt-get "${opts[@]}" download "$@" 2>&1 | grep -v unsandboxed || true)
}

# The debug interpreter (sys.gettotalrefcount) beside the release one, in the same prefix.
debug_python() {
    local py="$prefix/usr/bin/python3.14d"
    if [ ! -f "$tc/.debug-done" ]; then
        fetch_debs "$tc/debug-debs" "${debug_pkgs[@]}"
        for d in "$tc"/debug-debs/*.deb; do dpkg-deb -x "$d" "$prefix"; done
        local libdir="$prefix/usr/lib/x86_64-linux-gnu"
        patchelf --set-interpreter "$libdir/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$libdir" "$py"
        touch "$tc/.debug-done"
    fi
    local dvenv="$root/.venv-debug"
    local dstamp="$dvenv/.deps-$(sha1sum "$req" | cut -c1-12)"
    if [ ! -f "$dstamp" ]; then
        rm -rf "$dvenv"
        "$py" -m venv --without-pip "$dvenv"
        local whl; whl=$(ls "$prefix"/usr/share/python-wheels/pip-*.whl | head -n1)
        "$dvenv/bin/python" "$whl/pip" install -q --no-index "$whl"
        "$dvenv/bin/python" -m pip install -q --disable-pip-version-check -r "$req"
        touch "$dstamp"
    fi
    cat >"$tc/env-debug.mk.tmp" <<MK
PYTHON_DEBUG := $dvenv/bin/python
PYTHON_DEBUG_INCLUDES := $prefix/usr/include/python3.14d;$prefix/usr/include
EXT_SUFFIX_DEBUG := $("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
MK
    mv "$tc/env-debug.mk.tmp" "$tc/env-debug.mk"
}

private_python() {
    local py="$prefix/usr/bin/python3.14"
    if [ -x "$py" ] && [ -f "$tc/.prefix-done" ]; then echo "$py"; return; fi
    need_system_pkg patchelf
    fetch_debs "$tc/debs" "${pkgs[@]}"
    rm -rf "$prefix"; mkdir -p "$prefix"
    for d in "$tc"/debs/*.deb; do dpkg-deb -x "$d" "$prefix"; done
    local libdir="$prefix/usr/lib/x86_64-linux-gnu"
    patchelf --set-interpreter "$libdir/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$libdir" "$py"
    log "byte-compiling the standard library"
    "$py" -m compileall -q -j0 "$prefix/usr/lib/python3.14" >/dev/null 2>&1 || true
    touch "$tc/.prefix-done"
    echo "$py"
}

mkdir -p "$tc"
need_system_pkg cmake g++ make git clang-format binutils
optional_system_pkgs
if command -v python3.14 >/dev/null 2>&1 &&
   inc=$(python3.14 -c 'import sysconfig; print(sysconfig.get_path("include"))') &&
   [ -f "$inc/Python.h" ]; then
    py=$(command -v python3.14)
    includes="$inc"
else
    py=$(private_python)
    includes="$prefix/usr/include/python3.14;$prefix/usr/include"
fi

stamp="$venv/.deps-$(sha1sum "$req" | cut -c1-12)"
if [ ! -f "$stamp" ]; then
    if [ ! -x "$venv/bin/pip" ]; then
        log "creating the virtual environment"
        rm -rf "$venv"
        "$py" -m venv --without-pip "$venv"
        whl=$(ls "$prefix"/usr/share/python-wheels/pip-*.whl 2>/dev/null | head -n1 || true)
        if [ -n "$whl" ]; then
            "$venv/bin/python" "$whl/pip" install -q --no-index "$whl"
        else
            "$venv/bin/python" -m ensurepip -q
        fi
    fi
    log "installing the test tools"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$req"
    rm -f "$venv"/.deps-*
    touch "$stamp"
fi

ext=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
cat >"$env_file.tmp" <<MK
PYTHON := $venv/bin/python
PYTHON_BASE := $py
PYTHON_INCLUDES := $includes
EXT_SUFFIX := $ext
MK
mv "$env_file.tmp" "$env_file"

if ((want_debug)); then
    [ -x "$prefix/usr/bin/python3.14" ] || { log "the debug interpreter needs the private toolchain"; exit 1; }
    debug_python
fi
