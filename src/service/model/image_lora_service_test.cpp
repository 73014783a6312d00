// LoRA and custom diffusion model files of an image model through the model service.
#include <gtest/gtest.h>

#include "manager/image_weights.h"
#include "service/model/test_util.h"

namespace brindell::service::model {
namespace {

namespace fs = std::filesystem;

using catalogtest::Cancelled;
using catalogtest::Fake;
using catalogtest::Harness;
using catalogtest::ManifestJSON;
using catalogtest::Record;

// Sets up one image model whose install folder exists and one chat model whose folder is recorded
// but not created on disk. The tests can therefore tell a refused operation from one that made a
// folder on the way.
class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = h_.root / "models" / "sd-turbo";
    fs::create_directories(install_);
    auto sd = Fake("sd-cpp");
    runtime::ModelInfo image = Record(ManifestJSON("sd-turbo", "image-generation", {"sd-cpp"}));
    image.InstallPath = install_.string();
    sd->SetModels({image});
    auto llama = Fake("llama.cpp");
    runtime::ModelInfo chat = Record(ManifestJSON("qwen", "text-generation", {"llama.cpp"}));
    // This path stays absent from the disk; the open test relies on that to show that a refusal
    // creates nothing.
    chat.InstallPath = (h_.root / "models" / "qwen").string();
    llama->SetModels({chat});
    h_.Build({sd, llama});
  }
  ModelService& svc() { return *h_.service; }

  Harness h_;
  fs::path install_;
};

// Runs both folder operations through the same checks: success on the image model, then refusal on
// the chat model.
TEST_F(ImageFilesTest, OpeningAFolderCreatesItAndOpensItFromItsParent) {
  base::Context ctx;
  struct Case {
    const char* family;
    std::function<base::Status(const std::string&)> open;
    const char* dir;
  };
  const Case cases[] = {
      {"lora", [&](const std::string& n) { return svc().OpenImageLoraFolder(ctx, n); }, "loras"},
      {"custom", [&](const std::string& n) { return svc().OpenImageCustomModelFolder(ctx, n); },
       "custom_zimage_models"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.open("sd-turbo")) << c.family;
    // SetUp made only the install folder, so this subfolder can only come from the open call.
    EXPECT_TRUE(fs::is_directory(install_ / c.dir)) << c.family;
    const auto last = h_.Opened().back();
    EXPECT_EQ(last.args, std::vector<std::string>{(install_ / c.dir).string()}) << c.family;
    // The browser is started from the install folder, the parent of the folder shown.
    EXPECT_EQ(last.dir, install_) << c.family;

    // The count is taken after the successful open and compared after the refused one, since the
    // list of opened folders keeps growing across cases.
    const std::size_t before = h_.Opened().size();
    auto chat = c.open("qwen");
    ASSERT_FALSE(chat) << c.family;
    EXPECT_EQ(chat.error().message(), "model qwen does not support text-to-image") << c.family;
    // The lookup error is returned ahead of the folder creation, so not even the model's own
    // folder appears.
    EXPECT_FALSE(fs::exists(h_.root / "models" / "qwen")) << c.family;
    EXPECT_EQ(h_.Opened().size(), before) << c.family;
  }
}

