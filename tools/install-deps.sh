#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need,
# skipping what is already present.
#   tools/install-deps.sh                   install what is missing
#   tools/install-deps.sh --list-packages   print the package list, install nothing
#   tools/install-deps.sh --list-programs   print the programs the scripts and tests start
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libusb-1.0-0-dev libmbedtls-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  libp11-kit-dev libx11-dev
  # the PKCS#11 clients the module's integration tests run
  opensc gnutls-bin libnss3-tools
  # SSH with the token's keys (ssh -I, ssh-agent, ssh-keygen -D/-Y) against
  # a test sshd, and the module served to other processes by p11-kit server
  # (p11-kit-client.so)
  openssh-client openssh-server p11-kit p11-kit-modules
  # the OpenSSL PKCS#11 engine and SoftHSM2 (client tests, signing benchmark)
  libengine-pkcs11-openssl softhsm2
  qtbase5-dev openssl
  # the prompt plug-in's tests: X server, xprop, the X fonts its font
  # patterns name and the Chinese locale its texts are drawn in
  xvfb x11-utils xfonts-base xfonts-intl-chinese locales
  # the token manager: Chinese outline fonts for Qt, screenshots of its
  # window (import), and ps/pkill for its process checks
  fonts-wqy-zenhei imagemagick procps
  # Qt's own Chinese texts (qtbase_zh_CN.qm: buttons of message boxes, the
  # file chooser) that the manager loads for Chinese locales
  qttranslations5-l10n
  # the Debian packages: CPack's dependency scan (dpkg-shlibdeps), their
  # check (lintian) and the fresh-root install test (tools/package-test.sh)
  dpkg-dev lintian
  # the animations of the manager's fingerprint dialogs (written at build time)
  libgif-dev
  # the fuzz targets (tools/fuzz.sh): clang 14 and its runtime libraries
  # (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), the
  # symboliser for their reports, ccache for incremental clang builds
  clang-14 libclang-rt-14-dev llvm-14 ccache
  # the production libusb backend's tests against emulated USB tokens:
  # umockdev's testbed library and its preload library (no root needed)
  umockdev libumockdev-dev
  # tools/fresh-debian-test.sh: a minimal Debian root for the README's commands
  debootstrap git
)

# Every program that tools/*.sh, the build and the tests start by name. Each
# must come from a package above (or one of their dependencies) or from a
# package every Debian system has; tools/check-programs.sh checks that, and
# the test run calls it, so a program nothing installs fails in CI rather
# than on a fresh machine.
programs=(
  # build
  cmake ctest cpack c++ cc g++ gcc make pkg-config ccache
  clang-14 clang++-14 llvm-symbolizer-14
  # PKCS#11 clients and reference module of the integration tests
  pkcs11-tool p11tool certtool certutil modutil softhsm2-util openssl
  ssh sshd ssh-keygen ssh-agent ssh-add p11-kit
  # windows: X server, window properties, screenshots
  Xvfb xprop import
  # packages and the fresh-root install test
  lintian dpkg-shlibdeps dpkg-deb dpkg dpkg-query chroot
  # processes, files and locales
  ps pkill timeout sha256sum cmp locale-gen perl
  # tools/fresh-debian-test.sh
  debootstrap git
)

case "${1:-}" in
  --list-packages) printf '%s\n' "${packages[@]}"; exit 0 ;;
  --list-programs) printf '%s\n' "${programs[@]}"; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--list-packages|--list-programs]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales the tests run in.
for loc in zh_CN.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qix "${loc/UTF-8/utf8}"; then
    echo "install-deps: generating locale $loc"
    if grep -q "^# *$loc UTF-8" /etc/locale.gen; then
      $SUDO sed -i "s/^# *$loc UTF-8/$loc UTF-8/" /etc/locale.gen
    else
      echo "$loc UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
    $SUDO locale-gen >/dev/null
  fi
done
