#!/usr/bin/env bash
# The gate for the native code's habits: clang-format over every tracked C and C++ file, then
# clang-tidy with the repository's .clang-tidy over the program's translation units in the dev build's
# compile commands. Any format difference or tidy warning fails the run with a readable list.
#
#   scripts/lint-native.sh                 everything (make check runs this after "build dev")
#   scripts/lint-native.sh FILE...         only these files: sources are formatted and tidied;
#                                          a header is formatted, and tidied through the
#                                          translation units that include it
#
# The compile commands and the generated headers come from the dev build, so build it first.
# QB_LINT_BUILD names another build folder; CLANG_TIDY and CLANG_FORMAT other binaries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QB_LINT_BUILD:-build/dev}
tidy=${CLANG_TIDY:-clang-tidy}
format=${CLANG_FORMAT:-clang-format}
jobs=$(nproc)
start=$SECONDS

if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "lint-native: $build/compile_commands.json is missing; build the dev preset first" >&2
  exit 2
fi

is_native() { [[ $1 =~ \.(c|cc|cpp|h|hpp)$ ]]; }

# The files to look at: every tracked C and C++ file, or the ones named on the command line.
declare -a files=()
if (($# > 0)); then
  for f in "$@"; do
    f=$(realpath --relative-to="$root" "$f")
    if [[ ! -f $f ]]; then
      echo "lint-native: no such file: $f" >&2
      exit 2
    fi
    is_native "$f" && files+=("$f")
  done
else
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
if ((${#files[@]} == 0)); then
  echo "lint-native: no C or C++ files to check"
  exit 0
fi

failed=0

# --- clang-format ------------------------------------------------------------------------
echo "-- clang-format: ${#files[@]} files"
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$jobs" "$format" --dry-run --Werror 2>&1; then
  echo "lint-native: clang-format found files that differ from .clang-format" \
    "(fix with: clang-format -i FILE)"
  failed=1
fi

# --- clang-tidy ----------------------------------------------------------------------------
# The program's own translation units only (src/): the generated sources under the build folder
# are not ours to tidy, and test, benchmark, fuzz and tool code is held to the format alone, since
# tidying it too would double the phase's time (the program's code alone takes about 19 minutes
# of processor time with the analyzer). A source compiled several times (the fuzz
# replay driver is linked into every fuzzer) is checked once. A named header is checked through
# every translation unit that includes it, since clang-tidy only sees headers from there.
mapfile -t units < <(
  python3 - "$build/compile_commands.json" "$root" "${files[@]}" <<'EOF'
import json, os, re, sys
db, root, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
ours = re.compile(r'^src/')
units = []
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry['directory'], entry['file']), root)
    if ours.match(path) and path not in units:
        units.append(path)
wanted = set(wanted)
headers = [w for w in wanted if w.endswith(('.h', '.hpp'))]
def includes(unit, header):
    name = os.path.basename(header)
    try:
        text = open(os.path.join(root, unit), encoding='utf-8').read()
    except OSError:
        return False
    return re.search(r'#\s*include\s*[<"][^>"]*\b' + re.escape(name) + r'[>"]', text) is not None
for unit in units:
    if unit in wanted or any(includes(unit, h) for h in headers):
        print(unit)
EOF
)

# A full run skips the units that the committed record (scripts/tidy-clean.txt) shows were
# checked clean with exactly the same inputs: the same sources, headers, system headers, compile
# command, .clang-tidy, clang-tidy and this script (its arguments and its reading of the logs).
# QB_TIDY_ALL=1 checks every unit regardless.
record=scripts/tidy-clean.txt
tidy_args=$(sha256sum "$root/scripts/lint-native.sh" | cut -d' ' -f1)
all_units=("${units[@]}")
if (($# == 0)) && [[ ${QB_TIDY_ALL:-0} != 1 ]] && ((${#units[@]} > 0)); then
  mapfile -t units < <(printf '%s\n' "${units[@]}" |
    python3 scripts/tidy_record.py select "$build" "$record" "$tidy_args")
  echo "-- clang-tidy: $((${#all_units[@]} - ${#units[@]})) of ${#all_units[@]} translation units" \
    "unchanged since the last clean run ($record)"
fi

if ((${#units[@]} > 0)); then
  echo "-- clang-tidy: ${#units[@]} translation units, $jobs at a time"
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  # Each unit writes its own log so that parallel runs do not interleave. clang-tidy's exit
  # status also covers units that do not compile under clang.
  # asio turns on its coroutine support under clang only with libc++'s experimental header; the
  # build uses GCC with libstdc++, whose <coroutine> clang reads fine, so say so explicitly.
  export tidy build out
  printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c '
    log="$out/$(printf %s "{}" | tr / _).log"
    if ! "$tidy" -p "$build" --quiet --warnings-as-errors="*" \
      --extra-arg=-DASIO_HAS_CO_AWAIT=1 "{}" >"$log" 2>&1; then
      echo "{}" >>"$out/failed-units"
    fi' || true

  # One line per finding, relative to the repository, each header finding once even though
  # several units include the header. The analyzer may end a path inside a library header
  # (asio's coroutine frames): a report located there whose path takes no step in our code is
  # about the library and is left out. One whose path passes through our code is ours, and is
  # shown at its first step in our code.
  findings=$(python3 - "$root" "$out"/*.log <<'EOF' | sort -u
import re, sys
root = sys.argv[1].rstrip('/') + '/'
line_re = re.compile(r'^([^ ].*?):(\d+):(\d+): (warning|error|note): (.*)$')

# Library reports that are the analyzer's own blind spots, whatever code leads there. Each names
# the library file, the check and why it cannot be right.
KNOWN_LIBRARY_FALSE_REPORTS = [
    # `co_await asio::this_coro::executor` reads the frame's attached thread, which co_spawn sets
    # before the coroutine first runs; the analyzer starts the coroutine body without its spawn,
    # so the pointer looks uninitialised at every coroutine's first use of its executor.
    ('/usr/include/asio/impl/awaitable.hpp', 'clang-analyzer-core.CallAndMessage'),
]

def known_false(path, text):
    return any(path == file and f'[{check}' in text for file, check in KNOWN_LIBRARY_FALSE_REPORTS)

def ours(path):
    return path.startswith(root) or not path.startswith('/')

def relative(path):
    return path[len(root):] if path.startswith(root) else path

def report(finding, step):
    if finding is None:
        return
    path, row, col, kind, text = finding
    text = re.sub(r',-warnings-as-errors\]$', ']', text)
    if ours(path):
        print(f'{relative(path)}:{row}:{col}: {kind}: {text}')
    elif step is not None and not known_false(path, text):
        check = re.search(r' (\[[^\]]+\])$', text)
        message = text[: check.start()] if check else text
        suffix = f' {check.group(1)}' if check else ''
        print(f'{relative(step[0])}:{step[1]}:{step[2]}: {kind}: {message} '
              f'(the path ends in {path}:{row}){suffix}')

for log in sys.argv[2:]:
    finding, step = None, None
    with open(log, encoding='utf-8', errors='replace') as lines:
        for line in lines:
            match = line_re.match(line.rstrip('\n'))
            if not match:
                continue
            path, row, col, kind, text = match.groups()
            if kind in ('warning', 'error'):
                report(finding, step)
                finding, step = (path, row, col, kind, text), None
            elif finding is not None and step is None and ours(path):
                step = (path, row, col)
    report(finding, step)
EOF
)
  if [[ -n $findings ]]; then
    echo "$findings"
    echo "-- clang-tidy findings per check:"
    echo "$findings" | grep -oE '\[[a-z0-9.,-]+\]$' | tr -d '[]' | tr ',' '\n' | sort | uniq -c |
      sort -rn
    echo "lint-native: $(echo "$findings" | wc -l) clang-tidy findings"
    failed=1
  elif [[ -f "$out/failed-units" ]]; then
    # No finding line of ours but a failed unit. clang-tidy also fails a unit whose only reports
    # are the library-header analyzer paths left out above; any other error line (a crash, a
    # missing header, code clang cannot compile) fails the run with the unit's whole log.
    while read -r unit; do
      log="$out/$(printf %s "$unit" | tr / _).log"
      if grep -E ': error: ' "$log" | grep -qvE '^/usr/include/.*\[clang-analyzer-[a-zA-Z.]+(,-warnings-as-errors)?\]$' ||
        ! grep -qE ': error: ' "$log"; then
        echo "-- clang-tidy failed on $unit:"
        cat "$log"
        failed=1
      fi
    done <"$out/failed-units"
  fi
fi

# A clean full run records every unit's inputs, so the next run checks only what changed.
if (($# == 0)) && ((failed == 0)) && ((${#all_units[@]} > 0)); then
  printf '%s\n' "${all_units[@]}" | python3 scripts/tidy_record.py write "$build" "$record" "$tidy_args"
fi

echo "-- lint-native: $((SECONDS - start)) s"
exit "$failed"
