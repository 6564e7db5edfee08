// A process of its own over the state directory of the test that runs it (VEXLO_ROOT):
//   agent_settings_child set-key <host> <port> <key>   one authenticated-TLS destination, saved
//   agent_settings_child destinations                 "host:port:protocol:key" per destination
//   agent_settings_child identity                     the identity tree as JSON
// Exit status 0 on success, 1 when the settings cannot be loaded or saved, 2 on a bad command.
#include <iostream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/foundation/log.h"
#include "vexloshared/vexlo/settings/test_agent_configuration.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return 2;
  }
  // Diagnostic records go to standard error; standard output is the answer.
  Vexlo::log::init("VexloWEC", "5.8.1");
  vexlo_test::TestAgentConfiguration settings;
  vexlo_test::ProgramLayers layers(settings);
  if (!settings.load(0)) {
    return 1;
  }
  if (args[0] == "set-key" && args.size() == 4) {
    Vexlo::DestinationSettings destination;
    destination.network.host = args[1];
    destination.network.port = static_cast<std::uint16_t>(std::stoul(args[2]));
    destination.network.protocol = Vexlo::TLS_AUTH;
    destination.network.authKey = args[3];
    settings.setDestinations({destination});
    return settings.save() ? 0 : 1;
  }
  if (args[0] == "destinations") {
    for (const auto& destination : settings.getDestinations()) {
      std::cout << destination.network.host << ":" << destination.network.port << ":"
                << destination.network.protocol << ":" << destination.network.authKey << "\n";
    }
    return 0;
  }
  if (args[0] == "identity") {
    boost::property_tree::ptree tree;
    settings.getAgentInfo(tree);
    boost::property_tree::write_json(std::cout, tree);
    return 0;
  }
  return 2;
}
