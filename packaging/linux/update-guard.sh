# The update guard. make-installer.cmake puts this fragment at the top of the installer's
# extraction header, so it runs before anything is unpacked; it is not a script of its own.
#
# In update mode (--update) the program that started the installer has already ended, and any
# refusal, of the extractor (no space or no folder in TMPDIR, a damaged file) or of setup.sh,
# would otherwise leave the user with nothing running. So the guard runs the installer again as
# a child and waits for it. When the child fails it records why in the application data folder
# (update-install-failure.json, which the program reads at its next start and shows in the
# About and Update windows) and starts the version that "current" still names. Either way it
# then removes the program's private folder the installer was written to.
qb_guarded=${QB_INSTALLER_GUARDED:-}
unset QB_INSTALLER_GUARDED
qb_update=n
for qb_arg in "$@"; do
  if test "$qb_arg" = --update; then qb_update=y; fi
done
if test -z "$qb_guarded" && test "$qb_update" = y && test -n "${HOME:-}"; then
  qb_version='@QB_VERSION@'
  qb_data=$HOME/.local/share
  case ${XDG_DATA_HOME:-} in
    /*) qb_data=$XDG_DATA_HOME ;;
  esac
  qb_app_data=$qb_data/com.quenbrastile.desktop
  qb_current=$HOME/.local/lib/quenbrastile/current/bin/quenbrastile
  qb_folder=$(cd "$(dirname "$0")" && pwd) || qb_folder=
  # setup.sh writes the reason of its own refusal here (one word, see its "fail").
  qb_reason_file=$(mktemp "${TMPDIR:-/tmp}/quenbrastile-setup.XXXXXXXXXX" 2>/dev/null) || qb_reason_file=
  # The folder stays locked while the installer runs from it, so a starting program that
  # clears leftover installer folders passes this one by.
  if test -n "$qb_folder" && command -v flock >/dev/null 2>&1; then
    command exec 8<"$qb_folder" && flock -s 8
  fi
  QB_INSTALLER_GUARDED=1 QB_UPDATE_REASON_FILE=$qb_reason_file /bin/sh "$0" "$@" 8<&-
  qb_rc=$?
  qb_reason=
  if test "$qb_rc" -ne 0 && test -n "$qb_reason_file"; then
    qb_reason=$(head -c 32 "$qb_reason_file" 2>/dev/null | tr -cd 'a-z-')
  fi
  # Arguments the program never passes: it was run by hand, and no program ended for it.
  if test "$qb_rc" -ne 0 && test "$qb_reason" != arguments; then
    if test -z "$qb_reason"; then
      # The extractor refused before setup.sh ran: a damaged file (status 2) or a temporary
      # folder without the room to unpack the installer.
      if test "$qb_rc" -eq 2; then
        qb_reason=damaged
      else
        qb_left=$(df -kP "${TMPDIR:-/tmp}" 2>/dev/null | tail -1 | awk '{ print $4 }')
        case $qb_left in
          '' | *[!0-9]*) qb_reason=failed ;;
          *) if test "$qb_left" -lt @QB_UNPACKED_KB@; then qb_reason=no-space; else qb_reason=failed; fi ;;
        esac
      fi
    fi
    case $qb_reason in
      no-space | still-running | busy | damaged | failed) ;;
      *) qb_reason=failed ;;
    esac
    # Written whole or not at all: a temporary file beside it, flushed, renamed over it. The
    # folder and the file are the user's alone, like everything the program keeps there.
    (
      umask 077
      mkdir -p "$qb_app_data" || exit 1
      qb_note=$qb_app_data/.update-install-failure.json.$$
      if printf '{"version":"%s","reason":"%s"}\n' "$qb_version" "$qb_reason" >"$qb_note" &&
        sync "$qb_note" 2>/dev/null && mv -f "$qb_note" "$qb_app_data/update-install-failure.json"; then
        :
      else
        rm -f "$qb_note"
      fi
    )
    if test -f "$qb_current"; then
      (cd "$HOME" && setsid -f "$qb_current" </dev/null >/dev/null 2>&1 8<&-) || true
    fi
  fi
  test -z "$qb_reason_file" || rm -f "$qb_reason_file"
  # Only a folder the program made for this installer (mkdtemp's six characters) is removed.
  case $qb_folder in
    /*/quenbrastile-update-??????) rm -rf "$qb_folder" ;;
  esac
  exit "$qb_rc"
fi
