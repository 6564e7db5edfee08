// vexlo/pages/certificate_page.cpp
//
// The security certificates page: which certificate of the machine's store the console serves,
// a new self-signed one on request, and how strictly destinations and the agent manager are
// checked.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/platform/certificate_info.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"

namespace Vexlo {
namespace {

using http::server::reply;
using http::server::request;
using Options = std::vector<std::pair<std::string, std::string>>;

// Shows and stores the choice of the console's HTTPS certificate and the two verification levels.
// Every request first builds a form from the current settings and the certificate store. A post
// then takes up the form kept in the session, reads the posted values into it, and either creates
// a certificate or stores all three choices. The values recorded when the page was shown are
// compared with the current ones, so that a change made elsewhere in the meantime is not
// overwritten. Failures of these steps become notifications on the page.
constexpr char kGeneratedName[] = "Vexlo Agent";

// The first text of each pair is the value stored in the settings, the second the label shown.
// Both building the form and checking a post use this one list, so what is offered and what is
// accepted cannot drift apart.
const Options& preferenceOptions() {
  static const Options options = {
      {"ANY", "Accept Any - Ideal for self signed certificates"},
      {"STRICT", "Strict Checking - Verifies entire certificate chain"}};
  return options;
}

// Each name between @@@ marks is either a field of the form or, with the ending _GPO, a badge set
// by buildCertificateForm. Renaming one means changing both places.
constexpr char kCertificateBody[] = R"(<h1 class="main-header">Security Certificates</h1>
<h3>Web UI HTTPS Certificate</h3>
<p>This certificate will be used for HTTPS Web UI interactions.</p>
<div class="form-group-horizontal">@@@web_select@@@ <span class="gpo">@@@web_select_GPO@@@</span></div>
<h3>Generate a new Self Signed Certificate</h3>
<p>Newly generated self signed certificates will be appended to list of available certificates.</p>
<div class="form-group-horizontal">@@@web_generate@@@</div>
<h3>Network Destination Certificate Verification</h3>
<p>Choose the desired level of certificate verification.</p>
<div class="form-group-horizontal">@@@destination_preference@@@ <span class="gpo">@@@destination_preference_GPO@@@</span></div>
<h3>Vexlo Agent Manager Certificate Verification</h3>
<p>Choose the desired level of certificate verification.</p>
<div class="form-group-horizontal">@@@destination_preference_VAM@@@ <span class="gpo">@@@destination_preference_VAM_GPO@@@</span></div>
<div class="form-buttons">@@@ui_submit@@@ @@@ui_reset@@@</div>
)";

std::string name(std::string_view text) { return std::string(text); }

// "aa bb cc" as "aa:bb:cc".
std::string colonThumbprint(std::string thumbprint) {
  // Replaces every white-space character one for one, so the length stays the same. The lambda
  // takes unsigned char because isspace is undefined for negative values.
  std::replace_if(
      thumbprint.begin(), thumbprint.end(), [](unsigned char c) { return std::isspace(c) != 0; },
      ':');
  return thumbprint;
}

}  // namespace

