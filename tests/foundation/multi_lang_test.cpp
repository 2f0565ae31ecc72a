/*
 * Tests the language-text loader and its helpers. The loader reads a numbered list of texts from
 * per-language files named "<folder>/<name>_<code>.txt". The cases pin down how lines are split
 * and unescaped, and how a requested language falls back to English file by file and text by text.
 * They also check how the system language comes from the POSIX locale variables and how setting
 * strings and codes map to names and paths. Each fixture test works in a fresh temporary folder
 * and restores the locale environment afterwards. Two further tests check the shipped English and
 * Korean files in the source tree, including the Korean file's byte encoding.
 */
#include "foundation/multi_lang.h"

#include <iconv.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_info.h"

namespace {

using Texts = std::vector<std::string>;

// Ordered by precedence, highest first; SetLocale and TearDown index this array in step with their
// own arrays, so the order must stay the same across all three.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// A temp language folder, with the locale variables saved and set to the "C"
// locale so that the system language is English unless a test says otherwise.
class MultiLangTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kLocaleVariables) {
            const char* value = getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        SetLocale(nullptr, nullptr, "C");
        char pattern[] = "/tmp/sentinex-lang-XXXXXX";
        // mkdtemp rewrites the trailing X characters in place, so pattern holds the created
        // folder's real name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                setenv(kLocaleVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kLocaleVariables[i]);
            }
        }
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing inside TearDown.
        std::filesystem::remove_all(folder_, ignored);
    }

    static void SetLocale(const char* all, const char* messages, const char* lang) {
        const char* values[] = {all, messages, lang};
        for (size_t i = 0; i < 3; ++i) {
            if (values[i] != nullptr) {
                setenv(kLocaleVariables[i], values[i], 1);
            } else {
                unsetenv(kLocaleVariables[i]);
            }
        }
    }

    void WriteLanguageFile(const char* suffix, const std::string& content) {
        // Same naming scheme as BuildLanguageFilePath, so LoadTexts and Select find these files
        // under the name "Sentinex".
        std::ofstream out(folder_ + "/Sentinex_" + suffix + ".txt", std::ios::binary);
        out << content;
    }
    // `count` lines "<prefix><n>", each ending in a line feed.
    static std::string NumberedLines(const std::string& prefix, int count) {
        std::string content;
        for (int i = 0; i < count; ++i) {
            content += prefix + std::to_string(i) + "\n";
        }
        return content;
    }

    std::vector<std::optional<std::string>> saved_;
    std::string folder_;
};

TEST_F(MultiLangTest, ReadsLinesAsTexts) {
    // These cases show that each line loses its last character, which is normally the line feed.
    // So "A\nBC" yields "B", and in CR LF files the CR is also removed. A literal
    // backslash-r-backslash-n pair becomes a real CR LF. Leading, doubled and trailing written
    // breaks collapse, while a lone real CR stays in the text.
    struct Case {
        const char* label;
        std::string content;
        Texts texts;
    } cases[] = {
        {"plain lines", "A\nB\n", {"A", "B"}},
        {"empty file", "", {}},
        {"empty lines stay", "\n\nX\n", {"", "", "X"}},
        {"last line without line feed", "A\nBC", {"A", "B"}},
        {"CR LF line ends", "A\r\nB\r\n", {"A", "B"}},
        {"lone CR is kept", "A\rB\n", {"A\rB"}},
        {"written line break", "A\\r\\nB\n", {"A\r\nB"}},
        {"leading written line break", "\\r\\nA\n", {"A"}},
        {"doubled and trailing breaks", "A\\r\\n\\r\\nB\\r\\n\n", {"A\r\nB"}},
        {"only a written break", "\\r\\n\n", {""}},
        {"break before the dropped character", "A\\r\\nBC", {"A\r\nB"}},
        {"long line",
         std::string(5000, 'x') + "\n",
         {std::string(4093, 'x'), std::string(906, 'x')}},
        {"line of exactly 4094",
         std::string(4094, 'y') + "\nZ\n",
         {std::string(4093, 'y'), "", "Z"}},
    };
    // Long lines are read in pieces of 4094 characters, each losing its last character. 5000 x's
    // plus a line feed become 4094 pieces to 4093, then 907 to 906. A line of exactly 4094 y's
    // leaves its line feed as an empty text of its own.
    for (const auto& c : cases) {
        WriteLanguageFile("ENG", c.content);
        CMultiLang lang;
        // Starting from a non-empty vector checks that LoadTexts replaces the contents rather than
        // appending.
        Texts texts = {"stale"};
        EXPECT_EQ(lang.LoadTexts(folder_, "Sentinex", texts, kLanguageEnglish), kLanguageEnglish)
            << c.label;
        EXPECT_EQ(texts, c.texts) << c.label;
    }
}

