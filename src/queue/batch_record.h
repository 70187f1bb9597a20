// The batch record: what the next run needs to finish a batch whose replies
// are not yet safe on the disk.
//
// Once the take-over has the batch in the work copy, the spool lets it go;
// from then until the batch's replies are on the disk, a stop of any kind (a
// kill, a power cut, a full disk, a corrupted request) would leave the batch
// only in the work copy, which the next take-over cuts, and a torn reply at
// the end of the reply file. So before the spool lets go, the run writes down
// beside the work copy which work copy holds the batch, where in it the
// requests still to answer begin, and which reply file the replies go to and
// how long it was before them. The next run that finds the record cuts the
// reply file back to that length and answers those requests again, before it
// takes anything new over; the record goes only once the replies are safe.
#pragma once

#include <string>
#include <string_view>

#include "queue/raw_files.h"

namespace queue {

struct BatchRecord {
  FileMark work;            // the work copy that holds the batch
  long long resume_at = 0;  // where in it the requests still to answer begin
  FileMark reply;           // the reply file, and its length before the batch's replies
  FileMark corrupted;       // VORKEN.BAD, the corrupted messages kept, and its length before the batch's
  bool rest_kept = false;   // text behind a Ctrl-Z waits to go back into the spool
  // How the take-over lets go of the set-aside spool once the record is
  // written, so that a run stopped before it did can do it in its place: the
  // bytes of it the batch holds (-1: not known, as in a record of the
  // earlier format, which had no such line), and whether a BBS may still
  // write to it (no lease said otherwise). What stands behind those bytes is
  // no part of the batch and must not go with the set-aside spool.
  long long aside_taken = -1;
  bool aside_written = false;
};

// Where the record of a work copy lives: beside it, under the work copy's own
// name with a blank and a word behind it, which no configured name can be.
struct RecordPlace {
  std::string record;
  std::string temp;  // a new record is written here first
};

// The record's place beside the work copy at the host path `work_path`.
// False when the work copy's name cannot exist on this host (an empty path).
bool find_record_place(const std::string& work_path, RecordPlace& place);

enum class RecordRead {
  found,       // a record was read
  none,        // there is none
  unreadable,  // it could not be read, or is not one this program wrote
};
RecordRead read_batch_record(const RecordPlace& place, BatchRecord& record);

// Writes the record so that it replaces the old one whole, on the disk.
bool write_batch_record(const RecordPlace& place, const BatchRecord& record);

// Removes the record, on the disk: the batch is finished.
bool remove_batch_record(const RecordPlace& place);

// Removes a new record that a stopped run had not yet put in place.
void drop_unfinished_record(const RecordPlace& place);

}  // namespace queue
