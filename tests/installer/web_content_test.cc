// The page tree compiled into the executable: the built index and its two assets, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "installer/web_content.h"
#include "support.h"

namespace {

using ::testing::HasSubstr;

TEST(WebContent, HoldsTheBuiltIndexAndItsTwoAssetsByteForByte) {
  std::string index, script, style;
  int count = 0;
  for (const auto& f : installer::webContent()) {
    ++count;
    std::string path(f.path);
    // The same bytes as the build's output folder: nothing is read from there at run time.
    EXPECT_EQ(std::string(f.body), testsupport::ReadFile(LUMO_WEB_DIST "/" + path)) << path;
    if (path == "index.html") {
      index = f.body;
    } else if (path.starts_with("assets/index-") && path.ends_with(".js")) {
      script = path;
    } else if (path.starts_with("assets/index-") && path.ends_with(".css")) {
      style = path;
    } else {
      ADD_FAILURE() << "unexpected file " << path;
    }
  }
  EXPECT_EQ(count, 3);
  ASSERT_FALSE(index.empty());
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  // Relative asset paths, so the page works wherever the server mounts the tree.
  EXPECT_THAT(index, HasSubstr("<script type=\"module\" crossorigin src=\"./" + script + "\"></script>"));
  EXPECT_THAT(index, HasSubstr("<link rel=\"stylesheet\" crossorigin href=\"./" + style + "\">"));
  EXPECT_THAT(index, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(index, HasSubstr("<meta charset=\"UTF-8\" />"));
  EXPECT_THAT(index, HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />"));
  EXPECT_THAT(index, HasSubstr("<title>Virel ERP Installer</title>"));
  EXPECT_THAT(index, HasSubstr("<body>\n    <div id=\"root\"></div>\n  </body>"));
}

}  // namespace
