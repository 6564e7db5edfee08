// The configuration document reader: JSONFormatter::read of any JSON text (imports, form bodies,
// the manager's answers) and the configuration document on top of it. Malformed, oversized or
// too deeply nested documents must end in FormatterException; the tree read must write back.
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vexlo/foundation/formatter.h"

namespace {

class FixedConfiguration : public Vexlo::AgentConfigurationView {
 public:
  void getAgentInfo(boost::property_tree::ptree& tree) override { tree.put("name", "fuzz"); }
  std::string generateAgentToken() override { return "token"; }
  std::vector<std::string> getConfigurationList() const override { return {"State"}; }
  std::vector<Vexlo::ConfigurationRecord> getConfigurationRecords() const override {
    return {{"Network", "Destination1Key"}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  const std::string text(vexlo_fuzz::asText(data, size));

  const Vexlo::JSONFormatter formatter;
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(text);
    formatter.read(tree, in);
    std::ostringstream out;
    formatter.write(tree, out);
  } catch (const Vexlo::FormatterException&) {
  }

  FixedConfiguration configuration;
  const Vexlo::AgentJSONConfigFormatter document(configuration);
  boost::property_tree::ptree imported;
  try {
    std::istringstream in(text);
    document.read(imported, in);
    std::ostringstream out;
    document.write(imported, out);
  } catch (const Vexlo::FormatterException&) {
  } catch (const boost::property_tree::ptree_bad_path&) {
    // A document without "APIVersion", as the reader says.
  }
  return 0;
}
