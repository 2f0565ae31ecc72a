// The Hidden.xml settings of the alarm intake's HTTP server: worker pool,
// request time limits, keep-alive and the listening address.

#include <gtest/gtest.h>

#include <string>

#include "config/local_app_settings.h"
#include "config/xml_cfg.h"
#include "support/temp_folder.h"

namespace {

// Each case writes a Hidden.xml whose EventServer holds HttpPort 85 plus the case's elements,
// loads it and checks all five getters. The "absent" row gives the defaults: 0 workers, 10 header
// seconds, 30 request seconds, 0 keep-alive seconds and an empty address.
TEST(IntakeSettingsTest, ServerSettingsAndTheirDefaults) {
    struct Case {
        const char* label;
        std::string eventServer;  // the inside of <EventServer>
        int workers;
        int headerSeconds;
        int requestSeconds;
        int keepAliveSeconds;
        std::string bindAddress;
    } cases[] = {
        {"absent", "", 0, 10, 30, 0, ""},
        {"set",
         "<WorkerThreads>6</WorkerThreads><HeaderSeconds>4</HeaderSeconds>"
         "<RequestSeconds>12</RequestSeconds><KeepAliveSeconds>5</KeepAliveSeconds>"
         "<BindAddress> ::1 </BindAddress>",
         6, 4, 12, 5, "::1"},
        {"not positive or not numbers",
         "<WorkerThreads>-2</WorkerThreads><HeaderSeconds>0</HeaderSeconds>"
         "<RequestSeconds>soon</RequestSeconds><KeepAliveSeconds></KeepAliveSeconds>"
         "<BindAddress></BindAddress>",
         0, 10, 30, 0, ""},
    };
    // One folder serves every case; each case overwrites the same Hidden.xml before loading it, so
    // no case sees the elements of the one before.
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = folder / "Hidden.xml";
        WriteWholeFile(path, "<Hidden><EventServer><HttpPort>85</HttpPort>" + c.eventServer +
                                 "</EventServer></Hidden>");
        CXmlCfg hidden;
        ASSERT_TRUE(hidden.LoadFile(path));
        EXPECT_EQ(GetEventServerWorkerThreads(hidden), c.workers);
        EXPECT_EQ(GetEventServerHeaderSeconds(hidden), c.headerSeconds);
        EXPECT_EQ(GetEventServerRequestSeconds(hidden), c.requestSeconds);
        EXPECT_EQ(GetEventServerKeepAliveSeconds(hidden), c.keepAliveSeconds);
        // The address is expected trimmed: " ::1 " reads as "::1", and an empty element reads as
        // "".
        EXPECT_EQ(GetEventServerBindAddress(hidden), c.bindAddress);
    }
}

}  // namespace
