/*
 * Keeps a list of collectors and runs each on its own thread between StartService and StopService.
 */
#include "collection/collection.h"

#include <mutex>

#include "utils/log.h"

namespace tarvi::collection {

Collection::~Collection() {
  // Only reached for registries that tests build; the process-wide one lives until exit.
  for (auto& t : threads) {
    // Destroying a joinable thread would terminate the process.
    if (t.joinable()) t.detach();
  }
}

Collection& Collection::GetInstance() {
  // Allocated and not deleted, so no destructor runs at exit.
  static Collection* instance = new Collection();
  return *instance;
}

void Collection::Register(Collector* c) {
  std::unique_lock<std::shared_mutex> g(lock);
  items.push_back(c);
  log::Debugf("collector [%s] is registered", c->Name().c_str());
}

void Collection::StartService() {
  if (items.empty()) {
    log::Errorf("empty collector!");
    return;
  }
  for (Collector* c : items) threads.emplace_back([c] { c->StartCollect(); });
  log::Debugf("collection start service");
}

void Collection::StopService() {
  // Stopping comes before joining: StartCollect blocks until told to stop, so a join first would
  // hang.
  for (Collector* c : items) c->StopCollect();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  log::Debugf("collection stop service");
}

void Register(Collector* c) { Collection::GetInstance().Register(c); }

}  // namespace tarvi::collection
