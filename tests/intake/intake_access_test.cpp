// Who may reach the intake: the <Intake> and <Metrics> settings as read from
// Hidden.xml, and the decisions taken from them for connections, pages and
// the Address an alarm names.

#include "intake/intake_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/xml_cfg.h"
#include "delivery/delivery_counters.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// The search restarts one character after each match, so overlapping occurrences are counted too.
size_t CountOccurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Reads `inner` as the root's content of a Hidden.xml.
bool ReadOptions(const std::string& inner, CIntakeOptions& options, std::string& error) {
    // The file is written inside the root element in a temporary folder; "not loaded" marks a
    // failed load apart from a setting GetIntakeOptions refused.
    TempFolder folder;
    const std::string path = folder / "Hidden.xml";
    WriteWholeFile(path, "<Hidden>" + inner + "</Hidden>");
    CXmlCfg hidden;
    if (!hidden.LoadFile(path)) {
        error = "not loaded";
        return false;
    }
    return GetIntakeOptions(hidden, options, error);
}

// Only the port is given: all lists stay empty, there is neither peer matching nor authentication,
// the proxy is trusted, and without TLS Basic authentication is not allowed.
TEST(IntakeOptionsTest, EverySettingIsOffByDefault) {
    CIntakeOptions options;
    std::string error;
    ASSERT_TRUE(ReadOptions("<EventServer><HttpPort>85</HttpPort></EventServer>", options, error));
    EXPECT_TRUE(options.allowedPeers.IsEmpty());
    EXPECT_TRUE(options.metricsPeers.IsEmpty());
    EXPECT_FALSE(options.matchPeerAddress);
    EXPECT_EQ(options.auth, IntakeAuthMode::kNone);
    EXPECT_TRUE(options.trustProxy);
    EXPECT_FALSE(options.UsesTls());
    EXPECT_FALSE(options.BasicAllowed());
}

