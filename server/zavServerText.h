// Conversions between the operator's UTF-8 (command line, demo data) and the GBK bytes the server stores and
// sends.  Packet texts are never converted: the server keeps the bytes as they arrived.
#pragma once

#include <QByteArray>
#include <QString>

namespace zav::server {

// GBK bytes of the text, cut to at most maxBytes without splitting a two-byte character; nullopt-like empty
// result with ok = false when a character has no GBK form.
QByteArray ToGbk(const QString& text, int maxBytes = 255, bool* ok = nullptr);
QString FromGbk(const QByteArray& bytes);

}  // namespace zav::server
