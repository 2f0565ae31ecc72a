/*
 * Loads a numbered list of interface texts from per-language files named
 * "<folder>/<base>_<SUFFIX>.txt". Select loads the first readable file among the requested
 * language, the system locale and English. When that file is not English, it also loads English as
 * a second list. GetText reads from the first list and falls back to the English list for indices
 * past its end. A file is read as binary, its CR LF pairs are folded to LF, and it is cut into
 * lines the way a fixed-buffer line reader would. In each line, the written "\r\n" escapes become
 * real line breaks.
 */
#include "foundation/multi_lang.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "foundation/process_info.h"
#include "foundation/string_util.h"

namespace {

struct LanguageName {
    int code;
    const char* suffix;
};

// A code missing from this table has no suffix, so BuildLanguageFilePath returns an empty path for
// it and no file is tried.
constexpr LanguageName kLanguageNames[] = {
    {kLanguageEnglish, "ENG"}, {kLanguageKorean, "KOR"},  {kLanguageJapanese, "JAP"},
    {kLanguageGerman, "GER"},  {kLanguageFrench, "FRA"},  {kLanguageSpanish, "SPA"},
    {kLanguageItalian, "ITA"}, {kLanguageChinese, "CHI"}, {kLanguagePolish, "POL"},
};

// The locale's language prefix ("ko" of "ko_KR.UTF-8") → code.
struct LocaleLanguage {
    const char* prefix;
    int code;
};

constexpr LocaleLanguage kLocaleLanguages[] = {
    {"ko", kLanguageKorean},  {"ja", kLanguageJapanese}, {"de", kLanguageGerman},
    {"fr", kLanguageFrench},  {"es", kLanguageSpanish},  {"it", kLanguageItalian},
    {"zh", kLanguageChinese}, {"pl", kLanguagePolish},
};

struct SettingLanguage {
    const char* text;
    int code;
};

// LanguageCodeFromSetting compares these texts without regard to case.
constexpr SettingLanguage kSettingLanguages[] = {
    {"English", kLanguageEnglish},
    {"Korean", kLanguageKorean},
    {"Chinese", kLanguageChinese},
};

// Four characters in the file (backslash, r, backslash, n), not a real line break.
constexpr std::string_view kLineBreakSequence = "\\r\\n";  // as written in the file

// The file as a text-mode read sees it: CR LF pairs become LF.
std::string ToTextMode(const std::string& raw) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a CR directly followed by LF is dropped; a lone CR stays, so "a\r\nb\rc" becomes
        // "a\nb\rc".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text += raw[i];
    }
    return text;
}

// One text from one line read: the last character dropped, then the written
// line-break sequences turned into CR LF with empty pieces left out.
std::string MakeText(std::string_view line) {
    // Everything from the first NUL on is cut, where a C-string reader would stop.
    line = line.substr(0, line.find('\0'));  // the line is a C string for the reader
    if (!line.empty()) {
        // For a line ended by LF, the dropped character is that LF.
        line.remove_suffix(1);
    }
    if (line.find(kLineBreakSequence) == std::string_view::npos) {
        return std::string(line);
    }
    std::string text;
    size_t start = 0;
    // The escapes "A", "B" joined as A\r\nB in the file give "A" CR LF "B". A trailing escape sets
    // start to size, finds an empty piece, and then start goes past size, which ends the loop.
    while (start <= line.size()) {
        size_t end = line.find(kLineBreakSequence, start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        // Empty pieces are skipped, so leading, trailing or repeated escapes add no blank lines.
        if (end > start) {
            if (!text.empty()) {
                text += "\r\n";
            }
            text.append(line.substr(start, end - start));
        }
        start = end + kLineBreakSequence.size();
    }
    return text;
}

// Splits the file's text the way a line reader with a 4095-byte buffer does:
// each read ends after a line feed or after 4094 characters.
void AppendTexts(const std::string& content, std::vector<std::string>& list) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        end = end == std::string::npos ? content.size() : end + 1;
        // A longer line is cut at kMaxLineLength, and the rest becomes the next text, so a single
        // file line can yield several texts.
        if (end - pos > CMultiLang::kMaxLineLength) {
            end = pos + CMultiLang::kMaxLineLength;
        }
        list.push_back(MakeText(std::string_view(content).substr(pos, end - pos)));
        pos = end;
    }
}

}  // namespace

