/*
 * Maps an interface language code to Qt's locale name and loads Qt's own qtbase catalogue for it
 * from Qt's translations directory into the application. At most one translator is held, and the
 * destructor removes it.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "foundation/multi_lang.h"

namespace {

constexpr const char* kQtBaseCatalogue = "qtbase";

// Qt's locale name of an interface language; empty for English and unknown codes.
const char* QtLocaleName(int languageCode) {
    switch (languageCode) {
        case kLanguageKorean:
            return "ko";
        case kLanguageJapanese:
            return "ja";
        case kLanguageGerman:
            return "de";
        case kLanguageFrench:
            return "fr";
        case kLanguageSpanish:
            return "es";
        case kLanguageItalian:
            return "it";
        case kLanguageChinese:
            return "zh_CN";
        case kLanguagePolish:
            return "pl";
        default:
            return "";
    }
}

}  // namespace

CQtTranslations::CQtTranslations() = default;

CQtTranslations::~CQtTranslations() {
    Remove();
}

bool CQtTranslations::Install(int languageCode) {
    // Removing first means a failed or English Install also drops the earlier language.
    Remove();
    const QString locale = QString::fromLatin1(QtLocaleName(languageCode));
    if (locale.isEmpty()) {
        return false;
    }
    auto translator = std::make_unique<QTranslator>();
    // For Chinese the file name is "qtbase_zh_CN"; if loading fails, the unique_ptr deletes the
    // translator.
    if (!translator->load(QString::fromLatin1(kQtBaseCatalogue) + QLatin1Char('_') + locale,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(translator.get());
    // Held here so the installed translator lives until Remove unregisters it.
    translator_ = std::move(translator);
    return true;
}

void CQtTranslations::Remove() {
    if (translator_) {
        // Unregistered before reset, so the application never keeps a pointer to a deleted
        // translator.
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }
}