// Follows files through their whole life, with each step building on the one before: two LoRA
// imports give two entries, one deletion leaves one, and the custom model must be imported before
// it can be selected.
TEST_F(ImageFilesTest, ImportListSelectAndDeleteGoThroughTheManager) {
  base::Context ctx;
  const fs::path src = h_.root / "downloads";
  fs::create_directories(src);
  // Both files hold a plain word instead of weights and are still imported, so these checks depend
  // on file names, not on content.
  ASSERT_TRUE(base::WriteFileAtomic(src / "style.safetensors", "lora"));
  ASSERT_TRUE(base::WriteFileAtomic(src / "turbo.gguf", "diffusion"));

  auto lora = svc().ImportImageLora(ctx, "sd-turbo", (src / "style.safetensors").string());
  ASSERT_TRUE(lora) << lora.error().message();
  EXPECT_EQ(lora->Path, "style.safetensors");
  EXPECT_TRUE(fs::exists(src / "style.safetensors"));  // copied, never moved
  auto second = svc().ImportImageLora(ctx, "sd-turbo", (src / "style.safetensors").string());
  ASSERT_TRUE(second);
  // A name already taken gets a numbered suffix instead of replacing the first file, which is why
  // the list below has two entries.
  EXPECT_EQ(second->Path, "style_1.safetensors");
  EXPECT_EQ(svc().ListImageLoras(ctx, "sd-turbo")->size(), 2u);
  // The path climbs out of the LoRA folder and is refused. The count of one after the next
  // deletion shows that only the valid call removed something.
  EXPECT_EQ(svc().DeleteImageLora(ctx, "sd-turbo", "../qwen/x.gguf").error().message(), "invalid LoRA path");
  ASSERT_TRUE(svc().DeleteImageLora(ctx, "sd-turbo", "style.safetensors"));
  EXPECT_EQ(svc().ListImageLoras(ctx, "sd-turbo")->size(), 1u);

  auto custom = svc().ImportImageCustomModel(ctx, "sd-turbo", (src / "turbo.gguf").string());
  ASSERT_TRUE(custom) << custom.error().message();
  ASSERT_TRUE(svc().SetImageCustomModelSelection(ctx, "sd-turbo", custom->Path));
  EXPECT_EQ(*svc().GetImageCustomModelSelection(ctx, "sd-turbo"), "turbo.gguf");
  EXPECT_EQ(svc().ListImageCustomModels(ctx, "sd-turbo")->size(), 1u);
  ASSERT_TRUE(svc().DeleteImageCustomModel(ctx, "sd-turbo", "turbo.gguf"));
  // Deleting the selected file also clears the selection, so a later start does not point at a
  // file that is gone.
  EXPECT_EQ(*svc().GetImageCustomModelSelection(ctx, "sd-turbo"), "");
  ASSERT_TRUE(base::WriteFileAtomic(src / "old.pt", "x"));
  // The file exists and is readable; its extension alone leads to the refusal.
  EXPECT_EQ(catalogtest::ErrorText(svc().ImportImageCustomModel(ctx, "sd-turbo", (src / "old.pt").string())),
            "unsupported image model file type: .pt");
}

// Every operation gets a context that is already cancelled, so the entry check has to answer each
// time. An operation added to the service needs its own row here to be covered.
TEST_F(ImageFilesTest, ACancelledTokenStopsEveryOperationBeforeTheManager) {
  const base::Context done = Cancelled();
  ModelService& s = svc();
  // The operations return different value types. transform with an empty lambda drops the value
  // and keeps the error, turning each result into a plain status that fits one list.
  const std::vector<std::function<base::Status()>> ops = {
      [&] { return s.ListImageLoras(done, "sd-turbo").transform([](auto&&) {}); },
      [&] { return s.ImportImageLora(done, "sd-turbo", "/x.gguf").transform([](auto&&) {}); },
      [&] { return s.DeleteImageLora(done, "sd-turbo", "x.gguf"); },
      [&] { return s.OpenImageLoraFolder(done, "sd-turbo"); },
      [&] { return s.ListImageCustomModels(done, "sd-turbo").transform([](auto&&) {}); },
      [&] { return s.ImportImageCustomModel(done, "sd-turbo", "/x.gguf").transform([](auto&&) {}); },
      [&] { return s.DeleteImageCustomModel(done, "sd-turbo", "x.gguf"); },
      [&] { return s.OpenImageCustomModelFolder(done, "sd-turbo"); },
      [&] { return s.GetImageCustomModelSelection(done, "sd-turbo").transform([](auto&&) {}); },
      [&] { return s.SetImageCustomModelSelection(done, "sd-turbo", ""); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto st = ops[i]();
    // The index in the message is the position in the list above and tells which operation got
    // through.
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "context canceled") << i;
  }
  // Listing would have created the folders.
  EXPECT_FALSE(fs::exists(install_ / "loras"));
  EXPECT_FALSE(fs::exists(install_ / "custom_zimage_models"));
  // Covers the two open operations, whose effect would show in the browser calls.
  EXPECT_TRUE(h_.Opened().empty());
}

}  // namespace
}  // namespace brindell::service::model
