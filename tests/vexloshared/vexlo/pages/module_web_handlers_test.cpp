// The frame of the monitoring modules' pages over a small module of its own:
// the list and form protocol through the session, pending and applied marking,
// and the posts the frame refuses whatever the browser sent (read-only entries,
// unknown buttons, stale or missing session values).
#include "vexlo/pages/module_web_handlers.h"

#include <gtest/gtest.h>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>
#include <string>
#include <vector>

#include "console_forms.h"
#include "console_requests.h"
#include "support/console/in_process_console.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_entity.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"

namespace Vexlo::AgentModule {
namespace {

using http::server::kMethodPost;
using vexlo_test::answer;
using vexlo_test::consoleRequest;
using vexlo_test::Fields;
using vexlo_test::nonceOf;
using vexlo_test::sessionOf;

// Runs the shared list and form pages over a minimal module whose entries have just a name. A post
// to the list page notes the chosen action and entry in the session and redirects to the form
// page, which edits a separate object and puts it into the list when the save is accepted. The
// fixture keeps one session and fetches a page for its token before it posts. Tests then look at
// the redirect, at the list itself, and at the notices on the next page.
struct Thing : AgentEntity {
  std::string name = "fresh thing";
  std::string toString() const { return name; }
};

// The adapter supplies lock() and unlock() over a mutex, so the entries and their lock travel as
// one object. find() takes no lock itself; the two pages take the configuration lock before their
// callbacks call it.
struct Things : boost::basic_lockable_adapter<boost::mutex> {
  std::vector<std::shared_ptr<Thing>> list;
  // Returns null for an unknown uuid. The pointer does not own the entry, so it must not be kept
  // once the entry may be removed or replaced.
  Thing* find(const std::string& uuid) {
    for (const auto& thing : list) {
      if (thing->getUuid() == uuid) {
        return thing.get();
      }
    }
    return nullptr;
  }
};

constexpr char kRemoved[] = "The thing has been removed";
constexpr char kSaved[] = "Thing updated successfully";
constexpr char kEmptyName[] = "A thing needs a name";

// A module with one list ("/thing", with "Up") and one form ("/setthing").
class ThingPages : public WebHandlers<Things> {
 public:
  // The registered handlers capture this, so the object has to exist for as long as requests can
  // reach the site.
  ThingPages(std::shared_ptr<Things> things, AgentWebSite* site)
      : WebHandlers(std::move(things), site) {
    site->addPage(
        "/thing",
        [this](const auto& req, auto& rep, Session& session) { listPage(req, rep, session); },
        "text/html");
    site->addPage(
        "/setthing",
        [this](const auto& req, auto& rep, Session& session) { formPage(req, rep, session); },
        "text/html");
  }

 private:
  // Describes the list through callbacks and leaves the protocol to serveListPage: which button
  // was pressed, whether it is allowed, and which notice follows. The callbacks just draw, look up
  // and change entries.
  void listPage(const http::server::request& req, http::server::reply& rep, Session& session) {
    // Held until the function returns, so looking up an entry and changing it happen on the same
    // state of the list.
    const auto lock = lockConfiguration();
    ListPage page;
    page.path = "/thing";
    page.form_name = "ThingList";
    page.form_page = "/setthing";
    page.removed_text = kRemoved;
    // The button helpers receive the form as well as returning markup, so the rows are put
    // together first and the finished text becomes the form's template at the end.
    page.build = [this] {
      Form form("ThingList", "/thing");
      std::string rows;
      for (const auto& thing : configuration_->list) {
        rows += "<tr><td>" + originBadge(*thing) + "</td><td>" +
                htmlEscapeWithApostrophe(thing->name) + "</td><td>" + addRowButtons(form, *thing) +
                addEntryButton(form, "moveup-", thing->getUuid(), "Up", thing->isReadOnly()) +
                "</td></tr>\n";
      }
      form.setTemplate(Template("<table>" + rows + "</table>" + addAddButton(form, false) +
                                addCountField(form, "thing_count", configuration_->list.size())));
      return form;
    };
    // Null tells the frame that the entry is gone. The const base pointer lets it inspect an entry
    // without changing it.
    page.find = [this](const std::string& uuid) -> const AgentEntity* {
      return configuration_->find(uuid);
    };
    // Does not ask whether the entry is read-only, because the frame refuses such posts before it
    // gets here. An unknown uuid removes nothing.
    page.remove = [this](const std::string& uuid) {
      std::erase_if(configuration_->list,
                    [&](const auto& thing) { return thing->getUuid() == uuid; });
    };
    // Prefix and value must equal those given to addEntryButton above, since the posted field is
    // named prefix plus uuid and carries the button's value. The result tells whether the list
    // changed.
    page.actions.push_back({"moveup-", "Up", [this](const std::string& uuid) {
                              auto& list = configuration_->list;
                              // Starts at 1 because the first entry has nothing above it. With
                              // entries a, b, c, moving c finds it at 2 and gives a, c, b; moving
                              // a, or an unknown uuid, ends in false.
                              for (std::size_t at = 1; at < list.size(); ++at) {
                                if (list[at]->getUuid() == uuid) {
                                  std::swap(list[at - 1], list[at]);
                                  return true;
                                }
                              }
                              return false;
                            }});
    serveListPage(*site_, page, req, rep, session);
  }

