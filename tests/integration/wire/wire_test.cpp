/*
 * Pins the protobuf wire format and the schema names that clients of the two services depend on.
 * The first tests build or parse messages and compare them with hand-written byte strings, so a
 * changed field number or type shows up as different bytes. The last test reads the generated
 * descriptors instead, covering service, method, message and JSON names that serialized messages
 * do not carry.
 */
#include <gtest/gtest.h>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "api/services/cpuiso/cpuiso.pb.h"
#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"
#include "api/services/nodeinfo/nodeinfo.pb.h"

namespace {

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(WireTest, CreateRequestForAbcWithCpus3And5IsElevenBytes) {
  ::cpuiso::CreateCPUIsolationRequest req;
  req.mutable_isolationinfo()->set_containerid("abc");
  req.mutable_isolationinfo()->add_processer(3);
  req.mutable_isolationinfo()->add_processer(5);
  // A tag byte is the field number shifted left by 3 plus the wire type. 0x0A is field 1 with a
  // length, 0x12 is field 2 with a length. The inner message takes 5 bytes for the id and 4 for
  // the packed numbers, hence the length 0x09.
  EXPECT_EQ(req.SerializeAsString(),
            bytes({0x0A, 0x09, 0x0A, 0x03, 'a', 'b', 'c', 0x12, 0x02, 0x03, 0x05}));
}

TEST(WireTest, UnpackedNumbersDecodeLikePackedOnes) {
  ::cpuiso::CreateCPUIsolationRequest req;
  // Here 0x10 is field 2 as a plain varint, repeated before each number. A protobuf parser must
  // accept both forms of a repeated number, whichever one the schema declares.
  ASSERT_TRUE(
      req.ParseFromString(bytes({0x0A, 0x09, 0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x03, 0x10, 0x05})));
  EXPECT_EQ(req.isolationinfo().containerid(), "abc");
  EXPECT_EQ(std::vector<uint32_t>(req.isolationinfo().processer().begin(),
                                  req.isolationinfo().processer().end()),
            (std::vector<uint32_t>{3, 5}));
}

TEST(WireTest, EmptyMessagesTravelAsZeroBytes) {
  ::cpuiso::GetCPUIsolationInfoReponse empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  ::cpuiso::GetCPUIsolationInfoReponse back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.isolationinfo_size(), 0);

  // An absent isolationinfo reads as defaults through the accessors.
  ::cpuiso::CreateCPUIsolationRequest req;
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_FALSE(req.has_isolationinfo());
  EXPECT_EQ(req.isolationinfo().containerid(), "");
  EXPECT_EQ(req.isolationinfo().processer_size(), 0);
  EXPECT_EQ(::nodeinfo::GetServerNodeInfoResponse().SerializeAsString(), "");
}

TEST(WireTest, RepeatedEntriesKeepListOrder) {
  ::cpuiso::GetCPUIsolationInfoReponse resp;
  resp.add_isolationinfo()->set_containerid("a");
  resp.add_isolationinfo()->set_containerid("b");
  // Each entry gets its own 0x0A tag and length, so order on the wire is order in the list.
  EXPECT_EQ(resp.SerializeAsString(),
            bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x0A, 0x01, 'b'}));
  ::cpuiso::DestroyCPUIsolationRequest d;
  d.set_id("x");
  EXPECT_EQ(d.SerializeAsString(), bytes({0x0A, 0x01, 'x'}));
}

TEST(WireTest, NamesAndMethodPathsAreTheSchemas) {
  const auto* file = ::cpuiso::CreateCPUIsolationRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "cpuiso.proto");
  // Fatal on a mismatch, because service(0) below needs a service to exist.
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "cpuiso.CPUIsoAPI");
  std::vector<std::string> methods;
  for (int i = 0; i < svc->method_count(); i++) methods.push_back(svc->method(i)->name());
  // The first three keep their places; calls added later follow them.
  EXPECT_EQ(methods, (std::vector<std::string>{"CreateCPUIsolation", "GetCPUIsolationInfo",
                                               "DestroyCPUIsolation", "GetCPUNoise",
                                               "CreateCheckedCPUIsolation",
                                               "GetCPUIsolationAudit"}));
  EXPECT_EQ(::cpuiso::GetCPUIsolationInfoReponse::descriptor()->full_name(),
            "cpuiso.GetCPUIsolationInfoReponse");
  EXPECT_EQ(::nodeinfo::GetServerNodeInfoRequset::descriptor()->full_name(),
            "nodeinfo.GetServerNodeInfoRequset");
  EXPECT_EQ(::nodeinfo::ResourceInfo::descriptor()->file()->name(), "nodeinfo.proto");
  EXPECT_STREQ(::nodeinfo::NodeInfoAPI::service_full_name(), "nodeinfo.NodeInfoAPI");
  const auto* info = ::cpuiso::IsolationInfo::descriptor();
  EXPECT_EQ(info->FindFieldByNumber(1)->json_name(), "containerId");
  EXPECT_EQ(info->FindFieldByNumber(2)->json_name(), "processer");
  EXPECT_TRUE(info->FindFieldByNumber(2)->is_packed());
}

}  // namespace
