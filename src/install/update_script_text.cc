/*
 * Holds the shell text that run_script passes to sh as its -c argument, with the JSON request in
 * KESTRUNE_UPDATE_INPUT. The script reads the operation and path members through jq, then acts on
 * the operation. directory strips trailing slashes, refuses a link anywhere above the path,
 * creates the folder when nothing is there and checks that it is private; identity only checks;
 * private-file sets mode 600 and strips extra ACL entries before checking. A path passes the
 * private check only if it is not a link, is owned by this account with some owner access, has no
 * group or other bits and has no extended ACL entries.
 */
#include "install/update_script.h"

namespace kestrune::install {

namespace {

// Runs as `sh -c <this text>` with the input in KESTRUNE_UPDATE_INPUT. Every
// failure ends the script with a non-zero exit code; its texts go to standard
// error, which the program discards.
constexpr std::string_view kScript = R"script(
set -eu
umask 077

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

input=${KESTRUNE_UPDATE_INPUT-}

# One string member of the input. A member that is missing, not a string or that
# holds a NUL character ends the script. The trailing dot keeps final line ends.
member() {
  value=$(printf '%s' "$input" | jq -j --arg name "$1" \
    '(.[$name] | if type == "string" and ((explode | index([0])) == null) then . else error("invalid input") end), "."') \
    || fail "Invalid update input."
  value=${value%.}
}

# The account's identity in the form Windows gives Unix accounts.
uid=$(id -u)
sid="S-1-22-1-$uid"

# Private: not a link; owned by this account, which keeps some access; no access
# for the group or others, and no access list entries beyond owner, group, others.
private_check() {
  if [ -L "$1" ]; then
    fail "Update paths cannot be links."
  fi
  owner=$(stat -c %u -- "$1")
  permissions=$(stat -c %a -- "$1")
  bits=$((0$permissions))
  if [ "S-1-22-1-$owner" != "$sid" ] || [ $((bits & 0700)) -eq 0 ]; then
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
  printf '%s\n' "$entries" | grep -Ev '^((user|group|other)::.*)?$' | grep -q .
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

member operation
operation=$value
member path
path=$value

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
  signature | schedule | remove)
    # Signature checks and the scheduled task arrive with the update service.
    fail "This update operation is not available yet."
    ;;
  *)
    fail "Unsupported update operation."
    ;;
esac
exit 0
)script";

}  // namespace

// Returns a view of a constexpr string, so the view stays valid for the whole run of the program.
// The text is the same for every request; the operation is chosen by the input.
std::string_view update_script_text() { return kScript; }

}  // namespace kestrune::install