TEST_F(MultiLangTest, KoreanRequestedWithOnlyEnglishPresent) {
    WriteLanguageFile("ENG", "Sentinex\nOption\n");
    CMultiLang lang;
    // Korean is requested but has no file, so Select loads English as the primary texts and
    // reports English. With English already primary, no separate fallback list is kept.
    EXPECT_EQ(lang.Select(folder_, "Sentinex", LanguageCodeFromSetting("Korean")),
              kLanguageEnglish);
    EXPECT_EQ(lang.GetLastLoadResult(), kLanguageEnglish);
    EXPECT_EQ(lang.Primary(), (Texts{"Sentinex", "Option"}));
    EXPECT_TRUE(lang.Fallback().empty());
}

TEST_F(MultiLangTest, ShortPrimaryFallsBackToEnglish) {
    std::string korean = NumberedLines("K", 10);
    // Swaps the three characters "K3\n" for a bare line feed, keeping ten lines with text 3 empty.
    korean.replace(korean.find("K3\n"), 3, "\n");  // text 3 is present but empty
    WriteLanguageFile("KOR", korean);
    WriteLanguageFile("ENG", NumberedLines("E", 42));
    CMultiLang lang;
    ASSERT_EQ(lang.Select(folder_, "Sentinex", kLanguageKorean), kLanguageKorean);
    EXPECT_EQ(lang.GetText(0), "K0");
    EXPECT_EQ(lang.GetText(3), "");
    EXPECT_EQ(lang.GetText(9), "K9");
    // Index 20 is past the ten Korean texts, so GetText takes it from the English fallback. Index
    // 3 above exists in Korean but is empty, and it is not replaced. Indexes beyond both lists, or
    // negative ones, give an empty string.
    EXPECT_EQ(lang.GetText(20), "E20");
    EXPECT_EQ(lang.GetText(41), "E41");
    EXPECT_EQ(lang.GetText(42), "");
    EXPECT_EQ(lang.GetText(-1), "");
}

TEST_F(MultiLangTest, NoExplicitLanguageFollowsTheSystem) {
    WriteLanguageFile("KOR", "K0\n");
    WriteLanguageFile("ENG", "E0\nE1\n");
    SetLocale(nullptr, nullptr, "ko_KR.UTF-8");
    CMultiLang lang;
    // "Auto" maps to the no-language code, which Select resolves through the system locale. Here
    // that gives Korean with English as fallback for text 1.
    EXPECT_EQ(lang.Select(folder_, "Sentinex", LanguageCodeFromSetting("Auto")), kLanguageKorean);
    EXPECT_EQ(lang.GetText(0), "K0");
    EXPECT_EQ(lang.GetText(1), "E1");

    SetLocale(nullptr, nullptr, "C");
    // Under the C locale the system language is English, so English becomes primary and the
    // fallback list is emptied again.
    EXPECT_EQ(lang.Select(folder_, "Sentinex", kLanguageNone), kLanguageEnglish);
    EXPECT_EQ(lang.GetText(0), "E0");
    EXPECT_TRUE(lang.Fallback().empty());
}

TEST_F(MultiLangTest, NoFilesGiveEmptyTexts) {
    CMultiLang lang;
    EXPECT_EQ(lang.Select(folder_ + "/missing", "Sentinex", kLanguageKorean), kLanguageNone);
    EXPECT_EQ(lang.GetLastLoadResult(), kLanguageNone);
    EXPECT_EQ(lang.GetText(0), "");
    EXPECT_TRUE(lang.Primary().empty());
    EXPECT_TRUE(lang.Fallback().empty());
}

