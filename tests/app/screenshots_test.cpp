// Pictures of the program as a desktop shows it (on Xvfb, see xvfb_test_main.cpp): the main window signed in to
// the sandbox with its seeded calendars and events, and both dialogs over a real calendar and event, as PNGs
// into $VANTREL_SCREENSHOTS_DIR (the build folder when unset). scripts/screenshots.sh copies them to docs/.
#include <gtest/gtest.h>

#include <QDialog>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "FGoogleCalendar.h"
#include "duxApp_CalendarViews.h"
#include "app_test_support.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"
#include "../oauth2/oauth2_test_support.h"

namespace {

constexpr int kActionLimitMs = 60000;

std::string PictureFolder() {
  const char* folder = std::getenv("VANTREL_SCREENSHOTS_DIR");
  return folder && *folder ? folder : VANTREL_SCREENSHOTS_DEFAULT;
}

// A picture worth showing: at least aMinimum in size, more than a few colours, and dark ink on it (text).
void ExpectPicture(const QImage& aImage, QSize aMinimum, const char* aWhat) {
  SCOPED_TRACE(aWhat);
  ASSERT_FALSE(aImage.isNull());
  EXPECT_GE(aImage.width(), aMinimum.width());
  EXPECT_GE(aImage.height(), aMinimum.height());
  QSet<QRgb> colours;
  int ink = 0;
  for (int y = 0; y < aImage.height(); ++y)
    for (int x = 0; x < aImage.width(); ++x) {
      const QRgb pixel = aImage.pixel(x, y);
      colours.insert(pixel);
      if (qGray(pixel) < 96) ++ink;
    }
  EXPECT_GT(colours.size(), 16);
  EXPECT_GT(ink, 300);
}

void Save(const QImage& aImage, const std::string& aName) {
  std::filesystem::create_directories(PictureFolder());
  const std::string path = PictureFolder() + "/" + aName;
  // Full compression: the pictures are committed.
  EXPECT_TRUE(aImage.save(ToQ(path), "PNG", 0)) << path;
}

// Takes the picture of the next dialog shown, once it is on the screen, and closes it with Cancel.
class TDialogCamera : public QObject {
public:
  explicit TDialogCamera(std::function<void(QDialog&)> aOnShown) : FOnShown(std::move(aOnShown)) {
    qApp->installEventFilter(this);
  }
  ~TDialogCamera() override { qApp->removeEventFilter(this); }
  bool Taken() const { return FTaken; }

protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    auto* dialog = qobject_cast<QDialog*>(aObject);
    if (aEvent->type() == QEvent::Show && dialog && !FTaken) {
      FTaken = true;
      // After the show has finished: the dialog runs its own loop from here on.
      QTimer::singleShot(0, dialog, [this, dialog] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        FOnShown(*dialog);
        dialog->reject();
      });
    }
    return false;
  }

private:
  std::function<void(QDialog&)> FOnShown;
  bool FTaken = false;
};

class AppScreenshotsTest : public AppSandboxTest {
protected:
  void SetUp() override {
    // Without a font Qt still draws, a box for every letter.
    const QFontMetrics metrics(QApplication::font());
    for (const QChar letter : QString("Vantrel 2026-12-16 15:00"))
      ASSERT_TRUE(letter.isSpace() || metrics.inFont(letter)) << "no font for the pictures' text (fonts-dejavu-core)";
    AppSandboxTest::SetUp();
    Settings = Home.Settings();
    Browser = std::make_unique<TBrowser>(Server->CAFile());
    Window = std::make_unique<TFRMGoogleCalendar>(
        *Settings, [this](const std::string& aURL) { return Browser->Open(aURL); });
    Window->ShowMessage = [this](const std::string& aText) { Messages.push_back(aText); };
    Window->FormCreate();
    UseAppSandbox(Window->Controller(), *Server);
    Window->SetBoxes(SandboxCredentials(*Server, Window->Boxes()));
    Window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
  }
  void TearDown() override {
    Window.reset();
    Browser.reset();
    AppSandboxTest::TearDown();
  }

