// Inbound handlers log a packet their reader refused and leave it alone.
#pragma once

#include "uPackBuffer.h"
#include "zavDebug.h"

template <class T>
bool Parsed(const TParseResult<T>& answer, const char* what)
{
  if (!answer)
    DebugError(QLatin1String(what) + QStringLiteral(": ") + answer.error());
  return answer.ok();
}
