// The issuer's sign-in page, as a person in a browser uses it: the page carries the request,
// submitting it signs in the chosen address, and a tampered form is refused.
#include "testing/stack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "stack_support.hpp"

namespace {

using stack_test::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The dev client's credentials as std::string, the form the Params and helper calls below take.
const std::string kClientId(testing_stack::kDevClientId);
const std::string kClientSecret(testing_stack::kDevClientSecret);

// Replaces each entity in turn, with "&amp;" last so already-decoded text is not decoded twice.
// For example "&amp;lt;" has no "&lt;" in it at first, so it becomes "&lt;" rather than "<". After
// a replacement the search goes on one character past it.
std::string html_unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : entities) {
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
      s.replace(at, std::strlen(entity), text);
  }
  return s;
}

// One form of the page: where it posts and its fields, decoded, in order.
struct Form {
  std::string action;
  httplib::Params fields;
  std::vector<std::pair<std::string, std::string>> ordered;
};

std::vector<Form> forms_of(const std::string& page) {
  std::vector<Form> forms;
  // Matches only the markup the issuer writes: this attribute order and double quotes. The lazy
  // [\s\S]*? crosses newlines but stops at each form's own </form>.
  const std::regex form_re(R"re(<form method="post" action="([^"]*)">([\s\S]*?)</form>)re");
  // Only hidden and email inputs are collected; the submit button has no field here.
  const std::regex input_re(R"re(<input type="(?:hidden|email)" name="([^"]*)" value="([^"]*)")re");
  for (std::sregex_iterator f(page.begin(), page.end(), form_re), end; f != end; ++f) {
    // The action and the field values are unescaped, as a browser would, before being posted back.
    Form form{html_unescape((*f)[1]), {}, {}};
    const std::string body = (*f)[2];
    // `end` is a default iterator, which serves as the end for this inner search too.
    for (std::sregex_iterator i(body.begin(), body.end(), input_re); i != end; ++i) {
      form.ordered.emplace_back(html_unescape((*i)[1]), html_unescape((*i)[2]));
      form.fields.emplace(form.ordered.back());
    }
    forms.push_back(std::move(form));
  }
  return forms;
}

// Takes the part between the first and second dots, base64url-decodes it and parses it as JSON
// without exceptions. If the decode fails, the parse fails as well and gives a discarded value
// instead of throwing.
json claims_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return json::parse(
      core::base64::decode_url(token.substr(first + 1, second - first - 1)).value_or(""), nullptr,
      false);
}

class SignInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Free ports, no jobs and the sign-in page enabled, so every authorization request is answered
    // with the page.
    auto started = testing_stack::Stack::start(
        {.backend_port = 0,
         .issuer_port = 0,
         .jobs = {.initial = 0, .interval = std::chrono::milliseconds(0)},
         .sign_in_page = true});
    ASSERT_TRUE(started) << started.error();
    stack_ = std::move(*started);
    issuer_ = stack_test::client(stack_->issuer().url());
    backend_ = stack_test::client(stack_->backend().url());
  }

  // The page for an authorization request, and its two forms.
  std::vector<Form> page(const httplib::Params& params) {
    // Any missing response or wrong form count is recorded as a failure. An empty result then lets
    // callers stop by checking the size.
    auto res = issuer_->Get("/o/oauth2/v2/auth", params, httplib::Headers{});
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    auto forms = forms_of(res->body);
    EXPECT_EQ(forms.size(), 2u) << res->body;
    return forms;
  }

  // Posts the fields as a form body to the form's action, the way a browser submits it.
  httplib::Result submit(const Form& form) { return issuer_->Post(form.action, form.fields); }

  // The address typed into the page's field, the form submitted and the code exchanged.
  std::optional<std::string> id_token_for(const std::string& email) {
    auto forms = page(stack_test::authorization_params(kClientId));
    if (forms.size() != 2) return std::nullopt;
    // The second form holds the editable email field. A copy is taken so the change does not touch
    // `forms`, and find("email") relies on the page always serving that field.
    Form typed = forms[1];
    typed.fields.find("email")->second = email;
    auto res = submit(typed);
    // A good submission answers 302 with the code in the Location query.
    if (!res || res->status != 302) return std::nullopt;
    const std::string code = stack_test::query_value(res->get_header_value("Location"), "code");
    return stack_test::exchange_code(*issuer_, code, kClientId, kClientSecret);
  }

  // A session at the backend for `email`, signed in through the page.
  std::string session_for(const std::string& email) {
    // Any failure along the way gives an empty session, which the tests catch with
    // ASSERT_FALSE(empty()).
    auto token = id_token_for(email);
    if (!token) return {};
    auto res = backend_->Post("/auth", json{{"idToken", *token}}.dump(), "application/json");
    if (!res || res->status != 200) return {};
    return json::parse(res->body)["session"].get<std::string>();
  }

  std::unique_ptr<testing_stack::Stack> stack_;
  std::unique_ptr<httplib::Client> issuer_;
  std::unique_ptr<httplib::Client> backend_;
};