int CMultiLang::LoadTexts(const std::string& folder, const std::string& baseName,
                          std::vector<std::string>& list, int requestedCode) {
    list.clear();
    std::string chosenPath;
    int chosenCode = kLanguageNone;
    // The first readable file wins. A code with no suffix, such as kLanguageNone, gives an empty
    // path and is skipped.
    for (int code : {requestedCode, GetSystemLanguageCode(), static_cast<int>(kLanguageEnglish)}) {
        std::string path = BuildLanguageFilePath(folder, baseName, code);
        if (!path.empty() && access(path.c_str(), R_OK) == 0) {
            chosenPath = std::move(path);
            chosenCode = code;
            break;
        }
    }
    if (chosenCode == kLanguageNone) {
        return kLanguageNone;
    }
    std::ifstream in(chosenPath, std::ios::binary);
    if (!in) {
        return kLanguageNone;
    }
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching end of file sets eof and fail, which are expected; only bad, a read error, rejects
    // the file.
    if (in.bad()) {
        return kLanguageNone;
    }
    // A text's index is its line position in the file, so GetText callers depend on the line
    // order.
    AppendTexts(ToTextMode(raw), list);
    return chosenCode;
}

int CMultiLang::Select(const std::string& folder, const std::string& baseName, int code) {
    lastLoadResult_ = kLanguageNone;
    primary_.clear();
    fallback_.clear();
    lastLoadResult_ = LoadTexts(folder, baseName, primary_, code);
    // When nothing loaded, English is tried again here, and the fallback list stays empty unless
    // that file has become readable.
    if (lastLoadResult_ != kLanguageEnglish) {
        LoadTexts(folder, baseName, fallback_, kLanguageEnglish);
    }
    return lastLoadResult_;
}

std::string CMultiLang::GetText(int index) const {
    if (index < 0) {
        return "";
    }
    const auto position = static_cast<size_t>(index);
    // With 10 primary texts and 12 fallback texts, index 11 returns fallback_[11] and index 12
    // returns "".
    if (position < primary_.size()) {
        return primary_[position];
    }
    if (position < fallback_.size()) {
        return fallback_[position];
    }
    return "";
}

int GetSystemLanguageCode() {
    // The first of these that is set and not empty names the messages' locale.
    const char* locale = nullptr;
    // The usual locale precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) {
        return kLanguageEnglish;
    }
    const std::string_view language(locale);
    for (const auto& entry : kLocaleLanguages) {
        const std::string_view prefix(entry.prefix);
        // "ko", "ko_KR.UTF-8", "ko.eucKR", "ko@euro", but not "kok_IN".
        if (language.starts_with(prefix) &&
            (language.size() == prefix.size() || language[prefix.size()] == '_' ||
             language[prefix.size()] == '.' || language[prefix.size()] == '@')) {
            return entry.code;
        }
    }
    // Locales that match no prefix, such as "C", "POSIX" or "en_US", map to English.
    return kLanguageEnglish;
}

std::string GetLanguageCodeName(int code) {
    for (const auto& entry : kLanguageNames) {
        if (entry.code == code) {
            return entry.suffix;
        }
    }
    return "";
}

std::string BuildLanguageFilePath(const std::string& folder, const std::string& baseName,
                                  int code) {
    const std::string suffix = GetLanguageCodeName(code);
    if (suffix.empty()) {
        return "";
    }
    // An empty folder means the executable's own folder.
    const std::string base = folder.empty() ? GetExecutableFolder() : folder;
    return FormatString("%s/%s_%s.txt", base.c_str(), baseName.c_str(), suffix.c_str());
}

int LanguageCodeFromSetting(const std::string& text) {
    for (const auto& entry : kSettingLanguages) {
        if (EqualsNoCase(text, entry.text)) {
            return entry.code;
        }
    }
    return kLanguageNone;  // empty, "Auto" and unknown texts: no explicit language
}
