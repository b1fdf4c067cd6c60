// Texts the registries and the store keep have a maximum number of characters; a longer text is cut there,
// never inside a character that takes two UTF-16 units.
#pragma once

#include <QString>

inline QString CutText(const QString& text, qsizetype limit)
{
  if (text.size() <= limit) {
    return text;
  }
  qsizetype n = limit;
  if (n > 0 && text.at(n - 1).isHighSurrogate()) {
    --n;
  }
  return text.left(n);
}
