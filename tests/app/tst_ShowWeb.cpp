// The web window opens only http and https addresses.
#include "zavShowWeb.h"
#include "zavTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

TEST(ShowWeb, OnlyHttpAndHttpsAddressesAreOpened)
{
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:40080/", true},
      {"https://example.org/reg?x=1", true},
      {"HTTP://host/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://host/", false},
      {"http:///nohost", false},
      {"", false},
      {"about:blank", false},
  };
  TfrmShowWeb window;
  for (const auto& [address, web] : cases) {
    const QUrl url(QString::fromUtf8(address));
    EXPECT_EQ(TfrmShowWeb::IsWebAddress(url), web) << address;
    if (!web) {
      // Only refused addresses are handed to Navigate, so no accepted address is ever loaded here.
      EXPECT_FALSE(window.Navigate(url)) << address;
    }
  }
  // OpenUserRegister likewise gives null for a file address.
  EXPECT_EQ(window.View(), nullptr);  // nothing refused ever made a browser
  EXPECT_EQ(OpenUserRegister(QUrl(QStringLiteral("file:///tmp/x.html"))), nullptr);
}

}  // namespace
