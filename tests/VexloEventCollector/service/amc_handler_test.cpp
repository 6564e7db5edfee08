// The agent's side of the manager client: a received configuration reaches the remote settings
// layer through the service, and what the manager is told comes from that configuration's import.
#include "VexloEventCollector/service/amc_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/vexlocore_service.h"
#include "support/temp_state_root.h"

namespace {

class RemoteTestService : public CVexlocoreService {
public:
  using CVexlocoreService::CVexlocoreService;
  bool fail_save = false;

protected:
  bool saveRemoteLayer(WindowsAgentConfiguration& layer) override {
    return !fail_save && CVexlocoreService::saveRemoteLayer(layer);
  }
};

// A configuration of the current layout (its certificate preference tells the layout) that sets
// the heartbeat interval.
boost::property_tree::ptree heartbeat(const std::string& value) {
  boost::property_tree::ptree tree;
  tree.put("Certificate.DestinationCertPreference", std::string("ANY"));
  tree.put("Config.HeartBeat", value);
  return tree;
}

// The heartbeat interval a freshly loaded agent would run with.
std::uint32_t storedHeartbeat() {
  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  layers.registerWith(configuration);
  configuration.load(0);
  return configuration.getIntLocked("Config", "HeartBeat");
}

class AMCHandlerTest : public testing::Test {
protected:
  AMCHandlerTest() { layers_.registerWith(configuration_); }

  vexlo_test::TempStateRoot root_;
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  RemoteTestService service_{configuration_};
  Vexlo::AMCHandler client_{service_, configuration_};
  const Vexlo::Version api_{2, 0, 0, ""};
};

TEST_F(AMCHandlerTest, ACleanConfigurationIsStoredInTheRemoteLayerAndAcknowledgedEmpty) {
  EXPECT_EQ(client_.applyConfiguration(heartbeat("7"), api_), std::nullopt);
  EXPECT_EQ(storedHeartbeat(), 7U);
}

TEST_F(AMCHandlerTest, ARefusedValueIsReportedWithTheMessageOfThisImport) {
  const auto errors = client_.applyConfiguration(heartbeat("often"), api_);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1U);
  EXPECT_EQ(errors->front().code, 1);  // the Config section
}

TEST_F(AMCHandlerTest, AFailedSaveIsNeverReportedAppliedAndLeavesNothingBehind) {
  service_.fail_save = true;
  const auto refused = client_.applyConfiguration(heartbeat("3"), api_);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->empty());
  EXPECT_EQ(refused->back().code, 16);
  EXPECT_NE(storedHeartbeat(), 3U);

  // The next clean configuration is not held back by the earlier refusal.
  service_.fail_save = false;
  EXPECT_EQ(client_.applyConfiguration(heartbeat("3"), api_), std::nullopt);
  EXPECT_EQ(storedHeartbeat(), 3U);
}

TEST_F(AMCHandlerTest, OnlyTheExactWordStrictTurnsTheChainCheckOn) {
  for (const auto& [text, strict] : std::initializer_list<std::pair<std::string, bool>>{
           {"STRICT", true}, {"strict", false}, {"ANY", false}, {"STRICT ", false}}) {
    SCOPED_TRACE(text);
    configuration_.setStringLocked("Certificate", "DestinationCertPreferenceVAM", text);
    EXPECT_EQ(client_.isStrictCertificateCheck(), strict);
  }
}

}  // namespace
