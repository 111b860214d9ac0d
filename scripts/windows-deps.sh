#!/usr/bin/env bash
# Prepares the libraries of the Windows build (the `windows` preset) in build/windows-deps:
#   include/   the header-only libraries, staged from the machine's Debian packages one folder
#              or file at a time (never the whole /usr/include, whose Linux headers would shadow
#              mingw's own)
#   prefix/    libsodium, libcurl (Schannel) and Brotli as static mingw libraries, GoogleTest,
#              and simdjson's single-header amalgamation, all built from Debian's source packages
# Source packages come through a package list of our own (apt/), so the machine's apt sources
# stay as they are. Each library is built once: a stamp per library records the source version
# it was built from, and a second run with nothing new does no work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QB_WINDOWS_DEPS:-$root/build/windows-deps}
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$out"/{include,prefix,src,stamps}

if ! command -v "$host-g++-posix" >/dev/null 2>&1; then
  echo "windows-deps: $host-g++-posix is missing (scripts/deps.txt lists it)" >&2
  exit 1
fi

# ---- header-only libraries ------------------------------------------------------------------
stage() { # stage <path below /usr/include>
  local from=/usr/include/$1 to=$out/include/$1
  if [[ ! -e $from ]]; then
    echo "windows-deps: /usr/include/$1 is missing" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$to")"
  rm -rf "$to"
  cp -a "$from" "$to"
}
headers_stamp=$out/stamps/headers
headers_key=$(dpkg-query -W -f='${Package}=${Version}\n' nlohmann-json3-dev libasio-dev libexpected-dev | sort | tr '\n' ' ')
if [[ ! -f $headers_stamp || $(cat "$headers_stamp") != "$headers_key" ]]; then
  stage nlohmann
  stage asio
  stage asio.hpp
  stage tl
  echo "$headers_key" >"$headers_stamp"
fi

# ---- Debian source packages through a private package list ---------------------------------
aptdir=$out/apt
apt_opts=(-o "Dir::Etc::sourcelist=$aptdir/sources.list" -o "Dir::Etc::sourceparts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1")

# The deb-src twins of the machine's Debian package sources, in one-line form.
write_source_list() {
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  local list=$aptdir/sources.list.new
  : >"$list"
  if [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >>"$list"
  fi
  local file
  for file in /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] && sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >>"$list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # deb822 stanzas: one deb-src line per URI and suite of every stanza that has type deb.
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src %s%s %s %s\n", (signed != "" ? "[signed-by=" signed "] " : ""), u[i], s[j], comps
        }
        types = uris = suites = comps = signed = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, ""); value = $0 }
      key == "Types" { types = value } key == "URIs" { uris = value } key == "Suites" { suites = value }
      key == "Components" { comps = value } key == "Signed-By" { signed = value }
      END { flush() }' "$file" >>"$list"
  done
  # Only the Debian archive: the other sources on a developer machine carry no source packages.
  grep -E '/debian(-security)?/? ' "$list" | sort -u >"$list.debian" || true
  mv "$list.debian" "$aptdir/sources.list"
  rm -f "$list"
  if [[ ! -s $aptdir/sources.list ]]; then
    echo "windows-deps: no Debian package source found in /etc/apt" >&2
    exit 1
  fi
}

