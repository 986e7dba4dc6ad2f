#pragma once

#include <memory>
#include <string>

#include "collection/collection.h"
#include "plugins/service.h"

namespace tarvi::plugins::cpuiso {

/// The CPU isolation plugin (placeholder: its RPC methods answer Unimplemented).
class Cpuiso : public plugins::Service, public collection::Collector {
 public:
  static Cpuiso& GetInstance();

  Error Init() override;
  std::string Name() override { return "cpuiso"; }
  Error Register(grpc::ServerBuilder& builder) override;

  void StartCollect() override;
  void StopCollect() override;
};

}  // namespace tarvi::plugins::cpuiso
