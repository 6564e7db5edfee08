/*
 * Exercises JSON reading and writing of settings trees, the agent format that wraps a
 * configuration in an API version and an identity header, the key-erasing helpers, and the writer
 * that puts formatted output into a file. Inputs and expected trees are built from JSON literals
 * and compared as whole trees, while exported files are queried with jq, which reads them
 * independently of property_tree and must be on PATH. A fake configuration supplies both the
 * header's identity and the names an export must leave out.
 */
#include "vexlo/foundation/formatter.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "support/temp_state_root.h"
#include "support/write_targets.h"

extern char** environ;

namespace {

using boost::property_tree::ptree;

// Stands in for the agent settings: a fixed identity and the export-excluded lists the agent's
// schema validator fills.
class FakeAgentConfiguration : public Vexlo::AgentConfigurationView {
public:
  void getAgentInfo(ptree& tree) override {
    ++identity_calls;
    // A ptree keeps insertion order, so this list and the nodes added after it must stay in step
    // with kIdentityOrder, which the export and header tests compare against.
    const std::pair<const char*, std::string> members[] = {
        {"name", "Vexlo Event Collector"},
        {"vendor", "QV"},
        {"os", "AGENT_OS_WINDOWS"},
        {"type", "AGENT_TYPE_WEC"},
        {"hostname", "host.example.test"},
        {"version", "5.8.1"},
        {"agentToken", generateAgentToken()},
        {"staticName", "vexlowec"},
        {"agentID", "17"},
        {"configGroupID", "3"},
        {"configGroupName", "Servers"},
        {"masterConfigID", "9"},
        {"masterConfigVersion", "4"},
        {"VAMToken", "manager-token"},
        {"buildDate", "2024-06-12"},
    };
    for (const auto& [name, value] : members) {
      tree.push_back({name, ptree(value)});
    }
    // Children with empty names are what property_tree writes as a JSON array.
    ptree ips;
    ips.push_back({"", ptree("192.0.2.10")});
    tree.push_back({"ips", ips});
    tree.push_back({"WebPort", ptree("6161")});
    tree.push_back({"AccessKey", ptree("1")});
    tree.push_back({"Allow", ptree("0")});
    // A range is itself an array of a lower and an upper version, so the member is an array of
    // arrays: [["5.8.0", "999.999.999"]].
    ptree range;
    range.push_back({"", ptree("5.8.0")});
    range.push_back({"", ptree("999.999.999")});
    ptree ranges;
    ranges.push_back({"", range});
    tree.push_back({"supportedVersions", ranges});
  }
  std::string generateAgentToken() override { return "00-15-5D-01-02-03"; }
  // "NotPresent" has no counterpart in settingsTree, so an export must pass over a listed section
  // that does not exist.
  std::vector<std::string> getConfigurationList() const override {
    return {"State", "Setup", "Service", "Status", "NotPresent"};
  }
  // The last two records name a missing key and a missing section; neither may make an export
  // fail.
  std::vector<Vexlo::ConfigurationRecord> getConfigurationRecords() const override {
    return {{"Config", "HostIP"},      {"Config", "HostGUID"}, {"Config", "Clientname"},
            {"Config", "UpgradePath"}, {"Config", "Absent"},   {"NoSection", "HostIP"}};
  }