lists_ready=0
ensure_lists() {
  if ((lists_ready)); then return; fi
  write_source_list
  # Fresh lists once a day at most; a second run the same day asks nothing.
  if [[ -z $(find "$aptdir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit 2>/dev/null) ]]; then
    apt-get "${apt_opts[@]}" -qq update
  fi
  lists_ready=1
}

# fetch <source package>: unpacks the source into src/<package> and prints "<version>".
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}
fetch() {
  local package=$1 version=$2 dir=$out/src/$1
  if [[ -f $dir/.version && $(cat "$dir/.version") == "$version" ]]; then return; fi
  rm -rf "$dir" "$out/src/.work"
  mkdir -p "$out/src/.work"
  (cd "$out/src/.work" && apt-get "${apt_opts[@]}" -qq source "$package=$version" >/dev/null 2>&1 ||
    apt-get "${apt_opts[@]}" -qq source "$package=$version")
  local unpacked
  unpacked=$(find "$out/src/.work" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mv "$unpacked" "$dir"
  rm -rf "$out/src/.work"
  echo "$version" >"$dir/.version"
}

# built <name> <key>: true when <name> was built from exactly <key> before.
built() { [[ -f $out/stamps/$1 && $(cat "$out/stamps/$1") == "$2" ]]; }

toolchain=$root/cmake/mingw-w64.cmake
cc="$host-gcc-posix"
launcher=()
# Share the project's compiler cache when it exists.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
  cc="ccache $cc"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build_with_cmake() { # build_with_cmake <source dir> <build dir> [cmake args...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out/prefix" -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@" >/dev/null
  cmake --build "$bld" -j"$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

needs_sources=0
for lib in libsodium curl brotli googletest simdjson; do
  [[ -f $out/stamps/$lib ]] || needs_sources=1
done
if ((needs_sources)) || [[ ${QB_WINDOWS_DEPS_REFRESH:-0} == 1 ]]; then
  ensure_lists
fi

version_of() { # the recorded version when nothing is missing, else what the list offers
  local lib=$1
  if ((lists_ready)); then
    source_version "$lib"
  else
    cat "$out/stamps/$lib"
  fi
}

# ---- libsodium ---------------------------------------------------------------------------
v=$(version_of libsodium)
if ! built libsodium "$v"; then
  echo "windows-deps: libsodium $v"
  fetch libsodium "$v"
  # Debian's source is the project's git tree, without a generated configure script.
  if [[ ! -x $out/src/libsodium/configure ]]; then
    (cd "$out/src/libsodium" && autoreconf -fi >/dev/null 2>&1)
  fi
  rm -rf "$out/build/libsodium"
  mkdir -p "$out/build/libsodium"
  (cd "$out/build/libsodium" &&
    CC="$cc" CFLAGS="-O2" "$out/src/libsodium/configure" --host=$host --prefix="$out/prefix" \
      --disable-shared --enable-static --disable-dependency-tracking --with-pic=no >/dev/null &&
    make -j"$jobs" >/dev/null && make install >/dev/null)
  echo "$v" >"$out/stamps/libsodium"
fi

# ---- libcurl with Schannel ----------------------------------------------------------------
# Only HTTPS through the system's TLS (Schannel) and its certificate store: no other protocol,
# no compression or IDN libraries, nothing the program does not use.
v=$(version_of curl)
if ! built curl "$v"; then
  echo "windows-deps: curl $v"
  fetch curl "$v"
  src=$out/src/curl
  if [[ ! -x $src/configure ]]; then
    (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  fi
  rm -rf "$out/build/curl"
  mkdir -p "$out/build/curl"
  (cd "$out/build/curl" &&
    CC="$cc" CFLAGS="-O2" "$src/configure" --host=$host --prefix="$out/prefix" \
      --disable-shared --enable-static --disable-dependency-tracking \
      --with-schannel --without-openssl --without-gnutls --without-mbedtls --without-wolfssl \
      --without-libpsl --without-brotli --without-zstd --without-zlib --without-libidn2 \
      --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-libssh2 --without-librtmp \
      --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
      --disable-ntlm --disable-ntlm-wb \
      --disable-alt-svc --disable-hsts --disable-doh --disable-netrc --disable-progress-meter \
      --disable-unix-sockets --disable-websockets --without-ca-bundle --without-ca-path >/dev/null &&
    make -j"$jobs" -C lib >/dev/null && make -C lib install >/dev/null && make -C include install >/dev/null)
  echo "$v" >"$out/stamps/curl"
fi

# ---- Brotli (the embedded pages) ----------------------------------------------------------
v=$(version_of brotli)
if ! built brotli "$v"; then
  echo "windows-deps: brotli $v"
  fetch brotli "$v"
  rm -rf "$out/build/brotli"
  build_with_cmake "$out/src/brotli" "$out/build/brotli" -DBROTLI_DISABLE_TESTS=ON
  echo "$v" >"$out/stamps/brotli"
fi

# ---- GoogleTest ---------------------------------------------------------------------------
v=$(version_of googletest)
if ! built googletest "$v"; then
  echo "windows-deps: googletest $v"
  fetch googletest "$v"
  rm -rf "$out/build/googletest"
  build_with_cmake "$out/src/googletest" "$out/build/googletest" -Dgtest_disable_pthreads=ON
  echo "$v" >"$out/stamps/googletest"
fi

# ---- simdjson's amalgamation --------------------------------------------------------------
v=$(version_of simdjson)
if ! built simdjson "$v"; then
  echo "windows-deps: simdjson $v"
  fetch simdjson "$v"
  mkdir -p "$out/prefix/simdjson"
  cp "$out/src/simdjson/singleheader/simdjson.h" "$out/src/simdjson/singleheader/simdjson.cpp" "$out/prefix/simdjson/"
  echo "$v" >"$out/stamps/simdjson"
fi

# ---- the WebView2 SDK ---------------------------------------------------------------------
# WebView2.h and the x64 WebView2Loader.dll from the pinned NuGet package, restored by the .NET
# SDK's own client through a project file of ours whose lock file pins the package's content
# hash. A second run finds the same pin staged and asks nothing.
wv2_project=$root/packaging/windows/webview2-sdk
wv2_key=$(sha256sum "$wv2_project/webview2-sdk.csproj" "$wv2_project/packages.lock.json" | sha256sum | cut -c1-64)
if ! built webview2 "$wv2_key" || [[ ! -f $out/webview2/include/WebView2.h ]]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "windows-deps: the Windows build needs the .NET SDK's dotnet command to restore the WebView2 SDK; install the .NET SDK so that dotnet is on the PATH, and run this again." >&2
    exit 1
  fi
  echo "windows-deps: WebView2 SDK"
  rm -rf "$out/nuget" "$out/webview2"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$wv2_project/webview2-sdk.csproj" --locked-mode --packages "$out/nuget" \
    -p:BaseIntermediateOutputPath="$out/nuget-obj/" -v quiet
  pkg=$(find "$out/nuget/microsoft.web.webview2" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mkdir -p "$out/webview2/include" "$out/webview2/x64"
  cp "$pkg/build/native/include/WebView2.h" "$out/webview2/include/"
  cp "$pkg/build/native/x64/WebView2Loader.dll" "$out/webview2/x64/"
  rm -rf "$out/nuget" "$out/nuget-obj"
  echo "$wv2_key" >"$out/stamps/webview2"
fi

rm -rf "$out/build"
echo "windows-deps: ready in $out"
