#!/bin/sh
# The per-user installer of Quenbrastile. makeself unpacks the installer file into a temporary
# folder and runs this script there with "sh", so the script also works when the temporary
# folder does not allow running programs. Next to it lie "version" (the version this file
# installs) and "tree" (the install tree: bin/quenbrastile and share/...).
#
#   quenbrastile_<version>_x86_64-setup.run                 install for this user
#   quenbrastile_<version>_x86_64-setup.run --passive --update --pid=<id>
#                                                            what the running program starts to
#                                                            update itself: wait for process <id>
#                                                            to end, install, start the new version
#   quenbrastile_<version>_x86_64-setup.run --uninstall     remove the program for this user
#
# Layout (no root needed):
#   ~/.local/lib/quenbrastile/<version>/     one folder per installed version
#   ~/.local/lib/quenbrastile/current        link to the version that starts, switched atomically
#   ~/.local/bin/quenbrastile                link to current/bin/quenbrastile
#   $XDG_DATA_HOME (~/.local/share)          desktop entry, icons, AppStream metainfo
# The previous version's folder stays until the new version has started once: the program
# removes older version folders itself when it starts from the folder "current" names.
# The user's data ($XDG_DATA_HOME/com.quenbrastile.desktop) is never touched.
set -eu
umask 022

app_id=com.quenbrastile.desktop
# How long an update waits for the running program to end, in tenths of a second.
wait_limit=600

# In update mode the installer's update guard (update-guard.sh, at the top of the .run) names a
# file for the reason of a refusal; it tells the user at the program's next start.
reason_file=${QB_UPDATE_REASON_FILE:-}
unset QB_UPDATE_REASON_FILE

say() { printf '%s\n' "$*"; }
die() {
  printf 'Quenbrastile setup: %s\n' "$*" >&2
  exit 1
}
# fail <reason> <message>: die, and leave the guard the reason as one word: no-space (not
# enough room for the new version), still-running (the program did not end), busy (another
# installation holds the lock), damaged (the installer is incomplete), failed (anything else),
# or arguments: the installer was not started as the program starts it, so the program did not
# end for it and nothing needs starting again.
fail() {
  reason=$1
  shift
  if [ -n "$reason_file" ]; then printf '%s\n' "$reason" >"$reason_file" 2>/dev/null || true; fi
  die "$@"
}

usage() {
  say "Usage: $0 [--uninstall | --passive --update --pid=<process id>]"
  say "Installs Quenbrastile for the current user into ~/.local (no administrator rights needed)."
}

here=$(pwd)
[ -f "$here/version" ] && [ -d "$here/tree" ] || fail damaged "the installer is incomplete (no version or tree)."
version=$(cat "$here/version")
# The version names a folder: only the characters of a Semantic Versioning text are allowed.
case $version in
  '' | .* | *[!0-9A-Za-z.+-]*) fail damaged "the installer names an invalid version." ;;
esac

mode=install
passive=no
wait_pid=
for arg in "$@"; do
  case $arg in
    --passive) passive=yes ;;
    --update) mode=update ;;
    --pid=*)
      wait_pid=${arg#--pid=}
      case $wait_pid in
        '' | *[!0-9]*) fail arguments "--pid needs a process id (digits only)." ;;
      esac
      ;;
    --uninstall) mode=uninstall ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) fail arguments "unknown argument: $arg" ;;
  esac
done

