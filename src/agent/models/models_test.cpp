/*
 * Checks alias reduction, changes to the model list and the building of clients, all through the
 * public interface. List tests start from an empty list, change it through the sync calls and
 * compare the names in order. Build tests read the options back from the client, or post to a fake
 * server and look at what arrived. No test depends on entries left by another.
 */
#include "agent/models/models.h"

#include "agent/models/llamacpp/model.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindell::agent::models {
namespace {

using ::testing::HasSubstr;

// The tests that send requests direct them to a fake server, so nothing has to listen on port 7.
ModelInfo Local(std::string name, std::string base_url = "http://127.0.0.1:7/v1") {
  return {.Name = std::move(name), .Provider = std::string(kProviderBrindell), .BaseURL = std::move(base_url)};
}

std::vector<std::string> Names(const AgentModelList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.GetModels()) out.push_back(e.Name);
  return out;
}

// The check is an EXPECT because ASSERT works only in functions returning void, and the static
// fallback gives a failed cast something to return. The local pointer ends with the function, so
// callers hold the entry while they read the options.
const llamacpp::options& ClientOptions(const GroupedModelWithInfo& e) {
  auto client = std::dynamic_pointer_cast<llamacpp::Model>(e.Model);
  EXPECT_TRUE(client);
  static const llamacpp::options kNone;
  return client ? client->opts() : kNone;
}

class ModelListTest : public ::testing::Test {
 protected:
  AgentModelList list_;
};

TEST(AliasTest, Normalisation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Sizes such as "20b" and "1.5b" stay, because only quantisation and bit-width endings are cut.
  // In the case with spaces the quantisation stays as well: once the spaces are gone, no separator
  // stands before "q4". Blank input gives an empty alias.
  for (const auto& c : {Case{"Qwen3-8B-Q4_K_M", "qwen3-8b"}, Case{"qwen3:8b-q4_k_m", "qwen3:8b"},
                        Case{"Llama-3.1-8B-Instruct-IQ4_XS", "llama-3.1-8b-instruct"},
                        Case{"gemma-3-4b-it-4bit", "gemma-3-4b-it"}, Case{"model-q4_k_m-8bit", "model"},
                        Case{"gpt-oss-20b", "gpt-oss-20b"}, Case{"deepseek-r1:1.5b", "deepseek-r1:1.5b"},
                        Case{"Qwen3 8B Q4_K_M", "qwen38bq4_k_m"}, Case{"   ", ""}}) {
    EXPECT_EQ(normalizeModelAlias(c.in), c.want) << c.in;
  }
  // Names a client sends: a backtracking match overflowed the stack on the
  // first and ran for hours on the second.
  EXPECT_EQ(normalizeModelAlias("m-q1" + std::string(100000, 'a')), "m");
  // The final "!" keeps the suffix from reaching the end of the name, so nothing is cut and the
  // input comes back whole.
  const std::string no_suffix = "m-q1" + std::string(40, 'a') + "!";
  EXPECT_EQ(normalizeModelAlias(no_suffix), no_suffix);
}

TEST_F(ModelListTest, LookupByNameOrUniqueAlias) {
  EXPECT_TRUE(list_.GetModels().empty());
  // Both names reduce to "qwen3-8b", which makes the alias ambiguous while each exact name still
  // works.
  ASSERT_TRUE(list_.ReplaceBrindellSyncedModels({Local("Qwen3-8B-Q4_K_M"), Local("Qwen3-8B-Q8_0")}));
  EXPECT_EQ(list_.GetModelByName("qwen3-8b").error().message(), "model not found");  // two share the alias
  auto exact = list_.GetModelByName("Qwen3-8B-Q8_0");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Name, "Qwen3-8B-Q8_0");

  // The replacement drops both earlier entries, so the alias is unique now. The second query names
  // a quantisation that is not in the list and still finds the entry, as its own suffix is cut
  // too.
  ASSERT_TRUE(list_.ReplaceBrindellSyncedModels({Local("Qwen3-8B-Q4_K_M")}));
  for (const char* q : {"Qwen3-8B", "qwen3-8b-q5_k_m"}) {
    auto r = list_.GetModelByName(q);
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(r->Name, "Qwen3-8B-Q4_K_M");
  }
  EXPECT_FALSE(list_.GetModelByName("llama"));
}

