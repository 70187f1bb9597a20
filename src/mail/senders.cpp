/*
 * Cuts a sender down to its station, whose upper-cased form keys the tally.
 */
#include "mail/senders.h"

#include "dos/chars.h"

std::string_view station_of(std::string_view sender) {
  const std::size_t dash = sender.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return sender;
  const std::string_view ssid = sender.substr(dash + 1);
  // Two characters at most, so "KB6X-007" stays whole.
  if (ssid.empty() || ssid.size() > 2) return sender;
  int n = 0;
  for (char c : ssid) {
    if (c < '0' || c > '9') return sender;
    n = n * 10 + (c - '0');
  }
  return n <= 15 ? sender.substr(0, dash) : sender;
}

long long count_request(SenderTally& tally, std::string_view sender) {
  std::string key(station_of(sender));
  for (char& c : key) c = dos::to_upper(c);
  // A new key starts at 0, so its first request returns 1.
  return ++tally.requests[key];
}
