// The skin and cape rows that talk to the game services and the player services, against their fakes, with a
// Microsoft account signed in through the sign-in fakes in a private keyring session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "recording_app.hpp"
#include "row_runner.hpp"
#include "ui_settings/skin_library.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/skins/skins.hpp"
#include "zarvo_fakes/images.hpp"
#include "zarvo_fakes/keyring.hpp"
#include "zarvo_fakes/players.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::PlayerServicesFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::SignInFake;
using Step = zarvo_fakes::SignInFake::Step;

namespace {

// Runs the skin, cape and account commands by name through a row runner and compares the JSON
// answers and error texts. One fixture holds both fakes: the sign-in fake also takes uploads, cape
// changes and the profile request, while the player fake answers lookups, session profiles and
// textures. After a command, a test looks at what the fakes counted or received and at the index
// in the temporary folder. Tests that change the account's skin or cape sign in first; stealing
// and plain heads run without an account. This constant has namespace scope so that its call
// happens at program start, outside any test.
[[maybe_unused]] const bool keyring_session = zarvo_fakes::in_keyring_session();

std::string b64(const std::string& bytes) { return zarvo_core::hashing::base64_encode(bytes); }

// Googletest builds a new fixture for every test, so accounts, scripted answers, request counts
// and the library folder do not carry over from one test to the next.
class SkinAccount : public ::testing::Test {
 protected:
  // The members are complete when this body runs: runner_ was built from table_ while the table
  // was still empty, and the commands are registered here. Both fakes must set the environment
  // before a test runs a command, or the command would not reach them.
  SkinAccount() {
    register_skins_commands(table_);
    register_accounts_commands(table_);
    managed_.manage_app(app_);
    managed_.manage_ui(ui_);
    sign_in_.apply_environment();
    players_.apply_environment();
    sign_in_.pending_polls = 0;
  }
  json ok(const std::string& name, json args = json::object()) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, json args = json::object()) { return runner_.error(name, std::move(args)); }
  // ASSERT_EQ leaves only this helper when it fails. The calling test is marked failed but goes
  // on, so later errors about a missing account can be a consequence of a failed login.
  void sign_in() { ASSERT_EQ(ok("login"), "Tess_K"); }
  // Adds up the two kinds of request that change something on the account. The profile request is
  // not in the sum and has to be counted separately.
  std::size_t service_requests() const { return sign_in_.count(Step::skin_upload) + sign_in_.count(Step::cape_active); }
  // Puts the image in the library and gives back its id. Storing the same bytes again finds the
  // existing entry, so repeated calls with one image give one id and one entry.
  std::string stored(const std::string& png) {
    return ok("skin_add_data", {{"data", b64(png)}, {"name", "Saved"}})["id"];
  }

