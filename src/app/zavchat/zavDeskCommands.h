// The desktop-viewing commands of zavchat, on a signed-in client:
//   share-desktop TO [--seconds S]   invites TO, waits up to 30 s for the answer, then shares the X display DISPLAY
//                                    names for S seconds (default 20) and ends the session
//   view-desktop [--refuse] [--seconds S] [--frames DIR]
//                                    waits up to S seconds (default 60) for an invitation from a friend, accepts it
//                                    (refuses with --refuse), writes every decoded picture to DIR as f00001.png, ...,
//                                    prints the caption's figures once a second; ends when the sharer ends or S
//                                    seconds have passed
// Exit codes: 0 ran and ended, 5 refused or failed, 6 nothing in time.
#pragma once

#include <QStringList>

class TChatClient;

int ShareDesktop(TChatClient& client, const QStringList& args);
int ViewDesktop(TChatClient& client, const QStringList& args);
