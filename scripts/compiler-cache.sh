# Sourced by scripts/demo.sh and scripts/test.sh: a compiler cache (ccache)
# shared by the builds of the repository, in build/ccache.
#
# The default and coverage builds compile the tool and the tests with the
# same flags (only the library's sources differ, with gcov's counters), and
# their sources carry no path of their build directory, so the coverage build
# takes those objects from the cache.  Paths are hashed relative to the
# repository (CCACHE_BASEDIR) and without the build directory
# (CCACHE_NOHASHDIR): the objects' debug information may then name the other
# build directory as the one they were compiled in, which no test reads.
#
# Where ccache is missing, or a build was configured without it (cmake
# --preset by hand), the builds compile everything themselves: slower, and
# alike.
if command -v ccache >/dev/null 2>&1; then
  if [[ -z ${CCACHE_DIR:-} ]]; then
    export CCACHE_DIR=$PWD/build/ccache
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
  fi
  export CCACHE_BASEDIR=$PWD
  export CCACHE_NOHASHDIR=1
  export CCACHE_DEPEND=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # The presets' compiler launcher; unlike CMake's own variables of that name
  # it reaches no other CMake project the tests build (a consumer program).
  export QTR_COMPILER_LAUNCHER=ccache
fi
