#!/bin/sh
# Installs the build into a scratch DESTDIR under an unusual prefix and checks what
# landed there: the files, the paths inside the service unit, that the installed
# programs run, the manual pages, the desktop entry and metainfo with their
# validators where those are installed, and the files of each of the two components
# the .deb packages are made of.
#   check-install.sh CMAKE BUILD_DIR SCRATCH_DIR VERSION
set -eu
cmake=$1 build=$2 scratch=$3 version=$4
prefix=/opt/palaver
root=$scratch/root
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

at=$root$prefix
for f in \
    bin/palaver bin/palaver-relay \
    share/applications/org.palaver.palaver.desktop \
    share/metainfo/org.palaver.palaver.metainfo.xml \
    share/icons/hicolor/16x16/apps/palaver.png \
    share/icons/hicolor/24x24/apps/palaver.png \
    share/icons/hicolor/32x32/apps/palaver.png \
    share/icons/hicolor/48x48/apps/palaver.png \
    share/icons/hicolor/256x256/apps/palaver.png \
    share/icons/hicolor/scalable/apps/palaver.svg \
    share/man/man1/palaver.1.gz share/man/man1/palaver-relay.1.gz \
    lib/systemd/system/palaver-relay.service \
    etc/default/palaver-relay; do
    [ -s "$at/$f" ] || fail "not installed: $prefix/$f"
done
[ -x "$at/bin/palaver" ] && [ -x "$at/bin/palaver-relay" ] || fail "the programs are not executable"
# Nothing outside the prefix for a prefix of its own.
outside=$(cd "$root" && find . -type f | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || fail "installed outside $prefix: $outside"

# The unit runs the installed relay, reads the installed settings and is not enabled.
unit=$at/lib/systemd/system/palaver-relay.service
grep -qx "ExecStart=$prefix/bin/palaver-relay --port \${PALAVER_RELAY_PORT} --log events \$PALAVER_RELAY_OPTIONS" "$unit" ||
    fail "ExecStart does not run $prefix/bin/palaver-relay with the port setting"
grep -qx "EnvironmentFile=-$prefix/etc/default/palaver-relay" "$unit" || fail "EnvironmentFile is not $prefix/etc/default/palaver-relay"
for option in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    PrivateDevices=yes CapabilityBoundingSet= 'RestrictAddressFamilies=AF_INET AF_INET6'; do
    grep -qx "$option" "$unit" || fail "the unit lacks $option"
done
grep -qx 'PALAVER_RELAY_PORT=10000' "$at/etc/default/palaver-relay" || fail "the settings file has no PALAVER_RELAY_PORT=10000"
[ ! -e "$root/etc/systemd" ] && [ ! -e "$at/etc/systemd" ] || fail "the service was enabled"

# The installed programs run.
out=$("$at/bin/palaver" --version) || fail "palaver --version failed"
[ "$out" = "palaver $version" ] || fail "palaver --version says '$out'"
out=$("$at/bin/palaver-relay" --version) || fail "palaver-relay --version failed"
[ "$out" = "palaver-relay $version" ] || fail "palaver-relay --version says '$out'"

# The manual pages are installed compressed and whole (check-manpages.sh checks their text).
for program in palaver palaver-relay; do
    gzip -dc "$at/share/man/man1/$program.1.gz" | cmp -s - "$(dirname "$0")/../../packaging/$program.1" ||
        fail "$program.1.gz is not packaging/$program.1 compressed"
done

if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$at/share/applications/org.palaver.palaver.desktop" || fail "desktop-file-validate"
else
    echo "note: desktop-file-validate is not installed; the desktop entry was not validated"
fi
if command -v appstreamcli >/dev/null 2>&1; then
    appstreamcli validate --no-net --pedantic "$at/share/metainfo/org.palaver.palaver.metainfo.xml" ||
        fail "appstreamcli validate"
else
    echo "note: appstreamcli is not installed; the metainfo was not validated"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit as it would run from this build; verify checks its options and paths.
    sed "s|^ExecStart=$prefix/bin/|ExecStart=$at/bin/|" "$unit" >"$scratch/palaver-relay.service"
    systemd-analyze verify --man=no "$scratch/palaver-relay.service" || fail "systemd-analyze verify"
fi

# Under /usr the settings file goes to /etc, and one already there is kept.
DESTDIR=$scratch/usr-root "$cmake" --install "$build" --prefix /usr >"$scratch/install-usr.log"
[ -s "$scratch/usr-root/etc/default/palaver-relay" ] || fail "under /usr the settings file is not in /etc/default"
grep -qx 'EnvironmentFile=-/etc/default/palaver-relay' "$scratch/usr-root/usr/lib/systemd/system/palaver-relay.service" ||
    fail "under /usr the unit does not read /etc/default/palaver-relay"
echo 'PALAVER_RELAY_PORT=12345' >"$scratch/usr-root/etc/default/palaver-relay"
DESTDIR=$scratch/usr-root "$cmake" --install "$build" --prefix /usr >"$scratch/install-usr.log"
grep -qx 'PALAVER_RELAY_PORT=12345' "$scratch/usr-root/etc/default/palaver-relay" || fail "an edited settings file was overwritten"

# The two components, which debian/rules installs into the two packages: each has exactly
# its own files; the relay's has nothing of the desktop program.
for component in palaver relay; do
    DESTDIR=$scratch/$component "$cmake" --install "$build" --prefix /usr --component "$component" \
        >"$scratch/install-$component.log"
    (cd "$scratch/$component" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/$component.files"
done
printf '%s\n' usr/bin/palaver \
    usr/share/applications/org.palaver.palaver.desktop \
    usr/share/icons/hicolor/16x16/apps/palaver.png usr/share/icons/hicolor/24x24/apps/palaver.png \
    usr/share/icons/hicolor/256x256/apps/palaver.png usr/share/icons/hicolor/32x32/apps/palaver.png \
    usr/share/icons/hicolor/48x48/apps/palaver.png usr/share/icons/hicolor/scalable/apps/palaver.svg \
    usr/share/man/man1/palaver.1.gz \
    usr/share/metainfo/org.palaver.palaver.metainfo.xml | sort >"$scratch/palaver.expected"
printf '%s\n' etc/default/palaver-relay usr/bin/palaver-relay \
    usr/lib/systemd/system/palaver-relay.service \
    usr/share/man/man1/palaver-relay.1.gz | sort >"$scratch/relay.expected"
for component in palaver relay; do
    diff -u "$scratch/$component.expected" "$scratch/$component.files" >"$scratch/$component.diff" ||
        fail "component $component installs other files than expected: $(cat "$scratch/$component.diff")"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
rm -rf "$scratch"
echo "installed tree checked"
