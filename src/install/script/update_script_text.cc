/*
 * Holds the POSIX shell script that the install code runs for its path, signature and schedule
 * operations, and hands it out as text. The script reads its JSON input once through jq, which
 * quotes every value for the shell, and then dispatches on the operation. directory and identity
 * make or check a private path, and private-file strips group, other and extended access.
 * signature checks the appended signature block and its time stamp with OpenSSL against the given
 * roots, and schedule and remove write or delete the account's systemd user units. Exit code 1 is
 * a refusal, 75 an operation that could not run, and 0 success.
 */
#include "install/script/update_script.h"

namespace kestrune::install {

namespace {

// Runs as `sh -c <this text>` with the input in KESTRUNE_UPDATE_INPUT and a private
// scratch folder of its own in TMPDIR, which the runner removes after the run. Every
// failure ends the script with a non-zero exit code; its texts go to standard
// error, which the program discards.
constexpr std::string_view kScript = R"script(
set -eu
umask 077

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

# The scratch folder (TMPDIR) could not take what the operation writes there, such as
# on a full file system, or lost it while the operation ran: the operation cannot run,
# which is no verdict on what it checks. The runner knows this exit code. The checks
# still running end first.
no_scratch() {
  wait
  printf '%s\n' "The update operation's scratch folder cannot be written." >&2
  exit 75
}

input=${KESTRUNE_UPDATE_INPUT-}
nl='
'

# One string member of the input, as the one reading of the input below found it
# (`<name>_valid` and `<name>_value`). A member that is missing, not a string or that
# holds a NUL character ends the script.
member() {
  eval "valid=\$${1}_valid"
  [ "$valid" = yes ] || fail "Invalid update input."
  eval "value=\$${1}_value"
}

# The account's identity in the form Windows gives Unix accounts, and the name of
# its update task. Every operation but the signature check needs them.
account() {
  uid=$(id -u)
  sid="S-1-22-1-$uid"
  task=kestrune-update-$sid
}

# Private: not a link; owned by this account, which keeps some access; no access
# for the group or others, and no access list entries beyond owner, group, others.
private_check() {
  if [ -L "$1" ]; then
    fail "Update paths cannot be links."
  fi
  # Its own names: `owner` belongs to the schedule operation that calls this check.
  # Owner and mode in one reading.
  item=$(stat -c '%u %a' -- "$1")
  item_owner=${item%% *}
  permissions=${item#* }
  bits=$((0$permissions))
  if [ "S-1-22-1-$item_owner" != "$sid" ] || [ $((bits & 0700)) -eq 0 ]; then
    fail "Update data must belong to this account."
  fi
  if [ $((bits & 077)) -ne 0 ] || has_extended_entries "$1"; then
    fail "Update data must be private to this account."
  fi
}

# True when the item has access entries beyond owner, group and others, and when its
# entries cannot be read: a check that cannot run does not pass.
has_extended_entries() {
  entries=$(getfacl -cpn -- "$1") || return 0
  while IFS= read -r entry; do
    case $entry in
      '' | user::* | group::* | other::*) ;;
      *) return 0 ;;
    esac
  done <<ENTRIES
$entries
ENTRIES
  return 1
}

# Refuses a link anywhere above the path.
reject_linked_ancestors() {
  item=$1
  while :; do
    case $item in
      */*) item=${item%/*} ;;
      *) break ;;
    esac
    if [ -z "$item" ]; then
      item=/
    fi
    if [ -L "$item" ]; then
      fail "Update paths cannot be links."
    fi
    if [ "$item" = / ]; then
      break
    fi
  done
}

# A program signature: the block that sign-program appends (see signature_block.h),
# checked against the trusted roots in KESTRUNE_TRUSTED_ROOTS and nothing else (no
# certificate folder or store of the system or the environment). The file is the
# script's standard input, the one the caller holds; every read opens it afresh
# through /dev/fd, so the caller's file position stays put. Every byte of the file is
# read once: the trailer into the shell, the CMS signature and the time-stamp token
# (small and capped) into the scratch folder, and every check judges those copies; the
# signed bytes stream from the file to the one OpenSSL run that checks them against
# the signature. A file rewritten while the check runs cannot show one check one
# signature and another check another. The time-stamping authority's token must cover
# the CMS signature and chain to a trusted root at the time it names, which must lie
# within its certificate's validity; the signing certificate must be valid for code
# signing at that same time, carry the organisation "Marrowgate, Inc." and chain to a
# trusted root.
#
# Only a check that ran and said no refuses the file (exit code 1). A step that could
# not run (no process, descriptor or memory left for it, a read of the file that
# failed) says nothing of the file: the script then ends with the exit code of an
# operation that could not run (75), and a failure of the shell itself (it could not
# fork or make a pipe) ends it with 2. Every program the check starts is looked at on
# its own: a pipeline's status is only its last program's.
unsigned() {
  # The checks still running end first: none outlives the script.
  wait
  # Copies that are gone or no longer whole by now were taken from the checks: what
  # they answered is no verdict on the file.
  if [ -n "${copied-}" ] && [ "$(stat -c %s -- "$cms" "$token" 2> /dev/null)" != "$cms_size$nl$token_size" ]; then
    printf '%s\n' "The update operation's scratch copies were taken away while it ran." >&2
    exit 75
  fi
  fail "The installer does not have a valid timestamped Marrowgate signature."
}

# A step of the check could not run: no verdict on the file.
cannot_check() {
  wait
  printf '%s\n' "A step of the signature check could not run." >&2
  exit 75
}

# The verdict of an OpenSSL step that failed with the status `$2`, its error text in the
# file `$1`: a refusal only when it ended as OpenSSL ends on an input it refuses (1 to 4),
# said why, and the why is not the system's: a file, descriptor or memory it could not
# get (OpenSSL names those "system library" and "malloc failure" errors), a program or
# library that could not be loaded (127 and the like), or a redirection of the shell's
# own that failed before OpenSSL ran (the shell's messages start with its name). An
# error text that cannot be read is no verdict either.
judge_openssl() {
  case $2 in
    [1-4]) ;;
    *) cannot_check ;;
  esac
  [ -s "$1" ] || cannot_check
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *"system library"* | *"malloc failure"* | "$0: "*) cannot_check ;;
    esac
  done < "$1"
  unsigned
}

# `digits`: a number of ten digits without its leading zeros (dash reads them as
# octal).
decimal() {
  case $1 in
    [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]) ;;
    *) unsigned ;;
  esac
  digits=${1#"${1%%[!0]*}"}
  digits=${digits:-0}
}

# `stamped_at`: the seconds since 1970 of a time as OpenSSL prints it, such as
# "Jun  1 12:00:00 2021 GMT", with any fraction of a second dropped.
seconds_of() {
  set -f
  set -- $1
  set +f
  [ "$#" -eq 5 ] && [ "$5" = GMT ] || unsigned
  month=0
  for name in Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec; do
    month=$((month + 1))
    [ "$name" != "$1" ] || break
  done
  [ "$name" = "$1" ] || unsigned
  case $2 in
    [1-9] | [12][0-9] | 3[01]) ;;
    *) unsigned ;;
  esac
  clock=${3%%.*}
  case $clock in
    [01][0-9]:[0-5][0-9]:[0-5][0-9] | 2[0-3]:[0-5][0-9]:[0-5][0-9]) ;;
    *) unsigned ;;
  esac
  case ${3#"$clock"} in
    . | .*[!0-9]*) unsigned ;;
  esac
  case $4 in
    [1-9][0-9][0-9][0-9]) ;;
    *) unsigned ;;
  esac
  # Days since 1970 of the date (March-based years, so that February comes last).
  year=$4
  if [ "$month" -le 2 ]; then
    year=$((year - 1))
    month=$((month + 9))
  else
    month=$((month - 3))
  fi
  era=$((year / 400))
  year_of_era=$((year - era * 400))
  day_of_era=$((year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + (153 * month + 2) / 5 + $2 - 1))
  days=$((era * 146097 + day_of_era - 719468))
  hours=${clock%%:*}
  minutes=${clock#*:}
  minutes=${minutes%:*}
  seconds=${clock##*:}
  stamped_at=$((days * 86400 + ${hours#0} * 3600 + ${minutes#0} * 60 + ${seconds#0}))
}

# `count` bytes of the file from `offset` on.
file_part() {
  dd if=/dev/fd/3 bs=65536 iflag=skip_bytes,count_bytes skip="$1" count="$2" status=none
}

# Runs openssl with the trusted roots as its only trust anchors: the roots arrive
# through a here-document on descriptor 5.
trusting_roots() {
  "$@" -CAfile /dev/fd/5 5<<ROOTS
$roots
ROOTS
}

# Every step starts as few programs as it can: each costs more than the shell's own
# work, and a busy machine makes them dearer still. Each OpenSSL step's error text goes
# to a file of its own in the scratch folder, for `judge_openssl`.
check_signature() {
  roots=${KESTRUNE_TRUSTED_ROOTS-}
  [ -n "$roots" ] || unsigned
  exec 3<&0 < /dev/null
  [ -f /dev/fd/3 ] || unsigned
  size=$(stat -L -c %s /dev/fd/3) || cannot_check
  [ "$size" -ge 44 ] || unsigned
  nl='
'
  # The dot keeps the final line end; a NUL character, which the shell drops, leaves
  # the text too short to match.
  trailer=$(tail -c 44 /dev/fd/3 && echo .) || cannot_check
  ten='[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]'
  case $trailer in
    "${nl}kestrune-signature-1 "$ten" "$ten"${nl}.") ;;
    *) unsigned ;;
  esac
  sizes=${trailer#"${nl}kestrune-signature-1 "}
  decimal "${sizes%% *}"
  cms_size=$digits
  sizes=${sizes#* }
  decimal "${sizes%"${nl}."}"
  token_size=$digits
  [ "$cms_size" -gt 0 ] && [ "$cms_size" -le 1048576 ] || unsigned
  [ "$token_size" -gt 0 ] && [ "$token_size" -le 1048576 ] || unsigned
  content_size=$((size - 44 - cms_size - token_size))
  [ "$content_size" -ge 0 ] || unsigned
  cms=$TMPDIR/signature.der
  token=$TMPDIR/time-stamp.der
  # A copy that cannot be written (a read of a regular file does not fail) leaves the
  # check unable to run.
  file_part "$content_size" "$cms_size" > "$cms" || no_scratch
  file_part "$((content_size + cms_size))" "$token_size" > "$token" || no_scratch
  copied=yes

  # The signed bytes against the CMS signature, checked while the rest goes on; its
  # signer's chain is checked below. `content_read` is made once every signed byte was
  # read: without it the check judged bytes cut short.
  content_read=$TMPDIR/content.read
  { head -c "$content_size" /dev/fd/3 && : > "$content_read"; } | openssl cms -verify -binary -inform DER \
    -in "$cms" -content /dev/stdin -noverify -no-CAfile -no-CApath -no-CAstore -out /dev/null > /dev/null \
    2> "$TMPDIR/content.errors" &
  content_check=$!

  token_text=$(openssl ts -reply -token_in -in "$token" -text 2> "$TMPDIR/token.errors") \
    || judge_openssl "$TMPDIR/token.errors" $?
  case $token_text in
    *"${nl}Time stamp: "*"${nl}Time stamp: "*) unsigned ;;
    *"${nl}Time stamp: "*) ;;
    *) unsigned ;;
  esac
  stamped=${token_text#*"${nl}Time stamp: "}
  stamped=${stamped%%"$nl"*}
  [ -n "$stamped" ] || unsigned
  seconds_of "$stamped"
  # The token over the CMS signature, with the authority's chain verified at the
  # stamp's own time; beside the next step.
  trusting_roots openssl ts -verify -data "$cms" -in "$token" -token_in -attime "$stamped_at" > /dev/null \
    2> "$TMPDIR/stamp.errors" &
  stamp_check=$!
  # The CMS signature's signer, its chain verified at the stamp's time; its
  # certificate comes out on standard output.
  signer=$(trusting_roots openssl cms -verify -binary -inform DER -in "$cms" -content /dev/null -no_content_verify \
    -no-CApath -no-CAstore -purpose any -attime "$stamped_at" -signer /dev/stdout -out /dev/null \
    2> "$TMPDIR/signer.errors") || judge_openssl "$TMPDIR/signer.errors" $?
  # Exactly one signer.
  case $signer in
    *'-----BEGIN CERTIFICATE-----'*'-----BEGIN CERTIFICATE-----'*) unsigned ;;
    *'-----BEGIN CERTIFICATE-----'*) ;;
    *) unsigned ;;
  esac
  # Its subject, one field a line with control characters escaped, then its key
  # usages on the line after their heading.
  described=$(openssl x509 -noout -subject -nameopt esc_ctrl,esc_msb,sep_multiline,sname \
    -ext extendedKeyUsage 2> "$TMPDIR/subject.errors" <<SIGNER
$signer
SIGNER
) || judge_openssl "$TMPDIR/subject.errors" $?
  subject=${described%%"${nl}X509v3 Extended Key Usage:"*}
  [ "$subject" != "$described" ] || unsigned
  usages=${described#*"${nl}X509v3 Extended Key Usage:"}
  usages=${usages#*"$nl"}
  usages=${usages%%"$nl"*}
  case ", ${usages#"${usages%%[! ]*}"}," in
    *", Code Signing,"*) ;;
    *) unsigned ;;
  esac
  case "$subject$nl" in
    *"${nl}    O=Marrowgate, Inc.${nl}"*) ;;
    *) unsigned ;;
  esac
  wait "$stamp_check" || judge_openssl "$TMPDIR/stamp.errors" $?
  status=0
  wait "$content_check" || status=$?
  [ -e "$content_read" ] || cannot_check
  [ "$status" -eq 0 ] || judge_openssl "$TMPDIR/content.errors" "$status"
}

# The account's scheduled update task: a systemd user service that runs the worker
# copy, started with the user manager at log-on, and a timer that starts it 5 minutes
# after registration and every 5 minutes after that. The task belongs to the worker
# copy that its service's ExecStart= runs.

# `folder`: an XDG base folder as the program resolves it: the variable when it holds
# an absolute path, else the folder below HOME.
base_folder() {
  folder=$1
  case $folder in
    /*) ;;
    *)
      case ${HOME-} in
        /*) folder=$HOME/$2 ;;
        *) fail "Cannot locate the user service folder." ;;
      esac
      ;;
  esac
}

# `units`: the folder of the user units.
unit_folder() {
  base_folder "${XDG_CONFIG_HOME-}" .config
  units=$folder/systemd/user
}

# A path's full form: absolute, without "." or ".." steps, links left as they are.
full_form() {
  realpath -ms -- "$1" || fail "Invalid Windows migration schedule locations."
}

# The program of the service's one ExecStart= line, written as schedule writes it;
# fails when the service has no such single line.
task_program() {
  # Every such line in one reading; a line of its own cannot be empty.
  line=$(grep '^ExecStart=' "$1" || :)
  case $line in
    *"$nl"*) return 1 ;;
  esac
  case $line in
    'ExecStart="'*'" --update-worker') ;;
    *) return 1 ;;
  esac
  line=${line#ExecStart=\"}
  printf '%s\n' "${line%\" --update-worker}"
}

# Values go into the unit files as they are, so that they mean there what they mean
# here: systemd reads %, $, quotes, backslashes and control characters in ways of its
# own, refuses an executable name with ', needs WorkingDirectory= in normal form and
# drops the blanks that end a setting. A value that would need any of that is not
# scheduled.
cannot_schedule() {
  fail "The update worker path cannot be scheduled."
}

unit_value() {
  case $1 in
    *[\"\\%\$]* | *[[:cntrl:]]*) cannot_schedule ;;
  esac
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 > /dev/null 2>&1 || cannot_schedule
}

check_schedulable() {
  case $1 in
    /*) ;;
    *) cannot_schedule ;;
  esac
  unit_value "$1"
  case $1/ in
    *\'* | *//* | */./* | */../*) cannot_schedule ;;
  esac
  case ${1%/*} in
    '' | *' ') cannot_schedule ;;
  esac
}

# The service carries the program's data and configuration folders, so that the
# worker finds the update folder of the program that scheduled it whatever the user
# manager's own environment holds.
write_units() {
  base_folder "${XDG_DATA_HOME-}" .local/share
  data_folder=$folder
  base_folder "${XDG_CONFIG_HOME-}" .config
  config_folder=$folder
  unit_value "$data_folder"
  unit_value "$config_folder"
  # The units go into the run's own scratch folder, line by line.
  unit=$2/$task.service
  put '[Unit]\nDescription=Kestrune update\n\n[Service]\nType=exec\n'
  put 'ExecStart="%s" --update-worker\n' "$1"
  put 'WorkingDirectory=%s\n' "${1%/*}"
  put 'Environment="XDG_DATA_HOME=%s" "XDG_CONFIG_HOME=%s"\n' "$data_folder" "$config_folder"
  # The worker's last step starts the installed program, which must outlive it.
  put 'KillMode=process\n'
  put 'RuntimeMaxSec=20min\n\n'
  put '[Install]\nWantedBy=default.target\n'
  unit=$2/$task.timer
  put '[Unit]\nDescription=Kestrune update schedule\n\n[Timer]\n'
  put 'OnActiveSec=5min\nOnUnitActiveSec=5min\nUnit=%s.service\n\n' "$task"
  put '[Install]\nWantedBy=default.target\n'
}

# Appends the formatted text to `unit` in the scratch folder; a write that fails is
# the scratch folder's failure.
put() {
  printf "$@" >> "$unit" || no_scratch
}

enabled() {
  [ "$(systemctl --user is-enabled "$1" 2> /dev/null || :)" = enabled ]
}

schedule() {
  check_schedulable "$path"
  member directory
  owner=$(full_form "$value")
  unit_folder
  service=$units/$task.service
  existing=
  if [ -e "$service" ] || [ -L "$service" ]; then
    existing=$(task_program "$service") || fail "Another Kestrune installation owns the update schedule."
  fi
  if [ "$previous_directory_given" = yes ]; then
    member previous_directory
    previous=$(full_form "$value")
    local_data=${XDG_DATA_HOME-}
    case $local_data in
      /*) ;;
      *) local_data=${HOME-}/.local/share ;;
    esac
    local_data=$(full_form "$local_data")
    for folder in "$previous" "$owner"; do
      case $folder in
        "$local_data/Kestrune Sensor/desktop-update" | "$local_data/Kestrune/migration" | \
          "$local_data/Kestrune/data/desktop-update" | \
          "$local_data/Kestrune Sensor-$uid/desktop-update" | "$local_data/Kestrune-$uid/migration" | \
          "$local_data/Kestrune-$uid/data/desktop-update") ;;
        *) fail "Invalid Windows migration schedule locations." ;;
      esac
      private_check "$folder"
    done
    if [ -n "$existing" ] && [ "${existing%/*}" = "$previous" ]; then
      owner=$previous
    fi
  fi

  scratch=$TMPDIR
  write_units "$path" "$scratch"
  if [ -n "$existing" ] && cmp -s "$scratch/$task.service" "$service" \
    && cmp -s "$scratch/$task.timer" "$units/$task.timer" \
    && enabled "$task.service" && enabled "$task.timer"; then
    return 0
  fi
  if [ -n "$existing" ]; then
    [ "${existing%/*}" = "$owner" ] || fail "Another Kestrune installation owns the update schedule."
    name=${existing##*/}
    printf '%s\n' "$name" | grep -Eqix 'worker-[a-f0-9]{40}\.exe' \
      || fail "Another Kestrune installation owns the update schedule."
  fi
  mkdir -p -- "$units"
  for unit in service timer; do
    mv -f -- "$scratch/$task.$unit" "$units/$task.$unit"
  done
  systemctl --user daemon-reload
  systemctl --user enable "$task.service"
  systemctl --user enable --now "$task.timer"
}

