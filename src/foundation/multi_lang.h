#pragma once
// CMultiLang: the numbered user-interface texts of the chosen language, with
// English as the fallback. Files are "<folder>/<base>_<suffix>.txt" in the ANSI
// code page: line n is text n, with its last character (the line feed) dropped;
// a line longer than 4094 characters counts as several texts, and the
// sequence backslash-r backslash-n written in a line stands for a line break.
// Filled on the UI thread during start-up and only read afterwards; nothing is
// logged, and missing files simply leave texts empty.

#include <string>
#include <vector>

// Language codes (0 = none chosen).
enum LanguageCode {
    kLanguageNone = 0,
    kLanguageEnglish = 1,
    kLanguageKorean = 2,
    kLanguageJapanese = 3,
    kLanguageGerman = 4,
    kLanguageFrench = 5,
    kLanguageSpanish = 6,
    kLanguageItalian = 7,
    kLanguageChinese = 8,
    kLanguagePolish = 9,
};

class CMultiLang {
  public:
    CMultiLang() = default;
    virtual ~CMultiLang() = default;

    static constexpr size_t kMaxLineLength = 4094;  // characters read as one text

    // Fills `list` from the first readable file among the requested code, the
    // system's language and English. Returns the code loaded, or 0 (list empty).
    int LoadTexts(const std::string& folder, const std::string& baseName,
                  std::vector<std::string>& list, int requestedCode);
    // Clears both lists, loads the primary list for `code` and, unless that
    // gave English, English into the fallback list. Returns the primary result.
    int Select(const std::string& folder, const std::string& baseName, int code);

    // Text `index`: from the primary list when it has it (even empty), else
    // from the fallback list, else empty.
    std::string GetText(int index) const;
    int GetLastLoadResult() const { return lastLoadResult_; }

    std::vector<std::string>& Fallback() { return fallback_; }
    std::vector<std::string>& Primary() { return primary_; }

  private:
    std::vector<std::string> fallback_;
    std::vector<std::string> primary_;
    int lastLoadResult_ = 0;
};

// The system language from LC_ALL, LC_MESSAGES or LANG (ko 2, ja 3, de 4,
// fr 5, es 6, it 7, zh 8, pl 9, else 1).
int GetSystemLanguageCode();
// "ENG", "KOR", ...; empty for a code without a file.
std::string GetLanguageCodeName(int code);
// "<folder>/<base>_<suffix>.txt" (an empty folder means the executable's
// folder), or empty when the code has no file suffix.
std::string BuildLanguageFilePath(const std::string& folder, const std::string& baseName, int code);
// The code of a "UILanguage" setting, compared ignoring case: "English" 1,
// "Korean" 2, "Chinese" 8; empty, "Auto" and anything else 0.
int LanguageCodeFromSetting(const std::string& text);
