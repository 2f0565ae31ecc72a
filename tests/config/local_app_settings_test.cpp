/*
 * Tests the application settings built on the XML settings table: the option getters and setters
 * for database and login values, the JSON lists of mappings, targets and device accounts with
 * their last-ID counters, the folders derived from a base folder, and the Hidden.xml reader with
 * its defaults, range checks and handling of damaged files. The fixture points the base folder at
 * a temporary folder for each test and restores the previous one afterwards, so paths such as
 * GetAppSettingsPath resolve inside it. Tests compare the lines that the log_ member collected.
 * Helpers build mapping rows and find the ".damaged-" copies written beside a file that was
 * rewritten.
 */
#include "config/local_app_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/xml_cfg.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/text_codec.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

class LocalAppSettingsTest : public ::testing::Test {
  protected:
    // The current base folder is kept for TearDown before it is redirected. The Settings folder is
    // created so that saving AppSettings.xml has a folder to write into.
    void SetUp() override {
        previousBase_ = GetBaseFolder();
        SetBaseFolder(folder_.Path());
        std::filesystem::create_directories(GetSettingsFolder());
    }
    // Restores the base folder so later tests see the paths they had before this one changed them.
    void TearDown() override { SetBaseFolder(previousBase_); }

    // Sets only the ID, device address, channel and device key; every other field keeps
    // CAlarmMappingItem's default.
    CAlarmMappingItem Mapping(int id, const std::string& address, int channel,
                              const std::string& key) {
        CAlarmMappingItem item;
        item.SetID(id);
        item.SetAlarmDeviceAddress(address);
        item.SetAlarmChannel(channel);
        item.SetDeviceKey(key);
        return item;
    }

    // Declared first, so it is constructed before the temporary folder and destroyed after it.
    LogCapture log_;
    TempFolder folder_;
    std::string previousBase_;
};

// Loading a file that does not exist succeeds, and every getter gives its default. The port is
// read through GetInt with kDefaultDatabasePort as the fallback and is expected to be 3306. Both
// password getters return plain text.
TEST_F(LocalAppSettingsTest, FreshSettingsGiveTheDefaults) {
    CLocalAppSettings settings;
    ASSERT_TRUE(settings.Load(GetAppSettingsPath()));
    EXPECT_EQ("Auto", settings.Option_GetUILanguage());
    EXPECT_EQ("127.0.0.1", settings.Option_GetDatabaseAddress());
    EXPECT_EQ("root", settings.Option_GetDatabaseLoginID());
    EXPECT_EQ("veltrin", settings.Option_GetDatabaseName());
    EXPECT_EQ("admin", settings.Option_GetSystemLoginID());
    EXPECT_EQ("tovalmerqinsa", settings.Option_GetDatabasePassword());
    EXPECT_EQ("pavro", settings.Option_GetSystemPassword());
    EXPECT_EQ(3306,
              settings.GetInt(kSettingsCategoryGeneral, kOptionDatabasePort, kDefaultDatabasePort));
    EXPECT_TRUE(settings.Option_GetAlarmEventPublisherItems().GetItems().empty());
    EXPECT_TRUE(settings.Option_GetAlarmMappingItems().GetItems().empty());
    EXPECT_EQ(0, settings.Option_GetLastAlarmEventPublisherItemID());
    EXPECT_EQ(0, settings.Option_GetLastAlarmMappingItemID());
    EXPECT_FALSE(std::filesystem::exists(GetAppSettingsPath()));  // reading writes nothing
    EXPECT_EQ("", log_.Lines());
}

