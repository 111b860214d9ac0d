"""The per-user installer (packaging/linux/setup.sh inside a makeself .run) and the road from
one installed version to the next.

The build packs two installers: version A, the program as built, and version B, the same
program linked with a higher version (cmake/Package.cmake). The tests install A into a
private HOME, start it the way the application menu does (the desktop entry's Exec line, plus
--automation where WebDriver drives it), publish B's real .run in the local service stand-in
and let the program update itself.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness
from test_shell import wait_for_workspace, invoke
from test_updates import UPDATE_TITLE, ABOUT_TITLE, UPDATE_PAGE, publish, update_state, wait_for

BUILD = Path(os.environ.get("QB_BINARY_DIR", harness.APP.parent)).resolve()
VERSION_A = os.environ.get("QB_E2E_VERSION_A", "0.2.0-beta.2")
VERSION_B = os.environ.get("QB_E2E_VERSION_B", "0.2.0")
INSTALLER_A = Path(os.environ.get("QB_INSTALLER_A",
                                  BUILD / "package" / "e2e-a" / f"quenbrastile_{VERSION_A}_x86_64-setup.run")).resolve()
INSTALLER_B = Path(os.environ.get("QB_INSTALLER_B",
                                  BUILD / "package" / "e2e-b" / f"quenbrastile_{VERSION_B}_x86_64-setup.run")).resolve()
APP_ID = "com.quenbrastile.desktop"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
# What an installation puts under the data folder (XDG_DATA_HOME), and under the prefix of
# cmake --install next to bin/quenbrastile.
SHARE_FILES = sorted(
    [f"applications/{APP_ID}.desktop", f"metainfo/{APP_ID}.metainfo.xml",
     f"icons/hicolor/scalable/apps/{APP_ID}.svg"]
    + [f"icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES])

pytestmark = pytest.mark.skipif(not (INSTALLER_A.exists() and INSTALLER_B.exists()),
                                reason=f"the installers are not built ({INSTALLER_A}, {INSTALLER_B})")


# The layout of one user's installation ----------------------------------------------------------

class Installation:
    """The per-user installation under one HOME and data folder."""

    def __init__(self, home: Path, data: Path, variables: dict[str, str]):
        self.home = home
        self.data = data
        self.variables = variables
        self.lib = home / ".local" / "lib" / "quenbrastile"
        self.launcher = home / ".local" / "bin" / "quenbrastile"
        self.entry = data / "applications" / f"{APP_ID}.desktop"

    def run(self, installer: Path, *args: str, extra: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        return subprocess.run([str(installer), *args], env={**self.variables, **(extra or {})},
                              capture_output=True, text=True, timeout=120, cwd=self.home)

    def install(self, installer: Path) -> None:
        done = self.run(installer)
        assert done.returncode == 0, done.stdout + done.stderr

    def current(self) -> str:
        return os.readlink(self.lib / "current")

    def versions(self) -> list[str]:
        return sorted(p.name for p in self.lib.iterdir() if p.is_dir() and not p.is_symlink()
                      and not p.name.startswith(".")) if self.lib.exists() else []

    def program(self, version: str) -> Path:
        return (self.lib / version / "bin" / "quenbrastile").resolve()

    def share_files(self) -> list[str]:
        found = []
        for path in self.data.rglob("*"):
            relative = path.relative_to(self.data).as_posix()
            if path.is_file() and not relative.startswith(APP_ID + "/") and not relative.endswith(".cache") \
                    and relative != "applications/mimeinfo.cache":
                found.append(relative)
        return sorted(found)

    def exec_command(self) -> list[str]:
        return desktop_exec(self.entry.read_text())


def desktop_exec(entry: str) -> list[str]:
    """The command of a desktop entry's Exec key, unquoted by the Desktop Entry rules, with the
    field codes dropped."""
    values = {}
    group = None
    for line in entry.splitlines():
        if line.startswith("["):
            group = line.strip()
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values[key.strip()] = value
    raw = values["Exec"]
    # First the string escapes every value has, then the Exec quoting.
    text = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(m[1], m[0]), raw)
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    assert not quoted, f"unterminated quote in Exec={raw}"
    if started:
        args.append(current)
    args = [a for a in args if not re.fullmatch(r"%[fFuUdDnNickvm]", a)]
    return [a.replace("%%", "%") for a in args]


def validate_entry(path: Path) -> None:
    checked = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "error" not in checked.stdout.lower(), checked.stdout


def metainfo_release(path: Path) -> str:
    return re.search(r'<release version="([^"]+)"', path.read_text())[1]


# Without a display: the layout, reinstalling, refusals, uninstalling ----------------------------

@pytest.fixture
def installation(tmp_path):
    # A home folder whose path needs quoting in the desktop entry.
    home = tmp_path / "Ana's home $1"
    data = tmp_path / "data"
    home.mkdir()
    variables = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_"))}
    variables.update(HOME=str(home), XDG_DATA_HOME=str(data), TMPDIR=str(tmp_path))
    return Installation(home, data, variables)


def test_installer_lays_out_the_program_switches_versions_and_uninstalls_all_but_the_data(installation):
    inst = installation
    user_data = inst.data / APP_ID / "desktop-auth-session.bin"
    user_data.parent.mkdir(parents=True)
    user_data.write_bytes(b"session")

    inst.install(INSTALLER_A)
    assert inst.versions() == [VERSION_A] and inst.current() == VERSION_A
    assert os.access(inst.program(VERSION_A), os.X_OK)
    assert (inst.lib / VERSION_A / ".quenbrastile-version").read_text().strip() == VERSION_A
    assert inst.launcher.resolve() == inst.program(VERSION_A)
    assert inst.share_files() == SHARE_FILES
    assert metainfo_release(inst.data / "metainfo" / f"{APP_ID}.metainfo.xml") == VERSION_A
    # The installed entry names the launcher by its absolute path, quoted as the format asks.
    validate_entry(inst.entry)
    assert inst.exec_command() == [str(inst.launcher)]
    assert "StartupWMClass=com.quenbrastile.desktop" in inst.entry.read_text().splitlines()

    # B goes in beside A; A stays until B has started once (the program clears it then).
    inst.install(INSTALLER_B)
    assert inst.versions() == sorted([VERSION_A, VERSION_B]) and inst.current() == VERSION_B
    assert inst.launcher.resolve() == inst.program(VERSION_B)
    assert metainfo_release(inst.data / "metainfo" / f"{APP_ID}.metainfo.xml") == VERSION_B
    # Installing the same version again replaces it in place.
    inst.install(INSTALLER_B)
    assert inst.current() == VERSION_B and not [p for p in inst.lib.iterdir() if p.name.startswith(".install")]

    # Bad arguments change nothing.
    for args in (["--pid=12a"], ["--pid="], ["--passive", "--update", "--pid=1;rm"], ["--bogus"], ["/P"]):
        refused = inst.run(INSTALLER_A, *args)
        assert refused.returncode != 0, args
        assert "Quenbrastile setup:" in refused.stderr, (args, refused.stderr)
        assert inst.current() == VERSION_B, args
        # Not as the program starts it: no program ended for it, so nothing is noted or started.
        assert not (inst.data / APP_ID / "update-install-failure.json").exists(), args

    removed = inst.run(INSTALLER_A, "--uninstall")
    assert removed.returncode == 0, removed.stderr
    assert not inst.lib.exists() and not os.path.lexists(inst.launcher)
    assert inst.share_files() == []
    assert user_data.read_bytes() == b"session"


def test_the_installer_unpacks_into_a_folder_nobody_can_make_first(installation):
    """makeself's own name for the unpacking folder is $TMPDIR/selfgz$$ under dash: a folder
    made under that name beforehand stopped every installation."""
    inst = installation
    tmp = Path(inst.variables["TMPDIR"])
    # The same process id runs the installer: exec keeps it.
    squat = ['sh', '-c', 'mkdir "$TMPDIR/selfgz$$" && exec "$0" "$@"', str(INSTALLER_A)]
    done = subprocess.run(squat, env=inst.variables, capture_output=True, text=True, timeout=120, cwd=inst.home)
    assert done.returncode == 0, done.stdout + done.stderr
    assert inst.current() == VERSION_A
    # Only the folder made beforehand is left; the installer's own is gone again.
    left = [p.name for p in tmp.iterdir() if p.name.startswith("selfgz")]
    assert len(left) == 1 and re.fullmatch(r"selfgz\d+", left[0]), left


@pytest.mark.parametrize("kind", ["a program of the user's", "a link to another program"])
def test_a_launcher_that_is_not_ours_is_left_alone_and_the_menu_entry_names_the_program(installation, kind):
    inst = installation
    other = inst.home / "my-quenbrastile"
    other.write_text("#!/bin/sh\necho mine\n")
    other.chmod(0o755)
    inst.launcher.parent.mkdir(parents=True)
    if kind == "a link to another program":
        inst.launcher.symlink_to(other)
    else:
        shutil.copy(other, inst.launcher)
    before = (os.readlink(inst.launcher) if inst.launcher.is_symlink() else None, inst.launcher.read_bytes())

    for installer in (INSTALLER_A, INSTALLER_B):
        done = inst.run(installer)
        assert done.returncode == 0, done.stdout + done.stderr
        assert f"Left {inst.launcher} in place" in done.stderr, done.stderr
        assert (os.readlink(inst.launcher) if inst.launcher.is_symlink() else None,
                inst.launcher.read_bytes()) == before
        # The application menu still starts Quenbrastile, through "current".
        validate_entry(inst.entry)
        assert inst.exec_command() == [str(inst.lib / "current" / "bin" / "quenbrastile")]
    assert inst.current() == VERSION_B

    removed = inst.run(INSTALLER_B, "--uninstall")
    assert removed.returncode == 0, removed.stderr
    assert f"Left {inst.launcher} in place" in removed.stdout
    assert inst.launcher.read_bytes() == before[1] and not inst.lib.exists()


@pytest.fixture
def mounts():
    made = []

    def mount(where: Path, size: str) -> Path:
        where.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"a small file system cannot be mounted here: {done.stderr.strip()}")
        made.append(where)
        return where

    yield mount
    for where in reversed(made):
        subprocess.run(["umount", "-l", str(where)], check=False)


def fill_up(where: Path) -> None:
    """Shrinks the tmpfs at where to what it holds plus 256 KiB: nothing of a new version fits."""
    used = int(subprocess.run(["df", "-kP", str(where)], capture_output=True, text=True,
                              check=True).stdout.splitlines()[-1].split()[2])
    subprocess.run(["mount", "-o", f"remount,size={used + 256}k", str(where)], check=True)


def update_folder(base: Path, installer: Path, damaged: bool = False) -> Path:
    """A copy of installer in a folder like the one the program writes an update to."""
    # Named as mkdtemp names it in the program: the prefix and six characters.
    folder = base / f"quenbrastile-update-{secrets.token_hex(3)}"
    folder.mkdir(mode=0o700)
    run = folder / installer.name
    data = bytearray(installer.read_bytes())
    if damaged:
        data[-100] ^= 0xFF  # inside the compressed archive: the checksum no longer matches
    run.write_bytes(bytes(data))
    run.chmod(0o700)
    return run


@pytest.mark.parametrize("case", ["the installer is damaged", "the program folder is full",
                                  "the temporary folder is full"])
def test_a_failed_update_starts_the_current_version_and_leaves_a_note_why(installation, mounts, tmp_path, case):
    """In update mode the program has already ended: whatever refuses the installation (the
    extractor or setup.sh), the version "current" names starts again, the reason waits in the
    data folder for it, and the installer's folder is removed."""
    inst = installation
    if case == "the program folder is full":
        mounts(inst.lib, "512m")
    inst.install(INSTALLER_A)
    # "current" runs a stand-in that notes how it was started, so no display is needed.
    marker = tmp_path / "started"
    program = inst.lib / VERSION_A / "bin" / "quenbrastile"
    program.write_text('#!/bin/sh\nprintf "%s\\n" started "$@" > "$QB_TEST_MARKER"\n')
    extra = {"QB_TEST_MARKER": str(marker)}
    if case == "the program folder is full":
        fill_up(inst.lib)
    if case == "the temporary folder is full":
        extra["TMPDIR"] = str(mounts(tmp_path / "small-tmp", "1m"))
    run = update_folder(tmp_path, INSTALLER_B, damaged=case == "the installer is damaged")

    done = inst.run(run, "--passive", "--update", "--pid=999999999", extra=extra)
    assert done.returncode != 0, done.stdout + done.stderr
    assert inst.current() == VERSION_A and inst.versions() == [VERSION_A]
    note = json.loads((inst.data / APP_ID / "update-install-failure.json").read_text())
    reason = {"the installer is damaged": "damaged"}.get(case, "no-space")
    assert note == {"version": VERSION_B, "reason": reason}, done.stderr
    assert wait_for(lambda: marker.exists() and marker.read_text(), what="the current version to start") == \
        "started\n"
    assert not run.parent.exists(), "the update's folder is removed"
    assert not [p for p in (inst.data / APP_ID).iterdir() if p.name.startswith(".update-install-failure")]


