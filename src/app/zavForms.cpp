#include "zavForms.h"

#include "ChatIMData.h"
#include "zavDebug.h"
#include "zavPaths.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>

TdatChatIM* datChatIM = nullptr;

// ---- the other windows ----------------------------------------------------------------------------------------

// ---- creation ------------------------------------------------------------------------------------------------

TProgramWindows::TProgramWindows() = default;
TProgramWindows::TProgramWindows(TProgramWindows&&) noexcept = default;

TProgramWindows::~TProgramWindows()
{
  frmShowWeb.reset();
  ::datChatIM = nullptr;
  datChatIM.reset();
  frmSetUserInfo.reset();
  frmAudio.reset();
  frmChatIM.reset();
}

TProgramWindows CreateProgramWindows(const QString& exeDir)
{
  // The main window is a tool window (no task-bar button), which Qt does not count when it looks for the last
  // window: closing a chat or settings window would end the program.  The program ends when the main window closes.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  TProgramWindows windows;
  windows.frmChatIM = std::make_unique<TfrmChatIM>(exeDir);
  windows.frmAudio = std::make_unique<TfrmAudio>();
  windows.frmSetUserInfo = std::make_unique<TfrmSetUserInfo>();
  const QString storePassword = ChatCFG && ChatCFG->StorePassword ? *ChatCFG->StorePassword : DefaultStorePassword();
  windows.datChatIM = std::make_unique<TdatChatIM>(WithoutTrailingSlash(exeDir), storePassword);
  ::datChatIM = windows.datChatIM.get();
  windows.frmShowWeb = std::make_unique<TfrmShowWeb>();
  return windows;
}

bool LoadSkin(const QString& resourceDir)
{
  QFile file(ResolveProgramPath(resourceDir, QStringLiteral("Skin/zv2008.qss")));
  if (!file.open(QIODevice::ReadOnly)) {
    DebugError(QStringLiteral("LoadSkin: no skin file in ") + resourceDir + QStringLiteral("Skin/"));
    return false;
  }
  qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
  // Some widgets lay out text before the skin reaches them (the line edit of an editable combo box, for one) and
  // use the application font then: the skin's own font makes that the same face, looked up once.
  QWidget probe;
  probe.ensurePolished();
  QApplication::setFont(probe.font());
  return true;
}