// One save of the option dialog's General page on a fresh installation.
TEST_F(LocalAppSettingsTest, GeneralPageFileLayout) {
    CLocalAppSettings settings;
    settings.Load(GetAppSettingsPath());
    // BeginUpdate holds back saving until EndUpdate, so the seven values reach the file in one
    // write.
    settings.BeginUpdate();
    // Category 0 is the General category. Passwords are stored as EncryptPassword's output; the
    // getters later return the plain text.
    settings.SetString(0, kOptionDatabaseAddress, "10.0.0.5");
    settings.SetInt(0, kOptionDatabasePort, 3307);
    settings.SetString(0, kOptionDatabaseLoginID, "dbuser");
    settings.SetString(0, kOptionDatabasePassword, EncryptPassword("dbpass"));
    settings.SetString(0, kOptionDatabaseName, "veltrin");
    settings.SetString(0, kOptionSystemLoginID, "admin");
    settings.SetString(0, kOptionSystemPassword, EncryptPassword("sys"));
    settings.EndUpdate();
    // Builds one Setting block exactly as written: tab indents and CRLF line ends.
    auto setting = [](const std::string& name, const std::string& value) {
        return "\t<Setting>\r\n\t\t<Category>0</Category>\r\n\t\t<Name>" + name +
               "</Name>\r\n\t\t<Value>" + value + "</Value>\r\n\t</Setting>\r\n";
    };
    // Within the category the file lists settings by name, from DatabaseAddress to SystemPassword,
    // not in the order they were set. The port is stored as the decimal text "3307".
    EXPECT_EQ("<Settings>\r\n" + setting("DatabaseAddress", "10.0.0.5") +
                  setting("DatabaseLoginID", "dbuser") + setting("DatabaseName", "veltrin") +
                  setting("DatabasePassword", EncryptPassword("dbpass")) +
                  setting("DatabasePort", "3307") + setting("SystemLoginID", "admin") +
                  setting("SystemPassword", EncryptPassword("sys")) + "</Settings>\r\n",
              ReadWholeFile(GetAppSettingsPath()));
    EXPECT_EQ("dbpass", settings.Option_GetDatabasePassword());
    EXPECT_EQ("sys", settings.Option_GetSystemPassword());
    // The plain database password appears nowhere in the file.
    EXPECT_EQ(std::string::npos, ReadWholeFile(GetAppSettingsPath()).find("dbpass"));
}

// The rows are written as a JSON array in which every field, numbers too, is a string. The quote
// inside "K\"2" is escaped as \", and reloading gives equal rows.
TEST_F(LocalAppSettingsTest, MappingListIsStoredAsJson) {
    CLocalAppSettings settings;
    settings.Load(GetAppSettingsPath());
    CAlarmMappingItems items;
    items.SetItems({Mapping(3, "A1", 1, "K1"), Mapping(7, "A2", 2, "K\"2")});
    ASSERT_TRUE(settings.Option_SetAlarmMappingItems(items));
    EXPECT_EQ(
        "[{\"ID\":\"3\", \"AlarmDeviceAddress\":\"A1\", \"AlarmChannel\":\"1\", "
        "\"DeviceKey\":\"K1\"}, {\"ID\":\"7\", \"AlarmDeviceAddress\":\"A2\", "
        "\"AlarmChannel\":\"2\", \"DeviceKey\":\"K\\\"2\"}]",
        settings.GetValue(kSettingsCategoryLists, kOptionAlarmMappingItems));
    // Inside the XML file, the JSON's quotes are written as &quot; entities.
    EXPECT_NE(std::string::npos,
              ReadWholeFile(GetAppSettingsPath())
                  .find("<Value>[{&quot;ID&quot;:&quot;3&quot;, &quot;AlarmDeviceAddress"));

    // A second object reading the same file has to rebuild the rows from the stored JSON alone.
    CLocalAppSettings reloaded;
    reloaded.Load(GetAppSettingsPath());
    const CAlarmMappingItems read = reloaded.Option_GetAlarmMappingItems();
    ASSERT_EQ(2u, read.GetItems().size());
    EXPECT_TRUE(read.GetItems()[0] == items.GetItems()[0]);
    EXPECT_TRUE(read.GetItems()[1] == items.GetItems()[1]);
    // The last ID is 7, the larger of the saved IDs 3 and 7.
    EXPECT_EQ(7, reloaded.Option_GetLastAlarmMappingItemID());
}

