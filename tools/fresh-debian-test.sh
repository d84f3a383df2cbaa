#!/usr/bin/env bash
# Runs the README's two commands (tools/demo.sh, then tools/test.sh) in a
# fresh Debian 12 minbase root made with debootstrap, on a clean clone of the
# current commit, as root, with no input, with this machine's apt sources.
# Prints how long each took; exits non-zero when either fails.
#
#   tools/fresh-debian-test.sh [--keep] [--ccache-dir DIR] [--root DIR]
#
# --ccache-dir DIR  lets the root's compiler cache live in DIR (for example
#                   this machine's ~/.cache/ccache), so that a rerun does not
#                   compile everything again; what is installed stays fresh.
# --root DIR        where to make the root (default: a new directory under
#                   /var/tmp); it must not exist yet.
# --keep            keep the root afterwards (its logs are in /root/logs).
#
# Needs root, debootstrap and git, and about 8 GB of disk. Too slow for every
# CI run: run it before resolving a change to the scripts or the
# dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
ccache_dir=""
root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --ccache-dir) ccache_dir=$(realpath -m "$2"); shift ;;
    --root) root=$(realpath -m "$2"); shift ;;
    *) echo "usage: $0 [--keep] [--ccache-dir DIR] [--root DIR]" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "fresh-debian-test: $*"; }
die() { say "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot)"
for tool in debootstrap git chroot mount; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/install-deps.sh)"
done
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not part of the test (clone of $commit)"
fi

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/rx7100-fresh-XXXXXX)
  rmdir "$root"
fi
[ -e "$root" ] && die "$root exists"
mkdir -p "$root"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  if [ $keep -eq 0 ]; then
    rm -rf --one-file-system "$root"
  else
    say "root kept in $root"
  fi
}
trap cleanup EXIT
bind() {  # bind SOURCE TARGET-IN-ROOT [options]
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounted+=("$root$2")
}

# The mirror this machine's apt uses (deb822 or one-line sources).
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
         grep -v security | head -n1 || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
           /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

t0=$(date +%s)
say "debootstrap --variant=minbase bookworm from $mirror into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 30 "$root.debootstrap.log"; die "debootstrap"; }
rm -f "$root.debootstrap.log"
t_root=$(( $(date +%s) - t0 ))

# This machine's apt configuration and name resolution.
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/apt.conf.d"
cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/" 2>/dev/null || true
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp -a /etc/hosts "$root/etc/hosts" 2>/dev/null || true

# A clean clone of the current commit (no git needed inside the root).
git clone -q --no-local "$repo" "$root/root/src"
git -C "$root/root/src" checkout -q "$commit"

# Kernel file systems of the root's own (never this machine's /dev).
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" 2>/dev/null && mounted+=("$root/sys") || bind /sys /sys
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"; mounted+=("$root/dev")
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
  set -- $node
  mknod -m 0666 "$root/dev/$1" "$2" "$3" "$4"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"; mounted+=("$root/dev/pts")
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"; mounted+=("$root/dev/shm")
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"; mounted+=("$root/tmp")
env_ccache=()
if [ -n "$ccache_dir" ]; then
  mkdir -p "$ccache_dir"
  bind "$ccache_dir" /root/ccache
  env_ccache=(CCACHE_DIR=/root/ccache)
fi
mkdir -p "$root/root/logs"

run_in_root() {  # run_in_root NAME COMMAND: prints the seconds it took
  local name=$1 cmd=$2 start rc=0
  start=$(date +%s)
  say "$name: $cmd (log: /root/logs/$name.log in the root)"
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${env_ccache[@]}" \
    /bin/bash -c "cd /root/src && $cmd" </dev/null >"$root/root/logs/$name.log" 2>&1 || rc=$?
  elapsed=$(( $(date +%s) - start ))
  if [ $rc -ne 0 ]; then
    tail -n 60 "$root/root/logs/$name.log" >&2
    keep=1
  fi
  return $rc
}

status=0
t_demo=-; t_test=-
if run_in_root demo tools/demo.sh; then t_demo=$elapsed; else t_demo="$elapsed (FAILED)"; status=1; fi
if [ $status -eq 0 ]; then
  if run_in_root test tools/test.sh; then t_test=$elapsed; else t_test="$elapsed (FAILED)"; status=1; fi
fi

say "commit $commit"
say "root (debootstrap): ${t_root} s"
say "tools/demo.sh:      ${t_demo} s"
say "tools/test.sh:      ${t_test} s"
[ $status -eq 0 ] && say "ok" || say "FAILED (root kept in $root)"
exit $status
