#!/bin/sh
# The .deb packages dpkg-buildpackage made (tools/bootstrap package runs this on them): the
# files of each, the relations Debian's tools do not decide, the relay's maintainer
# scripts and conffiles, the unit's paths, the -dbgsym packages, and that the copyright
# file names every library each program links (its NEEDED entries).
#   check-debs.sh DEB_DIR
set -eu
dir=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

deb() {
    set -- "$dir"/"$1"_*.deb
    [ -f "$1" ] || { fail "no package $1"; echo /dev/null; return; }
    echo "$1"
}
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }

palaver=$(deb palaver)
relay=$(deb palaver-relay)
for package in palaver-dbgsym palaver-relay-dbgsym; do
    deb "$package" >/dev/null
done

files "$palaver" >"$scratch/palaver.files"
printf '%s\n' usr/bin/palaver \
    usr/share/applications/org.palaver.palaver.desktop \
    usr/share/doc/palaver/changelog.Debian.gz usr/share/doc/palaver/copyright \
    usr/share/icons/hicolor/16x16/apps/palaver.png usr/share/icons/hicolor/24x24/apps/palaver.png \
    usr/share/icons/hicolor/256x256/apps/palaver.png usr/share/icons/hicolor/32x32/apps/palaver.png \
    usr/share/icons/hicolor/48x48/apps/palaver.png usr/share/icons/hicolor/scalable/apps/palaver.svg \
    usr/share/lintian/overrides/palaver usr/share/man/man1/palaver.1.gz \
    usr/share/metainfo/org.palaver.palaver.metainfo.xml | sort >"$scratch/palaver.expected"
files "$relay" >"$scratch/relay.files"
printf '%s\n' etc/default/palaver-relay lib/systemd/system/palaver-relay.service \
    usr/bin/palaver-relay \
    usr/share/doc/palaver-relay/changelog.Debian.gz usr/share/doc/palaver-relay/copyright \
    usr/share/lintian/overrides/palaver-relay usr/share/man/man1/palaver-relay.1.gz |
    sort >"$scratch/relay.expected"
for package in palaver relay; do
    diff -u "$scratch/$package.expected" "$scratch/$package.files" >"$scratch/$package.diff" ||
        fail "$package: other files than expected: $(cat "$scratch/$package.diff")"
done

# Relations: Qt's translations are recommended, not required; the relay pulls in no Qt; the
# project has no home page to name.
recommends=$(dpkg-deb -f "$palaver" Recommends)
depends=$(dpkg-deb -f "$palaver" Depends)
case $recommends in *qt6-translations-l10n*) ;; *) fail "palaver does not recommend qt6-translations-l10n" ;; esac
case $depends in *qt6-translations-l10n*) fail "palaver depends on qt6-translations-l10n" ;; esac
case $(dpkg-deb -f "$relay" Depends) in *qt6*) fail "palaver-relay depends on Qt" ;; esac
for package in "$palaver" "$relay"; do
    [ -z "$(dpkg-deb -f "$package" Homepage)" ] || fail "$(basename "$package") names a Homepage"
done

# The relay's maintainer scripts: never enabled or started on installation, try-restart on
# upgrade, stopped on removal, forgotten on purge; the settings file is a conffile.
control=$scratch/control
dpkg-deb -e "$relay" "$control"
grep -qx '/etc/default/palaver-relay' "$control/conffiles" || fail "the settings file is no conffile"
grep -q "deb-systemd-invoke try-restart 'palaver-relay.service'" "$control/postinst" ||
    fail "postinst does not try-restart the relay on upgrade"
# The helper enables only a unit that was enabled before (an operator's, on upgrade).
grep -B2 "deb-systemd-helper enable 'palaver-relay.service'" "$control/postinst" | grep -q was-enabled ||
    fail "postinst enables the relay"
! grep -qE "deb-systemd-invoke (start|restart) " "$control/postinst" || fail "postinst starts the relay"
grep -A1 '"$1" = remove' "$control/prerm" | grep -q "deb-systemd-invoke stop 'palaver-relay.service'" ||
    fail "prerm does not stop the relay on removal"
grep -q "deb-systemd-helper purge 'palaver-relay.service'" "$control/postrm" ||
    fail "postrm does not forget the unit on purge"
[ ! -e "$control/preinst" ] || ! grep -q 'deb-systemd-invoke stop' "$control/preinst" ||
    fail "preinst stops the relay before an upgrade (it is to try-restart after)"
for script in postinst prerm postrm; do
    sh -n "$control/$script" || fail "the relay's $script does not parse"
done

# The unit in the package runs the packaged relay with the packaged settings.
dpkg-deb -x "$relay" "$scratch/relay"
unit=$scratch/relay/lib/systemd/system/palaver-relay.service
grep -qx 'ExecStart=/usr/bin/palaver-relay --port ${PALAVER_RELAY_PORT} --log events $PALAVER_RELAY_OPTIONS' "$unit" ||
    fail "the packaged unit does not run /usr/bin/palaver-relay"
grep -qx 'EnvironmentFile=-/etc/default/palaver-relay' "$unit" || fail "the packaged unit does not read /etc/default/palaver-relay"

# Every library a program links is named in its part of the copyright file.
dpkg-deb -x "$palaver" "$scratch/palaver"
named() { # the name the copyright file gives the library of a NEEDED entry
    case $1 in
        libQt6*) echo "Qt${1#libQt6}" | sed 's/\.so.*//' ;;
        libboost_thread*) echo Boost.Thread ;;
        libhiredis*) echo hiredis ;;
        libsystemd*) echo libsystemd ;;
        liburing*) echo liburing ;;
        libssl.so*) echo libssl ;;
        libcrypto.so*) echo libcrypto ;;
        libsqlite3*) echo libsqlite3 ;;
        libqt6keychain*) echo libqt6keychain ;;
        libX11.*) echo libX11 ;;
        libstdc++*) echo libstdc++ ;;
        libgcc_s*) echo libgcc_s ;;
        libc.so*) echo libc ;;
        libm.so*) echo libm ;;
        *) echo "($1: unknown to this check)" ;;
    esac
}
for program in palaver palaver-relay; do
    root=$scratch/palaver
    [ "$program" = palaver-relay ] && root=$scratch/relay
    copyright=$root/usr/share/doc/$program/copyright
    part=$(sed -n "/^ $program (package $program) links/,/^ \.\$/p" "$copyright")
    [ -n "$part" ] || fail "$program: the copyright file has no list of what it links"
    for needed in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        name=$(named "$needed")
        printf '%s\n' "$part" | grep -qF -- "$name" ||
            fail "$program links $needed, which the copyright file does not name ($name)"
    done
done
head -n1 "$scratch/relay/usr/share/doc/palaver-relay/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "packages checked"