// The targets go in with IDs 3, 9 and 4, and only ID 9 uses a secure session.
TEST_F(LocalAppSettingsTest, TargetListAndLastID) {
    CLocalAppSettings settings;
    settings.Load(GetAppSettingsPath());
    CAlarmEventPublisherItems targets;
    for (int id : {3, 9, 4}) {
        CAlarmEventPublisherItem target;
        target.SetID(id);
        target.SetTargetUrl("https://vms" + std::to_string(id) + ".example:8443");
        target.SetPlainPassword("pw" + std::to_string(id));
        target.SetTargetUseSecureSession(id == 9);
        targets.GetItems().push_back(target);
    }
    ASSERT_TRUE(settings.Option_SetAlarmEventPublisherItems(targets));
    // The last ID is 9, the largest ID, not 4, which comes last in the list.
    EXPECT_EQ(9, settings.Option_GetLastAlarmEventPublisherItemID());
    const CAlarmEventPublisherItems read = settings.Option_GetAlarmEventPublisherItems();
    ASSERT_EQ(3u, read.GetItems().size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(read.GetItems()[i] == targets.GetItems()[i]) << i;
    }
    // Index 1 holds ID 9, and its password reads back in plain text.
    EXPECT_EQ("pw9", read.GetItems()[1].GetPlainPassword());

    // IDs below 1 never raise the last ID.
    CAlarmMappingItems rows;
    // IDs 0 and -5 both stay below 1, so the last mapping ID remains 0.
    rows.SetItems({Mapping(0, "A", 1, "K"), Mapping(-5, "B", 1, "K")});
    settings.Option_SetAlarmMappingItems(rows);
    EXPECT_EQ(0, settings.Option_GetLastAlarmMappingItemID());
}

TEST_F(LocalAppSettingsTest, EmptyAndInvalidLists) {
    CLocalAppSettings settings;
    settings.Load(GetAppSettingsPath());
    // An empty list is stored as an empty value, yet its name is still written to the file.
    // Reading it back gives no items and logs nothing.
    ASSERT_TRUE(settings.Option_SetAlarmEventPublisherItems(CAlarmEventPublisherItems()));
    EXPECT_EQ("", settings.GetValue(kSettingsCategoryLists, kOptionAlarmEventPubItems));
    EXPECT_NE(std::string::npos, ReadWholeFile(GetAppSettingsPath()).find("AlarmEventPubItems"));
    EXPECT_TRUE(settings.Option_GetAlarmEventPublisherItems().GetItems().empty());
    EXPECT_EQ("", log_.Lines());

    // Stores truncated JSON directly. The getter returns an empty list and logs an ERROR, but
    // leaves the stored text as it was.
    settings.SetString(kSettingsCategoryLists, kOptionAlarmMappingItems, "[{\"ID\":\"1\",");
    EXPECT_TRUE(settings.Option_GetAlarmMappingItems().GetItems().empty());
    EXPECT_NE(std::string::npos,
              log_.Lines().find("[CLocalAppSettings::Option_GetAlarmMappingItems]ERROR - Error "
                                "raised when deserialize data synchronizer items.\r\n"));
    EXPECT_EQ("[{\"ID\":\"1\",",
              settings.GetValue(kSettingsCategoryLists, kOptionAlarmMappingItems));
}

// Device accounts are a list like the targets', their passwords stored as
// target passwords are: the file never holds one in clear.
TEST_F(LocalAppSettingsTest, DeviceAccountsAreStoredAsJsonWithEncryptedPasswords) {
    // Each account is a JSON object with Login, Password and Description. The password is
    // encrypted and then passed through EscapeJson. An unset description is written as "".
    CLocalAppSettings settings;
    settings.Load(GetAppSettingsPath());
    EXPECT_TRUE(settings.Option_GetIntakeDeviceAccounts().GetItems().empty());
    CIntakeDeviceAccounts accounts;
    CIntakeDeviceAccount gate;
    gate.SetLogin("gate-1");
    gate.SetPlainPassword("Open Sesame");
    gate.SetDescription("north gate");
    CIntakeDeviceAccount door;
    door.SetLogin("door");
    door.SetPlainPassword("d00r!");
    accounts.SetItems({gate, door});
    ASSERT_TRUE(settings.Option_SetIntakeDeviceAccounts(accounts));
    EXPECT_EQ("[{\"Login\":\"gate-1\", \"Password\":\"" +
                  EscapeJson(EncryptPassword("Open Sesame")) +
                  "\", \"Description\":\"north gate\"}, {\"Login\":\"door\", \"Password\":\"" +
                  EscapeJson(EncryptPassword("d00r!")) + "\", \"Description\":\"\"}]",
              settings.GetValue(kSettingsCategoryLists, kOptionIntakeDeviceAccounts));
    // Neither plain password may appear anywhere in the saved file.
    const std::string file = ReadWholeFile(GetAppSettingsPath());
    EXPECT_EQ(std::string::npos, file.find("Open Sesame"));
    EXPECT_EQ(std::string::npos, file.find("d00r!"));

    CLocalAppSettings reloaded;
    reloaded.Load(GetAppSettingsPath());
    const CIntakeDeviceAccounts read = reloaded.Option_GetIntakeDeviceAccounts();
    // After a reload the accounts compare equal, and the passwords come back decrypted.
    EXPECT_TRUE(read == accounts);
    EXPECT_EQ("Open Sesame", read.GetItems()[0].GetPlainPassword());
    // GetPasswordsByLogin maps each login to its plain password; as std::map keys, "door" sorts
    // before "gate-1".
    EXPECT_EQ((std::map<std::string, std::string>{{"door", "d00r!"}, {"gate-1", "Open Sesame"}}),
              read.GetPasswordsByLogin());

    // An empty list is stored as the empty text; a damaged one gives no
    // account, so no device can pass on it.
    ASSERT_TRUE(settings.Option_SetIntakeDeviceAccounts(CIntakeDeviceAccounts()));
    EXPECT_EQ("", settings.GetValue(kSettingsCategoryLists, kOptionIntakeDeviceAccounts));
    settings.SetString(kSettingsCategoryLists, kOptionIntakeDeviceAccounts, "[{\"Login\":");
    EXPECT_TRUE(settings.Option_GetIntakeDeviceAccounts().GetItems().empty());
    // The log line names the option and states that no account is used.
    EXPECT_NE(std::string::npos,
              log_.Lines().find("[CLocalAppSettings::Option_GetIntakeDeviceAccounts]ERROR - "
                                "IntakeDeviceAccounts is not a valid device account list; no "
                                "device account is used.\r\n"));
}

