#include "queue/batch_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "dos/sys.h"
#include "queue/states.h"

namespace queue {
namespace {

// One line a field, the last one saying the record is whole. The record
// lives on one host and is read back by the same program there; a record
// the earlier version wrote (format 1, without the "aside" line) may still
// wait beside the work copy after an upgrade, and is read as well.
constexpr std::string_view record_fields =
    "work %llu %llu %d %lld\n"
    "resume %lld\n"
    "reply %llu %llu %d %lld\n"
    "kept %llu %llu %d %lld\n"
    "rest %d\n";
const std::string record_format = "VORKEN batch record 2\n" + std::string(record_fields) + "aside %lld %d\nend\n";
const std::string earlier_format = "VORKEN batch record 1\n" + std::string(record_fields) + "end\n";

// How many values a format holds: one for each conversion.
int fields_of(std::string_view format) { return static_cast<int>(std::count(format.begin(), format.end(), '%')); }

}  // namespace

bool find_record_place(const std::string& work_path, RecordPlace& place) {
  if (work_path.empty()) return false;
  place.record = work_path + std::string(suffix::batch);
  place.temp = work_path + std::string(suffix::batch_draft);
  return true;
}

RecordRead read_batch_record(const RecordPlace& place, BatchRecord& r) {
  int fd = dos::sys::open(place.record.c_str(), O_RDONLY);
  if (fd < 0) return errno == ENOENT ? RecordRead::none : RecordRead::unreadable;
  char text[512];
  std::size_t len = 0;
  for (;;) {
    ssize_t got = dos::sys::read(fd, text + len, sizeof text - 1 - len);
    if (got < 0) {
      dos::sys::close(fd);
      return RecordRead::unreadable;
    }
    if (got == 0 || len + static_cast<std::size_t>(got) >= sizeof text - 1) {
      len += static_cast<std::size_t>(got);
      break;
    }
    len += static_cast<std::size_t>(got);
  }
  dos::sys::close(fd);
  text[len] = '\0';
  int work_valid = 0, reply_valid = 0, corrupted_valid = 0, rest = 0, written = 0, end = 0;
  r.aside_taken = -1;
  // The record's own lines, then the count of what they matched: a record
  // cut short matches fewer.
  const std::string scan = record_format + "%n";
  int fields =
      std::sscanf(text, scan.c_str(), &r.work.id.device, &r.work.id.inode, &work_valid, &r.work.length, &r.resume_at,
                  &r.reply.id.device, &r.reply.id.inode, &reply_valid, &r.reply.length, &r.corrupted.id.device,
                  &r.corrupted.id.inode, &corrupted_valid, &r.corrupted.length, &rest, &r.aside_taken, &written, &end);
  if (fields != fields_of(record_format) || end == 0) {
    // The earlier format: how to let go of the set-aside spool is not known.
    const std::string earlier = earlier_format + "%n";
    end = 0;
    fields =
        std::sscanf(text, earlier.c_str(), &r.work.id.device, &r.work.id.inode, &work_valid, &r.work.length,
                    &r.resume_at, &r.reply.id.device, &r.reply.id.inode, &reply_valid, &r.reply.length,
                    &r.corrupted.id.device, &r.corrupted.id.inode, &corrupted_valid, &r.corrupted.length, &rest, &end);
    if (fields != fields_of(earlier_format) || end == 0) return RecordRead::unreadable;
    r.aside_taken = -1;
    written = 0;
  }
  r.aside_written = written != 0;
  r.work.id.valid = work_valid != 0;
  r.reply.id.valid = reply_valid != 0;
  r.corrupted.id.valid = corrupted_valid != 0;
  r.rest_kept = rest != 0;
  return RecordRead::found;
}

bool write_batch_record(const RecordPlace& place, const BatchRecord& r) {
  char text[512];
  int n = std::snprintf(text, sizeof text, record_format.c_str(), r.work.id.device, r.work.id.inode,
                        r.work.id.valid ? 1 : 0, r.work.length, r.resume_at, r.reply.id.device, r.reply.id.inode,
                        r.reply.id.valid ? 1 : 0, r.reply.length, r.corrupted.id.device, r.corrupted.id.inode,
                        r.corrupted.id.valid ? 1 : 0, r.corrupted.length, r.rest_kept ? 1 : 0, r.aside_taken,
                        r.aside_written ? 1 : 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  return write_whole(place.record, place.temp, std::string_view(text, static_cast<std::size_t>(n)));
}

bool remove_batch_record(const RecordPlace& place) { return remove_durably(place.record); }

void drop_unfinished_record(const RecordPlace& place) { dos::sys::unlink(place.temp.c_str()); }

}  // namespace queue