TEST_F(ModelListTest, ReplacementSkipsABadRecordAndKeepsTheOthers) {
  ASSERT_TRUE(list_.ReplaceBrindellSyncedModels({Local("old")}));
  // "c" has a blank address and fails to build, while "e" has an unmanaged provider and is passed
  // over without an error. "old" comes from the earlier sync and must vanish even though this one
  // reports a failure.
  std::vector<ModelInfo> facts = {Local("a"), Local("b"), Local("c", "  "), Local("d"),
                                  {.Name = "e", .Provider = "ollama", .BaseURL = "http://x"}};
  facts[1].Provider = std::string(kProviderOpenAICompatible);
  auto st = list_.ReplaceBrindellSyncedModels(facts);
  ASSERT_FALSE(st);
  // Only part of the text is compared, since the message starts with the name of the failed
  // record, here "c: ".
  EXPECT_THAT(st.error().message(), HasSubstr("brindell model requires base_url"));
  EXPECT_THAT(Names(list_), ::testing::ElementsAre("a", "b", "d"));
}

TEST_F(ModelListTest, AddReplacesInPlaceAndDeleteRemoves) {
  ASSERT_TRUE(list_.ReplaceBrindellSyncedModels({Local("a"), Local("b"), Local("c")}));
  // An unmanaged provider is answered with success and no change, so the list keeps its three
  // names.
  ASSERT_TRUE(list_.AddOrReplaceBrindellModel({.Name = "x", .Provider = "other", .BaseURL = "http://h"}));
  EXPECT_THAT(Names(list_), ::testing::ElementsAre("a", "b", "c"));
  // The new address shows that the entry was replaced, and the unchanged order shows that it kept
  // its place.
  ASSERT_TRUE(list_.AddOrReplaceBrindellModel(Local("b", "http://127.0.0.1:9/v1")));
  EXPECT_THAT(Names(list_), ::testing::ElementsAre("a", "b", "c"));
  EXPECT_EQ(list_.GetModelByName("b")->BaseURL, "http://127.0.0.1:9/v1");
  // An empty address fails in the build, which runs before the old entry is overwritten.
  auto bad = list_.AddOrReplaceBrindellModel(Local("a", ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(list_.GetModelByName("a")->BaseURL, "http://127.0.0.1:7/v1");  // unchanged on error
  ASSERT_TRUE(list_.AddOrReplaceBrindellModel(Local("d")));
  list_.DeleteBrindellModelByName("b");
  // Deleting an unknown name does nothing and reports nothing.
  list_.DeleteBrindellModelByName("nobody");
  EXPECT_THAT(Names(list_), ::testing::ElementsAre("a", "c", "d"));
  auto copy = list_.GetModels();
  // Emptying the returned vector must not reach the list, which still holds its three entries.
  copy.clear();
  EXPECT_EQ(list_.GetModels().size(), 3u);
}

TEST(BuildTest, EndpointNameAndClientOptions) {
  // A const list is enough, because building a client adds no entry.
  const AgentModelList list;
  struct Case {
    std::string base_url;
    std::string want;
  };
  for (const auto& c : {Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
                        Case{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"},
                        Case{" http://h/api/ ", "http://h/api"}, Case{"http://h/v1", "http://h/v1"},
                        Case{"http://h:x/", "http://h:x"}}) {
    auto e = list.BuildGroupedModel(Local("m", c.base_url));
    ASSERT_TRUE(e) << c.base_url;
    EXPECT_EQ(ClientOptions(*e).baseURL, c.want);
    EXPECT_EQ(e->BaseURL, c.base_url);  // the facts stay as given
  }
  EXPECT_EQ(list.BuildGroupedModel({.Name = "m", .Provider = "x", .BaseURL = "http://h"}).error().message(),
            "unsupported managed model provider");
  // The address is not empty as given: " / " is trimmed to "/" and then loses its slash, and only
  // then is it refused.
  EXPECT_EQ(list.BuildGroupedModel({.Name = "m", .Provider = "openai-compatible", .BaseURL = " / "}).error().message(),
            "openai-compatible model requires base_url");

  // The padded id and key show that the client gets trimmed values, and that the id wins over the
  // display name. The prefix boundary is left off, so a mix-up between the three cache options
  // would show.
  ModelInfo facts = Local("Shown Name");
  facts.ModelID = " qwen3-8b ";
  facts.APIKey = " key ";
  facts.SupportsVIZarizoCacheSubfolder = true;
  facts.SupportsVIZarizoCachePromptPreflight = true;
  auto e = list.BuildGroupedModel(facts);
  ASSERT_TRUE(e);
  const auto& o = ClientOptions(*e);
  EXPECT_EQ(o.name, "qwen3-8b");
  EXPECT_EQ(o.apiKey, "key");
  EXPECT_TRUE(o.showToolCallDelta);
  EXPECT_TRUE(o.supportsVIZarizoCacheSubfolder);
  EXPECT_FALSE(o.supportsVIZarizoCachePrefixBoundary);
  EXPECT_TRUE(o.supportsVIZarizoCachePromptPreflight);
  EXPECT_EQ(e->Model->Info().name, "qwen3-8b");

  // Without a model id the client takes the entry's name. Streaming of tool call deltas is
  // switched on for the other provider only, so it stays off here.
  auto plain = list.BuildGroupedModel({.Name = "cloud", .Provider = "openai-compatible", .BaseURL = "http://h/v1"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(ClientOptions(*plain).name, "cloud");
  EXPECT_FALSE(ClientOptions(*plain).showToolCallDelta);
}

// The fake server's bare address gains "/v1" during the build, which gives the recorded path. With
// no model id set, the posted model is the entry's name.
TEST(BuildTest, TheClientPostsToTheEndpointWithTheModelId) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, base::Json::parse(R"({"choices":[]})"));
  ModelInfo facts = Local("Name", fake.URL());
  // The temporary list is gone after this statement. The entry shares ownership of its client, so
  // the client can still be used.
  auto e = AgentModelList().BuildGroupedModel(facts);
  ASSERT_TRUE(e);
  agent::model::Request req;
  req.messages.push_back(agent::model::Message::User("hi"));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto stream = e->Model->GenerateContent(ctx, req);
  ASSERT_TRUE(stream) << stream.error().message();
  stream->Collect(ctx);
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(fake.Requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(fake.Requests()[0].JSON()["model"], "Name");
}

// The synced entries, both providers, call the API where it is served when
// they are called, not where it was at their sync.
TEST(BuildTest, SyncedClientsCallTheLocalAPIWhereItIsServedNow) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, base::Json::parse(R"({"choices":[]})"));
  AgentModelList list;
  std::string served;  // nothing yet: the facts' address
  // Set before the sync, because each client receives the function when it is built. The string is
  // captured by reference, so a later assignment reaches clients that already exist, and it has to
  // outlive their last call.
  list.SetLocalAPIAddress([&] { return served; });
  ASSERT_TRUE(list.ReplaceBrindellSyncedModels(
      {Local("local", "http://127.0.0.1:7/v1"),
       {.Name = "endpoint", .Provider = "openai-compatible", .BaseURL = "http://127.0.0.1:7/v1"}}));
  // While the function returns an empty string, the client falls back on the address from its
  // facts.
  EXPECT_EQ(*std::dynamic_pointer_cast<llamacpp::Model>(list.GetModelByName("local")->Model)->endpointURL(),
            "http://127.0.0.1:7/v1/chat/completions");
  served = fake.URL("/v1");
  // No sync happens after the address changed, so these are the same clients as before. One
  // request from each accounts for the two counted at the end.
  for (const char* name : {"local", "endpoint"}) {
    agent::model::Request req;
    req.messages.push_back(agent::model::Message::User("hi"));
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
    auto stream = list.GetModelByName(name)->Model->GenerateContent(ctx, req);
    ASSERT_TRUE(stream) << name << ": " << stream.error().message();
    stream->Collect(ctx);
  }
  EXPECT_EQ(fake.RequestCount(), 2u);
}

TEST(BuildTest, FactsJSONLeavesOutEmptyFieldsAndTheKey) {
  ModelInfo facts = Local("m");
  facts.APIKey = "secret";
  base::OrderedJson j = facts;
  // The whole text is compared, which pins the field order as well as the absence of the key, the
  // empty strings and the false flags.
  EXPECT_EQ(j.dump(), R"({"name":"m","provider":"brindell","base_url":"http://127.0.0.1:7/v1"})");
  facts.SupportsImageInput = true;
  facts.AgentToolTier = "high";
  j = facts;
  // Goes through text because writing uses the ordered JSON type and reading the plain one. The
  // key was never written, so it comes back empty.
  ModelInfo back = base::Json::parse(j.dump()).get<ModelInfo>();
  EXPECT_TRUE(back.SupportsImageInput);
  EXPECT_EQ(back.AgentToolTier, "high");
  EXPECT_EQ(back.APIKey, "");
}

}  // namespace
}  // namespace brindell::agent::models
