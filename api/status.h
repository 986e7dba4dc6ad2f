#pragma once

// What both sides of the RPC edge know about gRPC statuses, without linking the framework.
namespace tarvi::api {

/// The name of a gRPC status code as users see it in error texts ("OK", "Unknown",
/// "DeadlineExceeded", ...); nullptr for a number that names no code.
const char* StatusCodeName(int code);

}  // namespace tarvi::api
