#include "server/server.h"

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "collection/collection.h"
#include "store/storage.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tarvi::server {

const std::vector<std::string> kDefaultPlugins = {"cpuiso", "nodeinfo"};
const Error kErrNameTooLong("Not support parameters more than 1024");

namespace {

constexpr size_t kMaxNameLen = 1024;

void closeListener(Listener& l) {
  if (l.fd < 0) return;
  ::close(l.fd);
  l.fd = -1;
  if (!l.unlinkPath.empty()) ::unlink(l.unlinkPath.c_str());
}

// Registers and initialises each plugin in order. The same plugin twice would register its RPC
// service twice, which the RPC layer refuses by ending the process; we do the same, before the
// second registration, so the outcome does not depend on the library's handling.
long registerPlugins(const std::vector<plugins::Service*>& list, grpc::ServerBuilder& builder,
                     collection::Collection& registry) {
  std::set<plugins::Service*> seen;
  long n = 0;
  for (plugins::Service* svc : list) {
    if (!seen.insert(svc).second) {
      log::Fatalf("grpc: Server.RegisterService found duplicate service registration for %s",
                  GoQuote(svc->Name()).c_str());
      _exit(1);
    }
    // Plugins log their own failures; a plugin that fails still counts as loaded.
    (void)svc->Register(builder);
    (void)svc->Init();
    n++;
    if (auto* c = dynamic_cast<collection::Collector*>(svc)) registry.Register(c);
  }
  return n;
}

// Calls no registered service takes, answered as Unimplemented with a message naming what was
// asked for, instead of the framework's empty one.
class unknownService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit reactor(const std::string& method) {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnknownCallMessage(method)));
      }
      void OnDone() override { delete this; }
    };
    return new reactor(ctx->method());
  }
};

// Every call of a caller the socket does not admit: PermissionDenied, whatever it asks for.
class refusalService : public grpc::CallbackGenericService {
 public:
  explicit refusalService(std::string message) : message(std::move(message)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit reactor(const std::string& message) {
        Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, message));
      }
      void OnDone() override { delete this; }
    };
    return new reactor(message);
  }

 private:
  const std::string message;
};

}  // namespace

std::string UnknownCallMessage(const std::string& method) {
  std::string sm = method;
  if (!sm.empty() && sm[0] == '/') sm.erase(0, 1);
  size_t pos = sm.rfind('/');
  if (pos == std::string::npos) return "malformed method name: " + GoQuote(method);
  return "unknown service " + sm.substr(0, pos);
}

Result<std::vector<plugins::Service*>> loadSpecPlugins(
    std::vector<std::string> names, const std::function<plugins::MapAllPlugins&()>& table) {
  if (names.empty()) {
    names = kDefaultPlugins;
    log::Infof("empty input plugins,and being defaulted to %s", FormatList(names).c_str());
  }
  log::Debugf("will load plugin(s):%s", FormatList(names).c_str());
  plugins::MapAllPlugins& all = table();
  std::vector<plugins::Service*> out;
  for (const std::string& name : names) {
    if (name.size() > kMaxNameLen) return kErrNameTooLong;
    auto it = all.find(name);
    if (it == all.end()) return Error::Format("Not support plugin:%s", name.c_str());
    out.push_back(it->second);
  }
  return out;
}

