// DOS names on a Linux host.
//
// The BBS and its sysop write names the DOS way: backslash or slash between
// directories, a drive letter and colon in front, letters in any case. Here:
//  - "\" and "/" both separate components; empty components fold away.
//  - A name that begins with a separator starts at the host's root.
//  - A drive prefix "X:" stands for the entry named "X:" in the current
//    directory, found without regard to case (normally a symlink the sysop made,
//    such as "ln -s /srv/bbs C:"). Without such an entry nothing on that drive
//    exists. So C:\BBS\FILES\A.TXT is ./C:/BBS/FILES/A.TXT.
//  - Each component is taken as written when it exists; otherwise its directory
//    is searched for an entry equal to it without regard to case (a-z = A-Z
//    only), the first in byte order among several. "." and ".." never come out
//    of that search. A component that matches nothing is kept as written, so a
//    file created under it takes the name as given, and so do the components
//    after it.
//  - "." and ".." written in a name are kept as written.
//  - A file without its owner-write bit is read-only: it cannot be truncated,
//    appended to or removed, whoever runs the program (root included).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace dos {

// The host path for a DOS name. A relative name stays relative to the current
// directory, with no "./" in front: "bbs\files\a.txt" gives "BBS/FILES/A.TXT"
// and "C:\X" gives "c:/X" when the drive's entry is spelled "c:". A leading
// separator gives an absolute path; trailing separators are dropped. "C:X" and
// "C:\X" are the same name (there is no current directory per drive).
// False when the name cannot exist here (a drive letter without its entry, an
// empty name, a zero byte in it) or the host failed on the way for a reason
// other than a missing component (an I/O error, a loop of links, a name too
// long); out is then unspecified.
//
// A name spelled as the host has it costs one stat; one whose directories
// are spelled so, two. The case-blind search keeps the sorted listings of a
// few directories for the process's life and reads one again when its
// directory's inode or time stamps change.
bool host_path(std::string_view dos_name, std::string& out);

// True when a DOS name reaches only below the directory it is looked up
// from: it is not empty, does not begin at the host's root or on a drive, and
// none of its components is "..". Nothing is looked up on the host.
bool stays_below(std::string_view dos_name);

// Identity of a file on the host, for telling two spellings of one file apart
// from two files.
struct FileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool valid = false;
  friend bool operator==(const FileId& a, const FileId& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
  }
};

// The identity of the file the host describes in `st`.
FileId id_of(const struct stat& st);

// The identity of the file a DOS name reaches (links followed); invalid when
// there is none.
FileId file_id(std::string_view dos_name);

// The host path of a DOS name spelled exactly as written, looked up nowhere:
// the path to try first, since most names are spelled as the host has them.
// False when the name cannot exist here (empty, a zero byte in it).
bool path_as_written(std::string_view dos_name, std::string& out);

// host_path for a name whose path as written the host has just found missing
// (ENOENT or ENOTDIR): the same answer, without looking at that path again.
bool host_path_missing_as_written(std::string_view dos_name, std::string& out);

// For a name to read, whose host path as written is `written`: the host path
// the case-blind search gave a name below the same directory a moment ago,
// with the last component as the listing kept of that directory spells it.
// No look at the host: a guess for the open to check, asked for only once
// `written` itself was found missing (so a name spelled exactly as asked for
// always wins), and followed by host_path_missing_as_written when it opens
// nothing. False when there is none, or when it would be `written` itself.
bool remembered_spelling(const std::string& written, std::string& out);

// The memo behind remembered_spelling holds names relative to the current
// directory, which a run never changes; whoever changes it (the test suite's
// scratch directories) makes the memo forget them.
void forget_spellings();

// Forgets everything the name resolver keeps (dos/name_caches.h: the
// listings, the asks, the walks, the spellings), as a process that has not
// resolved a name yet. A run starts so: what an earlier run in the same
// process kept may describe other files under the same identities.
void forget_kept_names();

// What a file looked like when it was looked at: enough to tell at a later
// look that it is still the same file with the same content.
struct FileVersion {
  FileId id;  // invalid: nothing was there, or the host could not tell
  bool regular = false;
  bool directory = false;
  long long size = 0;
  long long modified = 0;  // nanoseconds
  long long changed = 0;   // nanoseconds; moves on every write, rename or change of rights
  // Looked at long enough after its last modification that a later one moves
  // its time stamps (as the case-blind listings are trusted); a version looked
  // at sooner tells nothing about the next look.
  bool settled = false;
  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.id == b.id && a.regular == b.regular && a.directory == b.directory && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed;
  }
};

// A directory whose record on the host has grown past this many bytes (some
// thousands of entries) costs more to list than a few looks for a name in it
// do: the case-blind search asks it for the name in capitals first.
constexpr long long large_directory_bytes = 256 * 1024;

// The version of the file a DOS name reaches (links followed), in one stat
// when the name is spelled as the host has it.
FileVersion file_version(std::string_view dos_name);

// Calls `visit` with the host path of the directory a DOS name reaches and,
// one at a time, each name in it ("." and ".." aside) that begins with
// `start` without regard to case, in the case-blind search's order. The names
// come from the listing the case-blind search keeps (read again when the
// directory changed), so the names looked at are only those that begin so.
// `visit` must not look up DOS names: that could drop the listing it walks.
// False when the name reaches no directory or its listing cannot be read.
bool for_each_name(std::string_view dos_name, std::string_view start,
                   const std::function<void(const std::string& dir, std::string_view name)>& visit);

// True when the host directory `host_dir` ("" for the current one) holds at
// least one name besides `except` and none of them has a capital letter: the
// way the mailbox names its files. False too when it cannot be read.
bool names_in_small_letters(const std::string& host_dir, std::string_view except = {});

}  // namespace dos