  // Supplies the steps of an edit for serveFormPage: obtain an object, draw it, read the posted
  // values into it, and store it. The list is not touched before the last step.
  void formPage(const http::server::request& req, http::server::reply& rep, Session& session) {
    const auto lock = lockConfiguration();
    FormPage<Thing> page;
    page.path = "/setthing";
    page.list_path = "/thing";
    page.form_name = "Thing";
    page.saved_text = kSaved;
    page.make_new = [] { return std::make_shared<Thing>(); };
    // Editing a copy keeps the stored entry intact when a save is refused. The copy carries the
    // same uuid, by which put() later finds the place to store it. Null means that the entry has
    // been deleted meanwhile.
    page.copy_of = [this](const std::string& uuid) -> std::shared_ptr<Thing> {
      const Thing* found = configuration_->find(uuid);
      return found != nullptr ? std::make_shared<Thing>(*found) : nullptr;
    };
    page.find = [this](const std::string& uuid) -> const AgentEntity* {
      return configuration_->find(uuid);
    };
    page.build = [](const Thing& thing) {
      Form form("Thing", "/setthing");
      auto name = std::make_shared<TextField>("thing_name", 20, 40);
      // The last argument is the length limit; a test posts 41 characters and expects a refusal.
      name->setValue(thing.name);
      form.fields.push_back(name);
      auto save = std::make_shared<Button>(Button::kSubmit, "ui_save");
      save->setValue(std::string("Save"));
      form.fields.push_back(save);
      return form;
    };
    // The name is assigned before it is checked, which does no harm because this object is not the
    // one in the list. Returning false keeps it from being stored, and the message says why.
    page.read_and_save = [](Form& form, Thing& thing, Messages& messages) {
      thing.name = form.getField("thing_name")->getValue();
      if (thing.name.empty()) {
        messages.emplace_back(kEmptyName, NotificationArea::kError);
        return false;
      }
      return true;
    };
    // Swaps the pointer in place, so a changed entry keeps its position, and whoever holds the old
    // object still sees the old values. A uuid that is not in the list counts as a new entry and
    // is appended.
    page.put = [this](const std::shared_ptr<Thing>& thing) {
      for (auto& kept : configuration_->list) {
        if (kept->getUuid() == thing->getUuid()) {
          kept = thing;
          return;
        }
      }
      configuration_->list.push_back(thing);
    };
    serveFormPage(*site_, page, req, rep, session);
  }
};

bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

class ModulePageFrame : public ::testing::Test {
 protected:
  // The order matters: settings before the console that uses them, then the pages on its site,
  // then a first request to one of them. That request goes out with session_ still empty, and its
  // reply supplies the session used from then on.
  ModulePageFrame() {
    vexlo_test::seedConsoleSettings();
    console_ = std::make_unique<vexlo_test::InProcessConsole>(false);
    pages_ = std::make_unique<ThingPages>(things_, &console_->site());
    session_ = sessionOf(get("/thing"));
  }

  http::server::reply get(const std::string& path) {
    return answer(console_->site(), consoleRequest(path, session_));
  }
  // Opens `path` for its token, then posts `fields` with it.
  http::server::reply post(const std::string& path, Fields fields) {
    // The token is taken from a page fetched in the same session just before, so a refused post in
    // these tests is not refused for its token.
    fields.emplace_back("nonce", nonceOf(get(path).content));
    return answer(console_->site(), consoleRequest(path, session_, kMethodPost, fields));
  }
  // Puts an entry into the list without going through the pages, already active, so that seeding
  // does not itself show up as a pending change.
  std::shared_ptr<Thing> seed(const std::string& name, const std::string& origin, bool read_only) {
    auto thing = std::make_shared<Thing>();
    thing->name = name;
    thing->setOrigin(origin);
    thing->setReadOnly(read_only);
    thing->setState(EntityState::Active);
    things_->list.push_back(thing);
    return thing;
  }

