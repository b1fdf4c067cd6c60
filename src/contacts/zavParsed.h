// The handlers' common first step: a packet the body reader refused is logged with the reason and left alone.
#pragma once

#include "uPackBuffer.h"
#include "zavDebug.h"

#include <QLatin1String>

template <class T>
bool Parsed(const TParseResult<T>& answer, const char* what)
{
  if (!answer)
    DebugError(QLatin1String(what) + QStringLiteral(": ") + answer.error());
  return answer.ok();
}
