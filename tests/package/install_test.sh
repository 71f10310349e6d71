#!/usr/bin/env bash
# Builds the Debian packages from the build folder, unpacks both into a
# throw-away root and runs the installed programs from there: the server's
# version and a check of its packaged configuration, the viewer's start on
# the offscreen platform. Exit 77 (skipped) only when packaging tools are
# missing.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
: "${BUILD_DIR:?BUILD_DIR names the build folder}"
mkdir -p "${TMPDIR:-/tmp}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/dvpkg.XXXXXX")"
VIEWER_PID=""
cleanup() {
    if [ -n "$VIEWER_PID" ]; then kill "$VIEWER_PID" 2>/dev/null || true; wait "$VIEWER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg-buildpackage dh lintian fakeroot dpkg-deb systemd-analyze; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup installs it); the packages were not tested"
        exit 77
    fi
done

export PACKAGE_DIR="$WORK/packages"
"$ROOT/scripts/package" || fail "scripts/package failed"
server_deb="$(ls "$PACKAGE_DIR"/docserver_*.deb)"
viewer_deb="$(ls "$PACKAGE_DIR"/docviewer_*.deb)"

INST="$WORK/root"
dpkg-deb -x "$server_deb" "$INST"
dpkg-deb -x "$viewer_deb" "$INST"
for f in usr/bin/docserver usr/bin/docviewer etc/docserver/docserver.ini lib/systemd/system/docserver.service \
    usr/share/applications/com.tormel.docviewer.desktop usr/share/icons/hicolor/scalable/apps/docviewer.svg \
    usr/share/metainfo/com.tormel.docviewer.metainfo.xml var/lib/docserver; do
    [ -e "$INST/$f" ] || fail "the packages do not install /$f"
done
dpkg-deb -f "$server_deb" Depends | grep -q adduser || fail "docserver does not depend on adduser"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles | grep -qx /etc/docserver/docserver.ini ||
    fail "/etc/docserver/docserver.ini is not a conffile"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./postinst | grep -q "adduser --system" ||
    fail "the postinst does not add the docserver system user"

# The unit's hardening: "OK" or better (exposure at most 2.0 of 10).
systemd-analyze security --offline=yes --threshold=20 "$INST/lib/systemd/system/docserver.service" >"$WORK/security" ||
    { cat "$WORK/security"; fail "the unit's exposure is above 2.0"; }
grep -o "Overall exposure level.*" "$WORK/security"

version="$("$INST/usr/bin/docserver" --version)"
[ "$version" = "docserver $(dpkg-deb -f "$server_deb" Version | cut -d- -f1)" ] ||
    fail "docserver --version says '$version'"
echo "installed: $version"

# The packaged configuration, with its data folder moved into the root.
sed "s|/var/lib/docserver|$INST/var/lib/docserver|g" "$INST/etc/docserver/docserver.ini" >"$WORK/docserver.ini"
"$INST/usr/bin/docserver" check --config "$WORK/docserver.ini" || fail "the packaged configuration does not pass check"

# The viewer starts on the offscreen platform and waits for a server to be
# chosen: it holds its single-instance lock and is still running.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_RUNTIME_DIR="$WORK/home/run" QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$INST/usr/bin/docviewer" >"$WORK/viewer.log" 2>&1 &
VIEWER_PID=$!
for _ in $(seq 1 300); do
    [ -e "$XDG_RUNTIME_DIR/docviewer.lock" ] && break
    kill -0 "$VIEWER_PID" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$VIEWER_PID" 2>/dev/null || { cat "$WORK/viewer.log"; fail "the installed viewer ended at start"; }
[ -e "$XDG_RUNTIME_DIR/docviewer.lock" ] || { cat "$WORK/viewer.log"; fail "the installed viewer did not start"; }
echo "installed viewer started (pid $VIEWER_PID)"