// Serves both the display and the post. A refused post is shown again with the user's entries and
// a notification, not with the stored values.
void AgentWebSite::certificatePage(const request& req, reply& rep, Session& session) {
  updateServiceStatus();
  Form form("CertificateConfig", "/certificate");
  // Built for a post too, although the session's form then takes its place: this one supplies the
  // current values that the post is compared with.
  buildCertificateForm(form);
  ShownValues shown_now = shownValues(form);
  // True as long as `form` is the one just built. If the session has lost its form, the exception
  // comes before the exchange, so the fresh form is shown and the post is not applied.
  bool built = true;
  if (req.method == http::server::kMethodPost) {
    try {
      const std::optional<ShownValues> shown = sessionShownValues(session, "CertificateConfig");
      if (!shown) {
        throw SessionFormMissing{};
      }
      // From here the form is the one the user was shown, with the options offered at that time;
      // saveCertificateSettings checks the certificate against those.
      form = sessionForm(session, "CertificateConfig");
      built = false;
      form.readPostedValues(req);
      form.validate();
      // This button stores none of the choices on the page: the new certificate joins the store,
      // but the one selected in the settings stays as it was. The posted values must still pass
      // validate() first.
      if (form.pressed_button && form.pressed_button->name() == "web_generate") {
        System::instance()->getCertificateStore().createSelfSignedCertificate(kGeneratedName);
        notifications_.replace("Self Signed certificate successfully created and installed",
                               NotificationArea::kSuccess);
        // The redirect makes the browser fetch the page again, so the list is read anew from the
        // store and includes the new certificate.
        rep.redirect("/certificate");
        return;
      }
      // The post stores the whole form: over a value changed since the page was built it would
      // undo that change unseen.
      refuseChangedElsewhere(*shown, shown_now);
      {
        PostedValues posted;  // the form shows what it stores, a default in force too
        saveCertificateSettings(form);
      }
      setConfigStatus(true);
      VEXLO_LOG(log::general(), info) << "Certificate" << kRestartRequired;
      notifications_.add("Certificate Settings updated successfully", NotificationArea::kSuccess,
                         0);
    } catch (const ValidationException& failure) {
      notifications_.replace(failure.what(), NotificationArea::kError);
    } catch (const CertificateStoreException& failure) {
      notifications_.replace(failure.what(), NotificationArea::kError);
    } catch (const SessionFormMissing&) {
      notifications_.replace(kSessionInvalid, NotificationArea::kWarning);
    }
  }
  // Values are recorded only together with a freshly built form. After a refused post the earlier
  // record stays, so the next attempt is still compared with what the user first saw.
  if (built) {
    keepShownValues(session, std::move(shown_now));
  }
  // The next post looks for this form in the session, so it has to be stored on every path that
  // shows the page.
  session.setValue("Form", form);
  rep.content = renderPage(session, form.render());
}

