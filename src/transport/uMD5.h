// MD5 digests (RFC 1321): the raw 16 bytes and the lower-case hexadecimal text used for password digests.
#pragma once

#include <QByteArray>
#include <QString>

// The 16-byte digest of the bytes.
QByteArray MD5Raw(const QByteArray& data);
// The digest as 32 lower-case hexadecimal characters.
QString MD5Hex(const QByteArray& data);
// The digest as 32 upper-case hexadecimal characters (file identifiers).
QString MD5HexUpper(const QByteArray& data);