  // Members are destroyed in reverse order, so the pages go before the console, and the state root
  // goes last.
  vexlo_test::TempStateRoot root_;
  std::shared_ptr<Things> things_ = std::make_shared<Things>();
  std::unique_ptr<vexlo_test::InProcessConsole> console_;
  std::unique_ptr<ThingPages> pages_;
  std::string session_;
};

TEST_F(ModulePageFrame, AddSaveModifyAndDeleteThroughTheSession) {
  auto rep = post("/thing", {{"ui_add", "Add"}});
  EXPECT_EQ(rep.location, "/setthing");
  // The add has merely been noted in the session so far. The form shows the default name of a new
  // object, which enters the list when it is saved.
  rep = get("/setthing");
  EXPECT_TRUE(has(rep.content, "value=\"fresh thing\"")) << rep.content;

  rep = post("/setthing", {{"thing_name", "first"}, {"ui_save", "Save"}});
  EXPECT_EQ(rep.location, "/thing");
  ASSERT_EQ(things_->list.size(), 1u);
  const std::string uuid = things_->list[0]->getUuid();
  rep = get("/thing");
  EXPECT_TRUE(has(rep.content, "<span class='success'>LR</span></td><td>first")) << rep.content;
  EXPECT_TRUE(has(rep.content, kPendingText));
  EXPECT_TRUE(has(rep.content, kSaved));
  EXPECT_TRUE(has(rep.content, "service-action.pending"));

  // With a second entry behind the first, a replacement in place can be told from a removal
  // followed by an append.
  seed("second", "LR", false);
  rep = post("/thing", {{"modify-" + uuid, "Modify"}});
  EXPECT_EQ(rep.location, "/setthing");
  EXPECT_TRUE(has(get("/setthing").content, "value=\"first\""));
  rep = post("/setthing", {{"thing_name", "renamed"}, {"ui_save", "Save"}});
  ASSERT_EQ(things_->list.size(), 2u);
  EXPECT_EQ(things_->list[0]->getUuid(), uuid) << "a changed entry keeps its uuid and its place";
  EXPECT_EQ(things_->list[0]->name, "renamed");

  rep = post("/thing", {{"delete-" + uuid, "Delete"}});
  EXPECT_EQ(rep.location, "/thing");
  ASSERT_EQ(things_->list.size(), 1u);
  EXPECT_EQ(things_->list[0]->name, "second");
  rep = get("/thing");
  EXPECT_TRUE(has(rep.content, kRemoved));
  EXPECT_TRUE(has(rep.content, kPendingText));
}

TEST_F(ModulePageFrame, ARefusedSaveShowsThePostedValuesAndMarksTheStatusApplied) {
  post("/thing", {{"ui_add", "Add"}});
  // The empty name is turned down by the module's own read_and_save, in contrast to the overlong
  // one further down.
  auto rep = post("/setthing", {{"thing_name", ""}, {"ui_save", "Save"}});
  EXPECT_EQ(rep.location, "/setthing");
  EXPECT_TRUE(things_->list.empty());
  rep = get("/setthing");
  EXPECT_TRUE(has(rep.content, kEmptyName));
  // An empty value here, and not "fresh thing", shows that the form repeats what was posted
  // instead of starting over with a new object.
  EXPECT_TRUE(has(rep.content, "name=\"thing_name\"  id=\"thing_name\"  value=\"\""))
      << rep.content;
  EXPECT_TRUE(has(rep.content, "service-action.applied"));

  // A value the field refuses (too long) is shown again the same way.
  rep = post("/setthing", {{"thing_name", std::string(41, 'x')}, {"ui_save", "Save"}});
  EXPECT_EQ(rep.location, "/setthing");
  rep = get("/setthing");
  EXPECT_TRUE(has(rep.content, std::string(41, 'x')));
  EXPECT_TRUE(things_->list.empty());

  // No new "Add" is needed: the session still holds the unfinished one after two refusals.
  rep = post("/setthing", {{"thing_name", "fixed"}, {"ui_save", "Save"}});
  EXPECT_EQ(rep.location, "/thing");
  ASSERT_EQ(things_->list.size(), 1u);
}

TEST_F(ModulePageFrame, ARepostedFormNeverChangesTheStoredEntryUnlessItSaves) {
  post("/thing", {{"ui_add", "Add"}});
  // Taken once and used for both posts, whereas post() would fetch a new form, and with it a
  // token, for each.
  const std::string nonce = nonceOf(get("/setthing").content);
  const auto send = [&](const std::string& name) {
    return answer(console_->site(),
                  consoleRequest("/setthing", session_, kMethodPost,
                                 {{"nonce", nonce}, {"thing_name", name}, {"ui_save", "Save"}}));
  };
  EXPECT_EQ(send("kept").location, "/thing");
  ASSERT_EQ(things_->list.size(), 1u);
  const std::shared_ptr<Thing> stored = things_->list[0];
  // The same form again (the browser's Back), refused: the stored entry is
  // untouched.
  EXPECT_EQ(send("").location, "/setthing");
  // The name shows that the stored object was not edited in place, and the pointer comparison that
  // it was not replaced by another.
  EXPECT_EQ(stored->name, "kept");
  EXPECT_EQ(things_->list[0], stored);
}

// One post that must leave the list as it was. The field name is button plus the uuid that which
// stands for; a which other than "ro" or "local" is used literally, so the last row posts
// "delete-nobody".
struct RefusedPost {
  const char* name;
  // The button posted: "ro"/"local" stand for the seeded entries' uuids.
  std::string button;
  std::string which;
  std::string value;
  std::string notice;  // shown on the list afterwards; empty: none
};

TEST_F(ModulePageFrame, ListPostsThatChangeNothing) {
  const auto local = seed("local", "LR", false);
  const auto policy = seed("policy", "AGP", true);
  const std::string shown = get("/thing").content;
  // The browser is shown a disabled button, but nothing stops a client from posting its name,
  // which is what the first rows below do.
  EXPECT_TRUE(has(shown, "name=\"delete-" + policy->getUuid() + "\" id=\"delete-" +
                             policy->getUuid() + "\" value=\"Delete\"disabled"))
      << shown;
  EXPECT_TRUE(has(shown, "<i class='fa fa-exclamation-triangle'></i>AGP"));

  // The first three rows hit a read-only entry and get a notice. The others are dropped silently:
  // a value that does not belong to the button, no button, or no such entry.
  const std::vector<RefusedPost> cases = {
      {"DeleteReadOnly", "delete-", "ro", "Delete", kReadOnlyText},
      {"ModifyReadOnly", "modify-", "ro", "Modify", kReadOnlyText},
      {"UpReadOnly", "moveup-", "ro", "Up", kReadOnlyText},
      {"UnknownValue", "delete-", "local", "Remove", ""},
      {"OtherButtonsValue", "delete-", "local", "Modify", ""},
      {"NoButton", "", "", "", ""},
      {"ButtonOfNoEntry", "delete-", "nobody", "Delete", ""},
  };
  for (const RefusedPost& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string uuid = test.which == "ro"      ? policy->getUuid()
                             : test.which == "local" ? local->getUuid()
                                                     : test.which;
    Fields fields;
    if (!test.button.empty()) {
      fields.emplace_back(test.button + uuid, test.value);
    }
    const auto rep = post("/thing", fields);
    EXPECT_EQ(rep.status, 302);
    EXPECT_EQ(rep.location, "/thing");
    ASSERT_EQ(things_->list.size(), 2u);
    // The policy entry is second in the list, so an "Up" that got through would put it here.
    EXPECT_EQ(things_->list[0], local);
    const std::string page = get("/thing").content;
    EXPECT_FALSE(has(page, kPendingText));
    EXPECT_TRUE(has(page, "service-action.applied"));
    if (!test.notice.empty()) {
      EXPECT_TRUE(has(page, test.notice));
    }
  }

  // A save of the read-only entry is refused too, even by a session that got
  // its form. Hand the form page a session that edits the policy entry as if
  // "Modify" had been allowed.
  const auto session = console_->site().sessions().find(session_);
  ASSERT_TRUE(session);
  session->setValue(kSessionAction, std::string(kActionModify));
  session->setValue(kSessionUuid, policy->getUuid());
  session->setValue(kSessionAddRetry, std::string("false"));
  // post() fetches the form first, with the session values set above, so the save carries a valid
  // token and is refused for the read-only entry alone.
  const auto rep = post("/setthing", {{"thing_name", "changed"}, {"ui_save", "Save"}});
  EXPECT_EQ(rep.location, "/thing");
  EXPECT_EQ(policy->name, "policy");
  EXPECT_TRUE(has(get("/thing").content, kReadOnlyText));
}

TEST_F(ModulePageFrame, AChangeOverAnotherSessionsDeletionOrChangeIsRefused) {
  const auto first = seed("first", "LR", false);
  // A request without a session gets one of its own, which acts as a second browser on the same
  // site.
  const std::string other = sessionOf(answer(console_->site(), consoleRequest("/thing", "")));
  ASSERT_NE(other, session_);
  // Does what post() does, but for the session it is given.
  const auto post_as = [&](const std::string& session, const std::string& path, Fields fields) {
    fields.emplace_back("nonce",
                        nonceOf(answer(console_->site(), consoleRequest(path, session)).content));
    return answer(console_->site(), consoleRequest(path, session, kMethodPost, fields));
  };
  // The form as the browser shows it: its token, for the save posted later.
  const auto open_modify = [&](const std::string& session) {
    EXPECT_EQ(post_as(session, "/thing", {{"modify-" + first->getUuid(), "Modify"}}).location,
              "/setthing");
    return nonceOf(answer(console_->site(), consoleRequest("/setthing", session)).content);
  };
  // Posts with the token from when the form was opened and does not fetch the form again. A new
  // fetch after the deletion would already be redirected to the list, and the save would never be
  // tried.
  const auto save_as = [&](const std::string& session, const std::string& nonce,
                           const std::string& name) {
    return answer(console_->site(),
                  consoleRequest("/setthing", session, kMethodPost,
                                 {{"nonce", nonce}, {"thing_name", name}, {"ui_save", "Save"}}))
        .location;
  };

  // Opened here, deleted there, saved here: the entry does not come back.
  std::string form = open_modify(session_);
  EXPECT_EQ(post_as(other, "/thing", {{"delete-" + first->getUuid(), "Delete"}}).location,
            "/thing");
  // put() would append an entry whose uuid it does not find, so the frame has to refuse before
  // calling it, or the deleted entry would return.
  EXPECT_EQ(save_as(session_, form, "brought back"), "/thing");
  EXPECT_TRUE(things_->list.empty());
  EXPECT_TRUE(has(get("/thing").content, "changed elsewhere, reload the page"));

  // Opened in both, changed there, saved here: the other change stays.
  things_->list.push_back(first);
  form = open_modify(session_);
  const std::string other_form = open_modify(other);
  EXPECT_EQ(save_as(other, other_form, "theirs"), "/thing");
  // The uuid is still in the list this time, so finding the entry is not enough: the frame must
  // also notice that it changed after this session opened it.
  EXPECT_EQ(save_as(session_, form, "mine"), "/thing");
  ASSERT_EQ(things_->list.size(), 1u);
  EXPECT_EQ(things_->list[0]->name, "theirs");
  EXPECT_TRUE(has(get("/thing").content, "changed elsewhere, reload the page"));

  // Opened again after it: this session's change is stored.
  form = open_modify(session_);
  EXPECT_EQ(save_as(session_, form, "mine"), "/thing");
  EXPECT_EQ(things_->list[0]->name, "mine");
}

TEST_F(ModulePageFrame, StaleOrMissingSessionValues) {
  const auto local = seed("local", "LR", false);
  // A form page opened without the list: back to the list with the session
  // warning.
  auto rep = get("/setthing");
  EXPECT_EQ(rep.location, "/thing");
  EXPECT_TRUE(has(get("/thing").content, kSessionInvalidText));

  // "Modify" of an entry that another session deleted meanwhile.
  post("/thing", {{"modify-" + local->getUuid(), "Modify"}});
  // Emptied directly, in place of a delete from a second session. copy_of then finds nothing for
  // the uuid the session holds.
  things_->list.clear();
  rep = get("/setthing");
  EXPECT_EQ(rep.location, "/thing");
  EXPECT_TRUE(has(get("/thing").content, kSessionInvalidText));

  // A post with another rendering's token.
  seed("again", "LR", false);
  get("/thing");
  // The list was fetched just before, so the session does hold a form with a token, and the posted
  // one differs from it.
  rep = answer(console_->site(), consoleRequest("/thing", session_, kMethodPost,
                                                {{"nonce", "stale"}, {"ui_add", "Add"}}));
  EXPECT_EQ(rep.location, "/thing");
  EXPECT_TRUE(has(get("/thing").content, Form::kVerificationMessage));

  // A post to the list from a session that holds no form at all.
  rep = answer(console_->site(), consoleRequest("/thing", "", kMethodPost, {{"ui_add", "Add"}}));
  EXPECT_EQ(rep.location, "/thing");
  // The one entry is the one seeded as "again"; neither of the two refused posts added to it.
  EXPECT_EQ(things_->list.size(), 1u);
}

}  // namespace
}  // namespace Vexlo::AgentModule
