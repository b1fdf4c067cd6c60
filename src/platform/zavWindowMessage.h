// Posted window messages: a message number with its two arguments, carried between threads and windows as a
// QEvent of our own type.  A message is posted on any thread and delivered on the thread of the target object;
// a target that is already gone (a null QPointer) is skipped.
//
// Every message is defined once, as a TWindowMessageDef of its number and the types of its two parameters, and
// both the sender (Post) and the receiver (Decode) go through that definition, so the two sides cannot read a
// parameter differently.  A parameter is a value: an integer, a bool, an enum, or a type that specialises
// TWindowMessageParam (a record's number, never the record's address).  Pointers are refused when compiling.
#pragma once

#include "zavHandOff.h"
#include "zavLocalMessages.h"

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// An unused parameter slot: sent as 0, not read.
struct TNoParam {
  friend constexpr bool operator==(TNoParam, TNoParam) = default;
};

// How a parameter type travels in its 64-bit slot: Encode, and Decode (nullopt when the value does not fit the
// type, as a foreign program may send).  Integers, bools and enums are built in; another value type specialises
// it.  Types without one (pointers among them) cannot be message parameters.
template <class T>
struct TWindowMessageParam;

template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
struct TWindowMessageParam<T> {
  static constexpr qint64 Encode(T value) { return static_cast<qint64>(value); }
  static constexpr std::optional<T> Decode(qint64 raw)
  {
    if constexpr (std::is_same_v<T, bool>) {
      return raw != 0;
    } else {
      using TRaw = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
      if (!std::in_range<TRaw>(raw))
        return std::nullopt;
      return static_cast<T>(static_cast<TRaw>(raw));
    }
  }
};

template <>
struct TWindowMessageParam<TNoParam> {
  static constexpr qint64 Encode(TNoParam) { return 0; }
  static constexpr std::optional<TNoParam> Decode(qint64) { return TNoParam{}; }
};

// A type that can be a window message parameter.
template <class T>
concept TWindowMessageValue = requires(T value, qint64 raw)
{
  {
    TWindowMessageParam<T>::Encode(value)
    } -> std::same_as<qint64>;
  {
    TWindowMessageParam<T>::Decode(raw)
    } -> std::same_as<std::optional<T>>;
};

class TWindowMessageEvent : public QEvent {
public:
  // The event type of every window message (registered once per process).
  static QEvent::Type Type();
  // Qt deletes a posted event on the receiving thread, which may not have read it.
  ~TWindowMessageEvent() override { HandOffAcquire(this); }

  int Msg() const { return msg_; }

private:
  template <int, TWindowMessageValue, TWindowMessageValue>
  friend struct TWindowMessageDef;

  TWindowMessageEvent(int msg, qint64 wParam, qint64 lParam);
  static bool Post(QObject* target, int msg, qint64 wParam, qint64 lParam);

  int msg_;
  qint64 wParam_;
  qint64 lParam_;
};

// The message of an event, or nullptr when the event is not a window message.
inline const TWindowMessageEvent* AsWindowMessage(const QEvent* e)
{
  HandOffAcquire(e);  // a message posted by another thread
  return e && e->type() == TWindowMessageEvent::Type() ? static_cast<const TWindowMessageEvent*>(e) : nullptr;
}

// One window message: its number and the types of its first and second parameter.
template <int Number, TWindowMessageValue TFirst = TNoParam, TWindowMessageValue TSecond = TNoParam>
struct TWindowMessageDef {
  static constexpr int Msg = Number;
  using First = TFirst;
  using Second = TSecond;

  struct TArgs {
    TFirst first{};
    TSecond second{};
  };

  // Posts the message to the target; false when the target is null.
  static bool Post(QObject* target, TFirst first, TSecond second)
  {
    return TWindowMessageEvent::Post(target, Number, TWindowMessageParam<TFirst>::Encode(first),
                                     TWindowMessageParam<TSecond>::Encode(second));
  }
  static bool Post(QObject* target, TFirst first) requires std::same_as<TSecond, TNoParam>
  {
    return Post(target, first, TNoParam{});
  }
  static bool Post(QObject* target) requires std::same_as<TFirst, TNoParam> && std::same_as<TSecond, TNoParam>
  {
    return Post(target, TNoParam{}, TNoParam{});
  }

  // The arguments of a message with this number; nullopt for another number or a value that does not fit.
  static std::optional<TArgs> Decode(int msg, qint64 wParam, qint64 lParam)
  {
    if (msg != Number)
      return std::nullopt;
    const std::optional<TFirst> first = TWindowMessageParam<TFirst>::Decode(wParam);
    const std::optional<TSecond> second = TWindowMessageParam<TSecond>::Decode(lParam);
    if (!first || !second)
      return std::nullopt;
    return TArgs{*first, *second};
  }
  static std::optional<TArgs> Decode(const TWindowMessageEvent& m) { return Decode(m.msg_, m.wParam_, m.lParam_); }
  static std::optional<TArgs> Decode(const QEvent* e)
  {
    const TWindowMessageEvent* m = AsWindowMessage(e);
    return m ? Decode(*m) : std::nullopt;
  }
  static std::optional<TArgs> Decode(const TLocalMessage& m) { return Decode(m.Msg, m.WParam, m.LParam); }

  // The frame another program sends over the local socket (data: message 74's nickname and the like).
  static TLocalMessage Local(TFirst first = {}, TSecond second = {}, QByteArray data = {})
  {
    return TLocalMessage{Number, TWindowMessageParam<TFirst>::Encode(first),
                         TWindowMessageParam<TSecond>::Encode(second), std::move(data)};
  }
};

// Handles of windows that travel in requests and come back in the answers: a window takes a handle when it makes
// its first request and keeps it for life.  Handles are never reused, so a late answer for a closed window finds
// nothing rather than a newer window.  Main thread only.
class TWindowHandles {
public:
  // The window's handle, made on first use (positive).
  qint32 HandleOf(QObject* window);
  // The live window of a handle, or nullptr.
  QObject* Find(qint32 handle) const;

private:
  struct TEntry {
    qint32 handle;
    QPointer<QObject> window;
  };
  std::vector<TEntry> entries_;
  qint32 next_ = 1;
};