  // Lets a test check that building one header asks for the identity just once.
  int identity_calls = 0;
};

const char* const kIdentityOrder =
    "name,vendor,os,type,hostname,version,agentToken,staticName,agentID,configGroupID,"
    "configGroupName,masterConfigID,masterConfigVersion,VAMToken,buildDate,ips,WebPort,AccessKey,"
    "Allow,supportedVersions";

// Uses Boost's reader directly and not the formatter under test, so an error there cannot also
// distort the expected trees. Malformed text throws out of the test.
ptree parse(const std::string& json) {
  std::istringstream in(json);
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Mixes sections listed for exclusion (State, Setup, Service, Status), one that loses only some
// keys (Config) and one that is kept whole (Network).
ptree settingsTree() {
  return parse(R"({
    "Config": {"AgentKey": "agent key text", "HostIP": "192.0.2.10", "HostGUID": "guid",
               "Clientname": "client", "UpgradePath": "/up", "Installed": "1"},
    "Network": {"Destination1Host": "collector", "Destination1Port": "514"},
    "State": {"AgentID": "17"}, "Setup": {"Done": "1"}, "Service": {"Name": "svc"},
    "Status": {"Bookmark": "b"}
  })");
}

// Runs `args` (no shell) with standard output into `output`; the exit status.
int run(const std::vector<std::string>& args, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file itself. O_TRUNC matters because jq() reuses one output file, and a
  // shorter answer would otherwise keep the tail of a longer one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // -1 marks a tool that did not start or, further down, one ended by a signal; it cannot be
  // confused with an exit status, which is 0 to 255.
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing or empty file gives an empty string with no error, so callers notice it only through
// their comparison.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// jq's answer to `filter` over `file`, lines joined by ",".
std::string jq(const std::string& filter, const std::filesystem::path& file,
               const std::filesystem::path& scratch) {
  const auto output = scratch / "jq.out";
  // -r prints strings without JSON quotes. A failure is recorded here and the test goes on with
  // whatever was written.
  EXPECT_EQ(run({"jq", "-r", filter, file.string()}, output), 0) << filter;
  std::string text = readFile(output);
  std::replace(text.begin(), text.end(), '\n', ',');
  // The newline that ends jq's output has become a comma as well: "a\nb\n" is now "a,b," and
  // should read "a,b".
  if (!text.empty() && text.back() == ',') {
    text.pop_back();
  }
  return text;
}

TEST(JSONFormatter, ReadKeepsTokensAsTextAndWriteMakesEveryValueAString) {
  // Scalars keep their source spelling: 1.50e3 is not turned into 1500, and null becomes the
  // four-letter text. A dot in the path steps into a section.
  const struct {
    const char* path;
    const char* text;
  } expected[] = {
      {"integer", "2"},
      {"negative", "-17"},
      {"real", "1.50e3"},
      {"yes", "true"},
      {"no", "false"},
      {"nothing", "null"},
      {"text", "caf\xC3\xA9 \"q\""},
      {"section.key", "value"},
      {"empty", ""},
  };
  const std::string json = R"({"integer": 2, "negative": -17, "real": 1.50e3, "yes": true,
      "no": false, "nothing": null, "text": "caf\u00e9 \"q\"", "section": {"key": "value"},
      "empty": "", "list": [1, "two", {"three": 3}]})";

  Vexlo::JSONFormatter formatter;
  ptree tree;
  std::istringstream in(json);
  formatter.read(tree, in);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(tree.get<std::string>(e.path), e.text);
  }
  const auto& list = tree.get_child("list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front().first, "");
  EXPECT_EQ(list.front().second.data(), "1");

  std::ostringstream out;
  formatter.write(tree, out);
  const std::string written = out.str();
  // The original JSON type is lost once a value is in the tree, so the number 2 and null both come
  // out quoted.
  EXPECT_NE(written.find("\"integer\": \"2\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"nothing\": \"null\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"list\": ["), std::string::npos) << written;

  // The second reading still equals the first tree, because a quoted "2" and a bare 2 are stored
  // as the same text.
  ptree again;
  std::istringstream back(written);
  formatter.read(again, back);
  EXPECT_EQ(again, tree);
}

TEST(JSONFormatter, MalformedJsonThrowsAndLeavesTheTreeAlone) {
  Vexlo::JSONFormatter formatter;
  ptree tree = parse(R"({"kept": "yes"})");
  for (const char* bad : {"{\"a\": }", "{\"a\": \"b\"", "", "{\n\"a\": tru}"}) {
    SCOPED_TRACE(bad);
    std::istringstream in(bad);
    EXPECT_THROW(formatter.read(tree, in), Vexlo::FormatterException);
    EXPECT_EQ(tree.get<std::string>("kept"), "yes");
  }
  // The value is missing where the closing brace stands, on the third line, and the message must
  // carry that line number as "(3)".
  std::istringstream in("{\n\"a\":\n}");
  try {
    formatter.read(tree, in);
    FAIL() << "no exception";
  } catch (const Vexlo::FormatterException& e) {
    EXPECT_NE(std::string(e.what()).find("(3)"), std::string::npos) << e.what();
  }
}

// A hostile document is refused before the recursive parser sees it; bounds leave real
// documents (and brackets inside strings) alone.
TEST(JSONFormatter, DeepOrHugeDocumentsAreRefusedWithoutRecursing) {
  // Brackets are balanced, so the text is valid JSON and can be refused only for its depth.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // One object around 63 arrays makes 64 levels, which must still pass. In the string row the
  // escaped quote does not end the string, so the brace after it must not count as nesting. The 17
  // MiB text is one level deep and is refused for its size.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"DeepArrays", nested(200000), false},
      {"DeepObjects",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) {
           s += "{\"a\":";
         }
         return s + "1" + std::string(100000, '}');
       }(),
       false},
      {"AtTheDepthLimit", "{\"a\":" + nested(63) + "}", true},
      {"BracketsInStrings", "{\"a\": \"" + std::string(1000, '[') + "\\\"{\"}", true},
      {"OverSizeCap", "{\"a\": \"" + std::string(17 * 1024 * 1024, 'x') + "\"}", false},
  };
  Vexlo::JSONFormatter formatter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptree tree = parse(R"({"kept": "yes"})");
    std::istringstream in(c.text);
    if (c.accepted) {
      EXPECT_NO_THROW(formatter.read(tree, in));
    } else {
      EXPECT_THROW(formatter.read(tree, in), Vexlo::FormatterException);
      EXPECT_EQ(tree.get<std::string>("kept"), "yes");
    }
  }
}

