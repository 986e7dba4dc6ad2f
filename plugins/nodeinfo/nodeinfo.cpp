/*
 * Builds a JSON description of the host and serves it over gRPC. rpcService forwards each request
 * to the Nodeinfo that owns it, and generateCPUInfoDict runs the probes one after another: the
 * host-wide figures first, then the sorted CPU list, then the figures of each NUMA node. The node
 * count from the first step drives the loop, and the one CPU list is reused for all nodes.
 * Register must run before the server is built.
 */
#include "plugins/nodeinfo/nodeinfo.h"

#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"
#include "plugins/nodeinfo/cpu_order.h"
#include "plugins/nodeinfo/probes.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tarvi::plugins::nodeinfo {

/// The RPC face of the plugin: packs the document into the reply, nothing more.
class rpcService final : public ::nodeinfo::NodeInfoAPI::Service {
 public:
  explicit rpcService(Nodeinfo& plugin) : plugin(plugin) {}

  grpc::Status GetServerNodeInfo(grpc::ServerContext*, const ::nodeinfo::GetServerNodeInfoRequset*,
                                 ::nodeinfo::GetServerNodeInfoResponse* reply) override {
    reply->mutable_resourceinfo()->set_node(plugin.GetServerNodeInfo());
    return grpc::Status::OK;
  }

 private:
  Nodeinfo& plugin;
};

namespace {

nlohmann::json hugepageEntry(const hugepageCount& hp, const char* type) {
  return {{"count", hp.count}, {"free", hp.free}, {"type", type}};
}

// A size probe's figure, or the failure's text in its place, with numactl's unit.
std::string sizeText(const Result<std::string>& r) {
  // Trimming comes before the unit, so " 60 \n" gives "60M", an empty output gives just "M", and a
  // failure reads like "exit status 2M".
  return TrimSpace(r.Ok() ? r.Value() : r.Err().Message()) + "M";
}

}  // namespace

Nodeinfo& Nodeinfo::GetInstance() {
  // Never destroyed: RPC threads may still be answering while the process exits.
  static Nodeinfo* instance = new Nodeinfo(Roots{}, *new RealShell());
  return *instance;
}

Nodeinfo::Nodeinfo(const Roots& roots, Shell& shell)
    : roots(roots), shell(shell), rpc(std::make_unique<rpcService>(*this)) {}

// Defined here, where rpcService is a complete type, because the unique_ptr must be able to delete
// it; the header only declares the class.
Nodeinfo::~Nodeinfo() = default;

Error Nodeinfo::Init() {
  log::Debugf("plugin [%s] is initialized.", pluginName.c_str());
  return {};
}

std::string Nodeinfo::Name() { return pluginName; }

Error Nodeinfo::Register(grpc::ServerBuilder& builder) {
  // The builder takes a plain pointer and no ownership, so this object must outlive the server
  // built from it.
  builder.RegisterService(rpc.get());
  log::Debugf("plugin [%s] is registered.", pluginName.c_str());
  return {};
}

std::string Nodeinfo::GetServerNodeInfo() { return generateCPUInfoDict(); }

std::string Nodeinfo::generateCPUInfoDict() {
  nlohmann::json cpuinfo = nlohmann::json::object();
  cpuinfo["cat"] = isSkylake(shell, roots);
  cpuinfo["sockets"] = getSocketNum(shell);
  cpuinfo["cps"] = getCorePerSocket(shell);
  const std::string numanodes = getNumaNodeNum(shell);
  cpuinfo["numanodes"] = numanodes;
  cpuinfo["tpc"] = getThreadPerCore(shell);
  cpuinfo["totalprocessors"] = getProcessNum(shell);

  // The document keeps the probe's text while the loop needs a number: "2" visits nodes 0 and 1,
  // and an empty text counts as 0, leaving numa null.
  const int64_t count = parseDecimal(numanodes);
  const std::vector<cpuIDInfo> sorted = getCPUListBySort(shell, roots);
  nlohmann::json numa = nullptr;
  for (int64_t i = 0; i < count; i++) {
    nlohmann::json node = nlohmann::json::object();
    node["name"] = std::to_string(i);
    node["cpus"] = nlohmann::json::array();
    for (const auto& g : getNodeXCpus(shell, sorted, i)) node["cpus"].push_back(g);
    const std::string total = sizeText(getNodeXSizeTotal(shell, i));
    const std::string free = sizeText(getNodeXSizeFree(shell, i));
    node["memory"] = {{"free", free}, {"total", total}};
    node["hugepages"] = nlohmann::json::array();
    node["hugepages"].push_back(hugepageEntry(getNodeXHugepage(shell, roots, i, true), "2M"));
    node["hugepages"].push_back(hugepageEntry(getNodeXHugepage(shell, roots, i, false), "1G"));
    numa.push_back(std::move(node));  // turns null into an array on the first node
  }
  nlohmann::json body = nlohmann::json::object();
  body["cpuinfo"] = std::move(cpuinfo);
  body["numa"] = std::move(numa);
  nlohmann::json doc = nlohmann::json::object();
  doc["nodeinfo"] = std::move(body);
  return EncodeJSON(doc);
}

}  // namespace tarvi::plugins::nodeinfo
