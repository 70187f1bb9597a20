/*
 * Counts requests under the upper-cased sender.
 */
#include "senders.h"

#include "dos/chars.h"

long long count_request(SenderTally& tally, std::string_view sender) {
  std::string key(sender);
  for (char& c : key) c = dos::to_upper(c);
  // A new key starts at 0, so this gives 1.
  return ++tally.requests[key];
}