// A base folder with or without a trailing slash gives the same paths, with exactly one separator
// before each subfolder. TearDown later undoes the SetBaseFolder calls made here.
TEST_F(LocalAppSettingsTest, FoldersAndFiles) {
    for (const std::string base : {"/opt/sentinex", "/opt/sentinex/"}) {
        SetBaseFolder(base);
        EXPECT_EQ("/opt/sentinex/Settings", GetSettingsFolder());
        EXPECT_EQ("/opt/sentinex/Log", GetLogFolder());
        EXPECT_EQ("/opt/sentinex/Language", GetLanguageFolder());
        EXPECT_EQ("/opt/sentinex/Data", GetDataFolder());
        EXPECT_EQ("/opt/sentinex/Settings/AppSettings.xml", GetAppSettingsPath());
        EXPECT_EQ("/opt/sentinex/Settings/AppSettings_Default.xml", GetDefaultAppSettingsPath());
        EXPECT_EQ("/opt/sentinex/Settings/Hidden.xml", GetHiddenSettingsPath());
    }
}

// The temporary folder has no Hidden.xml. LoadHiddenSettings writes the default document, which
// holds only HttpPort 85, with tab indents and CRLF ends. Every other getter falls back to its
// default: peer verification on, no CA file, 256 workers, 1048576 request bytes and the default
// password key.
TEST_F(LocalAppSettingsTest, MissingHiddenFileGetsTheDefaultDocument) {
    CXmlCfg hidden;
    LoadHiddenSettings(hidden);
    EXPECT_EQ(
        "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>85</HttpPort>\r\n\t</EventServer>\r\n"
        "</Hidden>\r\n",
        ReadWholeFile(GetHiddenSettingsPath()));
    EXPECT_EQ(85, GetEventServerHttpPort(hidden));
    EXPECT_TRUE(GetTlsVerifyPeer(hidden));
    EXPECT_EQ("", GetTlsCaFile(hidden));
    EXPECT_EQ(256, GetEventServerMaxWorkers(hidden));
    EXPECT_EQ(1048576, GetEventServerMaxRequestBytes(hidden));
    EXPECT_EQ(std::string(kDefaultPasswordKey), GetHiddenPasswordKey(hidden));
}

// The copies "<file>.damaged-YYYYMMDD-HHMMSS" next to `path`, by content.
std::vector<std::string> DamagedCopies(const std::string& path) {
    const std::filesystem::path file(path);
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        // rfind starting at position 0 can only match at the very start, so this is a prefix test.
        if (name.rfind(file.filename().string() + ".damaged-", 0) == 0) {
            copies.push_back(ReadWholeFile(entry.path().string()));
            EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                      entry.status().permissions())
                << name;
        }
    }
    return copies;
}

// Deletes earlier copies so that each case in HiddenFileContents counts only the copies it made
// itself.
void RemoveDamagedCopies(const std::string& path) {
    const std::filesystem::path file(path);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) ==
            0) {
            std::filesystem::remove(entry.path());
        }
    }
}

