#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugins.h"
#include "server/admission.h"
#include "server/handshake.h"
#include "utils/error.h"

namespace grpc {
class CallbackGenericService;
class Server;
class ServerBuilder;
}
namespace tarvi::store {
class Storage;
}
namespace tarvi::collection {
class Collection;
}

namespace tarvi::server {

/// A listening stream socket. When `unlinkPath` is set, closing the listener also removes that
/// Unix socket file (the daemon made it); handed-over and TCP sockets leave no file behind.
struct Listener {
  int fd = -1;
  std::string unlinkPath;
};

/// What New works with. A null member means the process-wide instance; tests inject their own.
struct Deps {
  store::Storage* storage = nullptr;
  collection::Collection* collector = nullptr;
  std::function<plugins::MapAllPlugins&()> table;  // default: plugins::Init
  // Called on the RPC server's builder before any service is added (the daemon's metrics add
  // their call counter there); none by default, so the server is built with no options.
  std::function<void(grpc::ServerBuilder&)> configure;
  // How long an accepted connection may take to send its half of the HTTP/2 handshake.
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  // Who may call over a Unix socket; `self` is filled in by New. The default admits root.
  CallerPolicy callers;
  // Where a caller's supplementary groups are read when the kernel does not tell them.
  Roots roots;
};

/// The plugins loaded when none is requested: cpuiso, then nodeinfo.
extern const std::vector<std::string> kDefaultPlugins;
/// A requested plugin name longer than 1024 bytes.
extern const Error kErrNameTooLong;

/// Resolves the requested names (the default list when empty) through the table `table`
/// returns, in request order; a name asked twice is listed twice. Fails at the first name that
/// is too long or unknown ("Not support plugin:%s"); nothing is logged on failure.
Result<std::vector<plugins::Service*>> loadSpecPlugins(
    std::vector<std::string> names, const std::function<plugins::MapAllPlugins&()>& table);

/// The Unimplemented message for a call to `method` ("/<service>/<method>") that no loaded
/// service takes: "unknown service <service>", or "malformed method name: %q" without a "/".
std::string UnknownCallMessage(const std::string& method);

/// The daemon's server: the RPC server serving every loaded plugin on one listener, and the
/// collector registry. Built once by New; Stop ends serving and the collectors.
class Server {
 public:
  /// Loads the store, resolves and registers the plugins, starts serving on `listener` and starts
  /// the collectors. On a plugin lookup failure logs "load plugins failed!context:%v" with
  /// `contextDump` and returns the error. A plugin requested twice ends the process (status 1)
  /// before its second registration. Takes ownership of the listener.
  static Result<std::unique_ptr<Server>> New(const std::vector<std::string>& pluginNames,
                                             const std::string& contextDump, Listener listener,
                                             Deps deps = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Closes the listener (removing a socket file it made), cuts off open connections and calls
  /// in progress, waits for serving to end, then stops the collectors in registration order.
  /// Blocks until all of that is done; later calls do nothing.
  void Stop();

  long serviceNum = 0;  // plugins loaded
  // Answers calls to services no loaded plugin provides; declared before rpc, which uses it.
  std::unique_ptr<grpc::CallbackGenericService> unknown;
  std::unique_ptr<grpc::Server> rpc;  // serves every registered service
  collection::Collection* collector = nullptr;
  // Answers every call of a refused caller with PermissionDenied; declared before `deny`.
  std::unique_ptr<grpc::CallbackGenericService> refusal;
  std::unique_ptr<grpc::Server> deny;  // serves the connections of refused callers

 private:
  Server() = default;
  // Hands each accepted connection to rpc once its handshake has arrived (to deny when the
  // caller is refused), until stopFd is signalled; closes those whose handshake does not arrive
  // in time.
  void acceptLoop();
  // Whether the caller on `fd` may call; logs a warning naming a refused one.
  bool admitted(int fd) const;

  Listener listener;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  CallerPolicy callers;
  Roots roots;
  int stopFd = -1;  // eventfd that wakes acceptLoop for Stop
  std::thread acceptThread;
  bool stopped = false;
};

}  // namespace tarvi::server