  SignInFake sign_in_;
  PlayerServicesFake players_;
  // Lives as long as the fixture, so the client id is in the environment for every login a test
  // makes.
  ScopedEnv client_id_{"ZARVO_CLIENT_ID", "11111111-2222-3333-4444-555555555555"};
  // Declared before state_ and ui_ because both take their paths from it; members are destroyed in
  // reverse order, so the folder also outlives them.
  zarvo_fakes::TempDir temp_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(temp_.path() / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(temp_.path() / "config");
  std::shared_ptr<zarvo_app::testing::RecordingApp> app_ = std::make_shared<zarvo_app::testing::RecordingApp>();
  // Starts with state_ only; the app and the UI state are added in the constructor body.
  Managed managed_{state_};
  // Must stay above runner_, which is initialised from it.
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

// Each bad input must give its own error instead of the token error, which proves that those
// checks run before the token is asked for. The second pass adds an offline account and expects
// the same texts, since such an account has no Microsoft token.
TEST_F(SkinAccount, WithoutAMicrosoftAccountTheEarlierChecksComeFirstThenTheTokenError) {
  const std::string token_error = "Changing the skin needs a Microsoft account";
  const std::string png = zarvo_fakes::skin_image(false);
  for (const bool offline_player : {false, true}) {
    if (offline_player) ok("add_offline_account", {{"name", "Steve"}});
    // Sixteen zeros have the form of an id, so this one gets as far as the library search and
    // fails there.
    EXPECT_EQ(error("skin_apply", {{"id", "0000000000000000"}}), "This skin is not in your library any more");
    // As long as the id above, but with upper-case letters: the form is refused before the library
    // is searched.
    EXPECT_EQ(error("skin_apply", {{"id", "0000000000000ABC"}}), "Invalid skin");
    // Three characters without padding are not accepted as Base64, so the check for a PNG is not
    // reached.
    EXPECT_EQ(error("skin_apply_data", {{"data", "abc"}, {"variant", "slim"}}), "The image data is damaged");
    // This decodes properly to 46 bytes, so it passes the Base64 check and fails on the missing
    // PNG signature.
    EXPECT_EQ(error("skin_apply_data", {{"data", b64("GIF89a" + std::string(40, 'x'))}, {"variant", "slim"}}),
              "This is not a PNG image");
    EXPECT_EQ(error("skin_apply_data", {{"data", b64(png)}, {"variant", "slim"}}), token_error);
    // Storing a skin works without an account; only applying it asks for the token.
    EXPECT_EQ(error("skin_apply", {{"id", stored(png)}}), token_error);
    EXPECT_EQ(error("capes_owned"), token_error);
    // The token comes before the id check.
    EXPECT_EQ(error("cape_set_active", {{"id", "xyz"}}), token_error);
    EXPECT_EQ(error("cape_set_active", {{"id", nullptr}}), token_error);
  }
  // No upload, cape change or profile request may go out while there is no token.
  EXPECT_EQ(service_requests() + sign_in_.count(Step::mc_profile), 0u);
  // The failed applies must not count as a use. Entry 0 is the only one, because the second pass
  // stored the same image again.
  EXPECT_EQ(ui_settings::skin_index(ui_->dir)[0]["lastUsed"], 0);
}

// Covers both ways to upload: by library id, where the model comes from the stored entry, and by
// raw data, where the caller names the model.
TEST_F(SkinAccount, AnUploadSendsTheModelAndTheFileAndRecordsTheUse) {
  sign_in();
  const std::string slim = zarvo_fakes::skin_image(true);
  const std::string id = stored(slim);
  // Only the id is passed. The "slim" checked below was worked out from the image when it was
  // stored.
  EXPECT_EQ(ok("skin_apply", {{"id", id}}), nullptr);
  auto upload = sign_in_.last_upload();
  EXPECT_THAT(upload.content_type, ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(upload.variant, "slim");
  // The bytes must arrive exactly as they were stored, without being encoded again.
  EXPECT_EQ(upload.file, slim);
  EXPECT_EQ(upload.file_name, "skin.png");
  EXPECT_EQ(upload.file_type, "image/png");
  // The use is written to the index once the upload succeeded; a new entry starts at 0.
  EXPECT_GT(ui_settings::skin_index(ui_->dir)[0]["lastUsed"].get<std::uint64_t>(), 0u);

  // Only the exact word "slim" is the slim model; the library is not touched by an upload of data.
  const std::string classic = zarvo_fakes::skin_image(false, 32);
  // One answer for each pass of the loop. Neither is a 200, so other success codes with an empty
  // body must count as success too.
  sign_in_.script(Step::skin_upload, {{204, ""}, {202, ""}});
  for (const char* variant : {"Slim", ""}) {
    EXPECT_EQ(ok("skin_apply_data", {{"data", "data:image/png;base64," + b64(classic)}, {"variant", variant}}), nullptr);
    EXPECT_EQ(sign_in_.last_upload().variant, "classic") << variant;
  }
  // Still just the slim skin stored at the start.
  EXPECT_EQ(ui_settings::skin_index(ui_->dir).size(), 1u);
  // One upload by id and two by data.
  EXPECT_EQ(sign_in_.count(Step::skin_upload), 3u);
}

// Checks that a successful upload replaces the remembered head, so that the player services are
// not asked again and cannot bring back the old texture.
TEST_F(SkinAccount, AfterAnUploadTheHeadIsTheNewSkinWithoutWaitingADay) {
  sign_in();
  // The last argument varies the picture. Seeds 3, 4 and 5 give three different images, so each
  // comparison below can tell which one is shown.
  const std::string worn = zarvo_fakes::skin_image(false, 64, 3);
  players_.add_player("Tess_K", sign_in_.profile_id, worn, false);
  // Asks with the dashed form of the id, although the player is registered under the profile id of
  // the sign-in fake; the first call below shows that both mean the same player.
  const auto head = [&] { return ok("get_skin", {{"uuid", "3f1c2a9b-e84d-4b7e-9a01-c2d3e4f5a6b7"}}); };
  ASSERT_EQ(head(), "data:image/png;base64," + b64(worn));
  // Taken after the first head, which had to ask the services. The three later heads must leave
  // this number unchanged.
  const auto asked = players_.requests();

  // The session service goes on naming the old texture, as the real one does for a while after a change.
  const std::string saved = zarvo_fakes::skin_image(true, 64, 4);
  ok("skin_apply", {{"id", stored(saved)}});
  EXPECT_EQ(head(), "data:image/png;base64," + b64(saved));
  const std::string builtin = zarvo_fakes::skin_image(false, 64, 5);
  // An upload of data replaces the head as well, although it adds nothing to the library.
  ok("skin_apply_data", {{"data", b64(builtin)}, {"variant", "classic"}});
  EXPECT_EQ(head(), "data:image/png;base64," + b64(builtin));

  // A refused upload leaves the head as it was.
  sign_in_.script(Step::skin_upload, {{400, ""}});
  // Uses the earlier saved image, so a head changed in spite of the refusal would differ from the
  // builtin one expected next.
  error("skin_apply_data", {{"data", b64(saved)}, {"variant", "slim"}});
  EXPECT_EQ(head(), "data:image/png;base64," + b64(builtin));
  // All heads after the first came from what the app already held.
  EXPECT_EQ(players_.requests(), asked);
}

// The error text is made of the status, its reason phrase and the start of the body, and a refused
// upload is not recorded as a use.
TEST_F(SkinAccount, RefusalsNameTheStatusAndTheFirst200CharactersOfTheBody) {
  sign_in();
  const std::string id = stored(zarvo_fakes::skin_image(false));
  std::string long_body;
  // Each "ü" takes two bytes in UTF-8. The body has 250 characters in 500 bytes, and the expected
  // part has 200 characters in 400 bytes; a cut after 200 bytes would keep only 100 of them.
  for (int i = 0; i < 250; ++i) long_body += "ü";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "ü";
  // The answers are used up in order, one for each skin_apply below.
  sign_in_.script(Step::skin_upload, {{400, ""}, {413, long_body}, {599, "odd"}});
  // With an empty body the text still ends in the space that would come before it.
  EXPECT_EQ(error("skin_apply", {{"id", id}}), "Mojang refused the skin (400 Bad Request). ");
  EXPECT_EQ(error("skin_apply", {{"id", id}}), "Mojang refused the skin (413 Payload Too Large). " + first_200);
  // 599 has no registered reason phrase, so a placeholder stands in its position.
  EXPECT_EQ(error("skin_apply", {{"id", id}}), "Mojang refused the skin (599 <unknown status code>). odd");
  // Three refused uploads later the entry still counts as unused.
  EXPECT_EQ(ui_settings::skin_index(ui_->dir)[0]["lastUsed"], 0);

  sign_in_.script(Step::cape_active, {{400, R"({"errorMessage":"Invalid cape"})"}});
  // The body is quoted as it came; the JSON in it is not taken apart to find a message.
  EXPECT_EQ(error("cape_set_active", {{"id", "abc"}}), R"(Mojang refused the change (400 Bad Request). {"errorMessage":"Invalid cape"})");
}

// A string id turns into a PUT and null into a DELETE. The id is checked before anything is sent.
TEST_F(SkinAccount, ChoosingACapePutsItsIdAndNullTakesItOff) {
  sign_in();
  EXPECT_EQ(error("cape_set_active", {{"id", "xyz"}}), "Invalid cape");
  // Every character here is a valid hex digit, so it is the length of 65 that gets the id refused.
  EXPECT_EQ(error("cape_set_active", {{"id", std::string(65, 'a')}}), "Invalid cape");
  EXPECT_EQ(sign_in_.count(Step::cape_active), 0u);

  // Upper-case digits and dashes are allowed in cape ids, unlike in library ids, and the id is
  // sent on without changing its case.
  EXPECT_EQ(ok("cape_set_active", {{"id", "1a2B-3c4D"}}), nullptr);
  EXPECT_EQ(sign_in_.last_method(Step::cape_active), "PUT");
  EXPECT_EQ(sign_in_.last_body(Step::cape_active), R"({"capeId":"1a2B-3c4D"})");
  sign_in_.script(Step::cape_active, {{204, ""}});
  // Null is a value with a meaning here: no cape.
  EXPECT_EQ(ok("cape_set_active", {{"id", nullptr}}), nullptr);
  EXPECT_EQ(sign_in_.last_method(Step::cape_active), "DELETE");
  EXPECT_EQ(sign_in_.last_body(Step::cape_active), "");
  // Leaving the key out is an error and not the same as null, so a forgotten argument cannot take
  // the cape off.
  EXPECT_THAT(error("cape_set_active", json::object()), ::testing::HasSubstr("missing required key id"));
}

// A cape that fails a check or a download is left out, while the rest of the list is still
// answered.
TEST_F(SkinAccount, OwnedCapesKeepOnlyWellFormedCapesWhoseTexturesArriveWithinTheCap) {
  sign_in();
  const std::string cape = zarvo_fakes::cape_image(5);
  // Needed to build two addresses by hand that reach the same server under another scheme or host
  // name.
  const std::string port = std::to_string(players_.texture_server().port());
  players_.texture("good", cape);
  // Far over the cap, and stalled past it: only a client that stops at the cap gets on.
  players_.texture("huge", std::string(600000, 'x'), 540000);
  // Only the first cape may survive. The others fail in turn on a different host name, a texture
  // over the cap, a texture the server does not have, an id that is not hex, and an address with a
  // query.
  sign_in_.capes = json::array({
      {{"id", "aa-11"}, {"state", "ACTIVE"}, {"url", "https://127.0.0.1:" + port + "/texture/good"}},
      {{"id", "bb-22"}, {"state", "INACTIVE"}, {"alias", "Elsewhere"}, {"url", "http://localhost:" + port + "/texture/good"}},
      {{"id", "cc-33"}, {"state", "INACTIVE"}, {"alias", "Huge"}, {"url", players_.texture_url("huge")}},
      {{"id", "dd-44"}, {"state", "INACTIVE"}, {"alias", "Gone"}, {"url", players_.texture_url("gone")}},
      {{"id", "not hex"}, {"url", players_.texture_url("good")}},
      {{"id", "ee-55"}, {"url", players_.texture_url("good") + "?x=1"}},
  });
  const json answer = ok("capes_owned");
  // The surviving cape has no alias and gets "Cape", and its state "ACTIVE" becomes a true
  // "active".
  EXPECT_EQ(answer, json({{"capes",
                           {{{"active", true}, {"alias", "Cape"}, {"id", "aa-11"},
                             {"image", "data:image/png;base64," + b64(cape)}}}}}));
  // The cap is 524288 bytes. More than that has to be sent before the client can notice the
  // excess, but it must give up before the whole 600000 bytes have gone out.
  EXPECT_GT(players_.bytes_sent("huge"), 524288u);
  EXPECT_LT(players_.bytes_sent("huge"), 600000u);
  // The texture named over https was fetched from the configured http base.
  EXPECT_EQ(players_.texture_server().requests_for("/texture/good"), 1u);
}

TEST_F(SkinAccount, AliasesLoseControlCharactersAndAreCutAt40) {
  sign_in();
  players_.texture("good", zarvo_fakes::cape_image());
  // Three kinds of alias: 50 letters to be cut, nothing but control characters, and a number
  // instead of a string. The ids show that a single hex digit is enough.
  sign_in_.capes = json::array({{{"id", "a"}, {"alias", std::string(50, 'L')}, {"url", players_.texture_url("good")}},
                                {{"id", "b"}, {"alias", "\x01\x02"}, {"url", players_.texture_url("good")}},
                                {{"id", "c"}, {"alias", 7}, {"url", players_.texture_url("good")}}});
  const json capes = ok("capes_owned")["capes"];
  ASSERT_EQ(capes.size(), 3u);
  EXPECT_EQ(capes[0]["alias"], std::string(40, 'L'));
  // An alias that is empty after cleaning stays empty; the default is for an alias that is missing
  // or not a string, as with the 7 below.
  EXPECT_EQ(capes[1]["alias"], "");
  EXPECT_EQ(capes[2]["alias"], "Cape");
  // Without a "state" a cape counts as not worn.
  EXPECT_EQ(capes[0]["active"], false);
}

// Only a 200 is read as a cape list, and each other status gets a text that tells the user what to
// do or which status came.
TEST_F(SkinAccount, TheProfileStatusDecidesTheCapeListError) {
  sign_in();
  // 204 is a success code in HTTP, but it brings no profile to read and is therefore reported as
  // an error. 401 and 403 share one text.
  const std::vector<std::pair<int, std::string>> cases = {
      {204, "Mojang answered with an error (204)"}, {401, "Sign in again to load your capes"},
      {403, "Sign in again to load your capes"},    {429, "Mojang is limiting requests right now. Try again in a minute."},
      {500, "Mojang answered with an error (500)"}};
  for (const auto& [status, text] : cases) {
    sign_in_.script(Step::mc_profile, {{status, ""}});
    EXPECT_EQ(error("capes_owned"), text) << status;
  }
  sign_in_.script(Step::mc_profile, {{200, "not json"}});
  // Just the start is compared, since the rest is the parser's own wording.
  EXPECT_THAT(error("capes_owned"), ::testing::StartsWith("error decoding response body: "));
  // The scripted answers are used up, so the fake answers from this list again. Owning no capes is
  // a normal result and not an error.
  sign_in_.capes = json::array();
  EXPECT_EQ(ok("capes_owned"), json({{"capes", json::array()}}));
}

// ---- other players' skins ----

TEST_F(SkinAccount, StealingChecksTheNameBeforeAnyRequest) {
  // The cases are empty, blank, a dash, one character too many, a letter outside ASCII and a space
  // inside the name. The range is a temporary vector that lives until the loop ends, so the
  // reference stays valid.
  for (const std::string& name : std::vector<std::string>{"", "   ", "a-b", std::string(17, 'a'), "Ünal", "a b"}) {
    EXPECT_EQ(error("skin_steal", {{"name", name}}), "A player name has 1 to 16 letters, digits or underscores") << name;
  }
  EXPECT_EQ(players_.requests(), 0u);
}

// Follows a steal from the typed name through lookup and profile to the texture, and checks which
// step supplies each field of the new entry.
TEST_F(SkinAccount, AStolenSkinIsAddedUnderTheVendorsSpellingWithTheProfilesModel) {
  const std::string png = zarvo_fakes::skin_image(false, 64, 3);
  players_.add_player("Tess_K", "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7", png, true);
  // Registered in lower case because the lookup is made with the name as typed, only trimmed. The
  // answer carries the proper spelling.
  players_.lookup("tess_k", {200, json({{"id", "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7"}, {"name", "Tess_K"}}).dump()});
  const json entry = ok("skin_steal", {{"name", " tess_k "}});
  EXPECT_EQ(entry["name"], "Tess_K");
  // The image was made as a classic one, so "slim" can come only from the player's profile.
  EXPECT_EQ(entry["variant"], "slim");
  EXPECT_EQ(entry["source"], "stolen");
  EXPECT_EQ(entry["existed"], false);
  EXPECT_EQ(entry["id"], zarvo_core::skins::content_id(png));
  // The id depends on the image content, so a second steal finds the entry already stored.
  EXPECT_EQ(ok("skin_steal", {{"name", "Tess_K"}})["existed"], true);

  // Without a name in the answer the typed name is used; upper-case hex is an id too.
  const std::string other = zarvo_fakes::skin_image(false, 64, 4);
  players_.add_player("Ab", "ABCDEF0123456789ABCDEF0123456789", other, false);
  // Replaces the lookup answer of add_player by one without a name.
  players_.lookup("Ab", {200, R"({"id":"ABCDEF0123456789ABCDEF0123456789"})"});
  const json second = ok("skin_steal", {{"name", "Ab"}});
  EXPECT_EQ(second["name"], "Ab");
  EXPECT_EQ(second["variant"], "classic");
}

// Walks through a steal and lets it fail at one point after another: lookup status, id, profile
// status, skin data, address, texture.
TEST_F(SkinAccount, EachStepOfAStealHasItsText) {
  const std::string id = "00000000000000000000000000000abc";
  const std::string png = zarvo_fakes::skin_image(false);
  // Builds a complete profile whose texture address can be chosen; no address at all stands for a
  // player with a default skin.
  const auto profile = [&](std::optional<std::string> url) {
    return PlayerServicesFake::profile_document(id, "P", url, false);
  };
  // Puts any JSON value where the encoded texture data belongs, so that a number can be tested
  // there as well.
  const auto profile_value = [&](json value) {
    return json({{"id", id}, {"properties", {{{"name", "textures"}, {"value", value}}}}}).dump();
  };
  players_.texture("skin", png);
  // Zero bytes fill the file up to 1048577 bytes, one more than the 1048576 allowed.
  players_.texture("big", png + std::string(1048577 - png.size(), '\0'));
  const std::string port = std::to_string(players_.texture_server().port());
  // One row of the table: a label for failure messages, the two answers to set up, and the error
  // expected. The profile is left empty in rows that already fail at the lookup.
  struct Case {
    std::string what;
    PlayerServicesFake::Answer lookup;
    PlayerServicesFake::Answer profile;
    std::string text;
  };
  // A good lookup answer, so that the rows using it get as far as the profile.
  const PlayerServicesFake::Answer found{200, R"({"id":")" + id + R"(","name":"P"})"};
  const std::vector<Case> cases = {
      {"lookup 204", {204, ""}, {}, "No player with that name was found"},
      {"lookup 404", {404, "{}"}, {}, "No player with that name was found"},
      {"lookup 429", {429, "{}"}, {}, "Mojang is limiting requests right now. Try again in a minute."},
      {"lookup 201", {201, "{}"}, {}, "Mojang answered with an error (201)"},
      {"dashed id", {200, R"({"id":"3f1c2a9b-e84d-4b7e-9a01-c2d3e4f5a6b7"})"}, {}, "Mojang returned an unexpected answer"},
      {"31 digits", {200, R"({"id":"3f1c2a9be84d4b7e9a01c2d3e4f5a6b"})"}, {}, "Mojang returned an unexpected answer"},
      {"id a number", {200, R"({"id":12})"}, {}, "Mojang returned an unexpected answer"},
      {"profile 404", found, {404, ""}, "No player with that name was found"},
      {"profile 503", found, {503, ""}, "Mojang answered with an error (503)"},
      {"no textures", found, {200, R"({"id":"x","properties":[{"name":"other","value":""}]})"}, "This player has no skin data"},
      {"not base64", found, {200, profile_value("e30")}, "The skin data is damaged"},
      {"not a string", found, {200, profile_value(5)}, "The skin data is damaged"},
      {"base64 of text", found, {200, profile_value(b64("hello"))}, "The skin data is damaged"},
      {"default skin", found, {200, profile(std::nullopt)}, "This player uses a default skin"},
      {"other host", found, {200, profile("http://localhost:" + port + "/texture/skin")},
       "The skin is not on Mojang's texture server"},
      {"query", found, {200, profile(players_.texture_url("skin") + "?a=b")}, "The skin address is not valid"},
      {"empty path", found, {200, profile(players_.texture_server().base_url() + "/")}, "The skin address is not valid"},
      {"texture 404", found, {200, profile(players_.texture_url("missing"))}, "No player with that name was found"},
      {"a byte too large", found, {200, profile(players_.texture_url("big"))}, "The skin file is too large"},
  };
  for (const auto& c : cases) {
    players_.lookup("P", c.lookup);
    players_.session_profile(id, c.profile);
    // Each row replaces both answers first, so nothing set for the previous row can decide this
    // result.
    EXPECT_EQ(error("skin_steal", {{"name", "P"}}), c.text) << c.what;
  }
  players_.lookup("P", {200, "no json"});
  EXPECT_THAT(error("skin_steal", {{"name", "P"}}), ::testing::StartsWith("error decoding response body: "));
  // None of the failed steals may leave an entry behind.
  EXPECT_EQ(ui_settings::skin_index(ui_->dir).size(), 0u);
  // Points the lookup at a local port where no server is expected, for the rest of this test. A
  // failed connection then ends in the hint about the internet, whatever the system's wording
  // before it is.
  ScopedEnv offline(zarvo_core::config::env_name(zarvo_core::config::Service::player_lookup), "http://127.0.0.1:1");
  EXPECT_THAT(error("skin_steal", {{"name", "P"}}), ::testing::EndsWith("\nNo internet connection?"));
}

// No account is signed in, so heads do not depend on one. An unknown player and a malformed id
// both succeed with null, and the caller has no error to handle.
TEST_F(SkinAccount, AHeadIsADataUrlOrNull) {
  const std::string png = zarvo_fakes::skin_image(false, 64, 9);
  players_.add_player("Tess_K", "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7", png, false);
  EXPECT_EQ(ok("get_skin", {{"uuid", "3f1c2a9b-e84d-4b7e-9a01-c2d3e4f5a6b7"}}), "data:image/png;base64," + b64(png));
  EXPECT_EQ(ok("get_skin", {{"uuid", "ffffffffffffffffffffffffffffffff"}}), nullptr);
  EXPECT_EQ(ok("get_skin", {{"uuid", "xyz"}}), nullptr);
}

}  // namespace
