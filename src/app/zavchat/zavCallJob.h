// zavchat's calls: "call" invites a friend and "answer" takes a friend's invitation, each running the one-to-one
// call state of the chat window on the shared sender and a viewer, with files for the microphone, the speaker and
// the pictures.  One line on standard output per event: the time, the event (invited, accepted, refused,
// withdrawn, ended), the friend and the kind of call.
#pragma once

#include <QString>
#include <QStringList>

class TChatClient;

struct TCallOptions {
  bool video = false;
  bool refuse = false;
  int seconds = -1;        // streaming time (call: default 10) / waiting and streaming time (answer: default 60)
  int answerSeconds = 30;  // call: how long the invitation waits for an answer
  QString audioIn;         // WAV sent as the microphone, looped; empty: silence
  QString audioOut;        // WAV of what was heard
  QString framesDir;       // every decoded picture of the friend as fNNNNN.png
};

// Exit codes of the call commands, beside those of the program (2, 3, 64).
enum TCallExit { CallOk = 0, CallRefused = 5, CallNoAnswer = 6, CallNoRelay = 7 };

// The options after the command's positional arguments; false with the reason for a bad one.
bool ParseCallOptions(const QStringList& args, TCallOptions& options, QString* why);
int RunCall(TChatClient& client, const QString& to, const TCallOptions& options);
int RunAnswer(TChatClient& client, const TCallOptions& options);
// The command-table forms: "call TO [options]" and "answer [options]".
int CallCommand(TChatClient& client, const QStringList& args);
int AnswerCommand(TChatClient& client, const QStringList& args);
