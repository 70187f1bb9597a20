/*
 * Formats a time as one line of local time, taking day and month names from its own English tables
 * so the locale cannot change them.
 */
#include "mail/time_stamp.h"

#include <cstdio>

Text time_stamp(std::time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One thread, one reading: the C library's shared result is safe here.
  std::tm local{};
  // On a null result `local` stays all zeros, which prints as "Sun Jan 00 00:00:00 1900".
  if (const std::tm* now = std::localtime(&when)) local = *now;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d\n", days[local.tm_wday % 7],
                months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  return Text(text);
}
