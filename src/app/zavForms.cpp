#include "zavForms.h"

#include "ChatIMData.h"
#include "zavDebug.h"
#include "zavHotKeyX11.h"
#include "zavPaths.h"
#include "zavSoundPlayerQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QAudioDevice>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TdatChatIM* datChatIM = nullptr;

// ---- TfrmChatIM ---------------------------------------------------------------------------------------------

TfrmChatIM::TfrmChatIM(const QString& exeDir, QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmChatIM"));
    // The window's own set-up comes first, then the program-wide objects.
    BuildLoginPanel();
    player_ = std::make_unique<TQtSoundPlayer>();
    hotKeys_ = std::make_unique<THotKeyX11>();
    TDeviceQuery devices{[] { return !QMediaDevices::audioOutputs().isEmpty(); },
                         [] { return !QMediaDevices::videoInputs().isEmpty(); }};
    shell_ = std::make_unique<TAppShell>(exeDir, *player_, hotKeys_.get(), std::move(devices));
    shell_->Create(this);
    setWindowTitle(ChatCFG->SiteName);
    PlaceOnScreen();
}

TfrmChatIM::~TfrmChatIM()
{
    shell_->Destroy();
    shell_.reset();
    hotKeys_.reset();
    player_.reset();
}

void TfrmChatIM::BuildLoginPanel()
{
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    resize(240, 520);
    PanelLogin = new QWidget(this);
    PanelLogin->setObjectName(QStringLiteral("Form"));
    auto* layout = new QVBoxLayout(PanelLogin);
    auto* caption = new QLabel(QStringLiteral("欢迎使用"), PanelLogin);
    caption->setObjectName(QStringLiteral("Caption"));
    caption->setAlignment(Qt::AlignCenter);
    layout->addStretch(1);
    layout->addWidget(caption);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("用户号码："), PanelLogin), 0, 0);
    cbUserID = new QComboBox(PanelLogin);
    cbUserID->setEditable(true);
    grid->addWidget(cbUserID, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("密    码："), PanelLogin), 1, 0);
    edPassword = new QLineEdit(PanelLogin);
    edPassword->setEchoMode(QLineEdit::Password);
    grid->addWidget(edPassword, 1, 1);
    layout->addLayout(grid);
    cbSavePWD = new QCheckBox(QStringLiteral("记住密码"), PanelLogin);
    cbHideLogin = new QCheckBox(QStringLiteral("隐身登录"), PanelLogin);
    auto* flags = new QHBoxLayout;
    flags->addWidget(cbSavePWD);
    flags->addWidget(cbHideLogin);
    layout->addLayout(flags);
    btnLogin = new QPushButton(QStringLiteral("登录"), PanelLogin);
    layout->addWidget(btnLogin, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    setCentralWidget(PanelLogin);
}

void TfrmChatIM::PlaceOnScreen()
{
    // 20 pixels from the top, 300 pixels left of the screen's right edge.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.right() + 1 - 300, area.top() + 20);
    }
}

void TfrmChatIM::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (firstShow_) {
        firstShow_ = false;
        DebugClear(); // once, while the login panel is prepared
    }
}

void TfrmChatIM::closeEvent(QCloseEvent* event)
{
    const QString refusal = shell_->CloseQuery();
    if (!refusal.isEmpty()) {
        event->ignore();
        ShowNotice(refusal, false, this);
        return;
    }
    shell_->Close();
    event->accept();
}

void TfrmChatIM::ShowNotice(const QString& text, bool modal, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("提示"));
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setStyleSheet(QStringLiteral("QLabel { color: rgb(13, 93, 179); }"));
    box->addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    if (modal)
        box->exec();
    else
        box->open();
}

// ---- the other windows ----------------------------------------------------------------------------------------

TfrmAudio::TfrmAudio(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmAudio"));
    setWindowTitle(QStringLiteral("音频设置"));
}

TfrmSetUserInfo::TfrmSetUserInfo(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmSetUserInfo"));
    setWindowTitle(QStringLiteral("个人设置"));
}

TfrmShowWeb::TfrmShowWeb(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmShowWeb"));
    setWindowTitle(QString());
    resize(392, 266);
}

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

bool LoadSkin(const QString& exeDir)
{
    QFile file(ResolveProgramPath(exeDir, QStringLiteral("Skin/zv2008.qss")));
    if (!file.open(QIODevice::ReadOnly)) {
        DebugError(QStringLiteral("LoadSkin: no skin file in ") + exeDir + QStringLiteral("Skin/"));
        return false;
    }
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    return true;
}