remove_task() {
  unit_folder
  service=$units/$task.service
  if [ ! -e "$service" ] && [ ! -L "$service" ]; then
    return 0
  fi
  existing=$(task_program "$service") || fail "Another Kestrune installation owns the update schedule."
  [ "$existing" = "$path" ] || fail "Another Kestrune installation owns the update schedule."
  systemctl --user disable --now "$task.timer"
  systemctl --user disable --now "$task.service"
  rm -f -- "$units/$task.timer" "$service"
  systemctl --user daemon-reload
}

# The whole input in one reading, jq quoting every value for the shell: the operation
# and the path, each held to the rules of `member`, and the members that operations
# read later (see `member`), whose faults count only when they are read. The program's
# own signature input needs no reading.
directory_valid=no
previous_directory_valid=no
previous_directory_given=no
case $input in
  '{"operation":"signature","path":"/dev/stdin"}') fields='operation=signature path=/dev/stdin' ;;
  *)
    fields=$(jq -r 'def valid: type == "string" and ((explode | index([0])) == null);
      def member($name): .[$name] as $value
        | if ($value | valid) then "\($name)_valid=yes \($name)_value=\($value | @sh)" else "\($name)_valid=no" end;
      ([.operation, .path] | map(if valid then . else error("invalid input") end)) as $fields
      | "operation=\($fields[0] | @sh) path=\($fields[1] | @sh) \(member("directory"))"
        + " \(member("previous_directory")) previous_directory_given=\(if .previous_directory != null then "yes" else "no" end)"' <<INPUT
$input
INPUT
    ) || fail "Invalid update input."
    ;;