// Nests 300 Hidden tags, past the 256 levels that the expected log line names.
std::string TooDeep() {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "<Hidden>";
    }
    return text;
}

// Ports from 1 to 65535 are taken, with blanks around them allowed. An empty value, a non-number,
// trailing junk, 0, a negative value, a value above the range or one wider than any int each give
// 85 and an ERROR that quotes the value. A missing HttpPort gives 85 silently. A file that is
// damaged but partly readable keeps what was read (8081), logs a WARN and stays as it is. An empty
// file, text that is not XML and nesting that is too deep each replace the file with the default
// and copy the old text aside.
TEST_F(LocalAppSettingsTest, HiddenFileContents) {
    struct Case {
        std::string text;
        bool rewritten;  // replaced by the default document, the old one copied aside
        int port;
        std::string logged;  // a line part that must be logged ("" for none expected)
    };
    const std::string file = GetHiddenSettingsPath();
    // The expected line quotes the raw value, blanks included, between single quotes.
    auto badPort = [&](const std::string& value) {
        return "ERROR - HttpPort '" + value + "' in '" + file +
               "' is not a port number from 1 to 65535; the default 85 is used.\r\n";
    };
    auto port = [](const std::string& value) {
        return "<Hidden><EventServer><HttpPort>" + value + "</HttpPort></EventServer></Hidden>";
    };
    const std::vector<Case> cases = {
        {port("8080"), false, 8080, ""},
        {port("1"), false, 1, ""},
        {port("65535"), false, 65535, ""},
        {port(" 443 "), false, 443, ""},
        {port(""), false, 85, badPort("")},
        {port("abc"), false, 85, badPort("abc")},
        {port(" 90x"), false, 85, badPort(" 90x")},
        {port("0"), false, 85, badPort("0")},
        {port("-1"), false, 85, badPort("-1")},
        {port("65536"), false, 85, badPort("65536")},
        {port("70000"), false, 85, badPort("70000")},
        {port("99999999999999999999"), false, 85, badPort("99999999999999999999")},
        {"<Hidden><EventServer></EventServer></Hidden>", false, 85, ""},
        {"<Hidden><EventServer><HttpPort>8081</HttpPort></Broken>", false, 8081,
         "WARN - Damaged '" + file +
             "' xml [error near line 1]: unexpected closing tag </Broken>. Kept 3 elements"},
        {"", true, 85, "ERROR - Error raised when read '" + file + "' xml.\r\n"},
        {"not xml", true, 85,
         "ERROR - Damaged '" + file + "' xml [error near line 1]: root tag missing."},
        {TooDeep(), true, 85,
         "ERROR - Damaged '" + file +
             "' xml [error near line 1]: elements nested deeper than 256. Kept nothing."},
    };
    // Each case gets a fresh capture and removes the copies made before it, so the log and copy
    // checks see only this case.
    for (const Case& c : cases) {
        const LogCapture log;
        RemoveDamagedCopies(file);
        WriteWholeFile(file, c.text);
        CXmlCfg hidden;
        LoadHiddenSettings(hidden);
        EXPECT_EQ(c.port, GetEventServerHttpPort(hidden)) << c.text;
        // A rewritten file holds exactly kDefaultHiddenSettings; any other file stays byte for
        // byte as the case wrote it.
        EXPECT_EQ(c.rewritten ? std::string(kDefaultHiddenSettings) : c.text, ReadWholeFile(file))
            << c.text;
        // A rewrite leaves exactly one copy holding the old text; any other case leaves none.
        EXPECT_EQ(c.rewritten ? std::vector<std::string>{c.text} : std::vector<std::string>{},
                  DamagedCopies(file))
            << c.text;
        // A case that expects no line only checks that no ERROR appears, so WARN lines may still
        // be logged.
        if (c.logged.empty()) {
            EXPECT_EQ(std::string::npos, log.Lines().find("ERROR")) << log.Lines();
        } else {
            EXPECT_NE(std::string::npos, log.Lines().find(c.logged)) << log.Lines();
        }
    }
    // A missing file is a first start, not a fault: the defaults, without an ERROR line.
    const LogCapture log;
    // Removing the file brings back the first-start path; the file is rewritten with the defaults
    // and an INFO-style line, not an ERROR.
    std::filesystem::remove(file);
    CXmlCfg hidden;
    LoadHiddenSettings(hidden);
    EXPECT_EQ(std::string(kDefaultHiddenSettings), ReadWholeFile(file));
    EXPECT_EQ(std::string::npos, log.Lines().find("ERROR")) << log.Lines();
    EXPECT_NE(std::string::npos, log.Lines().find("is missing: written with the defaults"));
}

