// tests/VexloEventCollector/site/site_fixture.h
//
// The Windows site over a service with nothing running behind it, built on the settings seeded in
// the test's state root. The test makes its TempStateRoot and seeds first.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/agent_service.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"

namespace vexlo_test {

class TestService : public Vexlo::AgentService {
 public:
  using AgentService::AgentService;
  void StopCore() override {}
  bool HasCore() override { return false; }
  bool ApplyRemoteConfiguration(const boost::property_tree::ptree&) override { return false; }
};

// Settings loaded from the seeded registry; `service()` registers modules and buffers before the
// site is made.
class SiteFixture {
 public:
  SiteFixture() = default;
  bool loaded() const { return loaded_; }
  WindowsAgentConfiguration& configuration() { return configuration_; }
  TestService& service() { return service_; }

 private:
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  // The sources are registered and the settings loaded before the service is made.
  bool loaded_ = [this] {
    layers_.registerWith(configuration_);
    return configuration_.load(0);
  }();
  TestService service_{configuration_};
};

}  // namespace vexlo_test