  // Clicks as the user does and waits until the action it started has ended on the window.
  void Click(QWidget* aWidget, QPoint aAt = {}) {
    ASSERT_NE(aWidget, nullptr);
    QTest::mouseClick(aWidget, Qt::LeftButton, {}, aAt.isNull() ? aWidget->rect().center() : aAt);
    auto* status = Window->findChild<QLabel*>("lblStatus");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Window->Runner().Busy() && status->text().isEmpty(); }, kActionLimitMs));
    ASSERT_TRUE(Messages.empty()) << Messages.front();
  }
  void ClickButton(const char* aName) { Click(Window->findChild<QPushButton*>(aName)); }
  // Clicks the first line of aList that shows aPart; the text of that line.
  QString ClickLine(const char* aList, const QString& aPart) {
    auto* list = Window->findChild<QListView*>(aList);
    EXPECT_NE(list, nullptr) << aList;
    if (!list) return {};
    for (int i = 0; i < list->model()->rowCount(); ++i) {
      const QModelIndex line = list->model()->index(i, 0);
      if (!line.data().toString().contains(aPart)) continue;
      list->scrollTo(line);
      Click(list->viewport(), list->visualRect(line).center());
      return line.data().toString();
    }
    ADD_FAILURE() << aList << " has no line with " << FromQ(aPart);
    return {};
  }
  int LineCount(const char* aList) { return Window->findChild<QListView*>(aList)->model()->rowCount(); }

  TduxQtDispatcherScope Dispatcher{qApp};
  std::unique_ptr<TduxAppSettings> Settings;
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TFRMGoogleCalendar> Window;
  std::vector<std::string> Messages;
};

}  // namespace

TEST_F(AppScreenshotsTest, TheMainWindowAndBothDialogsOverTheSandboxData) {
  ClickButton("btnCalendarRefresh");
  ASSERT_GT(LineCount("listCalendars"), 1);
  const QString calendar = ClickLine("listCalendars", " [Primary]");
  ASSERT_GT(LineCount("listEvents"), 1);
  const QString event = ClickLine("listEvents", "Café");
  ASSERT_FALSE(event.isEmpty());

  const QImage window = Window->grab().toImage();
  ExpectPicture(window, {400, 600}, "main window");
  Save(window, "main-window.png");

  // The dialogs as Edit opens them over the selected calendar and event; Cancel sends nothing.
  struct TDialogCase {
    const char* Button;
    const char* File;
    QString Line;  // the selected line, which shows the item's summary
  };
  for (const TDialogCase& c : {TDialogCase{"btnCalendarEdit", "calendar-dialog.png", calendar},
                               TDialogCase{"btnEventEdit", "event-dialog.png", event}}) {
    SCOPED_TRACE(c.File);
    QString summary;
    TDialogCamera camera([&](QDialog& aDialog) {
      const QImage picture = aDialog.grab().toImage();
      ExpectPicture(picture, {250, 200}, c.File);
      Save(picture, c.File);
      if (auto* box = aDialog.findChild<QLineEdit*>("txtSummary")) summary = box->text();
    });
    ClickButton(c.Button);
    ASSERT_TRUE(camera.Taken());
    EXPECT_FALSE(summary.isEmpty());
    EXPECT_TRUE(c.Line.contains(summary)) << FromQ(c.Line) << " / " << FromQ(summary);
  }
}

TEST_F(AppScreenshotsTest, TheCalendarPageInItsThreeViews) {
  auto* tabs = Window->findChild<QTabWidget*>("pageBody");
  TduxCalendarPage& page = Window->CalendarPage();
  tabs->setCurrentWidget(&page);
  Window->resize(1100, 900);
  ClickButton("btnViewsRefresh");
  ASSERT_NE(page.Store(), nullptr);
  page.GoToday();
  struct TView {
    Qt::Key Key;
    const char* File;
  };
  for (const TView& v : {TView{Qt::Key_1, "calendar-week.png"}, TView{Qt::Key_2, "calendar-month.png"},
                         TView{Qt::Key_3, "calendar-agenda.png"}}) {
    SCOPED_TRACE(v.File);
    QTest::keyClick(page.WeekView(), v.Key);
    ASSERT_FALSE(page.Events().empty()) << "the sandbox's sample events are around this week";
    const QImage picture = page.grab().toImage();
    ExpectPicture(picture, {800, 600}, v.File);
    Save(picture, v.File);
  }
}
