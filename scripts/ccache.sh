#!/usr/bin/env bash
# Compiler launcher of every preset. With ccache present, compilations go through one cache in
# build/ccache whose entries do not depend on the build folder (paths below the repository are
# hashed relative to it), so a second preset reuses every object it compiles exactly as another
# preset did: the release build in `make check` recompiles only the files that carry the release
# settings. Without ccache the compiler runs directly.
if command -v ccache >/dev/null 2>&1; then
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
  export CCACHE_BASEDIR=$root
  # Debug information names the compile folder; the objects are the same code either way.
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
  exec ccache "$@"
fi
exec "$@"