// A PasswordKey the cipher refuses is named at start-up, never shown, and the
// key in use stays.
TEST_F(LocalAppSettingsTest, PasswordKeyOfTheWrongLengthIsLogged) {
    // A 24-byte key is applied. An empty element counts as applied and keeps the default, logging
    // nothing. Keys of 12 and 25 bytes are refused, the default stays in use, and the log gives
    // the length but never the key.
    struct Case {
        std::string key;
        bool applied;
        std::string inUse;
    };
    const std::string good = "0123456789abcdefghijklmn";
    const std::vector<Case> cases = {
        {good, true, good},
        {"", true, std::string(kDefaultPasswordKey)},
        {"short-secret", false, std::string(kDefaultPasswordKey)},
        {good + "x", false, std::string(kDefaultPasswordKey)},
    };
    for (const Case& c : cases) {
        const LogCapture log;
        // Every case starts from the default key, so a key applied in an earlier case cannot
        // change what this one expects.
        SetPasswordKey(kDefaultPasswordKey);
        CXmlCfg hidden;
        ASSERT_TRUE(hidden.ToCfg("<Hidden><Security><PasswordKey>" + c.key +
                                 "</PasswordKey></Security></Hidden>"));
        EXPECT_EQ(c.applied, ApplyHiddenPasswordKey(hidden)) << c.key;
        EXPECT_EQ(c.inUse, GetPasswordKey()) << c.key;
        if (c.applied) {
            EXPECT_EQ("", log.Lines());
        } else {
            // The line gives only the byte count; the key's text is never in it.
            EXPECT_EQ("[ApplyHiddenPasswordKey]ERROR - PasswordKey in '" + GetHiddenSettingsPath() +
                          "' has " + std::to_string(c.key.size()) +
                          " bytes instead of 24; it is not used.\r\n",
                      log.Lines());
        }
    }
    // Puts the default back, because a key set through SetPasswordKey lasts beyond this test.
    SetPasswordKey(kDefaultPasswordKey);
}

// Every optional element is read: VerifyPeer 0 switches verification off, and the CA file, the
// worker and request-size limits and a 24-byte key are taken as written.
TEST_F(LocalAppSettingsTest, HiddenAdditions) {
    WriteWholeFile(GetHiddenSettingsPath(),
                   "<Hidden>\r\n"
                   "\t<EventServer>\r\n\t\t<HttpPort>8085</HttpPort>\r\n"
                   "\t\t<MaxWorkers>32</MaxWorkers>\r\n"
                   "\t\t<MaxRequestBytes>65536</MaxRequestBytes>\r\n\t</EventServer>\r\n"
                   "\t<Tls>\r\n\t\t<VerifyPeer>0</VerifyPeer>\r\n"
                   "\t\t<CaFile>/etc/sentinex/ca.pem</CaFile>\r\n\t</Tls>\r\n"
                   "\t<Security>\r\n\t\t<PasswordKey>0123456789abcdefghijklmn</PasswordKey>\r\n"
                   "\t</Security>\r\n"
                   "</Hidden>\r\n");
    CXmlCfg hidden;
    LoadHiddenSettings(hidden);
    EXPECT_EQ(8085, GetEventServerHttpPort(hidden));
    EXPECT_FALSE(GetTlsVerifyPeer(hidden));
    EXPECT_EQ("/etc/sentinex/ca.pem", GetTlsCaFile(hidden));
    EXPECT_EQ(32, GetEventServerMaxWorkers(hidden));
    EXPECT_EQ(65536, GetEventServerMaxRequestBytes(hidden));
    EXPECT_EQ("0123456789abcdefghijklmn", GetHiddenPasswordKey(hidden));

    // Empty or non-numeric additions keep their defaults (an empty VerifyPeer
    // never switches verification off).
    WriteWholeFile(GetHiddenSettingsPath(),
                   "<Hidden><EventServer><MaxWorkers>-3</MaxWorkers><MaxRequestBytes>lots"
                   "</MaxRequestBytes></EventServer><Tls><VerifyPeer></VerifyPeer></Tls>"
                   "<Security><PasswordKey></PasswordKey></Security></Hidden>");
    // Values of -3, "lots" and two empty elements are all refused, so each getter gives its
    // default.
    CXmlCfg odd;
    LoadHiddenSettings(odd);
    EXPECT_TRUE(GetTlsVerifyPeer(odd));
    EXPECT_EQ(256, GetEventServerMaxWorkers(odd));
    EXPECT_EQ(1048576, GetEventServerMaxRequestBytes(odd));
    EXPECT_EQ(std::string(kDefaultPasswordKey), GetHiddenPasswordKey(odd));
}

