#!/usr/bin/env bash
# Checks that every program the scripts and the tests start by name
# (tools/install-deps.sh --list-programs) comes from a package a fresh
# Debian 12 machine gets: one that install-deps.sh lists, one those packages
# depend on, or one every Debian system has (Essential or Priority required)
# with its dependencies. A program found only because this machine happens
# to have some other package installed fails the check, naming the package.
# Exits 0 when all programs pass, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t listed < <(tools/install-deps.sh --list-packages)
mapfile -t programs < <(tools/install-deps.sh --list-programs)

# The installed packages: essential/required ones, what each provides and
# what each depends on (Pre-Depends and Depends, alternatives kept).
declare -A installed=() deps=() provider=()
roots=()
while IFS='#' read -r name status essential priority provides predepends depends; do
  [ "${status:0:2}" = "ii" ] || continue
  [ -n "${installed[$name]:-}" ] && continue
  installed[$name]=1
  deps[$name]="$predepends, $depends"
  if [ "$essential" = "yes" ] || [ "$priority" = "required" ]; then roots+=("$name"); fi
  IFS=',' read -ra provided <<<"$provides"
  for p in "${provided[@]}"; do
    p=${p%%(*}; p=${p// /}
    [ -n "$p" ] && [ -z "${provider[$p]:-}" ] && provider[$p]=$name
  done
done < <(dpkg-query -W -f='${Package}#${db:Status-Abbrev}#${Essential}#${Priority}#${Provides}#${Pre-Depends}#${Depends}\n')

# The package that satisfies one alternative group on a fresh install: the
# first alternative that is installed here, as a package or a provider
# (left in picked, empty when none is).
pick() {
  local group=$1 alt name
  picked=""
  IFS='|' read -ra alts <<<"$group"
  for alt in "${alts[@]}"; do
    name=${alt%%(*}; name=${name%%:*}; name=${name// /}
    [ -z "$name" ] && continue
    if [ -n "${installed[$name]:-}" ]; then picked=$name; return; fi
    if [ -n "${provider[$name]:-}" ]; then picked=${provider[$name]}; return; fi
  done
}

declare -A closure=()
queue=()
for p in "${listed[@]}" "${roots[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    echo "check-programs: listed package $p is not installed (run tools/install-deps.sh)" >&2
    exit 1
  fi
  queue+=("$p")
done
while [ ${#queue[@]} -gt 0 ]; do
  p=${queue[-1]}; unset 'queue[-1]'
  [ -n "${closure[$p]:-}" ] && continue
  closure[$p]=1
  IFS=',' read -ra groups <<<"${deps[$p]:-}"
  for g in "${groups[@]}"; do
    [ -z "${g// /}" ] && continue
    pick "$g"
    [ -n "$picked" ] && [ -z "${closure[$picked]:-}" ] && queue+=("$picked")
  done
done

# The candidate paths of each program: the path as found, where its
# symbolic links lead, and the other side of the merged /usr. One dpkg-query
# call names the owners of all of them.
declare -A path_of=() owner_of=()
all_cands=()
cands_of() {
  local path=$1 c real
  cands=("$path")
  real=$(readlink -f "$path")
  [ "$real" != "$path" ] && cands+=("$real")
  for c in "${cands[@]}"; do
    case "$c" in
      /usr/bin/*|/usr/sbin/*|/usr/lib/*) cands+=("${c#/usr}") ;;
      /bin/*|/sbin/*|/lib/*) cands+=("/usr$c") ;;
    esac
  done
}
for prog in "${programs[@]}"; do
  path=$(command -v "$prog" || true)
  [ -z "$path" ] && continue
  path_of[$prog]=$path
  cands_of "$path"
  all_cands+=("${cands[@]}")
done
while IFS= read -r line; do
  case "$line" in "diversion by"*) continue ;; esac
  pkgs=${line%%: /*}; file=${line#*: }
  pkg=${pkgs%%,*}; pkg=${pkg%%:*}
  [ -z "${owner_of[$file]:-}" ] && owner_of[$file]=$pkg
done < <(dpkg-query -S "${all_cands[@]}" 2>/dev/null || true)

failed=0
for prog in "${programs[@]}"; do
  path=${path_of[$prog]:-}
  if [ -z "$path" ]; then
    echo "check-programs: $prog: not installed (tools/install-deps.sh lists no package providing it?)" >&2
    failed=1; continue
  fi
  cands_of "$path"
  pkg=""
  for c in "${cands[@]}"; do
    if [ -n "${owner_of[$c]:-}" ]; then pkg=${owner_of[$c]}; break; fi
  done
  if [ -z "$pkg" ]; then
    echo "check-programs: $prog: $path belongs to no package" >&2
    failed=1; continue
  fi
  if [ -z "${closure[$pkg]:-}" ]; then
    echo "check-programs: $prog: $path comes from $pkg, which tools/install-deps.sh does not install" >&2
    failed=1; continue
  fi
  printf 'check-programs: %-20s %-45s %s\n' "$prog" "$path" "$pkg"
done
exit $failed
