// The history file reader on any bytes: never a crash, and what it reads writes back to a file that reads the same.
#include "ChatHistory.h"
#include "zavChatHtml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto read = ReadHistoryFile(bytes);
  if (!read)
    return 0;
  const auto again = ReadHistoryFile(WriteHistoryFile(read->FriendID, read->FriendName, read->Items));
  if (!again || again->FriendID != read->FriendID || again->Items.size() != read->Items.size())
    std::abort();
  for (const TMessageItem& item : read->Items)
    (void)ReduceChatHtml(item.Content);
  return 0;
}
