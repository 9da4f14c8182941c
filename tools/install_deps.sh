#!/bin/sh
# Installs the Debian packages the build needs beyond a compiler, CMake and
# the test libraries: the xxHash header (checksums and names of the
# travel-time cache). Called by the Makefile before the first configure and
# by .ci/run; does nothing when the header is already there. Without root or
# apt-get it prints the command to run instead and fails.
set -eu
[ -f /usr/include/xxhash.h ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "install_deps: installing libxxhash-dev (the xxHash header)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxxhash-dev >/dev/null
  exit 0
fi
echo "install_deps: the build needs xxhash.h: run 'apt-get install libxxhash-dev' as root" >&2
echo "  (or configure with CMAKE_FLAGS=-DXXHASH_INCLUDE_DIR=folder)" >&2
exit 1