TEST_F(SignInPage, CarriesTheRequestEscaped) {
  // Values meant to break out of an attribute or open an element.
  httplib::Params params = stack_test::authorization_params(kClientId, R"("><script>x()</script>)");
  // Params is a multimap, so the nonce is erased first; emplace alone would add a second nonce.
  params.erase("nonce");
  params.emplace("nonce", "n'&amp;<b>");
  params.emplace("login_hint", "a\"b");
  auto res = issuer_->Get("/o/oauth2/v2/auth", params, httplib::Headers{});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(res->body, HasSubstr("<h1>Sign in</h1>"));
  EXPECT_THAT(res->body, HasSubstr("Sign in as provider@example.com</button>"));
  EXPECT_THAT(res->body, Not(HasSubstr("<script>")));
  EXPECT_THAT(res->body, Not(HasSubstr("<b>")));
  // The state must come back escaped, not removed.
  EXPECT_THAT(res->body, HasSubstr("&quot;&gt;&lt;script&gt;"));

  const auto forms = forms_of(res->body);
  ASSERT_EQ(forms.size(), 2u);
  for (const auto& form : forms) {
    EXPECT_EQ(form.action, "/o/oauth2/v2/auth");
    // Every parameter of the request comes back unchanged, and the address last.
    std::vector<std::pair<std::string, std::string>> expected(params.begin(), params.end());
    expected.emplace_back("email", "provider@example.com");
    std::vector<std::pair<std::string, std::string>> got = form.ordered;
    // Both lists are sorted because Params iterates in key order while the form keeps page order.
    // Sorting compares the contents as multisets.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
  // The second form lets the person type the address, pre-filled with the default one.
  EXPECT_THAT(res->body,
              HasSubstr(R"(<input type="email" name="email" value="provider@example.com")"));
  // No code is handed out before the person chooses.
  EXPECT_EQ(res->get_header_value("Location"), "");
}

TEST_F(SignInPage, SubmittingSignsInTheChosenAddress) {
  struct Case {
    const char* name;
    std::size_t form;
    // A value here replaces the email field before submitting.
    std::optional<std::string> typed;  // none: the form as served
    std::string email;                 // in the ID token
  };
  const Case cases[] = {
      {"default button", 0, std::nullopt, "provider@example.com"},
      {"pre-filled field", 1, std::nullopt, "provider@example.com"},
      {"typed address", 1, "grace@example.org", "grace@example.org"},
      {"spaces around it", 1, "  ada@example.org ", "ada@example.org"},
  };
  std::map<std::string, std::string> subject_of;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state, so the echo in the redirect proves which request it answers.
    auto forms = page(stack_test::authorization_params(kClientId, "state-" + std::string(c.name)));
    ASSERT_EQ(forms.size(), 2u);
    Form form = forms[c.form];
    if (c.typed) form.fields.find("email")->second = *c.typed;
    auto res = submit(form);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body;
    const std::string location = res->get_header_value("Location");
    // The code goes to the redirect_uri from authorization_params, with a query attached.
    EXPECT_TRUE(location.starts_with(std::string(stack_test::kRedirect) + "?")) << location;
    EXPECT_EQ(stack_test::query_value(location, "state"), "state-" + std::string(c.name));
    const std::string code = stack_test::query_value(location, "code");
    ASSERT_FALSE(code.empty());

    auto token = stack_test::exchange_code(*issuer_, code, kClientId, kClientSecret);
    ASSERT_TRUE(token);
    const json claims = claims_of(*token);
    EXPECT_EQ(claims["email"], c.email);
    // "nn" is the nonce that authorization_params sends.
    EXPECT_EQ(claims["nonce"], "nn");
    EXPECT_THAT(claims["sub"].get<std::string>(), ::testing::MatchesRegex("[0-9]{21}"));
    // The first case for an email records its subject. The default address appears in two cases,
    // so the second must get the same subject.
    const auto [known, fresh] = subject_of.try_emplace(c.email, claims["sub"]);
    if (!fresh) {
      EXPECT_EQ(known->second, claims["sub"].get<std::string>());
    }
  }
  // One subject per address, and no two addresses share one.
  std::set<std::string> subjects;
  // If any two addresses shared a subject, the set would be smaller than the map; three addresses
  // must give three subjects.
  for (const auto& [email, subject] : subject_of) subjects.insert(subject);
  EXPECT_EQ(subjects.size(), subject_of.size());
}

