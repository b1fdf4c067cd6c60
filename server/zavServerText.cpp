/*
 * Converts between QString and GBK bytes with Qt's stateless converters, encoding one character at
 * a time so a byte limit never splits a character.
 */
#include "zavServerText.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace zav::server {

QByteArray ToGbk(const QString& text, int maxBytes, bool* ok)
{
    QStringEncoder encoder("GBK", QStringConverter::Flag::Stateless);
    QByteArray out;
    bool good = encoder.isValid();
    // Character by character, so a cut never falls inside a two-byte character.
    for (qsizetype i = 0; good && i < text.size();) {
        // A surrogate pair is encoded as one piece; a high surrogate at the very end goes alone.
        const qsizetype len = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray piece = encoder.encode(QStringView(text).mid(i, len));
        if (encoder.hasError() || piece.isEmpty()) {
            good = false;
            break;
        }
        // Reaching the limit ends the loop with ok still true: with maxBytes 3, "中中" yields only
        // the two bytes of the first character.
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i += len;
    }
    if (ok)
        *ok = good;
    return out;
}

QString FromGbk(const QByteArray& bytes)
{
    QStringDecoder decoder("GBK", QStringConverter::Flag::Stateless);
    // Without a GBK codec, the bytes are read as Latin-1.
    return decoder.isValid() ? decoder.decode(bytes) : QString::fromLatin1(bytes);
}

}  // namespace zav::server
