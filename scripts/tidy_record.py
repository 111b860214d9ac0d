#!/usr/bin/env python3
"""The record of clang-tidy's last clean run, so that a run re-checks only what changed.

A translation unit's fingerprint covers everything clang-tidy's verdict on it depends on: the
tidy binary's version, .clang-tidy, the arguments lint-native.sh adds, the unit's compile
command, and the path and content of every file the compiler read for it (from Ninja's
dependency log of the dev build, so system and generated headers count too). Paths below the
repository are written relative to it, so a clone in another folder computes the same
fingerprints. A unit whose fingerprint is in the record was checked clean with exactly these
inputs and is skipped; any other unit is checked. A unit without dependency information is
always checked.

    tidy_record.py select BUILD RECORD EXTRA    units on stdin -> the units to check on stdout
    tidy_record.py write  BUILD RECORD EXTRA    units on stdin -> the record, for a clean run
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..'))
_content_cache = {}


def relativized(text):
    return text.replace(ROOT + '/', '<root>/').replace(ROOT, '<root>')


def content_digest(path):
    if path not in _content_cache:
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except OSError:
            data = None
        if data is None:
            _content_cache[path] = 'missing'
        else:
            if path.startswith(ROOT + '/'):
                # Generated files may name the checkout's folder; it is not part of the verdict.
                data = relativized(data.decode('utf-8', 'surrogateescape')).encode(
                    'utf-8', 'surrogateescape')
            _content_cache[path] = hashlib.sha256(data).hexdigest()
    return _content_cache[path]


def ninja_deps(build):
    """Object path (relative to the build folder) -> the files the compiler read for it."""
    out = subprocess.run(['ninja', '-C', build, '-t', 'deps'], capture_output=True, text=True,
                         check=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(' '):
            name, _, state = line.partition(':')
            current = None if 'STALE' in state else deps.setdefault(name, [])
        elif current is not None:
            current.append(line.strip())
    return deps


def fingerprints(build, units, extra):
    build = os.path.realpath(build)
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    deps = ninja_deps(build)
    tidy_version = subprocess.run([os.environ.get('CLANG_TIDY', 'clang-tidy'), '--version'],
                                  capture_output=True, text=True, check=True).stdout
    with open(os.path.join(ROOT, '.clang-tidy'), 'rb') as f:
        config = hashlib.sha256(f.read()).hexdigest()
    result = {}
    for entry in entries:
        unit = os.path.relpath(os.path.join(entry['directory'], entry['file']), ROOT)
        if unit not in units or unit in result:
            continue
        args = shlex.split(entry['command'])
        obj = args[args.index('-o') + 1] if '-o' in args else None
        files = deps.get(obj) if obj else None
        if not files:
            continue
        h = hashlib.sha256()
        for part in (tidy_version, config, extra, relativized(entry['command'])):
            h.update(part.encode() + b'\0')
        for name in files:
            path = os.path.realpath(os.path.join(build, name))
            h.update(relativized(path).encode() + b'\0' + content_digest(path).encode() + b'\n')
        result[unit] = h.hexdigest()
    return result


def read_record(path):
    clean = set()
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r'^([0-9a-f]{64})\s+(\S+)$', line.strip())
                if m:
                    clean.add((m.group(2), m.group(1)))
    except FileNotFoundError:
        pass
    return clean


def main():
    mode, build, record, extra = sys.argv[1:5]
    units = [u for u in sys.stdin.read().split() if u]
    prints = fingerprints(build, set(units), extra)
    if mode == 'select':
        clean = read_record(record)
        for unit in units:
            if (unit, prints.get(unit)) not in clean:
                print(unit)
    elif mode == 'write':
        lines = ['# clang-tidy found nothing in these translation units with exactly these inputs;',
                 '# written by scripts/lint-native.sh after a clean run, read by the next one.']
        lines += [f'{prints[u]}  {u}' for u in sorted(prints)]
        text = '\n'.join(lines) + '\n'
        try:
            with open(record) as f:
                if f.read() == text:
                    return
        except FileNotFoundError:
            pass
        tmp = f'{record}.tmp.{os.getpid()}'
        with open(tmp, 'w') as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, record)
    else:
        sys.exit(f'tidy_record: unknown mode {mode}')


if __name__ == '__main__':
    main()
