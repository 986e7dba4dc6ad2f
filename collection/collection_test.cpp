/*
 * Drives a registry with fake collectors that block as real ones do and write each start and stop
 * into a shared journal. The test waits on the journal for the starts, calls StopService, then
 * checks the order of the stops and the thread they ran on. Log texts are captured to check the
 * messages, including those of an empty registry.
 */
#include "collection/collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testsupport/log_capture.h"

namespace tarvi::collection {
namespace {

// Shared record of what the fake collectors did, in order.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
    cv.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> g(mu);
    // The predicate is tested before sleeping, so an event added earlier counts at once. False
    // after ten seconds keeps a broken start from hanging the test.
    return cv.wait_for(g, std::chrono::seconds(10),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

// StartCollect blocks until StopCollect; StopCollect returns once StartCollect has left.
class recordingCollector : public Collector {
 public:
  recordingCollector(std::string name, Journal& j) : name(std::move(name)), journal(j) {}
  std::string Name() override { return name; }
  void StartCollect() override {
    journal.Add("start " + name);
    std::unique_lock<std::mutex> g(mu);
    // Waiting on a flag and not on the bare signal means a stop that arrives before this line is
    // still seen.
    cv.wait(g, [this] { return stopRequested; });
    left = true;
    cv.notify_all();
  }
  void StopCollect() override {
    stopThread = std::this_thread::get_id();
    journal.Add("stop " + name);
    std::unique_lock<std::mutex> g(mu);
    stopRequested = true;
    cv.notify_all();
    // The wait releases mu, which StartCollect needs to wake up and set left.
    cv.wait(g, [this] { return left; });
  }
  std::string name;
  Journal& journal;
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false, left = false;
  std::thread::id stopThread;
};

TEST(CollectionTest, StartsEveryCollectorAndStopsThemInRegistrationOrder) {
  testsupport::LogCapture logs;
  Journal j;
  recordingCollector a("cpuiso", j), b("second", j);
  Collection c;
  c.Register(&a);
  c.Register(&b);
  EXPECT_EQ(c.items, (std::vector<Collector*>{&a, &b}));
  EXPECT_NE(logs.Text().find("level=debug msg=\"collector [cpuiso] is registered\""),
            std::string::npos);

  c.StartService();
  EXPECT_NE(logs.Text().find("collection start service"), std::string::npos);
  // The threads may start in either order, so each start is awaited by itself.
  ASSERT_TRUE(j.WaitFor("start cpuiso"));
  ASSERT_TRUE(j.WaitFor("start second"));

  c.StopService();
  // StopService returned only after both loops ended, having asked them one after the other
  // from the calling thread.
  EXPECT_TRUE(a.left && b.left);
  EXPECT_EQ(a.stopThread, std::this_thread::get_id());
  std::vector<std::string> stops;
  // Read without the journal's lock: the collector threads have been joined and can add nothing
  // more.
  for (auto& e : j.events) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    if (e.rfind("stop ", 0) == 0) stops.push_back(e);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"stop cpuiso", "stop second"}));
  EXPECT_NE(logs.Text().find("collection stop service"), std::string::npos);
}

TEST(CollectionTest, EmptyRegistryStartsNothing) {
  testsupport::LogCapture logs;
  Collection c;
  c.StartService();
  // With no collectors and no threads both loops are empty, yet the stop message is still logged.
  c.StopService();
  std::string text = logs.Text();
  EXPECT_NE(text.find("level=error msg=\"empty collector!\""), std::string::npos);
  EXPECT_EQ(text.find("collection start service"), std::string::npos);
  EXPECT_NE(text.find("collection stop service"), std::string::npos);
}

}  // namespace
}  // namespace tarvi::collection
