#pragma once

#include <cstddef>
#include <string>

namespace tarvi::tarvicd {

/// Installs the handler that answers stack capture requests and warms up the unwinder so the
/// handler never allocates. Call once before the first capture; later calls do nothing.
void InitStackCapture();

/// Writes the symbolized stack traces of every thread of the process into `buf`, at most `cap`
/// bytes, and returns the number written. A thread that does not answer within half a second is
/// listed without frames. Captures run one at a time.
size_t WriteAllStacks(char* buf, size_t cap);

/// The traces of all threads, captured into a buffer that starts at 16384 bytes and doubles
/// while the traces fill it.
std::string AllStacks();

/// Logs AllStacks() at info between two lines of 23 "=".
void dumpStacks();

}  // namespace tarvi::tarvicd
