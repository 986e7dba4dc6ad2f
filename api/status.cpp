/*
 * Maps a gRPC status number to its name by indexing a fixed table.
 */
#include "api/status.h"

#include <iterator>

namespace tarvi::api {

const char* StatusCodeName(int code) {
  // The position is the code, so reordering or dropping an entry renames every later code.
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(std::size(names))) return nullptr;
  return names[code];
}

}  // namespace tarvi::api
