#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests of the named presets need (every preset
# when none is named), and only those that are missing; "bench" names what the benchmarks need
# beside the linux-x64 build. Installing takes root; anyone else is told what is missing and how
# to install it.
#
#   scripts/install-deps.sh [PRESET ... | bench]
set -euo pipefail
presets=("$@")
((${#presets[@]})) || presets=(linux-x64 linux-x64-asan linux-x64-fuzz linux-x86 windows-x64 windows-x86)

# The compiler run-time (sanitizers, libFuzzer) of the clang that is installed, or of the one that
# Debian's clang package brings when none is.
clang_runtime() {
  local major
  major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)
  if [ -n "$major" ]; then
    echo "libclang-rt-$major-dev"
  else
    echo libclang-rt-dev
  fi
}

# Every preset: the build, GoogleTest's sources, the black-box suite (Python 3, and setpriv,
# setarch and flock from util-linux), the format check (clang-format). The Linux builds'
# black-box cases of closed and non-blocking standard descriptors also need strace and tmux.
packages=(cmake ninja-build python3 googletest util-linux clang-format)
linux_tools=(strace tmux)
for preset in "${presets[@]}"; do
  case "$preset" in
    linux-x64 | linux-x64-asan) packages+=(g++ "${linux_tools[@]}") ;;
    linux-x64-fuzz) packages+=(clang "$(clang_runtime)" "${linux_tools[@]}") ;;
    # Google Benchmark for vantrel_bench; hyperfine, isutf8 (moreutils), GNU time and file for
    # bench/compare.sh.
    bench) packages+=(g++ libbenchmark-dev hyperfine moreutils time file) ;;
    linux-x86) packages+=(g++ gcc-multilib g++-multilib "${linux_tools[@]}") ;;
    windows-x64) packages+=(g++-mingw-w64-x86-64 wine wine64 wine32:i386) ;;
    windows-x86) packages+=(g++-mingw-w64-i686 wine wine64 wine32:i386) ;;
    *)
      echo "install-deps: unknown preset '$preset'" >&2
      exit 2
      ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps: no dpkg here; make sure these (Debian names) are installed:" >&2
  echo "  ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
((${#missing[@]})) || exit 0

# The i386 packages (wine32) need the architecture added before the package lists are fetched.
needs_i386=false
for p in "${missing[@]}"; do
  [[ "$p" == *:i386 ]] && needs_i386=true
done
if $needs_i386 && dpkg --print-foreign-architectures | grep -qx i386; then
  needs_i386=false
fi

if [ "$(id -u)" != 0 ]; then
  {
    echo "install-deps: these Debian packages are missing: ${missing[*]}"
    echo "Install them as root, for example with sudo:"
    $needs_i386 && echo "  sudo dpkg --add-architecture i386"
    echo "  sudo apt-get update"
    echo "  sudo apt-get install ${missing[*]}"
    echo "and run the command again."
  } >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$needs_i386 && dpkg --add-architecture i386
apt-get update -q </dev/null
apt-get install -y -q "${missing[@]}" </dev/null