esac
[ -n "$fields" ] || fail "Invalid update input."
eval "$fields"
[ "$operation" = signature ] || account

case $operation in
  directory)
    while :; do
      case $path in
        /) break ;;
        */) path=${path%/} ;;
        *) break ;;
      esac
    done
    reject_linked_ancestors "$path"
    if [ ! -e "$path" ] && [ ! -L "$path" ]; then
      mkdir -p -- "$path"
    fi
    private_check "$path"
    ;;
  identity)
    private_check "$path"
    ;;
  private-file)
    if [ -L "$path" ] || [ -d "$path" ]; then
      fail "The private update file is unsafe."
    fi
    chmod 600 -- "$path"
    if has_extended_entries "$path"; then
      setfacl -b -- "$path"
    fi
    private_check "$path"
    ;;
  signature)
    check_signature
    ;;
  schedule)
    schedule
    ;;
  remove)
    remove_task
    ;;
  *)
    fail "Unsupported update operation."
    ;;
esac
exit 0
)script";

}  // namespace

// Returns a view of a constexpr array with static storage, so the view stays valid for the whole
// run and needs no copy; the text starts and ends with a line end from the raw string. In the
// signature trailer the script parses, the last 44 bytes are a line end, kestrune-signature-1, a
// blank, two ten-digit sizes split by a blank, and a line end (1+20+1+10+1+10+1). With sizes
// 0000001234 and 0000005678, a 10000-byte file has 10000-44-1234-5678 = 3044 signed bytes, its CMS
// signature at offset 3044 and its token at offset 4278.
std::string_view update_script_text() { return kScript; }

}  // namespace kestrune::install
