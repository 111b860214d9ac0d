"""scripts/lint-native.sh decides from clang-tidy's reports whether the tidy phase fails. These
tests run it with a stand-in clang-tidy that prints a fixed report, so the decision is tested
without the analyzer's minutes of work."""

from __future__ import annotations

import json
import os
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
UNIT = "src/support/base64.cpp"


def run_lint(tmp_path: Path, report: str, status: int) -> subprocess.CompletedProcess:
    build = tmp_path / "build"
    build.mkdir()
    (build / "compile_commands.json").write_text(json.dumps(
        [{"directory": str(ROOT), "file": UNIT, "command": f"c++ -c {UNIT}"}]))
    (tmp_path / "report.txt").write_text(report.replace("@ROOT@", str(ROOT)))
    tidy = tmp_path / "clang-tidy"
    tidy.write_text(f"#!/bin/sh\ncat '{tmp_path / 'report.txt'}'\nexit {status}\n")
    tidy.chmod(0o755)
    env = {**os.environ, "QB_LINT_BUILD": str(build), "CLANG_TIDY": str(tidy), "CLANG_FORMAT": "true"}
    return subprocess.run(["bash", str(ROOT / "scripts" / "lint-native.sh"), UNIT], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)


OURS = textwrap.dedent("""\
    @ROOT@/src/support/base64.cpp:10:3: error: use of a moved-from object [bugprone-use-after-move,-warnings-as-errors]
        x.size();
        ^
    """)
# An analyzer path that lies wholly in a library header (asio's coroutine frames).
LIBRARY_ONLY = textwrap.dedent("""\
    /usr/include/asio/impl/awaitable.hpp:120:5: error: Use of memory after it is freed [clang-analyzer-cplusplus.NewDelete,-warnings-as-errors]
        return frame;
        ^
    /usr/include/asio/impl/co_spawn.hpp:80:3: note: Calling 'awaitable_frame::destroy'
    /usr/include/asio/impl/awaitable.hpp:118:5: note: Memory is released
    """)
# The same kind of report whose path starts in our code: ours to fix.
THROUGH_OUR_CODE = textwrap.dedent("""\
    /usr/include/c++/12/bits/stl_vector.h:1123:9: error: Dereference of null pointer [clang-analyzer-core.NullDereference,-warnings-as-errors]
        return *(this->_M_impl._M_start + __n);
               ^
    @ROOT@/src/support/base64.cpp:42:7: note: 'table' initialized to a null pointer value
    @ROOT@/src/support/base64.cpp:44:12: note: Calling 'vector::operator[]'
    /usr/include/c++/12/bits/stl_vector.h:1123:9: note: Dereference of null pointer
    """)


# asio's executor read at a coroutine's first co_await, which the analyzer cannot see co_spawn
# set: a known false report of the library, left out even though its path starts in our code.
ASIO_EXECUTOR = textwrap.dedent("""\
    /usr/include/asio/impl/awaitable.hpp:187:16: error: Called C++ object pointer is uninitialized [clang-analyzer-core.CallAndMessage,-warnings-as-errors]
            return this_->attached_thread_->get_executor();
                   ^
    @ROOT@/src/support/base64.cpp:71:28: note: Calling 'this_coro::executor_t::await_resume'
    /usr/include/asio/impl/awaitable.hpp:187:16: note: Called C++ object pointer is uninitialized
    """)


CASES = [
    ("a finding in our code", OURS, 1, True, "src/support/base64.cpp:10:3: error: use of a moved-from object"),
    ("an analyzer path inside a library header only", LIBRARY_ONLY, 1, False, None),
    ("an analyzer path from our code into a library header", THROUGH_OUR_CODE, 1, True,
     "src/support/base64.cpp:42:7: error: Dereference of null pointer (the path ends in "
     "/usr/include/c++/12/bits/stl_vector.h:1123) [clang-analyzer-core.NullDereference]"),
    ("both kinds in one unit", LIBRARY_ONLY + THROUGH_OUR_CODE, 1, True, "src/support/base64.cpp:42:7"),
    ("asio's executor read at a coroutine's first co_await", ASIO_EXECUTOR, 1, False, None),
    ("a known false report beside a real one", ASIO_EXECUTOR + THROUGH_OUR_CODE, 1, True,
     "src/support/base64.cpp:42:7"),
    ("a clean unit", "", 0, False, None),
    ("a unit clang-tidy failed on without a report", "error: unable to handle compilation\n", 1, True,
     "clang-tidy failed on src/support/base64.cpp"),
]


@pytest.mark.parametrize("name, report, status, fails, shown", CASES, ids=[c[0] for c in CASES])
def test_the_tidy_phase_fails_on_findings_that_touch_our_code(tmp_path, name, report, status, fails, shown):
    done = run_lint(tmp_path, report, status)
    assert (done.returncode != 0) == fails, f"{name}:\n{done.stdout}{done.stderr}"
    if shown:
        assert shown in done.stdout, done.stdout
    assert "/usr/include/asio" not in done.stdout.replace("the path ends in", ""), done.stdout