TEST(IntakeOptionsTest, SettingsAreReadOrRefusedWhole) {
    struct Case {
        const char* label;
        std::string inner;
        bool good;
        std::string error;  // part of the error text
    } cases[] = {
        {"all set",
         "<Intake><AllowedPeers>10.0.0.0/8</AllowedPeers><MatchPeerAddress>1</MatchPeerAddress>"
         "<Gateways>10.0.0.2</Gateways><Auth> Digest </Auth><TrustProxy>0</TrustProxy>"
         "<TlsCertificate>c.pem</TlsCertificate><TlsKey>k.pem</TlsKey>"
         "<TlsClientCa>ca.pem</TlsClientCa></Intake><Metrics><AllowedPeers>10.9.9.9"
         "</AllowedPeers></Metrics>",
         true, ""},
        {"bad peer list", "<Intake><AllowedPeers>10.0.0.0/8 10.1</AllowedPeers></Intake>", false,
         "Intake/AllowedPeers: \"10.1\" is not"},
        {"bad gateways", "<Intake><Gateways>gw</Gateways></Intake>", false, "Intake/Gateways"},
        {"bad metrics list", "<Metrics><AllowedPeers>*</AllowedPeers></Metrics>", false,
         "Metrics/AllowedPeers"},
        {"unknown auth", "<Intake><Auth>ntlm</Auth></Intake>", false,
         "\"ntlm\" is not none, basic or digest"},
        {"key without certificate", "<Intake><TlsKey>k.pem</TlsKey></Intake>", false,
         "Intake/TlsKey needs Intake/TlsCertificate"},
        {"client CA without certificate", "<Intake><TlsClientCa>ca.pem</TlsClientCa></Intake>",
         false, "Intake/TlsClientCa needs Intake/TlsCertificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CIntakeOptions options;
        std::string error;
        EXPECT_EQ(ReadOptions(c.inner, options, error), c.good);
        // The good case expects an empty part, which every error text contains.
        EXPECT_THAT(error, HasSubstr(c.error));
        if (c.good) {
            EXPECT_TRUE(options.allowedPeers.Contains("10.1.2.3"));
            EXPECT_TRUE(options.matchPeerAddress);
            EXPECT_EQ(options.auth, IntakeAuthMode::kDigest);
            EXPECT_FALSE(options.trustProxy);
            EXPECT_EQ(options.tlsClientCa, "ca.pem");
            EXPECT_TRUE(options.BasicAllowed());  // over TLS
            EXPECT_TRUE(options.metricsPeers.Contains("10.9.9.9"));
        }
    }
}

// An empty text parses to an empty list; a parse failure marks the test failed, but the options
// are still returned.
CIntakeOptions Options(const std::string& intake, const std::string& metrics,
                       const std::string& gateways = std::string(), bool match = false) {
    CIntakeOptions options;
    std::string bad;
    EXPECT_TRUE(options.allowedPeers.Parse(intake, bad));
    EXPECT_TRUE(options.metricsPeers.Parse(metrics, bad));
    EXPECT_TRUE(options.gateways.Parse(gateways, bad));
    options.matchPeerAddress = match;
    return options;
}

// An empty intake list admits any connection; metrics peers may connect even when the intake list
// does not hold them, yet they get no alarm page; a set metrics list limits the status pages for
// everyone, listed devices included.
TEST(IntakeAccessTest, ConnectionsAndPagesFollowTheirLists) {
    using Page = CIntakeAccess::Page;
    struct Case {
        const char* label;
        const char* intake;
        const char* metrics;
        const char* peer;
        bool connects;
        bool alarms;
        bool status;
    } cases[] = {
        {"nothing set", "", "", "203.0.113.9", true, true, true},
        {"listed device", "192.168.10.0/24", "", "192.168.10.7", true, true, true},
        {"stranger", "192.168.10.0/24", "", "203.0.113.9", false, false, true},
        {"monitoring host", "192.168.10.0/24", "10.9.9.9", "10.9.9.9", true, false, true},
        {"device kept from the pages", "192.168.10.0/24", "10.9.9.9", "192.168.10.7", true, true,
         false},
        {"pages limited, intake open", "", "10.9.9.9", "203.0.113.9", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CIntakeAccess access;
        access.Apply(Options(c.intake, c.metrics));
        EXPECT_EQ(access.AdmitConnection(c.peer), c.connects);
        // Pages are checked only for peers that connect.
        if (c.connects) {
            EXPECT_EQ(access.AdmitPage(Page::kAlarm, c.peer), c.alarms);
            EXPECT_EQ(access.AdmitPage(Page::kStatus, c.peer), c.status);
        }
    }
}

TEST(IntakeAccessTest, AnAlarmMustNameItsSenderUnlessAGatewaySentIt) {
    struct Case {
        const char* alarmAddress;
        const char* peer;
        bool taken;
    } cases[] = {
        {"192.168.10.7", "192.168.10.7", true},
        {" 192.168.10.7 ", "192.168.10.7", true},
        {"192.168.10.8", "192.168.10.7", false},
        {"192.168.10.8", "192.168.10.2", true},  // the gateway
        {"::ffff:192.168.10.7", "192.168.10.7", true},
        {"2001:DB8::7", "2001:db8::7", true},
        {"camera-7", "192.168.10.7", false},
        {"", "192.168.10.7", false},
        {"192.168.10.7", "", false},  // no peer known: nothing matches
    };
    CIntakeAccess access;
    access.Apply(Options("", "", "192.168.10.2", true));
    for (const Case& c : cases) {
        EXPECT_EQ(access.AlarmMayComeFrom(c.alarmAddress, c.peer), c.taken)
            << c.alarmAddress << " from " << c.peer;
    }
    access.Apply(Options("", ""));  // the switch off again: any Address is taken
    EXPECT_TRUE(access.AlarmMayComeFrom("192.168.10.8", "192.168.10.7"));
}

TEST(IntakeAccessTest, RefusalsAreCountedEachAndLoggedOncePerAddressAMinute) {
    LogCapture log;
    CIntakeAccess access;
    access.Apply(Options("192.168.10.0/24", ""));
    // One counter per refusal reason, read here for refusals by peer list.
    auto& refused = GetIntakeCounters().refused[static_cast<size_t>(IntakeRefusal::kPeer)];
    const uint64_t before = refused.load();
    // 50 tries from each of two addresses give 100 refusals; each address is still logged only
    // once.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(access.AdmitConnection("203.0.113.9"));
        EXPECT_FALSE(access.AdmitConnection("203.0.113.10"));
    }
    EXPECT_EQ(refused.load() - before, 100u);
    const std::string lines = log.Lines();
    EXPECT_EQ(CountOccurrences(lines, "Refused a connection from 203.0.113.9"), 1u) << lines;
    EXPECT_EQ(CountOccurrences(lines, "Refused a connection from 203.0.113.10"), 1u) << lines;
    EXPECT_THAT(lines, HasSubstr("WARN - Refused a connection from 203.0.113.9: not in the "
                                 "allowed peers"));
}

}  // namespace
