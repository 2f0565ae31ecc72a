// Loading a settings file costs memory linear in its size whatever its shape:
// each shape is loaded in a child process whose peak resident growth must stay
// within kMaxGrowthPerByte times the file's size. The child's address space
// is capped, so a load that would need far more fails in a moment instead of
// exhausting the machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/xml_document.h"
#include "load/settings_load_figures.h"
#include "support/temp_folder.h"

namespace {

constexpr long kMaxGrowthPerByte = 10;
// What a child's first steps touch anyway (its stack, copied pages).
constexpr long kBaseGrowthKiB = 2 * 1024;
constexpr long kAddressLimitBytes = 1024L * 1024 * 1024;
constexpr size_t kMiB = 1024 * 1024;

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

TEST(SettingsMemoryTest, LoadingGrowsLinearlyWithTheFileForEveryShape) {
    if (UnderSanitizer()) {
        GTEST_SKIP() << "a sanitizer's shadow memory and quarantine distort resident sizes";
    }
    struct Case {
        const char* shape;
        std::string text;
        bool loaded;
    };
    std::string siblings = "<Settings>";
    while (siblings.size() < 2 * kMiB) {
        siblings += "<b/>";
    }
    siblings += "</Settings>";
    std::vector<Case> cases;
    cases.push_back({"one chain nested 2 MiB deep", NestedSettingsText(2 * kMiB, 1 << 30), false});
    cases.push_back(
        {"chains nested as deep as allowed", NestedSettingsText(2 * kMiB, kMaxXmlDepth), true});
    cases.push_back({"empty sibling elements", std::move(siblings), true});
    cases.push_back({"flat settings", FlatSettingsText(8 * kMiB), true});

    TempFolder folder;
    const std::string path = folder / "AppSettings.xml";
    for (Case& c : cases) {
        WriteWholeFile(path, c.text);
        const long bytes = static_cast<long>(c.text.size());
        c.text = {};
        const SettingsLoadFigures figures =
            MeasureSettingsLoad(path, {"Setting"}, kAddressLimitBytes);
        ASSERT_TRUE(figures.measured) << c.shape << ": the load did not finish";
        EXPECT_EQ(c.loaded, figures.loaded) << c.shape;
        EXPECT_LE(figures.peakGrowthKiB, kMaxGrowthPerByte * bytes / 1024 + kBaseGrowthKiB)
            << c.shape << ", " << bytes << " bytes";
    }
}

}  // namespace
