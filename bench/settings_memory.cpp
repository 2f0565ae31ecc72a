// Settings memory: the peak resident growth and the time of loading settings
// files of several shapes into the configuration store, each in a child
// process, as a multiple of the file's size.
//
//   bench_settings_memory [flat MiB]      (default 50)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load/settings_load_figures.h"
#include "support/temp_folder.h"

int main(int argc, char** argv) {
    // A zero or unreadable size still gives 1 MiB.
    const size_t flatMiB = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 50;
    struct Shape {
        const char* name;
        std::string text;
    };
    const size_t kMiB = 1024 * 1024;
    std::vector<Shape> shapes;
    shapes.push_back({"1 MiB, one chain, all nested", NestedSettingsText(kMiB, 200000)});
    shapes.push_back({"1 MiB, chains nested 256 deep", NestedSettingsText(kMiB, 256)});
    shapes.push_back({"1 MiB, chains nested 16 deep", NestedSettingsText(kMiB, 16)});
    std::string siblings = "<Settings>";
    // Appends 4-byte empty elements until the text reaches 1 MiB: about 262,142 of them after the
    // 10-byte opening tag, then the closing tag.
    while (siblings.size() < kMiB) {
        siblings += "<b/>";
    }
    siblings += "</Settings>";
    shapes.push_back({"1 MiB, empty sibling elements", std::move(siblings)});
    shapes.push_back({"flat settings", FlatSettingsText(flatMiB * kMiB)});
    TempFolder folder;
    const std::string path = folder / "AppSettings.xml";
    std::printf("loading settings into the configuration store:\n");
    int failures = 0;
    for (Shape& shape : shapes) {
        WriteWholeFile(path, shape.text);
        const size_t bytes = shape.text.size();
        // Releases the text once it is written; only its size is needed for the ratio.
        shape.text = {};
        const SettingsLoadFigures figures = MeasureSettingsLoad(path, {"Setting"});
        // A load that did not finish counts as a failure; a refused load is printed but does not.
        if (!figures.measured) {
            std::printf("  %-36s %9zu bytes: the load did not finish\n", shape.name, bytes);
            ++failures;
            continue;
        }
        // Peak growth in bytes over file size: 5,120 KiB of growth for a 1 MiB file gives 5.0x.
        const double ratio = figures.peakGrowthKiB * 1024.0 / static_cast<double>(bytes);
        std::printf(
            "  %-36s %9zu bytes: %s, %zu elements, peak resident +%ld KiB (%.1fx the file, "
            "target <= 10x%s), %.2f s\n",
            shape.name, bytes, figures.loaded ? "loaded" : "refused", figures.tokens,
            figures.peakGrowthKiB, ratio, ratio <= 10.0 ? "" : ", MISSED", figures.seconds);
    }
    // A missed 10x target does not change the exit code; only unfinished loads do.
    return failures == 0 ? 0 : 1;
}
