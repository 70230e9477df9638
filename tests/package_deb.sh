#!/usr/bin/env bash
# Builds the Debian packages into a scratch folder, under a umask that a
# package must not depend on, and runs lintian on each: any error or warning
# that the package does not override fails. Checks the zerafin package's file
# list, control fields, copyright file, changelog, manual page, desktop entry
# and AppStream metadata, and that each gives the version of the build. Then
# unpacks it into a scratch root (never into the system), asks the unpacked
# program for its version without a display, starts it there as a normal
# user on a virtual display and closes it: its settings must land in that
# user's ~/.config/zerafin/, its logs folder in ~/.local/state/zerafin/, and
# nothing beside the read-only executable.
# The zerafin-cli package: its files and fields, no Qt library among its
# dependencies or the libraries it links; unpacked with the zerafin package
# into a root of its own that holds only the libraries zerafin-cli links, it
# finds, replaces, lists and undoes a task there (through chroot, as root or
# in a user namespace; skipped with a message where neither is allowed).
#
#   tests/package_deb.sh CPACK CPACK-CONFIG VERSION SMOKE-SCRIPT
#
# Exit status 77 (a skip for CTest) when the package cannot be built here.
set -euo pipefail
cpack="$1"
config="$2"
version="$3"
smoke="$4"
build_dir="$(dirname "$config")"

fail() { echo "FAIL: $*"; exit 1; }

# cpack installs from the build folder and writes its install manifest there.
if [ ! -w "$build_dir" ]; then
    echo "SKIP: the build folder $build_dir is not writable, and cpack writes into it"
    exit 77
fi

work="$(mktemp -d)"
# The scratch root's read-only bin folder must be writable again to go.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"

(umask 027 && "$cpack" --config "$config" -B "$work/out") >"$work/cpack.txt" 2>&1 \
    || { cat "$work/cpack.txt"; fail "cpack failed"; }
deb="$work/out/zerafin_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $(basename "$deb")"; }
clideb="$work/out/zerafin-cli_${version}_$(dpkg --print-architecture).deb"
[ -f "$clideb" ] || { ls "$work/out"; fail "no $(basename "$clideb")"; }

