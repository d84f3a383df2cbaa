#!/usr/bin/env bash
# Builds the Debian packages from a built tree, checks them with lintian
# (errors fail, warnings are listed), installs them with dpkg into a fresh
# root made from this machine's installed Debian packages, and there, as a
# normal user, starts the virtual token service in its default directory and
# lists the tokens with `p11tool --list-tokens`, which finds the module
# through p11-kit alone. Removes the packages again, then the root.
# Usage (as root): tools/package-test.sh [BUILD_DIR]    (default: build)
# Everything it makes stays under BUILD_DIR/package-test (the packages and
# logs are kept there; the root is deleted).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath "${1:-build}")
work="$build/package-test"
root="$work/root"
user=4242

say() { echo "package-test: $*"; }
die() { echo "package-test: FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  say "SKIPPED: needs root (dpkg --root, chroot)"
  exit 0
fi
for tool in cpack lintian dpkg-shlibdeps p11tool chroot; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/install-deps.sh)"
done

cleanup() {
  if [ -d "$root" ]; then
    # The service of the test user, if it still runs.
    if [ -x "$root/usr/bin/rx7100-vtoken" ]; then
      chroot --userspec=$user:$user "$root" /usr/bin/env -i HOME=/tmp /usr/bin/rx7100-vtoken stop \
        >/dev/null 2>&1 || true
    fi
    rm -rf "$root"
  fi
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/debs"

# ---- the packages ----
say "building the packages"
cmake --build "$build" -j "$(nproc)" --target rx7100_pkcs11 TouchNotice rx7100-vtoken RX7100Admin >"$work/build.log"
(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; die "cpack"; }
mv "$work"/cpack/*.deb "$work/debs/"
rm -rf "$work/cpack"
debs=("$work"/debs/*.deb)
[ ${#debs[@]} -eq 4 ] || die "expected 4 packages, got: ${debs[*]}"
for d in "${debs[@]}"; do say "  $(basename "$d")"; done

# ---- lintian ----
say "lintian"
lintian_status=0
lintian --fail-on error --allow-root --show-overrides "${debs[@]}" >"$work/lintian.txt" 2>&1 || lintian_status=$?
sed 's/^/  /' "$work/lintian.txt"
[ $lintian_status -eq 0 ] || die "lintian reports errors"

# ---- the fresh root ----
say "making a fresh root from the installed packages"
mkdir -p "$root"
for link in bin lib lib32 lib64 sbin; do
  [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
done
deps=$(for d in "${debs[@]}"; do
  dpkg-deb -f "$d" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p'
done | paste -sd, -)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done)
# What the test itself runs in the root besides the packages' dependencies.
FRESH_ROOT_SKIP="$names" perl tools/packaging/fresh-root.pl "$root" "$deps" gnutls-bin dash coreutils libc-bin \
  >"$work/root-packages.txt"
say "  $(wc -l <"$work/root-packages.txt") packages"
mkdir -p "$root/tmp" "$root/var/tmp" "$root/dev" "$root/run" "$root/proc"
chmod 1777 "$root/tmp" "$root/var/tmp"
for node in "null 1 3" "zero 1 5" "urandom 1 9"; do
  set -- $node
  mknod -m 666 "$root/dev/$1" c "$2" "$3" 2>/dev/null || : >"$root/dev/$1"
  chmod 666 "$root/dev/$1"
done
printf 'root:x:0:0:root:/root:/bin/sh\ntester:x:%s:%s:tester:/tmp:/bin/sh\n' $user $user >"$root/etc/passwd"
printf 'root:x:0:\ntester:x:%s:\n' $user >"$root/etc/group"
chroot "$root" /sbin/ldconfig

# ---- install ----
say "installing the packages with dpkg"
dpkg --root="$root" -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; die "dpkg -i"; }
for d in "${debs[@]}"; do
  p=$(dpkg-deb -f "$d" Package)
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p" | grep -q "install ok installed" ||
    die "$p is not installed"
done

# ---- what the packages put in place ----
check() { [ -e "$root$1" ] || die "missing $1"; }
libdir=$(cd "$root" && dirname "$(find usr/lib -name 'librx7100_pkcs11.so.1' | head -n1)")
[ -n "$libdir" ] && [ "$libdir" != . ] || die "librx7100_pkcs11.so.1 is not installed"
module_file=$(find "$root/usr/share/p11-kit/modules" -name rx7100.module)
[ -n "$module_file" ] || die "rx7100.module is not installed"
module=$(sed -n 's/^module: *//p' "$module_file")
[ "$module" = "/$libdir/pkcs11/librx7100_pkcs11.so" ] || die "rx7100.module names $module"
check "$module"
check "/$libdir/libTouchNotice.so"
# The library dlopens the plug-in by its bare name: the loader's cache must know it.
chroot "$root" /sbin/ldconfig -p | grep -q 'libTouchNotice\.so ' || die "libTouchNotice.so is not in the loader's cache"
rules=$(find "$root/lib/udev/rules.d" "$root/usr/lib/udev/rules.d" -name '*rx7100*.rules' 2>/dev/null | head -n1)
[ -n "$rules" ] || die "the udev rule is not installed"
grep -q 'TAG+="uaccess"' "$rules" || die "the udev rule sets no uaccess"
for e in admin user; do
  desktop="$root/usr/share/applications/rx7100-$e.desktop"
  [ -f "$desktop" ] || die "missing rx7100-$e.desktop"
  exe=$(sed -n 's/^Exec=//p' "$desktop")
  [ -x "$root$exe" ] || die "rx7100-$e.desktop starts $exe, which is not installed"
  check "/usr/share/icons/hicolor/64x64/apps/rx7100-$e.png"
  # Every library the manager needs is in the root.
  missing=$(chroot "$root" /usr/bin/env LD_TRACE_LOADED_OBJECTS=1 "$exe" | grep 'not found' || true)
  [ -z "$missing" ] || die "$exe: $missing"
done
check "/usr/include/rx7100/skf.h"
check "/$libdir/pkgconfig/rx7100-skf.pc"

# ---- a normal user lists a virtual token through p11-kit ----
say "p11tool --list-tokens as a normal user against a virtual token"
as_user() {
  chroot --userspec=$user:$user "$root" /usr/bin/env -i HOME=/tmp PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
as_user rx7100-vtoken serve --background >"$work/serve.log" 2>&1 || { cat "$work/serve.log"; die "serve"; }
as_user rx7100-vtoken plug --serial PKGTEST1 --label "package test" >/dev/null
as_user p11tool --list-tokens >"$work/p11tool.txt" 2>&1 || { cat "$work/p11tool.txt"; die "p11tool"; }
sed 's/^/  /' "$work/p11tool.txt"
grep -q "Label: package test" "$work/p11tool.txt" || die "p11tool does not list the virtual token"
grep -q "Serial: PKGTEST1" "$work/p11tool.txt" || die "p11tool shows another serial"
as_user rx7100-vtoken stop >/dev/null

# ---- removal ----
say "removing the packages"
# shellcheck disable=SC2086
dpkg --root="$root" --purge $names >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg --purge"; }
[ ! -e "$module_file" ] || die "rx7100.module is left after purge"
[ ! -e "$rules" ] || die "the udev rule is left after purge"
say "ok"
