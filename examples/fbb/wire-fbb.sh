#!/bin/bash
# Wires VORKEN to Debian's fbb mailbox as the package installs it, after
# VORKEN's own directory is set up (VORKEN.CFG there names the server's
# callsign, its fifth word). Run it as root:
#
#   bash /usr/share/vorken/fbb/wire-fbb.sh BBSCALL SYSOP
#
# BBSCALL is the mailbox's own hierarchical address (N0BBS.#NCA.CA.USA.NOAM)
# and SYSOP the sysop's callsign; both are needed only where the mailbox has
# no fbb.conf yet. Running it again changes nothing that is already wired.
#
# What it does, each step only where it is not done yet:
# - the group bbs, the mailbox's account fbb, both accounts in the group;
# - fbb.conf and port.sys from this directory where the mailbox has none,
#   naming Debian's paths (@VAR@ = /var/lib/ax25/fbb);
# - the mailbox's lines for the server: in bbs.sys the forward partner EXPBBS
#   on the first free line, in swapp.sys "> CALL @EXPBBS" (Debian's swapp.sys
#   has no line end after its last line: one is added first, or the new line
#   would be glued to it), in forward.sys the block of forward.sys here;
# - the export directory and the import directory, the group's, with group
#   write and the group kept for new files (2775); the export file, VORKEN's
#   spool, owned by fbb and the group, mode 664; the mailbox's files its own
#   (the directories the fbb package ships through dpkg-statoverride);
# - the mailbox's first set-up (xfbbd -i), as its account;
# - in VORKEN's directory the drive entry M: leading to the mailbox's files,
#   the spool M:\export\vorken.in as VORKEN.CFG's first word, and the import
#   file as IMPORT in VORKEN.OPT, and BINARY 7PLUS there unless it has a
#   BINARY line;
# - the set-up's own spool VORKEN.IN, no longer the spool, removed where it is
#   empty (one that holds requests is left for the sysop, and said so);
# - fbb.service (the mailbox under its account, umask 002), the drop-in
#   vorken.service.d/fbb.conf (the group, and the two directories writable)
#   and vorken.path.d/fbb.conf (the path unit watches the export file and
#   the import file).
#
# Other places and names, for a mailbox laid out elsewhere (the tests use
# them): FBB_ETC, FBB_VAR, VORKEN_DIR, FBB_USER, VORKEN_USER, BBS_GROUP
# (names or numbers), VORKEN_DRIVE (a letter), SYSTEMD_UNITS (empty: no
# units), MAKE_ACCOUNTS=no (the accounts exist already).
set -euo pipefail

kit=$(cd "$(dirname "$0")" && pwd)
etc=${FBB_ETC:-/etc/ax25/fbb}
var=${FBB_VAR:-/var/lib/ax25/fbb}
srv=${VORKEN_DIR:-/srv/vorken}
fbb_user=${FBB_USER:-fbb}
vorken_user=${VORKEN_USER:-vorken}
group=${BBS_GROUP:-bbs}
drive=${VORKEN_DRIVE:-M}
units=${SYSTEMD_UNITS-/etc/systemd/system}
partner=EXPBBS

say() { echo "wire-fbb: $*"; }
die() { echo "wire-fbb: $*" >&2; exit 1; }