for package in "$work"/out/*.deb; do
    lintian --fail-on error,warning "$package" >"$work/lintian.txt" 2>&1 \
        || { cat "$work/lintian.txt"; fail "lintian: $(basename "$package")"; }
    # An override that the package ships gives its reason in a comment just
    # above it.
    overrides="$({ dpkg-deb --fsys-tarfile "$package" | tar -xO --wildcards './usr/share/lintian/overrides/*'; } \
        2>/dev/null || true)"
    awk '/^[^#[:space:]]/ && previous !~ /^#/ { bad = 1; print } { previous = $0 } END { exit bad }' \
        <<<"$overrides" || fail "an override without a reason in $(basename "$package")"
done

# Every file of the package, and nothing else.
expected="./usr/bin/zerafin
./usr/share/applications/zerafin.desktop
./usr/share/doc/zerafin/changelog.gz
./usr/share/doc/zerafin/copyright
./usr/share/man/man1/zerafin.1.gz
./usr/share/metainfo/org.example.zerafin.metainfo.xml"
for size in 16 22 24 32 48 64 128 256; do
    expected+=$'\n'"./usr/share/icons/hicolor/${size}x${size}/apps/zerafin.png"
done
listing="$(dpkg-deb -c "$deb")"
files="$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sort)"
if [ "$files" != "$(sort <<<"$expected")" ]; then
    diff <(sort <<<"$expected") <(echo "$files") || true
    fail "the package's files differ (< expected, > packaged)"
fi
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/zerafin$' <<<"$listing" || fail "usr/bin/zerafin: $(grep bin/zerafin <<<"$listing")"

[ "$(dpkg-deb -f "$deb" Package)" = zerafin ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
depends="$(dpkg-deb -f "$deb" Depends)"
for dependency in libqt6widgets6 libc6 qt6-translations-l10n fonts-noto-cjk; do
    grep -qE "(^|, )$dependency( |,|$)" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
grep -qE "(^|, )zerafin-cli \(= $version\)(,|$)" <<<"$depends" || fail "Depends lacks zerafin-cli (= $version): $depends"

# The command line's package: its files, and no Qt anywhere in its
# dependencies.
expected_cli="./usr/bin/zerafin-cli
./usr/share/bash-completion/completions/zerafin-cli
./usr/share/doc/zerafin-cli/changelog.gz
./usr/share/doc/zerafin-cli/copyright
./usr/share/man/man1/zerafin-cli.1.gz"
listing_cli="$(dpkg-deb -c "$clideb")"
files_cli="$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing_cli" | sort)"
if [ "$files_cli" != "$(sort <<<"$expected_cli")" ]; then
    diff <(sort <<<"$expected_cli") <(echo "$files_cli") || true
    fail "zerafin-cli's files differ (< expected, > packaged)"
fi
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/zerafin-cli$' <<<"$listing_cli" || fail "usr/bin/zerafin-cli mode"
[ "$(dpkg-deb -f "$clideb" Package)" = zerafin-cli ] || fail "zerafin-cli package name"
[ "$(dpkg-deb -f "$clideb" Version)" = "$version" ] || fail "zerafin-cli version"
depends_cli="$(dpkg-deb -f "$clideb" Depends)"
grep -qE "(^|, )libc6( |,|$)" <<<"$depends_cli" || fail "zerafin-cli Depends lacks libc6: $depends_cli"
if grep -qiE 'qt|fonts-' <<<"$depends_cli"; then fail "zerafin-cli depends on a window package: $depends_cli"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$clideb" "$root"
cli="$root/usr/bin/zerafin-cli"
if ldd "$cli" | grep -qi 'libqt'; then fail "zerafin-cli links Qt: $(ldd "$cli")"; fi
printed="$(env -i PATH="$PATH" "$cli" --version 2>&1)" || fail "zerafin-cli --version: $printed"
[ "$printed" = "zerafin-cli $version" ] || fail "zerafin-cli --version printed: $printed"
zcat "$root/usr/share/man/man1/zerafin-cli.1.gz" | grep -qE "^\.TH ZERAFIN-CLI 1 \"[0-9-]+\" \"Zerafin $version\"" \
    || fail "zerafin-cli's manual page: $(zcat "$root/usr/share/man/man1/zerafin-cli.1.gz" | grep '^\.TH')"
bash -n "$root/usr/share/bash-completion/completions/zerafin-cli" || fail "the bash completion does not parse"
[ "$(zcat "$root/usr/share/doc/zerafin-cli/changelog.gz" | head -n 1)" = "zerafin ($version) unstable; urgency=medium" ] \
    || fail "zerafin-cli's changelog"
desktop="$root/usr/share/applications/zerafin.desktop"
desktop-file-validate "$desktop" || fail "desktop entry"
grep -qx 'Exec=zerafin' "$desktop" || fail "the desktop entry does not start zerafin"
grep -qx 'Icon=zerafin' "$desktop" || fail "the desktop entry does not name the theme icon"
metainfo="$root/usr/share/metainfo/org.example.zerafin.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "AppStream metadata"
grep -q '<launchable type="desktop-id">zerafin.desktop</launchable>' "$metainfo" || fail "launchable"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || fail "project_license"
grep -qE "<release version=\"$version\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"/>" "$metainfo" \
    || fail "AppStream release: $(grep '<release ' "$metainfo")"

# The version of the build everywhere: the changelog's newest entry, the
# manual page's footer and the program's --version, which needs no display.
doc="$root/usr/share/doc/zerafin"
[ "$(zcat "$doc/changelog.gz" | head -n 1)" = "zerafin ($version) unstable; urgency=medium" ] \
    || fail "changelog: $(zcat "$doc/changelog.gz" | head -n 1)"
zcat "$root/usr/share/man/man1/zerafin.1.gz" | grep -qE "^\.TH ZERAFIN 1 \"[0-9-]+\" \"Zerafin $version\"" \
    || fail "manual page: $(zcat "$root/usr/share/man/man1/zerafin.1.gz" | grep '^\.TH')"
printed="$(env -i PATH="$PATH" "$root/usr/bin/zerafin" --version 2>&1)" || fail "zerafin --version: $printed"
[ "$printed" = "zerafin $version" ] || fail "zerafin --version printed: $printed"

# The copyright file in the machine-readable format: each Files paragraph has
# its copyright and a licence whose text a License paragraph gives, and
# names files that the source tree holds.
copyright="$doc/copyright"
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
    || fail "copyright: not in the machine-readable format"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
awk -v source="$source_dir" '
    function check() {
        if (files != "" && (copyright == "" || license == "")) {
            print "a Files paragraph lacks Copyright or License: " files; bad = 1
        }
        if (files != "" && license != "") used[license] = 1
        if (files == "" && license != "" && text) given[license] = 1
        if (files != "" && files != "*") {
            n = split(files, patterns, " ")
            for (i = 1; i <= n; i++)
                if (system("test -e \"" source "/" patterns[i] "\"") != 0) {
                    print "no such file: " patterns[i]; bad = 1
                }
        }
        files = copyright = license = ""; text = 0
    }
    /^$/ { check(); field = ""; next }
    /^[^ \t]/ { field = $1; sub(/^[^:]*:[ \t]*/, "") }
    field == "Files:" && /^[^ \t]/ { files = $0 }
    field == "Files:" && /^[ \t]/ { files = files " " $0 }
    field == "Copyright:" { copyright = copyright $0 }
    field == "License:" && /^[^ \t]/ { license = $0 }
    field == "License:" && /^[ \t]/ { text = 1 }
    END {
        check()
        for (name in used) if (!(name in given)) { print "no text of the licence " name; bad = 1 }
        if (!("GPL-3+" in used)) { print "the program is not under GPL-3+"; bad = 1 }
        exit bad
    }' "$copyright" || fail "copyright file"

