// Golden layouts: a packet built by a body writer, and the fields a reader of the layout tables expects at each
// offset.  Every byte no field covers must be zero.
#pragma once

#include <ostream>

#include "uPackProtocol.h"

#include <QByteArray>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

struct TExpect {
  enum Kind { Int, Real, Text, Raw } kind;
  int offset;
  int width;  // Int: bytes; Text: field size N (the length byte and N bytes are covered)
  qint64 i = 0;
  double d = 0;
  QByteArray bytes;  // Text: the GBK bytes after the length byte; Raw: the bytes at the offset
};

inline TExpect I(int offset, int width, qint64 v)
{
  return {TExpect::Int, offset, width, v, 0, {}};
}
inline TExpect D(int offset, double v)
{
  return {TExpect::Real, offset, 8, 0, v, {}};
}
inline TExpect T(int offset, int n, QByteArray bytes)
{
  return {TExpect::Text, offset, n, 0, 0, std::move(bytes)};
}
inline TExpect R(int offset, QByteArray bytes)
{
  return {TExpect::Raw, offset, 0, 0, 0, std::move(bytes)};
}

struct TGolden {
  std::string name;
  TPackSide side;
  QByteArray packet;
  int length;
  std::vector<TExpect> fields;
  int mustHave;  // a packet cut below this length is refused
  // Empty when the packet reads back to the value it was written from and writes back to the same bytes.
  std::function<QString()> reread;
};

// Test listings show the case by its name, not as a dump of the object's bytes.
inline void PrintTo(const TGolden& golden, std::ostream* os)
{
  *os << golden.name;
}

template <class T>
TGolden G(std::string name, TPackSide side, TCmdCode code, const T& value, int length, std::vector<TExpect> fields,
          int mustHave = -1)
{
  const QByteArray packet = value.Write();
  fields.push_back(I(0, 4, 56));
  fields.push_back(I(4, 4, CodeOf(code)));
  auto reread = [value, packet]() -> QString {
    const auto r = T::Read(packet);
    if (!r) {
      return r.error();
    }
    if (!(r.value() == value)) {
      return QStringLiteral("the value read differs from the value written");
    }
    if (r->Write() != packet) {
      return QStringLiteral("writing the value read gives other bytes");
    }
    return QString();
  };
  return TGolden{std::move(name), side, packet, length, std::move(fields), mustHave < 0 ? length : mustHave, reread};
}

// The sample session values and their places in each header placement, written out from the catalogue.
inline constexpr qint32 kAddr = 0x0100007F;  // 127.0.0.1 as the sockets hold it
inline constexpr quint16 kPort = 40001;
inline constexpr qint32 kKey = 0x11223344;
inline constexpr qint32 kUser = 123456;
inline constexpr qint32 kSession = 777;
inline THeadFields SampleHead()
{
  return THeadFields{kAddr, kPort, kKey, TUserNo{kUser}, TSessionId{kSession}};
}
// The same without the net key, for the S-K placement.
inline THeadFields SampleHeadSK()
{
  return THeadFields{kAddr, kPort, 0, TUserNo{kUser}, TSessionId{kSession}};
}

inline std::vector<TExpect> Join(std::vector<TExpect> a, const std::vector<TExpect>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::vector<TExpect> ExpS()
{
  return {I(8, 4, kAddr), I(12, 2, kPort), I(14, 4, kKey), I(18, 4, kUser), I(22, 4, kSession)};
}
inline std::vector<TExpect> ExpSK()
{
  return {I(8, 4, kAddr), I(12, 2, kPort), I(18, 4, kUser), I(22, 4, kSession)};
}
inline std::vector<TExpect> ExpC()
{
  return {I(18, 4, kSession), I(22, 4, kUser)};
}