Result<std::unique_ptr<Server>> Server::New(const std::vector<std::string>& pluginNames,
                                            const std::string& contextDump, Listener listener,
                                            Deps deps) {
  store::Storage& storage = deps.storage ? *deps.storage : store::Storage::GetInstance();
  // A store that cannot be loaded starts empty; the store logs why.
  (void)storage.Init();

  grpc::ServerBuilder builder;
  if (deps.configure) deps.configure(builder);
  collection::Collection& registry =
      deps.collector ? *deps.collector : collection::Collection::GetInstance();

  std::function<plugins::MapAllPlugins&()> table = deps.table;
  if (!table) table = []() -> plugins::MapAllPlugins& { return plugins::Init(); };
  Result<std::vector<plugins::Service*>> list = loadSpecPlugins(pluginNames, table);
  if (!list.Ok()) {
    log::Errorf("load plugins failed!context:%s", contextDump.c_str());
    // The socket file stays: a failed start undoes nothing it made.
    listener.unlinkPath.clear();
    closeListener(listener);
    return list.Err();
  }

  std::unique_ptr<Server> s(new Server());
  s->serviceNum = registerPlugins(list.Value(), builder, registry);
  s->collector = &registry;
  s->listener = std::move(listener);
  s->handshakeTimeout = deps.handshakeTimeout;
  s->callers = deps.callers;
  s->callers.self = ::geteuid();
  s->roots = deps.roots;

  s->unknown = std::make_unique<unknownService>();
  builder.RegisterCallbackGenericService(s->unknown.get());
  // No listening ports: connections come only from our own listener through acceptLoop.
  s->rpc = builder.BuildAndStart();
  s->refusal = std::make_unique<refusalService>(RefusalMessage(s->callers));
  grpc::ServerBuilder denyBuilder;
  denyBuilder.RegisterCallbackGenericService(s->refusal.get());
  s->deny = denyBuilder.BuildAndStart();
  if (!s->rpc || !s->deny) {
    closeListener(s->listener);
    return Error("failed to start the RPC server");
  }
  s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stopFd < 0) {
    closeListener(s->listener);
    return Error::Format("eventfd: %s", strerror(errno));
  }
  int flags = ::fcntl(s->listener.fd, F_GETFL);
  if (flags >= 0) ::fcntl(s->listener.fd, F_SETFL, flags | O_NONBLOCK);
  s->acceptThread = std::thread([srv = s.get()] { srv->acceptLoop(); });

  registry.StartService();
  return s;
}

void Server::acceptLoop() {
  using Clock = std::chrono::steady_clock;
  HandshakeGate gate(handshakeTimeout, [this](int fd) {
    // Either server takes the descriptor.
    grpc::AddInsecureChannelFromFd(admitted(fd) ? rpc.get() : deny.get(), fd);
  });
  auto backoff = std::chrono::milliseconds(0);
  Clock::time_point retryAt;  // while out of descriptors or memory: when to accept again
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    // The listener stays readable while connections queue, so it is left out of the poll
    // until the back-off has passed.
    bool pausing = backoff.count() > 0 && now < retryAt;
    fds.assign({{.fd = pausing ? -1 : listener.fd, .events = POLLIN},
                {.fd = stopFd, .events = POLLIN}});
    gate.Watch(fds);
    int timeout = gate.WakeInMs(now);
    if (pausing) {
      int pause = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(retryAt - now).count());
      timeout = timeout < 0 ? pause : std::min(timeout, pause);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    now = Clock::now();
    gate.Check(std::span<const pollfd>(fds).subspan(2), now);
    if (pausing ? now < retryAt : fds[0].revents == 0) continue;
    int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      backoff = std::chrono::milliseconds(0);
      gate.Add(conn, now);
      continue;
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: wait a little instead of spinning.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        retryAt = now + backoff;
        continue;
      default:
        return;  // the listener is unusable; serving ends and nobody waits for its error
    }
  }
}

bool Server::admitted(int fd) const {
  Result<Peer> peer = ReadPeer(fd);
  if (!peer.Ok()) {
    log::Warnf("refused a caller whose credentials cannot be read: %s",
               peer.Err().Message().c_str());
    return false;
  }
  if (Admits(callers, peer.Value(), roots)) return true;
  const std::string nor = callers.group ? " nor in the group " + callers.groupName : "";
  log::Warnf("refused a caller on the socket: %s is not root%s", DescribePeer(peer.Value()).c_str(),
             nor.c_str());
  return false;
}

void Server::Stop() {
  if (stopped) return;
  stopped = true;
  if (acceptThread.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    acceptThread.join();
  }
  closeListener(listener);
  if (stopFd >= 0) {
    ::close(stopFd);
    stopFd = -1;
  }
  // An immediate deadline cancels calls in progress and closes every connection.
  for (grpc::Server* srv : {rpc.get(), deny.get()}) {
    if (srv == nullptr) continue;
    srv->Shutdown(std::chrono::system_clock::now());
    srv->Wait();
  }
  collector->StopService();
}

Server::~Server() { Stop(); }

}  // namespace tarvi::server