[ -n "${HOME:-}" ] || die "HOME is not set."
case $HOME in
  /*) ;;
  *) die "HOME is not an absolute path." ;;
esac
# XDG_DATA_HOME counts only when it is an absolute path (the XDG base directory rules).
data_home="$HOME/.local/share"
case ${XDG_DATA_HOME:-} in
  /*) data_home=$XDG_DATA_HOME ;;
esac
lib_root="$HOME/.local/lib/quenbrastile"
bin_dir="$HOME/.local/bin"
launcher="$bin_dir/quenbrastile"
launcher_target="$lib_root/current/bin/quenbrastile"

note() {
  if [ "$passive" = no ]; then say "$@"; fi
}

# One installer at a time, and never while a starting program clears old version folders:
# both take this lock.
take_lock() {
  mkdir -p "$lib_root"
  exec 9>"$lib_root/.lock"
  if command -v flock >/dev/null 2>&1; then
    flock -w 60 9 || fail busy "another Quenbrastile installation is still running."
  fi
}

# Replaces a file or link atomically: the new one is made under a temporary name in the same
# folder and renamed over the old one, so readers see either the old or the new file.
replace_link() { # <link target> <path>
  tmp="$2.new.$$"
  rm -f "$tmp"
  ln -s "$1" "$tmp"
  mv -T "$tmp" "$2" || {
    rm -f "$tmp"
    fail failed "could not switch $2."
  }
}

replace_file() { # <source> <destination>
  mkdir -p "$(dirname "$2")"
  tmp="$2.new.$$"
  cp "$1" "$tmp" && chmod 644 "$tmp" && mv -f "$tmp" "$2" || {
    rm -f "$tmp"
    fail "$(space_or failed "$here/tree/share" "$(dirname "$2")")" "could not write $2."
  }
}

# The launcher path as one argument of a desktop entry's Exec key. Characters the key reserves
# need double quotes, inside which " ` $ \ take a backslash; the key is also a string value,
# whose own escaping doubles every backslash; % starts a field code and is written %%.
desktop_exec_argument() {
  case $1 in
    *'
'*) die "the home folder's path contains a line break; a desktop entry cannot name it." ;;
    *[!A-Za-z0-9/._+-]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
      ;;
    *) printf '%s' "$1" | sed -e 's/%/%%/g' ;;
  esac
}

# Answers no-space when the file system of <folder> has less room than <tree> takes, else
# <otherwise>: after a failed copy this tells a full disk from other faults.
space_or() { # <otherwise> <tree> <folder>
  need=$(du -sk "$2" 2>/dev/null | cut -f1)
  left=$(df -kP "$3" 2>/dev/null | tail -1 | awk '{ print $4 }')
  case $need$left in
    '' | *[!0-9]*) printf '%s' "$1" ;;
    *) if [ "$left" -lt "$need" ]; then printf no-space; else printf '%s' "$1"; fi ;;
  esac
}

# The launcher is ours when it is the link this installer makes; anything else in its place
# (a program or link of the user's own) is left alone.
launcher_is_ours() {
  [ -L "$launcher" ] && [ "$(readlink "$launcher")" = "$launcher_target" ]
}

# The share files this installer carries, relative to the tree's share folder.
share_files() {
  (cd "$here/tree/share" && find . -type f | sed -e 's|^\./||' | sort)
}

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$data_home/applications" 2>/dev/null || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d "$data_home/icons/hicolor" ]; then
    gtk-update-icon-cache -q -t -f "$data_home/icons/hicolor" 2>/dev/null || true
  fi
}

# Waits until process <id> has ended (a zombie has ended too: only its exit status is left).
wait_for_exit() {
  waited=0
  while [ -e "/proc/$1" ]; do
    state=$(sed -n 's/^.*) \(.\) .*$/\1/p' "/proc/$1/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then
      return 0
    fi
    if [ "$waited" -ge "$wait_limit" ]; then
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

install_program() {
  # -f, not -x: in a temporary folder mounted noexec nothing counts as executable.
  [ -f "$here/tree/bin/quenbrastile" ] || fail damaged "the installer carries no program."
  take_lock
  # A full disk is found before anything is copied, so it is named as such.
  [ "$(space_or ok "$here/tree" "$lib_root")" = ok ] || fail no-space "not enough free space in $lib_root."
  # 1. The new version goes into a folder of its own under a temporary name; nothing the
  # running version uses changes until the switch in step 3.
  stage=$(mktemp -d "$lib_root/.install-$version.XXXXXX") ||
    fail "$(space_or failed "$here/tree" "$lib_root")" "could not create a folder in $lib_root."
  trap 'rm -rf "$stage"' EXIT
  if ! cp -R "$here/tree/." "$stage/"; then
    # The partial copy goes first, so what is left shows whether the disk was full.
    reason=$(space_or failed "$here/tree" "$lib_root")
    rm -rf "$stage"
    fail "$reason" "could not copy the program to $lib_root."
  fi
  printf '%s\n' "$version" >"$stage/.quenbrastile-version"
  chmod 755 "$stage"
  # 2. Into place as <version>. Reinstalling the same version moves the old copy aside first.
  target="$lib_root/$version"
  aside=
  if [ -e "$target" ] || [ -L "$target" ]; then
    aside="$lib_root/.replaced-$version.$$"
    mv -T "$target" "$aside" || fail failed "could not move the installed $version aside."
  fi
  if ! mv -T "$stage" "$target"; then
    [ -z "$aside" ] || mv -T "$aside" "$target" || true
    fail failed "could not move the new version into $target."
  fi
  trap - EXIT
  # 3. The switch: "current" and the launcher now name the new version. A launcher that is not
  # ours stays as it is, and the desktop entry then names the program through "current".
  replace_link "$version" "$lib_root/current"
  mkdir -p "$bin_dir"
  entry_program=$launcher
  if [ ! -e "$launcher" ] && [ ! -L "$launcher" ] || launcher_is_ours; then
    replace_link "$launcher_target" "$launcher"
  else
    entry_program=$launcher_target
    say "Left $launcher in place: it is not the link this installer makes. Quenbrastile starts from the application menu or with: $launcher_target" >&2
  fi
  [ -z "$aside" ] || rm -rf "$aside"
  # 4. The desktop entry (its Exec naming the program by absolute path), icons and metainfo.
  exec_argument=$(desktop_exec_argument "$entry_program")
  share_files | while IFS= read -r file; do
    case $file in
      applications/*.desktop)
        entry="$here/entry.$$"
        sed -e "s|^Exec=.*|Exec=$(printf '%s' "$exec_argument" | sed -e 's/[\\&|]/\\&/g')|" \
          "$here/tree/share/$file" >"$entry"
        replace_file "$entry" "$data_home/$file"
        rm -f "$entry"
        ;;
      *) replace_file "$here/tree/share/$file" "$data_home/$file" ;;
    esac
  done
  refresh_caches
  note "Quenbrastile $version is installed for $(id -un 2>/dev/null || printf 'this user')."
  note "Start it from the application menu or with: $entry_program"
  case :${PATH:-}: in
    *:"$bin_dir":*) ;;
    *) note "($bin_dir is not on your PATH; the application menu finds it all the same.)" ;;
  esac
}

uninstall_program() {
  take_lock
  if launcher_is_ours; then
    rm -f "$launcher"
  elif [ -e "$launcher" ]; then
    say "Left $launcher in place: it is not the link this installer made."
  fi
  share_files | while IFS= read -r file; do
    rm -f "$data_home/$file"
  done
  refresh_caches
  # Every version folder, the "current" link and the lock; the lock's descriptor stays open
  # until the script ends, which is harmless after the folder is gone.
  rm -rf "$lib_root"
  note "Quenbrastile is removed. Your data in $data_home/$app_id was kept."
}

case $mode in
  uninstall)
    uninstall_program
    ;;
  install)
    if [ -n "$wait_pid" ]; then
      wait_for_exit "$wait_pid" || fail still-running "process $wait_pid did not end within 60 seconds; nothing was changed."
    fi
    install_program
    ;;
  update)
    passive=yes
    if [ -n "$wait_pid" ]; then
      wait_for_exit "$wait_pid" || fail still-running "process $wait_pid did not end within 60 seconds; nothing was changed."
    fi
    install_program
    # The new version starts on its own, detached from this script and from the folder makeself
    # removes once the script ends. It must not inherit the install lock: holding it, the new
    # version could never clear the old folders. It starts through "current", not the launcher,
    # which may be a program of the user's own.
    exec 9>&-
    cd "$HOME"
    setsid -f "$launcher_target" </dev/null >/dev/null 2>&1 || fail failed "the new version could not be started."
    ;;
esac
