/*
 * Pins how OutputFormat turns settings into a layout: keywords and integers into codes, delimiter
 * texts into a kind and a string, and a whole format into its description. Unknown input is
 * treated differently by each path: parseType() throws, typeName() and toType() fall back to
 * VEXLO, and toString() gives an empty text for an unknown code.
 */
#include "vexlo/events/output_format.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Vexlo {
namespace {

TEST(OutputFormatTest, ParsesKeywordsWithoutCaseAndRefusesAnythingElse) {
  EXPECT_EQ(OutputFormat::parseType("json"), JSON);
  EXPECT_EQ(OutputFormat::parseType("Syslog_Alt"), SYSLOG_ALT);
  EXPECT_EQ(OutputFormat::parseType("vexlo_V2"), VEXLO_V2);
  EXPECT_EQ(OutputFormat::parseType("SYSLOG_5424"), SYSLOG_5424);
  for (const std::string text : {"SYSLOG ", "", "VEXLO2"}) {
    SCOPED_TRACE(text);
    try {
      OutputFormat::parseType(text);
      // FAIL() returns from the test rather than throwing by default, so the handler below does
      // not swallow it.
      FAIL() << "accepted";
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown Format String:" + text);
    }
  }
}

TEST(OutputFormatTest, MapsCodesToKeywordsAndIntegersToCodes) {
  EXPECT_EQ(OutputFormat::typeName(7), "JSON");
  EXPECT_EQ(OutputFormat::typeName(0), "VEXLO");
  EXPECT_EQ(OutputFormat::typeName(9), "VEXLO");
  EXPECT_EQ(OutputFormat::typeName(-3), "VEXLO");
  EXPECT_EQ(OutputFormat::toType(7), JSON);
  for (std::int64_t value : {8, 255, -1}) {
    EXPECT_EQ(OutputFormat::toType(value), VEXLO) << value;
  }
}

TEST(OutputFormatTest, SetsNamedEscapedAndCustomDelimiters) {
  struct Case {
    std::string text;
    std::int32_t kind;
    std::string delimiter;
  };
  // Kinds 0 to 3 are tab, comma, "|" and blank; everything else is kind 4. The kind follows the
  // decoded character: \x7c is 124, "|", hence kind 2, while \x3B is ";" and stays custom. \x109
  // is 265, beyond ASCII, so its text is kept as written.
  const Case cases[] = {
      {",", 1, ","},     {"\\x009", 0, "\t"}, {"\t", 0, "\t"}, {"\\x020", 3, " "},
      {";;", 4, ";;"},   {"", 4, ""},         {"|", 2, "|"},
      // The forms users write for one character: "\t", and two hex digits after "\x".
      {"\\t", 0, "\t"},    {"\\x09", 0, "\t"},  {"\\x20", 3, " "},   {"\\x7c", 2, "|"},
      {"\\x3B", 4, ";"},    {"\\x03B", 4, ";"},
      // Not one ASCII character: the text as written.
      {"\\x00", 4, "\\x00"}, {"\\x80", 4, "\\x80"}, {"\\x0209", 4, "\\x0209"},
      {"\\x1", 4, "\\x1"},   {"\\xG1", 4, "\\xG1"}, {"\\x109", 4, "\\x109"}, {"\\t\\t", 4, "\\t\\t"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.text);
    OutputFormat format;
    format.setDelimiter(test_case.text);
    EXPECT_EQ(format.delimiterKind, test_case.kind);
    EXPECT_EQ(format.getDelimiter(), test_case.delimiter);
  }
  // A built-in delimiter leaves the earlier custom text stored, so callers must ask
  // getDelimiter(), which goes by the kind, and not read customDelimiter.
  OutputFormat format;
  format.setDelimiter(";;");
  format.setDelimiter("|");
  EXPECT_EQ(format.getDelimiter(), "|");
  EXPECT_EQ(format.customDelimiter, ";;");
}

// One object runs through all codes and keeps what was set before: facility 4, set for SYSLOG_ALT,
// still shows for SYSLOG_5424 and JSON.
TEST(OutputFormatTest, DescribesEveryCode) {
  OutputFormat format;
  EXPECT_EQ(format.toString(), "VEXLO:v0");
  format.code = CEF;
  EXPECT_EQ(format.toString(), "CEF:Version:(0):DeviceVendor:(Quorvane):DeviceProduct:():DeviceVersion:():");
  format.code = LEEF;
  format.product = "P";
  format.version = "5.8";
  EXPECT_EQ(format.toString(), "LEEF:Version:(1.0):DeviceVendor:(Quorvane):DeviceProduct:(P):DeviceVersion:(5.8):");
  format.facility = 16;
  format.code = SYSLOG;
  EXPECT_EQ(format.toString(), "SYSLOG::facility:16(Local0)");
  format.code = SYSLOG_ALT;
  format.facility = 4;
  EXPECT_EQ(format.toString(), "SYSLOG_ALT::facility:4(Auth)");
  format.code = SYSLOG_5424;
  EXPECT_EQ(format.toString(), "SYSLOG_5424::facility:4(Auth)");
  format.code = JSON;
  EXPECT_EQ(format.toString(), "JSON::facility:4(Auth)");
  format.code = VEXLO_V2;
  format.nativeVersion = 2;
  EXPECT_EQ(format.toString(), "VEXLO_V2:v2");
  format.code = static_cast<OutputFormatType>(11);
  EXPECT_EQ(format.toString(), "");
}

TEST(OutputFormatTest, RefusesToDescribeAFacilityWithoutAName) {
  OutputFormat format;
  format.code = SYSLOG;
  format.facility = 13;
  EXPECT_THROW(format.toString(), std::out_of_range);
  format.code = VEXLO;  // the native layouts never look the facility up
  EXPECT_EQ(format.toString(), "VEXLO:v0");
}

TEST(OutputFormatTest, NameTablesSkipTheUnnamedFacilities) {
  const auto facilities = OutputFormat::facilityNames();
  // Syslog numbers its facilities 0 to 23, so with 20 names some valid numbers have none, and
  // looking one up needs a check first.
  EXPECT_EQ(facilities.size(), 20u);
  EXPECT_EQ(facilities.count(12), 0u);
  EXPECT_EQ(facilities.at(23), "Local7");
  const auto severities = OutputFormat::severityNames();
  EXPECT_EQ(severities.at(6), "Information");
  // Syslog severities end at 7; 8 is an extra entry of this table.
  EXPECT_EQ(severities.at(8), "DYNAMIC");
}

}  // namespace
}  // namespace Vexlo
