// Taking a file over from another program that keeps appending to it.
//
// The BBS appends requests to the spool whenever it likes and locks nothing.
// To take the whole spool without losing an append, the run moves the spool
// aside under a name of its own while it still has it open (the BBS's next
// append then makes a new spool), waits until no other process holds the
// set-aside file open (one that opened it earlier may still be writing), and
// only then reads it to its end. If the run cannot finish the take-over, the
// set-aside requests go back into the spool ahead of whatever came since.
//
// Putting a file back ahead of a newer spool takes that spool aside too and
// writes the two, joined, as a new file under a name of its own; only once
// that file is whole on the disk does it replace the older one and the newer
// one go. A stop at any instant leaves either the two parts or the whole,
// never both, and the next run carries on from there. The joined file gets
// the rights of the newer spool it replaces; where they cannot be given, the
// newer spool goes back as it was and the put-back fails with errno EPERM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/text_file.h"

namespace queue {

// How long the take-over waits for a BBS process that still has a spool open.
inline constexpr int writer_wait_ms = 5000;

// Where a spool lives on the host, where it is held while taken over, and
// where text found behind a Ctrl-Z in it waits to go back. All are fixed
// once, while the spool still exists: a spool configured as "vorken.in" but
// found as VORKEN.IN must come back as VORKEN.IN, where the BBS appends.
struct SpoolPlace {
  std::string spool;
  std::string aside;
  std::string rest;
  // The line that ends a message in the spool, as the run reads it: a kept
  // spool that may still be written to is folded in only up to the end of
  // its last such line, so a message still being written is never given to
  // a run half.
  std::string_view end_line;
};

// Finds the spool's place from the host path start-up resolved its DOS name
// to. A spool reached through a symbolic link is the file the link names:
// that file is set aside and made again, in its own directory, and the link
// stays a link. The other names hold a blank, which no configured name can
// hold, so they never are another file of the run. False when the name
// cannot exist on this host (an empty path).
bool find_spool_place(const std::string& spool_path, SpoolPlace& place);

// Completes a put-back that a stopped run left between writing the joined
// file and putting it in place. False when that failed.
bool finish_stopped_put_backs(const SpoolPlace& place);

// True when a batch is held aside: a run that stopped in the middle of a
// take-over left it there.
bool batch_held_aside(const SpoolPlace& place);

// What set_aside did.
enum class SetAside {
  moved,     // the spool is aside
  failed,    // the move failed: the spool is where it was
  replaced,  // the spool's name holds another file than the one open: nothing was moved
};

// Moves the open spool aside and waits, at most `wait_ms`, until nobody else
// holds it open. Only the file open is moved: a file put in its place since
// (a BBS that writes a new spool and renames it over the old one) holds
// requests the run has not read, and stays where it is.
// *sole_opener tells whether the host said that nobody else held it open.
SetAside set_aside(dos::TextFile& spool, const SpoolPlace& place, int wait_ms, bool* sole_opener = nullptr);

// Puts the set-aside batch back as the spool, ahead of anything the BBS
// appended to a new spool since. False when it could not; the batch then
// stays aside for the next run to put back.
bool put_back(const SpoolPlace& place);

// Makes sure the spool exists again without cutting what it holds (the BBS
// may already have appended to a new one). A spool the run makes afresh
// gets the rights of the set-aside one, so that the BBS's account can go on
// appending: it is written under "SPOOL (new)" with those rights first and
// takes the spool's name only then, never replacing one the BBS made since.
// Where the rights cannot be given, no spool is made.
enum class SpoolMade {
  ready,
  rights_refused,  // the set-aside spool's group or mode bits cannot be given
  failed,          // it cannot be created, or is read-only
};
SpoolMade recreate_spool(const SpoolPlace& place);

// Removes a spool made again that never took its place (a stopped run's).
void drop_spool_draft(const SpoolPlace& place);

// Removes the set-aside batch once its requests are safe in the work copy.
bool drop_set_aside(const SpoolPlace& place);

// The same once a lease told, at the move, that nobody held the spool open.
// That lease was let go at once, and an open that found the spool's name just
// before the move can still complete after it was asked: so the host is
// asked again, and the length looked at, before the inode goes. Where
// someone holds it now or it holds more than the `taken` bytes of the batch,
// it is kept as keep_open_aside keeps it.
bool drop_or_keep_set_aside(const SpoolPlace& place, long long taken);

// Lets go of the set-aside spool once the batch's record holds its first
// `taken` bytes: one that a BBS may still write to (`written`: no lease said
// otherwise) is kept as keep_open_aside keeps it, any other is dropped or
// kept as drop_or_keep_set_aside has it. The take-over does it just after it
// writes the record; the recovery does it in the place of a run stopped
// before it could, from what that run's record says. False when it failed.
bool let_go_of_set_aside(const SpoolPlace& place, long long taken, bool written);

// Keeps what the set-aside spool holds from byte `from` on (the text behind
// a Ctrl-Z) up to byte `end` (-1: its end), its Ctrl-Z bytes left out, in a
// file of its own, on the disk.
enum class RestKept {
  kept,
  none,  // nothing but whitespace and Ctrl-Z bytes there, nothing kept
  failed,
};
RestKept keep_rest(const SpoolPlace& place, long long from, long long end = -1);

// A set-aside spool that another process may still hold open can still
// gain text: a BBS that opened it before the move writes its message there.
// Instead of being dropped it is kept as "SPOOL (open I N)", I its inode and
// N the bytes this run took over, and every later run folds in what was
// appended behind those bytes, ahead of the spool's newer requests, until
// nobody holds it open any more (or, where the host cannot tell, it has not
// changed for an hour). Until then only whole messages are folded in: text
// behind the last end line waits in the kept spool for its end line (once
// nobody can write to it, it is folded in as it stands). False when it could
// not be kept.
bool keep_open_aside(const SpoolPlace& place, long long taken);

// Folds in what kept set-aside spools gained, finishing what a stopped run
// left of an earlier fold, and removes each that can gain no more text.
// False when a step failed; what was done stays for the next run.
// `foreign` receives the names beside the spool that look like the run's own
// ("SPOOL (...)") but are not what the run leaves there: no regular file, or
// a kept spool that is not the inode, or lacks the bytes, its name claims.
// Every step passes them by; the run logs them.
bool fold_open_asides(const SpoolPlace& place, std::vector<std::string>* foreign = nullptr);

// The kept text behind a Ctrl-Z: whether it is there, putting it back into
// the spool ahead of the BBS's newer requests, dropping it.
bool rest_kept(const SpoolPlace& place);
bool put_back_rest(const SpoolPlace& place);
bool drop_rest(const SpoolPlace& place);

}  // namespace queue
