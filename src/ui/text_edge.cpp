#include "ui/text_edge.h"

#include "foundation/text_codec.h"

QString AnsiToQString(std::string_view ansi) {
    const std::string utf8 = MbcsToUtf8(ansi);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string QStringToAnsi(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToMbcs(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}
