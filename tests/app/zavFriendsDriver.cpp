// Opens the friend and settings windows of a client signed in to a running zavserver, one after another, and
// saves a picture of each (for looking at them under Xvfb):
//   zav_friends_driver --port P --user N --password PW --out DIR [--http-port H]
#include "zavFriendStack.h"
#include "zavShowWeb.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>

namespace {

// Set once from --out in main and used by Shot for every picture.
QString g_out;

void Shot(QWidget* window, const QString& name)
{
  window->show();
  window->raise();
  // A condition that never holds turns SpinUntil into a plain 700 ms wait that still runs the
  // event loop, so the window can lay out and paint.
  SpinUntil([] { return false; }, 700);  // let the window settle and paint
  // grabWindow(0) takes the whole screen, so windows stacked on top show too; grab() renders the
  // widget alone into the "-window" file. The printed line tells the caller which shot finished.
  const QPixmap picture = window->screen()->grabWindow(0);
  picture.save(g_out + u'/' + name + QStringLiteral(".png"));
  window->grab().save(g_out + u'/' + name + QStringLiteral("-window.png"));
  std::printf("shot %s\n", qPrintable(name));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const auto value = [&](const char* name, const QString& fallback = {}) {
    const int i = args.indexOf(QLatin1String(name));
    // Options come as "name value" pairs, and i > 0 skips the program name. A name that is missing
    // or given last yields the fallback; for example, no --port gives 40000.
    return i > 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
  };
  g_out = value("--out", QStringLiteral("."));
  QDir().mkpath(g_out);
  QTemporaryDir home;
  // The temporary home serves as the program folder, and the cast cuts the port number to 16 bits.
  TFriendStack stack(home.path() + u'/', static_cast<quint16>(value("--port", QStringLiteral("40000")).toInt()));
  if (!stack.SignIn(TUserNo(value("--user", QStringLiteral("10001")).toInt()),
                    value("--password", QStringLiteral("123456")))) {
    std::fprintf(stderr, "driver: sign-in failed\n");
    return 1;
  }

  TfrmFindUser* find = stack.Windows().OpenFindUser();
  find->move(40, 40);
  Shot(find, QStringLiteral("01-find-conditions"));
  find->btnMain->click();
  // The guard is 5 s, and the shot is taken even if no result has arrived by then.
  SpinUntil([&] { return find->lvResult->topLevelItemCount() > 0; }, 5000);
  Shot(find, QStringLiteral("02-find-online"));
  find->btnBack->click();
  find->rbExact->setChecked(true);
  find->edNick->setText(QStringLiteral("王"));
  find->btnMain->click();
  SpinUntil([&] { return find->lvResult->topLevelItemCount() > 0; }, 5000);
  // The first exact match is selected only when the search found one; the main button then tries
  // to add it.
  if (find->lvResult->topLevelItemCount() > 0)
    find->lvResult->setCurrentItem(find->lvResult->topLevelItem(0));
  find->btnMain->click();  // 添加好友 on a friend: refused in the hint line
  Shot(find, QStringLiteral("03-find-exact-already-friend"));
  find->close();

  auto* add = stack.Windows().OpenAddFriend(TUserNo(10003), QStringLiteral("王五"));
  add->move(60, 60);
  Shot(add, QStringLiteral("04-add-friend"));
  add->close();
  auto* validate = stack.Windows().OpenSendValidate(TUserNo(10004), QStringLiteral("赵六"));
  validate->move(60, 60);
  Shot(validate, QStringLiteral("05-send-validate"));
  validate->close();
  stack.Windows().OnFriendNotice(TCmdFriendNotify::KindRequest, 10004, QStringLiteral("赵六"),
                                 QStringLiteral("我是赵六, 加个好友吧"), false);
  // The receive-validate window is looked up only when no modal widget is active; otherwise this
  // shot is skipped.
  if (auto* w = app.activeModalWidget() ? nullptr : stack.Owner().findChild<TfrmReceValidate*>()) {
    w->move(60, 60);
    Shot(w, QStringLiteral("06-receive-validate"));
    w->close();
  }
  stack.Windows().OnFriendNotice(TCmdFriendNotify::KindAdded, 10005, QStringLiteral("新朋友"), {}, false);
  if (auto* w = stack.Owner().findChild<TfrmAddFriendNotify*>()) {
    w->move(60, 60);
    Shot(w, QStringLiteral("07-added-notice"));
    w->close();
  }
  stack.Windows().OnRegistered(10009, QStringLiteral("abc12345"), QStringLiteral("新人"));
  if (auto* w = stack.Owner().findChild<TfrmRegisterNotify*>()) {
    w->move(60, 60);
    Shot(w, QStringLiteral("08-register-notice"));
    w->close();
  }
  auto* info = stack.Windows().OpenUserInfo(TUserNo(10002));
  info->move(60, 60);
  stack.Handlers().SendGetUserInfo(TUserNo(10002));
  // Asks the server for the user's details, and the half-second wait lets the answer reach the
  // open window before the shot.
  SpinUntil([] { return false; }, 500);
  Shot(info, QStringLiteral("09-user-info"));
  info->close();

  TfrmSetUserInfo& settings = stack.Settings();
  settings.move(40, 40);
  settings.show();
  const char* pageNames[] = {"basic", "contact", "validate", "password", "hotkey", "sound", "state"};
  for (int page = 0; page < TfrmSetUserInfo::PageCount; ++page) {
    settings.ShowPage(page);
    if (page == TfrmSetUserInfo::PageHotKey) {
      settings.rbMsgCustom->setChecked(true);
      QKeyEvent press(QEvent::KeyPress, Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier);
      QApplication::sendEvent(settings.edMsgHot, &press);
    }
    if (page == TfrmSetUserInfo::PageState)
      settings.AddState(QStringLiteral("开会中,稍后回复"));
    // Picture names number the pages from 10, so page 0 gives "10-settings-basic". pageNames is
    // indexed by page, so it needs an entry for each of the PageCount pages.
    Shot(&settings, QStringLiteral("1%1-settings-%2").arg(page).arg(QLatin1String(pageNames[page])));
  }
  settings.ShowPage(TfrmSetUserInfo::PagePassword);
  settings.edOldPwd->setText(QStringLiteral("wrong"));
  settings.edNewPwd->setText(QStringLiteral("abcdef12"));
  settings.edConfirmPwd->setText(QStringLiteral("abcdef12"));
  // A wrong old password with matching new ones; the shot records what the window shows after
  // Apply.
  settings.btnApply->click();
  Shot(&settings, QStringLiteral("18-settings-wrong-old-password"));
  settings.ShowPage(TfrmSetUserInfo::PageBasic);
  // The head picker is parented to the settings window and pops up at a point mapped from settings
  // coordinates to the screen.
  auto* heads = new TfrmSelectHead(*stack.Windows().Context().heads, &settings);
  heads->Popup(settings.mapToGlobal(QPoint(120, 80)));
  Shot(heads, QStringLiteral("19-select-head"));
  heads->close();
  settings.close();

  auto* picker = stack.Windows().OpenSelectFriend(&stack.Owner());
  picker->move(500, 40);
  Shot(picker, QStringLiteral("20-select-friend"));
  // Unlike the other windows, the picker is deleted outright after its shot.
  delete picker;

  // The register-page shots run only when --http-port is given, and they are skipped when
  // OpenRegister returns null.
  const QString httpPort = value("--http-port");
  if (!httpPort.isEmpty()) {
    TfrmShowWeb* web = stack.Windows().OpenRegister(QStringLiteral("http://127.0.0.1:%1/").arg(httpPort), true);
    if (web) {
      web->move(40, 40);
      // A fixed 4 s wait lets the page load before its shot.
      SpinUntil([] { return false; }, 4000);
      Shot(web, QStringLiteral("21-register-page"));
      // Fill the form as a user would and send it: the page shows the number, and this client, signed in, is
      // told its new number by the server.
      web->View()->page()->runJavaScript(
          QStringLiteral("document.querySelector('[name=nick]').value='网页新人';"
                         "document.querySelector('[name=password]').value='secret-77';"
                         "document.querySelector('[name=password2]').value='secret-77';"
                         "document.querySelector('form').submit();"));
      TfrmRegisterNotify* notice = nullptr;
      // Waits up to 8 s for the server's register notice under the owner. notice stays null if
      // none arrives, and the page is shot either way.
      SpinUntil([&] { return (notice = stack.Owner().findChild<TfrmRegisterNotify*>()) != nullptr; }, 8000);
      Shot(web, QStringLiteral("22-register-done"));
      if (notice) {
        notice->move(600, 60);
        Shot(notice, QStringLiteral("23-register-notice-from-server"));
      }
      web->close();
    }
  }
  // The exit code is 0 even when a search or notice wait ran out; only a failed sign-in gives 1.
  return 0;
}