// The hidden fields are the person's to change; each check of the automatic redirect holds for
// the submitted form as well.
TEST_F(SignInPage, RefusesATamperedFormLikeTheAutomaticPath) {
  // A separate issuer without the page, serving as the reference for the automatic redirect path.
  testing_issuer::Issuer automatic({.client_id = kClientId, .client_secret = kClientSecret});
  auto automatic_client = stack_test::client(automatic.url());
  const std::pair<const char*, std::function<void(httplib::Params&)>> cases[] = {
      {"other client", [](auto& p) { p.find("client_id")->second = "another-client"; }},
      {"no client", [](auto& p) { p.erase("client_id"); }},
      {"foreign redirect",
       [](auto& p) { p.find("redirect_uri")->second = "http://evil.example/"; }},
      {"redirect through user info",
       [](auto& p) { p.find("redirect_uri")->second = "http://127.0.0.1:80@evil.example/"; }},
      {"redirect to another host name",
       [](auto& p) { p.find("redirect_uri")->second = "http://127.0.0.1:80.evil.example/"; }},
      {"no redirect", [](auto& p) { p.erase("redirect_uri"); }},
      {"implicit flow", [](auto& p) { p.find("response_type")->second = "token"; }},
      {"plain challenge", [](auto& p) { p.find("code_challenge_method")->second = "plain"; }},
      {"no challenge", [](auto& p) { p.erase("code_challenge"); }},
  };
  const auto forms = page(stack_test::authorization_params(kClientId));
  ASSERT_EQ(forms.size(), 2u);
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    // Each case starts again from a fresh copy of the untampered form.
    Form form = forms[0];
    tamper(form.fields);
    auto res = submit(form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Location"), "");

    // The same request straight to the authorization endpoint, page or not.
    httplib::Params params = stack_test::authorization_params(kClientId);
    tamper(params);
    // Both the page issuer and the automatic one must refuse the same tampered GET.
    for (auto* c : {issuer_.get(), automatic_client.get()}) {
      res = c->Get("/o/oauth2/v2/auth", params, httplib::Headers{});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(res->get_header_value("Location"), "");
    }
  }
  // Loopback redirects with a path stay good.
  httplib::Params params = stack_test::authorization_params(kClientId);
  // A loopback host with any port and a path is accepted, which shows the cases above fail on the
  // host and not on having a path.
  params.find("redirect_uri")->second = "http://127.0.0.1:5000/callback";
  auto res = automatic_client->Get("/o/oauth2/v2/auth", params, httplib::Headers{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  // Without the page the endpoint takes no form.
  res = automatic_client->Post("/o/oauth2/v2/auth", forms[0].fields);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(SignInPage, ShowsThePageAgainForAnAddressItCannotUse) {
  const auto forms = page(stack_test::authorization_params(kClientId));
  ASSERT_EQ(forms.size(), 2u);
  for (const char* email :
       {"", "   ", "no-at-sign", "@example.org", "ada@", "a@b@example.org",
        "ada lovelace@example.org", "<b>@example.org", "ada@example.org\r\nX: y"}) {
    SCOPED_TRACE(email);
    Form form = forms[1];
    form.fields.find("email")->second = email;
    auto res = submit(form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Location"), "");
    EXPECT_THAT(res->body, HasSubstr("Enter an e-mail address such as name@example.com."));
    // The refused value is shown escaped when the page comes back.
    EXPECT_THAT(res->body, Not(HasSubstr("<b>")));
    // The request survives, so the person can correct the address and go on.
    const auto again = forms_of(res->body);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].fields.find("client_id")->second, kClientId);
    // "st" is authorization_params' default state, so the request's fields are carried into the
    // new page.
    EXPECT_EQ(again[1].fields.find("state")->second, "st");
  }
}

TEST_F(SignInPage, EachAddressIsItsOwnAccount) {
  const std::string ada = session_for("ada@example.org");
  const std::string grace = session_for("grace@example.org");
  // The same address in other case must reach the same account. The account list below therefore
  // holds only two emails, both in lower case.
  const std::string ada_again = session_for("Ada@Example.org");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(grace.empty());
  ASSERT_FALSE(ada_again.empty());

  // Returns an empty string when there is no response, and the failed status is recorded.
  const auto wallet = [&](const std::string& session) {
    auto res = backend_->Get("/me", httplib::Headers{{"Authorization", "Bearer " + session}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body)["walletAddress"].get<std::string>() : std::string();
  };
  EXPECT_EQ(wallet(ada), testing_stack::wallet_for("ada@example.org"));
  EXPECT_EQ(wallet(grace), testing_stack::wallet_for("grace@example.org"));
  EXPECT_EQ(wallet(ada_again), wallet(ada));

  auto res = backend_->Get("/leaderboard");
  ASSERT_TRUE(res && res->status == 200);
  std::vector<std::string> wallets;
  for (const auto& row : json::parse(res->body)) wallets.push_back(row["walletAddress"]);
  // A superset, because the leaderboard may hold other rows too.
  EXPECT_THAT(wallets, ::testing::IsSupersetOf({wallet(ada), wallet(grace)}));

  // Reads the backend's state straight from the in-process stack instead of over HTTP.
  const json state = json::parse(stack_->backend().state_json());
  std::vector<std::string> accounts;
  for (const auto& a : state["accounts"]) accounts.push_back(a["email"]);
  EXPECT_THAT(accounts, ::testing::UnorderedElementsAre("ada@example.org", "grace@example.org"));
}

}  // namespace
