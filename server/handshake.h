#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

// Accepted connections wait here until their client has sent its half of the HTTP/2 handshake:
// the RPC framework bounds that wait only for connections it accepts itself, and the daemon
// accepts its own.
namespace tarvi::server {

/// How long a client may take to send the connection preface and its SETTINGS frame.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};

/// What the first bytes received on a connection say about the client's half of the handshake.
enum class Preface {
  Partial,   // a proper beginning of the preface and a SETTINGS frame: more to come
  Complete,  // the preface and a whole SETTINGS frame
  Other,     // can no longer become one; the RPC server answers it as any other fault
};

/// Judges `received`, the bytes a connection has delivered so far (bytes after a complete
/// handshake are not looked at).
Preface JudgePreface(std::string_view received);

/// The connections whose handshake has not arrived yet, each with its deadline. Used by one
/// thread (the accept loop), which polls what Watch lists and then calls Check.
class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;
  /// Receives a connection (non-blocking descriptor) that is ready for the RPC server.
  using HandOver = std::function<void(int fd)>;

  HandshakeGate(std::chrono::milliseconds timeout, HandOver handOver);
  /// Closes every connection still waiting.
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  /// Takes the accepted connection `fd`: handed over at once when its handshake is already in
  /// (or it can never become one), else kept until the handshake arrives or `now` + timeout.
  void Add(int fd, Clock::time_point now);
  /// Appends one entry per waiting connection to `fds`, in the order Check expects.
  void Watch(std::vector<pollfd>& fds) const;
  /// Milliseconds a poll may wait before Check has work: the nearest deadline, or a short
  /// look-again while a connection holds part of its handshake; -1 when none waits.
  int WakeInMs(Clock::time_point now) const;
  /// After a poll over what Watch appended (`polled`, same order): hands over the connections
  /// whose handshake is in, whose peer has shut down or failed; closes those past their deadline.
  void Check(std::span<const pollfd> polled, Clock::time_point now);
  /// Connections waiting.
  size_t Waiting() const { return conns.size(); }

 private:
  struct waiting {
    int fd;
    Clock::time_point deadline;
    size_t seen;  // bytes received so far, all of them still unread
  };
  // Looks at what `w` has received without taking it; true when it goes to the RPC server.
  bool ready(waiting& w);

  std::chrono::milliseconds timeout;
  HandOver handOver;
  std::vector<waiting> conns;
};

}  // namespace tarvi::server