// Only a positive number is taken. A value of 0, a negative value, a non-number or a missing
// element gives 10485760.
TEST_F(LocalAppSettingsTest, LogMaxDayBytesTakesOnlyPositiveNumbers) {
    struct Case {
        const char* text;
        int64_t bytes;
    } cases[] = {
        {"<Hidden><Log><MaxDayBytes>2097152</MaxDayBytes></Log></Hidden>", 2097152},
        {"<Hidden><Log><MaxDayBytes>0</MaxDayBytes></Log></Hidden>", 10485760},
        {"<Hidden><Log><MaxDayBytes>-5</MaxDayBytes></Log></Hidden>", 10485760},
        {"<Hidden><Log><MaxDayBytes>big</MaxDayBytes></Log></Hidden>", 10485760},
        {"<Hidden><EventServer><HttpPort>85</HttpPort></EventServer></Hidden>", 10485760},
    };
    for (const auto& c : cases) {
        WriteWholeFile(GetHiddenSettingsPath(), c.text);
        CXmlCfg hidden;
        LoadHiddenSettings(hidden);
        EXPECT_EQ(GetLogMaxDayBytes(hidden), c.bytes) << c.text;
    }
}

}  // namespace

// The mode is compared without regard to case or surrounding blanks. Concurrency 8 is taken, while
// 17 and 0 are refused. MaxSpoolEvents 0 is refused but MaxEventAgeSeconds 0 is taken. Metrics
// Enabled 0 switches metrics off, while "on" leaves them on. A timeout of 2147483 seconds is
// 2147483000 ms and fits in an int; 2147484 seconds would be 2147484000 ms, which is above
// 2147483647, so the default of 10 stays. RetryInitialMs 90000 is above the default maximum of
// 60000, so the maximum is raised to 90000 as well.
TEST_F(LocalAppSettingsTest, DeliverySettings) {
    struct Case {
        const char* delivery;  // the elements inside <Hidden>
        bool durable;
        int concurrency;
        uint32_t retryInitialMs;
        uint32_t retryMaxMs;
        int64_t maxSpoolEvents;
        int64_t maxEventAgeSeconds;
        bool metrics;
        // Defaults to 10, so only the rows that expect another value give this field.
        int exchangeTimeoutSeconds = 10;
    } cases[] = {
        // No setting: memory, one slot, the documented defaults.
        {"", false, 1, 1000, 60000, 100000, 86400, true},
        {"<Delivery><Mode>durable</Mode><Concurrency>8</Concurrency></Delivery>"
         "<Metrics><Enabled>0</Enabled></Metrics>",
         true, 8, 1000, 60000, 100000, 86400, false},
        {"<Delivery><Mode>DURABLE</Mode><RetryInitialMs>250</RetryInitialMs>"
         "<RetryMaxMs>4000</RetryMaxMs><MaxSpoolEvents>50</MaxSpoolEvents>"
         "<MaxEventAgeSeconds>0</MaxEventAgeSeconds>"
         "<ExchangeTimeoutSeconds>25</ExchangeTimeoutSeconds></Delivery>",
         true, 1, 250, 4000, 50, 0, true, 25},
        // Blanks around the mode do not count (the settings check allows them too).
        {"<Delivery><Mode> Durable </Mode></Delivery>", true, 1, 1000, 60000, 100000, 86400, true},
        // Out of range or unreadable: the defaults.
        {"<Delivery><Mode>disk</Mode><Concurrency>17</Concurrency><RetryInitialMs>-5"
         "</RetryInitialMs><MaxSpoolEvents>0</MaxSpoolEvents><MaxEventAgeSeconds>x"
         "</MaxEventAgeSeconds><ExchangeTimeoutSeconds>0</ExchangeTimeoutSeconds></Delivery>"
         "<Metrics><Enabled>on</Enabled></Metrics>",
         false, 1, 1000, 60000, 100000, 86400, true},
        {"<Delivery><Concurrency>0</Concurrency><ExchangeTimeoutSeconds>-3"
         "</ExchangeTimeoutSeconds></Delivery>",
         false, 1, 1000, 60000, 100000, 86400, true},
        {"<Delivery><ExchangeTimeoutSeconds>ten</ExchangeTimeoutSeconds></Delivery>", false, 1,
         1000, 60000, 100000, 86400, true},
        // A limit whose milliseconds would not fit an int is not taken.
        {"<Delivery><ExchangeTimeoutSeconds>2147484</ExchangeTimeoutSeconds></Delivery>", false, 1,
         1000, 60000, 100000, 86400, true},
        {"<Delivery><ExchangeTimeoutSeconds>2147483</ExchangeTimeoutSeconds></Delivery>", false, 1,
         1000, 60000, 100000, 86400, true, 2147483},
        // A largest delay below the first one is raised to it.
        {"<Delivery><RetryInitialMs>90000</RetryInitialMs></Delivery>", false, 1, 90000, 90000,
         100000, 86400, true},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's XML.
        SCOPED_TRACE(c.delivery);
        WriteWholeFile(GetHiddenSettingsPath(), std::string("<Hidden>") + c.delivery + "</Hidden>");
        CXmlCfg hidden;
        LoadHiddenSettings(hidden);
        const CDeliveryOptions options = GetDeliveryOptions(hidden);
        EXPECT_EQ(options.IsDurable(), c.durable);
        EXPECT_EQ(options.concurrency, c.concurrency);
        EXPECT_EQ(options.retryInitialMs, c.retryInitialMs);
        EXPECT_EQ(options.retryMaxMs, c.retryMaxMs);
        EXPECT_EQ(options.maxSpoolEvents, c.maxSpoolEvents);
        EXPECT_EQ(options.maxEventAgeSeconds, c.maxEventAgeSeconds);
        EXPECT_EQ(options.exchangeTimeoutSeconds, c.exchangeTimeoutSeconds);
        EXPECT_EQ(GetMetricsEnabled(hidden), c.metrics);
    }
    // A mode that is neither is said, not silently taken for memory.
    EXPECT_TRUE(log_.Contains("ERROR - Delivery Mode 'disk' in '" + GetHiddenSettingsPath() +
                              "' is neither memory nor durable; memory is used."));
}

