#pragma once
// CQtTranslations: Qt's own texts (the standard buttons of message boxes,
// the line edits' context menus) in the agent's interface language, from the
// translations Qt installs (Debian package qt6-translations-l10n). Installed
// into the application while the object lives. UI thread only.

#include <QTranslator>
#include <memory>

class CQtTranslations {
  public:
    CQtTranslations();
    ~CQtTranslations();
    CQtTranslations(const CQtTranslations&) = delete;
    CQtTranslations& operator=(const CQtTranslations&) = delete;

    // Installs Qt's texts for `languageCode` (a LanguageCode), replacing those
    // installed before. English, an unknown code or a missing translation
    // leaves Qt's English texts; false then.
    bool Install(int languageCode);
    void Remove();

  private:
    std::unique_ptr<QTranslator> translator_;
};
