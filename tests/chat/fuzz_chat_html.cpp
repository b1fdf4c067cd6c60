// Received chat HTML through the reduction and the viewer's rendering: never a crash, the result is the chat
// format, reducing again changes nothing, and nothing but local emoticon images becomes a tag.
#include "zavChatHtml.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QString html = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString reduced = ReduceChatHtml(html);
  if (ReduceChatHtml(reduced) != reduced)
    std::abort();
  if (!reduced.startsWith(QStringLiteral("<FONT STYLE=\"")) || !reduced.endsWith(QStringLiteral("</FONT>")) ||
      reduced.count(QLatin1Char('<')) != 2)
    std::abort();
  const QString view = ChatHtmlForView(html, true, QStringLiteral("/p/"));
  const qsizetype tags = view.count(QLatin1Char('<'));
  const qsizetype images = view.count(QStringLiteral("<img align=\"middle\" src=\"/p/Emotion"));
  if (tags != 2 + images)
    std::abort();
  return 0;
}