TEST(JSONFormatter, TreeThatJsonCannotHoldThrows) {
  ptree value_with_children = parse(R"({"section": {"key": "v"}})");
  // Leaves "section" with both text and a child, which a JSON value cannot be; the other tree has
  // text at its root and no members.
  value_with_children.get_child("section").put_value("data");
  ptree root_with_value("root data");
  Vexlo::JSONFormatter formatter;
  for (const ptree* tree : {&value_with_children, &root_with_value}) {
    std::ostringstream out;
    EXPECT_THROW(formatter.write(*tree, out), Vexlo::FormatterException);
  }
}

TEST(AgentJSONConfigFormatter, ReadAcceptsOnlyApiVersionTwo) {
  const struct {
    const char* name;
    std::string document;
    const char* error;  // null when accepted
  } cases[] = {
      {"TextTwo", R"({"APIVersion": "2", "Configuration": {"A": {"k": 5}}})", nullptr},
      {"NumberTwo", R"({"APIVersion": 2, "Configuration": {"A": {"k": 5}}})", nullptr},
      {"OtherHeaderIgnored",
       R"({"APIVersion": "2", "Header": {"name": "other agent"}, "Configuration": {"A": {"k": 5}}})",
       nullptr},
      {"TextTwoPointZero", R"({"APIVersion": "2.0", "Configuration": {}})",
       "Unsupported API version:2.0"},
      {"NumberTwoPointZero", R"({"APIVersion": 2.0, "Configuration": {}})",
       "Unsupported API version:2.0"},
      {"LeadingBlank", R"({"APIVersion": " 2", "Configuration": {}})",
       "Unsupported API version: 2"},
      {"Three", R"({"APIVersion": "3", "Configuration": {}})", "Unsupported API version:3"},
      {"NoConfiguration", R"({"APIVersion": "2", "Header": {}})", "No configuration provided"},
  };
  FakeAgentConfiguration configuration;
  Vexlo::AgentJSONConfigFormatter formatter(configuration);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptree tree = parse(R"({"Before": {"x": "1"}})");
    std::istringstream in(c.document);
    if (c.error == nullptr) {
      formatter.read(tree, in);
      // An accepted document replaces the tree instead of merging into it: "Before" is gone and
      // only what stood under "Configuration" is left, without the header.
      EXPECT_EQ(tree, parse(R"({"A": {"k": "5"}})"));
      continue;
    }
    try {
      formatter.read(tree, in);
      ADD_FAILURE() << "accepted";
    } catch (const Vexlo::FormatterException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(tree, parse(R"({"Before": {"x": "1"}})"));
  }
}

TEST(AgentJSONConfigFormatter, DocumentWithoutApiVersionThrowsThePathError) {
  FakeAgentConfiguration configuration;
  Vexlo::AgentJSONConfigFormatter formatter(configuration);
  ptree tree;
  std::istringstream in(R"({"Configuration": {}})");
  // The error comes from property_tree and is not a FormatterException, so a caller that handles
  // only the latter does not catch it.
  EXPECT_THROW(formatter.read(tree, in), boost::property_tree::ptree_bad_path);
}

// A configuration that is present but empty is valid and clears the tree, unlike a missing one,
// which is refused and changes nothing.
TEST(AgentJSONConfigFormatter, EmptyConfigurationImportsAnEmptyTree) {
  FakeAgentConfiguration configuration;
  Vexlo::AgentJSONConfigFormatter formatter(configuration);
  ptree tree = parse(R"({"Before": {"x": "1"}})");
  std::istringstream in(R"({"APIVersion": "2", "Configuration": {}})");
  formatter.read(tree, in);
  EXPECT_TRUE(tree.empty());
}