[ -d "$etc" ] && [ -d "$var" ] || die "no mailbox at $etc and $var: apt-get install -y fbb"
[ -f "$srv/VORKEN.CFG" ] || die "no $srv/VORKEN.CFG: set VORKEN's directory up first"
# The five words of VORKEN.CFG; the fifth is the server's callsign.
read -r -d '' -a words <<< "$(tr -d '\r' < "$srv/VORKEN.CFG")" || true
[ ${#words[@]} -ge 5 ] || die "$srv/VORKEN.CFG does not hold five words"
call=${words[4]}

# ---- The accounts -----------------------------------------------------------

if [ "${MAKE_ACCOUNTS:-yes}" = yes ]; then
  getent group "$group" > /dev/null || { groupadd --system "$group" && say "made the group $group"; }
  if ! getent passwd "$fbb_user" > /dev/null; then
    useradd --system --user-group --home-dir "$var" --shell /usr/sbin/nologin "$fbb_user"
    say "made the account $fbb_user"
  fi
  getent passwd "$vorken_user" > /dev/null || die "no account $vorken_user: set VORKEN's directory up first"
  usermod -aG "$group" "$fbb_user"
  usermod -aG "$group" "$vorken_user"
fi

# Runs a command as the mailbox's account, with the group.
as_mailbox() {
  if [ "$(id -u)" = "$(id -u "$fbb_user" 2> /dev/null || echo "$fbb_user")" ]; then
    "$@"
  else
    setpriv --reuid="$fbb_user" --regid="$group" --clear-groups -- "$@"
  fi
}

# ---- The mailbox's set-up ---------------------------------------------------

# Adds a line end to a file whose last line has none (Debian's swapp.sys).
end_last_line() { [ ! -s "$1" ] || [ -z "$(tail -c 1 "$1")" ] || echo >> "$1"; }

if [ ! -f "$etc/fbb.conf" ]; then
  [ $# -ge 2 ] || die "the mailbox has no $etc/fbb.conf: give the mailbox's address and the sysop's callsign (wire-fbb.sh N0BBS.#NCA.CA.USA.NOAM N0OP)"
  sed -e "s|@CALL@|$1|" -e "s|@SYSOP@|$2|" -e "s|@QRA@|${FBB_QRA:-AA00AA}|" -e "s|@CITY@|${FBB_CITY:-Town}|" \
    -e "s|@NAME@|${FBB_NAME:-Sysop}|" -e "s|@VAR@|$var|g" -e "s|@ETC@|$etc|g" "$kit/fbb.conf" > "$etc/fbb.conf"
  say "wrote $etc/fbb.conf"
fi
import=$(sed -n 's/^import[[:space:]]*=[[:space:]]*//p' "$etc/fbb.conf" | tail -n 1)
[ -n "$import" ] || die "$etc/fbb.conf names no import file: add 'import = $var/import/mail.in'"
case $import in
  "$var"/*) ;;
  *) die "the import file $import is not under $var: name $var/import/mail.in in $etc/fbb.conf" ;;
esac
import_dir=$(dirname "$import")
export_dir=$var/export
export_file=$export_dir/vorken.in
# The mailbox writes the path of a forward file in small letters.
[ "$export_file" = "${export_file,,}" ] || die "$export_file has capitals, which the mailbox's forward would write in small letters"

if [ ! -f "$etc/port.sys" ]; then
  cp "$kit/port.sys" "$etc/port.sys"
  say "wrote $etc/port.sys"
fi

# bbs.sys: the partner on the first numbered line that names none.
if ! grep -qE "^[0-9]+[[:space:]]+$partner[[:space:]]*\$" "$etc/bbs.sys"; then
  grep -qE '^[0-9]+[[:space:]]*$' "$etc/bbs.sys" || die "$etc/bbs.sys has no free line for $partner"
  sed -i -E "0,/^([0-9]+)[[:space:]]*\$/s//\\1 $partner/" "$etc/bbs.sys"
  say "bbs.sys: $(grep -E "^[0-9]+[[:space:]]+$partner" "$etc/bbs.sys")"
fi
# swapp.sys: mail for the server's callsign goes by the partner.
if ! grep -qE "^>[[:space:]]+$call[[:space:]]+@$partner[[:space:]]*\$" "$etc/swapp.sys"; then
  end_last_line "$etc/swapp.sys"
  echo "> $call @$partner" >> "$etc/swapp.sys"
  say "swapp.sys: > $call @$partner"
fi
# forward.sys: the partner's forward goes to the export file.
if ! grep -qE "^A[[:space:]]+$partner[[:space:]]*\$" "$etc/forward.sys"; then
  end_last_line "$etc/forward.sys"
  sed "s|@EXPORT@|$export_file|" "$kit/forward.sys" >> "$etc/forward.sys"
  say "forward.sys: $partner writes $export_file"
fi

# The directories both programs write in, and the export file.
mkdir -p "$export_dir" "$import_dir"
# The mailbox's directories become its account's. Those the fbb package
# ships get a dpkg-statoverride, so that the package's next upgrade keeps
# them so; what the package does not ship (the two directories above, the
# mailbox's own files) is simply given to the account.
if command -v dpkg-statoverride > /dev/null; then
  dpkg-query -L fbb 2> /dev/null | while read -r path; do
    case $path in "$var" | "$var"/*) ;; *) continue ;; esac
    [ -d "$path" ] && ! dpkg-statoverride --list "$path" > /dev/null || continue
    dpkg-statoverride --update --add "$fbb_user" "$(stat -c %G "$path")" "$(stat -c %a "$path")" "$path"
  done
fi
find "$var" ! -user "$fbb_user" -exec chown "$fbb_user" {} +
chgrp "$group" "$export_dir" "$import_dir"
chmod 2775 "$export_dir" "$import_dir"
if [ ! -e "$export_file" ]; then
  : > "$export_file"
  chown "$fbb_user:$group" "$export_file"
  chmod 664 "$export_file"
  say "made the export file $export_file"
fi

if [ ! -s "$var/dirmes.sys" ]; then
  # The first set-up asks before it creates each of its files.
  (cd "$var" && umask 002 && yes Y 2> /dev/null |
    as_mailbox env FBBCONF="$etc/fbb.conf" timeout 60 /usr/sbin/xfbbd -i > "$var/init.log" 2>&1) || true
  chown "$fbb_user" "$var/init.log"
  [ -s "$var/dirmes.sys" ] || { tail -n 20 "$var/init.log" >&2; die "the mailbox's first set-up (xfbbd -i) failed: see $var/init.log"; }
  say "set the mailbox up (xfbbd -i)"
fi

# ---- VORKEN's side ----------------------------------------------------------

entry=$srv/$drive:
if [ -L "$entry" ]; then
  [ "$(readlink "$entry")" = "$var" ] || die "$entry leads to $(readlink "$entry"), not $var: set VORKEN_DRIVE to a free letter"
elif [ -e "$entry" ]; then
  die "$entry is there and no link: set VORKEN_DRIVE to a free letter"
else
  ln -s "$var" "$entry"
  say "drive $drive: leads to $var"
fi
spool="$drive:\\${export_file#"$var"/}"
spool=${spool//\//\\}
if [ "${words[0]}" != "$spool" ]; then
  printf '%s\r\n' "$spool" "${words[@]:1:4}" > "$srv/VORKEN.CFG"
  say "VORKEN.CFG: the spool is $spool"
  own_spool=$srv/${words[0]}
  if [ "${words[0]}" = VORKEN.IN ] && [ -f "$own_spool" ] && [ ! -L "$own_spool" ]; then
    if [ -s "$own_spool" ]; then
      say "$own_spool is no longer the spool and still holds requests: append them to $export_file, then remove it"
    else
      rm -f "$own_spool"
      say "removed the set-up's own spool $own_spool: the spool is now $export_file"
    fi
  fi
fi
import_name="$drive:\\${import#"$var"/}"
import_name=${import_name//\//\\}
options=$srv/VORKEN.OPT
if ! grep -qxF "IMPORT $import_name"$'\r' "$options" 2> /dev/null; then
  if [ -f "$options" ]; then
    tr -d '\r' < "$options" | grep -viE '^[[:space:]]*IMPORT([[:space:]]|$)' | sed 's/$/\r/' > "$options.new" || true
  else
    : > "$options.new"
  fi
  printf 'IMPORT %s\r\n' "$import_name" >> "$options.new"
  mv "$options.new" "$options"
  say "VORKEN.OPT: IMPORT $import_name"
fi
# Binary files go out as 7PLUS, as the mailbox's own users' programs decode
# them; an operator's own BINARY line stays.
if ! tr -d '\r' < "$options" | grep -qiE '^[[:space:]]*BINARY([[:space:]]|$)'; then
  printf 'BINARY 7PLUS\r\n' >> "$options"
  say "VORKEN.OPT: BINARY 7PLUS"
fi
# The configuration stays root's: readable by the server, never its to change.
chmod a+r "$srv/VORKEN.CFG" "$options"

# ---- The services -----------------------------------------------------------

if [ -n "$units" ]; then
  sed -e "s|@FBB_USER@|$fbb_user|g" -e "s|@GROUP@|$group|g" -e "s|@VAR@|$var|g" -e "s|@ETC@|$etc|g" \
    "$kit/fbb.service" > "$units/fbb.service"
  mkdir -p "$units/vorken.service.d"
  sed -e "s|@GROUP@|$group|g" -e "s|@EXPORT_DIR@|$export_dir|g" -e "s|@IMPORT_DIR@|$import_dir|g" \
    -e "s|@VORKEN_GROUP@|$(id -gn "$vorken_user")|g" "$kit/vorken-fbb.conf" > "$units/vorken.service.d/fbb.conf"
  mkdir -p "$units/vorken.path.d"
  sed -e "s|@EXPORT_FILE@|$export_file|g" -e "s|@IMPORT_FILE@|$import|g" \
    "$kit/vorken-fbb.path.conf" > "$units/vorken.path.d/fbb.conf"
  say "wrote $units/fbb.service, $units/vorken.service.d/fbb.conf and $units/vorken.path.d/fbb.conf"
  if [ -d /run/systemd/system ]; then systemctl daemon-reload; fi
  say "start the mailbox: systemctl enable --now fbb.service"
fi
say "done: the spool is $export_file, the import file $import"