// Replaces whatever the form held. A failing certificate store affects only the certificate
// choice; the two verification levels stay usable.
void AgentWebSite::buildCertificateForm(Form& form) {
  const std::string certificate = name(section::kCertificate);
  form = Form("CertificateConfig", "/certificate");
  Template body(kCertificateBody);
  constexpr auto keep = Template::kPersistent;

  auto web = std::make_shared<ComboBox>("web_select");
  try {
    std::vector<CertificateInfo> listed =
        System::instance()->getCertificateStore().loadCertificates();
    if (listed.empty()) {
      // The message is the only option and has an empty value, and the field is disabled, so it
      // serves as a notice and not as a choice.
      web->options = {
          {"", "The agent could not find any certificates with private keys available"}};
      web->setValue(std::string());
      web->setDisabled(1);
    } else {
      // Sorted by name for the reader; certificates with the same name keep the order in which the
      // store listed them.
      std::stable_sort(listed.begin(), listed.end(),
                       [](const CertificateInfo& a, const CertificateInfo& b) {
                         return a.commonName < b.commonName;
                       });
      const std::string stored =
          settings_->getStringLocked(certificate, name(certificate_key::kWebCertID));
      for (const CertificateInfo& entry : listed) {
        // HTTPS cannot be served without the private key, so such certificates are not offered.
        if (entry.privateKeyPem.empty()) {
          continue;
        }
        // The stored thumbprint may be written in another of its forms (capitals, colons, no
        // blanks): its certificate's option carries that text, so the page shows it chosen and a
        // post of the page keeps it, instead of the browser's first option.
        const bool chosen = !stored.empty() && sameThumbprint(entry.thumbprint, stored);
        // A certificate's name is outside text: it is shown, never read as markup.
        web->options.emplace_back(chosen ? stored : entry.thumbprint,
                                  htmlEscapeWithApostrophe(entry.commonName) + " (" +
                                      colonThumbprint(entry.thumbprint) + ")");
      }
      // This must equal an option's value to show as chosen. With "AABBCC" stored and "aa bb cc"
      // in the store, that certificate's option has the value "AABBCC", while its label still
      // shows aa:bb:cc.
      web->setValue(stored);
      // A value that comes from policy is shown but cannot be changed here; the badge beside it
      // tells where it comes from.
      web->setDisabled(isPolicyValue(section::kCertificate, certificate_key::kWebCertID) ? 1 : 0);
    }
    body.set("web_select_GPO", originBadge(section::kCertificate, certificate_key::kWebCertID),
             keep);
  } catch (const CertificateStoreException&) {
    // The page is still shown when the store cannot be read. The badge is cleared as well, because
    // its placeholder would otherwise be left without a value.
    web->options = {{"", "Certificate Store Unavailable"}};
    web->setValue(std::string());
    web->setDisabled(1);
    body.set("web_select_GPO", "", keep);
  }

  // certificatePage recognises this button by its name, "web_generate", so the two must stay the
  // same.
  auto generate = std::make_shared<Button>(Button::kSubmit, "web_generate");
  generate->setValue(std::string("Generate"));

  // Builds one verification field and sets its badge in `body` as a side effect, so both calls
  // must come before the template is handed to the form.
  const auto preference = [&](const char* field_name, std::string_view key, const char* badge) {
    auto field = std::make_shared<ComboBox>(field_name);
    field->options = preferenceOptions();
    field->setValue(settings_->getStringLocked(certificate, name(key)));
    field->setDisabled(isPolicyValue(section::kCertificate, key) ? 1 : 0);
    body.set(badge, originBadge(section::kCertificate, key), keep);
    return field;
  };
  auto destination =
      preference("destination_preference", certificate_key::kDestinationCertPreference,
                 "destination_preference_GPO");
  auto manager =
      preference("destination_preference_VAM", certificate_key::kDestinationCertPreferenceVAM,
                 "destination_preference_VAM_GPO");

  auto submit = std::make_shared<Button>(Button::kSubmit, "ui_submit");
  submit->setValue(std::string("Submit"));
  auto reset = std::make_shared<Button>(Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset"));

  // The element type is spelled out because the list mixes combo boxes and buttons, from which the
  // compiler could not deduce a common type.
  for (const FieldPtr& field :
       std::initializer_list<FieldPtr>{web, destination, manager, generate, submit, reset}) {
    form.fields.push_back(field);
  }
  form.setTemplate(body);
}

// All three checks stand before the first value is stored, so a post refused by any of them leaves
// every setting as it was.
void AgentWebSite::saveCertificateSettings(Form& form) {
  const std::string certificate = name(section::kCertificate);
  const std::string web_key = name(certificate_key::kWebCertID);
  // A choice the page did not offer would be reported saved and then dropped by the next load:
  // refused here instead. The stored certificate may stay chosen in whatever form it is stored.
  const auto* web = dynamic_cast<const ComboBox*>(form.getField("web_select").get());
  // Covers both a missing field and one of another type, since the cast gives null for each. The
  // pointer is only borrowed: the form still owns the field.
  if (web == nullptr) {
    throw ValidationException("web_select: not one of the offered choices");
  }
  // The certificate is checked only when it differs from the stored one, and then against the
  // options the form carries, not against a new reading of the store.
  if (web->getValue() != settings_->getStringLocked(certificate, web_key)) {
    checkChoice(*web, web->options);
  }
  checkChoice(*form.getField("destination_preference"), preferenceOptions());
  checkChoice(*form.getField("destination_preference_VAM"), preferenceOptions());

  settings_->setStringLocked(certificate, web_key, web->getValue());
  settings_->setStringLocked(certificate, name(certificate_key::kDestinationCertPreference),
                             form.getField("destination_preference")->getValue());
  settings_->setStringLocked(certificate, name(certificate_key::kDestinationCertPreferenceVAM),
                             form.getField("destination_preference_VAM")->getValue());
}

}  // namespace Vexlo
