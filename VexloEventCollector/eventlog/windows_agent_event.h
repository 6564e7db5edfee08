// VexloEventCollector/eventlog/windows_agent_event.h
//
// `WindowsAgentEvent` is the event the event-log engines build for a record that matched an
// objective: the record's texts and numbers, the channel bookmark to store once the event has been
// delivered and, from the channel engine, the record's rendered XML. It supplies the native field
// list, the CEF extension, the LEEF attributes and the property tree of the JSON layouts; both JSON
// layouts carry the same body, built once.
//
// Threading: the engine fills the event on the service thread before queueing it; afterwards the
// delivery thread renders it and reads and clears the bookmark; web pages read the texts, which no
// longer change once the event is queued.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "vexlo/events/event.h"

class WindowsAgentEvent : public Vexlo::Event {
 public:
  // Source type "MSWinEventLog", empty host, every field empty or 0.
  WindowsAgentEvent();
  ~WindowsAgentEvent() override;
  std::size_t memoryBytes() const override;

  // Filled by the engine's event builder.
  void setDateText(const std::string& text) { dateText = text; }
  void setEventCounter(std::int32_t counter) { eventCounter = counter; }
  void setEventId(std::int32_t id) { eventId = id; }
  void setCategory(const std::string& text) { category = text; }
  void setLogName(const std::string& text) { logName = text; }
  void setSourceName(const std::string& text) { sourceName = text; }
  void setUserName(const std::string& text) { userName = text; }
  void setSidType(const std::string& text) { sidType = text; }
  void setEventType(const std::string& text) { eventType = text; }
  void setExpandedText(const std::string& text) { expandedText = text; }
  void setExpandedText(std::string&& text) { expandedText = std::move(text); }
  void setComputerName(const std::string& text) { computerName = text; }
  void setEventLogCounter(std::int32_t counter) { eventLogCounter = counter; }
  void setDataText(const std::string& text) { dataText = text; }
  void setXml(const std::string& xml) { eventXml = xml; }

  // Read access for the latest-events page.
  std::int32_t getEventCounter() const { return eventCounter; }
  std::int32_t getEventId() const { return eventId; }
  const std::string& getDateText() const { return dateText; }
  const std::string& getCategory() const { return category; }
  const std::string& getLogName() const { return logName; }
  const std::string& getSourceName() const { return sourceName; }
  const std::string& getUserName() const { return userName; }
  const std::string& getSidType() const { return sidType; }
  const std::string& getEventType() const { return eventType; }
  const std::string& getExpandedString() const { return expandedText; }
  const std::string& getComputerName() const { return computerName; }
  const std::string& getDataText() const { return dataText; }
  std::int32_t getEventLogCounter() const { return eventLogCounter; }
  const std::string& getXml() const { return eventXml; }

  // The channel bookmark to store once the event has been delivered: the Status value name (for
  // example LOG_TYPE_SECURITY) and the bookmark XML. The bookmark writer clears the pair after
  // storing it, so it is stored once however many destinations deliver the event.
  void setBookmark(const std::u16string& name, const std::u16string& xml);
  bool hasBookmark() const { return !bookmarkName.empty(); }
  void clearBookmark();
  const std::u16string& getBookmarkName() const { return bookmarkName; }
  const std::u16string& getBookmarkXml() const { return bookmarkXml; }

  // From the event XML when there is one, else from the fields. Malformed XML or a missing
  // element gives an empty tree (logged at WARNING); an XML time stamp that cannot be read raises
  // Vexlo::EventFormatException.
  boost::property_tree::ptree toPropertyTree() override;

 protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;
  // Both JSON layouts carry one body: the tree with the event source id, no time members added.
  void writeJsonV2Body(std::ostream& out) override;
  void writeJsonBody(std::ostream& out) override;

 private:
  boost::property_tree::ptree treeFromFields();
  boost::property_tree::ptree treeFromXml();
  void addExpandedTextMatches(boost::property_tree::ptree& data) const;
  void addFieldTimes(boost::property_tree::ptree& system) const;

  std::string dateText;
  std::int32_t eventCounter = 0;
  std::int32_t eventId = 0;
  std::string category;
  std::string logName;
  std::string sourceName;
  std::string userName;
  std::string sidType;
  std::string eventType;
  std::string expandedText;
  std::string computerName;
  std::u16string bookmarkName;
  std::u16string bookmarkXml;
  std::int32_t eventLogCounter = 0;
  std::string dataText;
  std::string eventXml;
};
