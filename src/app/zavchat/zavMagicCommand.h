// The magic emoticon command of zavchat, on a signed-in client:
//   magic TO NUMBER   sends magic emoticon NUMBER to the friend TO and waits up to 5 s for the server's answer,
//                     whose text it prints
// Exit code: the server's result (0 sent, 5 the friend is not online, 6 no such magic emoticon, 7 balance too low,
// or another code the server gives); 4 when no answer came, 64 for bad arguments.
#pragma once

#include <QStringList>

class TChatClient;

int MagicCommand(TChatClient& client, const QStringList& args);
