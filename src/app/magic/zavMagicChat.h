// Magic emoticons in the chat windows: the picker opened from a window's "选择魔法表情" button, the sending from a
// one-to-one window, the answers and arrivals shown as blue notices in the window concerned, and the player for
// every one received.  A crowd window opens the picker and sends nothing.  (A multi-person window uses
// TMagicEmotions::SendMulti and the multi signals.)
#pragma once

#include "zavShowFlash.h"

#include <functional>

class QWidget;
class TMagicEmotions;

struct TMagicChatEnv {
  TMagicEmotions* magic = nullptr;
  std::function<QString()> pickerAddress;     // [URL] SelectFlash
  std::function<TMagicMovieSource()> movies;  // where the movies are found
  // Called with each player shown (the tests follow it); optional.
  std::function<void(TfrmShowFlash*)> playerShown;
};

// Connects the handlers' signals to the chat windows (once; a second call replaces the first).
void ConnectMagicChat(TMagicChatEnv env);

// The "选择魔法表情" button of a chat window: the picker at the mouse, with the pick callback of the window's kind.
void SelectFlashFor(QWidget* chatWindow);