# The unpacked program, as a normal user in a folder it cannot write.
chmod 555 "$root/usr/bin"
home="$work/home"
mkdir -p -m 700 "$home/runtime" # Qt's runtime folder, else made in /tmp
cp "$smoke" "$work/smoke_gui.sh"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$home"
    run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${run_as[@]}" env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
    xvfb-run -a -s '-screen 0 1280x1024x24' "$work/smoke_gui.sh" --on-display "$root/usr/bin/zerafin" "$version" "$home/output.txt" \
    || fail "the unpacked program did not start and close: $(cat "$home/output.txt" 2>/dev/null)"

settings="$home/.config/zerafin"
for file in config.ini find.ini replace.ini; do
    [ -f "$settings/$file" ] || fail "$file is not in $settings: $(ls -A "$settings" 2>&1)"
done
grep -q '^\[QuorinReplace\]$' "$settings/config.ini" || fail "config.ini has no settings"
[ "$(stat -c %a "$settings")" = 700 ] || fail "$settings is not the user's alone"
[ -d "$home/.local/state/zerafin/logs" ] || fail "no logs folder in ~/.local/state/zerafin"
[ "$(ls -A "$root/usr/bin" | tr '\n' ' ')" = "zerafin zerafin-cli " ] \
    || fail "files beside the executables: $(ls -A "$root/usr/bin")"

# zerafin-cli in a root that holds only the two packages and the libraries
# that it links (with the loader and glibc's GBK converter): no Qt library is
# there to be found.
cliroot="$work/cliroot"
mkdir -p "$cliroot"
dpkg-deb -x "$deb" "$cliroot"
dpkg-deb -x "$clideb" "$cliroot"
rm -f "$cliroot/usr/bin/zerafin" # the window program, which could not start here
while read -r library; do
    mkdir -p "$cliroot$(dirname "$library")"
    cp -L "$library" "$cliroot$library"
done < <(ldd "$cli" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
gconv="$(dirname "$(find /usr/lib* -name GBK.so -path '*gconv*' -print -quit)")"
mkdir -p "$cliroot$gconv"
cp -a "$gconv"/gconv-modules* "$gconv/GBK.so" "$cliroot$gconv/"
if find "$cliroot" -iname 'libqt*' | grep -q .; then fail "a Qt library in the scratch root"; fi
mkdir -p "$cliroot/data/tree" "$cliroot/tmp"
printf 'needle in utf-8 ä\n' >"$cliroot/data/tree/a.php"
printf 'needle in GBK \xd6\xd0\xce\xc4\n' >"$cliroot/data/tree/b.txt"
cp -a "$cliroot/data/tree" "$cliroot/data/original"
# Full paths: the commands run with PATH=/usr/bin, and chroot lies in sbin.
chroot="$(PATH="$PATH:/usr/sbin:/sbin" command -v chroot || true)"
in_root=()
if [ -z "$chroot" ]; then
    :
elif [ "$(id -u)" -eq 0 ]; then
    in_root=("$chroot" "$cliroot")
elif unshare -r true 2>/dev/null; then
    in_root=("$(command -v unshare)" -r "$chroot" "$cliroot")
fi
if [ ${#in_root[@]} -eq 0 ]; then
    echo "SKIP (part): no chroot, or neither root nor a user namespace here: zerafin-cli is not run in its own root"
else
    zcli() { env -i PATH=/usr/bin HOME=/data "${in_root[@]}" /usr/bin/zerafin-cli "$@" --logs /data/logs; }
    found="$(zcli find --mask=php --mask=txt needle /data/tree 2>"$work/cli.txt" | sort)" \
        || fail "zerafin-cli find in its own root: $(cat "$work/cli.txt")"
    [ "$found" = "$(printf '/data/tree/a.php\n/data/tree/b.txt')" ] || fail "zerafin-cli find printed: $found"
    zcli replace --yes --mask='*.php|*.txt' --replace=pin needle /data/tree >/dev/null 2>"$work/cli.txt" \
        || fail "zerafin-cli replace in its own root: $(cat "$work/cli.txt")"
    grep -q 'pin in GBK' "$cliroot/data/tree/b.txt" || fail "the GBK file was not replaced"
    cmp -s <(printf 'pin in GBK \xd6\xd0\xce\xc4\n') "$cliroot/data/tree/b.txt" || fail "the GBK file lost its encoding"
    zcli history 2>"$work/cli.txt" | grep -q '完成  替换' || fail "zerafin-cli history: $(cat "$work/cli.txt")"
    zcli undo --yes last >/dev/null 2>"$work/cli.txt" || fail "zerafin-cli undo: $(cat "$work/cli.txt")"
    diff -r "$cliroot/data/original" "$cliroot/data/tree" || fail "the undo did not give the files back"
fi
echo "package test passed"
