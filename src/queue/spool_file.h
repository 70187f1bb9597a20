// The spool as the BBS has it: where a link to it leads, and the rights the
// BBS's account needs to go on appending to it.
//
// An operator reaches the mailbox's export file most simply through a
// symbolic link named as the spool. Setting such a spool aside must move the
// file the link names, in its own directory, and leave the link a link: a
// plain file made in the link's place would never again be the one the BBS
// appends to. And a spool created again by a run under another account (and
// another umask) must let the BBS's account append to it as before.
#pragma once

#include <string>
#include <sys/stat.h>

namespace queue {

// The host path of the file that `path` names once every symbolic link in
// its last component is followed (directories on the way are left as they
// are). A link whose target is missing gives that target. False on a loop of
// links or a host failure.
bool link_target(const std::string& path, std::string& out);

// Gives the file open on `fd` the rights `was` records: its owner and group
// (the owner only where the run may give it away, as root may), then its mode
// bits, whatever the umask. False when the group or the mode bits could not
// be given.
bool give_rights(int fd, const struct stat& was);

// Whether `file` lies in the directory `directory` or anywhere below it, by
// the identity of each directory on the way up from the file's own (links
// and other spellings of the same place do not hide it).
bool lies_below(const std::string& file, const std::string& directory);

}  // namespace queue