// IDs are never given twice: the highest ID ever given outlives the element
// that had it, and two programs saving it keep the higher.
TEST_F(LocalAppSettingsTest, TheHighestIdEverGivenOutlivesItsElement) {
    // The first object saves IDs 1 and 7 and then removes 7, yet the last ID stays at 7.
    const std::string path = GetAppSettingsPath();
    CLocalAppSettings first;
    first.Load(path);
    CAlarmMappingItems rows;
    rows.GetItems().resize(2);
    rows.GetItems()[0].SetID(1);
    rows.GetItems()[1].SetID(7);
    ASSERT_TRUE(first.Option_SetAlarmMappingItems(rows));
    rows.GetItems().pop_back();
    ASSERT_TRUE(first.Option_SetAlarmMappingItems(rows));
    EXPECT_EQ(first.Option_GetLastAlarmMappingItemID(), 7);

    // Both stale and second load the file while the last ID is 7.
    CLocalAppSettings stale;  // read before the next program raised it
    stale.Load(path);
    CLocalAppSettings second;
    second.Load(path);
    // Copies row 1 and gives the copy ID 9; second's save raises the last ID to 9.
    rows.GetItems().push_back(rows.GetItems()[0]);
    rows.GetItems().back().SetID(9);
    ASSERT_TRUE(second.Option_SetAlarmMappingItems(rows));
    CAlarmMappingItems staleRows;
    staleRows.GetItems().resize(1);
    staleRows.GetItems()[0].SetID(8);
    // Stale saves after second with a highest ID of 8. The reread shows that the file's 9 is kept
    // over the stale object's 8.
    ASSERT_TRUE(stale.Option_SetAlarmMappingItems(staleRows));

    CLocalAppSettings reader;
    reader.Load(path);
    EXPECT_EQ(reader.Option_GetLastAlarmMappingItemID(), 9);
    // The counter is stored in the lists category as the decimal text "9".
    EXPECT_EQ(reader.GetString(kSettingsCategoryLists, kOptionLastAlarmMappingItemID, ""), "9");
}
