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

say() { printf '%s\n' "$*"; }
die() {
  printf 'Quenbrastile setup: %s\n' "$*" >&2
  exit 1
}

usage() {
  say "Usage: $0 [--uninstall | --passive --update --pid=<process id>]"
  say "Installs Quenbrastile for the current user into ~/.local (no administrator rights needed)."
}

here=$(pwd)
[ -f "$here/version" ] && [ -d "$here/tree" ] || die "the installer is incomplete (no version or tree)."
version=$(cat "$here/version")
# The version names a folder: only the characters of a Semantic Versioning text are allowed.
case $version in
  '' | .* | *[!0-9A-Za-z.+-]*) die "the installer names an invalid version." ;;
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
        '' | *[!0-9]*) die "--pid needs a process id (digits only)." ;;
      esac
      ;;
    --uninstall) mode=uninstall ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) die "unknown argument: $arg" ;;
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
    flock -w 60 9 || die "another Quenbrastile installation is still running."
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
    die "could not switch $2."
  }
}

replace_file() { # <source> <destination>
  mkdir -p "$(dirname "$2")"
  tmp="$2.new.$$"
  cp "$1" "$tmp" && chmod 644 "$tmp" && mv -f "$tmp" "$2" || {
    rm -f "$tmp"
    die "could not write $2."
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
  [ -f "$here/tree/bin/quenbrastile" ] || die "the installer carries no program."
  take_lock
  # 1. The new version goes into a folder of its own under a temporary name; nothing the
  # running version uses changes until the switch in step 3.
  stage=$(mktemp -d "$lib_root/.install-$version.XXXXXX") || die "could not create a folder in $lib_root."
  trap 'rm -rf "$stage"' EXIT
  cp -R "$here/tree/." "$stage/" || die "could not copy the program to $lib_root."
  printf '%s\n' "$version" >"$stage/.quenbrastile-version"
  chmod 755 "$stage"
  # 2. Into place as <version>. Reinstalling the same version moves the old copy aside first.
  target="$lib_root/$version"
  aside=
  if [ -e "$target" ] || [ -L "$target" ]; then
    aside="$lib_root/.replaced-$version.$$"
    mv -T "$target" "$aside" || die "could not move the installed $version aside."
  fi
  if ! mv -T "$stage" "$target"; then
    [ -z "$aside" ] || mv -T "$aside" "$target" || true
    die "could not move the new version into $target."
  fi
  trap - EXIT
  # 3. The switch: "current" and the launcher now name the new version.
  replace_link "$version" "$lib_root/current"
  mkdir -p "$bin_dir"
  replace_link "$launcher_target" "$launcher"
  [ -z "$aside" ] || rm -rf "$aside"
  # 4. The desktop entry (its Exec naming the launcher by absolute path), icons and metainfo.
  exec_argument=$(desktop_exec_argument "$launcher")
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
  note "Start it from the application menu or with: $launcher"
  case :${PATH:-}: in
    *:"$bin_dir":*) ;;
    *) note "($bin_dir is not on your PATH; the application menu finds it all the same.)" ;;
  esac
}

uninstall_program() {
  take_lock
  if [ -L "$launcher" ] && [ "$(readlink "$launcher")" = "$launcher_target" ]; then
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
      wait_for_exit "$wait_pid" || die "process $wait_pid did not end within 60 seconds; nothing was changed."
    fi
    install_program
    ;;
  update)
    passive=yes
    if [ -n "$wait_pid" ]; then
      wait_for_exit "$wait_pid" || die "process $wait_pid did not end within 60 seconds; nothing was changed."
    fi
    install_program
    # The new version starts on its own, detached from this script and from the folder makeself
    # removes once the script ends. It must not inherit the install lock: holding it, the new
    # version could never clear the old folders.
    exec 9>&-
    cd "$HOME"
    setsid -f "$launcher" </dev/null >/dev/null 2>&1 || die "the new version could not be started."
    ;;
esac
