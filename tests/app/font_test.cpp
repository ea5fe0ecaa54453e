// The window's font: emoji in a summary come from the colour emoji font, the rest from the text font.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include "duxApp_Font.h"

namespace {

constexpr const char* kTextFamily = "DejaVu Sans";     // fonts-dejavu-core, no colour emoji in it
constexpr const char* kEmojiFamily = "Noto Color Emoji";  // fonts-noto-color-emoji

// The families that draw aText in aFont, as the window's labels and lists lay it out.
QStringList DrawingFamilies(const QString& aText, const QFont& aFont) {
  QTextLayout layout(aText, aFont);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QStringList families;
  for (const QGlyphRun& run : layout.glyphRuns()) families << run.rawFont().familyName();
  return families;
}

class AppFont : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* family : {kTextFamily, kEmojiFamily})
      ASSERT_TRUE(QFontDatabase::families().contains(family)) << family << " is missing (scripts/deps.sh installs it)";
  }
};

}  // namespace

TEST_F(AppFont, EmojiInASummaryComeFromTheColourEmojiFontAndTheTextFromTheTextFont) {
  const QFont font = WithColourEmojiFallback(QFont(kTextFamily, 10));
  EXPECT_EQ(font.families().value(0), kTextFamily);
  EXPECT_EQ(font.pointSize(), 10);
  for (const QString& summary : {QString::fromUtf8("Party \xF0\x9F\x8E\x89"),            // 🎉
                                 QString::fromUtf8("\xF0\x9F\x9A\x80 Launch review"),      // 🚀
                                 QString::fromUtf8("Trip \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7")}) {  // a flag
    const QStringList drawn = DrawingFamilies(summary, font);
    EXPECT_TRUE(drawn.contains(kEmojiFamily)) << summary.toStdString() << ": " << drawn.join(", ").toStdString();
    EXPECT_TRUE(drawn.contains(kTextFamily)) << summary.toStdString() << ": " << drawn.join(", ").toStdString();
  }
  // Text without emoji is left to the text font alone.
  EXPECT_EQ(DrawingFamilies("Team meeting", font), QStringList{kTextFamily});
}

TEST_F(AppFont, TheEmojiFamilyIsAddedOnce) {
  const QFont once = WithColourEmojiFallback(QFont(kTextFamily, 10));
  const QFont twice = WithColourEmojiFallback(once);
  EXPECT_EQ(twice.families(), once.families());
  EXPECT_EQ(once.families().count(kEmojiFamily), 1);
}