TEST_F(MultiLangTest, SystemLanguageFromTheLocale) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        int code;
    } cases[] = {
        {nullptr, nullptr, nullptr, kLanguageEnglish},
        {nullptr, nullptr, "C", kLanguageEnglish},
        {nullptr, nullptr, "ko_KR.UTF-8", kLanguageKorean},
        {nullptr, nullptr, "ko_KR.eucKR", kLanguageKorean},
        {nullptr, nullptr, "ja_JP.UTF-8", kLanguageJapanese},
        {nullptr, nullptr, "de_DE@euro", kLanguageGerman},
        {nullptr, nullptr, "fr_FR", kLanguageFrench},
        {nullptr, nullptr, "es_ES.UTF-8", kLanguageSpanish},
        {nullptr, nullptr, "it_IT.UTF-8", kLanguageItalian},
        {nullptr, nullptr, "zh_CN.GB18030", kLanguageChinese},
        {nullptr, nullptr, "pl", kLanguagePolish},
        {nullptr, nullptr, "en_US.UTF-8", kLanguageEnglish},
        {nullptr, nullptr, "kok_IN", kLanguageEnglish},
        {nullptr, "de_DE.UTF-8", "ko_KR.UTF-8", kLanguageGerman},
        {"fr_FR.UTF-8", "de_DE.UTF-8", "ko_KR.UTF-8", kLanguageFrench},
        {"", "", "ja_JP.UTF-8", kLanguageJapanese},
    };
    // The cases show LC_ALL overriding LC_MESSAGES, which overrides LANG. Empty values count as
    // unset. Only the language part before "_", "." or "@" matters, so "kok_IN" is not Korean and
    // falls to English, like an unset or C locale.
    for (const auto& c : cases) {
        SetLocale(c.all, c.messages, c.lang);
        EXPECT_EQ(GetSystemLanguageCode(), c.code)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST_F(MultiLangTest, NamesAndPaths) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{0, ""},    {1, "ENG"}, {2, "KOR"}, {3, "JAP"}, {4, "GER"}, {5, "FRA"},
                 {6, "SPA"}, {7, "ITA"}, {8, "CHI"}, {9, "POL"}, {10, ""},   {-1, ""}};
    for (const auto& c : cases) {
        // Codes 1 to 9 have three-letter names; 0 and anything out of range give an empty name.
        EXPECT_EQ(GetLanguageCodeName(c.code), c.name) << c.code;
    }
    EXPECT_EQ(BuildLanguageFilePath("/opt/sx/Language", "Sentinex", kLanguageKorean),
              "/opt/sx/Language/Sentinex_KOR.txt");
    EXPECT_EQ(BuildLanguageFilePath("/opt/sx/Language", "Sentinex", kLanguageNone), "");
    // An empty folder means the folder of the running executable.
    EXPECT_EQ(BuildLanguageFilePath("", "Sentinex", kLanguageEnglish),
              GetExecutableFolder() + "/Sentinex_ENG.txt");
}

TEST_F(MultiLangTest, LanguageSettingTexts) {
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"", 0},        {"Auto", 0},    {"auto", 0},      {"English", 1},
                 {"ENGLISH", 1}, {"korean", 2},  {"Chinese", 8},   {"Japanese", 0},
                 {"German", 0},  {" Korean", 0}, {"Englishman", 0}};
    for (const auto& c : cases) {
        // Matching ignores case but needs the whole word. Only English, Korean and Chinese are
        // recognised here; everything else, including "Japanese", " Korean" and "Englishman",
        // gives code 0 like "Auto".
        EXPECT_EQ(LanguageCodeFromSetting(c.text), c.code) << c.text;
    }
}

// Converts with iconv; nullopt when the text does not convert.
std::optional<std::string> Convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    // The unique_ptr runs iconv_close on every return path once the descriptor is open.
    std::unique_ptr<void, int (*)(iconv_t)> owner(cd, iconv_close);
    std::string in = text;
    // Four bytes per input byte plus slack leaves room for the largest growth expected between the
    // encodings used here, so a full output buffer should not stop the conversion.
    std::string out(text.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    // A failed call, as iconv reports for an invalid or incomplete byte sequence in the input,
    // turns the whole result into nullopt.
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        return std::nullopt;
    }
    // outLeft is the unused tail of the buffer, so this trims the output to the bytes actually
    // written.
    out.resize(out.size() - outLeft);
    return out;
}

TEST(LanguageFilesTest, ShippedFilesHoldEveryText) {
    constexpr size_t kTextCount = 85;
    const std::string folder = std::string(SENTINEX_SOURCE_DIR) + "/lang";
    for (int code : {kLanguageEnglish, kLanguageKorean}) {
        std::ifstream in(BuildLanguageFilePath(folder, "Sentinex", code), std::ios::binary);
        const std::string raw{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(raw.empty()) << code;
        // The loader always drops a line's final character, so a file ending without a line feed
        // would lose the last letter of its final text.
        EXPECT_EQ(raw.back(), '\n') << code;  // the last character of each line is dropped

        CMultiLang lang;
        Texts texts;
        ASSERT_EQ(lang.LoadTexts(folder, "Sentinex", texts, code), code);
        // The count is fixed so that every text index the program asks for exists in both shipped
        // files.
        ASSERT_EQ(texts.size(), kTextCount) << code;
        EXPECT_EQ(texts[0], "Sentinex") << "text 0 must equal the main window's caption";
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_FALSE(texts[i].empty()) << code << " text " << i;
        }
    }
}

TEST(LanguageFilesTest, KoreanFileIsCp949) {
    const std::string path = std::string(SENTINEX_SOURCE_DIR) + "/lang/Sentinex_KOR.txt";
    std::ifstream in(path, std::ios::binary);
    const std::string cp949{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(cp949.empty());
    const auto utf8 = Convert(cp949, "CP949", "UTF-8");
    ASSERT_TRUE(utf8.has_value()) << "not valid CP949";
    EXPECT_NE(utf8->find("\n시작\n"), std::string::npos);  // text 2, the start button
    // Converting back and getting the identical bytes confirms the file decodes as CP949 without
    // loss or substitution.
    EXPECT_EQ(Convert(*utf8, "UTF-8", "CP949"), cp949);
}

}  // namespace
