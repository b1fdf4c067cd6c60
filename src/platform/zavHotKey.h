// Global hot keys of the main window (identifiers 100 for messages and 200 for screen capture).
#pragma once

class THotKeyHost {
public:
  virtual ~THotKeyHost() = default;
  // modifiers: 1 Alt, 2 Ctrl, 4 Shift (ORed); key: a Windows virtual-key code.  False when not registered.
  virtual bool RegisterHotKey(int id, int modifiers, int key) = 0;
  virtual void UnregisterHotKey(int id) = 0;
};
