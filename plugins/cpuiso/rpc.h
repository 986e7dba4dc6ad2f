#pragma once

#include <memory>

namespace grpc {
class Service;
}

namespace tarvi::plugins::cpuiso {

class Cpuiso;

/// The CPUIsoAPI service: unpacks each request, calls the plugin's plain method and turns an
/// Error into status UNKNOWN with the error's text, a create's invalid CPU list into
/// INVALID_ARGUMENT. The plugin must outlive the service.
std::unique_ptr<grpc::Service> NewRPCService(Cpuiso& plugin);

}  // namespace tarvi::plugins::cpuiso
