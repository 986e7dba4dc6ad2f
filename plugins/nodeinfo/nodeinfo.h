#pragma once

#include <string>

#include "plugins/service.h"

namespace tarvi::plugins::nodeinfo {

/// The node information plugin (placeholder: its RPC method answers Unimplemented).
class Nodeinfo : public plugins::Service {
 public:
  static Nodeinfo& GetInstance();

  Error Init() override;
  std::string Name() override { return "nodeinfo"; }
  Error Register(grpc::ServerBuilder& builder) override;
};

}  // namespace tarvi::plugins::nodeinfo
