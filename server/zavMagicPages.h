// What zavserver serves on its HTTP port for magic emoticons: the picker page, listing the catalogue with each
// entry's still picture, name and price, and the movies and pictures themselves from the folder of movies.
//
// The page links every entry as "magic:/" + number + "|", the form the client's picker takes as a pick (the text
// after the first seven characters is the number, up to the "|").  Files are served only under names of the form
// digits + ".swf" or ".svg": nothing outside the folder can be named.
#pragma once

#include "zavRegisterHttp.h"
#include "zavServerTypes.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace zav::server {

class TServerStore;

class TMagicPages {
public:
  // The page and the files live under this path of the HTTP port.
  static inline const QString kPrefix = QStringLiteral("/magic/");
  static inline const QString kPickPrefix = QStringLiteral("magic:/");
  static constexpr qint64 kMaxFile = 8 * 1024 * 1024;

  TMagicPages(TServerStore& store, QString folder);

  // The answer for a GET of the path; nullopt when the path is not one of ours.
  std::optional<THttpPage> Get(const QString& path);

  // The picker page for a catalogue; stills names the entries that have a picture.
  static QByteArray PickerPage(const QList<TMagicEmotion>& catalogue, const QSet<qint32>& stills);
  // "%.4d" of the number: the file name of an entry without its extension.
  static QString FileStem(qint32 number);

private:
  TServerStore& m_store;
  QString m_folder;
};

}  // namespace zav::server
