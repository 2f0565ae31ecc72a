/*
 * Converts texts between the process ANSI code page and QString by way of UTF-8, using the
 * foundation codec helpers in both directions.
 */
#include "ui/text_edge.h"

#include <QStringList>

#include "foundation/text_codec.h"

QString AnsiToQString(std::string_view ansi) {
    const std::string utf8 = MbcsToUtf8(ansi);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString FindUnstorableCharacters(const QString& text) {
    QStringList found;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A pair counts as one character only when a low surrogate really follows, so a lone
        // surrogate is tested on its own.
        const qsizetype length =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                ? 2
                : 1;
        const QString character = text.mid(i, length);
        i += length - 1;
        const QByteArray utf8 = character.toUtf8();
        std::string converted;
        // Each character is converted alone; a failed conversion marks it unstorable, and the
        // contains check lists each such character once.
        if (!ConvertCodePage(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())),
                             "UTF-8", GetAnsiCodePage().c_str(), converted) &&
            !found.contains(character)) {
            found << character;
        }
    }
    return found.join(QLatin1Char(' '));
}

std::string QStringToAnsi(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToMbcs(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}
