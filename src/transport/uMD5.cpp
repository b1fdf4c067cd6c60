/*
 * Computes MD5 with OpenSSL's one-shot EVP_Digest and gives it as 16 raw bytes or as hexadecimal
 * text.
 */
#include "uMD5.h"

#include <openssl/evp.h>

QByteArray MD5Raw(const QByteArray& data)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any failure, or a digest length other than 16, yields sixteen zero bytes.
  if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &len, EVP_md5(), nullptr) != 1 ||
      len != 16)
    return QByteArray(16, '\0');  // libcrypto without MD5 is a broken installation, never a caller's fault
  return QByteArray(reinterpret_cast<const char*>(digest), 16);
}

QString MD5Hex(const QByteArray& data)
{
  return QString::fromLatin1(MD5Raw(data).toHex());
}

QString MD5HexUpper(const QByteArray& data)
{
  return QString::fromLatin1(MD5Raw(data).toHex().toUpper());
}