TEST(AgentJSONConfigFormatter, ExportLeavesOutExcludedSectionsAndKeys) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "export.json";
  FakeAgentConfiguration configuration;
  Vexlo::AgentJSONConfigFormatter formatter(configuration);
  const ptree settings = settingsTree();
  const ptree before = settings;

  Vexlo::writeFormattedFile(formatter, settings, file);
  // The excluded parts must be left out of the output without being erased from the caller's tree.
  EXPECT_EQ(settings, before);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits; 0600 gives access
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // keys_unsorted shows the order in the file; plain keys would sort the names and put
  // Configuration before Header.
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", file, dir.path()), "APIVersion,Header,Configuration");
  EXPECT_EQ(jq(".APIVersion | type + \":\" + .", file, dir.path()), "string:2");
  EXPECT_EQ(jq(".Configuration | keys_unsorted | join(\",\")", file, dir.path()), "Config,Network");
  EXPECT_EQ(jq(".Configuration.Config | keys_unsorted | join(\",\")", file, dir.path()),
            "AgentKey,Installed");
  // ".." visits every value at every depth, so a single bare number, boolean or null anywhere
  // would add a second type to the answer.
  EXPECT_EQ(jq("[.. | scalars | type] | unique | join(\",\")", file, dir.path()), "string");
  EXPECT_EQ(jq(".Header | keys_unsorted | join(\",\")", file, dir.path()), kIdentityOrder);
  EXPECT_EQ(jq(".Header.supportedVersions[0] | join(\"-\")", file, dir.path()),
            "5.8.0-999.999.999");
  // index gives null when the array lacks the element, and tostring turns that into text that can
  // be compared.
  EXPECT_EQ(jq(".Header.ips | index(\"127.0.0.1\") | tostring", file, dir.path()), "null");

  // Import returns every remaining value, as text.
  ptree imported;
  std::ifstream in(file);
  formatter.read(imported, in);
  EXPECT_EQ(imported, parse(R"({
    "Config": {"AgentKey": "agent key text", "Installed": "1"},
    "Network": {"Destination1Host": "collector", "Destination1Port": "514"}})"));
}

TEST(AgentJSONConfigFormatter, HeaderJsonIsTheIdentityAlone) {
  vexlo_test::TempDir dir;
  FakeAgentConfiguration configuration;
  Vexlo::AgentJSONConfigFormatter formatter(configuration);
  const auto file = dir.path() / "header.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(file) << formatter.getHeaderJson();
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", file, dir.path()), kIdentityOrder);
  EXPECT_EQ(jq(".agentToken", file, dir.path()), "00-15-5D-01-02-03");
  EXPECT_EQ(configuration.identity_calls, 1);
}

TEST(EraseKeys, RemovesEveryMemberOfAListedNameAndIgnoresAbsentOnes) {
  ptree tree = parse(R"({"Keep": {"a": "1"}, "State": {"b": "2"}})");
  // push_back adds a second "State" beside the first, as a ptree allows repeated names; erasing
  // must remove both.
  tree.push_back({"State", parse(R"({"c": "3"})")});
  Vexlo::eraseKeys(tree, {"State", "Missing", "Keep.absent"});
  EXPECT_EQ(tree, parse(R"({"Keep": {"a": "1"}})"));

  ptree records = parse(R"({"Config": {"HostIP": "x", "Other": "y"}})");
  Vexlo::eraseSectionKeys(records, {{"Config", "HostIP"}, {"Config", "Missing"}, {"None", "k"}});
  EXPECT_EQ(records, parse(R"({"Config": {"Other": "y"}})"));
}

TEST(WriteFormattedFile, ReplacesAnExistingFileWholeWithMode0600) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  std::ofstream(file) << "old contents";
  // The old file starts with wider permissions, so 0600 afterwards shows that the writer sets the
  // mode and does not take over the old one.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  Vexlo::JSONFormatter formatter;
  Vexlo::writeFormattedFile(formatter, parse(R"({"a": "1"})"), file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(parse(readFile(file)), parse(R"({"a": "1"})"));

  // A tree the formatter refuses leaves the old file and no temporary one.
  ptree bad("root data");
  EXPECT_THROW(Vexlo::writeFormattedFile(formatter, bad, file), Vexlo::FormatterException);
  EXPECT_EQ(parse(readFile(file)), parse(R"({"a": "1"})"));
  // One entry, settings.json itself, means that the failed write left no temporary file in the
  // folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // So does a folder that cannot be written.
  EXPECT_THROW(Vexlo::writeFormattedFile(formatter, parse("{}"), dir.path() / "missing" / "x.json"),
               Vexlo::FormatterException);
}

// The configuration document holds keys: a link in the target's place is refused; /dev/null or a
// pipe is written without being replaced.
TEST(WriteFormattedFile, ReplacesOnlyMissingOrRegularFiles) {
  Vexlo::JSONFormatter formatter;
  vexlo_test::checkWriterOnEveryTarget(
      [&](const std::filesystem::path& target) {
        // The callback answers whether the target was written. Only FormatterException counts as a
        // refusal; any other exception passes through and fails the test.
        try {
          Vexlo::writeFormattedFile(formatter, parse(R"({"a": "1"})"), target);
          return true;
        } catch (const Vexlo::FormatterException&) {
          return false;
        }
      },
      true);
}

}  // namespace
