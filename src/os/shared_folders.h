#pragma once

// Whether a folder of this account is its own or shared with other accounts, as the
// names of the program's folders in it depend on.
//
// Other accounts get in by the folder's mode, by its group and by its access list. A
// group write bit lets in every other member of the folder's group, and nobody when
// the group is the account's own (a user private group: a group of the user's own name
// with no other member, as several distributions make one for each account and pair
// with umask 002, so that the account's folders are 0775). Whether a group is private
// is answered from the group and password databases; a database that cannot be read in
// full gives no verdict, and the group counts as shared.

#include <sys/types.h>

#include <expected>
#include <string>

#include "os/account_folders.h"

namespace kestrune::os {

// True when no account but `uid` belongs to the group `gid`: the group database names
// no member besides `uid`'s own names, and no other account has `gid` as its primary
// group. Group 0 never is (container platforms run accounts that no database lists in
// it). False as well when the databases cannot be read in full: an entry that cannot be
// found, a file that cannot be read, or a source of accounts or groups other than the
// local files (a directory service lists only the accounts it is asked for).
bool group_is_private(gid_t gid, uid_t uid);

// True for a folder (held by `fd`, a path descriptor will do) of this account in which
// no other account may make or remove a name: others have no write bit; a group write
// bit only for a group private to this account; no access-list entry gives writing to
// another account or to a group. A folder whose access list cannot be read is not.
bool closed_to_others(int fd);

// The name under which this account keeps its own folder `name` in `base`: `name` when
// `base` is this account's and closed to others, else `name` followed by "-" and the
// account's number, so that two accounts sharing `base` never meet at one name.
std::string account_folder_name(const HeldFolder& base, const std::string& name);

// The folder `name` in `base`, made (0700) when missing and held open: it must be this
// account's own folder, in which no other account may make or remove a name (as
// `closed_to_others` judges it; with `private_only`: which no other account may even
// read, whatever its group). A link or another item in its
// place, a folder of another account (`owner`) or one open to others (`open`) is refused.
std::expected<HeldFolder, FolderRefusal> own_folder_in(const HeldFolder& base, const std::string& name,
                                                       bool private_only = false);

}  // namespace kestrune::os