def test_cmake_install_puts_the_program_entry_icons_and_metainfo_under_the_prefix(tmp_path):
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.skip(f"no build folder at {BUILD}")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    files = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file())
    assert files == sorted(["bin/quenbrastile", *[f"share/{f}" for f in SHARE_FILES]])
    for size in ICON_SIZES:
        png = (prefix / f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png").read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(png[16:20], "big") == size


# The update road with a display ---------------------------------------------------------------

def processes_running(program: Path) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == str(program):
                    state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
                    if state != "Z":
                        found.append(int(entry.name))
            except OSError:
                continue
    return found


def wait_for_process(program: Path, timeout: float = 60) -> int:
    return wait_for(lambda: (processes_running(program) or [None])[0], timeout=timeout,
                    what=f"a process of {program}")


def window_of(x11: harness.X11, pid: int) -> tuple[str, str] | None:
    """The WM_CLASS of a mapped top-level window of process pid, if it has one."""
    from Xlib import error

    pid_atom = x11.conn.intern_atom("_NET_WM_PID")
    for w in x11.windows():
        try:
            window = x11.conn.create_resource_object("window", w.id)
            owner = window.get_full_property(pid_atom, 0)
            if owner and owner.value[0] == pid:
                return tuple(window.get_wm_class() or ())
        except (error.BadWindow, error.BadDrawable):
            continue
    return None


def stop(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    wait_for(lambda: not Path(f"/proc/{pid}").exists()
             or (Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"),
             timeout=20, what=f"process {pid} to end")


@pytest.fixture
def installed(env, display, monkeypatch):
    # A temporary folder of the test's own, so what updates leave in it can be looked at.
    tmp = env.root / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    inst = Installation(env.home, env.dirs["XDG_DATA_HOME"], env.variables(display.name))
    inst.install(INSTALLER_A)
    started = []
    yield inst, started
    for pid in [p for v in inst.versions() for p in processes_running(inst.program(v))]:
        stop(pid)
    for process in started:
        harness.stop_app(process)


def after_update(inst: Installation, x11: harness.X11, clicked: float) -> tuple[int, float]:
    """Waits for B to run with its window up, then for A's folder to go; answers B's process id
    and the seconds from the click to B's window."""
    pid = wait_for_process(inst.program(VERSION_B), timeout=90)
    window_class = wait_for(lambda: window_of(x11, pid), timeout=60, what="the new version's window")
    seconds = time.monotonic() - clicked
    assert window_class == (APP_ID, APP_ID)
    assert inst.current() == VERSION_B
    assert inst.launcher.resolve() == inst.program(VERSION_B)
    wait_for(lambda: inst.versions() == [VERSION_B], timeout=30, what="version A's folder to go")
    return pid, seconds


def test_an_optional_update_after_a_tampered_download_installs_b_which_clears_a(service, installed, display, env, x11):
    inst, _ = installed
    command = inst.exec_command()
    assert command == [str(inst.launcher)]
    app = harness.Session(display, env, binary=command[0], args=command[1:])
    try:
        wait_for_workspace(app, timeout=40)
        a_pid = processes_running(inst.program(VERSION_A))[0]
        # A tampered B: the download fails its checks, nothing of B is installed or started,
        # and A goes on.
        publish(service, version=VERSION_B, installerFile=str(INSTALLER_B))
        service.call("POST", "/__test/updates/installer", {"tampered": True})
        assert invoke(app, "desktop_action", {"action": "about"})["ok"] is True
        app.wait_for_title(ABOUT_TITLE)
        app.wait_until(f"return document.getElementById('app-version').textContent === '{VERSION_A}'")
        app.click("#check-button")
        app.wait_for_title(UPDATE_TITLE, timeout=20)
        page = app.wait_until(f"const p = (() => {{ {UPDATE_PAGE} }})(); return p.status === 'failed' && p", timeout=60)
        assert page["install"] == {"label": "Retry update", "disabled": False}
        assert processes_running(inst.program(VERSION_A)) == [a_pid]
        assert inst.versions() == [VERSION_A] and inst.current() == VERSION_A

        # The real B: the retry downloads it, the program ends, the installer waits for that,
        # installs and starts B.
        service.call("POST", "/__test/updates/installer", {"tampered": False})
        clicked = time.monotonic()
        try:
            app.click("#install-button")
        except (harness.WebDriverError, OSError):
            pass  # the program may end before the click is answered
        wait_for(lambda: not processes_running(inst.program(VERSION_A)), timeout=60, what="A to end")
        b_pid, seconds = after_update(inst, x11, clicked)
        print(f"\nupdate from the click to the new version's window: {seconds:.1f} s")
        (harness.SCREENSHOTS / "update-click-to-window.txt").parent.mkdir(parents=True, exist_ok=True)
        (harness.SCREENSHOTS / "update-click-to-window.txt").write_text(f"{seconds:.2f}\n")
        # The tampered download and at least the one that installed B.
        assert len(update_state(service)["downloads"]) >= 2
        stop(b_pid)
    finally:
        app.close()

    # Started again through the launcher, the installed program is B.
    again = harness.Session(display, env, binary=inst.launcher)
    try:
        wait_for_workspace(again, timeout=40)
        assert invoke(again, "desktop_action", {"action": "about"})["ok"] is True
        again.wait_for_title(ABOUT_TITLE)
        again.wait_until(f"return document.getElementById('app-version').textContent === '{VERSION_B}'")
    finally:
        again.close()


@pytest.fixture
def noexec_tmp(tmp_path):
    folder = tmp_path / "noexec-tmp"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,nosuid,nodev,size=256m,mode=1777", "tmpfs",
                              str(folder)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"a noexec temporary folder cannot be mounted here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.mark.parametrize("temporary", ["default", "noexec"])
def test_a_forced_release_at_start_up_installs_b_by_itself(service, installed, display, x11, temporary, request):
    inst, started = installed
    extra = {}
    if temporary == "noexec":
        extra["TMPDIR"] = str(request.getfixturevalue("noexec_tmp"))
    publish(service, kind="forced", version=VERSION_B, installerFile=str(INSTALLER_B))
    command = inst.exec_command()
    # The session bus outlives A, as a desktop session's does: B joins it after A has gone.
    stop_file = inst.home / "stop-bus"
    keep_bus = ['sh', '-c', '"$@"; while [ ! -e "$QB_STOP_FILE" ]; do sleep 0.2; done', "sh", *command]
    process = subprocess.Popen(harness.session_bus_wrapper(keep_bus),
                               env={**inst.variables, **extra, "QB_STOP_FILE": str(stop_file)},
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    started.append(process)
    a_pid = wait_for_process(inst.program(VERSION_A), timeout=30)
    # Nobody clicks: the forced release installs by itself once the Update window is up.
    x11.wait_for_window(lambda w: w.title == "Quenbrastile Update", timeout=40, what="the Update window")
    shown = time.monotonic()
    wait_for(lambda: not processes_running(inst.program(VERSION_A)), timeout=90, what="A to end")
    assert a_pid not in processes_running(inst.program(VERSION_A))
    b_pid, seconds = after_update(inst, x11, shown)
    print(f"\nforced update ({temporary} TMPDIR) from the Update window to the new version's window: {seconds:.1f} s")
    state = update_state(service)
    assert state["downloads"], [(c["at"], c["currentVersion"], c["userAgent"]) for c in state["checks"]]
    # Nothing of the update stays behind: neither the folder the installer was written to
    # (the temporary folder, or the program's own where that one is noexec) nor a note.
    temporary = Path(extra.get("TMPDIR", inst.variables["TMPDIR"]))
    private = inst.data / APP_ID / "update-tmp"
    leftovers = lambda: [p for p in temporary.iterdir() if p.name.startswith("quenbrastile-")] + \
        (list(private.iterdir()) if private.exists() else [])
    wait_for(lambda: not leftovers(), timeout=30, what="the update's folders to go")
    assert not (inst.data / APP_ID / "update-install-failure.json").exists()
    stop(b_pid)
    stop_file.touch()


def test_an_update_that_cannot_be_installed_starts_a_again_which_says_why(mounts, service, installed, display, env,
                                                                           x11):
    """B does not fit into the program folder: A runs again by itself, its Update window says
    why instead of installing again, and once there is room "Retry update" installs B."""
    inst, _ = installed
    # A goes onto a small file system of its own, which is then shrunk to what A takes.
    for version in inst.versions():
        shutil.rmtree(inst.lib / version)
    shutil.rmtree(inst.lib)
    mounts(inst.lib, "512m")
    inst.install(INSTALLER_A)
    fill_up(inst.lib)
    publish(service, version=VERSION_B, installerFile=str(INSTALLER_B))

    app = harness.Session(display, env, binary=inst.launcher)
    try:
        # The Update window opens by itself at start-up and installs B: the program ends.
        a_pid = wait_for_process(inst.program(VERSION_A), timeout=30)
        wait_for(lambda: a_pid not in processes_running(inst.program(VERSION_A)), timeout=60, what="A to end")
        # The installer refused for want of room, and started A again.
        again = wait_for_process(inst.program(VERSION_A), timeout=90)
        assert again != a_pid
        x11.wait_for_window(lambda w: w.title == "Quenbrastile Update", timeout=60, what="A's Update window")
        assert inst.current() == VERSION_A and inst.versions() == [VERSION_A]
        note = json.loads((inst.data / APP_ID / "update-install-failure.json").read_text())
        assert note == {"version": VERSION_B, "reason": "no-space"}
        time.sleep(3)  # for the picture only: the page loads and paints after the window maps
        display.screenshot(harness.SCREENSHOTS / "update-failed-no-space.png")
        stop(again)
    finally:
        app.close()

    # What A shows at its next start: the failed installation and why, and no new attempt.
    app = harness.Session(display, env, binary=inst.launcher)
    try:
        app.wait_for_title(UPDATE_TITLE, timeout=40)
        page = app.wait_until(f"const p = (() => {{ {UPDATE_PAGE} }})(); return p.status === 'failed' && p",
                              timeout=60)
        assert page["error"] == (f"The update to Quenbrastile {VERSION_B} was not installed because there was not "
                                 "enough free disk space, so the version you had started again.")
        assert page["install"] == {"label": "Retry update", "disabled": False}
        time.sleep(0.5)  # painted after the page's last change
        display.screenshot(harness.SCREENSHOTS / "update-failed-no-space-page.png")
        assert len(update_state(service)["downloads"]) == 1, "A did not download B again by itself"

        # With room again, the retry installs B and the note has served its purpose.
        subprocess.run(["mount", "-o", "remount,size=512m", str(inst.lib)], check=True)
        try:
            app.click("#install-button")
        except (harness.WebDriverError, OSError):
            pass  # the program may end before the click is answered
        b_pid, _ = after_update(inst, x11, time.monotonic())
        assert not (inst.data / APP_ID / "update-install-failure.json").exists()
        stop(b_pid)
    finally:
        app.close()
